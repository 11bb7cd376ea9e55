// The tiny model (image 16, patch 4, hidden 64, 2 heads, intermediate 100,
// 3 layers) built as the graph assembly builds it: a host-placed input, the
// three layers with each closing add deferred into the next layer's first
// LayerNorm, then the post LayerNorm and the MAP head; and a batch of two
// images without the head. Every graph must pass the allocation proof and
// lower onto the C600 tiles.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "siglip_fixture.hpp"

namespace ipu::runtime {
namespace {

using compiler::ComputePhase;
using compiler::Schedule;
using exchange::kC600Tiles;
using testing::all_kernels;
using testing::append_layers;
using testing::BuiltLayers;
using testing::expect_lowerable;
using testing::tiny_weights;

const ComputePhase* first_compute(const Schedule& schedule, std::size_t from) {
  for (std::size_t p = from; p < schedule.phases.size(); ++p)
    if (const ComputePhase* c = schedule.phases[p].compute()) return c;
  return nullptr;
}

// The fused first LayerNorm of every layer after the first, the closing add
// of the last, and stages that partition the layers' phases.
void expect_layer_structure(const Schedule& schedule, const BuiltLayers& built, std::size_t start) {
  const std::size_t count = built.layers.size();
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(::testing::Message() << "layer " << i);
    const ComputePhase* first = first_compute(schedule, built.first_phases[i]);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(all_kernels(*first, i == 0 ? "layer_norm_affine_f16" : "add_layer_norm_affine_f16"));
    if (i > 0) {
      // The fused commands read the shard, the previous layer's attention
      // residual, then the affine rows.
      ASSERT_EQ(built.deferred[i - 1].size(), first->commands.size());
      for (std::size_t k = 0; k < first->commands.size(); ++k) {
        EXPECT_EQ(first->commands[k].inputs.size(), 3u);
        EXPECT_EQ(first->commands[k].inputs[1], built.deferred[i - 1][k].source);
      }
      // The residual was ended at the phase count n before the deferral
      // removed the add's two phases; the fused LayerNorm runs in phase
      // n - 1, where it is still live.
      const std::size_t n = built.deferred_at[i - 1];
      EXPECT_EQ(built.first_phases[i], n - 2);
      for (const auto& pair : built.deferred[i - 1]) {
        for (const auto& a : schedule.allocations) {
          if (a.tensor == pair.source && a.kind.is_home()) {
            EXPECT_EQ(a.end, n);
          }
        }
      }
    }
  }
  ASSERT_TRUE(schedule.phases.back().compute() != nullptr);
  EXPECT_TRUE(all_kernels(*schedule.phases.back().compute(), "add_f16"));

  ASSERT_EQ(built.stages.size(), 5 * count);
  EXPECT_EQ(built.stages.front().start_phase, start);
  for (std::size_t k = 1; k < built.stages.size(); ++k)
    EXPECT_EQ(built.stages[k].start_phase, built.stages[k - 1].end_phase) << built.stages[k].name;
  EXPECT_EQ(built.stages.back().end_phase, schedule.phases.size());
  EXPECT_EQ(built.stages[5].name, "encoder_layer_01.norm1_qkv");
  EXPECT_EQ(built.stages.back().name, "encoder_layer_02.mlp_down");
}

TEST(SiglipTinyGraph, ThreeLayersPostNormAndMapHead) {
  const auto& weights = tiny_weights();
  testing::GraphStart g(weights, 1, kC600Tiles);
  const std::size_t start = g.schedule.phases.size();
  const BuiltLayers built = append_layers(g, weights, 3, 1);
  ASSERT_EQ(built.layers.size(), 3u);
  Schedule& schedule = g.schedule;
  HostTensorSet& host = g.host;
  expect_layer_structure(schedule, built, start);

  auto post = append_siglip_post_layer_norm_with_memory_policy(schedule, built.layers.back().output_shards, weights,
                                                               g.policy, host);
  ASSERT_TRUE(post.has_value()) << post.error().to_string();
  auto head = append_siglip_map_head_with_memory_policy(schedule, *post, weights, g.rows, g.row_block, kC600Tiles,
                                                        0x88000, 0xE8000, g.policy, host);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  ASSERT_FALSE(head->output_shards.empty());
  for (const auto& shard : head->output_shards) EXPECT_EQ(shard.columns, 64);

  // One kernel family serves the encoder's 4-row query tasks and the head's
  // 12-row ones.
  const std::array<const compiler::FlashAttentionPlan*, 2> plans{&built.layers.back().attention_plan,
                                                                 &head->attention_plan};
  auto domain = consolidate_attention_kernel_variants(schedule, plans);
  ASSERT_TRUE(domain.has_value()) << domain.error().to_string();
  EXPECT_EQ(domain->suffix(), "q4_12_k16_16");
  std::size_t renamed = 0;
  for (const auto& phase : schedule.phases) {
    if (const ComputePhase* c = phase.compute()) {
      for (const auto& command : c->commands) {
        const std::string& k = command.key.kernel;
        if (k.starts_with("attention_pack") || k.starts_with("attention_unpack") || !k.starts_with("attention_"))
          continue;
        EXPECT_TRUE(k.ends_with("_q4_12_k16_16")) << k;
        ++renamed;
      }
    }
  }
  EXPECT_GT(renamed, 0u);

  expect_lowerable(schedule);

  // Constants in push order: each layer's ten, the post LayerNorm's, the
  // head's eleven; the inputs are the layer input and the probe.
  const std::vector<std::string> constants = testing::binding_names(host.constant_bindings());
  ASSERT_EQ(constants.size(), 3u * 10u + 1u + 11u);
  EXPECT_EQ(std::vector<std::string>(constants.begin(), constants.begin() + 10),
            (std::vector<std::string>{"encoder_layer_00.layer_norm1.affine", "encoder_layer_00.qkv.weight",
                                      "encoder_layer_00.qkv.bias", "encoder_layer_00.attention_output.weight",
                                      "encoder_layer_00.attention_output.bias", "encoder_layer_00.layer_norm2.affine",
                                      "encoder_layer_00.mlp_up.weight", "encoder_layer_00.mlp_up.bias",
                                      "encoder_layer_00.mlp_down.weight", "encoder_layer_00.mlp_down.bias"}));
  EXPECT_EQ(std::vector<std::string>(constants.begin() + 30, constants.end()),
            (std::vector<std::string>{"post_layernorm.affine", "map.query.weight", "map.query.bias",
                                      "map.key_value.weight", "map.key_value.bias", "map.attention_output.weight",
                                      "map.attention_output.bias", "map.layernorm", "map.mlp_up.weight",
                                      "map.mlp_up.bias", "map.mlp_down.weight", "map.mlp_down.bias"}));
  EXPECT_EQ(testing::binding_names(host.input_bindings()), (std::vector<std::string>{"input", "map.probe"}));
}

TEST(SiglipTinyGraph, TwoImagesWithoutTheHead) {
  const auto& weights = tiny_weights();
  testing::GraphStart g(weights, 2, kC600Tiles);
  const std::size_t start = g.schedule.phases.size();
  const BuiltLayers built = append_layers(g, weights, 3, 2);
  ASSERT_EQ(built.layers.size(), 3u);
  const Schedule& schedule = g.schedule;
  expect_layer_structure(schedule, built, start);
  // Two sequences of two heads: the attention plans four (batch, head) pairs.
  const auto& tasks = built.layers.back().attention_plan.tasks;
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.back().batch, 1);
  std::uint16_t covered = 0;
  for (const auto& shard : built.layers.back().output_shards) covered = static_cast<std::uint16_t>(covered + shard.rows);
  EXPECT_EQ(covered, 32);
  expect_lowerable(schedule);
}

}  // namespace
}  // namespace ipu::runtime
