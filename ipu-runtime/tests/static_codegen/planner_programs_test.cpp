// Code generation on programs the real planners produce: three small
// repeated layers (a GEMM on A16 row shards, its output gathered back into
// row shards) lowered on the C600 topology. Every tile's templated program
// must behave like its straight-line program.
#include <gtest/gtest.h>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "planner_fixture.hpp"
#include "tile_harness.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;
using namespace compiler;

constexpr std::uint16_t kRows = 48;
constexpr std::uint16_t kHidden = 64;

struct LayeredGraph {
  std::vector<LoweredTileProgram> programs;
  std::vector<StaticTemplateRegion> regions;
};

LayeredGraph small_layers(std::size_t layers) {
  Schedule schedule;
  schedule.tiles = 1472;
  schedule.phases.emplace_back(ComputePhase{});
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < 4; ++i) {
    const auto tile = static_cast<std::uint16_t>(3 * i);
    shards.push_back({TensorId{1} + i, 0x60000, tile, static_cast<std::uint16_t>(12 * i), 12, kHidden});
    schedule.allocations.push_back({AllocationKind::home(), TensorId{1} + i, 0, kOpenEnd, 0x60000, 12U * kHidden * 2U, tile});
  }
  const MemoryPolicy policy = ipu21_policy();
  const BlockedGemmSpec spec = gemm_spec(kRows, kHidden, kHidden, 32, 32, 12);

  LayeredGraph graph;
  StaticTemplateRegion region{"siglip_encoder_layer_0", {}};
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const std::uint64_t start = schedule.phases.size();
    auto gemm = append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, spec, policy);
    EXPECT_TRUE(gemm) << gemm.error().to_string();
    if (!gemm) return graph;
    auto gathered = append_c16_to_a16_row_shards(schedule, gemm->output_blocks, RowShardWindow{0x88000, 0xE8000, kHidden});
    EXPECT_TRUE(gathered) << gathered.error().to_string();
    if (!gathered) return graph;
    shards = *gathered;
    region.phase_ranges.push_back({start, schedule.phases.size()});
  }
  graph.regions.push_back(region);
  auto programs = lower_tile_programs(schedule, exchange::Topology::c600());
  EXPECT_TRUE(programs) << programs.error().to_string();
  if (programs) graph.programs = std::move(*programs);
  return graph;
}

TEST(PlannerProgramsTest, TemplatedLayersBehaveLikeStraightLineCode) {
  const LayeredGraph graph = small_layers(3);
  ASSERT_EQ(graph.programs.size(), 1472u);
  const auto& ranges = graph.regions.at(0).phase_ranges;
  ASSERT_EQ(ranges.size(), 3u);
  // The layers repeat phase for phase.
  EXPECT_EQ(ranges[1].end - ranges[1].start, ranges[0].end - ranges[0].start);

  std::vector<const LoweredTileProgram*> all;
  for (const auto& p : graph.programs) all.push_back(&p);
  const ExecutionSymbols symbols = execution_symbols(all);
  std::size_t differing_records = 0;
  std::size_t templated_tiles = 0;
  for (const std::uint32_t invocations : {1u, 3u}) {
    for (const LoweredTileProgram& program : graph.programs) {
      SCOPED_TRACE(::testing::Message() << "tile " << program.tile << ", " << invocations << " invocations");
      const std::size_t launches = static_cast<std::size_t>(std::count_if(
          program.steps.begin(), program.steps.end(), [](const auto& s) { return std::holds_alternative<ExchangeStep>(s); }));
      auto templated = packaging::plan_tile_exchanges(program, graph.regions, launches, 0, invocations);
      ASSERT_TRUE(templated) << templated.error().to_string();
      auto straight = packaging::plan_tile_exchanges(program, {}, launches, 0, invocations);
      ASSERT_TRUE(straight) << straight.error().to_string();
      place_template_storage(templated->templates, kTemplateDataBase);
      ASSERT_EQ(templated->templates.size(), 1u);
      if (invocations == 1) {
        ++templated_tiles;
        if (templated->templates[0].record_length() > 0) ++differing_records;
      }
      const TileRun a = run_tile(program, *templated, symbols, invocations);
      const TileRun b = run_tile(program, *straight, symbols, invocations);
      ASSERT_EQ(a.failure, "");
      ASSERT_EQ(b.failure, "");
      ASSERT_EQ(a.trace, b.trace);
    }
  }
  EXPECT_EQ(templated_tiles, 1472u);
  // The layers' addresses differ on the tiles that work: their records hold them.
  EXPECT_GT(differing_records, 0u);
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
