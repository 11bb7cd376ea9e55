/*
 * Tests appending a blocked FP16 or FP8 GEMM behind a host schedule whose left operand already
 * lives in A16 row shards or in distributed blocks. Each test builds a host with host_with_shards
 * or by hand, calls an append function, then gathers the input-placement commands with
 * staging_commands, checks their transfers and view lifetimes with expect_consistent_staging, and
 * indexes them by block with by_block. StagingCommand holds pointers into the host's phases and
 * allocations and into the vector that holds the commands, so neither may grow while those
 * pointers are read. Failing cases check the exact error and that the host's phase and allocation
 * counts did not change.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::gemm_spec;
using ipu::compiler::testing::ipu21_policy;

// A host of `tiles` tiles holding the given A16 row shards permanently, with
// one phase already run.
Schedule host_with_shards(std::uint16_t tiles, const std::vector<RowShardPlacement>& shards) {
  Schedule host;
  host.tiles = tiles;
  // The single host phase means appended phases start at index 1, which is why the tests scan from
  // phase 1.
  host.phases.emplace_back(ExchangePhase{});
  for (const auto& s : shards) {
    // Each shard is a home allocation live from phase 0 to kOpenEnd, sized rows x columns x 2
    // bytes of FP16, e.g. 40 x 64 x 2 = 5120 bytes; rows is widened first so the product is
    // computed in 32 bits.
    host.allocations.push_back(
        {AllocationKind::home(), s.tensor, 0, kOpenEnd, s.address, std::uint32_t{s.rows} * s.columns * 2u, s.tile});
  }
  return host;
}

// A placement command, the home-alias view it reads, and the index of its compute phase; the
// pointers refer into the scanned schedule.
struct StagingCommand {
  const KernelCommand* command;
  const Allocation* view;
  std::uint64_t phase;
};

// The staging commands of a composed schedule with their source views.
std::vector<StagingCommand> staging_commands(const Schedule& s, std::uint64_t first_phase) {
  std::vector<StagingCommand> out;
  for (std::uint64_t p = first_phase; p < s.phases.size(); ++p) {
    const auto* compute = s.phases[p].compute();
    // Exchange phases have no compute part and are skipped.
    if (compute == nullptr) continue;
    for (const auto& c : compute->commands) {
      // The substring match keeps both the row-sharded and the distributed placement roles.
      if (c.key.role.find("input placement") == std::string::npos) continue;
      const Allocation* view = nullptr;
      for (const auto& a : s.allocations) {
        // If several home aliases share the first input's tensor, the last in allocation order
        // wins; none leaves view null, which expect_consistent_staging rejects.
        if (a.tensor == c.inputs[0] && a.kind.is_home_alias()) view = &a;
      }
      out.push_back({&c, view, p});
    }
  }
  return out;
}

// Every staged piece moves exactly when its source is on another tile, into
// the exchange window, within one transfer's size.
void expect_consistent_staging(const Schedule& s, const std::vector<StagingCommand>& commands) {
  for (const auto& sc : commands) {
    ASSERT_NE(sc.view, nullptr);
    // The transfer must sit in the phase just before the compute phase; exchange() is
    // dereferenced, so that phase has to be an exchange phase.
    const auto& transfers = s.phases[sc.phase - 1].exchange()->transfers;
    int moved = 0;
    for (const auto& t : transfers) {
      if (t.tensor != sc.view->tensor) continue;
      ++moved;
      EXPECT_EQ(t.source, sc.view->tile);
      EXPECT_EQ(t.destination, sc.command->tile);
      ASSERT_TRUE(t.staging.has_value());
      EXPECT_GE(*t.staging, 0x50000u);
      EXPECT_LE(*t.staging + t.bytes, 0x58000u);
    }
    // A piece whose source already lies on the computing tile moves zero times; any other moves
    // once.
    EXPECT_EQ(moved, sc.view->tile == sc.command->tile ? 0 : 1);
    // End is exclusive, so the view covers exactly the preceding exchange phase and the compute
    // phase: for a command in phase 2, start 1 and end 3.
    EXPECT_EQ(sc.view->start + 1, sc.phase);
    EXPECT_EQ(sc.view->end, sc.phase + 1);
  }
}

std::map<std::string, const StagingCommand*> by_block(const std::vector<StagingCommand>& commands) {
  std::map<std::string, const StagingCommand*> out;
  for (const auto& sc : commands) {
    const auto& m = sc.command->metadata;
    // Keys read "row_start,column_start,args[1]"; for reblocks args[1] is the target offset
    // shifted left by 10 (16 rows give 16384), so pieces of one block get distinct keys, and a
    // repeated key keeps the last command.
    out[m.at("row_start") + "," + m.at("column_start") + "," + std::to_string(sc.command->args[1])] = &sc;
  }
  return out;
}

TEST(GemmA16InputTest, RowPiecesOfSourcesInsideABlock) {
  // Source rows [s, s + r) against destination rows [d, d + h).
  struct Case {
    std::uint16_t s, r, d, h;
    bool overlaps;
    std::uint16_t source_offset, target_offset, rows;
  };
  const Case cases[] = {
      {0, 40, 24, 48, true, 24, 0, 16},   // rows 24..39 of a 0..39 shard open block 24..71
      {40, 40, 24, 48, true, 0, 16, 32},  // rows 40..71 of a 40..79 shard close it
      {0, 24, 24, 48, false, 0, 0, 0},    // ends where the block starts
      {72, 8, 24, 48, false, 0, 0, 0},    // starts where the block ends
      {30, 6, 24, 48, true, 0, 6, 6},     // inside the block
      {0, 100, 24, 48, true, 24, 0, 48},  // covers the block
  };
  const RowShardPlacement shard{};
  // The shard is value-initialised, so the expected values follow from the four numbers alone:
  // overlap [max(s, d), min(s + r, d + h)), source_offset = start - s, target_offset = start - d;
  // for 30+6 in 24+48 that is [30, 36), 0, 6, 6 rows.
  for (const auto& c : cases) {
    const auto piece = row_piece(shard, c.s, c.r, c.d, c.h);
    ASSERT_EQ(piece.has_value(), c.overlaps) << c.s << "+" << c.r;
    if (!piece) continue;
    EXPECT_EQ(piece->source, &shard);
    EXPECT_EQ(piece->source_offset, c.source_offset) << c.s << "+" << c.r;
    EXPECT_EQ(piece->target_offset, c.target_offset) << c.s << "+" << c.r;
    EXPECT_EQ(piece->rows, c.rows) << c.s << "+" << c.r;
  }
}

TEST(GemmA16InputTest, RowShardsAreReblockedIntoLeftBlocks) {
  // Rows 72 in blocks of 24; shards of rows 0..39 (tile 0) and 40..71 (tile 1).
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 0, 0, 40, 64}, {2, 0x60000, 1, 40, 32, 64}};
  Schedule host = host_with_shards(4, shards);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, gemm_spec(72, 64, 32, 24, 4),
                                                                           ipu21_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().debug();
  // Three output blocks are the 72 rows in blocks of 24.
  EXPECT_EQ(appended->right_blocks.size(), 2u);
  EXPECT_EQ(appended->output_blocks.size(), 3u);
  // Renumbered above the host's largest id (2).
  EXPECT_EQ(appended->right_blocks[0].tensor, 3u + 6);
  const auto commands = staging_commands(host, 1);
  ASSERT_EQ(commands.size(), 8u);  // blocks 0..23 and 48..71 one piece each, 24..47 two, per inner block
  expect_consistent_staging(host, commands);
  const auto blocks = by_block(commands);

  // Rows 24..47 of inner block 1: rows 24..39 of shard 1, then rows 40..47 of
  // shard 2.
  const auto* first = blocks.at("24,32,0");
  EXPECT_EQ(first->command->key.kernel, "reblock_f16_a16_to_a16");
  // First word: the shard's 40 rows in the low 10 bits and the block's 24 rows above; second:
  // target offset 0 shifted by 10; third: 16 rows to copy plus 2 << 16.
  EXPECT_EQ(first->command->args, (std::vector<std::uint32_t>{40 | 24 << 10, 0, 16 | 2 << 16}));
  EXPECT_EQ(first->command->key.shape, (std::vector<std::uint64_t>{40, 24, 16}));
  EXPECT_EQ(first->command->key.role, "row-sharded A16 GEMM input placement");
  EXPECT_EQ(first->command->metadata.at("label"), "place row-sharded GEMM input");
  EXPECT_EQ(first->command->metadata.at("copy_rows"), "16");
  EXPECT_EQ(first->command->alignment, 8u);
  EXPECT_EQ(first->command->worker_count, 6);
  // The view starts 24 rows into the shard's panel and 32 columns (two
  // panels of 40 rows) in: 0x60000 + 32 x 24 + 2 x 32 x 40.
  EXPECT_EQ(first->view->address, 0x60000u + 32 * 24 + 2 * 32 * 40);
  // The view spans one whole 40-row panel plus the 16 copied rows of the last, 32 bytes per row:
  // (40 + 16) x 32 = 1792 bytes.
  EXPECT_EQ(first->view->bytes, (1u * 40 + 16) * 32);
  EXPECT_EQ(first->view->kind, AllocationKind::home_alias(1));
  // The second piece lands 16 rows into the block, so its key ends in 16 << 10 = 16384.
  const auto* second = blocks.at("24,32,16384");
  EXPECT_EQ(second->command->args, (std::vector<std::uint32_t>{32 | 24 << 10, 16 << 10, 8 | 2 << 16}));
  // Shard 2 is read from its own row 0, so the view is only two 32-row panels in: 0x60000 + 2 x 32
  // x 32, spanning (32 + 8) x 32 bytes.
  EXPECT_EQ(second->view->address, 0x60000u + 2 * 32 * 32);
  EXPECT_EQ(second->view->bytes, (1u * 32 + 8) * 32);

  // The composed host, shards and appended tensors together, must still validate.
  const auto valid = host.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().debug();
}

TEST(GemmA16InputTest, ShardsMatchingBlockRowsAreCopiedWhole) {
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 0, 0, 24, 64}, {2, 0x60000, 3, 24, 24, 64}};
  // Every shard is exactly one 24-row block, so each placement copies a whole block, in FP16 and
  // in FP8 with scale -3.
  for (const GemmDataType type : {GemmDataType::f16(), GemmDataType{GemmKind::F8, -3, 1}}) {
    Schedule host = host_with_shards(4, shards);
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        host, shards, gemm_spec(48, 64, 32, 24, 4, type), ipu21_policy());
    ASSERT_TRUE(appended.has_value()) << appended.error().debug();
    const auto commands = staging_commands(host, 1);
    // Two row blocks by two inner blocks give four placements.
    ASSERT_EQ(commands.size(), 4u);
    expect_consistent_staging(host, commands);
    for (const auto& sc : commands) {
      if (type.kind == GemmKind::F8) {
        EXPECT_EQ(sc.command->key.kernel, "quantize_a16_to_a32_f143");
        EXPECT_EQ(sc.command->args, (std::vector<std::uint32_t>{24, 32, 253}));
        EXPECT_EQ(sc.command->alignment, 16u);
        EXPECT_EQ(sc.command->key.role, "row-sharded A16 to native FP8 GEMM input placement");
      } else {
        // 24 rows x 32 columns x 2 bytes = 1536 bytes = 192 words.
        EXPECT_EQ(sc.command->key.kernel, "copy_u64");
        EXPECT_EQ(sc.command->args, (std::vector<std::uint32_t>{192, 32, 0}));
      }
      EXPECT_EQ(sc.command->key.shape, (std::vector<std::uint64_t>{24, 32}));
      // 1536 = 24 x 32 x 2: one 24-row, 32-column FP16 block per view.
      EXPECT_EQ(sc.view->bytes, 1536u);
    }
    EXPECT_TRUE(host.validate_allocations().has_value()) << host.validate_allocations().error().debug();
  }
}

TEST(GemmA16InputTest, WholeShardsOnTheBlockTilesAreCopiedInPlace) {
  // Two row blocks of 24 rows, one inner and one column block on 4 tiles: the
  // left blocks are stored on tiles 1 and 2 (tile r computes row block r). A
  // policy over 0x88000.. leaves the shards at 0x60000 out of the rotation's
  // load, so the plan is not turned.
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 1, 0, 24, 32}, {2, 0x60000, 2, 24, 24, 32}};
  struct Case {
    GemmDataType type;
    const char* kernel;
    std::vector<std::uint32_t> args;
  };
  const Case cases[] = {
      {GemmDataType::f16(), "copy_u64", {192, 32, 0}},  // 1536 bytes = 192 words
      {{GemmKind::F8, -3, 1}, "quantize_a16_to_a32_f143", {24, 32, 253}},
  };
  for (const auto& c : cases) {
    Schedule host = host_with_shards(4, shards);
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        host, shards, gemm_spec(48, 32, 32, 24, 4, c.type), MemoryPolicy::contiguous(0x88000, 0xE8000));
    ASSERT_TRUE(appended.has_value()) << appended.error().debug();
    // One staging pass: an exchange phase without transfers, then the copies.
    ASSERT_TRUE(host.phases[1].is_exchange());
    EXPECT_TRUE(host.phases[1].exchange()->transfers.empty()) << c.kernel;
    const auto& commands = host.phases[2].compute()->commands;
    ASSERT_EQ(commands.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(commands[i].key.kernel, c.kernel);
      EXPECT_EQ(commands[i].args, c.args);
      // Each copy runs on the tile already holding its shard, which is why the exchange phase
      // carries no transfers.
      EXPECT_EQ(commands[i].tile, shards[i].tile);
      EXPECT_EQ(commands[i].key.shape, (std::vector<std::uint64_t>{24, 32}));
    }
    EXPECT_TRUE(host.validate_allocations().has_value()) << host.validate_allocations().error().debug();
  }
}

TEST(GemmA16InputTest, NativeFp8ReblockCarriesTheActivationScale) {
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 0, 0, 40, 64}, {2, 0x60000, 1, 40, 32, 64}};
  Schedule host = host_with_shards(4, shards);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      host, shards, gemm_spec(72, 64, 32, 24, 4, {GemmKind::F8, -3, 0}), ipu21_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().debug();
  const auto commands = staging_commands(host, 1);
  const auto blocks = by_block(commands);
  const auto* first = blocks.at("24,32,0");
  EXPECT_EQ(first->command->key.kernel, "quantize_reblock_a16_to_a32_f143");
  // The third word holds 16 copied rows, the scale -3 in six bits at bit 10 (61 = -3 & 63, the
  // extraction the next test checks), and 1 << 16.
  EXPECT_EQ(first->command->args, (std::vector<std::uint32_t>{40 | 24 << 10, 0, 16 | 61 << 10 | 1 << 16}));
  EXPECT_EQ(first->command->key.role, "row-sharded A16 to native FP8 GEMM input placement");
}

TEST(GemmA16InputTest, NativeFp8ActivationScalesBeyondSixBitsAreRefused) {
  // The reblock word keeps six bits of the scale: -40 would come back as 24
  // there, while the blocks quantised whole would use -40.
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 0, 0, 40, 64}, {2, 0x60000, 1, 40, 32, 64}};
  struct Case {
    std::int8_t scale;
    bool accepted;
  };
  // Both ends of the six-bit signed range are accepted; one past either end is refused.
  for (const Case c : {Case{-32, true}, Case{31, true}, Case{-33, false}, Case{-40, false}, Case{32, false}}) {
    // int{} makes the trace print the number rather than an int8_t character.
    SCOPED_TRACE(int{c.scale});
    Schedule host = host_with_shards(4, shards);
    const std::size_t phases = host.phases.size(), allocations = host.allocations.size();
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        host, shards, gemm_spec(72, 64, 32, 24, 4, {GemmKind::F8, c.scale, 0}), ipu21_policy());
    if (c.accepted) {
      ASSERT_TRUE(appended.has_value()) << appended.error().debug();
      const auto commands = staging_commands(host, 1);
      const auto* reblock = by_block(commands).at("24,32,0")->command;
      EXPECT_EQ(reblock->key.kernel, "quantize_reblock_a16_to_a32_f143");
      // Only bits 10..15 of the third word are compared, so -32 comes back as 32 and 31 as 31.
      EXPECT_EQ((reblock->args[2] >> 10) & 63, static_cast<std::uint32_t>(c.scale) & 63);
      continue;
    }
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), CompileError::graph(fmt::format(
                                    "native FP8 activation scale {} is outside the six-bit range -32..31", int{c.scale})));
    // A refused scale leaves the host with the phases and allocations it had.
    EXPECT_EQ(host.phases.size(), phases);
    EXPECT_EQ(host.allocations.size(), allocations);
    // One block of all 72 rows and 64 columns; the block entry point must refuse the same scale
    // with the same error, on the same unchanged host.
    std::vector<BlockPlacement> blocks = {{1, 0x60000, 0, 0, 0, 0, 72, 0, 64}};
    EXPECT_EQ(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                  host, blocks, gemm_spec(72, 64, 32, 24, 4, {GemmKind::F8, c.scale, 0}), ipu21_policy())
                  .error(),
              appended.error());
  }
}

TEST(GemmA16InputTest, PieceSpansCoverTheInnerPanelsOfTallShards) {
  // Rows 112..127 of a 128-row shard feed the left block of rows 0..127 with
  // 64 columns: ((64 / 16 - 1) x 128 + 16) x 32 = 12800 bytes.
  const std::vector<RowShardPlacement> shards = {
      {1, 0x58000, 0, 0, 112, 64}, {2, 0x58000, 1, 112, 128, 64}, {3, 0x58000, 2, 240, 16, 64}};
  Schedule host = host_with_shards(4, shards);
  BlockedGemmSpec spec = gemm_spec(256, 64, 64, 128, 4);
  // Column and inner blocks of 64 give the 64-column panel span worked out in the comment above.
  spec.column_block = 64;
  spec.inner_block = 64;
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec, ipu21_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().debug();
  const auto commands = staging_commands(host, 1);
  expect_consistent_staging(host, commands);
  const auto blocks = by_block(commands);
  const auto* tail = blocks.at("0,0,114688");  // target offset 112
  EXPECT_EQ(tail->view->kind, AllocationKind::home_alias(2));
  EXPECT_EQ(tail->view->bytes, 12800u);
  // Shard 2 starts at row 112, so the tail piece reads from the shard's row 0 and its view starts
  // at the shard's address.
  EXPECT_EQ(tail->view->address, 0x58000u);
  // 128 | 128 << 10: a 128-row shard into a 128-row block; 112 << 10 is the target offset; 16 rows
  // plus 4 << 16.
  EXPECT_EQ(tail->command->args, (std::vector<std::uint32_t>{128 | 128 << 10, 112 << 10, 16 | 4 << 16}));
  EXPECT_TRUE(host.validate_allocations().has_value()) << host.validate_allocations().error().debug();
}

TEST(GemmA16InputTest, UncoveredRowsFailBeforeAnythingIsAppended) {
  struct Case {
    const char* what;
    std::vector<RowShardPlacement> shards;
    CompileError error;
  };
  // In the gap case shard 1 covers rows 0..23 and shard 2 rows 30..47, leaving 18 rows of block
  // 24..48.
  const Case cases[] = {
      {"a gap", {{1, 0x60000, 0, 0, 24, 64}, {2, 0x60000, 1, 30, 18, 64}},
       CompileError::graph("GEMM row block 24..48 has only 18 A16 source rows")},
      // Rows 24..35 twice and 36..41 never: the row counts add up to 24.
      {"an overlap hiding a gap",
       {{1, 0x60000, 0, 0, 30, 64}, {2, 0x60000, 1, 24, 12, 64}, {3, 0x60000, 2, 42, 6, 64}},
       CompileError::graph("GEMM row block 24..48 has only 18 A16 source rows")},
      {"a narrow shard", {{1, 0x60000, 0, 0, 48, 32}}, CompileError::graph("A16 input columns do not all match 64")},
  };
  for (const auto& c : cases) {
    Schedule host = host_with_shards(4, c.shards);
    const std::size_t allocations = host.allocations.size();
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        host, c.shards, gemm_spec(48, 64, 32, 24, 4), ipu21_policy());
    ASSERT_FALSE(appended.has_value()) << c.what;
    EXPECT_EQ(appended.error(), c.error) << c.what << ": " << appended.error().debug();
    // The host keeps its single phase: coverage and column checks fail before anything is
    // appended.
    EXPECT_EQ(host.phases.size(), 1u) << c.what;
    EXPECT_EQ(host.allocations.size(), allocations) << c.what;
  }
}

TEST(GemmA16InputTest, RejectsF32AndInvalidPolicies) {
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 0, 0, 48, 64}};
  Schedule host = host_with_shards(4, shards);
  BlockedGemmSpec f32 = gemm_spec(48, 64, 64, 24, 4, GemmDataType::f32());
  f32.column_block = 64;
  f32.inner_block = 8;
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, f32, ipu21_policy()).error(),
            CompileError::graph("A16 composition requires an FP16 GEMM"));
  // Each entry point refuses F32 with its own message; the block one does so even when given no
  // blocks.
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(host, {}, f32, ipu21_policy()).error(),
            CompileError::graph("A16 block composition requires an FP16 GEMM"));
  MemoryPolicy no_transient = ipu21_policy();
  // With its transient arenas cleared the policy is refused as invalid.
  no_transient.transient.clear();
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, gemm_spec(48, 64, 32, 24, 4),
                                                                     no_transient)
                .error(),
            CompileError::memory("invalid tile-memory policy"));
}

TEST(GemmA16InputTest, DistributedBlocksArePlacedPerInnerBlock) {
  // A16 blocks of 24 rows x 32 columns, given in reverse row order, and one
  // of 12 + 12 rows to show the pieces sorted by target offset.
  std::vector<BlockPlacement> input;
  Schedule host;
  host.tiles = 4;
  host.phases.emplace_back(ExchangePhase{});
  TensorId id = 1;
  // Each block gets an address 0x1000 apart and a home allocation of rows x 32 columns x 2 bytes,
  // hence rows x 64.
  const auto add = [&](std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start) {
    const std::uint32_t address = 0x60000 + 0x1000 * static_cast<std::uint32_t>(id);
    input.push_back({id, address, tile, 0, 0, row_start, rows, column_start, 32});
    host.allocations.push_back({AllocationKind::home(), id, 0, kOpenEnd, address, rows * 64u, tile});
    ++id;
  };
  // Ids 1 and 2 split rows 36..47 and 24..35 of columns 0..31 across tiles 1 and 2; ids 3 to 5 are
  // whole 24-row blocks.
  add(1, 36, 12, 0);
  add(2, 24, 12, 0);
  add(3, 0, 24, 0);
  add(0, 24, 24, 32);
  add(2, 0, 24, 32);
  auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(host, input, gemm_spec(48, 64, 32, 24, 4),
                                                                            ipu21_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().debug();
  const auto commands = staging_commands(host, 1);
  // Three whole copies plus two pieces for rows 24..47 of columns 0..31.
  ASSERT_EQ(commands.size(), 5u);
  expect_consistent_staging(host, commands);
  const auto blocks = by_block(commands);
  const auto* low = blocks.at("24,0,0");
  // 12288 = 12 << 10: the piece from rows 36..47 lands 12 rows into the block.
  const auto* high = blocks.at("24,0,12288");
  EXPECT_EQ(low->view->kind, AllocationKind::home_alias(2));
  EXPECT_EQ(high->view->kind, AllocationKind::home_alias(1));
  EXPECT_EQ(low->command->key.kernel, "reblock_f16_a16_to_a16");
  // Shape: 12 source rows, 24 block rows, 12 copied rows, 32 columns.
  EXPECT_EQ(low->command->key.shape, (std::vector<std::uint64_t>{12, 24, 12, 32}));
  EXPECT_EQ(low->command->key.role, "distributed A16 GEMM input placement");
  EXPECT_EQ(low->command->metadata.at("label"), "place distributed GEMM input");
  // Same-rows blocks are copied whole: shape still carries all four values.
  const auto* whole = blocks.at("0,0,32");
  EXPECT_EQ(whole->command->key.kernel, "copy_u64");
  EXPECT_EQ(whole->command->key.shape, (std::vector<std::uint64_t>{24, 24, 24, 32}));
  EXPECT_TRUE(host.validate_allocations().has_value()) << host.validate_allocations().error().debug();

  // Without the block of rows 36..47 in columns 0..31.
  input.erase(input.begin());
  // The retry runs on a deep copy, so host and the pointers held in commands and blocks stay as
  // they were.
  Schedule again = host.deep_copy();
  auto missing = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(again, input, gemm_spec(48, 64, 32, 24, 4),
                                                                           ipu21_policy());
  ASSERT_FALSE(missing.has_value());
  // With tensor 1 gone only tensor 2's 12 rows cover row block 1 of columns 0..31.
  EXPECT_EQ(missing.error(), CompileError::graph("GEMM input block (1, 0) has only 12 source rows"));
}

}  // namespace
}  // namespace ipu::compiler
