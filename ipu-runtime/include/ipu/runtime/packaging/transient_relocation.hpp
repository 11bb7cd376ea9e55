// Room for each tile's two executables (the generated program with its
// executable host-plan objects, and the linked image) below 0x80000, and the
// move of transient tensors out of their way.
//
// The packaging driver measures every tile on the pool with
// `measure_executables_for_tile`. When a tile has no room (and the attempt
// may retry) it measures again with `measure_executables_ignoring_allocations`,
// calls `relocate_transient_allocations_for_executables` on a clone of the
// graph with those placements and packages the clone once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

namespace transient_relocation {

// Moved tensors go into ordinary high memory, 32-aligned, lowest first.
inline constexpr std::uint32_t kArenaBase = 0x88000;
inline constexpr std::uint32_t kArenaLimit = 0xE8000;
inline constexpr std::uint32_t kAlignment = 32;
// A failed measurement lists at most this many allocations in the way.
inline constexpr std::size_t kReportedAllocations = 24;

}  // namespace transient_relocation

// One tile's measured executables, each whole 16 KiB granules, and the
// tile's exchange-plan region, which no tensor may share either.
struct ExecutablePlacement {
  AddressInterval program;  // the generated program and its executable host-plan objects
  AddressInterval image;    // the linked image
  AddressInterval plans{};  // [0x58000, plan_end)

  bool operator==(const ExecutablePlacement&) const = default;
};

// One moved allocation.
struct TransientRelocation {
  compiler::TensorId tensor = 0;
  std::uint32_t old_start = 0;  // the bytes before the move: [old_start, old_end)
  std::uint32_t old_end = 0;
  std::uint16_t tile = 0;  // logical
  std::uint32_t new_address = 0;
  // The allocation's live phases [start_phase, end_phase): what lives in its
  // bytes, and so what moves with it.
  std::uint64_t start_phase = 0;
  std::uint64_t end_phase = 0;

  bool operator==(const TransientRelocation&) const = default;
};

// Places the executable size (program plus executable host-plan objects) and
// the image length in the tile's executable gaps around its allocation
// intervals and its plan region [0x58000, plan_end). On failure the message
// also lists the allocations (of at least one byte) whose granules lie in
// [round_up(plan_end, 0x4000), 0x80000), by address, at most 24 of them.
// When the executables fit but a tensor the relocation may move (see
// `relocate_transient_allocations_for_executables`) lies in the plan region,
// fails naming the lowest such tensor, so that the retry moves it: the plans
// are loaded there and stay for the whole run. Any other allocation there is
// left to the final check of the static runtime.
// `allocations` must hold every allocation of the tile (the whole graph's
// list will do); it is read only when an interval meets the plan region or
// the executables do not fit.
Result<ExecutablePlacement, DynError> measure_executables_for_tile(std::uint16_t tile, std::uint32_t plan_end,
                                                                   std::uint32_t executable_size,
                                                                   std::uint64_t image_length,
                                                                   std::span<const AddressInterval> tile_intervals,
                                                                   std::span<const compiler::Allocation> allocations);

// The same as if the tile held no tensors.
Result<ExecutablePlacement, DynError> measure_executables_ignoring_allocations(std::uint16_t tile,
                                                                               std::uint32_t plan_end,
                                                                               std::uint32_t executable_size,
                                                                               std::uint64_t image_length);

// Moves every transient `Home` allocation (closed end, at least one byte)
// whose granules overlap its tile's measured program or image, or whose bytes
// overlap its tile's plan region (`measured[t]` is logical tile t's), to the
// lowest free 32-aligned place in
// [0x88000, 0xE8000), largest first (equal sizes in allocation order). What
// lives in a moved tensor's bytes moves with it: aliases inside it, and the
// initial buffers and host binding slices it holds whole at the moment they
// are transferred (phase 0 for initial buffers, resident and input slices;
// the last phase for output and diagnostic slices). A slice or buffer such a
// tensor only partly holds fails, naming it. Then validates the changed
// schedule. Returns the number of moved allocations; on failure the graph is
// left partly changed.
Result<std::size_t, DynError> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const exchange::Topology& topology, std::span<const ExecutablePlacement> measured);

// The same with the graph's phases held apart (their count places the
// output slices; validation names the commands of clashing tensors): the
// retry's copy of the graph shares the caller's phases.
Result<std::size_t, DynError> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, std::span<const compiler::Phase> phases, const exchange::Topology& topology,
    std::span<const ExecutablePlacement> measured);

}  // namespace ipu::runtime
