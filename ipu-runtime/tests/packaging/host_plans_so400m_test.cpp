// Host layout and host plans for the so400m encoder's constants on 1472
// tiles: about 1e5 host phases, of which each tile takes part in a few.
#include <gtest/gtest.h>

#include <vector>

#include "encoder_host_graph.hpp"
#include "host_plans_reference.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime {
namespace {

TEST(HostPlansSo400mTest, EncoderConstantsOnEveryTile) {
  const ExecutableGraph graph = testing::encoder_host_graph(models::so400m_siglip_config(), 0);
  auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
  // 27 layers of FP8 weights, about 408 MiB, in chunks of at most 4096 bytes.
  EXPECT_GT(layout->resident_transfers.size(), 100'000u);
  EXPECT_NE(layout->staging_address, 0u);
  const HostPhases phases = HostPhases::index(*layout).value();
  const exchange::Topology topology = exchange::Topology::c600();
  constexpr std::uint32_t kPlanEnd = 0x5A010;
  const std::vector<TileHostPlans> plans = testing::plans_on_every_tile(phases, topology, kPlanEnd);
  ASSERT_EQ(plans.size(), topology.size());
  testing::expect_active_on_owner_and_requester(plans, phases);

  // Every tile's plans write into its own provisional range, and its host
  // phase runs stand for every phase of each segment.
  auto written = parallel_for_each(plans.size(), [&](std::size_t t) -> Result<void, DynError> {
    const TileHostPlans& p = plans[t];
    std::vector<RegionBuffer> regions = {{p.start, std::vector<std::uint8_t>(p.end - p.start, 0)}};
    IPU_TRY_VOID(write_static_host_plans(p, phases, regions));
    const HostPhaseLists lists = IPU_TRY(host_phase_lists(p, phases));
    std::uint64_t covered = 0;
    for (const auto* list : {&lists.prologue, &lists.per_invocation, &lists.epilogue}) {
      for (const HostPhaseCall& call : *list) covered += call.count;
    }
    if (covered != phases.size()) return unexpected(DynError::format("tile {} covers {} phases", t, covered));
    return {};
  });
  ASSERT_TRUE(written.has_value()) << written.error().to_string();

  // A requester, an owner it requests for and the tile with the most
  // active phases mean what their per-phase plans mean.
  std::size_t busiest = 0;
  for (std::size_t t = 0; t < plans.size(); ++t) {
    if (plans[t].active.size() > plans[busiest].active.size()) busiest = t;
  }
  for (const TileHostPlans& p : plans) {
    if (p.physical_tile == 0x05 || p.physical_tile == 0x47 || &p == &plans[busiest]) {
      testing::expect_plans_match_per_phase(p, phases, *layout, kPlanEnd);
    }
  }
}

}  // namespace
}  // namespace ipu::runtime
