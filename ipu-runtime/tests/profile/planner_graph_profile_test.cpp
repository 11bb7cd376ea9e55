// Profiles of a graph the real planners built, at the tiny model's sizes.
#include <gtest/gtest.h>

#include "ipu/runtime/profile/memory_profile.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "planner_graph.hpp"
#include "planner_profile_checks.hpp"

namespace ipu::runtime {
namespace {

using namespace ipu::runtime::test;

TEST(PlannerGraphProfile, TinyShape) {
  auto built = planner_graph(kTinyPlannerShape);
  ASSERT_TRUE(built.has_value()) << built.error().debug();
  check_planner_graph_profiles(*built);
}

}  // namespace
}  // namespace ipu::runtime
