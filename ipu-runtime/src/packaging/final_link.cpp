// Final links, the largest-program report, the runtime range check and the
// completion tile.
#include "ipu/runtime/packaging/final_link.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <utility>

#include "../tile_buckets.hpp"
#include "ipu/runtime/packaging/template_storage.hpp"
#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {
namespace {

// An inverted or empty interval counts as zero bytes, so {0x100, 0x80} gives 0 instead of wrapping
// to a huge unsigned length.
std::uint32_t length_of(const AddressInterval& iv) { return iv.second > iv.first ? iv.second - iv.first : 0; }

// Sums the lengths of the placed host ranges. The report prints this sum as
// host_plan_and_state_bytes, and it counts any overlapping ranges twice.
std::uint32_t placed_bytes(std::span<const AddressInterval> ranges) {
  std::uint32_t total = 0;
  for (const AddressInterval& r : ranges) total += length_of(r);
  return total;
}

// Produces a bracketed list such as ["a", "b"]: each name goes through debug_quoted, and every
// name after the first is preceded by ", ".
std::string debug_names(std::span<const static_codegen::StaticTemplatePlan> templates) {
  std::string out = "[";
  for (std::size_t i = 0; i < templates.size(); ++i) out += (i == 0 ? "" : ", ") + debug_quoted(templates[i].name);
  return out + "]";
}

}  // namespace

// Gathers everything the tile already reserves into one list: placed host ranges, then template
// storage, then the generated program [program_base, program_base + program_length). It hands that
// list, with the tile's intervals and plan end, to executable_regions_for_tile, which derives the
// regions left for the executable. The overflow check rejects a program whose end would wrap, for
// example base 0xFFFFFF00 with length 0x200.
Result<AddressIntervals, DynError> final_executable_regions(std::span<const AddressInterval> tile_intervals,
                                                            std::uint32_t plan_end,
                                                            std::span<const AddressInterval> placed_ranges,
                                                            std::span<const AddressInterval> template_storage,
                                                            std::uint32_t program_base, std::uint32_t program_length) {
  std::uint32_t program_end = 0;
  if (!checked_add(program_base, program_length, program_end)) {
    return unexpected(DynError::message("generated program address overflow"));
  }
  AddressIntervals reserved(placed_ranges.begin(), placed_ranges.end());
  reserved.insert(reserved.end(), template_storage.begin(), template_storage.end());
  reserved.emplace_back(program_base, program_end);
  return executable_regions_for_tile(tile_intervals, plan_end, reserved);
}

// Links one image per distinct pair of (region list, root-list index), so tiles that agree on both
// share an image. of_tile[i] is the image index for tile i. For example, if tiles 0 and 2 have
// equal regions and roots and tile 1 differs, two images are linked and of_tile becomes {0, 1, 0}.
Result<FinalLinks, DynError> link_final_images(const elf::LinkInputs& inputs, std::span<const AddressIntervals> regions,
                                               const LinkRoots& roots) {
  FinalLinks out;
  out.of_tile.reserve(regions.size());
  // The value stored for a new key is out.images.size() at the moment of insertion. The push_back
  // below then gives the new image exactly that index.
  absl::flat_hash_map<std::pair<AddressIntervals, std::size_t>, std::size_t> linked;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto [it, inserted] = linked.try_emplace(std::pair(regions[i], roots.of_tile[i]), out.images.size());
    if (inserted) {
      // Only reached for a pair seen for the first time. An empty region list fails the whole call
      // before any link is attempted for it.
      if (regions[i].empty()) return unexpected(DynError::message("tile has no executable region"));
      elf::LinkOptions options;
      for (const AddressInterval& r : regions[i]) options.regions.push_back({r.first, r.second});
      options.entry = std::string(static_codegen::kStartSymbol);
      options.retained = roots.lists[roots.of_tile[i]];
      // The image is based at the start of the tile's first region, with kStartSymbol as its entry
      // and the tile's root list kept by the linker.
      options.base = regions[i].front().first;
      auto image = elf::link(inputs, options);
      if (!image) return unexpected(DynError(std::move(image).error()));
      out.images.push_back(std::move(image).value());
    }
    // it points at either the new or the existing entry, so each tile records its shared image
    // index either way.
    out.of_tile.push_back(it->second);
  }
  return out;
}

// Returns at once when there are no programs or Info logging is off, so the step-size count below
// is only computed when the report will be emitted.
void report_largest_program(std::span<const compiler::LoweredTileProgram> programs,
                            std::span<const TileExchangePlans> exchanges,
                            std::span<const std::uint32_t> program_lengths, std::span<const std::uint64_t> image_bytes,
                            std::span<const PlacedStaticData> placed) {
  if (programs.empty() || !log::enabled(kLogTarget, log::Level::Info)) return;
  std::size_t t = 0;
  // Picks the tile with the largest program length. Because the comparison is >=, ties go to the
  // later index: lengths {40, 90, 90} pick index 2.
  for (std::size_t i = 1; i < program_lengths.size(); ++i) t = program_lengths[i] >= program_lengths[t] ? i : t;
  const TileExchangePlans& plans = exchanges[t];
  const std::uint32_t generated = program_lengths[t];
  // Bytes the exchange plans use above kPlanRegionBase on this tile.
  const std::uint32_t plan_bytes = plans.plan_end - kPlanRegionBase;
  const std::uint32_t host_bytes = placed_bytes(placed[t].placed_ranges);
  // Without static templates the report breaks the generated code into exchange, compute and
  // fused-run bytes; with templates it reports template names, instance counts and record bytes
  // instead.
  if (plans.templates.empty()) {
    const static_codegen::StepCodeSize size = static_codegen::step_code_size(programs[t], plans.runs);
    const std::uint64_t counted = size.exchange_bytes + size.compute_bytes + size.run_bytes;
    // generated_host_and_control_bytes is the part of the generated length that the three counted
    // categories do not explain. It is clamped to 0 when the counted bytes exceed the generated
    // length.
    log::emit(log::Level::Info, kLogTarget, "largest generated tile program breakdown",
              {{"logical_tile", programs[t].tile},
               {"generated_bytes", generated},
               {"generated_exchange_bytes", size.exchange_bytes},
               {"generated_compute_bytes", size.compute_bytes},
               {"generated_unrolled_compute_calls", size.compute_steps},
               {"generated_fused_compute_calls", size.run_pairs},
               {"generated_compute_argument_words", size.compute_arguments},
               {"generated_fused_run_bytes", size.run_bytes},
               {"generated_fused_runs", plans.runs.size()},
               {"generated_host_and_control_bytes", generated > counted ? generated - counted : 0},
               {"support_image_bytes", image_bytes[t]},
               {"exchange_plan_bytes", plan_bytes},
               {"host_plan_and_state_bytes", host_bytes}});
    return;
  }
  // Each record of a template plan counts as one instance.
  std::uint64_t instances = 0;
  for (const auto& plan : plans.templates) instances += plan.records.size();
  log::emit(log::Level::Info, kLogTarget, "largest generated tile program uses static templates",
            {{"logical_tile", programs[t].tile},
             {"generated_bytes", generated},
             {"template_names", debug_names(plans.templates)},
             {"template_instances", instances},
             {"template_record_bytes", template_record_bytes(plans.templates)},
             {"support_image_bytes", image_bytes[t]},
             {"exchange_plan_bytes", plan_bytes},
             {"host_plan_and_state_bytes", host_bytes}});
}

// Collects the non-empty reserved intervals: image spans, the program, placed ranges and template
// storage. It sorts them by start and keeps furthest_[k] as the largest end among the first k + 1
// intervals, a running maximum that tells overlap() when walking back can stop.
StaticRuntimeRanges::StaticRuntimeRanges(const StaticRuntimeLayout& layout) : plan_end_(layout.plan_end) {
  const auto add = [&](AddressInterval iv) {
    if (iv.first < iv.second) by_start_.push_back(iv);
  };
  for (const elf::ImageSpan& span : layout.image_spans) {
    // The span's end is computed in 64 bits and clamped to 0xFFFFFFFF. A span at 0xFFFFFF00 with
    // length 0x200 therefore ends at 0xFFFFFFFF rather than wrapping to a small address.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{span.address} + span.length, 0xFFFFFFFF);
    add({span.address, static_cast<std::uint32_t>(end)});
  }
  add(layout.program);
  for (const AddressInterval& r : layout.placed_ranges) add(r);
  for (const AddressInterval& r : layout.template_storage) add(r);
  std::sort(by_start_.begin(), by_start_.end());
  furthest_.reserve(by_start_.size());
  std::uint32_t furthest = 0;
  // For example, sorted intervals [0x10,0x80), [0x20,0x30), [0x90,0xA0) give furthest_ = {0x80,
  // 0x80, 0xA0}.
  for (const AddressInterval& r : by_start_) furthest_.push_back(furthest = std::max(furthest, r.second));
}

std::optional<AddressInterval> StaticRuntimeRanges::overlap(std::uint32_t start, std::uint32_t end) const {
  std::optional<AddressInterval> found;
  // Parts starting before `end`; walk back while one of them may still reach
  // past `start`, keeping the lowest that does.
  std::size_t j = static_cast<std::size_t>(
      std::lower_bound(by_start_.begin(), by_start_.end(), end,
                       [](const AddressInterval& r, std::uint32_t e) { return r.first < e; }) -
      by_start_.begin());
  // Once the running maximum of ends up to j - 1 is at most start, no earlier interval can reach
  // the query, so the walk stops. Each hit overwrites found, which leaves the lowest-starting
  // overlap. With the example above, the query [0x28,0x40) starts at j = 2 and finds [0x20,0x30),
  // then [0x10,0x80), and returns [0x10,0x80).
  while (j > 0 && furthest_[j - 1] > start) {
    --j;
    if (by_start_[j].second > start) found = by_start_[j];
  }
  // The exchange plan region [kPlanRegionBase, plan_end_) is not in the sorted list and is tested
  // here. It replaces a found interval only if that interval starts at or above kPlanRegionBase,
  // so the lowest-starting overlapping part is still reported.
  if (end > kPlanRegionBase && start < plan_end_ && (!found || found->first >= kPlanRegionBase)) {
    found = AddressInterval{kPlanRegionBase, plan_end_};
  }
  return found;
}

// Checks each allocation index of one tile against the tile's reserved ranges and fails on the
// first overlap, naming both ranges. Zero-byte allocations occupy nothing and are skipped.
Result<void, DynError> check_tile_runtime_ranges(std::span<const compiler::Allocation> allocations,
                                                 std::span<const std::uint32_t> on_tile,
                                                 const StaticRuntimeRanges& ranges) {
  for (const std::uint32_t i : on_tile) {
    const compiler::Allocation& a = allocations[i];
    if (a.bytes == 0) continue;
    std::uint32_t end = 0;
    if (!checked_add(a.address, a.bytes, end)) return unexpected(DynError::message("allocation address overflow"));
    if (const auto part = ranges.overlap(a.address, end)) {
      return unexpected(DynError::format("static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}",
                                         part->first, part->second, a.tensor, a.tile, a.address, end));
    }
  }
  return {};
}

// Maps each logical tile to one program position, buckets the allocation indices by that position,
// then checks every program's allocations against its own layout in parallel.
Result<void, DynError> check_runtime_ranges(std::span<const compiler::Allocation> allocations,
                                            std::span<const compiler::LoweredTileProgram> programs,
                                            std::span<const StaticRuntimeLayout> layouts) {
  // The program that runs each logical tile (the first, should several).
  std::size_t tiles = 0;
  for (const auto& p : programs) tiles = std::max(tiles, std::size_t{p.tile} + 1);
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::size_t> position(tiles, kNone);
  // Iterates downward so the lowest program index writes last and wins. Programs on tiles {3, 1,
  // 3} give position = {kNone, 1, kNone, 0}.
  for (std::size_t i = programs.size(); i-- > 0;) position[programs[i].tile] = i;

  // Allocation indices grouped by program position.
  IPU_TRY(checked_cast<std::uint32_t>(allocations.size()));
  // An allocation whose tile lies beyond the position table, or has no program, gets the key
  // kNone, which is no program position. The checked_cast above ensures every allocation index
  // fits the 32-bit indices the buckets hold.
  const detail::TileBuckets grouped(allocations.size(), programs.size(), [&](std::size_t k) {
    const std::uint16_t tile = allocations[k].tile;
    return tile < tiles ? position[tile] : kNone;
  });
  return parallel_for_each(programs.size(), [&](std::size_t i) {
    return check_tile_runtime_ranges(allocations, grouped[i], StaticRuntimeRanges(layouts[i]));
  });
}

// Chooses the physical tile from the first slice of the first diagnostic binding that has any
// slices. If no binding has slices, it uses the physical tile of the first program's logical tile.
// It then returns the first program running on that physical tile, together with that program's
// completion address.
Result<CompletionTile, DynError> completion_tile(std::span<const package::Binding> diagnostic_bindings,
                                                 std::span<const compiler::LoweredTileProgram> programs,
                                                 const exchange::Topology& topology,
                                                 std::span<const std::uint32_t> completion_addresses) {
  std::optional<std::uint32_t> physical;
  for (const package::Binding& binding : diagnostic_bindings) {
    if (!binding.slices.empty()) {
      physical = binding.slices.front().tile;
      break;
    }
  }
  if (!physical) {
    // Guards the topology lookup used for the fallback; no programs, or an out-of-range first
    // tile, leaves no candidate.
    if (programs.empty() || programs.front().tile >= topology.size()) {
      return unexpected(DynError::message("static graph has no tile for diagnostic completion"));
    }
    physical = topology[programs.front().tile];
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::uint16_t tile = programs[i].tile;
    if (tile < topology.size() && topology[tile] == *physical) {
      return CompletionTile{i, tile, *physical, completion_addresses[i]};
    }
  }
  return unexpected(DynError::message("diagnostic completion tile is outside the schedule"));
}

}  // namespace ipu::runtime::packaging
