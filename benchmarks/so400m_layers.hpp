// Encoder layers at the so400m shape (729 tokens of 1152 columns on 1472
// tiles) appended to a growing schedule as the graph assembly appends them:
// the host-placed layer input first, then one layer after another, each
// closing add deferred into the next layer's first LayerNorm unless asked to
// keep it. Shared by the SigLIP builder and tile code-generation benchmarks;
// the model folder is the generated one of so400m_model.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/siglip/encoder_layer.hpp"
#include "ipu/runtime/siglip/residual_fusion.hpp"
#include "so400m_model.hpp"

namespace vantor_bench::so400m {

inline constexpr std::uint16_t kTiles = 1472;
inline constexpr std::uint16_t kRows = 729;
inline constexpr std::uint16_t kHidden = 1152;

inline const ipu::models::SiglipWeights& weights() {
  static const ipu::models::SiglipWeights w = ipu::models::SiglipWeights::open(ensure_model()).value();
  return w;
}

inline ipu::compiler::MemoryPolicy encoder_policy() {
  constexpr std::array<std::uint8_t, 3> resident{2, 0, 1}, transient{0, 1, 2};
  return ipu::compiler::MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient).value();
}

// The graph's row block as the tool chooses it for the patch GEMM (inner 640).
inline std::uint16_t row_block() {
  return ipu::compiler::choose_gemm_row_block_for_shape(kRows, 640, 64, kHidden, 64, kTiles,
                                                        ipu::compiler::GemmKind::F16)
      .value();
}

// A schedule holding the host-placed layer input and the layers appended so
// far, with the closing add of the last one when it is deferred.
struct Grown {
  ipu::compiler::Schedule schedule;
  ipu::runtime::HostTensorSet host;
  ipu::compiler::MemoryPolicy policy = encoder_policy();
  std::vector<ipu::compiler::RowShardPlacement> input;
  std::optional<ipu::runtime::DeferredResidual> pending;
  std::size_t layers = 0;
};

inline Grown host_input() {
  Grown g;
  g.schedule.tiles = kTiles;
  std::vector<float> data(std::size_t{kRows} * kHidden);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  g.input = must(ipu::runtime::append_host_a16_matrix(g.schedule, "input", data, kRows, kHidden, row_block(), 0x88000,
                                                      0xE8000, g.host));
  return g;
}

// Appends the next layer and fuses the pending add into it; returns it.
inline ipu::runtime::SiglipEncoderLayer append_layer(Grown& g, bool defer,
                                                     const ipu::runtime::SiglipEncoderPrecision& precision = {}) {
  ipu::runtime::SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;
  const std::size_t start = g.schedule.phases.size();
  ipu::runtime::SiglipEncoderLayer layer = must(ipu::runtime::append_siglip_encoder_layer_batched_with_precision(
      g.schedule, g.input, weights(), g.layers++, 1, kRows, kHidden, row_block(), kTiles, g.policy, precision, tuning,
      false, false, g.host));
  if (g.pending) must(ipu::runtime::fuse_deferred_residual_into_layer_norm(g.schedule, start, *g.pending));
  g.pending.reset();
  if (defer) g.pending = must(ipu::runtime::defer_terminal_residual_add(g.schedule));
  g.input = layer.output_shards;
  return layer;
}

}  // namespace vantor_bench::so400m
