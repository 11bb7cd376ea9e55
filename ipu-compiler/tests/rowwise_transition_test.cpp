/*
 * Tests for append_c16_to_a16_row_shards and choose_row_shard_rows_for_copies_in_arenas. The
 * helpers build a schedule with a set tile count, one or more block rows of C16 blocks, and
 * optional home allocations for those blocks. The transition tests check several results: the
 * returned shard placements, the shard's home allocation, the alternating exchange and compute
 * phases, the staging slots that transfers use, and the relayout commands and their output views.
 * They also check the exact error text for malformed input. The chooser tests check the tallest
 * row height that fits the arenas and tiles, and that the chooser does not change the schedule.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "planner_fixture.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::error_text;

// Only the tile count is set, so the schedule has no phases and no allocations.
Schedule empty_schedule(std::uint16_t tiles) {
  Schedule schedule;
  schedule.tiles = tiles;
  return schedule;
}

// One block row of `count` C16 blocks of 64 rows x `width` columns, block c on
// tile first_tile + c.
std::vector<BlockPlacement> block_row(std::uint16_t block_row, std::uint16_t count, std::uint16_t width,
                                      std::uint16_t first_tile, TensorId first_tensor, std::uint16_t rows = 64) {
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t c = 0; c < count; ++c) {
    // Every block shares address 0x88000 on its own tile. Its row start is block_row * rows and
    // its column start is c * width, so with width 64, block 2 starts at column 128.
    blocks.push_back(BlockPlacement{first_tensor + c, 0x88000U, static_cast<std::uint16_t>(first_tile + c), block_row,
                                    c, static_cast<std::uint16_t>(block_row * rows), rows,
                                    static_cast<std::uint16_t>(c * width), width});
  }
  return blocks;
}

// A schedule whose allocations hold the blocks' homes, so that new tensors are
// numbered above them.
Schedule schedule_holding(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
  Schedule schedule = empty_schedule(tiles);
  for (const auto& b : blocks) {
    // The home is live from phase 0 with an open end and holds 2 bytes per element. A 64 x 64
    // block therefore takes 8192 bytes.
    schedule.allocations.push_back(
        Allocation{AllocationKind::home(), b.tensor, 0, kOpenEnd, b.address, 2U * b.rows * b.columns, b.tile});
  }
  return schedule;
}

TEST(C16ToA16Transition, SixBlocksInTwoPasses) {
  // The six blocks are tensors 100..105 on tiles 1..6 and together cover the window's 384 columns.
  // The shard becomes tensor 106 on tile 0, live from phase 1, with 2 x 64 x 384 = 49152 bytes.
  const auto blocks = block_row(0, 6, 64, 1, 100);
  Schedule schedule = schedule_holding(16, blocks);
  auto shards = append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{0x88000, 0xE8000, 384});
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 1U);
  EXPECT_EQ((*shards)[0], (RowShardPlacement{106, 0x88000, 0, 0, 64, 384}));
  EXPECT_EQ(schedule.allocations[6], (Allocation{AllocationKind::home(), 106, 1, kOpenEnd, 0x88000, 49152, 0}));

  // Four 8192-byte slots from 0x50000 fill 0x50000..0x58000, so six blocks need two passes. Each
  // pass is an exchange phase followed by a compute phase, and the second pass reuses the first
  // two slots.
  ASSERT_EQ(schedule.phases.size(), 4U);
  const auto& first = schedule.phases[0].exchange()->transfers;
  const auto& second = schedule.phases[2].exchange()->transfers;
  ASSERT_EQ(first.size(), 4U);
  ASSERT_EQ(second.size(), 2U);
  const std::uint32_t staged[] = {0x50000, 0x52000, 0x54000, 0x56000};
  for (std::size_t i = 0; i < 4; ++i) {
    // Transfer i moves block tensor 100 + i from tile 1 + i to the shard's tile 0 through slot i.
    EXPECT_EQ(first[i], (ExchangeTransfer{staged[i], 100 + i, 8192, static_cast<std::uint16_t>(1 + i), 0}));
  }
  EXPECT_EQ(second[0].staging, 0x50000U);
  EXPECT_EQ(second[1].staging, 0x52000U);
  // Each compute phase's operation id equals its index in the phase list.
  EXPECT_EQ(schedule.phases[1].compute()->operation_id, 1U);
  EXPECT_EQ(schedule.phases[3].compute()->operation_id, 3U);

  // In the second pass, the second command relays the sixth block, tensor 105, whose columns start
  // at 5 x 64 = 320.
  const auto& command = schedule.phases[3].compute()->commands[1];
  EXPECT_EQ(command.key.kernel, "relayout_f16_c16_to_a16");
  EXPECT_EQ(command.key.role, "blocked-to-row-sharded");
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{105, 105}));
  EXPECT_EQ(command.args, (std::vector<std::uint32_t>{64, 4}));
  EXPECT_EQ(command.key.shape, (std::vector<std::uint64_t>{64, 64}));
  EXPECT_EQ(command.alignment, 8U);
  EXPECT_EQ(command.worker_count, 6);
  EXPECT_EQ(command.metadata, (std::map<std::string, std::string>{
                                  {"label", "gather blocked activation"}, {"row_start", "0"}, {"column_start", "320"}}));
  // The command's output is a view over the shard's panels for the block's
  // columns that occupies no phase.
  const Allocation& view = schedule.allocations.back();
  EXPECT_EQ(view.tensor, command.output);
  EXPECT_EQ(view.start, 3U);
  EXPECT_EQ(view.end, 3U);
  // The view lies inside the shard: its offset is the bytes of the first 320 columns at 64 rows (2
  // x 64 x 320 = 40960), and its size is one 64 x 64 block. Its start equals its end, 3, so it is
  // live in no phase.
  EXPECT_EQ(view.address, 0x88000U + 2U * 64U * 320U);
  EXPECT_EQ(view.bytes, 8192U);
}

TEST(C16ToA16Transition, SortsColumnsAndRelaysLocalBlocksInPlace) {
  Schedule schedule = empty_schedule(16);
  // Block 10 already sits on tile 0, the shard's tile, so only block 11 needs an exchange.
  auto blocks = block_row(0, 2, 64, 0, 10);  // block 0 on the shard's tile 0
  // The blocks are swapped so they arrive out of column order.
  std::swap(blocks[0], blocks[1]);
  auto shards = append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{0x88000, 0xE8000, 128});
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  const auto& transfers = schedule.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 1U);
  EXPECT_EQ(transfers[0].tensor, 11U);
  // Slots follow column order rather than transfer order. Block 11 is column 1, so it takes the
  // second slot even though it is the only transfer.
  EXPECT_EQ(transfers[0].staging, 0x50000U + 8192U);  // its slot follows block 0's
  const auto& commands = schedule.phases[1].compute()->commands;
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].inputs[0], 10U);
  // The commands run in column order, and the local block 10 is relaid without a transfer.
  EXPECT_EQ(commands[1].inputs[0], 11U);
}

TEST(C16ToA16Transition, RelaysEveryBlockOfTheFullestBlockRow) {
  // Row 0 has three 128-column blocks, row 1 six 64-column blocks: the pass
  // count must follow row 1, not the first row.
  Schedule schedule = empty_schedule(32);
  // Row 0 is tensors 10..12 on tiles 2..4, each 128 columns wide. Row 1 is tensors 20..25 on tiles
  // 8..13.
  auto blocks = block_row(0, 3, 128, 2, 10);
  for (auto& b : block_row(1, 6, 64, 8, 20)) blocks.push_back(b);
  auto shards = append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{0x88000, 0xE8000, 384});
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  std::vector<TensorId> relaid;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const auto& command : compute->commands) relaid.push_back(command.inputs[0]);
    }
  }
  // The test sorts the inputs so that it checks only that each block is relaid once, not in what
  // order.
  std::sort(relaid.begin(), relaid.end());
  EXPECT_EQ(relaid, (std::vector<TensorId>{10, 11, 12, 20, 21, 22, 23, 24, 25}));
  // B = 64 x 128 x 2 = 16 KiB: two blocks per pass, three passes.
  EXPECT_EQ(schedule.phases.size(), 6U);
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      // Two 16 KiB blocks fill 0x8000 bytes of staging, so no transfer may reach past 0x58000.
      for (const auto& t : exchange->transfers) EXPECT_LE(*t.staging + t.bytes, 0x58000U);
    }
  }
}

TEST(C16ToA16Transition, PlacesShardsFirstFitAroundLiveData) {
  // With one phase already present, the transition's exchange is phase 1 and its compute is phase
  // 2. That is why the shard's start is 2.
  Schedule schedule = empty_schedule(4);
  schedule.phases.emplace_back(ComputePhase{});
  schedule.allocations.push_back(Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0x88000, 0x100, 0});
  // Ends before the shard becomes live: does not block.
  schedule.allocations.push_back(Allocation{AllocationKind::home(), 2, 0, 2, 0x88100, 0x100, 0});
  const auto blocks = block_row(0, 1, 64, 3, 10);
  auto shards = append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{0x88000, 0xE8000, 64});
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  // The shard takes the first gap at or after 0x88000 that is free from phase 2. Tensor 1 holds
  // 0x88000..0x88100 on tile 0 for the whole schedule, and tensor 2's bytes are free by then.
  EXPECT_EQ((*shards)[0].address, 0x88100U);
  // Tensor 3 is one above the largest tensor id in the allocations, which is 2.
  EXPECT_EQ((*shards)[0].tensor, 3U);
  EXPECT_EQ(schedule.allocations[2].start, 2U);
}

TEST(C16ToA16Transition, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    RowShardWindow window;
    std::uint16_t tiles;
    std::string error;
  };
  const std::string invalid =
      "invalid graph: C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM";
  const std::string malformed = "invalid graph: C16 source blocks do not form complete aligned row shards";
  auto gap = block_row(0, 3, 64, 1, 10);
  // The third block starts at column 192 instead of 128, which leaves a gap.
  gap[2].column_start = 192;
  auto mixed_rows = block_row(0, 2, 64, 1, 10);
  mixed_rows[1].rows = 32;
  auto odd_width = block_row(0, 2, 64, 1, 10);
  // A width of 24 is not a multiple of 16.
  odd_width[1].columns = 24;
  auto overlap = block_row(0, 2, 64, 1, 10);
  // Starting at column 32, the second block overlaps the first.
  overlap[1].column_start = 32;
  auto two_rows = block_row(0, 1, 64, 1, 10);
  // Two block rows need two destination tiles, one for each shard.
  two_rows.push_back(block_row(1, 1, 64, 2, 20)[0]);
  auto empty_rows = block_row(0, 1, 64, 1, 10);
  empty_rows[0].rows = 0;
  // The window fields are base, limit and shard column count. A column count of 72 is not a
  // multiple of 16, and 0x88004 is not aligned. The "window full" case gives a 0x800-byte window,
  // too small for the 8192-byte shard. The oversized block is 192 x 128 x 2 = 49152 bytes.
  const Case cases[] = {
      {"no blocks", {}, {0x88000, 0xE8000, 64}, 8, invalid},
      {"zero columns", block_row(0, 1, 64, 1, 10), {0x88000, 0xE8000, 0}, 8, invalid},
      {"columns not panels", block_row(0, 1, 64, 1, 10), {0x88000, 0xE8000, 72}, 8, invalid},
      {"unaligned window", block_row(0, 1, 64, 1, 10), {0x88004, 0xE8000, 64}, 8, invalid},
      {"empty window", block_row(0, 1, 64, 1, 10), {0x88000, 0x88000, 64}, 8, invalid},
      {"gap", gap, {0x88000, 0xE8000, 192}, 8, malformed},
      {"overlap", overlap, {0x88000, 0xE8000, 128}, 8, malformed},
      {"mixed rows", mixed_rows, {0x88000, 0xE8000, 128}, 8, malformed},
      {"width not panels", odd_width, {0x88000, 0xE8000, 128}, 8, malformed},
      {"short row", block_row(0, 5, 64, 1, 10), {0x88000, 0xE8000, 384}, 8,
       "invalid graph: C16 row shard covers 320 columns, expected 384"},
      {"more block rows than tiles", two_rows, {0x88000, 0xE8000, 64}, 1,
       "invalid graph: C16 to A16 transition needs 2 destination tiles but the schedule has 1"},
      {"no tiles", block_row(0, 1, 64, 0, 10), {0x88000, 0xE8000, 64}, 0,
       "invalid graph: C16 to A16 transition needs 1 destination tiles but the schedule has 0"},
      {"empty blocks", empty_rows, {0x88000, 0xE8000, 64}, 8,
       "invalid graph: C16 block 10 at row 0 column 0 has no rows"},
      {"block larger than the window", block_row(0, 1, 128, 1, 10, 192), {0x88000, 0xE8000, 128}, 8,
       "invalid graph: one row-shard block exceeds the exchange window"},
      {"window full", block_row(0, 1, 64, 1, 10), {0x88000, 0x88800, 64}, 8,
       "SRAM allocation failed: no 8192-byte region in SRAM arena"},
  };
  // Each case runs on a fresh schedule with that case's tile count and no allocations.
  for (const auto& c : cases) {
    Schedule schedule = empty_schedule(c.tiles);
    EXPECT_EQ(error_text(append_c16_to_a16_row_shards(schedule, c.blocks, c.window)), c.error) << c.name;
  }
}

TEST(ChooseRowShardRows, TallestHeightThatFits) {
  struct Case {
    std::uint16_t rows, columns, max_rows;
    std::size_t copies;
    std::uint32_t arena_limit;
    std::optional<std::uint16_t> expected;
  };
  // The case fields are rows, columns, largest allowed height, copies, the arena limit over base
  // 0x88000, and the expected height. Zero rows or zero copies give no answer.
  const Case cases[] = {
      {1024, 64, 64, 2, 0xE8000, 64},
      {1000, 64, 64, 2, 0xE8000, 63},
      {729, 1152, 64, 1, 0xE8000, 61},
      {4, 64, 4, 1, 0x88008, std::nullopt},  // nothing fits
      // Two copies of two 64-row shards (16 KiB) do not fit 12 KiB; three
      // shards of 43, 43 and 42 rows do.
      {128, 64, 64, 2, 0x8B000, 43},
      {0, 64, 64, 1, 0xE8000, std::nullopt},
      {64, 64, 64, 0, 0xE8000, std::nullopt},
  };
  for (const auto& c : cases) {
    // With 1472 tiles, the tile count never limits these cases.
    Schedule schedule = empty_schedule(1472);
    const MemoryArena arenas[] = {{0x88000, c.arena_limit, MemoryPlacement::Low}};
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, c.rows, c.columns, c.max_rows, c.copies, arenas),
              c.expected)
        << c.rows << " rows";
  }
  Schedule schedule = empty_schedule(1472);
  // With no arenas at all, no height can fit.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 64, 64, 64, 1, {}), std::nullopt);
  // Too few tiles for short shards.
  Schedule few = empty_schedule(4);
  const MemoryArena arenas[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};
  // With 1024 rows on 4 tiles, a 256-row shard puts one shard on each tile. A 64-row limit would
  // need 16 shards, which is more than the 4 tiles.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(few, 1024, 64, 300, 1, arenas), 256);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(few, 1024, 64, 64, 1, arenas), std::nullopt);
}

TEST(ChooseRowShardRows, LeavesTheScheduleUnchanged) {
  Schedule schedule = empty_schedule(16);
  schedule.allocations.push_back(Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0x88000, 0x100, 0});
  const MemoryArena arenas[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};
  // The chooser measures the space left around tensor 1's allocation. The count check after it
  // shows it adds no trial allocations to the list.
  ASSERT_TRUE(choose_row_shard_rows_for_copies_in_arenas(schedule, 64, 64, 16, 3, arenas).has_value());
  EXPECT_EQ(schedule.allocations.size(), 1U);
}

}  // namespace
}  // namespace ipu::compiler
