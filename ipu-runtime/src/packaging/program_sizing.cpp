// Link roots, preliminary links and program sizes.
#include "ipu/runtime/packaging/program_sizing.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {

namespace sc = static_codegen;

namespace {

// The routines a measured program may call, whatever it turns out to need.
constexpr std::string_view kMeasuredRoutines[] = {
    sc::kWorkerBarrierSymbol, sc::kCompleteSymbol,     sc::kHostRunSymbol,      sc::kRepeatCallSymbol,
    sc::kExchangeComputeRunSymbol, sc::kTemplatePatchSymbol, sc::kSampleCycleSymbol, sc::kSampleCycleNextSymbol};

// Visits compute steps only, once per step, so a kernel used by several steps is reported several
// times.
template <class F>
void for_each_kernel(const compiler::LoweredTileProgram& program, F&& f) {
  for (const compiler::LoweredTileStep& step : program.steps) {
    if (const auto* compute = std::get_if<compiler::ComputeStep>(&step)) f(compute->command->key.kernel);
  }
}

}  // namespace

// Four routines are always roots; the two sample routines join when profiled and the template
// patch routine when templates is set.
std::vector<std::string> base_link_roots(bool profiled, bool templates) {
  std::vector<std::string> roots{std::string(sc::kWorkerBarrierSymbol), std::string(sc::kCompleteSymbol),
                                 std::string(sc::kHostRunSymbol), std::string(sc::kRepeatCallSymbol)};
  if (profiled) {
    roots.emplace_back(sc::kSampleCycleSymbol);
    roots.emplace_back(sc::kSampleCycleNextSymbol);
  }
  if (templates) roots.emplace_back(sc::kTemplatePatchSymbol);
  return roots;
}

// Sorting and removing duplicates gives one canonical list per set of roots, which lets
// link_roots_for_all treat tiles with equal sets as equal vectors.
std::vector<std::string> tile_link_roots(std::span<const std::string> base, const compiler::LoweredTileProgram& program,
                                         bool has_runs) {
  std::vector<std::string> roots(base.begin(), base.end());
  if (has_runs) roots.emplace_back(sc::kExchangeComputeRunSymbol);
  for_each_kernel(program, [&](const std::string& kernel) { roots.push_back(sc::kernel_symbol(kernel)); });
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

// programs and exchanges are read at the same index. lists holds each distinct root list once, in
// first-seen order, and of_tile[i] is the index of program i's list; three tiles with lists A, B,
// A give lists [A, B] and of_tile [0, 1, 0].
LinkRoots link_roots_for_all(std::span<const compiler::LoweredTileProgram> programs,
                             std::span<const TileExchangePlans> exchanges, bool profiled, bool templates) {
  const std::vector<std::string> base = base_link_roots(profiled, templates);
  // An empty error type: the mapped function never fails, so value() always holds a result.
  struct Never {};
  std::vector<std::vector<std::string>> per_tile = std::move(
      parallel_map(programs.size(), [&](std::size_t i) -> Result<std::vector<std::string>, Never> {
        return tile_link_roots(base, programs[i], !exchanges[i].runs.empty());
      }).value());

  LinkRoots out;
  out.of_tile.reserve(per_tile.size());
  absl::flat_hash_map<std::vector<std::string>, std::size_t> index;
  for (std::vector<std::string>& roots : per_tile) {
    // The key is copied from roots before roots may be moved into lists, so the move below leaves
    // the map intact.
    const auto [it, inserted] = index.try_emplace(roots, out.lists.size());
    if (inserted) out.lists.push_back(std::move(roots));
    out.of_tile.push_back(it->second);
  }
  return out;
}

// One link per distinct list, so image k belongs to lists[k] and to every tile whose of_tile entry
// is k; the first failed link ends the whole call.
Result<std::vector<elf::LinkedImage>, DynError> link_preliminary_images(const elf::LinkInputs& inputs,
                                                                        const LinkRoots& roots) {
  std::vector<elf::LinkedImage> images;
  images.reserve(roots.lists.size());
  for (const std::vector<std::string>& list : roots.lists) {
    elf::LinkOptions options;
    options.entry = std::string(sc::kStartSymbol);
    options.retained = list;
    options.base = kEntryStubAddress;
    auto image = elf::link(inputs, options);
    if (!image) return unexpected(DynError(std::move(image).error()));
    images.push_back(std::move(image).value());
  }
  return images;
}

// Host phase lists are built first; their failure returns before any code is emitted.
Result<sc::TileCode, DynError> emit_tile_program(const TileEmission& tile, const sc::SymbolMap& symbols,
                                                 std::uint32_t base) {
  const HostPhaseLists host_phases = IPU_TRY(host_phase_lists(tile.host, tile.phases));
  const sc::EmitInputs inputs{symbols,
                              tile.exchanges.plan_addresses,
                              tile.exchanges.runs,
                              tile.exchanges.templates,
                              host_phases,
                              tile.profile,
                              base,
                              tile.invocations};
  return sc::emit_code(tile.program, inputs);
}

// Emitted code is counted in 4-byte words; the product is formed in 64 bits and fails if it does
// not fit 32.
Result<std::uint32_t, DynError> program_bytes(const sc::TileCode& code) {
  return IPU_TRY(checked_cast<std::uint32_t>(std::uint64_t{code.size()} * 4));
}

// Binds every routine a measured program may call and each kernel symbol to kEntryStubAddress, so
// emission can resolve all of them without a linked image.
sc::SymbolMap measuring_symbols(const compiler::LoweredTileProgram& program) {
  sc::SymbolMap symbols;
  for (const std::string_view name : kMeasuredRoutines) symbols.emplace(name, kEntryStubAddress);
  for_each_kernel(program, [&](const std::string& kernel) { symbols.emplace(sc::kernel_symbol(kernel), kEntryStubAddress); });
  return symbols;
}

// A tile index not below the topology size is rejected before emitting; the code is emitted at
// base 0.
Result<std::uint32_t, DynError> measure_program_size(const TileEmission& tile, const exchange::Topology& topology) {
  if (tile.program.tile >= topology.size()) return unexpected(exchange::ExchangeError::tile(tile.program.tile));
  const sc::TileCode code = IPU_TRY(emit_tile_program(tile, measuring_symbols(tile.program), 0));
  return program_bytes(code);
}

// Appends each host program range at the next 8-aligned offset: a 100-byte program with ranges of
// 12 and 20 bytes gives 104 + 12 = 116, then 120 + 20 = 140.
Result<std::uint32_t, DynError> executable_size(std::uint32_t program_size, const TileHostPlans& host) {
  std::uint32_t size = program_size;
  for (const AddressInterval& range : host.program_ranges) {
    // Reversed ranges add nothing but still align the running size.
    const std::uint32_t length = range.second > range.first ? range.second - range.first : 0;
    const std::optional<std::uint32_t> aligned = placement::round_up(size, 8);
    if (!aligned || !checked_add(*aligned, length, size)) {
      return unexpected(DynError::message("generated program and host plan size overflow"));
    }
  }
  return size;
}

}  // namespace ipu::runtime::packaging
