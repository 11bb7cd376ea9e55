/*
 * Prepares and packages a graph with cycle profiling. It lowers the tile programs, builds each
 * tile's profile records and sample flags, and places a sample buffer high in each tile's memory.
 * It then adds a home allocation and one output binding slice for each buffer to a clone of the
 * graph, and keeps the layout that later decodes the host result. The output offset is measured
 * before the profile binding is appended, so the samples follow the graph's own outputs. Tiles are
 * planned in parallel but joined in program order, which fixes every host offset.
 */
#include "ipu/runtime/profile/profiled_packaging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "ipu/compiler/memory.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/invariant.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"
#include "ipu/support/tile_memory.hpp"
#include "../tile_buckets.hpp"
#include "tile_records.hpp"

namespace ipu::runtime {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::LoweredTileProgram;

namespace {

// Sample buffers go as high as they fit in [0x60000, 0xE8000): clear of the
// plan region, host plans and executables that packaging packs upwards from
// 0x58000, and 8-aligned for the sample stores.
constexpr std::uint32_t kSampleWindowStart = 0x60000;
constexpr std::uint32_t kSampleWindowEnd = tile_memory::kEnd;
constexpr std::uint32_t kSampleAlignment = 8;

// The output binding that carries every tile's sample block.
constexpr const char* kProfileBinding = "runtime-profile";

// The host result holds the graph's outputs first, each as long as its
// furthest slice end.
Result<std::uint64_t, DynError> output_extent(std::span<const package::Binding> outputs) {
  // Each binding counts as far as its furthest slice end: slices (0, 16) and (32, 8) give 40.
  // Overflow is an error, not a wrap.
  std::uint64_t total = 0;
  for (const package::Binding& binding : outputs) {
    std::uint64_t extent = 0;
    for (const package::BindingSlice& slice : binding.slices) {
      std::uint64_t end = 0;
      if (!checked_add(slice.host_offset, slice.length, end)) {
        return unexpected(DynError::message("host binding size overflow"));
      }
      extent = std::max(extent, end);
    }
    if (!checked_add(total, extent, total)) return unexpected(DynError::message("profile output offset overflow"));
  }
  return total;
}

// The buffer of logical tile t is tensor base + t: base is one above every
// allocated id, and the largest id handed out must not wrap onto real ones.
Result<compiler::TensorId, DynError> profile_tensor_base(std::span<const Allocation> allocations,
                                                         std::span<const LoweredTileProgram> programs) {
  // With no allocations the base is 1.
  compiler::TensorId base = 1;
  if (!allocations.empty()) {
    const compiler::TensorId largest =
        std::max_element(allocations.begin(), allocations.end(), [](const Allocation& a, const Allocation& b) {
          return a.tensor < b.tensor;
        })->tensor;
    // With a largest id of 41 the base is 42, and tile 5's buffer gets 47.
    if (!checked_add(largest, compiler::TensorId{1}, base)) {
      return unexpected(DynError::message("profile tensor id overflow"));
    }
  }
  std::uint16_t last_tile = 0;
  for (const LoweredTileProgram& p : programs) last_tile = std::max(last_tile, p.tile);
  compiler::TensorId last = 0;
  // Checks only that base plus the highest program tile does not overflow; `last` is not used
  // otherwise.
  if (!programs.empty() && !checked_add(base, compiler::TensorId{last_tile}, last)) {
    return unexpected(DynError::message("profile tensor id overflow"));
  }
  return base;
}

// The highest free place for `bytes` on the tile, clear of every allocation
// of the tile at any phase.
Result<std::uint32_t, DynError> place_sample_buffer(std::span<const Allocation> allocations,
                                                    std::span<const std::uint32_t> on_tile, std::uint16_t tile,
                                                    std::uint32_t bytes) {
  // find_free_region sees only this tile's allocations, copied into a contiguous vector.
  std::vector<Allocation> scratch;
  scratch.reserve(on_tile.size());
  for (const std::uint32_t i : on_tile) scratch.push_back(allocations[i]);
  const compiler::AllocationConstraint constraint{kSampleWindowStart, kSampleWindowEnd, kSampleAlignment,
                                                  compiler::MemoryPlacement::High};
  // Asking for phases 0 to kOpenEnd keeps the buffer clear of the tile's allocations at every
  // phase; a placement failure passes through as the error.
  auto address = compiler::find_free_region(scratch, tile, bytes, 0, compiler::kOpenEnd, constraint);
  if (!address) return unexpected(DynError(std::move(address).error()));
  return *address;
}

// One tile's records, flags and buffer before they join the package's copy.
struct TilePlan {
  // Records and flags built for the tile; its steps later move into the layout.
  detail::TileRecords records;
  // Size of the tile's sample block.
  std::uint32_t bytes = 0;
  // Tile address chosen for the sample block.
  std::uint32_t address = 0;
  // Physical tile of the program, used for the binding slice and the layout.
  std::uint16_t physical = 0;
};

Result<std::uint32_t, DynError> block_bytes(const detail::TileRecords& records) {
  // An unchained block is one start word and one end word.
  if (!records.chained) return std::uint32_t{8};
  // One word per record and the start word.
  const std::uint64_t words = std::uint64_t{records.steps.size()} + 1;
  // Three chained records need 16 bytes; a count too large for 32 bits is an error.
  return IPU_TRY(checked_cast<std::uint32_t>(4 * words));
}

}  // namespace

void check_profile_sample_count(const ProfileCode& code, const ProfileTileLayout& layout, std::uint16_t logical_tile) {
  // Every set sync or step flag makes the tile code write one sample.
  const auto flags = static_cast<std::size_t>(std::count(code.sync_samples.begin(), code.sync_samples.end(), true) +
                                              std::count(code.step_samples.begin(), code.step_samples.end(), true));
  // Chained: each flag writes one record boundary, so the flag count must equal the record count.
  if (layout.chained && flags != layout.steps.size()) {
    broken_invariant(fmt::format("internal error: profile of tile {} samples {} times for {} records", logical_tile,
                                 flags, layout.steps.size()));
  }
  // Unchained: no flags and exactly one record, timed by the start and final sample addresses.
  if (!layout.chained && (flags != 0 || layout.steps.size() != 1)) {
    broken_invariant(fmt::format("internal error: unchained profile of tile {} has {} flags and {} records",
                                 logical_tile, flags, layout.steps.size()));
  }
}

Result<ProfiledPackageInput, DynError> prepare_profiled_package(const ExecutableGraph& graph,
                                                                const ProfileOptions& options,
                                                                std::span<const StaticTemplateRegion> template_regions) {
  const exchange::Topology topology = exchange::Topology::c600();
  // Lowering errors are returned as they are.
  auto lowered = compiler::lower_tile_programs(graph.schedule, topology);
  if (!lowered) return unexpected(DynError(std::move(lowered).error()));

  ProfiledPackageInput out;
  out.programs = std::move(lowered).value();
  // Measured on the graph's own outputs, before the profile binding is added.
  out.layout.output_offset = IPU_TRY(output_extent(graph.output_bindings));
  // Every later change goes to this clone; the caller's graph is left untouched.
  out.graph = graph.clone();

  compiler::Schedule& schedule = out.graph.schedule;
  // Taken before any profile allocation is added, so the base clears only the graph's own ids.
  const compiler::TensorId tensor_base = IPU_TRY(profile_tensor_base(schedule.allocations, out.programs));

  const auto* by_granularity = std::get_if<ProfileOptions::Granularity>(&options.mode);
  if (by_granularity != nullptr && by_granularity->regions) {
    // Regions given with a granularity need only their order checked.
    IPU_TRY_VOID(detail::check_region_order(*by_granularity->regions));
  }
  const auto* by_regions = std::get_if<ProfileOptions::Regions>(&options.mode);
  if (by_regions != nullptr && !out.programs.empty()) {
    // Regions mode requires the regions to partition the phases, checked only when there are tile
    // programs.
    IPU_TRY_VOID(detail::check_region_partition(by_regions->regions, schedule.phases.size()));
  }

  // Only granularity records read the phases; the other modes get an empty index.
  const bool reads_phases = by_granularity != nullptr && by_granularity->granularity != ProfileGranularity::Graph;
  const ProfileScheduleIndex index(reads_phases ? std::span<const compiler::Phase>(schedule.phases)
                                                : std::span<const compiler::Phase>());
  const std::vector<bool> in_template = detail::template_instance_phases(template_regions, schedule.phases.size());
  // Tiles are planned on the pool; each reads only the graph's own
  // allocations of its tile, so a buffer placed for one tile never affects
  // another. The first failing tile's error is the result.
  const std::span<const Allocation> allocations = schedule.allocations;
  const detail::TileBuckets by_tile(allocations.size(), detail::kTileNumbers,
                                    [&](std::size_t i) { return allocations[i].tile; });
  auto planned = parallel_map(out.programs.size(), [&](std::size_t i) -> Result<TilePlan, DynError> {
    const LoweredTileProgram& program = out.programs[i];
    TilePlan plan{IPU_TRY(detail::build_tile_records(index, program, options, in_template)), 0, 0, 0};
    plan.bytes = IPU_TRY(block_bytes(plan.records));
    plan.address = IPU_TRY(place_sample_buffer(allocations, by_tile[program.tile], program.tile, plan.bytes));
    auto physical = topology.physical(program.tile);
    if (!physical) return unexpected(DynError(std::move(physical).error()));
    plan.physical = *physical;
    return plan;
  });
  if (!planned) return unexpected(std::move(planned).error());

  package::Binding binding{kProfileBinding, "u32", {}, {}};
  binding.slices.reserve(out.programs.size());
  schedule.allocations.reserve(schedule.allocations.size() + out.programs.size());
  out.profile_codes.reserve(out.programs.size());
  out.layout.tiles.reserve(out.programs.size());
  // Blocks are packed end to end in program order: a 16-byte chained block then an 8-byte
  // unchained one sit at offsets 0 and 16, for 24 bytes.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < out.programs.size(); ++i) {
    const std::uint16_t tile = out.programs[i].tile;
    TilePlan& plan = (*planned)[i];
    // Reserves the buffer as a home allocation of every phase, with id tensor_base + tile.
    schedule.allocations.push_back(Allocation{AllocationKind::home(), tensor_base + tile, 0, compiler::kOpenEnd,
                                              plan.address, plan.bytes, tile});
    ProfileCode code;
    // Unchained tiles write their final sample into the end word, 4 bytes after the start word.
    code.final_sample_address = plan.records.chained ? std::nullopt : std::optional<std::uint32_t>(plan.address + 4);
    code.sample_address = plan.address;
    code.sync_samples = plan.records.flags.sync_flags();
    code.step_samples = plan.records.flags.step_flags();
    binding.slices.push_back(package::BindingSlice{offset, plan.bytes, plan.physical, plan.address});
    // The byte offset is relative to the start of the profile area, which begins at output_offset.
    ProfileTileLayout layout{std::move(plan.records.steps), offset, plan.physical, plan.records.chained};
    // Checks the flags against the records before the records are handed off.
    check_profile_sample_count(code, layout, tile);
    out.profile_codes.push_back(std::move(code));
    out.layout.tiles.push_back(std::move(layout));
    offset += plan.bytes;
  }
  // The shape counts 32-bit words; 24 bytes gives {6}. Every block size is a multiple of 4.
  binding.shape = {IPU_TRY(checked_cast<std::uint32_t>(offset / 4))};
  out.graph.output_bindings.push_back(std::move(binding));
  return out;
}

// The one hand-over to packaging: everything it needs is prepared above.
Result<ProfiledApplication, DynError> package_graph_with_profile_options(
    const ExecutableGraph& graph, KernelObjects kernel_objects, const ProfileOptions& options,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  ProfiledPackageInput input = IPU_TRY(prepare_profiled_package(graph, options, template_regions));
  auto application = package_graph_impl_attempt(input.graph, kernel_objects, std::move(input.profile_codes),
                                                std::move(input.programs), template_regions, invocations, true);
  if (!application) return unexpected(std::move(application).error());
  // The layout is returned with the application so the caller can decode the host result later.
  return ProfiledApplication{std::move(application).value(), std::move(input.layout)};
}

namespace {

Result<void, DynError> check_invocations(std::uint32_t invocations) {
  // A zero invocation count is rejected before any preparation.
  if (invocations == 0) return unexpected(DynError::message("profiled graph invocation count must be nonzero"));
  return {};
}

}  // namespace

Result<ProfiledApplication, DynError> package_graph_repeated_with_templates_profiled_regions(
    const ExecutableGraph& graph, KernelObjects kernel_objects, std::span<const StaticTemplateRegion> template_regions,
    std::span<const ProfileRegion> regions, std::uint32_t invocations) {
  IPU_TRY_VOID(check_invocations(invocations));
  // Regions mode: one record per region, no granularity.
  const ProfileOptions options{ProfileOptions::Regions{{regions.begin(), regions.end()}}};
  return package_graph_with_profile_options(graph, kernel_objects, options, template_regions, invocations);
}

Result<ProfiledApplication, DynError> package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, KernelObjects kernel_objects, std::span<const StaticTemplateRegion> template_regions,
    std::span<const ProfileRegion> regions, ProfileGranularity granularity, std::uint32_t invocations) {
  IPU_TRY_VOID(check_invocations(invocations));
  // Granularity mode, with the regions only ordered and not required to cover every phase.
  const ProfileOptions options{
      ProfileOptions::Granularity{granularity, std::vector<ProfileRegion>(regions.begin(), regions.end())}};
  return package_graph_with_profile_options(graph, kernel_objects, options, template_regions, invocations);
}

}  // namespace ipu::runtime
