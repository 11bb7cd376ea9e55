// The SigLIP graph the builders make, run through the kernel models, against
// the reference archive the Python generator computes from the public model
// definition for a generated model: the encoder layers as the graph assembly
// strings them together from the patch embedding, the post LayerNorm and the
// pooling head, and the comparisons of the tool with its default thresholds.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/siglip/encoder_layer.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "ipu/runtime/siglip/residual_fusion.hpp"
#include "model_fixture.hpp"
#include "reference_outputs_fixture.hpp"

namespace ipu::kernel_models::testing {

using compiler::RowShardPlacement;
using runtime::SiglipEncoderPrecision;
using runtime::SiglipLinearPrecision;

constexpr float kLimit = 0.2f;         // IPU_F16_MAX_ERROR's default
constexpr double kMinCosine = 0.995;  // IPU_SIGLIP_MIN_COSINE's default
constexpr std::uint16_t kTiles = 1472;

// A generated model and its complete reference archive.
struct ModelReference {
  ModelReference(const std::string& name, const models::SiglipVisionConfig& config) : generated(name, config) {}

  models::testing::GeneratedReference generated;
  models::SiglipWeights weights = models::SiglipWeights::open(generated.folder()).value();
  models::TensorArchive archive = models::TensorArchive::open(generated.archive()).value();

  // Reference tensor `name` ([1, rows, columns] or [1, columns]), written
  // `copies` times one under the other.
  Matrix tensor(const std::string& name, std::size_t copies = 1) const {
    const std::vector<std::size_t> shape = archive.tensor_shape(name).value();
    const std::vector<float> values = archive.tensor_f32(name).value();
    const std::size_t columns = shape.back(), rows = values.size() / columns;
    Matrix m{rows * copies, columns, {}};
    for (std::size_t k = 0; k < copies; ++k) m.values.insert(m.values.end(), values.begin(), values.end());
    return m;
  }

  // The patch embedding of the reference image for `batch` copies of it, as
  // the tool feeds the patch GEMM (column c of a patch row is channel
  // c / P^2, pixel row (c mod P^2) / P, pixel column c mod P of the patch),
  // plus the patch bias and the position embedding; in double.
  Matrix embeddings(std::size_t batch) const {
    const auto& c = weights.config();
    const std::size_t grid = weights.patch_grid(), seq = weights.sequence_length(), d = c.hidden_size;
    const std::size_t p = c.patch_size, image = c.image_size, inner = c.num_channels * p * p;
    const std::vector<float> pixels = archive.tensor_f32("pixel_values").value();
    const std::vector<float> w = weights.tensor_f32("vision_model.embeddings.patch_embedding.weight").value();
    const std::vector<float> b = weights.tensor_f32("vision_model.embeddings.patch_embedding.bias").value();
    const std::vector<float> pos = weights.tensor_f32("vision_model.embeddings.position_embedding.weight").value();
    Matrix e{batch * seq, d, std::vector<float>(batch * seq * d)};
    for (std::size_t r = 0; r < batch * seq; ++r) {
      const std::size_t patch = r % seq, py = patch / grid, px = patch % grid;
      for (std::size_t o = 0; o < d; ++o) {
        double sum = double{b[o]} + pos[patch * d + o];
        for (std::size_t k = 0; k < inner; ++k) {
          const std::size_t channel = k / (p * p), dy = k % (p * p) / p, dx = k % p;
          sum += double{w[o * inner + k]} * pixels[channel * image * image + (py * p + dy) * image + px * p + dx];
        }
        e.at(r, o) = static_cast<float>(sum);
      }
    }
    return e;
  }
};

inline double cosine(const Matrix& a, const Matrix& b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    dot += double{a.values[i]} * b.values[i];
    aa += double{a.values[i]} * a.values[i];
    bb += double{b.values[i]} * b.values[i];
  }
  return dot / std::sqrt(aa * bb);
}

// The encoder graph as the tool assembles it after the patch embedding: the
// layers with each closing residual add fused into the next layer's first
// LayerNorm, optionally the post LayerNorm and the pooling head.
struct EncoderGraph {
  Graph g{kTiles};
  std::uint16_t batch = 0, rows = 0, hidden = 0, row_block = 0;
  std::vector<runtime::SiglipEncoderLayer> layers;
  std::uint64_t layers_end = 0;  // phase count after the last layer
  std::uint64_t post_end = 0;    // and after the post LayerNorm
  std::vector<RowShardPlacement> post;
  std::optional<runtime::SiglipMapHead> head;

  // Builds the graph (fatal test failures stop it).
  void build(const ModelReference& ref, std::uint16_t batch_size, std::size_t layer_count, bool full_model,
             const SiglipEncoderPrecision& precision) {
    batch = batch_size;
    rows = static_cast<std::uint16_t>(batch_size * ref.weights.sequence_length());
    hidden = static_cast<std::uint16_t>(ref.weights.config().hidden_size);
    constexpr std::array<std::uint8_t, 3> resident{2, 0, 1}, transient{0, 1, 2};
    g.policy = compiler::MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient).value();
    // The row block the tool chooses for the patch GEMM (inner: the patch
    // rounded up to 64 columns), which every layer then uses.
    const auto& c = ref.weights.config();
    const auto inner = static_cast<std::uint16_t>((c.num_channels * c.patch_size * c.patch_size + 63) / 64 * 64);
    row_block = compiler::choose_gemm_row_block_for_shape(rows, inner, 64, hidden, 64, kTiles, compiler::GemmKind::F16)
                    .value();
    const Matrix e = ref.embeddings(batch);
    std::vector<RowShardPlacement> input =
        runtime::append_host_a16_matrix(g.schedule, "embeddings", e.values, rows, hidden, row_block, 0x88000, 0xE8000,
                                        g.host)
            .value();
    runtime::SiglipEncoderTuning tuning;
    tuning.automatic_gemm_row_blocks = true;
    const bool diagnostics = layer_count == 1 && batch == 1;
    std::optional<runtime::DeferredResidual> pending;
    for (std::size_t i = 0; i < layer_count; ++i) {
      const std::uint64_t start = g.schedule.phases.size();
      auto layer = runtime::append_siglip_encoder_layer_batched_with_precision(
          g.schedule, input, ref.weights, i, batch, rows, hidden, row_block, kTiles, g.policy, precision, tuning,
          false, diagnostics, g.host);
      ASSERT_TRUE(layer.has_value()) << "layer " << i << ": " << layer.error().to_string();
      if (pending) {
        auto fused = runtime::fuse_deferred_residual_into_layer_norm(g.schedule, start, *pending);
        ASSERT_TRUE(fused.has_value()) << fused.error().to_string();
      }
      pending.reset();
      if (i + 1 < layer_count) {
        auto deferred = runtime::defer_terminal_residual_add(g.schedule);
        ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
        if (*deferred) pending = **deferred;
      }
      input = layer->output_shards;
      layers.push_back(std::move(*layer));
    }
    layers_end = g.schedule.phases.size();
    if (!full_model) return;
    auto normed =
        runtime::append_siglip_post_layer_norm_with_memory_policy(g.schedule, input, ref.weights, g.policy, g.host);
    ASSERT_TRUE(normed.has_value()) << normed.error().to_string();
    post = *normed;
    post_end = g.schedule.phases.size();
    auto pooled = runtime::append_siglip_map_head_with_memory_policy(g.schedule, post, ref.weights, rows, row_block,
                                                                      kTiles, 0x88000, 0xE8000, g.policy, g.host);
    ASSERT_TRUE(pooled.has_value()) << pooled.error().to_string();
    head = std::move(*pooled);
  }

  // The attention build constants, which every plan of the graph shares.
  KernelConstants constants() const {
    const compiler::FlashAttentionPlan& p = layers.front().attention_plan;
    return {p.head_dimension, p.padded_head_dimension, p.key_block_columns};
  }
};

// The tool's comparison, plus the cosine for the outputs it does not take
// one of: a fault in meaning moves outputs by units, rounding by a little.
inline void expect_matches(const Matrix& actual, const Matrix& expected, float limit, const std::string& what) {
  expect_close(actual, expected, [limit](std::size_t) { return limit; }, what);
  EXPECT_GE(cosine(actual, expected), kMinCosine) << what;
}

// The outputs of a one-layer graph built with diagnostics: LayerNorm 2, the
// GeLU (its padding columns dropped) and the layer output.
inline void expect_first_layer_matches(const ModelReference& ref, ScheduleExecutor& executor, const EncoderGraph& e,
                                       float limit) {
  const runtime::SiglipEncoderLayer& layer = e.layers.front();
  expect_matches(Graph::read_shards(executor, layer.norm2_shards, e.rows, e.hidden),
                 ref.tensor("encoder_layer_00_norm2"), limit, "norm2");
  const std::size_t intermediate = ref.weights.config().intermediate_size;
  const std::size_t padded = (intermediate + 63) / 64 * 64;
  const Matrix gelu = Graph::read_blocks(executor, layer.gelu_blocks, 1, e.rows, padded);
  Matrix used{e.rows, intermediate, {}};
  for (std::size_t r = 0; r < e.rows; ++r)
    used.values.insert(used.values.end(), gelu.values.begin() + r * padded, gelu.values.begin() + r * padded + intermediate);
  expect_matches(used, ref.tensor("encoder_layer_00_mlp_gelu"), limit, "mlp_gelu");
  expect_matches(Graph::read_shards(executor, layer.output_shards, e.rows, e.hidden), ref.tensor("encoder_layer_00"),
                 limit, "encoder_layer_00");
}

// Runs a graph built with the post LayerNorm and the head, comparing the
// last layer's output, the post LayerNorm and the pooled output; each is read
// before later phases can reuse its memory.
inline void expect_full_model_matches(const ModelReference& ref, const EncoderGraph& e) {
  auto executor = ScheduleExecutor::create(e.g.schedule, e.constants());
  ASSERT_TRUE(executor.has_value()) << executor.error().to_string();
  ASSERT_TRUE(executor->load(e.g.host).has_value());
  ASSERT_TRUE(executor->run(0, e.layers_end).has_value());
  const std::string last = fmt::format("encoder_layer_{:02}", e.layers.size() - 1);
  expect_matches(Graph::read_shards(*executor, e.layers.back().output_shards, e.rows, e.hidden), ref.tensor(last),
                 kLimit, last);
  ASSERT_TRUE(executor->run(e.layers_end, e.post_end).has_value());
  expect_matches(Graph::read_shards(*executor, e.post, e.rows, e.hidden), ref.tensor("post_layernorm"), kLimit,
                 "post_layernorm");
  ASSERT_TRUE(executor->run(e.post_end, executor->phases()).has_value());
  // All 12 rows of the head's output hold the pooled vector.
  expect_matches(Graph::read_shards(*executor, e.head->output_shards, 12, e.hidden), ref.tensor("pooler_output", 12),
                 kLimit, "pooler_output");
}

}  // namespace ipu::kernel_models::testing
