// Whole GEMMs at the encoder's sizes on all 1472 tiles: planned, appended
// behind A16 inputs, validated and lowered, with every transfer inside the
// exchange limits.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <utility>

#include "gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lowering.hpp"
#include "lowering_fixture.hpp"

namespace ipu::compiler {
namespace {

using exchange::kC600Tiles;
using ipu::compiler::testing::c600;
using ipu::compiler::testing::ipu21_policy;

// Encoder-sized spec on every C600 tile with 64-wide blocks. The row-block bound is chosen by the
// F16 shape chooser and is 0 when no row block fits.
BlockedGemmSpec encoder_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  return testing::encoder_gemm_spec(rows, inner, columns, GemmDataType::f16(), kC600Tiles);
}

// `rows` activations of `columns` columns as A16 row shards of `shard_rows`
// rows, spread over the tiles, resident in a host of one finished phase.
std::pair<Schedule, std::vector<RowShardPlacement>> sharded_host(std::uint16_t rows, std::uint16_t columns,
                                                                 std::uint16_t shard_rows) {
  Schedule host;
  host.tiles = kC600Tiles;
  // One finished exchange phase, so the GEMM is appended behind existing work rather than into an
  // empty schedule.
  host.phases.emplace_back(ExchangePhase{});
  std::vector<RowShardPlacement> shards;
  TensorId id = 1;
  // Shard IDs start at 1, and the last shard takes the remainder. 729 rows in 61-row shards gives
  // eleven full shards and one of 729 − 671 = 58 rows.
  for (std::uint16_t start = 0; start < rows; start = static_cast<std::uint16_t>(start + shard_rows), ++id) {
    const auto n = static_cast<std::uint16_t>(std::min<int>(shard_rows, rows - start));
    // Multiplying by 53 spreads consecutive shards over distant tiles modulo the tile count.
    const auto tile = static_cast<std::uint16_t>((id * 53) % kC600Tiles);
    shards.push_back({id, 0x58000, tile, start, n, columns});
    host.allocations.push_back({AllocationKind::home(), id, 0, kOpenEnd, 0x58000, n * columns * 2u, tile});
  }
  return {std::move(host), std::move(shards)};
}

// One transfer carries at most 16,592 bytes; what one tile receives in one
// exchange phase lands inside the 32 KiB exchange window.
void expect_window_limits(const Schedule& s) {
  // Staging buffers are indexed by tensor and tile, so a transfer without an explicit address can
  // find the buffer that receives it.
  std::map<std::pair<TensorId, std::uint16_t>, std::vector<const Allocation*>> staging;
  for (const auto& a : s.allocations) {
    if (a.kind.is_exchange_staging()) staging[{a.tensor, a.tile}].push_back(&a);
  }
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* exchange = s.phases[p].exchange();
    if (exchange == nullptr) continue;
    std::map<std::uint16_t, std::uint64_t> received;
    for (const auto& t : exchange->transfers) {
      ASSERT_LE(t.bytes, 16592u) << "phase " << p;
      std::uint32_t at = 0;
      // An explicit staging address is used as given. Otherwise the buffer is the staging
      // allocation of that tensor on the destination tile whose phase is p, and the last such
      // match wins.
      if (t.staging) {
        at = *t.staging;
      } else {
        const Allocation* buffer = nullptr;
        for (const auto* a : staging[{t.tensor, t.destination}]) {
          if (a->kind.phase() == p) buffer = a;
        }
        ASSERT_NE(buffer, nullptr) << "phase " << p << " tensor " << t.tensor;
        at = buffer->address;
      }
      // Every landing range must lie inside 0x50000..0x58000, the 32 KiB exchange window.
      ASSERT_GE(at, 0x50000u);
      ASSERT_LE(std::uint64_t{at} + t.bytes, 0x58000u) << "phase " << p;
      received[t.destination] += t.bytes;
    }
    // The bytes received per tile are summed across all transfers of the phase before being
    // compared with 0x8000.
    for (const auto& [tile, bytes] : received) ASSERT_LE(bytes, 0x8000u) << "phase " << p << " tile " << tile;
  }
}

void expect_valid_and_lowered(const Schedule& s) {
  const auto valid = s.validate_allocations();
  ASSERT_TRUE(valid.has_value()) << valid.error().debug();
  expect_window_limits(s);
  // Lowering must produce exactly one program per tile.
  const auto programs = lower_tile_programs(s, c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().debug();
  EXPECT_EQ(programs->size(), kC600Tiles);
}

TEST(GemmIntegrationTest, RowShardedEncoderGemms) {
  struct Case {
    std::uint16_t rows, inner, columns, shard_rows;
  };
  const Case cases[] = {
      {729, 1152, 1152, 27},  // attention projection, reblocked from 27-row shards
      {729, 1152, 4352, 61},  // MLP up (intermediate 4304 padded to 4352)
      {729, 640, 1152, 27},   // patch embedding (588 patch values padded to 640)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.inner << "x" << c.columns);
    auto [host, shards] = sharded_host(c.rows, c.inner, c.shard_rows);
    const BlockedGemmSpec spec = encoder_spec(c.rows, c.inner, c.columns);
    ASSERT_NE(spec.max_row_block_rows, 0);
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec, ipu21_policy());
    ASSERT_TRUE(appended.has_value()) << appended.error().debug();
    // Output blocks number ceil(rows / bound) row blocks times columns / 64 column blocks.
    EXPECT_EQ(appended->output_blocks.size(),
              (c.rows + spec.max_row_block_rows - 1) / spec.max_row_block_rows * (c.columns / 64u));
    expect_valid_and_lowered(host);
  }
}

// The MLP-down GEMM takes the MLP-up output blocks directly as its A16 input, so both GEMMs share
// one host schedule, validated once at the end.
TEST(GemmIntegrationTest, MlpDownReadsTheMlpUpBlocks) {
  auto [host, shards] = sharded_host(729, 1152, 61);
  const MemoryPolicy policy = ipu21_policy();
  auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, encoder_spec(729, 1152, 4352),
                                                                     policy);
  ASSERT_TRUE(up.has_value()) << up.error().debug();
  auto down = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(host, up->output_blocks,
                                                                        encoder_spec(729, 4352, 1152), policy);
  ASSERT_TRUE(down.has_value()) << down.error().debug();
  expect_valid_and_lowered(host);
}

// Profile metadata is enabled to check that a planned schedule with metadata still validates and
// lowers.
TEST(GemmIntegrationTest, PatchEmbeddingPlanOnItsOwn) {
  BlockedGemmSpec spec = encoder_spec(729, 640, 1152);
  spec.profile_metadata = true;
  auto plan = plan_blocked_gemm(spec);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  expect_valid_and_lowered(plan->schedule);
}

}  // namespace
}  // namespace ipu::compiler
