/*
 * Tests reblocking into A16 row shards: A16 shards regrouped to a new row count and cut into
 * column chunks sized for one transfer, C16 GEMM blocks turned into A16 shards, the coverage check
 * of the generic entry point, and rejection of malformed input. Outputs land in the single Low
 * arena of kArenas on tiles counted from 0, and pieces on other tiles travel through exchange. In
 * these tests each pass is an exchange phase followed by a compute phase. The commands are read in
 * phase order through all_commands.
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
using ipu::compiler::testing::schedule_with_shards;

const MemoryArena kArenas[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};

// Consecutive inputs of rows_each rows, the last taking what is left, all at 0x90000, with tensor
// ids from 10 and tiles from first_tile: shards_of(200, 25, 64, 20) gives eight shards on tiles
// 20..27.
std::vector<RowShardPlacement> shards_of(std::uint16_t total_rows, std::uint16_t rows_each, std::uint16_t columns,
                                         std::uint16_t first_tile) {
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t r = 0, i = 0; r < total_rows; r += rows_each, ++i) {
    const auto rows = static_cast<std::uint16_t>(std::min<int>(rows_each, total_rows - r));
    shards.push_back(RowShardPlacement{TensorId{10} + i, 0x90000, static_cast<std::uint16_t>(first_tile + i), r, rows,
                                       columns});
  }
  return shards;
}

// Collects the commands of every compute phase in phase order, skipping exchange phases.
std::vector<const KernelCommand*> all_commands(const Schedule& schedule) {
  std::vector<const KernelCommand*> out;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const auto& command : compute->commands) out.push_back(&command);
    }
  }
  return out;
}

TEST(A16Reblocking, CutsWideShardsIntoTransferSizedColumnChunks) {
  // 128 rows x 768 columns: chunks of 64 columns, 12 per shard, 16 KiB spans:
  // two remote spans fill one destination window.
  const auto input = shards_of(128, 128, 768, 5);
  Schedule schedule = schedule_with_shards(16, input);
  // One 128-row input regrouped into 128-row shards yields a single output, tensor 11 on tile 0.
  auto shards = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, input, 128, kArenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 1U);
  EXPECT_EQ((*shards)[0], (RowShardPlacement{11, 0x88000, 0, 0, 128, 768}));
  const auto commands = all_commands(schedule);
  // 768 / 64 = 12 chunks, one command each; a 128 x 64 FP16 chunk is 16384 bytes, so two fit in
  // each pass.
  ASSERT_EQ(commands.size(), 12U);
  EXPECT_EQ(schedule.phases.size(), 12U);  // six passes
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = *commands[i];
    EXPECT_EQ(c.key.kernel, "reblock_f16_a16_to_a16");
    EXPECT_EQ(c.key.role, "A16 row-shard transition");
    EXPECT_EQ(c.worker_count, 1);
    EXPECT_EQ(c.alignment, 8U);
    // The first word packs the copied rows with the shard's rows shifted by 10, and the second
    // holds the destination row offset shifted by 10, which is why the reblock limit case keeps
    // these values below 1024.
    EXPECT_EQ(c.args, (std::vector<std::uint32_t>{128 | (128 << 10), 0, 128 | (4 << 16)}));
    EXPECT_EQ(c.key.shape, (std::vector<std::uint64_t>{128, 128, 128}));
    EXPECT_EQ(c.metadata.at("column_start"), std::to_string(64 * i));
    EXPECT_EQ(c.metadata.at("copy_rows"), "128");
  }
  const auto& transfers = schedule.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[0].staging, 0x50000U);
  // The two staging buffers lie 0x4000 = 16384 bytes apart, one chunk each.
  EXPECT_EQ(transfers[1].staging, 0x54000U);
  EXPECT_EQ(transfers[0].bytes, 16384U);
  // The views: the source chunk's span on the source tile and the shard's
  // panels of those columns, live across the pass.
  const auto& source_view = schedule.allocations[2];
  // The views are new tensors 12 and 13 aliasing the homes of 10 and 11; the source view lives
  // from phase 0 and the target view from phase 1, both ending at 2.
  EXPECT_EQ(source_view, (Allocation{AllocationKind::home_alias(10), 12, 0, 2, 0x90000, 16384, 5}));
  const auto& target_view = schedule.allocations[3];
  EXPECT_EQ(target_view, (Allocation{AllocationKind::home_alias(11), 13, 1, 2, 0x88000, 16384, 0}));
  const auto& second_target = schedule.allocations[5];
  // The second chunk's target view starts one chunk, 2 x 128 x 64 bytes, further into the shard.
  EXPECT_EQ(second_target.address, 0x88000U + 2U * 128U * 64U);
}

TEST(A16Reblocking, SplitsRowsEvenlyAndMovesPieces) {
  // 200 rows in shards of 25 into shard_rows 64: four shards of 50 rows.
  const auto input = shards_of(200, 25, 64, 20);
  Schedule schedule = schedule_with_shards(32, input);
  // 200 rows need four 64-row shards, and the planner spreads them as four of 50 rather than 64,
  // 64, 64, 8, with output i on tile i.
  auto shards = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, input, 64, kArenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*shards)[i].tile, i);
    EXPECT_EQ((*shards)[i].row_start, 50 * i);
    EXPECT_EQ((*shards)[i].rows, 50);
  }
  // Shard 1 (rows 50..100) takes input shards 2 and 3 whole.
  const auto commands = all_commands(schedule);
  // Each output takes two whole 25-row inputs: eight pieces, eight commands.
  ASSERT_EQ(commands.size(), 8U);
  EXPECT_EQ(commands[2]->tile, 1);
  EXPECT_EQ(commands[2]->args, (std::vector<std::uint32_t>{25 | (50 << 10), 0, 25 | (4 << 16)}));
  // The second piece lands 25 rows into the shard.
  EXPECT_EQ(commands[3]->args, (std::vector<std::uint32_t>{25 | (50 << 10), 25 << 10, 25 | (4 << 16)}));
}

TEST(A16Reblocking, PieceFromTheMiddleOfASource) {
  // One 64-row shard into shard_rows 24: shards of 22, 21 and 21 rows; the
  // second takes source rows 22..43, its view starting 22 rows in.
  const auto input = shards_of(64, 64, 32, 9);
  // 64 rows need three 24-row shards, split as 22 + 21 + 21.
  Schedule schedule = schedule_with_shards(16, input);
  auto shards = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, input, 24, kArenas);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 3U);
  EXPECT_EQ((*shards)[1].row_start, 22);
  const auto& transfers = schedule.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 3U);
  // A 32-column A16 source is two 16-column panels of 64 rows, 32 bytes per row; the span from row
  // 22 of the first panel to row 42 of the second covers 64 + 21 rows.
  EXPECT_EQ(transfers[1].bytes, ((2U - 1U) * 64U + 21U) * 32U);
  const Allocation* view = nullptr;
  for (const auto& a : schedule.allocations) {
    // The view is the allocation that carries the transferred tensor; the last match is kept.
    if (a.tensor == transfers[1].tensor) view = &a;
  }
  ASSERT_NE(view, nullptr);
  // 22 rows of 32 bytes into the first panel.
  EXPECT_EQ(view->address, 0x90000U + 32U * 22U);
  EXPECT_EQ(view->tile, 9);
}

TEST(C16Reblocking, RemotePiecesMustFitOneTransfer) {
  // A 128-column C16 block of 128 rows: a remote piece spans (7 x 128 + n) x 32
  // bytes; the same block on the shard's tile is accepted.
  for (const std::uint16_t tile : {std::uint16_t{3}, std::uint16_t{0}}) {
    // Fields as in BlockPlacement: tensor 10, rows 0..128 and columns 0..128, on the tile under
    // test.
    const BlockPlacement block{10, 0x90000, tile, 0, 0, 0, 128, 0, 128};
    Schedule schedule;
    schedule.tiles = 8;
    // 128 x 128 FP16 is 32768 bytes.
    schedule.allocations.push_back(Allocation{AllocationKind::home(), 10, 0, kOpenEnd, 0x90000, 32768, tile});
    auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, {&block, 1}, 128, 128, kArenas);
    if (tile == 0) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      const auto commands = all_commands(schedule);
      ASSERT_EQ(commands.size(), 1U);
      EXPECT_EQ(commands[0]->key.kernel, "reblock_f16_c16_to_a16");
      EXPECT_EQ(commands[0]->key.role, "C16 to A16 row reblocking");
      EXPECT_EQ(commands[0]->metadata.at("label"), "reblock GEMM output rows");
    } else {
      // From tile 3 the piece would need all 32768 bytes in one transfer, and that is refused.
      EXPECT_EQ(error_text(result), "SRAM allocation failed: row-shard fragment requires 32768 exchange bytes");
    }
  }
}

TEST(Reblocking, PiecesMustTileTheShardExactly) {
  struct Case {
    const char* name;
    std::vector<ReblockSource> sources;
    std::string error;
  };
  // Sources read as tensor, address, tile, row_start, rows, column_start, columns and layout; the
  // shard is 16 rows by 128 columns, so it needs both 64-column halves.
  const auto c16 = ReblockSource::C16;
  const Case cases[] = {
      {"complete", {{10, 0x90000, 1, 0, 16, 0, 64, c16}, {11, 0x90000, 2, 0, 16, 64, 64, c16}}, "ok"},
      {"missing columns", {{10, 0x90000, 1, 0, 16, 0, 64, c16}},
       "invalid graph: C16 row shard 0..16 has incomplete source coverage"},
      // Rows 0..8 of the left half twice and none of rows 0..8 of the right
      // half: the counted area matches, the coverage does not.
      {"overlap hides a gap",
       {{10, 0x90000, 1, 0, 16, 0, 64, c16},
        {11, 0x90000, 2, 0, 8, 0, 64, c16},
        {12, 0x90000, 3, 8, 8, 64, 64, c16}},
       "invalid graph: C16 row shard 0..16 has incomplete source coverage"},
      {"columns past the shard",
       {{10, 0x90000, 1, 0, 16, 0, 64, c16}, {11, 0x90000, 2, 0, 16, 64, 128, c16}},
       "invalid graph: C16 row shard 0..16 has incomplete source coverage"},
  };
  for (const auto& c : cases) {
    Schedule schedule;
    schedule.tiles = 8;
    for (const auto& s : c.sources) {
      schedule.allocations.push_back(
          Allocation{AllocationKind::home(), s.tensor, 0, kOpenEnd, s.address, 2U * s.rows * s.columns, s.tile});
    }
    // The last case leaves the shard's columns 64..128 covered, but its second piece reaches
    // column 192, so coverage is refused even though no area is missing.
    EXPECT_EQ(error_text(append_to_a16_row_shards_reblocked_in_arenas(schedule, c.sources, 128, 16, kArenas)),
              c.error)
        << c.name;
  }
}

TEST(Reblocking, RejectsMalformedInput) {
  // A 16 x 64 C16 block on tile 1, valid except for what each case breaks.
  const BlockPlacement block{10, 0x90000, 1, 0, 0, 0, 16, 0, 64};
  const MemoryArena unaligned[] = {{0x88004, 0xE8000, MemoryPlacement::Low}};
  const MemoryArena inverted[] = {{0xE8000, 0x88000, MemoryPlacement::Low}};
  const std::string c16 = "invalid graph: C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
  struct C16Case {
    const char* name;
    std::uint16_t columns, shard_rows;
    std::span<const MemoryArena> arenas;
    bool with_block;
  };
  // 48 columns are not 64; the arenas start at 0x88004 or have their start above their end.
  const C16Case c16_cases[] = {
      {"zero shard rows", 64, 0, kArenas, true}, {"columns not 64", 48, 16, kArenas, true},
      {"no blocks", 64, 16, kArenas, false},     {"no arena", 64, 16, {}, true},
      {"unaligned arena", 64, 16, unaligned, true}, {"inverted arena", 64, 16, inverted, true},
  };
  for (const auto& c : c16_cases) {
    Schedule schedule;
    schedule.tiles = 8;
    std::span<const BlockPlacement> blocks = c.with_block ? std::span<const BlockPlacement>(&block, 1)
                                                          : std::span<const BlockPlacement>();
    EXPECT_EQ(error_text(append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, c.columns, c.shard_rows,
                                                                          c.arenas)),
              c16)
        << c.name;
    // No rejection leaves a phase behind.
    EXPECT_TRUE(schedule.phases.empty());
  }

  const std::string a16 =
      "invalid graph: A16 row reblocking requires consistent 16-column panels, a row block size, and aligned SRAM";
  auto mixed = shards_of(32, 16, 64, 1);
  // Gives the second shard twice the columns, and below a copy gets zero rows.
  mixed[1].columns = 128;
  auto empty = shards_of(32, 16, 64, 1);
  empty[1].rows = 0;
  struct A16Case {
    const char* name;
    std::vector<RowShardPlacement> shards;
    std::uint16_t shard_rows;
    std::string error;
  };
  // The last three fail later: 64 rows in 4-row shards make 16 shards for 8 tiles; 1024-row shards
  // break the per-shard limit; and from tiles 1 and 2 a 1024 x 16 piece needs 32768 bytes, which
  // is refused before the row limit.
  const A16Case a16_cases[] = {
      {"no shards", {}, 16, a16},
      {"columns not panels", shards_of(32, 16, 24, 1), 16, a16},
      {"mixed columns", mixed, 16, a16},
      {"empty shard", empty, 16, a16},
      {"zero shard rows", shards_of(32, 16, 64, 1), 0, a16},
      {"more shards than tiles", shards_of(64, 16, 64, 1), 4,
       "invalid graph: C16 row reblocking needs more destination tiles"},
      // Sources on the destination tiles: the pieces need no transfer.
      {"rows beyond the reblock limit", shards_of(2048, 1024, 16, 0), 1024,
       "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024"},
      // A remote piece of 1024 rows spans 32768 bytes: the transfer limit is
      // met before the row limit.
      {"remote piece beyond one transfer and the row limit", shards_of(2048, 1024, 16, 1), 1024,
       "SRAM allocation failed: row-shard fragment requires 32768 exchange bytes"},
  };
  for (const auto& c : a16_cases) {
    Schedule schedule = schedule_with_shards(8, c.shards);
    EXPECT_EQ(error_text(append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, c.shards, c.shard_rows, kArenas)),
              c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace ipu::compiler
