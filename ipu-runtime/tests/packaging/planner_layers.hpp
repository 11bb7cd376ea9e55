#pragma once
// Three equal layers of the real planners on the tiny shape, with their
// kernels compiled through the stand-in SDK and one template region over
// the layers: the input of the packaging tests whose layers share a body.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../profile/planner_graph.hpp"
#include "encoder_graph.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"

namespace ipu::runtime::testing {

struct PlannerLayers {
  ExecutableGraph graph;
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<StaticTemplateRegion> templates;
};

// Fails the calling test (and returns an empty graph) when a step fails.
inline PlannerLayers planner_layers() {
  PlannerLayers out;
  auto built = test::planner_graph(test::kTinyShape);
  EXPECT_TRUE(built.has_value()) << built.error().debug();
  if (!built) return out;
  out.graph = std::move(built->graph);
  specialize_gemm_row_operations(out.graph.schedule.phases, 0, out.graph.schedule.phases.size());
  const BuiltEncoder& encoder = tiny_encoder();
  auto objects = compile_objects(out.graph.schedule.phases, encoder.attention, encoder.variant, standin_kernel_env());
  EXPECT_TRUE(objects.has_value()) << objects.error().to_string();
  if (objects) out.objects = std::move(*objects);
  out.templates = {{"siglip_encoder_layer_0", built->layers}};
  return out;
}

}  // namespace ipu::runtime::testing
