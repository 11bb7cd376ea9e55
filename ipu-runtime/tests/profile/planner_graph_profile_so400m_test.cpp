// Profiles of a graph the real planners built at the so400m shape: 729
// tokens, hidden 1152, intermediate 4352, on all 1472 tiles.
#include <gtest/gtest.h>

#include "planner_graph.hpp"
#include "planner_profile_checks.hpp"

namespace ipu::runtime {
namespace {

using namespace ipu::runtime::test;

TEST(PlannerGraphProfile, So400mShapeTwoLayers) {
  auto built = planner_graph(so400m_shape(2));
  ASSERT_TRUE(built.has_value()) << built.error().debug();
  check_planner_graph_profiles(*built);
}

}  // namespace
}  // namespace ipu::runtime
