#include <gtest/gtest.h>

#include <string>

#include "ipu/compiler/gemm_data_type.hpp"
#include "ipu/compiler/gemm_row_block.hpp"

namespace ipu::compiler {
namespace {

TEST(GemmDataTypeTest, KernelNamesCoverEveryKindAndVariant) {
  struct Case {
    GemmKind kind;
    bool init;
    bool small;
    const char* name;
  };
  const Case cases[] = {
      {GemmKind::F16, true, true, "gemm_f16_init_small_rows"},
      {GemmKind::F16, true, false, "gemm_f16_init_large_rows"},
      {GemmKind::F16, false, true, "gemm_f16_accumulate_small_rows"},
      {GemmKind::F16, false, false, "gemm_f16_accumulate_large_rows"},
      {GemmKind::F16F8W, true, true, "gemm_f16_f8w_init_small_rows"},
      {GemmKind::F16F8W, false, false, "gemm_f16_f8w_accumulate_large_rows"},
      {GemmKind::F8, true, false, "gemm_f8_init_large_rows"},
      {GemmKind::F8, false, true, "gemm_f8_accumulate_small_rows"},
      {GemmKind::F32, true, true, "gemm_f32_init_small_rows"},
      {GemmKind::F32, false, false, "gemm_f32_accumulate_large_rows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GemmDataType::kernel_operation({c.kind, 5, -3}, c.init, c.small), c.name);
  }
}

TEST(GemmDataTypeTest, PackedWordRoundTripsSignedScales) {
  const GemmDataType t{GemmKind::F8, -3, 20};
  EXPECT_EQ(t.packed(), 0x0014FD02u);
  EXPECT_EQ(GemmDataType::from_packed(0x0014FD02u), t);
  EXPECT_EQ(GemmDataType::from_packed(0x04), std::nullopt);
  EXPECT_EQ(GemmDataType::from_packed(0x01000000), std::nullopt);
}

TEST(GemmDataTypeTest, ElementSizesByKind) {
  struct Case {
    GemmKind kind;
    std::uint32_t left, right, output;
    std::uint16_t divisor;
  };
  const Case cases[] = {{GemmKind::F16, 2, 2, 2, 16},
                        {GemmKind::F16F8W, 2, 1, 2, 16},
                        {GemmKind::F8, 1, 1, 2, 32},
                        {GemmKind::F32, 4, 4, 4, 8}};
  for (const auto& c : cases) {
    const GemmDataType t{c.kind, 0, 0};
    EXPECT_EQ(t.left_element_bytes(), c.left);
    EXPECT_EQ(t.right_element_bytes(), c.right);
    EXPECT_EQ(t.output_element_bytes(), c.output);
    EXPECT_EQ(t.inner_block_divisor(), c.divisor);
  }
}

TEST(GemmRowBlockTest, CostCountsWavesAndIdleSlots) {
  struct Case {
    std::uint16_t rows, row_block, inner_jobs, columns, column_block, tiles;
    GemmRowBlockCost expected;
  };
  const Case cases[] = {
      // 23 row blocks x 64 column blocks = 1472 jobs: one full wave.
      {23 * 12, 12, 0, 64 * 64, 64, 1472, {12, 1, 0}},
      {1472 * 12, 12, 0, 64, 64, 1472, {12, 1, 0}},
      // One job more spills into a second wave with 1471 idle slots.
      {1473 * 12, 12, 0, 64, 64, 1472, {24, 2, 1471}},
      // 277 rows: 24 blocks of at most 12 rows, 1536 jobs.
      {23 * 12 + 1, 12, 0, 64 * 64, 64, 1472, {24, 2, 1472 * 2 - 24 * 64}},
      // The inner term: ceil(4 x 30 x 2 / (5 x 2)) = 24 on top of 12 rows.
      {24, 12, 30, 64, 64, 2, {36, 1, 0}},
      // 729 rows in blocks of 64: 12 blocks, tallest 61; 18 columns blocks.
      {729, 64, 18, 1152, 64, 1472, {61 + 3, 1, 1472 - 216}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gemm_row_block_cost_components(c.rows, c.row_block, c.inner_jobs, c.columns, c.column_block, c.tiles),
              c.expected)
        << c.rows << " rows by " << c.row_block;
  }
  // Zero dimensions have no cost (and must not divide by zero).
  EXPECT_EQ(gemm_row_block_cost_components(100, 12, 0, 64, 0, 16), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 0, 0, 64, 64, 16), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(0, 12, 0, 64, 64, 16), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 12, 0, 64, 64, 0), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost(100, 12, 64, 64, 64, 0), std::nullopt);
  // 1152 inner elements are 18 inner jobs.
  EXPECT_EQ(gemm_row_block_cost(729, 64, 1152, 1152, 64, 1472),
            gemm_row_block_cost_components(729, 64, 18, 1152, 64, 1472));
  EXPECT_EQ(gemm_row_block_cost(729, 64, 1153, 1152, 64, 1472),
            gemm_row_block_cost_components(729, 64, 19, 1152, 64, 1472));
}

TEST(GemmRowBlockTest, CandidatesKeepLowestHeightPerBlockCount) {
  using V = std::vector<std::uint16_t>;
  // Height 12 would give 3 blocks of 8 rows; 13..24 all give 2 blocks; 25 one.
  EXPECT_EQ(gemm_row_block_candidates_for(25, 64, 64, 64, 16, GemmKind::F16), (V{13, 25}));
  EXPECT_EQ(gemm_row_block_candidates_for(24, 64, 64, 64, 16, GemmKind::F16), (V{12, 24}));
  EXPECT_TRUE(gemm_row_block_candidates_for(11, 64, 64, 64, 16, GemmKind::F16).empty());
  // Zero dimensions or a column block that does not divide the columns.
  EXPECT_TRUE(gemm_row_block_candidates_for(0, 64, 64, 64, 16, GemmKind::F16).empty());
  EXPECT_TRUE(gemm_row_block_candidates_for(24, 0, 64, 64, 16, GemmKind::F16).empty());
  EXPECT_TRUE(gemm_row_block_candidates_for(24, 64, 96, 64, 16, GemmKind::F16).empty());
  EXPECT_TRUE(gemm_row_block_candidates_for(24, 64, 64, 64, 0, GemmKind::F16).empty());
}

TEST(GemmRowBlockTest, HighestCandidateFollowsAccumulatorAndTransferLimits) {
  struct Case {
    GemmKind kind;
    std::uint16_t inner_block, column_block, highest;
  };
  const Case cases[] = {
      {GemmKind::F16, 64, 64, 129},  // min(0x8000 / 128, 16592 / 128)
      {GemmKind::F32, 8, 64, 128},   // min(0x8000 / 256, 16592 / 32)
      {GemmKind::F8, 64, 128, 128},  // min(0x8000 / 256, 16592 / 64)
  };
  for (const auto& c : cases) {
    // With 2000 rows every height up to the limit has its own block count
    // near the top, so the last candidate is the limit or just below it.
    const auto heights = gemm_row_block_candidates_for(60000, c.inner_block, 256, c.column_block, 1472, c.kind);
    ASSERT_FALSE(heights.empty());
    EXPECT_LE(heights.back(), c.highest);
    const auto one_block = gemm_row_block_candidates_for(c.highest, c.inner_block, 256, c.column_block, 1472, c.kind);
    EXPECT_EQ(one_block.back(), c.highest);
    const auto too_tall =
        gemm_row_block_candidates_for(c.highest + 1, c.inner_block, 256, c.column_block, 1472, c.kind);
    EXPECT_LT(too_tall.back(), c.highest + 1);
  }
}

TEST(GemmRowBlockTest, ChoosersPreferLowerCostThenFewerIdleSlotsThenLowerHeight) {
  // 24 rows, one column block, 16 tiles: height 12 gives 2 jobs (cost 12),
  // height 24 one job (cost 24).
  EXPECT_EQ(choose_gemm_row_block_for(24, 64, 64, 64, 16, GemmKind::F16), 12);
  // With one tile, height 12 needs two waves: 12 x 2 = 24, the same cost and
  // waves 2 > 1, so height 24 wins on waves.
  EXPECT_EQ(choose_gemm_row_block_for(24, 64, 64, 64, 1, GemmKind::F16), 24);
  // A height limit below every candidate leaves none.
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(24, 64, 64, 64, 16, GemmKind::F16, 0, 11), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(24, 64, 64, 64, 1, GemmKind::F16, 0, 23), 12);
  EXPECT_EQ(choose_gemm_row_block_for(11, 64, 64, 64, 16, GemmKind::F16), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(11, 64, 64, 64, 64, 16, GemmKind::F16), std::nullopt);
}

TEST(GemmRowBlockTest, EqualCostAndWavesGoToFewerIdleSlots) {
  // 24 rows on 2 tiles with 30 inner jobs: height 12 costs 12 + 24 = 36 with
  // no idle slot, height 24 costs 24 + 12 = 36 with one idle slot.
  EXPECT_EQ(gemm_row_block_cost_components(24, 24, 30, 64, 64, 2), (GemmRowBlockCost{36, 1, 1}));
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(24, 64, 64, 64, 2, GemmKind::F16, 30, kNoRowBlockLimit), 12);
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(24, 64, 64, 64, 2, GemmKind::F16, 30, 23), 12);
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(25, 64, 64, 64, 2, GemmKind::F16, 30, kNoRowBlockLimit), 13);
  // 48 rows, 4 tiles, one column block. Height 12: 4 jobs, 1 wave, cost 12.
  // Height 16: 3 jobs, 1 wave, cost 16. Lower cost wins.
  EXPECT_EQ(choose_gemm_row_block_for(48, 64, 64, 64, 4, GemmKind::F16), 12);
  // Two blocks of 24 on 2 tiles: cost 24, 1 wave, 0 idle; height 16 gives 3
  // jobs, 2 waves, cost 32; height 12: 4 jobs, 2 waves, cost 24, 0 idle; 48:
  // 1 job, cost 48. Heights 12 and 24 tie on cost (24) but 24 has one wave.
  EXPECT_EQ(choose_gemm_row_block_for(48, 64, 64, 64, 2, GemmKind::F16), 24);
  // 36 rows on 3 tiles with 2 column blocks: heights 12 (6 jobs, 2 waves,
  // cost 24, idle 0) and 18 (4 jobs, 2 waves, cost 36) and 36 (2 jobs, 1 wave,
  // cost 36). Height 12 wins on cost.
  EXPECT_EQ(choose_gemm_row_block_for(36, 64, 128, 64, 3, GemmKind::F16), 12);
}

TEST(GemmRowBlockTest, ShapeChooserNeedsInnerBlocksThatDivideInner) {
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 100, 64, 1152, 64, 1472, GemmKind::F16), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 64, 0, 1152, 64, 1472, GemmKind::F16), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, GemmKind::F16),
            choose_gemm_row_block_with_inner_jobs(729, 64, 1152, 64, 1472, GemmKind::F16, 18, kNoRowBlockLimit));
  const auto limited = choose_gemm_row_block_for_shape_max_rows(729, 1152, 64, 1152, 64, 1472, GemmKind::F16, 40);
  ASSERT_TRUE(limited.has_value());
  EXPECT_LE(*limited, 40);
}

}  // namespace
}  // namespace ipu::compiler
