/*
 * Checks the attention blocking helpers: balanced_partition, which cuts rows into nearly equal
 * parts; key_block_schedule_cost, which packs cost, block count and block height into one 64-bit
 * value; select_key_block_rows, which picks a block height; and task_metadata, which gives a
 * task's fields as strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>

#include "ipu/compiler/attention.hpp"

namespace ipu::compiler {
namespace {

struct PartitionCase {
  std::uint16_t total, parts, index;
  BalancedPart expected;
};

TEST(BalancedPartition, CutsRowsIntoNearlyEqualParts) {
  // 729 = 8 × 91 + 1, so part 0 takes 92 and part 7 starts at 92 + 6 × 91 = 638. 729 = 21 × 34 +
  // 15, so the first 15 parts take 35, part 15 starts at 525, and part 20 starts at 525 + 5 × 34 =
  // 695. With 5 rows over 8 parts, parts from 5 on are empty.
  const PartitionCase cases[] = {
      {729, 8, 0, {0, 92}},   {729, 8, 1, {92, 91}},  {729, 8, 7, {638, 91}}, {729, 81, 80, {720, 9}},
      {729, 21, 14, {490, 35}}, {729, 21, 15, {525, 34}}, {729, 21, 20, {695, 34}}, {5, 8, 4, {4, 1}},
      {5, 8, 5, {5, 0}},       {12, 1, 0, {0, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(balanced_partition(c.total, c.parts, c.index), c.expected)
        << c.total << "/" << c.parts << "#" << c.index;
  }
}

// Layout of the packed value: cost in bits 0..31, block count in bits 32..47, block height in bits
// 48..63.
std::tuple<std::uint32_t, std::uint16_t, std::uint16_t> unpack(std::uint64_t packed) {
  return {static_cast<std::uint32_t>(packed), static_cast<std::uint16_t>(packed >> 32),
          static_cast<std::uint16_t>(packed >> 48)};
}

TEST(KeyBlockScheduleCost, PacksCostBlocksAndRows) {
  struct Case {
    std::uint16_t key_rows, block_rows, padded;
    std::uint32_t cost;
    std::uint16_t blocks;
  };
  // The block count is the rounded-up quotient, as these cases show: 729 / 92 and 729 / 96 give 8,
  // but 729 / 91 gives 9, since 8 × 91 = 728.
  const Case cases[] = {
      {729, 92, 80, 1024, 8}, {729, 96, 80, 1024, 8}, {729, 91, 80, 1152, 9},
      {729, 48, 80, 1152, 16}, {729, 80, 80, 800 + 16 * (10 + 10), 10},
      // Eight blocks of 16 rows of pd 64 fit one step: 4 blocks, 1 step.
      {64, 16, 64, 64 + 16 * (4 + 1), 4},
  };
  for (const auto& c : cases) {
    const auto [cost, blocks, rows] = unpack(key_block_schedule_cost(c.key_rows, c.block_rows, c.padded));
    EXPECT_EQ(cost, c.cost) << c.key_rows << " rows in blocks of " << c.block_rows;
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(rows, c.block_rows);
  }
}

TEST(SelectKeyBlockRows, PrefersCheapestThenFewerBlocksThenSmallestHeight) {
  // SigLIP: heights 92..96 all cost 1024 with 8 blocks; the smallest wins.
  EXPECT_EQ(select_key_block_rows(729, 96, 80), 92);
  // One short sequence fits one block.
  EXPECT_EQ(select_key_block_rows(12, 12, 80), 12);
  // Only heights whose key and value blocks fit 32 KiB together are candidates:
  // pd 512 admits pad16(h) <= 16.
  EXPECT_LE(select_key_block_rows(729, 16, 512), 16);
}

TEST(TaskMetadata, HoldsExactlyTheTaskAndBlockFields) {
  // Value-initialised, so the fields not set here, including the causal flag, keep their zero
  // values.
  AttentionTaskPlacement task{};
  task.batch = 1;
  task.head = 3;
  task.query_row_start = 27;
  task.query_rows = 9;
  // The arguments after the task are key row start 92, key rows 91, sequence length 729, head
  // dimension 72 and the label.
  const auto metadata = task_metadata(task, 92, 91, 729, 72, "FlashAttention PV AMP");
  const std::map<std::string, std::string> expected = {
      {"label", "FlashAttention PV AMP"}, {"batch", "1"}, {"head", "3"}, {"query_row_start", "27"},
      {"query_rows", "9"}, {"key_row_start", "92"}, {"key_rows", "91"}, {"sequence_length", "729"},
      {"head_dimension", "72"}, {"causal", "false"},
  };
  EXPECT_EQ(metadata, expected);
}

}  // namespace
}  // namespace ipu::compiler
