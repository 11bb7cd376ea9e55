/*
 * Builds the memory profile of an executable graph: for each logical tile, every region it holds,
 * which is its own allocations plus the staging buffers of exchange transfers it receives, each
 * with a category and a readable name. A name comes first from bindings whose address range
 * overlaps the allocation (TileBindingRanges, which must be sealed before it is queried), then
 * from the command writing that tensor on that tile (CommandOutputNames), then from the allocation
 * kind and the next phase's commands (PhaseTileIndex). Tiles are built independently in parallel,
 * and each tile's regions end up sorted by address.
 */
#include "ipu/runtime/profile/memory_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "ipu/exchange/topology.hpp"
#include "ipu/support/parallel.hpp"
#include "ipu/support/tile_memory.hpp"
#include "../tile_buckets.hpp"

namespace ipu::runtime {

using compiler::Allocation;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::KernelCommand;
using compiler::TensorId;
using package::MemoryRegion;

namespace {

// Uses the command's "label" metadata when present, else its kernel name.
std::string label_or_kernel(const KernelCommand& c) {
  const auto it = c.metadata.find("label");
  return it != c.metadata.end() ? it->second : c.key.kernel;
}

// Any kind that is neither home nor home alias counts as exchange staging.
std::string_view category_of(const compiler::AllocationKind& kind) {
  if (kind.is_home()) return "home";
  if (kind.is_home_alias()) return "home_alias";
  return "exchange_staging";
}

// A slice's range: its length capped at 32 bits, its end saturating.
std::pair<std::uint32_t, std::uint32_t> slice_range(const package::BindingSlice& slice) {
  // Capping the end stops a wrap: a tile address of 0x70000 with a huge length gives the range
  // [0x70000, UINT32_MAX) instead of a small end.
  const std::uint64_t length = std::min<std::uint64_t>(slice.length, UINT32_MAX);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{slice.tile_address} + length, UINT32_MAX);
  return {slice.tile_address, static_cast<std::uint32_t>(end)};
}

// A staged transfer received by a tile, as its region is made.
struct StagedTransfer {
  std::uint64_t phase;
  const compiler::ExchangeTransfer* transfer;
};

// Keeps each staged transfer of each exchange phase, tagged with that phase's index, in schedule
// order; compute phases are skipped. The pointers point into `phases`, so the phases must outlive
// the result.
std::vector<StagedTransfer> staged_transfers(std::span<const compiler::Phase> phases) {
  std::vector<StagedTransfer> out;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const ExchangePhase* e = phases[p].exchange();
    if (e == nullptr) continue;
    for (const compiler::ExchangeTransfer& t : e->transfers) {
      if (t.staging) out.push_back({p, &t});
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding ranges

void TileBindingRanges::add(std::uint32_t start, std::uint32_t end, std::string_view name) {
  // Ranges are appended unsorted; seal must run before overlapping is called.
  ranges_.push_back({start, end, name});
}

// After sorting, max_end_[i] is the largest end among ranges 0..i. It never decreases, which is
// what lets overlapping stop its backward walk early.
void TileBindingRanges::seal() {
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  max_end_.resize(ranges_.size());
  std::uint32_t running = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) max_end_[i] = running = std::max(running, ranges_[i].end);
}

std::vector<std::string_view> TileBindingRanges::overlapping(std::uint32_t start, std::uint32_t end) const {
  std::vector<std::string_view> names;
  // Ranges starting before `end`, walked back while some range at or before
  // the current one still ends above `start`.
  std::size_t i = static_cast<std::size_t>(
      std::partition_point(ranges_.begin(), ranges_.end(), [&](const Range& r) { return r.start < end; }) -
      ranges_.begin());
  // With ranges [0,10), [5,8), [20,30), max_end_ is 10, 10, 30. A query of [6,7) starts at i = 2
  // and takes [5,8) and then [0,10). A query of [12,15) stops at once because max_end_[1] = 10 is
  // not above 12. Names come out in descending start order, and duplicates are possible.
  while (i > 0 && max_end_[i - 1] > start) {
    --i;
    if (ranges_[i].end > start) names.push_back(ranges_[i].name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Command output names

CommandOutputNames::CommandOutputNames(std::span<const compiler::Phase> phases) {
  // Records (tile, output tensor, command) for every compute command; the pointers point into
  // `phases`.
  for (const compiler::Phase& phase : phases) {
    if (const ComputePhase* c = phase.compute()) {
      for (const KernelCommand& command : c->commands) entries_.push_back({command.tile, command.output, &command});
    }
  }
  // Stable: among commands with one key the first in schedule order stays first.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.tile, a.tensor) < std::tie(b.tile, b.tensor);
  });
  // std::unique keeps the first entry of each equal run, which after the stable sort is the
  // earliest scheduled writer of that tensor on that tile.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.tile == b.tile && a.tensor == b.tensor; }),
                 entries_.end());
}

// Binary search over entries sorted by (tile, tensor); std::nullopt when no command on that tile
// writes the tensor.
std::optional<std::string> CommandOutputNames::name(std::uint16_t tile, TensorId tensor) const {
  const auto it = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return std::tie(e.tile, e.tensor) < std::tie(tile, tensor);
  });
  if (it == entries_.end() || it->tile != tile || it->tensor != tensor) return std::nullopt;
  const KernelCommand& c = *it->command;
  // A gemm_ kernel carrying both block coordinates is named by its block, e.g. "GEMM accumulator
  // block (1, 2)"; otherwise the name falls through to the generic one.
  if (c.key.kernel.starts_with("gemm_")) {
    const auto row = c.metadata.find("output_block_row");
    const auto column = c.metadata.find("output_block_column");
    if (row != c.metadata.end() && column != c.metadata.end()) {
      return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
    }
  }
  return fmt::format("output of {}", label_or_kernel(c));
}

// ---------------------------------------------------------------------------
// Region names and the profile

std::string allocation_profile_name(const PhaseTileIndex& phases, const Allocation& allocation,
                                    std::vector<std::string_view> overlapping_bindings,
                                    const CommandOutputNames& outputs) {
  // Overlapping bindings win. They are sorted and deduplicated, so {"w", "b", "w"} becomes "b, w".
  if (!overlapping_bindings.empty()) {
    std::sort(overlapping_bindings.begin(), overlapping_bindings.end());
    overlapping_bindings.erase(std::unique(overlapping_bindings.begin(), overlapping_bindings.end()),
                               overlapping_bindings.end());
    return fmt::format("{}", fmt::join(overlapping_bindings, ", "));
  }
  if (auto name = outputs.name(allocation.tile, allocation.tensor)) return std::move(*name);

  const compiler::AllocationKind& kind = allocation.kind;
  if (kind.is_home()) return fmt::format("tensor {} home", allocation.tensor);
  if (kind.is_home_alias()) return fmt::format("tensor {} alias of {}", allocation.tensor, kind.source());

  // Only staging allocations reach here. The name comes from the first command of the next phase
  // on this tile that reads the tensor, if that phase is compute.
  const std::uint64_t p = kind.phase();
  const std::size_t count = phases.phases().size();
  // `count > 0` keeps `count - 1` from wrapping, and `p < count - 1` ensures phase p + 1 exists.
  if (count > 0 && p < count - 1 && phases.phases()[p + 1].is_compute()) {
    const auto& commands = phases.phases()[p + 1].compute()->commands;
    for (const std::uint32_t i : phases.commands_on(p + 1, allocation.tile)) {
      const KernelCommand& c = commands[i];
      if (std::find(c.inputs.begin(), c.inputs.end(), allocation.tensor) != c.inputs.end()) {
        return fmt::format("input to {}", label_or_kernel(c));
      }
    }
  }
  // Fallback when the next phase is not compute, or no command on this tile there reads the
  // tensor.
  return fmt::format("tensor {} staging for phase {}", allocation.tensor, p);
}

Result<package::MemoryProfile, DynError> allocator_memory_profile(const ExecutableGraph& graph) {
  const exchange::Topology topology = exchange::Topology::c600();
  const compiler::Schedule& schedule = graph.schedule;
  // A schedule with more tiles than the topology has is rejected before any tile is mapped.
  if (schedule.tiles > topology.size()) {
    return unexpected(DynError(exchange::ExchangeError::tile(static_cast<std::uint16_t>(topology.size()))));
  }

  // Binding ranges per physical tile. A slice on a tile the topology does
  // not have holds no allocation of the graph: it names nothing.
  std::vector<TileBindingRanges> bindings(topology.size());
  // All four binding lists contribute ranges, filed under the tile recorded in each slice.
  for (const auto* list : {&graph.resident_bindings, &graph.input_bindings, &graph.output_bindings,
                           &graph.diagnostic_bindings}) {
    for (const package::Binding& binding : *list) {
      for (const package::BindingSlice& slice : binding.slices) {
        if (slice.tile >= bindings.size()) continue;
        const auto [start, end] = slice_range(slice);
        bindings[slice.tile].add(start, end, binding.name);
      }
    }
  }
  // Every tile's ranges are sealed before the parallel tile pass, which only reads them.
  for (TileBindingRanges& ranges : bindings) ranges.seal();

  const CommandOutputNames outputs(schedule.phases);
  const PhaseTileIndex phases(schedule.phases);
  const auto& allocations = schedule.allocations;
  // Allocation indices grouped by tile, so each tile's pass visits only its own allocations.
  const detail::TileBuckets allocations_by_tile(allocations.size(), detail::kTileNumbers,
                                                [&](std::size_t i) { return allocations[i].tile; });
  const std::vector<StagedTransfer> staged = staged_transfers(schedule.phases);
  const detail::TileBuckets staged_by_tile(staged.size(), detail::kTileNumbers,
                                           [&](std::size_t i) { return staged[i].transfer->destination; });

  // Tiles are independent: each is made on the pool and kept in tile order.
  struct Never {};
  // The per-tile body never returns an error, so the result is unwrapped with value() below
  // without a check.
  auto tiles = parallel_map(schedule.tiles, [&](std::size_t logical) -> Result<package::TileMemory, Never> {
    const auto tile = static_cast<std::uint16_t>(logical);
    // Binding ranges are looked up by this physical tile number, not the logical one.
    const std::uint16_t physical = topology[tile];
    package::TileMemory memory;
    memory.logical_tile = tile;
    memory.physical_tile = physical;
    const auto own = allocations_by_tile[tile];
    const auto received = staged_by_tile[tile];
    memory.regions.reserve(own.size() + received.size());
    for (const std::uint32_t i : own) {
      const Allocation& a = allocations[i];
      // The overlap query uses the allocation's address range [address, end_address()).
      memory.regions.push_back(MemoryRegion{
          a.tensor, std::string(category_of(a.kind)),
          allocation_profile_name(phases, a, bindings[physical].overlapping(a.address, a.end_address()), outputs),
          a.start, a.end, a.address, a.bytes});
    }
    for (const std::uint32_t i : received) {
      const compiler::ExchangeTransfer& t = *staged[i].transfer;
      // A received staging buffer lives for one phase only, from the transfer's phase to the next,
      // at the transfer's staging address.
      memory.regions.push_back(MemoryRegion{t.tensor, "exchange_staging",
                                            fmt::format("exchange staging tensor {}", t.tensor), staged[i].phase,
                                            staged[i].phase + 1, *t.staging, t.bytes});
    }
    // Stable sort: regions at one address appear in phase order, and exact ties keep own
    // allocations ahead of received ones.
    std::stable_sort(memory.regions.begin(), memory.regions.end(), [](const MemoryRegion& a, const MemoryRegion& b) {
      return std::tie(a.address, a.first_phase, a.last_phase) < std::tie(b.address, b.first_phase, b.last_phase);
    });
    return memory;
  });

  package::MemoryProfile profile;
  profile.memory_base = tile_memory::kBase;
  profile.memory_size = tile_memory::kSize;
  profile.tiles = std::move(tiles).value();
  return profile;
}

}  // namespace ipu::runtime
