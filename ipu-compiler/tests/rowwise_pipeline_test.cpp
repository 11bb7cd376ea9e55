/*
 * Chains the row-wise planners on SigLIP-sized GEMM output (729 x 1152 in 12 x 18 blocks over 1472
 * tiles) and requires the finished schedule to validate and to lower into tile programs for the
 * c600 topology. Each step consumes the shards the previous step returned, so the order of the
 * calls is itself part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/exchange/topology.hpp"
#include "planner_fixture.hpp"

namespace ipu::compiler {
namespace {

// A failing ASSERT in this void helper ends only the helper, not the calling test.
void expect_lowers(const Schedule& schedule) {
  const auto valid = schedule.validate_allocations();
  ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
  const auto programs = lower_tile_programs(schedule, exchange::Topology::c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
}

TEST(RowwisePipeline, GemmOutputToNormalisedRowShardsAndBack) {
  Schedule schedule;
  schedule.tiles = 1472;
  const auto blocks = testing::siglip_gemm_output(schedule);
  const std::uint8_t resident[] = {2, 0, 1};
  const std::uint8_t transient[] = {0, 1, 2};
  const MemoryPolicy policy = *MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient);

  // One 1152-column shard per block row gives 12 shards of 61 or 60 rows.
  auto shards = append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{0x88000, 0xE8000, 1152});
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 12U);
  // 7808-byte blocks, four per pass: 18 blocks in five passes.
  EXPECT_EQ(schedule.phases.size(), 10U);

  auto normalised = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, *shards, *shards, AffineLayerNormConfig{0x88000, 0xE8000, 1e-6F}, policy);
  ASSERT_TRUE(normalised.has_value()) << normalised.error().to_string();
  // The raw shards are closed once the fused LayerNorm has read them, before the later steps
  // allocate.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, *shards).has_value());

  // 729 rows in 9-row shards give 81, and 61-row shards then give 12 again.
  auto nine = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, normalised->output_shards, 9,
                                                               policy.transient);
  ASSERT_TRUE(nine.has_value()) << nine.error().to_string();
  ASSERT_EQ(nine->size(), 81U);
  for (std::uint16_t i = 0; i < 81; ++i) {
    ASSERT_EQ((*nine)[i].row_start, 9 * i);
    ASSERT_EQ((*nine)[i].rows, 9);
  }
  auto back = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, *nine, 61, policy.transient);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->size(), 12U);
  auto added = append_add_f16_row_shards_in_place(schedule, *back, normalised->output_shards);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();

  // The GeLU reads the original GEMM blocks, whose homes are still open.
  auto gelu = append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, policy.transient);
  ASSERT_TRUE(gelu.has_value()) << gelu.error().to_string();
  expect_lowers(schedule);
}

TEST(RowwisePipeline, GemmOutputReblockedStraightToQueryBlocks) {
  Schedule schedule;
  schedule.tiles = 1472;
  const auto blocks = testing::siglip_gemm_output(schedule);
  // With one high and one low arena, the 81 nine-row shards come straight from the blocks,
  // skipping the 61-row stage.
  const MemoryArena arenas[] = {{0x58000, 0x80000, MemoryPlacement::High}, {0x88000, 0xE8000, MemoryPlacement::Low}};
  auto shards = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 1152, 9, arenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 81U);
  expect_lowers(schedule);
}

}  // namespace
}  // namespace ipu::compiler
