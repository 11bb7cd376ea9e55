// Where each tile's two executables go (its generated program with the
// executable host-plan objects, and its linked image), and the one retry
// when some tile has no room: the transient tensors in the way move to high
// memory on a copy of the graph, and the caller packages that copy again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/packaging/transient_relocation.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// Per tile (program order): the two sizes to place.
struct ExecutableSizes {
  std::vector<std::uint32_t> executable;  // program plus executable host-plan objects
  std::vector<std::uint64_t> image;       // preliminary image length
};

// Every tile's placement among its allocations, on the pool; the lowest
// failing tile's error (with the allocations in its way) otherwise.
Result<std::vector<ExecutablePlacement>, DynError> measure_executables(
    std::span<const compiler::LoweredTileProgram> programs, std::span<const TileExchangePlans> exchanges,
    const ExecutableSizes& sizes, std::span<const AddressIntervals> tile_intervals,
    std::span<const compiler::Allocation> allocations);

// What the retry needs of a failed measurement, per tile (program order):
// the logical tile, its plan end and its two sizes, and the failure.
struct FailedMeasurement {
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint32_t> plan_ends;
  ExecutableSizes sizes;
  DynError error;
};

// The copy of the graph to package once more after a failed measurement:
// every tile measured as if it held no tensors (that failure is returned
// instead), then the transient tensors in the measured ranges moved on a
// copy. The copy holds everything of the graph but its phases, which
// relocation never changes: it is packaged with `phases`, the graph's.
// When nothing moved, the first measurement's error is returned unchanged;
// otherwise the info event "relocated transient tensors for measured
// executable images" reports the count.
Result<ExecutableGraph, DynError> relocate_for_retry(const ExecutableGraph& graph,
                                                     std::span<const compiler::Phase> phases,
                                                     const exchange::Topology& topology, FailedMeasurement failed);

}  // namespace ipu::runtime::packaging
