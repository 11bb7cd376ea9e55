// Static template regions of an encoder graph for tests and benchmarks:
// consecutive layers whose phases make calls of the same shapes (phase kind
// and the distinct (inputs, arguments) counts of its commands, position by
// position) join the last region; otherwise a layer opens a region named
// "siglip_encoder_layer_{}" with the region's ordinal. The graph assembly
// groups by a hash of the same shapes and by precision; these graphs use one
// precision throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/runtime/executable.hpp"

namespace ipu::runtime::testing {

using CallShape = std::set<std::pair<std::size_t, std::size_t>>;

inline std::vector<CallShape> call_shapes(const compiler::Schedule& s, PhaseRange range) {
  std::vector<CallShape> shapes;
  for (std::uint64_t p = range.start; p < range.end; ++p) {
    CallShape shape;
    if (const auto* c = s.phases[p].compute()) {
      shape.emplace(SIZE_MAX, SIZE_MAX);  // marks a compute phase
      for (const auto& command : c->commands) shape.emplace(command.inputs.size(), command.args.size());
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

inline std::vector<StaticTemplateRegion> layer_template_regions(const compiler::Schedule& s,
                                                                std::span<const PhaseRange> layers) {
  std::vector<StaticTemplateRegion> regions;
  std::vector<CallShape> last;
  for (const PhaseRange& layer : layers) {
    std::vector<CallShape> shapes = call_shapes(s, layer);
    if (!regions.empty() && shapes == last) {
      regions.back().phase_ranges.push_back(layer);
    } else {
      regions.push_back({"siglip_encoder_layer_" + std::to_string(regions.size()), {layer}});
      last = std::move(shapes);
    }
  }
  return regions;
}

}  // namespace ipu::runtime::testing
