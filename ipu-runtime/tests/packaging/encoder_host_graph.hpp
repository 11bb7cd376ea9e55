// What packaging sees of an encoder's host tensors, built with the planners
// and the host-tensor code: the linear weights of every encoder layer in the
// default FP8 storage (FP8 143 expanded on the device) as constant bindings
// at the weight blocks the GEMM planner chooses for one image on 1472 tiles,
// the GEMMs' allocations, and an A16 layer input (a per-invocation input) that
// also serves as the output.
//
// With model weights the constants are pushed through `push_gemm_weight`;
// without, their bindings are made by the same binding function
// (`block_binding_typed`) and no bytes are encoded: host transfers and host
// plans depend on the bindings only. Shared by the packaging tests and the
// packaging benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../ipu-compiler/tests/gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/models/siglip_config.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/gemm_blocking.hpp"
#include "ipu/runtime/host_tensors.hpp"

namespace ipu::runtime::testing {

inline constexpr std::uint16_t kEncoderTiles = 1472;

template <class T, class E>
T must(Result<T, E> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// One encoder linear planned as a blocked GEMM of rows x inner by
// inner x columns.
struct PlannedLinear {
  compiler::BlockedGemmPlan plan;
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
};

inline PlannedLinear plan_encoder_linear(std::uint16_t rows, std::uint16_t inner, std::uint16_t inner_block,
                                         std::uint16_t columns, compiler::GemmDataType type) {
  const std::optional<std::uint16_t> row_block =
      compiler::choose_gemm_row_block_for_shape(rows, inner, inner_block, columns, 64, kEncoderTiles, type.kind);
  if (!row_block) {
    std::fprintf(stderr, "no row block for a %u x %u x %u GEMM\n", rows, inner, columns);
    std::abort();
  }
  const std::uint16_t column_block =
      must(choose_gemm_output_block_columns(rows, *row_block, inner_block, columns, kEncoderTiles, type, 0),
           "output block width");
  const compiler::BlockedGemmSpec spec = compiler::testing::window_gemm_spec(
      rows, inner, columns, inner_block, column_block, *row_block, kEncoderTiles, type);
  return {must(compiler::plan_blocked_gemm(spec), "GEMM plan"), inner, columns};
}

// The graph of `layers` encoder layers of `config` (all of them when 0).
inline ExecutableGraph encoder_host_graph(const models::SiglipVisionConfig& config, std::size_t layers,
                                          const models::SiglipWeights* weights = nullptr) {
  const auto d = static_cast<std::uint16_t>(config.hidden_size);
  const auto i = static_cast<std::uint16_t>(config.intermediate_size);
  const auto i_padded = static_cast<std::uint16_t>((i + 63) / 64 * 64);
  const auto grid = config.image_size / config.patch_size;
  const auto rows = static_cast<std::uint16_t>(grid * grid);
  const compiler::GemmDataType type{compiler::GemmKind::F16F8W, 0, 0};
  PlannedLinear qkv = plan_encoder_linear(rows, d, 64, static_cast<std::uint16_t>(3 * d), type);
  PlannedLinear out = plan_encoder_linear(rows, d, 64, d, type);
  PlannedLinear up = plan_encoder_linear(rows, d, 64, i_padded, type);
  PlannedLinear down = plan_encoder_linear(rows, i_padded, up.plan.right_blocks[0].columns, d, type);

  ExecutableGraph graph;
  graph.schedule.tiles = kEncoderTiles;
  for (PlannedLinear* linear : {&qkv, &out, &up, &down}) {
    const auto& from = linear->plan.schedule.allocations;
    graph.schedule.allocations.insert(graph.schedule.allocations.end(), from.begin(), from.end());
  }

  const std::pair<const char*, const PlannedLinear*> linears[] = {
      {"qkv", &qkv}, {"attention_output", &out}, {"mlp_up", &up}, {"mlp_down", &down}};
  HostTensorSet host;
  const std::size_t count = layers == 0 ? config.num_hidden_layers : layers;
  for (std::size_t layer = 0; layer < count; ++layer) {
    const auto name = [&](const char* what) { return fmt::format("encoder_layer_{:02}.{}.weight", layer, what); };
    if (weights == nullptr) {
      for (const auto& [what, linear] : linears) {
        graph.resident_bindings.push_back(block_binding_typed(name(what), linear->inner, linear->columns,
                                                              linear->plan.right_blocks, "f8-f143-block-scaled", 1));
      }
      continue;
    }
    auto tensor = [&](const char* suffix) {
      return must(weights->tensor_f32(must(weights->layer_name(layer, suffix), "layer name")), "weight");
    };
    const std::vector<float> q = tensor("self_attn.q_proj.weight"), k = tensor("self_attn.k_proj.weight"),
                             v = tensor("self_attn.v_proj.weight"), o = tensor("self_attn.out_proj.weight"),
                             fc1 = tensor("mlp.fc1.weight"), fc2 = tensor("mlp.fc2.weight");
    const std::array<std::span<const float>, 3> parts{q, k, v};
    must(push_gemm_weight(qkv.plan.schedule, host, name("qkv"), qkv.inner, qkv.columns, qkv.plan.right_blocks, type, 0,
                          QkvWeightSource(parts, d)),
         "qkv weight");
    must(push_gemm_weight(out.plan.schedule, host, name("attention_output"), d, d, out.plan.right_blocks, type, 0,
                          LinearWeightSource(o, d, d)),
         "attention output weight");
    must(push_gemm_weight(up.plan.schedule, host, name("mlp_up"), d, i_padded, up.plan.right_blocks, type, 0,
                          LinearWeightSource(fc1, i, d, LinearWeightSource::Padding::Output)),
         "MLP up weight");
    must(push_gemm_weight(down.plan.schedule, host, name("mlp_down"), i_padded, d, down.plan.right_blocks, type, 0,
                          LinearWeightSource(fc2, d, i, LinearWeightSource::Padding::Inner)),
         "MLP down weight");
  }

  // The layer input, placed as A16 row shards of 12 rows in free memory.
  const std::vector<float> input(std::size_t{rows} * d, 0.25f);
  const std::vector<compiler::MemoryArena> arenas = {{0x88000, 0xE8000, compiler::MemoryPlacement::Low}};
  const auto shards = must(append_host_a16_matrix_in_arenas(graph.schedule, "hidden", input, rows, d, 12, arenas, host),
                           "layer input");
  HostTensorSet::Parts parts = std::move(host).into_parts();
  if (weights != nullptr) graph.resident_bindings = std::move(parts.constant_bindings);
  graph.input_bindings = std::move(parts.input_bindings);
  graph.output_bindings = {row_shard_binding("output", rows, d, shards)};
  return graph;
}

}  // namespace ipu::runtime::testing
