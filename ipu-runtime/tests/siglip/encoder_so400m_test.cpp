// The so400m shape (hidden 1152, 16 heads, intermediate 4304, 729 tokens) on
// 1472 tiles: the first layers of a generated checkpoint with the residual
// deferral and fusion between them, then the post LayerNorm and the MAP head,
// consolidated into one attention kernel family; the graph must pass the
// allocation proof and lower onto the C600 tiles.
//
// The checkpoint (1.7 GB of float32) is the one the benchmarks share: the
// folder VANTOR_BENCH_MODEL_DIR names, else one in the temporary folder
// named after the generator version, generated when missing and kept.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "../../../benchmarks/so400m_model.hpp"
#include "schedule_digest.hpp"
#include "siglip_fixture.hpp"

namespace ipu::runtime {
namespace {

using compiler::Schedule;
using exchange::kC600Tiles;

const models::SiglipWeights& so400m_weights() {
  static const models::SiglipWeights weights = models::SiglipWeights::open(vantor_bench::ensure_model()).value();
  return weights;
}

TEST(SiglipSo400mGraph, FirstLayersPostNormAndMapHead) {
  const auto& weights = so400m_weights();
  testing::GraphStart g(weights, 1, kC600Tiles);
  // Three layers: the first (plain LayerNorm 1), a middle one (fused on both
  // sides) and the last (keeps its closing add).
  const testing::BuiltLayers built = testing::append_layers(g, weights, 3, 1);
  ASSERT_EQ(built.layers.size(), 3u);
  EXPECT_EQ(built.deferred.size(), 2u);
  for (std::size_t k = 1; k < built.stages.size(); ++k)
    EXPECT_EQ(built.stages[k].start_phase, built.stages[k - 1].end_phase) << built.stages[k].name;

  Schedule& schedule = g.schedule;
  auto post = append_siglip_post_layer_norm_with_memory_policy(schedule, built.layers.back().output_shards, weights,
                                                               g.policy, g.host);
  ASSERT_TRUE(post.has_value()) << post.error().to_string();
  auto head = append_siglip_map_head_with_memory_policy(schedule, *post, weights, g.rows, g.row_block, kC600Tiles,
                                                        0x88000, 0xE8000, g.policy, g.host);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();

  // Encoder tasks of 9 query rows, the head's of 12; key blocks of 91 and 92
  // rows on both sides.
  EXPECT_EQ(attention_kernel_variant(built.layers.front().attention_plan).suffix(), "q9_9_k91_92");
  EXPECT_EQ(attention_kernel_variant(head->attention_plan).suffix(), "q12_12_k91_92");
  const std::array<const compiler::FlashAttentionPlan*, 2> plans{&built.layers.back().attention_plan,
                                                                 &head->attention_plan};
  auto domain = consolidate_attention_kernel_variants(schedule, plans);
  ASSERT_TRUE(domain.has_value()) << domain.error().to_string();
  EXPECT_EQ(domain->suffix(), "q9_12_k91_92");

  testing::expect_lowerable(schedule);
}

// Three layers as the graph assembly appends them, then, where asked, the
// post LayerNorm and the MAP head, pinned by digest (see
// encoder_graph_digest_test.cpp): the digests were taken from builds whose
// planners searched the whole allocation list on every question.
TEST(SiglipSo400mGraph, GraphsAreThoseOfTheWholeListSearches) {
  struct Pin {
    const char* name;
    SiglipLinearPrecision precision;
    bool head;
    const char* digest;
  };
  const Pin pins[] = {
      {"FP16 with the head", SiglipLinearPrecision::f16(), true,
       "320a6aef9415f5185c2e00fe048c3c8831ea953dfadcaf3152a73e0ca8482bc4"},
      {"FP8 weights expanded", SiglipLinearPrecision::f143_expanded(), false,
       "11e890888411cbcc60395cc6a9de97bc0b0ec5164b5a17730fa823dee7269f87"},
  };
  const auto& weights = so400m_weights();
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.name);
    testing::GraphStart g(weights, 1, kC600Tiles);
    const SiglipEncoderPrecision precision{pin.precision, pin.precision, pin.precision, pin.precision};
    const testing::BuiltLayers built = testing::append_layers(g, weights, 3, 1, precision);
    ASSERT_EQ(built.layers.size(), 3u);
    if (pin.head) {
      auto post = append_siglip_post_layer_norm_with_memory_policy(g.schedule, built.layers.back().output_shards,
                                                                   weights, g.policy, g.host);
      ASSERT_TRUE(post.has_value()) << post.error().to_string();
      auto head = append_siglip_map_head_with_memory_policy(g.schedule, *post, weights, g.rows, g.row_block, kC600Tiles,
                                                            0x88000, 0xE8000, g.policy, g.host);
      ASSERT_TRUE(head.has_value()) << head.error().to_string();
    }
    EXPECT_EQ(testing::graph_digest(g.schedule, g.host), pin.digest);
  }
}

}  // namespace
}  // namespace ipu::runtime
