// Executable measurement and the relocation of transient tensors out of the
// measured executables' way.
#include "ipu/runtime/packaging/transient_relocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../tile_buckets.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using detail::kTileNumbers;
using detail::TileBuckets;
using placement::kExecutableWindowEnd;
using placement::kGranule;
using namespace transient_relocation;

// An allocation's bytes widened to whole granules, end saturating.
AddressInterval granules_of(std::uint32_t start, std::uint32_t end) {
  return placement::widened({start, end}, kGranule);
}

bool overlaps(const AddressInterval& a, const AddressInterval& b) { return a.first < b.second && b.first < a.second; }

Result<ExecutablePlacement, DynError> pack_executables(std::uint16_t tile, std::uint32_t plan_end,
                                                       std::uint32_t executable_size, std::uint64_t image_length,
                                                       std::vector<AddressInterval> gaps, std::string_view kind) {
  const std::uint32_t image = IPU_TRY(checked_cast<std::uint32_t>(image_length));
  const auto placed = IPU_TRY(pack_sized_objects_in_gaps(tile, {executable_size, image}, std::move(gaps), kind));
  return ExecutablePlacement{placed[0], placed[1], {placement::kPlanRegionStart, plan_end}};
}

// The end of `a` when it lies on `tile` and holds bytes (a tensor of no bytes
// is in nobody's way; one whose end passes 2^32 - 1 is left to the checks).
std::optional<std::uint32_t> end_on_tile(const Allocation& a, std::uint16_t tile) {
  std::uint32_t end = 0;
  if (a.tile != tile || a.bytes == 0 || !checked_add(a.address, a.bytes, end)) return std::nullopt;
  return end;
}

// "tensor 7 Home 0x60000..0x60100 live 0..2"
void append_allocation(std::string& out, const Allocation& a, std::uint32_t end) {
  fmt::format_to(std::back_inserter(out), "tensor {} {} 0x{:x}..0x{:x} live {}..{}", a.tensor, a.kind.debug(),
                 a.address, end, a.start, a.end);
}

// "tensor 7 Home 0x60000..0x60100 live 0..2", one per allocation in the way.
std::string in_the_way_report(std::uint16_t tile, std::uint32_t plan_end, std::span<const Allocation> allocations) {
  const std::uint32_t lo = granules_of(plan_end, plan_end).second;
  struct Entry {
    std::uint32_t start;
    std::uint32_t end;
    const Allocation* allocation;
  };
  std::vector<Entry> selected;
  for (const Allocation& a : allocations) {
    const std::optional<std::uint32_t> end = end_on_tile(a, tile);
    if (end && overlaps(granules_of(a.address, *end), {lo, kExecutableWindowEnd})) {
      selected.push_back({a.address, *end, &a});
    }
  }
  std::sort(selected.begin(), selected.end(), [](const Entry& x, const Entry& y) {
    return std::tie(x.start, x.end, x.allocation->tensor) < std::tie(y.start, y.end, y.allocation->tensor);
  });
  std::string listed;
  for (std::size_t i = 0; i < std::min(selected.size(), kReportedAllocations); ++i) {
    if (i > 0) listed += ", ";
    append_allocation(listed, *selected[i].allocation, selected[i].end);
  }
  return fmt::format("{} allocation records touch complete executable elements on tile {}; first {}: {}",
                     selected.size(), tile, kReportedAllocations, listed);
}

// Whether the relocation retry may move `a`: a transient tensor that holds
// bytes. Permanent tensors, views and staging buffers stay where they are.
bool movable(const Allocation& a) { return a.kind.is_home() && !a.open_end() && a.bytes != 0; }

// Whether `a`'s bytes (not widened: the plans' loaded bytes are what counts)
// meet its tile's plan region.
bool in_plans(const Allocation& a, const AddressInterval& plans) {
  return overlaps({a.address, a.end_address()}, plans);
}

// The error for a tile whose plan region holds a tensor the relocation retry
// can move, naming the lowest such tensor; nothing when there is none. An
// allocation that cannot move is left to the final check of the static
// runtime, which stops packaging with its own text.
std::optional<DynError> plan_region_clash(std::uint16_t tile, const AddressInterval& plans,
                                          std::span<const AddressInterval> tile_intervals,
                                          std::span<const Allocation> allocations) {
  // The tile's intervals tell cheaply whether anything is there at all.
  if (std::none_of(tile_intervals.begin(), tile_intervals.end(),
                   [&](const AddressInterval& iv) { return overlaps(iv, plans); })) {
    return std::nullopt;
  }
  const Allocation* first = nullptr;
  for (const Allocation& a : allocations) {
    if (a.tile == tile && movable(a) && in_plans(a, plans) &&
        (!first || std::tie(a.address, a.tensor) < std::tie(first->address, first->tensor))) {
      first = &a;
    }
  }
  if (!first) return std::nullopt;
  std::string what;
  append_allocation(what, *first, first->end_address());
  return DynError::format("exchange plans 0x{:x}..0x{:x} on tile {} overlap {}", plans.first, plans.second, tile,
                          what);
}

// --- relocation -------------------------------------------------------------

struct Candidate {
  std::size_t allocation;
  std::uint32_t bytes;
};

std::vector<Candidate> relocation_candidates(std::span<const Allocation> allocations,
                                             std::span<const ExecutablePlacement> measured) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (!movable(a) || a.tile >= measured.size()) continue;
    const AddressInterval widened = granules_of(a.address, a.end_address());
    const ExecutablePlacement& m = measured[a.tile];
    if (overlaps(widened, m.program) || overlaps(widened, m.image) || in_plans(a, m.plans)) {
      candidates.push_back({i, a.bytes});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.bytes > y.bytes; });
  return candidates;
}

bool reaches_arena(const Allocation& a) { return a.address < kArenaLimit && a.end_address() > kArenaBase; }

// A place in the arena for each candidate, in candidate order, among its
// tile's allocations as they are then: those moved before at their new
// addresses, itself at its old one. Returns the moves in candidate order.
//
// A candidate's place depends only on the candidates of its own tile that
// come before it, so the tiles are worked through one at a time, each with
// a compact copy of the allocations that reach into the arena (only they can
// take a place there). The failure reported is that of the first failing
// candidate in candidate order, as if they were all placed one by one.
Result<std::vector<TransientRelocation>, DynError> move_candidates(std::vector<Allocation>& allocations,
                                                                   std::span<const Candidate> candidates) {
  if (candidates.empty()) return std::vector<TransientRelocation>{};
  const TileBuckets allocations_of(allocations.size(), kTileNumbers, [&](std::size_t i) { return allocations[i].tile; });
  const TileBuckets candidates_of(candidates.size(), kTileNumbers,
                                  [&](std::size_t k) { return allocations[candidates[k].allocation].tile; });
  const compiler::MemoryArena arena{kArenaBase, kArenaLimit, compiler::MemoryPlacement::Low};

  std::vector<TransientRelocation> moves(candidates.size());
  std::size_t failed = candidates.size();
  std::optional<DynError> failure;
  std::vector<Allocation> in_arena;
  std::vector<std::uint32_t> source;  // allocation index of each copy
  for (std::size_t tile = 0; tile < kTileNumbers; ++tile) {
    const std::span<const std::uint32_t> ranks = candidates_of[tile];
    if (ranks.empty() || ranks.front() > failed) continue;
    in_arena.clear();
    source.clear();
    for (const std::uint32_t i : allocations_of[tile]) {
      if (!reaches_arena(allocations[i])) continue;
      in_arena.push_back(allocations[i]);
      source.push_back(i);
    }
    for (const std::uint32_t rank : ranks) {
      if (rank > failed) break;
      const std::size_t index = candidates[rank].allocation;
      Allocation& a = allocations[index];
      auto address = compiler::find_free_region_in_arenas(in_arena, a.tile, a.bytes, a.start, a.end,
                                                          std::span(&arena, 1), kAlignment);
      std::uint32_t old_end = 0;
      if (!address || !checked_add(a.address, a.bytes, old_end)) {
        failed = rank;
        failure = address ? DynError::message("allocation relocation range overflow")
                          : DynError::format("cannot relocate transient tensor {} on tile {} for measured executable "
                                             "placement: {}",
                                             a.tensor, a.tile, address.error().to_string());
        break;
      }
      moves[rank] = {a.tensor, a.address, old_end, a.tile, *address, a.start, a.end};
      const bool copied = reaches_arena(a);
      a.address = *address;
      if (copied) {
        const auto copy = std::find(source.begin(), source.end(), index);
        in_arena[static_cast<std::size_t>(copy - source.begin())].address = *address;
      } else {
        in_arena.push_back(a);
        source.push_back(static_cast<std::uint32_t>(index));
      }
    }
  }
  if (failure) return unexpected(std::move(*failure));
  return moves;
}

// The relocations of each tile, in relocation order.
class Relocations {
 public:
  explicit Relocations(std::vector<TransientRelocation> records, std::size_t tiles)
      : records_(std::move(records)),
        by_tile_(records_.size(), tiles, [this](std::size_t i) { return records_[i].tile; }) {
    by_tensor_.reserve(records_.size());
    for (std::uint32_t i = 0; i < records_.size(); ++i) by_tensor_.push_back({records_[i].tile, records_[i].tensor, i});
    std::sort(by_tensor_.begin(), by_tensor_.end());
  }

  std::size_t size() const { return records_.size(); }

  // The first relocation of the tile that satisfies `match`, or nullptr.
  template <class Match>
  const TransientRelocation* first(std::uint16_t tile, Match&& match) const {
    for (const std::uint32_t i : by_tile_[tile]) {
      if (match(records_[i])) return &records_[i];
    }
    return nullptr;
  }

  // The first relocation of the tensor on the tile that satisfies `match`.
  template <class Match>
  const TransientRelocation* first_of(std::uint16_t tile, compiler::TensorId tensor, Match&& match) const {
    for (auto it = std::lower_bound(by_tensor_.begin(), by_tensor_.end(), TensorKey{tile, tensor, 0});
         it != by_tensor_.end() && it->tile == tile && it->tensor == tensor; ++it) {
      if (match(records_[it->record])) return &records_[it->record];
    }
    return nullptr;
  }

 private:
  struct TensorKey {
    std::uint16_t tile;
    compiler::TensorId tensor;
    std::uint32_t record;
    auto operator<=>(const TensorKey&) const = default;
  };

  std::vector<TransientRelocation> records_;
  TileBuckets by_tile_;
  std::vector<TensorKey> by_tensor_;  // sorted: by tile, tensor, then relocation order
};

std::uint32_t moved(std::uint32_t address, const TransientRelocation& r) { return address - r.old_start + r.new_address; }

// The tensor moved from under [start, end) at `phase`: the relocation that
// holds the range whole while live, or nullptr when none is live over it.
// A live relocation that holds only part of it fails with `partly`.
template <class Partly>
Result<const TransientRelocation*, DynError> holder_at(const Relocations& relocations, std::uint16_t tile,
                                                       std::uint64_t start, std::uint64_t end, std::uint64_t phase,
                                                       Partly&& partly) {
  if (start >= end) return nullptr;
  const TransientRelocation* whole = nullptr;
  const TransientRelocation* partial = relocations.first(tile, [&](const TransientRelocation& r) {
    if (!(r.start_phase <= phase && phase < r.end_phase) || !(start < r.old_end && r.old_start < end)) return false;
    if (!(r.old_start <= start && end <= r.old_end)) return true;
    if (!whole) whole = &r;
    return false;
  });
  if (partial) return unexpected(partly(*partial));
  return whole;
}

Result<void, DynError> move_bindings(std::vector<package::Binding>& bindings, std::uint64_t phase,
                                     const std::vector<std::int32_t>& logical_of,
                                     const Relocations& relocations) {
  for (package::Binding& binding : bindings) {
    for (package::BindingSlice& slice : binding.slices) {
      if (slice.tile >= logical_of.size() || logical_of[slice.tile] < 0) {
        return unexpected(DynError::message("host binding references a physical tile outside the topology"));
      }
      const auto tile = static_cast<std::uint16_t>(logical_of[slice.tile]);
      const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.length;
      const TransientRelocation* holder =
          IPU_TRY(holder_at(relocations, tile, slice.tile_address, end, phase, [&](const TransientRelocation& r) {
            return DynError::format(
                "host binding {} slice on tile {} at 0x{:x}..0x{:x} is only partly inside relocated tensor {} at "
                "0x{:x}..0x{:x}",
                binding.name, tile, slice.tile_address, end, r.tensor, r.old_start, r.old_end);
          }));
      if (holder) slice.tile_address = moved(slice.tile_address, *holder);
    }
  }
  return {};
}

}  // namespace

Result<ExecutablePlacement, DynError> measure_executables_for_tile(std::uint16_t tile, std::uint32_t plan_end,
                                                                   std::uint32_t executable_size,
                                                                   std::uint64_t image_length,
                                                                   std::span<const AddressInterval> tile_intervals,
                                                                   std::span<const Allocation> allocations) {
  auto placed = pack_executables(tile, plan_end, executable_size, image_length,
                                 executable_regions_for_tile(tile_intervals, plan_end, {}), "executable");
  if (!placed) {
    if (placed.error().get<ConversionError>()) return placed;
    return unexpected(
        DynError::format("{}; {}", placed.error().to_string(), in_the_way_report(tile, plan_end, allocations)));
  }
  // The plans are only sized here, after the tensors were placed; a tensor in
  // their region would be overwritten at load time and overwrite them later.
  if (auto clash = plan_region_clash(tile, placed->plans, tile_intervals, allocations)) {
    return unexpected(std::move(*clash));
  }
  return placed;
}

Result<ExecutablePlacement, DynError> measure_executables_ignoring_allocations(std::uint16_t tile,
                                                                               std::uint32_t plan_end,
                                                                               std::uint32_t executable_size,
                                                                               std::uint64_t image_length) {
  return pack_executables(tile, plan_end, executable_size, image_length, executable_regions_for_tile({}, plan_end, {}),
                          "measured executable");
}

Result<std::size_t, DynError> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const exchange::Topology& topology, std::span<const ExecutablePlacement> measured) {
  return relocate_transient_allocations_for_executables(graph, graph.schedule.phases, topology, measured);
}

Result<std::size_t, DynError> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, std::span<const compiler::Phase> phases, const exchange::Topology& topology,
    std::span<const ExecutablePlacement> measured) {
  IPU_TRY(checked_cast<std::uint16_t>(topology.size()));
  std::vector<std::int32_t> logical_of;
  for (std::size_t l = 0; l < topology.size(); ++l) {
    if (topology[l] >= logical_of.size()) logical_of.resize(std::size_t{topology[l]} + 1, -1);
    logical_of[topology[l]] = static_cast<std::int32_t>(l);
  }

  std::vector<Allocation>& allocations = graph.schedule.allocations;
  const std::vector<Candidate> candidates = relocation_candidates(allocations, measured);
  std::vector<TransientRelocation> records = IPU_TRY(move_candidates(allocations, candidates));
  const Relocations relocations(std::move(records), kTileNumbers);

  // Views inside a moved tensor follow it.
  for (Allocation& alias : allocations) {
    if (!alias.kind.is_home_alias() || relocations.size() == 0) continue;
    const std::uint32_t end = alias.end_address();
    const TransientRelocation* r = relocations.first_of(alias.tile, alias.kind.source(), [&](const TransientRelocation& x) {
      return x.old_start <= alias.address && x.old_end >= end;
    });
    if (r) alias.address = moved(alias.address, *r);
  }

  // Initial data is in place at load time, before phase 0.
  for (InitialBuffer& buffer : graph.initial_buffers) {
    const std::uint64_t end = buffer.address + 4 * std::uint64_t{buffer.words.size()};
    const TransientRelocation* holder =
        IPU_TRY(holder_at(relocations, buffer.tile, buffer.address, end, 0, [&](const TransientRelocation& r) {
          return DynError::format(
              "initial buffer on tile {} at 0x{:x}..0x{:x} is only partly inside relocated tensor {} at 0x{:x}..0x{:x}",
              buffer.tile, buffer.address, end, r.tensor, r.old_start, r.old_end);
        }));
    if (holder) buffer.address = moved(buffer.address, *holder);
  }

  // Inputs arrive before the first phase, outputs leave after the last.
  const std::uint64_t last_phase = phases.empty() ? 0 : phases.size() - 1;
  IPU_TRY_VOID(move_bindings(graph.diagnostic_bindings, last_phase, logical_of, relocations));
  IPU_TRY_VOID(move_bindings(graph.resident_bindings, 0, logical_of, relocations));
  IPU_TRY_VOID(move_bindings(graph.input_bindings, 0, logical_of, relocations));
  IPU_TRY_VOID(move_bindings(graph.output_bindings, last_phase, logical_of, relocations));

  IPU_TRY_VOID(compiler::validate_allocations({phases, graph.schedule.allocations, graph.schedule.tiles}));
  return relocations.size();
}

}  // namespace ipu::runtime
