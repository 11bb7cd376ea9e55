// Executable measurement and the relocation retry.
#include "ipu/runtime/packaging/executable_placement.hpp"

#include <utility>

#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {

Result<std::vector<ExecutablePlacement>, DynError> measure_executables(
    std::span<const compiler::LoweredTileProgram> programs, std::span<const TileExchangePlans> exchanges,
    const ExecutableSizes& sizes, std::span<const AddressIntervals> tile_intervals,
    std::span<const compiler::Allocation> allocations) {
  return parallel_map(programs.size(), [&](std::size_t i) {
    const std::uint16_t tile = programs[i].tile;
    return measure_executables_for_tile(tile, exchanges[i].plan_end, sizes.executable[i], sizes.image[i],
                                        tile_intervals[tile], allocations);
  });
}

namespace {

// A deep copy of everything but the phases: a full-size graph's phases are
// most of its memory, and relocation changes only allocations, initial
// buffers and binding slices.
ExecutableGraph copy_without_phases(const ExecutableGraph& graph) {
  ExecutableGraph copy;
  copy.schedule.layouts = graph.schedule.layouts;
  copy.schedule.allocations = graph.schedule.allocations;
  copy.schedule.peak_sram = graph.schedule.peak_sram;
  copy.schedule.tiles = graph.schedule.tiles;
  copy.initial_buffers = graph.initial_buffers;
  copy.diagnostic_bindings = graph.diagnostic_bindings;
  copy.resident_bindings = graph.resident_bindings;
  copy.input_bindings = graph.input_bindings;
  copy.output_bindings = graph.output_bindings;
  return copy;
}

}  // namespace

Result<ExecutableGraph, DynError> relocate_for_retry(const ExecutableGraph& graph,
                                                     std::span<const compiler::Phase> phases,
                                                     const exchange::Topology& topology, FailedMeasurement failed) {
  const std::size_t n = failed.tiles.size();
  const std::vector<ExecutablePlacement> by_program = IPU_TRY(parallel_map(n, [&](std::size_t i) {
    return measure_executables_ignoring_allocations(failed.tiles[i], failed.plan_ends[i], failed.sizes.executable[i],
                                                    failed.sizes.image[i]);
  }));
  // The relocation reads the placements by logical tile; a tile without a
  // program has nothing in its way.
  std::vector<ExecutablePlacement> measured(graph.schedule.tiles);
  for (std::size_t i = 0; i < n; ++i) {
    if (failed.tiles[i] < measured.size()) measured[failed.tiles[i]] = by_program[i];
  }
  ExecutableGraph copy = copy_without_phases(graph);
  const std::size_t moved = IPU_TRY(relocate_transient_allocations_for_executables(copy, phases, topology, measured));
  if (moved == 0) return unexpected(std::move(failed.error));
  IPU_INFO(kLogTarget, "relocated transient tensors for measured executable images", {"moved", moved});
  return copy;
}

}  // namespace ipu::runtime::packaging
