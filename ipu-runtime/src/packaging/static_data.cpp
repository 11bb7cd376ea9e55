// Runtime state blocks and host-plan objects placed, host plans relocated.
#include "ipu/runtime/packaging/static_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <map>
#include <utility>

#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {
namespace {

// The runtime state block is 8-aligned.
constexpr std::uint32_t kStateAlignment = 8;

using Relocation = std::map<std::uint32_t, std::uint32_t>;

// Entries from placed overwrite existing ones with the same provisional address.
void merge_placements(Relocation& into, const Relocation& placed) {
  for (const auto& [from, to] : placed) into.insert_or_assign(from, to);
}

AddressIntervals concat(std::initializer_list<std::span<const AddressInterval>> lists) {
  AddressIntervals out;
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// "[(start, end), ...]" in decimal.
std::string debug_ranges(std::span<const AddressInterval> ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out += fmt::format("{}({}, {})", i == 0 ? "" : ", ", ranges[i].first, ranges[i].second);
  }
  return out + "]";
}

// Logs only at Info level; the plan figures are added only when the tile has at least one phase.
void report_tile_zero(const TileHostPlans& plans, const PlacedStaticData& placed) {
  if (!log::enabled(kLogTarget, log::Level::Info)) return;
  std::vector<log::Field> fields{{"ranges", debug_ranges(placed.placed_ranges)}};
  if (plans.phase_count > 0) {
    fields.emplace_back("first_plan", hex(plans.program_address(0)));
    if (const HostPacketCopy copy = plans.packet_copy(0); copy.present != 0) {
      fields.emplace_back("first_packet", hex(copy.descriptor_address));
    }
    if (const auto table = plans.run_table(0)) fields.emplace_back("first_run_table", hex(*table));
  }
  fields.emplace_back("completion", hex(placed.runtime_state_base));
  // The static runtime's worker data lies this far into the block.
  fields.emplace_back("worker_sync", hex(placed.runtime_state_base + kWorkerStateOffset));
  log::emit(log::Level::Info, kLogTarget, "packed segmented host runtime", std::move(fields));
}

// With no plans both figures fall back to kPlanRegionBase.
void report_plan_ends(std::span<const TileHostPlans> plans) {
  if (!log::enabled(kLogTarget, log::Level::Debug)) return;
  std::uint32_t lowest = kPlanRegionBase, highest = kPlanRegionBase;
  if (!plans.empty()) {
    const auto [lo, hi] = std::minmax_element(plans.begin(), plans.end(),
                                              [](const auto& a, const auto& b) { return a.end < b.end; });
    lowest = lo->end;
    highest = hi->end;
  }
  log::emit(log::Level::Debug, kLogTarget, "packed host exchange plans",
            {{"minimum_end", hex(lowest)}, {"maximum_end", hex(highest)}});
}

}  // namespace

// Order matters: host phase programs are packed first into executable regions, runtime state
// blocks next outside interleaved memory and away from executable granules, then the remaining
// data wherever space is free; each stage reserves what earlier stages took. The
// provisional-to-placed map then relocates the host plans, and plans.start and plans.end are reset
// to the span of all placed ranges.
Result<PlacedStaticData, DynError> place_static_data_for_tile(TileHostPlans& plans,
                                                              std::span<const AddressInterval> tile_intervals,
                                                              std::uint16_t tile, std::uint32_t plan_end,
                                                              std::uint32_t program_size,
                                                              const ExecutablePlacement& placement) {
  // The state block's provisional address is plans.end rounded up to 8, e.g. 0x1234 becomes
  // 0x1238; it serves only as a key until relocation.
  const std::optional<std::uint32_t> state = placement::round_up(plans.end, kStateAlignment);
  std::uint32_t state_end = 0;
  if (!state || !checked_add(*state, kRuntimeStateBytes, state_end)) {
    return unexpected(DynError::message("static host runtime address overflow"));
  }
  // Listing the block among the state ranges lets it be packed and relocated like any other state
  // object.
  plans.state_ranges.emplace_back(*state, state_end);

  // Host phase programs may also fill the rest of the program's granules.
  std::uint32_t tail = 0;
  // tail is where the program's bytes end inside its placement; [tail, program end) is offered as
  // the extra gap.
  if (!checked_add(placement.program.first, program_size, tail)) {
    return unexpected(DynError::message("generated program tail overflow"));
  }
  const ExecutablePacking executables =
      IPU_TRY(pack_executable_objects_for_tile(tile_intervals, tile, plan_end, plans.program_ranges,
                                               {placement.program, placement.image}, {tail, placement.program.second}));
  // Copied so that later stages can add their placements to it.
  Relocation relocation = executables.placements;

  const AddressInterval fixed[] = {placement.program, placement.image};
  const PackedObjects states = IPU_TRY(pack_data_objects_for_tile(
      tile_intervals, tile, plan_end, plans.state_ranges, false, concat({executables.executable_regions, fixed})));
  merge_placements(relocation, states.placements);
  AddressIntervals placed = concat({states.occupied, executables.occupied});

  // Static data may use interleaved memory and must avoid the state blocks and executable bytes
  // already placed.
  const PackedObjects data =
      IPU_TRY(pack_data_objects_for_tile(tile_intervals, tile, plan_end, plans.data_ranges, true,
                                         concat({placed, executables.executable_regions, fixed})));
  merge_placements(relocation, data.placements);
  placed.insert(placed.end(), data.occupied.begin(), data.occupied.end());
  // Sorted so the front holds the lowest start; the maximum end is still found by a scan because a
  // later-starting range may end earlier.
  std::sort(placed.begin(), placed.end());

  // A provisional address with no placement is an error rather than being left unrelocated.
  const auto placed_address = [&](std::uint32_t provisional) -> Result<std::uint32_t, DynError> {
    const auto it = relocation.find(provisional);
    if (it == relocation.end()) {
      return unexpected(DynError::format("missing relocation for static object 0x{:x}", provisional));
    }
    return it->second;
  };
  IPU_TRY_VOID(relocate_host_plans(plans, placed_address));
  PlacedStaticData out;
  // Looked up like any other state object, since its range was packed among plans.state_ranges.
  out.runtime_state_base = IPU_TRY(placed_address(*state));
  plans.start = placed.empty() ? 0 : placed.front().first;
  plans.end = 0;
  for (const AddressInterval& range : placed) plans.end = std::max(plans.end, range.second);
  out.placed_ranges = std::move(placed);
  return out;
}

// plans, exchanges, program_sizes and placements are indexed by program position, tile_intervals
// by the program's tile number; tiles are placed in parallel and a failure is returned.
Result<std::vector<PlacedStaticData>, DynError> place_static_data(std::span<TileHostPlans> plans,
                                                                  std::span<const compiler::LoweredTileProgram> programs,
                                                                  std::span<const AddressIntervals> tile_intervals,
                                                                  std::span<const TileExchangePlans> exchanges,
                                                                  std::span<const std::uint32_t> program_sizes,
                                                                  std::span<const ExecutablePlacement> placements) {
  std::vector<PlacedStaticData> placed = IPU_TRY(parallel_map(programs.size(), [&](std::size_t i) {
    const std::uint16_t tile = programs[i].tile;
    return place_static_data_for_tile(plans[i], tile_intervals[tile], tile, exchanges[i].plan_end, program_sizes[i],
                                      placements[i]);
  }));
  // Reports at most one program: the first whose tile is 0.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].tile == 0) {
      report_tile_zero(plans[i], placed[i]);
      break;
    }
  }
  report_plan_ends(plans);
  return placed;
}

}  // namespace ipu::runtime::packaging
