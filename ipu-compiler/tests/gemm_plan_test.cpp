/*
 * Tests plan_blocked_gemm and remap_gemm_tensors. The planner splits rows into balanced row blocks
 * and places each left, right and output block on a storage tile chosen by a candidate scan. It
 * emits phases that alternate between exchange and compute: operand exchange, GEMM steps, store
 * exchange and output copies, repeated per wave of output blocks. The tests rebuild these rules by
 * hand, covering block tiles and addresses, allocation order, transfers, kernel names, arguments
 * and rejection messages. commands_named collects compute commands by kernel-name prefix across
 * all phases.
 */
#include <gtest/gtest.h>

#include <string>

#include "gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::gemm_spec;

std::vector<const KernelCommand*> commands_named(const Schedule& s, const std::string& prefix) {
  std::vector<const KernelCommand*> out;
  for (const Phase& p : s.phases) {
    if (const auto* c = p.compute()) {
      for (const auto& k : c->commands) {
        // rfind with position 0 only checks for a match at the start, so this is a prefix test.
        if (k.key.kernel.rfind(prefix, 0) == 0) out.push_back(&k);
      }
    }
  }
  return out;
}

// Rows are split into the fewest blocks the bound allows, balanced to differ by at most one row.
// Each block must keep at least 12 rows. 25 rows with bound 12 needs 3 blocks of 9, 8 and 8 and
// fails; 729 with bound 64 needs 12 blocks, 9 × 61 + 3 × 60.
TEST(GemmPlanTest, RowBlocksAreBalancedAndNeedTwelveRows) {
  struct Case {
    std::uint16_t rows, bound;
    std::vector<std::uint16_t> block_rows;  // empty: the 12-row error
  };
  const std::vector<std::uint16_t> siglip = {61, 61, 61, 61, 61, 61, 61, 61, 61, 60, 60, 60};
  const Case cases[] = {
      {24, 12, {12, 12}}, {23, 12, {}}, {25, 12, {}}, {37, 12, {}}, {729, 64, siglip}, {12, 64, {12}},
  };
  for (const auto& c : cases) {
    auto spec = gemm_spec(c.rows, 64, 64, c.bound, 64);
    auto plan = plan_blocked_gemm(spec);
    if (c.block_rows.empty()) {
      ASSERT_FALSE(plan.has_value()) << c.rows;
      EXPECT_EQ(plan.error(), CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard"));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.rows << ": " << plan.error().debug();
    std::vector<std::uint16_t> rows;
    std::uint16_t next_start = 0;
    // Only blocks of column 0 are read, once per row block, and their row_starts must follow one
    // another with no gaps.
    for (const auto& b : plan->output_blocks) {
      if (b.block_column != 0) continue;
      rows.push_back(b.rows);
      EXPECT_EQ(b.row_start, next_start);
      next_start = static_cast<std::uint16_t>(next_start + b.rows);
    }
    EXPECT_EQ(rows, c.block_rows) << c.rows;
  }
}

TEST(GemmPlanTest, LargeAndSmallRowBlocksUseTheirKernels) {
  // 729 rows with bound 64 gives blocks of 61 and 60 rows. The 61-row blocks take the large-rows
  // kernels and the others the small-rows kernels.
  auto plan = plan_blocked_gemm(gemm_spec(729, 64, 32, 64, 64));
  ASSERT_TRUE(plan.has_value());
  for (const KernelCommand* c : commands_named(plan->schedule, "gemm_")) {
    const bool large = c->key.shape[0] == 61;
    EXPECT_NE(c->key.kernel.find(large ? "_large_rows" : "_small_rows"), std::string::npos) << c->key.kernel;
    EXPECT_EQ(c->key.shape[1], 32u);
    EXPECT_EQ(c->key.shape[2], 32u);
  }
}

// Each spec changes one field of a valid base, so the error shows which check fires first. For
// instance, zero rows is reported as the block-shape error, not the 12-row error.
TEST(GemmPlanTest, RejectsUnsupportedSpecsInOrder) {
  struct Case {
    const char* what;
    BlockedGemmSpec spec;
    CompileError error;
  };
  const auto with = [](auto edit) {
    BlockedGemmSpec spec = gemm_spec(24, 64, 64, 12, 16);
    edit(spec);
    return spec;
  };
  const auto unsupported = [](int d) {
    return CompileError::graph("blocked GEMM requires a supported column block and inner blocks divisible by " +
                               std::to_string(d));
  };
  const Case cases[] = {
      {"F32 with 32-column blocks", with([](auto& s) { s.data_type = GemmDataType::f32(); }), unsupported(8)},
      {"zero rows", with([](auto& s) { s.rows = 0; }), unsupported(16)},
      {"column block 48", with([](auto& s) { s.column_block = 48; }), unsupported(16)},
      {"inner block 24", with([](auto& s) { s.inner_block = 24; }), unsupported(16)},
      {"FP8 inner block 16", with([](auto& s) {
         s.data_type = {GemmKind::F8, 0, 0};
         s.inner_block = 16;
       }),
       unsupported(32)},
      {"columns not divisible", with([](auto& s) { s.columns = 80; }), unsupported(16)},
      {"empty window", with([](auto& s) { s.window_end = s.window_start; }), unsupported(16)},
      {"FP8 scale sum 32", with([](auto& s) { s.data_type = {GemmKind::F8, 20, 12}; }),
       CompileError::graph("native FP8 GEMM product scale is outside the hardware's signed six-bit range")},
      {"FP8 scale sum -33", with([](auto& s) { s.data_type = {GemmKind::F8, -20, -13}; }),
       CompileError::graph("native FP8 GEMM product scale is outside the hardware's signed six-bit range")},
      {"zero row-block bound", with([](auto& s) { s.max_row_block_rows = 0; }),
       CompileError::graph("blocked GEMM requires a row-block bound of at least one row")},
      {"weight block above one transfer", with([](auto& s) {
         // A 128 × 128 F16 weight block is 128 × 128 × 2 = 32768 bytes, more than one transfer
         // carries.
         s.column_block = 128;
         s.inner_block = 128;
         s.columns = 128;
         s.inner = 128;
       }),
       CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      {"operand pair above the exchange window", with([](auto& s) {
         // The left block alone is 129 × 128 × 2 = 33024 bytes, already above a 32 KiB window.
         s.column_block = 64;
         s.inner_block = 128;
         s.inner = 128;
         s.rows = 129;
         s.max_row_block_rows = 129;
       }),
       CompileError::memory("one GEMM operand pair and its scratch do not fit on a tile")},
      {"window start overflow", with([](auto& s) {
         s.window_start = 0xFFFFFF00;
         s.window_end = 0xFFFFFFFF;
       }),
       CompileError::memory("GEMM per-tile data address overflow")},
      {"window start unaligned", with([](auto& s) { s.window_start = 0x88010; }),
       CompileError::memory("GEMM operands do not fit their required IPU21 memory elements")},
      {"operand span across the accumulator", with([](auto& s) {
         // Left (24 x 64 x 2 = 3072) + weight (32 x 64 x 2 = 4096) bytes.
         s.inner_block = 64;
         // Starting 0x1000 below 0x80000, where the accumulator lives, means the 7168 operand
         // bytes would run past it.
         s.window_start = 0x80000 - 0x1000;
       }),
       CompileError::memory("GEMM operands do not fit their required IPU21 memory elements")},
      {"span past the window", with([](auto& s) { s.window_end = s.window_start + 0x100; }),
       CompileError::memory("GEMM operands do not fit their required IPU21 memory elements")},
      {"zero tiles", with([](auto& s) { s.tiles = 0; }), CompileError::graph("GEMM has no operand storage tile")},
      {"resident data beyond the window", with([](auto& s) {
         // On one tile all resident data is stacked from 0x88000: left 3072, right 8192 and output
         // 3072 bytes. That comes to 0x3800, ending at 0x8b800, past the 0x89000 window end.
         s.tiles = 1;
         s.window_end = s.window_start + 0x1000;
       }),
       CompileError::memory("GEMM resident data exhausts tile 0: 0x8b800 exceeds 0x89000")},
  };
  for (const auto& c : cases) {
    auto plan = plan_blocked_gemm(c.spec);
    ASSERT_FALSE(plan.has_value()) << c.what;
    EXPECT_EQ(plan.error(), c.error) << c.what << ": " << plan.error().debug();
  }
}

TEST(GemmPlanTest, NativeFp8ProductScaleArgument) {
  struct Case {
    std::int8_t activation, weight;
    std::uint32_t argument;
  };
  // The GEMM argument is the low six bits of activation plus weight scale. 31 stays 31, -32
  // becomes 32 and -1 becomes 63.
  const Case cases[] = {{20, 11, 31}, {-20, -12, 32}, {0, 0, 0}, {-1, 0, 63}};
  for (const auto& c : cases) {
    auto plan = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 16, {GemmKind::F8, c.activation, c.weight}));
    ASSERT_TRUE(plan.has_value()) << plan.error().debug();
    const auto gemms = commands_named(plan->schedule, "gemm_f8_");
    ASSERT_FALSE(gemms.empty());
    for (const KernelCommand* g : gemms) EXPECT_EQ(g->args, std::vector<std::uint32_t>{c.argument});
  }
}

// 2 row blocks x 2 inner blocks x 2 column blocks on 4 tiles: every storage
// tile worked out by hand from the exclusion and lowest-cursor rules.
TEST(GemmPlanTest, SmallPlanPlacesBlocksAndWaves) {
  // Tensor IDs are handed out in order: left blocks 0..3, right blocks 4..7, output blocks 8..11,
  // then accumulators from 12.
  auto plan = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 4));
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  const auto tiles_of = [](const std::vector<BlockPlacement>& blocks) {
    std::vector<std::uint16_t> tiles;
    for (const auto& b : blocks) tiles.push_back(b.tile);
    return tiles;
  };
  EXPECT_EQ(tiles_of(plan->left_blocks), (std::vector<std::uint16_t>{2, 3, 0, 1}));
  EXPECT_EQ(tiles_of(plan->right_blocks), (std::vector<std::uint16_t>{1, 2, 3, 0}));
  EXPECT_EQ(tiles_of(plan->output_blocks), (std::vector<std::uint16_t>{1, 2, 3, 0}));
  // Tile 1 holds left block (1, 1) first (768 bytes), then right block (0, 0).
  EXPECT_EQ(plan->left_blocks[3].address, 0x88000u);
  EXPECT_EQ(plan->right_blocks[0].address, 0x88000u + 768);
  EXPECT_EQ(plan->right_blocks[0].tensor, 4u);
  EXPECT_EQ(plan->output_blocks[0].tensor, 8u);
  EXPECT_EQ(plan->output_blocks[3].block_row, 1);
  EXPECT_EQ(plan->output_blocks[3].block_column, 1);
  EXPECT_EQ(plan->output_blocks[3].column_start, 32);

  // Both inner blocks fit one step group: exchange, compute, store, copy.
  const auto& phases = plan->schedule.phases;
  ASSERT_EQ(phases.size(), 4u);
  ASSERT_TRUE(phases[0].is_exchange());
  EXPECT_EQ(phases[0].exchange()->transfers.size(), 16u);  // every operand is remote
  ASSERT_TRUE(phases[1].is_compute());
  EXPECT_EQ(phases[1].compute()->operation_id, 1u);
  const auto& gemms = phases[1].compute()->commands;
  ASSERT_EQ(gemms.size(), 8u);
  EXPECT_EQ(gemms[0].key.kernel, "gemm_f16_init_small_rows");
  EXPECT_EQ(gemms[4].key.kernel, "gemm_f16_accumulate_small_rows");
  // Inputs are left block 1 and right block 7; the output is accumulator 13.
  EXPECT_EQ(gemms[5].inputs, (std::vector<TensorId>{3 - 2, 4 + 2 + 1}));  // left (0, 1), right (1, 1)
  EXPECT_EQ(gemms[5].output, 12u + 1);                                    // accumulator of block 1
  EXPECT_EQ(gemms[5].tile, 1);
  EXPECT_EQ(gemms[5].alignment, 32u);
  EXPECT_EQ(gemms[5].worker_count, 6);
  EXPECT_TRUE(gemms[5].args.empty());
  EXPECT_EQ(phases[3].compute()->operation_id, 3u);
  const auto& copies = phases[3].compute()->commands;
  ASSERT_EQ(copies.size(), 4u);
  // 12 rows x 32 columns x 2 bytes = 768 bytes = 96 words.
  EXPECT_EQ(copies[0].args, (std::vector<std::uint32_t>{96, 16, 0}));
  EXPECT_EQ(copies[0].key.role, "gemm-output");
  EXPECT_EQ(copies[0].tile, 1);
  EXPECT_EQ(copies[0].inputs, (std::vector<TensorId>{20, 20}));  // A + 2O + 2b + p
  EXPECT_TRUE(copies[0].key.shape.empty());
  EXPECT_TRUE(plan->schedule.validate_allocations().has_value());
}

// The storage-tile rule by its definition: scan the candidates (id + i) mod
// tiles, skip the tiles computing a consumer, keep the first lowest cursor.
TEST(GemmPlanTest, StorageTilesFollowTheCandidateScan) {
  // The candidate scan is replayed with a cursor per tile starting at 0x88000. All left blocks are
  // placed before any right block, and each placement advances its tile's cursor.
  struct Case {
    std::uint16_t rows, inner, columns, bound, tiles;
  };
  const Case cases[] = {{24, 64, 64, 12, 1},   {24, 64, 64, 12, 2},    {36, 96, 160, 12, 3},
                        {60, 128, 96, 12, 5},  {48, 320, 224, 12, 7},  {120, 256, 320, 24, 16},
                        {729, 640, 1152, 61, 64}, {96, 64, 32, 12, 16}};
  for (const auto& c : cases) {
    auto plan = plan_blocked_gemm(gemm_spec(c.rows, c.inner, c.columns, c.bound, c.tiles));
    ASSERT_TRUE(plan.has_value()) << plan.error().debug();
    const std::size_t n = c.tiles;
    const std::size_t nC = c.columns / 32u, nK = c.inner / 32u;
    std::vector<std::uint64_t> cursor(n, 0x88000);
    const auto choose = [&](TensorId id, const std::vector<bool>& excluded) {
      std::size_t best = n;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t t = (id + i) % n;
        // The strict comparison keeps the first tile in scan order among equal cursors.
        if (!excluded[t] && (best == n || cursor[t] < cursor[best])) best = t;
      }
      // When every tile is excluded, the fallback is the globally lowest cursor, taking the lowest
      // index on ties.
      if (best == n) best = static_cast<std::size_t>(std::min_element(cursor.begin(), cursor.end()) - cursor.begin());
      return best;
    };
    for (const auto& b : plan->left_blocks) {
      std::vector<bool> excluded(n, false);
      // Output block (r, col) is computed on tile (r × nC + col) mod n, so a left block avoids the
      // tiles computing its own row.
      for (std::size_t col = 0; col < nC; ++col) excluded[(b.block_row * nC + col) % n] = true;
      const std::size_t t = choose(b.tensor, excluded);
      EXPECT_EQ(b.tile, t) << "left " << b.tensor << " on " << n << " tiles";
      EXPECT_EQ(b.address, cursor[t]);
      // A left block of 32 inner columns occupies rows × 32 × 2 bytes.
      cursor[t] += b.rows * 64u;
    }
    const std::size_t nR = plan->left_blocks.size() / nK;
    for (const auto& b : plan->right_blocks) {
      std::vector<bool> excluded(n, false);
      for (std::size_t r = 0; r < nR; ++r) excluded[(r * nC + b.block_column) % n] = true;
      const std::size_t t = choose(b.tensor, excluded);
      EXPECT_EQ(b.tile, t) << "right " << b.tensor << " on " << n << " tiles";
      EXPECT_EQ(b.address, cursor[t]);
      // A right block is 32 × 32 × 2 = 2048 bytes.
      cursor[t] += 2048;
    }
  }
}

TEST(GemmPlanTest, StagingAndStoreAllocations) {
  auto plan = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 4));
  ASSERT_TRUE(plan.has_value());
  const auto& allocs = plan->schedule.allocations;
  // 4 left + 4 right + 4 output homes, 4 accumulators, 16 staging buffers,
  // then 3 allocations per store piece.
  ASSERT_EQ(allocs.size(), 12u + 4 + 16 + 12);
  const Allocation& accumulator = allocs[12];
  // The accumulator of output block 0 is tensor 12, alive from phase 0 to 3, at 0x80000 on tile 0.
  EXPECT_EQ(accumulator, (Allocation{AllocationKind::home(), 12, 0, 3, 0x80000, 768, 0}));
  // k = 1, slot 0: left (0, 1) staged at the second operand slot.
  const std::uint32_t slot = 2816;  // 768 + 2048 rounded up to 32
  EXPECT_EQ(allocs[16 + 8], (Allocation{AllocationKind::exchange_staging(0), 1, 0, 1, 0x50000 + slot, 768, 0}));
  EXPECT_EQ(allocs[16 + 9], (Allocation{AllocationKind::exchange_staging(0), 6, 0, 1, 0x50000 + 768 + slot, 2048, 0}));
  const std::size_t store = 32;
  // The store piece for tensor 20 has a home in phase 2, staging on tile 1 in phases 2..3, and a
  // home alias of output 8 at its home address.
  EXPECT_EQ(allocs[store], (Allocation{AllocationKind::home(), 20, 2, 2, 0x80000, 768, 0}));
  EXPECT_EQ(allocs[store + 1], (Allocation{AllocationKind::exchange_staging(2), 20, 2, 3, 0x50000, 768, 1}));
  EXPECT_EQ(allocs[store + 2],
            (Allocation{AllocationKind::home_alias(8), 20, 3, 4, plan->output_blocks[0].address, 768, 1}));
}

TEST(GemmPlanTest, BlockWithEveryTileExcludedGoesToEmptiestTileAndIsReadInPlace) {
  // One row block, two column blocks on two tiles: the left block is read by
  // both tiles, so every tile is excluded and it goes to tile 0.
  auto plan = plan_blocked_gemm(gemm_spec(12, 32, 64, 12, 2));
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  EXPECT_EQ(plan->left_blocks[0].tile, 0);
  EXPECT_EQ(plan->right_blocks[0].tile, 1);
  EXPECT_EQ(plan->right_blocks[1].tile, 0);
  const auto& transfers = plan->schedule.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0], (ExchangeTransfer{std::nullopt, 1, 2048, 1, 0}));
  EXPECT_EQ(transfers[1], (ExchangeTransfer{std::nullopt, 0, 768, 0, 1}));
  EXPECT_EQ(transfers[2], (ExchangeTransfer{std::nullopt, 2, 2048, 0, 1}));
  for (const auto& a : plan->schedule.allocations) {
    EXPECT_FALSE(a.kind.is_exchange_staging() && a.tensor == 0 && a.tile == 0);
  }
  EXPECT_TRUE(plan->schedule.validate_allocations().has_value());
}

TEST(GemmPlanTest, AllLocalOperandsKeepAnEmptyExchangePhase) {
  // On one tile every block is at home where it is computed.
  auto plan = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 1));
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  const auto& phases = plan->schedule.phases;
  // With one tile, every output block forms its own wave of four phases.
  ASSERT_EQ(phases.size(), 16u);  // 4 waves of one block
  EXPECT_TRUE(phases[0].exchange()->transfers.empty());
  EXPECT_EQ(phases[1].compute()->commands.size(), 2u);
  for (const auto& a : plan->schedule.allocations) {
    // Staging allocations that start at phases 0, 4, 8 or 12, the operand exchanges, must not
    // exist.
    EXPECT_FALSE(a.kind.is_exchange_staging() && a.start % 4 == 0) << "operands need no staging";
  }
}

TEST(GemmPlanTest, ManyInnerBlocksSplitIntoStepGroupsAndWaves) {
  // 64 x 64-column blocks of F16 with 64 rows: left 8192 + weight 8192 bytes,
  // two pairs per 32 KiB window; 5 inner blocks -> 3 step groups; 4 output
  // blocks on 3 tiles -> 2 waves of 2 x 3 + 2 = 8 phases.
  BlockedGemmSpec spec = gemm_spec(128, 320, 128, 64, 3);
  spec.column_block = 64;
  spec.inner_block = 64;
  auto plan = plan_blocked_gemm(spec);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // Two waves of eight phases; every even phase is an exchange, and compute phases use their phase
  // index as operation ID.
  ASSERT_EQ(plan->schedule.phases.size(), 16u);
  for (std::size_t p = 0; p < 16; ++p) {
    EXPECT_EQ(plan->schedule.phases[p].is_exchange(), p % 2 == 0) << p;
    if (const auto* c = plan->schedule.phases[p].compute()) {
      EXPECT_EQ(c->operation_id, p);
    }
  }
  // The second wave computes one block (4 = 3 + 1) on tile 0.
  const auto& second = plan->schedule.phases[9].compute()->commands;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].tile, 0);
  EXPECT_TRUE(plan->schedule.validate_allocations().has_value()) << plan->schedule.validate_allocations().error().debug();
}

TEST(GemmPlanTest, Fp8ExpandedWeightsAddScratchAndExpansions) {
  BlockedGemmSpec spec = gemm_spec(24, 64, 64, 12, 4, {GemmKind::F16F8W, -3, 0});
  spec.profile_metadata = true;
  auto plan = plan_blocked_gemm(spec);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  const auto& commands = plan->schedule.phases[1].compute()->commands;
  // Eight expansions and eight GEMM steps, one expansion before each step.
  ASSERT_EQ(commands.size(), 16u);
  const KernelCommand& expand = commands[0];
  EXPECT_EQ(expand.key.kernel, "expand_f8_f143_to_f16");
  EXPECT_EQ(expand.key.role, "weight-expansion");
  // Arguments are the element count, 32 × 32 = 1024, and scale -3 stored as its byte, 253.
  EXPECT_EQ(expand.args, (std::vector<std::uint32_t>{32 * 32, 253}));
  EXPECT_EQ(expand.key.shape, (std::vector<std::uint64_t>{32, 32}));
  EXPECT_EQ(expand.alignment, 4u);
  EXPECT_EQ(expand.inputs, (std::vector<TensorId>{4, 4}));
  EXPECT_EQ(expand.output, 16u);  // A + O + b
  EXPECT_EQ(expand.metadata.at("bytes"), "2048");
  const KernelCommand& gemm = commands[1];
  EXPECT_EQ(gemm.key.kernel, "gemm_f16_f8w_init_small_rows");
  EXPECT_EQ(gemm.inputs, (std::vector<TensorId>{0, 16}));
  EXPECT_EQ(gemm.metadata.at("label"), "GEMM block (0, 0) inner block 0");
  EXPECT_EQ(gemm.metadata.at("output_bytes"), "768");
  // Weight blocks are one byte per element; the scratch follows the
  // accumulator in the interleaved element.
  EXPECT_EQ(plan->schedule.allocations[4].bytes, 1024u);
  bool scratch = false;
  for (const auto& a : plan->schedule.allocations) {
    if (a.tensor == 16 && a.kind.is_home()) {
      EXPECT_EQ(a.address, 0x80000u + 768);
      EXPECT_EQ(a.bytes, 2048u);
      // The expansion scratch exists for a single phase, since its start equals its end.
      EXPECT_EQ(a.start, a.end);
      scratch = true;
    }
  }
  EXPECT_TRUE(scratch);
  const auto& copy = plan->schedule.phases[3].compute()->commands[0];
  EXPECT_EQ(copy.key.role, "output-wave-0-rows-0..12");
  EXPECT_EQ(copy.metadata.at("label"), "store GEMM block (0, 0) rows 0..12");
  EXPECT_EQ(copy.key.shape, (std::vector<std::uint64_t>{96}));
}

TEST(GemmPlanTest, F32OutputBlocksStoreInTwoPieces) {
  // 128 rows x 64 columns x 4 bytes = 32 KiB of accumulator; pieces of 64 rows.
  BlockedGemmSpec spec = gemm_spec(128, 16, 64, 128, 4, GemmDataType::f32());
  spec.column_block = 64;
  spec.inner_block = 8;
  auto plan = plan_blocked_gemm(spec);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  const auto& copies = plan->schedule.phases.back().compute()->commands;
  ASSERT_EQ(copies.size(), 2u);
  // 64 rows × 256 bytes per row, in 8-byte words: 2048.
  EXPECT_EQ(copies[0].args[0], 64u * 256 / 8);
  const auto& store = plan->schedule.phases[plan->schedule.phases.size() - 2].exchange()->transfers;
  ASSERT_EQ(store.size(), 2u);
  // Each store transfer carries 64 × 256 = 16384 bytes.
  EXPECT_EQ(store[1].bytes, 64u * 256);
  EXPECT_EQ(plan->output_blocks[0].rows, 128);
  EXPECT_TRUE(plan->schedule.validate_allocations().has_value());
}

TEST(GemmPlanTest, RemapShiftsEveryTensorId) {
  auto plan = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 4));
  ASSERT_TRUE(plan.has_value());
  auto before = plan->schedule.deep_copy();
  // Every tensor ID, alias source and command tensor is shifted by 100. Staging phases stay the
  // same.
  ASSERT_TRUE(remap_gemm_tensors(*plan, 100).has_value());
  EXPECT_EQ(plan->left_blocks[0].tensor, 100u);
  EXPECT_EQ(plan->output_blocks[3].tensor, 111u);
  for (std::size_t i = 0; i < before.allocations.size(); ++i) {
    const auto& a = before.allocations[i];
    const auto& b = plan->schedule.allocations[i];
    EXPECT_EQ(b.tensor, a.tensor + 100);
    if (a.kind.is_home_alias()) {
      EXPECT_EQ(b.kind.source(), a.kind.source() + 100);
    }
    if (a.kind.is_exchange_staging()) {
      EXPECT_EQ(b.kind.phase(), a.kind.phase());
    }
  }
  const auto& copy = plan->schedule.phases[3].compute()->commands[0];
  EXPECT_EQ(copy.inputs, (std::vector<TensorId>{120, 120}));
  EXPECT_EQ(copy.output, 120u);
  EXPECT_EQ(plan->schedule.phases[2].exchange()->transfers[0].tensor, 120u);

  auto overflow = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 4));
  ASSERT_TRUE(overflow.has_value());
  // Adding 100 or more to UINT64_MAX − 5 overflows, and the remap must report this instead of
  // wrapping.
  EXPECT_EQ(remap_gemm_tensors(*overflow, UINT64_MAX - 5).error(), CompileError::graph("GEMM tensor ID overflow"));
}

}  // namespace
}  // namespace ipu::compiler
