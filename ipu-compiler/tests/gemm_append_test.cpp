#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>

#include "gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::gemm_spec;
using ipu::compiler::testing::ipu21_policy;

Schedule host_with_tiles(std::uint16_t tiles) {
  Schedule s;
  s.tiles = tiles;
  return s;
}

// The rotation by its definition: every rotation, every tile, 128-bit sums.
std::uint16_t naive_rotation(const std::vector<std::uint64_t>& occ, const std::vector<std::uint64_t>& w) {
  const std::size_t n = occ.size();
  std::uint16_t best = 0;
  std::uint64_t best_peak = 0;
  unsigned __int128 best_spread = 0;
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t peak = 0;
    unsigned __int128 spread = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint64_t load = occ[t] + w[(t + n - r) % n];
      peak = std::max(peak, load);
      spread += static_cast<unsigned __int128>(load) * load;
    }
    if (r == 0 || peak < best_peak || (peak == best_peak && spread < best_spread)) {
      best = static_cast<std::uint16_t>(r);
      best_peak = peak;
      best_spread = spread;
    }
  }
  return best;
}

TEST(GemmRotationTest, WorkedCases) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> occ, w;
    std::uint16_t rotation;
  };
  const Case cases[] = {
      {"no host data", {0, 0, 0, 0}, {5, 0, 7, 1}, 0},
      {"even host data", {9, 9, 9, 9}, {5, 0, 7, 1}, 0},
      {"no weights", {1, 5, 0, 2}, {0, 0, 0, 0}, 0},
      {"weight away from the loaded tile", {0, 0, 100, 0}, {0, 50, 0, 0}, 0},
      {"weight on the loaded tile", {0, 0, 100, 0}, {0, 0, 50, 0}, 1},
      // Rotations 1, 2 and 3 share peak 4; 2 and 3 also share the spread.
      {"equal peaks differ by spread", {4, 1, 0, 0}, {3, 0, 0, 0}, 2},
      {"no tiles", {}, {}, 0},
      {"loads beyond 64-bit squares", {0xFFFFFFFFull, 0, 0xFFFFFFFEull}, {0xFFFFFFFFull, 1, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_gemm_tile_rotation(c.occ, c.w), c.rotation) << c.what;
    if (!c.occ.empty()) {
      EXPECT_EQ(naive_rotation(c.occ, c.w), c.rotation) << c.what;
    }
  }
}

TEST(GemmRotationTest, AgreesWithTheDefinitionOnVariedLoads) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = 1 + random() % 40;
    std::vector<std::uint64_t> occ(n), w(n);
    // Few distinct values make ties on peak and spread common.
    const std::uint64_t spread = round % 2 == 0 ? 4 : 1ull << 32;
    // Rounds alternate between weights on few tiles and host data on few.
    const bool sparse_host = round % 4 >= 2;
    for (auto& v : occ) v = !sparse_host || random() % 6 == 0 ? random() % spread : 0;
    for (auto& v : w) v = sparse_host || random() % 3 == 0 ? random() % spread : 0;
    EXPECT_EQ(choose_gemm_tile_rotation(occ, w), naive_rotation(occ, w)) << "round " << round;
  }
}

// One row block, one inner block, one column block on 4 tiles: the left
// block goes to tile 1, the weight block to tile 2, the output home to 1.
TEST(GemmAppendTest, RotationMovesWeightsOffTheLoadedTile) {
  struct Case {
    std::uint16_t loaded_tile;
    std::uint16_t weight_tile;
  };
  for (const Case c : {Case{2, 3}, Case{3, 2}}) {
    Schedule host = host_with_tiles(4);
    host.allocations.push_back({AllocationKind::home(), 1, 0, kOpenEnd, 0x90000, 0x1000, c.loaded_tile});
    auto plan = plan_appended_blocked_gemm_with_memory_policy(host, gemm_spec(12, 32, 32, 12, 4), ipu21_policy());
    ASSERT_TRUE(plan.has_value()) << plan.error().debug();
    EXPECT_EQ(plan->right_blocks[0].tile, c.weight_tile);
    const std::uint16_t turn = c.weight_tile == 3 ? 1 : 0;
    EXPECT_EQ(plan->left_blocks[0].tile, 1 + turn);
    EXPECT_EQ(plan->output_blocks[0].tile, 1 + turn);
    EXPECT_EQ(plan->schedule.phases[1].compute()->commands[0].tile, 0 + turn);
    const auto& transfers = plan->schedule.phases[0].exchange()->transfers;
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[1].source, c.weight_tile);
    EXPECT_EQ(transfers[1].destination, 0 + turn);
  }
}

TEST(GemmAppendTest, BlocksMoveIntoFreeSramWithoutOverlap) {
  Schedule host = host_with_tiles(4);
  // A permanent tensor at the top of ordinary-high memory on every tile.
  for (std::uint16_t t = 0; t < 4; ++t) host.allocations.push_back({AllocationKind::home(), 1, 0, kOpenEnd, 0xE0000, 0x8000, t});
  host.phases.emplace_back(ExchangePhase{});
  const auto spec = gemm_spec(48, 96, 64, 24, 4);
  auto plan = plan_appended_blocked_gemm_with_memory_policy(host, spec, ipu21_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // Weights are resident (ordinary-high, placed from the top, below the
  // host tensor); left and output blocks are transient (ordinary-low, placed
  // from the top).
  for (const auto& b : plan->right_blocks) {
    EXPECT_GE(b.address, 0x88000u);
    EXPECT_LE(b.address + 2048u, 0xE0000u);
    EXPECT_EQ(b.address % 32, 0u);
  }
  for (const auto* list : {&plan->left_blocks, &plan->output_blocks}) {
    for (const auto& b : *list) {
      EXPECT_GE(b.address, 0x58000u);
      EXPECT_LE(b.address + b.rows * b.columns * 2u, 0x80000u);
    }
  }
  // The accumulators stay at 0x80000 (below the window start 0x88000), and
  // each store piece's view keeps its offset inside its moved output block.
  for (const auto& a : plan->schedule.allocations) {
    if (a.kind.is_home_alias()) {
      const auto& out = *std::find_if(plan->output_blocks.begin(), plan->output_blocks.end(),
                                      [&](const BlockPlacement& b) { return b.tensor == a.kind.source(); });
      EXPECT_EQ(a.address, out.address);
      EXPECT_EQ(a.tile, out.tile);
    }
  }
  const TensorId first_accumulator = 4 * 3 + 3 * 2 + 2 * 2;  // L + W + O
  for (const auto& a : plan->schedule.allocations) {
    if (a.kind.is_home() && a.tensor >= first_accumulator && a.tensor < first_accumulator + 4) {
      EXPECT_EQ(a.address, 0x80000u);
    }
  }

  // Composed behind the host, the allocations are physically possible.
  ASSERT_TRUE(remap_gemm_tensors(*plan, 2).has_value());
  prepare_appended_gemm_lifetimes(*plan);
  ASSERT_TRUE(append_child_schedule(host, std::move(plan->schedule)).has_value());
  const auto valid = host.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().debug();
}

// The plan keeps each computing tile's accumulators, FP8 expansion scratch
// and store pieces at the start of the interleaved element. A host tensor
// live there across the GEMM (as a transient order that puts the element
// first leaves the MLP GeLU blocks under the MLP-down GEMM) pushes them, with
// their layout, to the lowest free 32-aligned place in the element; one that
// has ended leaves them where they are, and a full element is an error.
TEST(GemmAppendTest, InterleavedBuffersMovePastHostTensorsLiveAcrossTheGemm) {
  const std::array<std::uint8_t, 3> interleaved_first{1, 0, 2};
  const MemoryPolicy policy =
      MemoryPolicy::ipu21(0x58000, 0xE8000, ipu::compiler::testing::kResidentOrder, interleaved_first).value();
  // 2 x 2 x 2 blocks of 32 on 4 tiles: two waves of four accumulators of
  // 12 rows x 64 bytes, each followed by its 2048-byte expansion scratch.
  const BlockedGemmSpec spec = gemm_spec(24, 64, 64, 12, 4, GemmDataType{GemmKind::F16F8W, 0, 0});
  constexpr TensorId kBlocks = 4 + 4 + 4;  // L + W + O
  constexpr std::uint32_t kFootprint = 12 * 64 + 2048;

  // Where the plan puts the buffers on an empty host: at the element's start.
  const auto reference = plan_appended_blocked_gemm_with_memory_policy(host_with_tiles(4), spec, policy);
  ASSERT_TRUE(reference.has_value()) << reference.error().debug();
  std::map<TensorId, std::uint32_t> offsets;  // interleaved buffer -> offset from 0x80000
  for (const Allocation& a : reference->schedule.allocations) {
    if (!a.kind.is_home() || a.tensor < kBlocks) continue;
    ASSERT_GE(a.address, 0x80000u);
    ASSERT_LE(a.address + a.bytes, 0x80000u + kFootprint);
    offsets[a.tensor] = a.address - 0x80000;
  }
  ASSERT_FALSE(offsets.empty());

  struct Case {
    const char* what;
    std::uint32_t address, bytes;  // the host tensor, on every tile
    std::uint64_t end;             // its last phase + 1; the host has two phases
    std::uint32_t moved_to;        // where the buffers start; 0: the plan fails
  };
  const Case cases[] = {
      {"live at the element's start", 0x80000, 0x800, kOpenEnd, 0x80800},
      {"live in the element, no room below it", 0x80100, 0x100, kOpenEnd, 0x80200},
      {"live beyond the buffers", 0x81000 + kFootprint, 0x100, kOpenEnd, 0x80000},
      {"ended before the GEMM", 0x80000, 0x800, 1, 0x80000},
      {"filling the element", 0x80000, 0x8000, kOpenEnd, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule host = host_with_tiles(4);
    for (std::uint16_t t = 0; t < 4; ++t) {
      host.allocations.push_back({AllocationKind::home(), 1, 0, c.end, c.address, c.bytes, t});
    }
    host.phases.emplace_back(ExchangePhase{});
    host.phases.emplace_back(ExchangePhase{});
    auto plan = plan_appended_blocked_gemm_with_memory_policy(host, spec, policy);
    if (c.moved_to == 0) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), CompileError::memory(fmt::format(
                                  "cannot place {}-byte GEMM accumulator buffers on tile 0: SRAM allocation failed: no "
                                  "arena can hold a {}-byte SRAM allocation",
                                  kFootprint, kFootprint)));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().debug();
    for (const Allocation& a : plan->schedule.allocations) {
      if (!a.kind.is_home() || a.tensor < kBlocks) continue;
      EXPECT_EQ(a.address, c.moved_to + offsets.at(a.tensor)) << "tensor " << a.tensor << " on tile " << a.tile;
    }
    // Composed behind the host, no live tensors share bytes.
    ASSERT_TRUE(remap_gemm_tensors(*plan, 2).has_value());
    prepare_appended_gemm_lifetimes(*plan);
    ASSERT_TRUE(append_child_schedule(host, std::move(plan->schedule)).has_value());
    const auto valid = host.validate_allocations();
    EXPECT_TRUE(valid.has_value()) << valid.error().debug();
  }
}

TEST(GemmAppendTest, F32BlocksReserveFourBytesPerElement) {
  // Many F32 blocks on two tiles: with two bytes per element reserved, the
  // relocated left and output blocks would overlap each other.
  BlockedGemmSpec spec = gemm_spec(24, 32, 128, 12, 2, GemmDataType::f32());
  spec.column_block = 64;
  spec.inner_block = 8;
  auto plan = plan_appended_blocked_gemm_with_memory_policy(host_with_tiles(2), spec, ipu21_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  struct Range {
    std::uint16_t tile;
    std::uint32_t start, end;
  };
  std::vector<Range> ranges;
  for (const auto* list : {&plan->left_blocks, &plan->output_blocks, &plan->right_blocks}) {
    for (const auto& b : *list) ranges.push_back({b.tile, b.address, b.address + b.rows * b.columns * 4u});
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      const bool overlap = ranges[i].tile == ranges[j].tile && ranges[i].start < ranges[j].end &&
                           ranges[j].start < ranges[i].end;
      EXPECT_FALSE(overlap) << i << " and " << j;
    }
  }
  prepare_appended_gemm_lifetimes(*plan);
  Schedule host = host_with_tiles(2);
  ASSERT_TRUE(append_child_schedule(host, std::move(plan->schedule)).has_value());
  EXPECT_TRUE(host.validate_allocations().has_value()) << host.validate_allocations().error().debug();
}

TEST(GemmAppendTest, RejectsPoliciesWithoutArenasAndPlansBeyondTheHost) {
  MemoryPolicy empty;
  auto none = plan_appended_blocked_gemm_with_memory_policy(host_with_tiles(4), gemm_spec(12, 32, 32, 12, 4), empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CompileError::memory("appended GEMM requires at least one SRAM arena"));

  auto outside = plan_appended_blocked_gemm_with_memory_policy(host_with_tiles(2), gemm_spec(12, 32, 32, 12, 4),
                                                                ipu21_policy());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), CompileError::graph("GEMM plan tile 2 is outside the 2-tile host schedule"));

  // A 4-tile plan that uses tiles 0..2 fits a 3-tile host until the rotation
  // turns its weight block from tile 2 to tile 3.
  Schedule small = host_with_tiles(3);
  small.allocations.push_back({AllocationKind::home(), 1, 0, kOpenEnd, 0x90000, 0x1000, 2});
  auto turned = plan_appended_blocked_gemm_with_memory_policy(small, gemm_spec(12, 32, 32, 12, 4), ipu21_policy());
  ASSERT_FALSE(turned.has_value());
  EXPECT_EQ(turned.error(), CompileError::graph("GEMM plan tile 3 is outside the 3-tile host schedule"));

  // Planning errors pass through unchanged.
  auto bad = plan_appended_blocked_gemm_with_memory_policy(host_with_tiles(4), gemm_spec(23, 32, 32, 12, 4),
                                                            ipu21_policy());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard"));
}

TEST(GemmAppendTest, FullTileNamesTheBlockThatFindsNoRoom) {
  // Resident arena of 1 KiB: the 2048-byte weight block cannot fit.
  MemoryPolicy policy = MemoryPolicy::contiguous(0x88000, 0xE8000);
  policy.resident = {{0x90000, 0x90400, MemoryPlacement::High}};
  auto plan = plan_appended_blocked_gemm_with_memory_policy(host_with_tiles(4), gemm_spec(12, 32, 32, 12, 4), policy);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::memory("cannot place 2048-byte resident GEMM tensor 1 on tile 2: SRAM allocation failed: no "
                                 "arena can hold a 2048-byte SRAM allocation"));
}

TEST(GemmAppendTest, PreparedLifetimesEndLeftBlocksAndStartOutputsAtPhaseOne) {
  auto plan = plan_blocked_gemm(gemm_spec(24, 64, 64, 12, 4));
  ASSERT_TRUE(plan.has_value());
  prepare_appended_gemm_lifetimes(*plan);
  const std::uint64_t phases = plan->schedule.phases.size();
  const auto& allocs = plan->schedule.allocations;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(allocs[i].end, phases);         // left homes
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(allocs[i].start, 0u);           // weights stay permanent
  for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(allocs[i].start, 1u);          // output homes
  for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(allocs[i].end, kOpenEnd);
  EXPECT_EQ(block_tensor_set(plan->output_blocks), (std::set<TensorId>{8, 9, 10, 11}));
}

}  // namespace
}  // namespace ipu::compiler
