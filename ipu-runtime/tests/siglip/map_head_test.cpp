// The post LayerNorm and the MAP head on the tiny model: the linear layer's
// slice of the stacked projection and its padding read back from the pushed
// bytes, the checks made before anything is appended, where the contiguous
// window puts the head's host data, where each IPU21 transient order puts the
// post LayerNorm, and the MAP-head-only graph through the whole lowering.
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/siglip/map_head.hpp"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "siglip_fixture.hpp"

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using compiler::MemoryPolicy;
using compiler::Schedule;
using exchange::kC600Tiles;
using testing::kTinyHidden;
using testing::tiny_weights;

constexpr std::uint16_t kTokens = 16;
constexpr std::uint32_t kStart = 0x88000;
constexpr std::uint32_t kEnd = 0xE8000;

std::vector<float> model_tensor(std::string_view name) { return tiny_weights().tensor_f32(name).value(); }

float f16_rounded(float x) { return f16_to_f32(f32_to_f16(x)); }

// A MAP-head-only graph: the encoder output placed from the host in the
// window, as the tool places the reference activations.
class MapHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schedule_.tiles = kC600Tiles;
    row_block_ = testing::default_row_block(tiny_weights(), kTokens, kC600Tiles);
    tokens_ = testing::host_input(schedule_, host_, kTokens, kTinyHidden, row_block_);
  }

  Schedule schedule_;
  HostTensorSet host_;
  std::vector<compiler::RowShardPlacement> tokens_;
  std::uint16_t row_block_ = 0;
};

TEST_F(MapHeadTest, MapOnlyGraphLowers) {
  auto post = append_siglip_post_layer_norm(schedule_, tokens_, tiny_weights(), kStart, kEnd, host_);
  ASSERT_TRUE(post.has_value()) << post.error().to_string();
  // The post LayerNorm ends its input.
  for (const Allocation& a : schedule_.allocations) {
    if (a.tensor == tokens_.front().tensor) {
      EXPECT_EQ(a.end, schedule_.phases.size());
    }
  }
  auto head =
      append_siglip_map_head(schedule_, *post, tiny_weights(), kTokens, row_block_, kC600Tiles, kStart, kEnd, host_);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  std::uint16_t rows = 0;
  for (const auto& s : head->output_shards) rows = static_cast<std::uint16_t>(rows + s.rows);
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(head->attention_plan.query_block_rows, 12);
  testing::expect_lowerable(schedule_);

  // The probe and every bias and LayerNorm row of the head lie in the window,
  // the one resident range of the contiguous policy.
  for (const package::Binding& b : host_.constant_bindings())
    for (const auto& slice : b.slices) {
      EXPECT_GE(slice.tile_address, kStart) << b.name;
      EXPECT_LE(slice.tile_address + slice.length, kEnd) << b.name;
    }
  const package::Binding& probe = host_.input_bindings().back();
  EXPECT_EQ(probe.name, "map.probe");
  EXPECT_EQ(probe.shape, (std::vector<std::uint32_t>{12, kTinyHidden}));
  for (const auto& slice : probe.slices) EXPECT_GE(slice.tile_address, kStart);
}

TEST_F(MapHeadTest, KeyValueLinearTakesTheMiddleRowsOfTheStackedProjection) {
  auto head =
      append_siglip_map_head(schedule_, tokens_, tiny_weights(), kTokens, row_block_, kC600Tiles, kStart, kEnd, host_);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  const std::vector<float> in_weight = model_tensor("vision_model.head.attention.in_proj_weight");  // [192, 64]
  const std::vector<float> in_bias = model_tensor("vision_model.head.attention.in_proj_bias");

  // Weight [64, 128]: column n is in_proj row 64 + n (keys, then values).
  const auto kv = testing::constant(host_, "map.key_value.weight");
  ASSERT_NE(kv.binding, nullptr);
  EXPECT_EQ(kv.binding->shape, (std::vector<std::uint32_t>{64, 128}));
  const std::vector<float> w = testing::dense_from_blocks(kv.bytes, 64, 128, 64, 64, 4);
  for (std::size_t k = 0; k < 64; ++k)
    for (std::size_t n = 0; n < 128; ++n)
      ASSERT_EQ(w[k * 128 + n], f16_rounded(in_weight[(64 + n) * 64 + k])) << k << ", " << n;
  const auto kv_bias = testing::constant(host_, "map.key_value.bias");
  ASSERT_NE(kv_bias.binding, nullptr);
  EXPECT_EQ(kv_bias.binding->shape, (std::vector<std::uint32_t>{2, 64}));
  const std::vector<float> b = testing::dense_from_blocks(kv_bias.bytes, 1, 128, 1, 64, 7);
  for (std::size_t n = 0; n < 128; ++n) EXPECT_EQ(b[n], f16_rounded(in_bias[64 + n])) << n;

  // The query takes rows 0..63.
  const std::vector<float> q =
      testing::dense_from_blocks(testing::constant(host_, "map.query.weight").bytes, 64, 64, 64, 64, 4);
  for (std::size_t k = 0; k < 64; ++k)
    for (std::size_t n = 0; n < 64; ++n) ASSERT_EQ(q[k * 64 + n], f16_rounded(in_weight[n * 64 + k]));
}

TEST_F(MapHeadTest, MlpIsPaddedWithZeros) {
  auto head =
      append_siglip_map_head(schedule_, tokens_, tiny_weights(), kTokens, row_block_, kC600Tiles, kStart, kEnd, host_);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  const std::vector<float> fc1 = model_tensor("vision_model.head.mlp.fc1.weight");  // [100, 64]
  const std::vector<float> fc1_bias = model_tensor("vision_model.head.mlp.fc1.bias");
  const std::vector<float> fc2 = model_tensor("vision_model.head.mlp.fc2.weight");  // [64, 100]
  const std::vector<float> up =
      testing::dense_from_blocks(testing::constant(host_, "map.mlp_up.weight").bytes, 64, 128, 64, 64, 4);
  for (std::size_t k = 0; k < 64; ++k)
    for (std::size_t n = 0; n < 128; ++n)
      ASSERT_EQ(up[k * 128 + n], n < 100 ? f16_rounded(fc1[n * 64 + k]) : 0.0f) << k << ", " << n;
  const std::vector<float> up_bias =
      testing::dense_from_blocks(testing::constant(host_, "map.mlp_up.bias").bytes, 1, 128, 1, 64, 7);
  for (std::size_t n = 0; n < 128; ++n) EXPECT_EQ(up_bias[n], n < 100 ? f16_rounded(fc1_bias[n]) : 0.0f) << n;
  const std::vector<float> down =
      testing::dense_from_blocks(testing::constant(host_, "map.mlp_down.weight").bytes, 128, 64, 64, 64, 4);
  for (std::size_t k = 0; k < 128; ++k)
    for (std::size_t n = 0; n < 64; ++n)
      ASSERT_EQ(down[k * 64 + n], k < 100 ? f16_rounded(fc2[n * 100 + k]) : 0.0f) << k << ", " << n;
}

struct SliceCase {
  const char* what;
  std::size_t weight_values;
  std::size_t bias_values;
  bool fails;
};

TEST_F(MapHeadTest, LinearChecksItsSliceBeforeAppending) {
  // Rows 64..127 of a 64-column checkpoint matrix: 128 x 64 weight values
  // and 128 bias values are needed.
  const SliceCase cases[] = {
      {"exactly the slice", 128 * 64, 128, false},
      {"one weight value short", 128 * 64 - 1, 128, true},
      {"one bias value short", 128 * 64, 127, true},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> weight(c.weight_values, 0.25f), bias(c.bias_values, 0.5f);
    const Schedule before = schedule_.deep_copy();
    const MemoryPolicy policy = MemoryPolicy::contiguous(kStart, kEnd);
    auto blocks = append_a16_linear_c16_with_memory_policy(schedule_, tokens_, kTokens, kTinyHidden, 64, kTinyHidden,
                                                           64, 64, weight, bias, "map.test", row_block_, kC600Tiles,
                                                           kStart, kEnd, policy, host_);
    if (!c.fails) {
      EXPECT_TRUE(blocks.has_value()) << blocks.error().to_string();
      continue;
    }
    ASSERT_FALSE(blocks.has_value());
    EXPECT_EQ(blocks.error().to_string(), "map.test weight or bias is smaller than its declared slice");
    EXPECT_TRUE(schedule_.same_contents(before));
  }
}

TEST_F(MapHeadTest, PostLayerNormFollowsEveryIpu21TransientOrder) {
  // The tool's IPU21 policy over [0x58000, 0xE8000) with the transient
  // orders the region-order setting accepts: the LayerNorm's window spans
  // the transient arenas whatever their order (one taken as first base to
  // last limit is empty for a falling order, and the LayerNorm refuses it),
  // its rows go to the first transient arena, its parameters to the first
  // resident one, [0x88000, 0xE8000).
  constexpr std::uint32_t kLow = 0x58000, kInterleaved = 0x80000, kHigh = 0x88000;
  struct Case {
    std::vector<std::uint8_t> transient;
    std::uint32_t base;  // the first transient arena
    std::uint32_t limit;
  };
  const Case cases[] = {
      {{0, 1, 2}, kLow, kInterleaved}, {{0, 2, 1}, kLow, kInterleaved}, {{0, 1}, kLow, kInterleaved},
      {{0, 2}, kLow, kInterleaved},    {{0}, kLow, kInterleaved},       {{1, 0, 2}, kInterleaved, kHigh},
      {{1, 2, 0}, kInterleaved, kHigh}, {{1, 0}, kInterleaved, kHigh},  {{1, 2}, kInterleaved, kHigh},
      {{1}, kInterleaved, kHigh},      {{2, 0, 1}, kHigh, kEnd},        {{2, 1, 0}, kHigh, kEnd},
      {{2, 0}, kHigh, kEnd},           {{2, 1}, kHigh, kEnd},           {{2}, kHigh, kEnd},
  };
  const std::vector<std::uint8_t> resident = {2, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("transient order {}", fmt::join(c.transient, ",")));
    Schedule schedule = schedule_.deep_copy();
    HostTensorSet host;
    const MemoryPolicy policy = MemoryPolicy::ipu21(kLow, kEnd, resident, c.transient).value();
    const std::size_t first = schedule.allocations.size();
    auto post = append_siglip_post_layer_norm_with_memory_policy(schedule, tokens_, tiny_weights(), policy, host);
    ASSERT_TRUE(post.has_value()) << post.error().to_string();
    ASSERT_EQ(post->size(), tokens_.size());
    std::size_t outputs = 0;
    std::size_t parameters = 0;
    for (std::size_t i = first; i < schedule.allocations.size(); ++i) {
      const Allocation& a = schedule.allocations[i];
      const bool output = std::any_of(post->begin(), post->end(), [&](const auto& s) { return s.tensor == a.tensor; });
      const std::uint32_t base = output ? c.base : kHigh;
      const std::uint32_t limit = output ? c.limit : kEnd;
      ++(output ? outputs : parameters);
      EXPECT_GE(a.address, base) << "tensor " << a.tensor;
      EXPECT_LE(a.address + a.bytes, limit) << "tensor " << a.tensor;
    }
    EXPECT_EQ(outputs, tokens_.size());
    EXPECT_EQ(parameters, 2u);
  }
}

TEST_F(MapHeadTest, PolicyWithoutTransientArenaIsAnError) {
  MemoryPolicy policy = MemoryPolicy::contiguous(kStart, kEnd);
  policy.transient.clear();
  const Schedule before = schedule_.deep_copy();
  auto post = append_siglip_post_layer_norm_with_memory_policy(schedule_, tokens_, tiny_weights(), policy, host_);
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().to_string(), "SigLIP post LayerNorm requires a transient memory arena");
  auto head = append_siglip_map_head_with_memory_policy(schedule_, tokens_, tiny_weights(), kTokens, row_block_,
                                                        kC600Tiles, kStart, kEnd, policy, host_);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().to_string(), "SigLIP MAP head requires a transient memory arena");
  EXPECT_TRUE(schedule_.same_contents(before));
}

}  // namespace
}  // namespace ipu::runtime
