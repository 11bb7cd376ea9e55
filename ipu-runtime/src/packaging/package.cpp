// The packaging entry points and the attempt that runs the eighteen steps in
// order, handing each step group's results to the next.
#include "ipu/runtime/packaging/package.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "ipu/compiler/memory.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/runtime/packaging/assembly.hpp"
#include "ipu/runtime/packaging/executable_placement.hpp"
#include "ipu/runtime/packaging/final_link.hpp"
#include "ipu/runtime/packaging/input_checks.hpp"
#include "ipu/runtime/packaging/program_sizing.hpp"
#include "ipu/runtime/packaging/static_data.hpp"
#include "ipu/runtime/packaging/template_storage.hpp"
#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime {

using namespace packaging;

namespace {

// Trace-level wall time of each step group, for compile-time profiling.
class StepClock {
 public:
  // Each lap logs the time since the previous lap (or since construction) and then restarts the
  // clock, so a label covers only the steps run since the last call.
  void lap(std::string_view steps) {
    const auto now = std::chrono::steady_clock::now();
    IPU_TRACE(kLogTarget, "timed packaging steps", {"steps", steps},
              {"milliseconds", std::chrono::duration<double, std::milli>(now - last_).count()});
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// What one attempt's inputs are, besides the graph.
struct AttemptInputs {
  KernelObjects objects;
  // Parsed on first use (the first link) and kept for the retry.
  std::optional<elf::LinkInputs>& parsed;
  std::span<const ProfileCode> profile_codes;
  std::span<const StaticTemplateRegion> regions;
  // The invocation count is passed to exchange and host planning and to every tile emission.
  std::uint32_t invocations = 1;
};

// Steps 1 to 13: everything up to a measured place for every tile's
// executables.
struct Measured {
  CheckedGraph checked;
  std::vector<TileExchangePlans> exchanges;
  HostTransferPlan host;
  std::vector<TileHostPlans> host_plans;
  LinkRoots roots;
  std::vector<elf::LinkedImage> preliminary;  // one per distinct root list
  std::vector<std::uint32_t> program_sizes;
  std::vector<ExecutablePlacement> placements;

  // The per-tile inputs for emitting program i are gathered here. Profile code is null when there
  // are fewer profile codes than tiles, including when there are none.
  TileEmission emission(std::size_t i, const AttemptInputs& in) const {
    const ProfileCode* profile = i < in.profile_codes.size() ? &in.profile_codes[i] : nullptr;
    return {checked.programs[i], exchanges[i], host_plans[i], host.phases, profile, in.invocations};
  }
};

// The parse is lazy, and a failed parse leaves the optional empty, so a later call parses again.
// `in` is const, but the cache is written through its reference member.
Result<const elf::LinkInputs*, DynError> parsed_objects(const AttemptInputs& in) {
  if (!in.parsed) {
    auto parsed = elf::LinkInputs::parse(in.objects);
    if (!parsed) return unexpected(DynError(std::move(parsed).error()));
    in.parsed.emplace(std::move(parsed).value());
  }
  return &*in.parsed;
}

// Either every tile measured, or what the relocation retry needs (the rest
// of the attempt's state is released before the graph is copied).
using MeasureOutcome = std::variant<Measured, FailedMeasurement>;

// Steps 1 to 13 run here. If placement fails and retry is false, the placement error is returned;
// if retry is true, only the tile ids, plan ends, sizes and error survive in a FailedMeasurement.
Result<MeasureOutcome, DynError> measure(const ExecutableGraph& graph, std::span<const compiler::Phase> phases,
                                         const AttemptInputs& in,
                                         std::optional<std::vector<compiler::LoweredTileProgram>> given, bool retry,
                                         StepClock& clock) {
  Measured m;
  m.checked = IPU_TRY(check_and_lower(graph, phases, in.profile_codes.size(), std::move(given)));
  const auto& programs = m.checked.programs;
  clock.lap("1-6");
  m.exchanges = IPU_TRY(plan_tile_exchanges_for_all(programs, in.regions, m.checked.launch_count,
                                                    in.profile_codes.size(), in.invocations));
  m.host = IPU_TRY(plan_host_transfers(graph, in.invocations));
  m.host_plans = IPU_TRY(plan_tile_host_plans(programs, m.exchanges, m.checked.topology, m.host.phases));
  clock.lap("7-9");

  // The link root lists depend on whether profile codes and template regions are present.
  m.roots = link_roots_for_all(programs, m.exchanges, !in.profile_codes.empty(), !in.regions.empty());
  // Preliminary images are linked once per distinct root list; roots.of_tile maps each tile to its
  // image index.
  m.preliminary = IPU_TRY(link_preliminary_images(*IPU_TRY(parsed_objects(in)), m.roots));
  clock.lap("10-11");
  // Program sizes are measured in parallel, one task per tile.
  m.program_sizes = IPU_TRY(parallel_map(programs.size(), [&](std::size_t i) {
    return measure_program_size(m.emission(i, in), m.checked.topology);
  }));
  ExecutableSizes sizes;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // Each tile's executable size combines its program size with its host plan, and its image size
    // is the byte size of the preliminary image its root list maps to.
    sizes.executable.push_back(IPU_TRY(executable_size(m.program_sizes[i], m.host_plans[i])));
    sizes.image.push_back(m.preliminary[m.roots.of_tile[i]].bytes.size());
  }
  clock.lap("12");

  auto placements =
      measure_executables(programs, m.exchanges, sizes, m.checked.tile_intervals, graph.schedule.allocations);
  clock.lap("13");
  if (placements) {
    m.placements = std::move(placements).value();
    return MeasureOutcome(std::move(m));
  }
  // Without retry, a placement failure ends the attempt with that error.
  if (!retry) return unexpected(std::move(placements).error());
  FailedMeasurement failed{{}, {}, std::move(sizes), std::move(placements).error()};
  // Tile ids and plan ends are recorded in program order, matching the order of sizes.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    failed.tiles.push_back(programs[i].tile);
    failed.plan_ends.push_back(m.exchanges[i].plan_end);
  }
  return MeasureOutcome(std::move(failed));
}

// Steps 14 to 16: static data, template storage and the final links.
struct Linked {
  std::vector<PlacedStaticData> placed;
  std::vector<AddressIntervals> storage;  // template storage per tile
  std::vector<std::uint32_t> bases;       // program bases
  std::vector<std::uint32_t> lengths;     // program lengths
  FinalLinks finals;
};

Result<std::vector<AddressIntervals>, DynError> place_template_storage(Measured& m,
                                                                      std::span<const PlacedStaticData> placed) {
  const auto& programs = m.checked.programs;
  report_largest_template_record(programs, m.exchanges);
  return parallel_map(programs.size(), [&](std::size_t i) {
    // Every block is a first fit around the same intervals plus the blocks
    // before it: merged once, a full-size tile's thousands of tensor
    // intervals become a few dozen, and the free gaps stay the same.
    const std::uint16_t tile = programs[i].tile;
    // Reserved space starts from the tensor allocations of the tile's schedule tile, then adds
    // that tile's placed static data, program range and image range.
    AddressIntervals reserved = m.checked.tile_intervals[tile];
    reserved.insert(reserved.end(), placed[i].placed_ranges.begin(), placed[i].placed_ranges.end());
    reserved.push_back(m.placements[i].program);
    reserved.push_back(m.placements[i].image);
    compiler::normalize_intervals(reserved);
    // Template blocks for the tile's exchange plan are placed outside the reserved intervals.
    return place_template_storage_for_tile(m.exchanges[i].templates, reserved, tile, m.exchanges[i].plan_end, {});
  });
}

// Every program emitted again with the data placed: its length must not
// have changed.
Result<std::vector<std::uint32_t>, DynError> reemitted_lengths(const Measured& m, const AttemptInputs& in) {
  // Each program is emitted again with the preliminary image's symbols at base 0, and only its
  // length is kept. The placements chosen in step 13 assumed the step-12 size, so any change is an
  // error.
  return parallel_map(m.checked.programs.size(), [&](std::size_t i) -> Result<std::uint32_t, DynError> {
    const auto& symbols = m.preliminary[m.roots.of_tile[i]].symbols;
    const std::uint32_t length = IPU_TRY(program_bytes(IPU_TRY(emit_tile_program(m.emission(i, in), symbols, 0))));
    if (length != m.program_sizes[i]) {
      return unexpected(DynError::message("generated program size changed after static-data relocation"));
    }
    return length;
  });
}

Result<Linked, DynError> link(Measured& m, const AttemptInputs& in, StepClock& clock) {
  const auto& programs = m.checked.programs;
  const std::size_t n = programs.size();
  Linked l;
  l.placed = IPU_TRY(place_static_data(m.host_plans, programs, m.checked.tile_intervals, m.exchanges, m.program_sizes,
                                       m.placements));
  clock.lap("14");
  l.storage = IPU_TRY(place_template_storage(m, l.placed));
  clock.lap("15");

  l.lengths = IPU_TRY(reemitted_lengths(m, in));
  // A program's base is the start of the program range placement chose for it.
  for (const ExecutablePlacement& p : m.placements) l.bases.push_back(p.program.first);
  // Each tile's final regions are built from its allocations, its exchange plan end, static data,
  // template storage and the program range [base, base + length).
  const std::vector<AddressIntervals> regions = IPU_TRY(parallel_map(n, [&](std::size_t i) {
    return final_executable_regions(m.checked.tile_intervals[programs[i].tile], m.exchanges[i].plan_end,
                                    l.placed[i].placed_ranges, l.storage[i], l.bases[i], l.lengths[i]);
  }));
  // The preliminary images are released before the final link; reemitted_lengths has already used
  // their symbols, and nothing after this point reads them.
  m.preliminary.clear();
  // The final link reuses the cached parse of the kernel objects.
  l.finals = IPU_TRY(link_final_images(*IPU_TRY(parsed_objects(in)), regions, m.roots));
  clock.lap("16");
  return l;
}

// Every program emitted with its final image's symbols at its base.
Result<std::vector<std::vector<std::uint8_t>>, DynError> final_programs(const Measured& m, const AttemptInputs& in,
                                                                        const Linked& l) {
  // Each program is emitted again, now at its real base with its final image's symbols. Its length
  // must still equal the re-emitted length, because the final regions reserved exactly that many
  // bytes.
  return parallel_map(m.checked.programs.size(), [&](std::size_t i) -> Result<std::vector<std::uint8_t>, DynError> {
    const auto& symbols = l.finals.images[l.finals.of_tile[i]].symbols;
    const static_codegen::TileCode code = IPU_TRY(emit_tile_program(m.emission(i, in), symbols, l.bases[i]));
    if (IPU_TRY(program_bytes(code)) != l.lengths[i]) {
      return unexpected(DynError::message("generated program size changed after executable placement"));
    }
    return code.bytes();
  });
}

// Steps 17 and 18: final programs, the runtime checks, the completion tile
// and assembly.
Result<package::Application, DynError> finish(const ExecutableGraph& graph, const AttemptInputs& in, Measured m,
                                              StepClock& clock) {
  const auto& programs = m.checked.programs;
  const std::size_t n = programs.size();
  const Linked l = IPU_TRY(link(m, in, clock));

  std::vector<std::uint64_t> image_bytes;
  // Image sizes are taken per tile from the final image each tile maps to, for the largest-program
  // report.
  for (std::size_t i = 0; i < n; ++i) image_bytes.push_back(l.finals.images[l.finals.of_tile[i]].bytes.size());
  report_largest_program(programs, m.exchanges, l.lengths, image_bytes, l.placed);
  std::vector<std::vector<std::uint8_t>> programs_bytes = IPU_TRY(final_programs(m, in, l));
  std::vector<StaticRuntimeLayout> layouts;
  std::vector<std::uint32_t> completion_addresses;
  for (std::size_t i = 0; i < n; ++i) {
    // Each tile's runtime layout holds its final image spans, program range, exchange plan end,
    // static data ranges and template storage.
    layouts.push_back({l.finals.images[l.finals.of_tile[i]].spans,
                       {l.bases[i], l.bases[i] + l.lengths[i]},
                       m.exchanges[i].plan_end,
                       l.placed[i].placed_ranges,
                       l.storage[i]});
    // A tile's completion address is the runtime state base placed with its static data.
    completion_addresses.push_back(l.placed[i].runtime_state_base);
  }
  // The runtime ranges are checked against the schedule's allocations before the completion tile
  // is built.
  IPU_TRY_VOID(check_runtime_ranges(graph.schedule.allocations, programs, layouts));
  const CompletionTile completion =
      IPU_TRY(completion_tile(graph.diagnostic_bindings, programs, m.checked.topology, completion_addresses));
  clock.lap("17");

  const AssemblyInputs assembly{graph,          m.checked.topology, programs,   m.exchanges,
                                m.host_plans,   m.host.phases,      l.placed,   l.bases,
                                l.finals,       completion,         m.host.layout.staging_address,
                                !in.profile_codes.empty(), m.checked.launch_count};
  // The program bytes and host exchange layout are moved into the assembly, so
  // m.host.layout.host_exchange is spent afterwards.
  auto application =
      assemble_application(assembly, std::move(programs_bytes), std::move(m.host.layout.host_exchange));
  clock.lap("18");
  return application;
}

// An attempt on `graph` with `phases`, the graph's own or, for the retry's
// relocated copy, the caller's graph's.
Result<package::Application, DynError> attempt(const ExecutableGraph& graph, std::span<const compiler::Phase> phases,
                                               const AttemptInputs& in,
                                               std::optional<std::vector<compiler::LoweredTileProgram>> given,
                                               bool retry) {
  // Each attempt creates its own clock, so the retry's laps are timed from the start of the retry.
  StepClock clock;
  MeasureOutcome outcome = IPU_TRY(measure(graph, phases, in, std::move(given), retry, clock));
  if (auto* failed = std::get_if<FailedMeasurement>(&outcome)) {
    // The copy is lowered again and gets no further retry.
    const ExecutableGraph copy =
        IPU_TRY(relocate_for_retry(graph, phases, exchange::Topology::c600(), std::move(*failed)));
    // Passing retry as false bounds the recursion to a single extra attempt.
    return attempt(copy, phases, in, std::nullopt, false);
  }
  // finish packages the graph this attempt measured, which for a retry is the relocated copy.
  return finish(graph, in, std::move(std::get<Measured>(outcome)), clock);
}

Result<void, DynError> check_invocations(std::uint32_t invocations) {
  // Zero invocations is rejected before any packaging work starts.
  if (invocations == 0) return unexpected(DynError::message("graph invocation count must be nonzero"));
  return {};
}

}  // namespace

Result<package::Application, DynError> package_graph_impl_attempt(
    const ExecutableGraph& graph, KernelObjects kernel_objects, std::vector<ProfileCode> profile_codes,
    std::optional<std::vector<compiler::LoweredTileProgram>> programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations, bool retry) {
  // The parse cache and profile_codes live for the whole call, so the reference and span held in
  // `in` stay valid through any retry.
  std::optional<elf::LinkInputs> parsed;
  const AttemptInputs in{kernel_objects, parsed, profile_codes, template_regions, invocations};
  return attempt(graph, graph.schedule.phases, in, std::move(programs), retry);
}

Result<package::Application, DynError> package_graph_repeated(const ExecutableGraph& graph,
                                                              KernelObjects kernel_objects,
                                                              std::uint32_t invocations) {
  IPU_TRY_VOID(check_invocations(invocations));
  // Repeated packaging uses no profile codes, no supplied programs and no template regions, and
  // allows one relocation retry.
  return package_graph_impl_attempt(graph, kernel_objects, {}, std::nullopt, {}, invocations, true);
}

Result<package::Application, DynError> package_graph_repeated_with_templates(
    const ExecutableGraph& graph, KernelObjects kernel_objects,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  IPU_TRY_VOID(check_invocations(invocations));
  // This is the same as package_graph_repeated, except that the given template regions are passed
  // on for exchange planning and link roots.
  return package_graph_impl_attempt(graph, kernel_objects, {}, std::nullopt, template_regions, invocations, true);
}

}  // namespace ipu::runtime
