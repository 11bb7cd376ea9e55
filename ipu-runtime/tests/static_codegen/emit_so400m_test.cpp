// Code generation for the planners' SigLIP-size operations (729 tokens,
// hidden 1152, intermediate 4352) lowered on the C600 topology: every tile's
// exchange plans and program are generated as packaging measures them.
//
// A setzi loads 20 bits, so a kernel operand of 2^20 or more cannot be
// passed; the emitter refuses it ("setzi operand") rather than truncate it.
// Each case states which kernels' operands reach 2^20 at that size, and the
// emitter must fail on exactly the tiles that run them.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <set>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "ipu/support/parallel.hpp"
#include "../../../ipu-compiler/tests/planner_fixture.hpp"
#include "planner_fixture.hpp"
#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;
using namespace compiler;
using exchange::kC600Tiles;

constexpr std::uint16_t kRows = 729;
constexpr std::uint16_t kHidden = 1152;
constexpr std::uint16_t kIntermediate = 4352;

MemoryPolicy policy() { return ipu21_policy(); }

BlockedGemmSpec so400m_gemm_spec(std::uint16_t inner, std::uint16_t columns, std::uint16_t inner_block = 64,
                                 std::uint16_t column_block = 64, GemmDataType type = GemmDataType::f16()) {
  const auto rows =
      choose_gemm_row_block_for_shape(kRows, inner, inner_block, columns, column_block, kC600Tiles, type.kind)
          .value_or(0);
  return testing::gemm_spec(kRows, inner, columns, inner_block, column_block, rows, type);
}

// A schedule holding `columns`-wide activations as A16 row shards of `rows`
// rows spread over the tiles.
Schedule sharded(std::uint16_t columns, std::uint16_t rows, std::vector<RowShardPlacement>& shards) {
  Schedule s;
  s.tiles = kC600Tiles;
  s.phases.emplace_back(ComputePhase{});
  TensorId id = 1;
  for (std::uint16_t start = 0; start < kRows; start = static_cast<std::uint16_t>(start + rows), ++id) {
    const auto tile = static_cast<std::uint16_t>((id * 53) % kC600Tiles);
    const auto n = static_cast<std::uint16_t>(std::min<int>(rows, kRows - start));
    shards.push_back({id, 0x60000, tile, start, n, columns});
    s.allocations.push_back({AllocationKind::home(), id, 0, kOpenEnd, 0x60000, 2U * n * columns, tile});
  }
  return s;
}

// What generating every tile's code showed.
struct Generated {
  std::set<std::string> reaching;  // kernels with an operand of 2^20 or more
  std::size_t reaching_tiles = 0;
  std::size_t refused_tiles = 0;  // emit failed with "setzi operand" on them
  std::vector<std::string> other_failures;
  std::size_t largest_program = 0;
  std::uint32_t largest_plan_end = 0;
};

Generated generate(const Schedule& schedule) {
  Generated out;
  auto programs = lower_tile_programs(schedule, exchange::Topology::c600());
  EXPECT_TRUE(programs) << programs.error().to_string();
  if (!programs) return out;
  std::vector<const LoweredTileProgram*> all;
  for (const auto& p : *programs) all.push_back(&p);
  const SymbolMap symbols = symbols_for(all);

  struct TileResult {
    std::set<std::string> reaching;
    std::string failure;
    std::size_t bytes = 0;
    std::uint32_t plan_end = 0;
  };
  auto results = parallel_map(programs->size(), [&](std::size_t t) -> Result<TileResult, DynError> {
    const LoweredTileProgram& program = (*programs)[t];
    TileResult r;
    for (const auto& step : program.steps) {
      const auto* compute = std::get_if<ComputeStep>(&step);
      if (!compute) continue;
      const auto& c = *compute->command;
      bool reaches = c.output_address >= kImmediateLimit;
      for (const std::uint32_t v : c.input_addresses) reaches = reaches || v >= kImmediateLimit;
      for (const std::uint32_t v : c.args) reaches = reaches || v >= kImmediateLimit;
      if (reaches) r.reaching.insert(c.key.kernel);
    }
    const std::size_t launches = static_cast<std::size_t>(std::count_if(
        program.steps.begin(), program.steps.end(), [](const auto& s) { return std::holds_alternative<ExchangeStep>(s); }));
    auto plans = packaging::plan_tile_exchanges(program, {}, launches, 0, 1);
    if (!plans) return unexpected(plans.error());
    r.plan_end = plans->plan_end;
    const HostPhaseLists host;
    auto bytes = emit(program, symbols, plans->plan_addresses, plans->runs, plans->templates, host, nullptr, 0, 1);
    if (bytes) {
      r.bytes = bytes->size();
    } else {
      r.failure = bytes.error().to_string();
    }
    return r;
  });
  EXPECT_TRUE(results) << results.error().to_string();
  if (!results) return out;
  for (const TileResult& r : *results) {
    out.reaching.insert(r.reaching.begin(), r.reaching.end());
    out.reaching_tiles += r.reaching.empty() ? 0 : 1;
    out.largest_program = std::max(out.largest_program, r.bytes);
    out.largest_plan_end = std::max(out.largest_plan_end, r.plan_end);
    if (r.failure.empty()) continue;
    if (r.failure == "exchange schedule is not encodable: setzi operand" && !r.reaching.empty()) {
      ++out.refused_tiles;
    } else {
      out.other_failures.push_back(r.failure);
    }
  }
  return out;
}

void expect_generated(const std::string& name, const Schedule& schedule, const std::set<std::string>& reaching) {
  const Generated g = generate(schedule);
  std::cout << name << ": kernels with operands of 2^20 or more: "
            << (g.reaching.empty() ? std::string("none") : fmt::format("{}", fmt::join(g.reaching, ", "))) << " on "
            << g.reaching_tiles << " tiles; largest program " << g.largest_program << " bytes, largest plan end 0x"
            << std::hex << g.largest_plan_end << std::dec << "\n";
  EXPECT_TRUE(g.other_failures.empty()) << g.other_failures.front();
  EXPECT_EQ(g.reaching, reaching);
  // The emitter refuses exactly the tiles whose operands do not fit.
  EXPECT_EQ(g.refused_tiles, g.reaching_tiles);
}

TEST(EmitSo400mTest, QkvGemm) {
  std::vector<RowShardPlacement> shards;
  Schedule s = sharded(kHidden, 27, shards);
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      s, shards, so400m_gemm_spec(kHidden, 3 * kHidden), policy()));
  expect_generated("QKV GEMM", s, {});
}

TEST(EmitSo400mTest, MlpGemms) {
  std::vector<RowShardPlacement> shards;
  Schedule s = sharded(kHidden, 27, shards);
  auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      s, shards, so400m_gemm_spec(kHidden, kIntermediate), policy());
  ASSERT_TRUE(up) << up.error().to_string();
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      s, up->output_blocks, so400m_gemm_spec(kIntermediate, kHidden), policy()));
  expect_generated("MLP up and down GEMMs", s, {});
}

TEST(EmitSo400mTest, Attention) {
  std::vector<RowShardPlacement> q, k, v;
  Schedule s;
  s.tiles = kC600Tiles;
  s.phases.emplace_back(ComputePhase{});
  const auto add = [&s](std::vector<RowShardPlacement>& out, TensorId first, std::uint16_t tile, std::uint32_t address) {
    for (std::uint16_t i = 0; i < 81; ++i) {
      out.push_back({first + i, address, static_cast<std::uint16_t>(tile + i), static_cast<std::uint16_t>(9 * i), 9, kHidden});
      s.allocations.push_back({AllocationKind::home(), first + i, 0, kOpenEnd, address, 9U * kHidden * 2U,
                               static_cast<std::uint16_t>(tile + i)});
    }
  };
  add(q, 1, 0, 0x60000);
  add(k, 1000, 81, 0x60000);
  add(v, 2000, 162, 0x66000);
  FlashAttentionConfig config;
  config.arena_start = 0x88000;
  config.arena_end = 0xE8000;
  config.batch = 1;
  config.key_rows = kRows;
  config.hidden_size = kHidden;
  config.heads = 16;
  config.tiles = kC600Tiles;
  const MemoryArena arenas[] = {{0x58000, 0x80000, MemoryPlacement::High},
                                {0x80000, 0x88000, MemoryPlacement::Low},
                                {0x88000, 0xE8000, MemoryPlacement::Low}};
  auto plan = append_flash_attention_from_a16_qkv_in_arenas(s, q, k, v, config, arenas);
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_TRUE(append_flash_attention_to_a16_row_shards_in_arenas(s, *plan, arenas));
  expect_generated("attention", s, {});
}

// The A16-input staging of a GEMM passes (inner block / 16) << 16: 2^20 from
// an inner block of 256 on. At hidden 1152 with FP16 weights no such block
// divides 1152 and fits one weight transfer; with FP8 weights 288 does (in
// 32-column blocks).
TEST(EmitSo400mTest, GemmInputStagingByInnerBlock) {
  struct Case {
    const char* name;
    std::uint16_t inner_block, column_block;
    GemmDataType type;
    std::set<std::string> reaching;
  };
  const Case cases[] = {
      {"FP16, inner block 128", 128, 64, GemmDataType::f16(), {}},
      {"FP8 weights, inner block 288", 288, 32, GemmDataType{GemmKind::F16F8W, 0, 0}, {"reblock_f16_a16_to_a16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 9-row shards: every left block is restaged from several shards.
    std::vector<RowShardPlacement> shards;
    Schedule s = sharded(kHidden, 9, shards);
    const auto gemm = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        s, shards, so400m_gemm_spec(kHidden, 3 * kHidden, c.inner_block, c.column_block, c.type), policy());
    ASSERT_TRUE(gemm) << gemm.error().to_string();
    expect_generated(fmt::format("QKV GEMM, {}", c.name), s, c.reaching);
  }
}

// Row shards of a GEMM output recut to 9-row shards and back: chunks of 9-row
// shards are 57 panels wide, (57 << 16) beyond 20 bits.
TEST(EmitSo400mTest, RowShardReblocking) {
  Schedule s;
  s.tiles = kC600Tiles;
  const std::vector<BlockPlacement> blocks = compiler::testing::siglip_gemm_output(s);
  const MemoryPolicy p = policy();
  auto shards = append_c16_to_a16_row_shards(s, blocks, RowShardWindow{0x88000, 0xE8000, kHidden});
  ASSERT_TRUE(shards) << shards.error().to_string();
  auto nine = append_a16_to_a16_row_shards_reblocked_in_arenas(s, *shards, 9, p.transient);
  ASSERT_TRUE(nine) << nine.error().to_string();
  ASSERT_TRUE(append_a16_to_a16_row_shards_reblocked_in_arenas(s, *nine, 61, p.transient));
  expect_generated("row shards 61 -> 9 -> 61", s, {"reblock_f16_a16_to_a16"});
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
