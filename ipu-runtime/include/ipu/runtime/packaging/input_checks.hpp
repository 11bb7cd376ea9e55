// The first steps of a packaging attempt: the C600 topology must cover the
// schedule's tiles, every resident host slice must lie inside one permanent
// allocation, the allocations must be physically possible, the schedule is
// lowered (unless the caller lowered it), and every tile gets its list of
// allocation intervals and the same number of exchange launches.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// What the first steps leave for the rest of the attempt.
struct CheckedGraph {
  exchange::Topology topology;
  // One per tile; "tile i" of every later per-tile list means program i.
  std::vector<compiler::LoweredTileProgram> programs;
  // Per logical tile: [address, address + bytes) of every allocation on it,
  // of every kind and phase range, in allocation order.
  std::vector<AddressIntervals> tile_intervals;
  // Exchange steps of every program.
  std::size_t launch_count = 0;
};

// "the direct C600 runtime requires a schedule for every discovered tile"
// unless the topology lists exactly the schedule's tiles.
Result<void, DynError> check_tile_count(const compiler::Schedule& schedule, const exchange::Topology& topology);

// Every slice of every resident binding must lie inside one permanent
// allocation (Home, live from phase 0 to the open end) on its physical tile:
// some such allocation starts at or before the slice and ends at or after
// it. Adjacent allocations do not join. Errors: the exchange `Tile` error
// for a permanent allocation beyond the schedule's tiles, "resident
// allocation address overflow", the conversion failure for a slice of 2^32
// bytes or more, "resident host binding address overflow", "resident host
// tensor {} slice on physical tile {} at 0x{}..0x{} has no permanent
// allocation".
Result<void, DynError> check_resident_slices(const ExecutableGraph& graph, const exchange::Topology& topology);

// Per logical tile, the intervals of its allocations. Errors: "allocation
// tile exceeds schedule tile count", "allocation address overflow".
Result<std::vector<AddressIntervals>, DynError> tile_allocation_intervals(const compiler::Schedule& schedule);

// The exchange steps of the first program (0 without programs); "per-tile
// programs disagree on exchange launch count" when another program has a
// different number.
Result<std::size_t, DynError> exchange_launch_count(std::span<const compiler::LoweredTileProgram> programs);

// Keeps of every compute command only what code generation reads (kernel
// name, phase, input addresses, arguments and output address): a lowered
// full-size encoder holds millions of commands, and their tensor ids,
// specialisation values, labels and metadata are dead weight for packaging.
void slim_compute_commands(std::span<compiler::LoweredTileProgram> programs);

// Steps 1 to 6 in order. Given programs are used as they are (only their
// number is compared with a non-empty profile code list: "profile layout
// tile count differs from schedule") and slimmed; without them the schedule
// is lowered keeping only what code generation reads.
Result<CheckedGraph, DynError> check_and_lower(const ExecutableGraph& graph, std::size_t profile_code_count,
                                               std::optional<std::vector<compiler::LoweredTileProgram>> programs);

// The same with the phases held apart from the graph, whose own phases are
// not read: the relocation retry's copy of the graph shares the caller's.
Result<CheckedGraph, DynError> check_and_lower(const ExecutableGraph& graph, std::span<const compiler::Phase> phases,
                                               std::size_t profile_code_count,
                                               std::optional<std::vector<compiler::LoweredTileProgram>> programs);

}  // namespace ipu::runtime::packaging
