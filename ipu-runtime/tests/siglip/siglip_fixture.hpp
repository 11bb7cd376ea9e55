// Shared set-up of the SigLIP builder tests: a generated model folder opened
// once per test program, the tool's IPU21 policy, a layer input placed from
// the host, the layer-by-layer driving with residual deferral and fusion, and
// the two whole-schedule checks every built graph must pass.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../host_test_util.hpp"

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/siglip/encoder_layer.hpp"
#include "ipu/runtime/siglip/residual_fusion.hpp"

namespace ipu::runtime::testing {

// A generated model folder, removed when the program ends.
class GeneratedModel {
 public:
  GeneratedModel(const models::SiglipVisionConfig& config, const std::string& name) {
    folder_ = std::filesystem::temp_directory_path() / ("vantor-" + name + "-" + std::to_string(::getpid()));
    auto written = models::write_siglip_model(folder_, config, 11);
    if (!written) ADD_FAILURE() << written.error().to_string();
    auto opened = models::SiglipWeights::open(folder_);
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    if (opened) weights_.emplace(std::move(*opened));
  }
  ~GeneratedModel() {
    weights_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  GeneratedModel(const GeneratedModel&) = delete;
  GeneratedModel& operator=(const GeneratedModel&) = delete;

  const models::SiglipWeights& weights() const { return *weights_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<models::SiglipWeights> weights_;
};

// The hidden size of the generator's tiny model.
inline constexpr std::uint16_t kTinyHidden = 64;

// The tiny model of the generator, shared by every test of the program.
inline const models::SiglipWeights& tiny_weights() {
  static const auto model = std::make_unique<GeneratedModel>(models::tiny_siglip_config(), "siglip-tiny");
  return model->weights();
}

// The tool's encoder policy: IPU21 over [0x58000, 0xE8000), resident order
// [2, 0, 1], transient order [0, 1, 2].
inline compiler::MemoryPolicy encoder_policy() {
  constexpr std::array<std::uint8_t, 3> resident{2, 0, 1}, transient{0, 1, 2};
  return compiler::MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient).value();
}

// The graph's default row block, chosen as the tool chooses it for the patch
// GEMM (inner = patch size^2 x channels rounded up to 64).
inline std::uint16_t default_row_block(const models::SiglipWeights& weights, std::uint16_t rows,
                                       std::uint16_t tiles) {
  const auto& c = weights.config();
  const auto inner = static_cast<std::uint16_t>((c.patch_size * c.patch_size * c.num_channels + 63) / 64 * 64);
  const auto hidden = static_cast<std::uint16_t>(c.hidden_size);
  return compiler::choose_gemm_row_block_for_shape(rows, inner, 64, hidden, 64, tiles, compiler::GemmKind::F16).value();
}

// A rows x columns matrix of small pseudo-random values.
inline std::vector<float> random_matrix(std::size_t rows, std::size_t columns, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> data(rows * columns);
  for (float& x : data) x = value(generator);
  return data;
}

// A layer input placed from the host as A16 row shards of `row_block` rows in
// [0x88000, 0xE8000), as the patch embedding leaves it.
inline std::vector<compiler::RowShardPlacement> host_input(compiler::Schedule& schedule, HostTensorSet& host,
                                                           std::uint16_t rows, std::uint16_t columns,
                                                           std::uint16_t row_block) {
  auto shards = append_host_a16_matrix(schedule, "input", random_matrix(rows, columns, 5), rows, columns, row_block,
                                       0x88000, 0xE8000, host);
  EXPECT_TRUE(shards.has_value()) << shards.error().to_string();
  return shards.value_or(std::vector<compiler::RowShardPlacement>{});
}

// The builders' tuning with the automatic row-block choices on, as the tool
// passes it when nothing is set.
inline SiglipEncoderTuning automatic_tuning() {
  SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;
  return tuning;
}

// A graph under construction on `tiles` tiles: the tool's policy and row
// block, and the layer input of `batch` images placed from the host.
struct GraphStart {
  compiler::Schedule schedule;
  HostTensorSet host;
  compiler::MemoryPolicy policy = encoder_policy();
  std::uint16_t rows = 0;
  std::uint16_t row_block = 0;
  std::vector<compiler::RowShardPlacement> input;

  GraphStart(const models::SiglipWeights& weights, std::uint16_t batch, std::uint16_t tiles)
      : rows(static_cast<std::uint16_t>(batch * weights.sequence_length())),
        row_block(default_row_block(weights, rows, tiles)) {
    schedule.tiles = tiles;
    input = host_input(schedule, host, rows, static_cast<std::uint16_t>(weights.config().hidden_size), row_block);
  }
};

// What driving the layers leaves behind.
struct BuiltLayers {
  std::vector<SiglipEncoderLayer> layers;
  std::vector<std::size_t> first_phases;  // phase count before each layer
  std::vector<SiglipProfileStage> stages;  // as the graph assembly keeps them
  std::vector<DeferredResidual> deferred;  // per layer but the last
  std::vector<std::size_t> deferred_at;    // the phase count each deferral found
};

// Appends `count` layers to the graph as the graph assembly does: each
// layer's closing add is deferred into the next layer's first LayerNorm,
// except the last's.
inline BuiltLayers append_layers(GraphStart& g, const models::SiglipWeights& weights, std::size_t count,
                                 std::uint16_t batch, const SiglipEncoderPrecision& precision = {},
                                 const SiglipEncoderTuning& tuning = automatic_tuning(),
                                 bool retain_metadata = true) {
  BuiltLayers built;
  const auto hidden = static_cast<std::uint16_t>(weights.config().hidden_size);
  std::vector<compiler::RowShardPlacement> input = g.input;
  std::optional<DeferredResidual> pending;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = g.schedule.phases.size();
    auto layer = append_siglip_encoder_layer_batched_with_precision(g.schedule, input, weights, i, batch, g.rows,
                                                                    hidden, g.row_block, g.schedule.tiles, g.policy,
                                                                    precision, tuning, retain_metadata, false, g.host);
    if (!layer) {
      ADD_FAILURE() << "layer " << i << ": " << layer.error().to_string();
      return built;
    }
    if (pending) {
      auto fused = fuse_deferred_residual_into_layer_norm(g.schedule, start, *pending);
      if (!fused) ADD_FAILURE() << "fusing into layer " << i << ": " << fused.error().to_string();
    }
    std::vector<SiglipProfileStage> stages = layer->profile_stages;
    pending.reset();
    if (i + 1 < count) {
      const std::size_t before_deferral = g.schedule.phases.size();
      auto deferred = defer_terminal_residual_add(g.schedule);
      if (!deferred) ADD_FAILURE() << deferred.error().to_string();
      if (deferred && *deferred) {
        pending = **deferred;
        built.deferred.push_back(**deferred);
        built.deferred_at.push_back(before_deferral);
        stages.back().end_phase -= 2;
      }
    }
    built.stages.insert(built.stages.end(), stages.begin(), stages.end());
    built.first_phases.push_back(start);
    input = layer->output_shards;
    built.layers.push_back(std::move(*layer));
  }
  return built;
}

// The allocation proof and the per-tile lowering on the C600 topology.
inline void expect_lowerable(const compiler::Schedule& schedule) {
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
  const auto programs = compiler::lower_tile_programs(schedule, exchange::Topology::c600());
  EXPECT_TRUE(programs.has_value()) << programs.error().to_string();
}

// Whether the phase has commands and every one of them calls `kernel`.
inline bool all_kernels(const compiler::ComputePhase& phase, std::string_view kernel) {
  return !phase.commands.empty() && std::all_of(phase.commands.begin(), phase.commands.end(),
                                                [&](const auto& c) { return c.key.kernel == kernel; });
}

// The host tensor names of a binding list, in push order.
inline std::vector<std::string> binding_names(const std::vector<package::Binding>& bindings) {
  std::vector<std::string> names;
  for (const package::Binding& b : bindings) names.push_back(b.name);
  return names;
}

// The binding and the bytes of constant host tensor `name`.
struct HostTensor {
  const package::Binding* binding = nullptr;
  std::span<const std::uint8_t> bytes;
};
inline HostTensor constant(const HostTensorSet& host, std::string_view name) {
  std::size_t offset = 0;
  for (const package::Binding& b : host.constant_bindings()) {
    const std::size_t length = binding_bytes(b);
    if (b.name == name) return {&b, std::span<const std::uint8_t>(host.constant_bytes()).subspan(offset, length)};
    offset += length;
  }
  ADD_FAILURE() << "no constant host tensor " << name;
  return {};
}

// The dense row-major rows x columns matrix of an FP16 tensor stored as
// equal blocks of block_rows x block_columns in layout `kind`, in block
// order row block (or inner block) first, then column block, as the planners
// list them.
inline std::vector<float> dense_from_blocks(std::span<const std::uint8_t> bytes, std::size_t rows, std::size_t columns,
                                            std::uint16_t block_rows, std::uint16_t block_columns, std::uint8_t kind) {
  std::vector<float> dense(rows * columns, std::nanf(""));
  const std::size_t per_block = std::size_t{block_rows} * block_columns;
  const std::size_t column_blocks = columns / block_columns;
  if (bytes.size() != rows * columns * 2 || rows % block_rows != 0 || columns % block_columns != 0) {
    ADD_FAILURE() << "blocks do not tile the matrix";
    return dense;
  }
  for (std::size_t b = 0; b < bytes.size() / 2 / per_block; ++b) {
    const std::size_t row0 = b / column_blocks * block_rows;
    const std::size_t column0 = b % column_blocks * block_columns;
    for (std::size_t j = 0; j < per_block; ++j) {
      const BlockCoordinate at = block_coordinates(kind, block_rows, block_columns, static_cast<std::uint16_t>(j));
      dense[(row0 + at.row) * columns + column0 + at.column] = f16_at(bytes, b * per_block + j);
    }
  }
  return dense;
}

}  // namespace ipu::runtime::testing
