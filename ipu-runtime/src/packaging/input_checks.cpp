// Topology, resident slices, allocation validation, lowering, tile
// intervals and the exchange launch count.
#include "ipu/runtime/packaging/input_checks.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {
namespace {

using compiler::Allocation;

// [start, running maximum of the ends so far) of one physical tile's
// permanent allocations, by start.
struct PermanentIntervals {
  std::vector<AddressInterval> by_start;

  void close() {
    std::sort(by_start.begin(), by_start.end(),
              [](const AddressInterval& a, const AddressInterval& b) { return a.first < b.first; });
    std::uint32_t furthest = 0;
    for (AddressInterval& iv : by_start) iv.second = furthest = std::max(furthest, iv.second);
  }

  // Some allocation starts at or before `start` and ends at or after `end`.
  bool covers(std::uint32_t start, std::uint32_t end) const {
    const auto after = std::upper_bound(by_start.begin(), by_start.end(), start,
                                        [](std::uint32_t s, const AddressInterval& iv) { return s < iv.first; });
    return after != by_start.begin() && std::prev(after)->second >= end;
  }
};

}  // namespace

// The schedule must cover exactly as many tiles as the topology reports; a schedule with more or
// fewer tiles is rejected before any allocation is looked at.
Result<void, DynError> check_tile_count(const compiler::Schedule& schedule, const exchange::Topology& topology) {
  if (topology.size() != schedule.tiles) {
    return unexpected(DynError::message("the direct C600 runtime requires a schedule for every discovered tile"));
  }
  return {};
}

Result<void, DynError> check_resident_slices(const ExecutableGraph& graph, const exchange::Topology& topology) {
  const compiler::Schedule& schedule = graph.schedule;
  // The intervals are grouped by the physical tile that topology[a.tile] maps each allocation's
  // tile to, because binding slices name physical tiles.
  std::vector<PermanentIntervals> by_physical(topology.size());
  for (const Allocation& a : schedule.allocations) {
    // Only home allocations that are permanent can back a resident binding; every other allocation
    // is skipped, so it is neither bounds-checked nor overflow-checked here.
    if (!a.kind.is_home() || !a.permanent()) continue;
    if (a.tile >= schedule.tiles || a.tile >= topology.size()) {
      return unexpected(exchange::ExchangeError::tile(a.tile));
    }
    std::uint32_t end = 0;
    // The end is computed with checked_add so that an address plus size past 32 bits fails instead
    // of wrapping into a small end that could falsely cover a slice.
    if (!checked_add(a.address, a.bytes, end)) {
      return unexpected(DynError::message("resident allocation address overflow"));
    }
    by_physical[topology[a.tile]].by_start.emplace_back(a.address, end);
  }
  // Every tile's list is sorted and given running-maximum ends before the covers queries below,
  // which rely on that order.
  for (PermanentIntervals& tile : by_physical) tile.close();

  for (const package::Binding& binding : graph.resident_bindings) {
    for (const package::BindingSlice& slice : binding.slices) {
      // The slice length is narrowed to 32 bits first; a length that does not fit fails through
      // IPU_TRY.
      const std::uint32_t length = IPU_TRY(checked_cast<std::uint32_t>(slice.length));
      std::uint32_t end = 0;
      if (!checked_add(slice.tile_address, length, end)) {
        return unexpected(DynError::message("resident host binding address overflow"));
      }
      // A slice is covered only if a single permanent allocation spans all of it. A slice tile
      // outside the topology is reported as uncovered rather than indexed.
      const bool covered = slice.tile < by_physical.size() && by_physical[slice.tile].covers(slice.tile_address, end);
      if (!covered) {
        return unexpected(DynError::format(
            "resident host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} has no permanent allocation",
            binding.name, slice.tile, slice.tile_address, end));
      }
    }
  }
  return {};
}

Result<std::vector<AddressIntervals>, DynError> tile_allocation_intervals(const compiler::Schedule& schedule) {
  // Both checks in allocation order: the first failing allocation names the
  // failure.
  std::vector<std::size_t> counts(schedule.tiles, 0);
  // The first pass validates every allocation and counts them per tile. The second pass can then
  // reserve exact sizes and add a.address + a.bytes unchecked, since no sum overflowed.
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= schedule.tiles) {
      return unexpected(DynError::message("allocation tile exceeds schedule tile count"));
    }
    std::uint32_t end = 0;
    if (!checked_add(a.address, a.bytes, end)) return unexpected(DynError::message("allocation address overflow"));
    ++counts[a.tile];
  }
  std::vector<AddressIntervals> intervals(schedule.tiles);
  for (std::size_t t = 0; t < intervals.size(); ++t) intervals[t].reserve(counts[t]);
  // Intervals stay in allocation order within each tile; they are neither sorted nor merged here.
  for (const Allocation& a : schedule.allocations) intervals[a.tile].emplace_back(a.address, a.address + a.bytes);
  return intervals;
}

// Every tile program must launch the same number of exchange steps, and that shared count is the
// result. An empty span gives 0.
Result<std::size_t, DynError> exchange_launch_count(std::span<const compiler::LoweredTileProgram> programs) {
  const auto launches = [](const compiler::LoweredTileProgram& p) {
    return static_cast<std::size_t>(std::count_if(p.steps.begin(), p.steps.end(), [](const auto& step) {
      return std::holds_alternative<compiler::ExchangeStep>(step);
    }));
  };
  if (programs.empty()) return std::size_t{0};
  const std::size_t count = launches(programs.front());
  // The first program sets the count, so only the rest are compared against it.
  for (const compiler::LoweredTileProgram& p : programs.subspan(1)) {
    if (launches(p) != count) {
      return unexpected(DynError::message("per-tile programs disagree on exchange launch count"));
    }
  }
  return count;
}

// Each compute step's command is replaced by a fresh one that copies only the input addresses,
// args, kernel key, phase and output address; every other field is default-constructed. Each
// parallel task touches only programs[i]. The Never error type means a task cannot fail, so the
// result is discarded.
void slim_compute_commands(std::span<compiler::LoweredTileProgram> programs) {
  struct Never {};
  (void)parallel_map(programs.size(), [&](std::size_t i) -> Result<bool, Never> {
    for (compiler::LoweredTileStep& step : programs[i].steps) {
      auto* compute = std::get_if<compiler::ComputeStep>(&step);
      if (compute == nullptr) continue;
      const compiler::LoweredComputeCommand& full = *compute->command;
      auto slim = std::make_unique<compiler::LoweredComputeCommand>();
      slim->input_addresses = full.input_addresses;
      slim->args = full.args;
      slim->key.kernel = full.key.kernel;
      slim->phase = full.phase;
      slim->output_address = full.output_address;
      compute->command = std::move(slim);
    }
    return true;
  });
}

// This overload uses the schedule's own phases.
Result<CheckedGraph, DynError> check_and_lower(const ExecutableGraph& graph, std::size_t profile_code_count,
                                               std::optional<std::vector<compiler::LoweredTileProgram>> programs) {
  return check_and_lower(graph, graph.schedule.phases, profile_code_count, std::move(programs));
}

Result<CheckedGraph, DynError> check_and_lower(const ExecutableGraph& graph, std::span<const compiler::Phase> phases,
                                               std::size_t profile_code_count,
                                               std::optional<std::vector<compiler::LoweredTileProgram>> programs) {
  CheckedGraph out;
  // The topology is always c600, whatever the graph holds.
  out.topology = exchange::Topology::c600();
  IPU_TRY_VOID(check_tile_count(graph.schedule, out.topology));
  IPU_TRY_VOID(check_resident_slices(graph, out.topology));
  // The given phases are paired with the graph's allocations and tile count, so a caller can
  // validate and lower against phases other than graph.schedule.phases.
  const compiler::ScheduleParts parts{phases, graph.schedule.allocations, graph.schedule.tiles};
  if (auto valid = compiler::validate_allocations(parts); !valid) return unexpected(DynError(std::move(valid).error()));
  // Supplied programs are taken as they are and only slimmed; otherwise they are lowered from the
  // schedule parts with CodeGeneration detail.
  if (programs) {
    out.programs = std::move(*programs);
    slim_compute_commands(out.programs);
  } else {
    auto lowered = compiler::lower_tile_programs(parts, out.topology, compiler::LoweredCommandDetail::CodeGeneration);
    if (!lowered) return unexpected(DynError(std::move(lowered).error()));
    out.programs = std::move(lowered).value();
  }
  // A profile code count of zero means no profiling and skips the check; any other count must
  // equal the number of tile programs.
  if (profile_code_count != 0 && profile_code_count != out.programs.size()) {
    return unexpected(DynError::message("profile layout tile count differs from schedule"));
  }
  // The tile intervals come from graph.schedule's allocations, independent of the phases argument.
  out.tile_intervals = IPU_TRY(tile_allocation_intervals(graph.schedule));
  out.launch_count = IPU_TRY(exchange_launch_count(out.programs));
  return out;
}

}  // namespace ipu::runtime::packaging
