/*
 * Tests two passes that run after a GEMM has been planned or placed. The bias pass reads output
 * blocks already homed in a Schedule and places one bias row per column in the given arenas. It
 * then appends an exchange phase that sends each row to the other tiles of that column, and a
 * compute phase with one add per output block. host_of and out build the host schedule and the
 * blocks it reads. The scale passes patch the FP8 scale argument and metadata of commands already
 * in a planned schedule, over a phase range from start to end, for expanded-weight F16F8W plans
 * and for native F8 plans.
 */
#include <gtest/gtest.h>

#include "gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::gemm_spec;

// One low arena starting at 0x88000. Every bias row in the passing cases lands at this start, and
// shifting it by 4 bytes is rejected as unaligned SRAM.
const std::vector<MemoryArena> kBiasArenas = {{0x88000, 0xE8000, MemoryPlacement::Low}};

// Builds a host schedule in which each output block already has an open-ended home allocation of
// rows × columns × 2 bytes on its own tile (a 12 × 32 block gets 768 bytes). The bias pass appends
// its allocations and phases after these.
Schedule host_of(std::uint16_t tiles, const std::vector<BlockPlacement>& outputs) {
  Schedule s;
  s.tiles = tiles;
  for (const auto& b : outputs) {
    s.allocations.push_back({AllocationKind::home(), b.tensor, 0, kOpenEnd, b.address, b.rows * b.columns * 2u, b.tile});
  }
  return s;
}

// Every block is homed at 0x90000, and its starts are derived from its block indices. For example,
// out(11, 9, 1, 0) gives row_start 1 × 12 = 12 and column_start 0.
BlockPlacement out(TensorId id, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                   std::uint16_t rows = 12, std::uint16_t columns = 32) {
  return {id, 0x90000, tile, block_row, block_column, static_cast<std::uint16_t>(block_row * rows), rows,
          static_cast<std::uint16_t>(block_column * columns), columns};
}

// Three row blocks of one column share a single bias row. It takes the next free tensor ID, 13,
// and lives on tile 4, the tile of the column's first block, as a 64-byte home (32 columns × 2
// bytes). Tile 4 also holds block 12, so only tile 9 needs a transfer.
TEST(GemmBiasTest, OneBiasRowPerColumnSentToTheOtherTiles) {
  const std::vector<BlockPlacement> outputs = {out(10, 4, 0, 0), out(11, 9, 1, 0), out(12, 4, 2, 0)};
  Schedule s = host_of(16, outputs);
  auto bias = append_bias_f16_c16_in_arenas(s, outputs, kBiasArenas);
  ASSERT_TRUE(bias.has_value()) << bias.error().debug();
  ASSERT_EQ(bias->size(), 1u);
  const BlockPlacement& row = (*bias)[0];
  EXPECT_EQ(row, (BlockPlacement{13, 0x88000, 4, 0, 0, 0, 1, 0, 32}));
  EXPECT_EQ(s.allocations.back(), (Allocation{AllocationKind::home(), 13, 0, kOpenEnd, 0x88000, 64, 4}));
  ASSERT_EQ(s.phases.size(), 2u);
  // The transfer fields read staging address, tensor, bytes, source tile and destination tile.
  EXPECT_EQ(s.phases[0].exchange()->transfers, (std::vector<ExchangeTransfer>{{0x50000, 13, 64, 4, 9}}));
  const auto& adds = s.phases[1].compute()->commands;
  EXPECT_EQ(s.phases[1].compute()->operation_id, 1u);
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[1].inputs, (std::vector<TensorId>{11, 13}));
  EXPECT_EQ(adds[1].output, 11u);
  EXPECT_EQ(adds[1].tile, 9);
  EXPECT_EQ(adds[1].key.kernel, "add_bias_f16_c16");
  EXPECT_EQ(adds[1].key.role, "blocked-bias");
  EXPECT_EQ(adds[1].alignment, 8u);
  EXPECT_EQ(adds[1].metadata.at("label"), "blocked bias add");
  // The row_start metadata of block 11 is 12 because out places its second row block at 1 × 12.
  EXPECT_EQ(adds[1].metadata.at("row_start"), "12");
}

// Two column blocks of 48 columns each get their own bias row. The second row (index 1) sits on
// tile 1, where column 1's first block lives, and starts at column 48.
TEST(GemmBiasTest, ArgumentsAndSharedDestinations) {
  // Column blocks of 48 columns and 61 rows; both columns' second blocks sit
  // on tile 3, so the second staged row follows the first.
  const std::vector<BlockPlacement> outputs = {out(1, 0, 0, 0, 61, 48), out(2, 1, 0, 1, 61, 48),
                                               out(3, 3, 1, 0, 61, 48), out(4, 3, 1, 1, 61, 48)};
  Schedule s = host_of(4, outputs);
  auto bias = append_bias_f16_c16_in_arenas(s, outputs, kBiasArenas);
  ASSERT_TRUE(bias.has_value()) << bias.error().debug();
  EXPECT_EQ((*bias)[1].tile, 1);
  EXPECT_EQ((*bias)[1].column_start, 48);
  const auto& transfers = s.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].staging, 0x50000u);
  // The two rows staged on tile 3 are packed back to back: 48 columns × 2 bytes = 96 bytes after
  // the first.
  EXPECT_EQ(transfers[1].staging, 0x50000u + 96);
  const auto& adds = s.phases[1].compute()->commands;
  // The first argument is the block's 61 rows.
  EXPECT_EQ(adds[0].args, (std::vector<std::uint32_t>{61, 3 * 65536 + 10, 1}));
  EXPECT_EQ(adds[0].key.shape, (std::vector<std::uint64_t>{61, 48}));
}

// Each case breaks one requirement and must fail with the exact error. Every arena, block-shape or
// alignment problem shares one message, while a gap in the column-block sequence has its own.
TEST(GemmBiasTest, RejectsBadBlocksAndArenas) {
  const auto shape = CompileError::graph("C16 bias add requires 16-column-aligned output blocks and aligned SRAM");
  struct Case {
    const char* what;
    std::vector<BlockPlacement> outputs;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  // shifted keeps block_column 0 but starts at column 16, so it disagrees with the other block of
  // that column. narrow keeps the column but is 16 columns wide instead of 32.
  BlockPlacement shifted = out(2, 1, 1, 0);
  shifted.column_start = 16;
  BlockPlacement narrow = out(2, 1, 1, 0);
  narrow.columns = 16;
  const Case cases[] = {
      {"no arenas", {out(1, 0, 0, 0)}, {}, shape},
      {"unaligned arena", {out(1, 0, 0, 0)}, {{0x88004, 0xE8000, MemoryPlacement::Low}}, shape},
      {"no blocks", {}, kBiasArenas, shape},
      {"columns not a multiple of 16", {out(1, 0, 0, 0, 12, 24)}, kBiasArenas, shape},
      {"column blocks of one column that start apart", {out(1, 0, 0, 0), shifted}, kBiasArenas, shape},
      {"column blocks of one column with other widths", {out(1, 0, 0, 0), narrow}, kBiasArenas, shape},
      {"a missing column block", {out(1, 0, 0, 0), out(2, 1, 0, 2)}, kBiasArenas,
       CompileError::graph("C16 output has a missing column block")},
  };
  for (const auto& c : cases) {
    Schedule s = host_of(4, c.outputs);
    auto bias = append_bias_f16_c16_in_arenas(s, c.outputs, c.arenas);
    ASSERT_FALSE(bias.has_value()) << c.what;
    EXPECT_EQ(bias.error(), c.error) << c.what << ": " << bias.error().debug();
  }
}

// Plans a 24 × 64 × 64 GEMM with 32-wide blocks on 4 tiles: 2 row blocks, 2 inner blocks and 2
// column blocks, so four right (weight) blocks. Its scales start at zero. Profile metadata is
// turned on because the scale tests read the metadata strings.
BlockedGemmPlan fp8_plan(GemmKind kind) {
  BlockedGemmSpec spec = gemm_spec(24, 64, 64, 12, 4, GemmDataType{kind, 0, 0});
  spec.profile_metadata = true;
  return plan_blocked_gemm(spec).value();
}

// Four weight blocks but eight expansion commands in phase 1. Each expansion is matched to its
// scale by its input tensor's offset from the first right block, so this relies on right-block IDs
// being consecutive.
TEST(GemmScaleTest, ExpandedWeightScalesPatchEveryExpansion) {
  BlockedGemmPlan plan = fp8_plan(GemmKind::F16F8W);
  const std::vector<std::int8_t> scales = {-3, 0, 5, -128};
  const std::uint64_t phases = plan.schedule.phases.size();
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(plan.schedule, 0, phases, plan.right_blocks, scales).has_value());
  int patched = 0;
  for (const auto& c : plan.schedule.phases[1].compute()->commands) {
    if (c.key.kernel != "expand_f8_f143_to_f16") continue;
    const std::size_t index = c.inputs[0] - plan.right_blocks[0].tensor;
    EXPECT_EQ(c.args[1], static_cast<std::uint8_t>(scales[index]));
    EXPECT_EQ(c.metadata.at("f143_scale"), std::to_string(scales[index]));
    ++patched;
  }
  // Every expansion in phase 1 must have been patched, not just the first one per block.
  EXPECT_EQ(patched, 8);
  const auto& first = plan.schedule.phases[1].compute()->commands[0];
  // Scale -3 is stored in the argument as its low byte, 253, while the metadata keeps the signed
  // text.
  EXPECT_EQ(first.args[1], 253u);
  EXPECT_EQ(first.metadata.at("f143_scale"), "-3");
}

// The patch range ends one past its last phase. An end past the phase count, or a start after the
// end, is out of range. Phases 2 onward hold no expansions, and an empty range succeeds only when
// no blocks are given.
TEST(GemmScaleTest, ExpandedWeightScaleErrors) {
  BlockedGemmPlan plan = fp8_plan(GemmKind::F16F8W);
  const std::uint64_t phases = plan.schedule.phases.size();
  const auto& w = plan.right_blocks;
  struct Case {
    const char* what;
    std::uint64_t start, end;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"count mismatch", 0, phases, w, {1, 2}, "FP8 weight block and scale counts differ"},
      {"repeated block", 0, phases, {w[0], w[0]}, {1, 2}, "FP8 weight block tensors are not unique"},
      {"range past the end", 0, phases + 1, w, {1, 2, 3, 4}, "FP8 scale patch phase range is outside the schedule"},
      {"reversed range", 2, 1, w, {1, 2, 3, 4}, "FP8 scale patch phase range is outside the schedule"},
      {"range without expansions", 2, phases, w, {1, 2, 3, 4}, "some FP8 weight blocks have no expansion command"},
      {"empty range, no blocks", 3, 3, {}, {}, nullptr},
      {"empty range with blocks", 3, 3, {w[0]}, {1}, "some FP8 weight blocks have no expansion command"},
  };
  for (const auto& c : cases) {
    auto result = set_f8_weight_block_scales_in_phases(plan.schedule, c.start, c.end, c.blocks, c.scales);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), CompileError::graph(c.error)) << c.what;
    }
  }
  // An expansion without its scale argument.
  plan.schedule.phases[1].compute()->commands[0].args.resize(1);
  EXPECT_EQ(set_f8_weight_block_scales_in_phases(plan.schedule, 0, phases, w, {1, 2, 3, 4}).error(),
            CompileError::graph("FP8 expansion command has no scale argument"));
}

// The sum of the input and weight scales must fit a signed six-bit field, -32..31, and the
// argument is its low six bits. For example, -12 + -20 = -32 gives 0x20, and -1 gives 63. The sums
// 32 and -33 are rejected and reported in the message.
TEST(GemmScaleTest, NativeProductScales) {
  struct Case {
    std::int8_t input, weight;
    std::uint32_t argument;  // 0xFFFFFFFF: out of range
  };
  const Case cases[] = {{-12, -20, 0x20}, {12, 20, 0xFFFFFFFF}, {11, 20, 31}, {0, -1, 63}, {-13, -20, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    // A fresh plan per case, so the patches of one case do not carry into the next.
    BlockedGemmPlan plan = fp8_plan(GemmKind::F8);
    const std::uint64_t phases = plan.schedule.phases.size();
    const std::vector<std::int8_t> scales(plan.right_blocks.size(), c.weight);
    auto result = set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, phases, c.input, plan.right_blocks,
                                                              scales);
    if (c.argument == 0xFFFFFFFF) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph("native FP8 product scale " + std::to_string(c.input + c.weight) +
                                                    " is outside the hardware range"));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    // In a native F8 plan phase 1 holds only GEMM commands, so each must carry the single patched
    // argument.
    for (const auto& g : plan.schedule.phases[1].compute()->commands) {
      EXPECT_EQ(g.args, std::vector<std::uint32_t>{c.argument});
      EXPECT_EQ(g.metadata.at("f143_input_scale"), std::to_string(c.input));
      EXPECT_EQ(g.metadata.at("f143_weight_scale"), std::to_string(c.weight));
    }
  }
}

TEST(GemmScaleTest, NativeScaleErrors) {
  BlockedGemmPlan plan = fp8_plan(GemmKind::F8);
  const std::uint64_t phases = plan.schedule.phases.size();
  const auto& w = plan.right_blocks;
  // One scale for four blocks is a count mismatch.
  EXPECT_EQ(set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, phases, 0, w, {1}).error(),
            CompileError::graph("native FP8 weight block and scale counts differ"));
  EXPECT_EQ(set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, phases, 0, {w[1], w[1]}, {1, 1}).error(),
            CompileError::graph("native FP8 weight block tensors are not unique"));
  EXPECT_EQ(set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, phases + 1, 0, w, {1, 1, 1, 1}).error(),
            CompileError::graph("native FP8 scale patch phase range is outside the schedule"));
  EXPECT_EQ(set_native_f8_weight_block_scales_in_phases(plan.schedule, 2, phases, 0, w, {1, 1, 1, 1}).error(),
            CompileError::graph("some native FP8 weight blocks have no GEMM command"));
  // An empty range with no blocks succeeds even at phase 0.
  EXPECT_TRUE(set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, 0, 0, {}, {}).has_value());
  // Clearing the first GEMM's arguments leaves no slot for the product scale.
  plan.schedule.phases[1].compute()->commands[0].args.clear();
  EXPECT_EQ(set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, phases, 0, w, {1, 1, 1, 1}).error(),
            CompileError::graph("native FP8 GEMM command has no scale argument"));
}

}  // namespace
}  // namespace ipu::compiler
