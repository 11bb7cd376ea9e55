// Free gaps of a tile's memory and the packers that fill them.
#include "ipu/runtime/packaging/placement.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>

#include "ipu/support/invariant.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::runtime {
namespace {

using placement::kGranule;
using placement::round_up;
using placement::widened;

// Executables are searched from just above the loader entry; with 16 KiB
// granules the first usable granule is 0x50000.
constexpr AddressInterval kExecutableWindow{placement::kLoaderEntry.second, placement::kExecutableWindowEnd};
// Reserved in every gap search in this file, so neither executables nor data are placed inside the
// exchange window.
constexpr AddressInterval kExchangeWindow{tile_memory::kExchangeWindowStart, tile_memory::kExchangeWindowEnd};
// Always reserved for executables; static data may use it unless the caller disallows it, and
// data_region_base_for_tile leaves it out of its reservations.
constexpr AddressInterval kInterleaved{tile_memory::kInterleavedStart, tile_memory::kInterleavedEnd};
// Objects are 8-aligned in their gaps; static data blocks 4-aligned.
constexpr std::uint32_t kObjectAlignment = 8;
// Used only by data_region_base_for_tile's first-fit search; the packers align objects to
// kObjectAlignment instead.
constexpr std::uint32_t kDataBlockAlignment = 4;

// Zero is rejected explicitly; otherwise g & (g - 1) clears the lowest set bit, so 16 & 15 is 0
// while 12 & 11 is 8.
bool power_of_two(std::uint32_t g) { return g != 0 && (g & (g - 1)) == 0; }

// Clears the low bits, which yields a multiple of g only when g is a power of two; 0x1234 with g =
// 0x100 gives 0x1200.
std::uint32_t round_down(std::uint32_t v, std::uint32_t g) { return v & ~(g - 1); }

// v rounded up to a multiple of g; past 2^32 - 1 the highest multiple of g.
std::uint32_t round_up_saturating(std::uint32_t v, std::uint32_t g) {
  // The highest representable multiple of g, e.g. 0xFFFFC000 for g = 0x4000.
  const std::uint32_t top = round_down(0xFFFFFFFFu, g);
  // For v at most top, v + g - 1 is at most 0xFFFFFFFF and cannot wrap; above top the true result
  // would need more than 32 bits, so top is returned.
  return v > top ? top : round_down(v + (g - 1), g);
}

// Empty and reversed intervals count as 0 bytes instead of wrapping to a huge length.
std::uint32_t length_of(const AddressInterval& iv) { return iv.second > iv.first ? iv.second - iv.first : 0; }

// The free-space figures of a failure message over the gaps as they are now.
struct GapFigures {
  // 64-bit so the sum of many 32-bit gap lengths cannot overflow.
  std::uint64_t free = 0;
  std::uint32_t largest = 0;
};
GapFigures gap_figures(std::span<const AddressInterval> gaps) {
  GapFigures f;
  for (const AddressInterval& g : gaps) {
    f.free += length_of(g);
    f.largest = std::max(f.largest, length_of(g));
  }
  return f;
}

// Packers pass their working gap list, so the figures describe the space left after the objects
// already placed, not the original free space.
DynError no_gap(std::uint64_t size, std::string_view kind, std::uint16_t tile, std::span<const AddressInterval> gaps) {
  const GapFigures f = gap_figures(gaps);
  return DynError::format("no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, {}-byte largest gap",
                          size, kind, tile, f.free, f.largest);
}

// The gap leaving the least room after an aligned object of `size` bytes
// (the earlier gap on ties) and the object's address in it.
struct Fit {
  std::size_t gap = 0;
  std::uint32_t address = 0;
};
// Returns nothing when no gap fits. For gaps [0x100, 0x200) and [0x300, 0x318), size 0x10 and
// alignment 8, the leftovers are 0xF0 and 0x8, so the second gap wins at 0x300; the strict
// comparison keeps the earlier gap on equal leftovers.
std::optional<Fit> best_fit(std::span<const AddressInterval> gaps, std::uint64_t size, std::uint32_t alignment) {
  std::optional<Fit> best;
  std::uint64_t best_leftover = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    // A gap whose start cannot be rounded up without passing 2^32 - 1 is skipped.
    const std::optional<std::uint32_t> at = round_up(gaps[i].first, alignment);
    if (!at) continue;
    // Summed in 64 bits so a large size cannot wrap past the gap end.
    const std::uint64_t end = std::uint64_t{*at} + size;
    if (end > gaps[i].second) continue;
    const std::uint64_t leftover = gaps[i].second - end;
    if (!best || leftover < best_leftover) {
      best = Fit{i, *at};
      best_leftover = leftover;
    }
  }
  return best;
}

// Reservations from all three sources are widened to the granularity, so every gap returned starts
// on a granule boundary and no reserved byte shares a granule with a gap.
std::vector<AddressInterval> free_gaps(AddressInterval window, std::span<const AddressInterval> fixed,
                                       std::span<const AddressInterval> tile_intervals,
                                       std::span<const AddressInterval> extra, std::uint32_t granularity) {
  // The reserved list starts empty and is sized for all three inputs; the bounds are the window's.
  AddressSpace space{{}, window.first, window.second};
  space.reserved.reserve(fixed.size() + tile_intervals.size() + extra.size());
  space.reserve_all(fixed);
  space.reserve_all(tile_intervals);
  space.reserve_all(extra);
  // free_regions consumes the space because it rewrites its reserved list in place.
  return std::move(space).free_regions(granularity);
}

}  // namespace

// Returns nullopt instead of wrapping when v + g - 1 overflows: 13 with g = 8 gives 16, but
// 0xFFFFFFF9 with g = 8 fails.
std::optional<std::uint32_t> placement::round_up(std::uint32_t v, std::uint32_t g) {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(v, g - 1, &sum)) return std::nullopt;
  return round_down(sum, g);
}

// Grows the interval outward to whole granules: [0x4010, 0x4020) with g = 0x4000 becomes [0x4000,
// 0x8000); the end saturates rather than wrapping near the top of the address space.
AddressInterval placement::widened(AddressInterval iv, std::uint32_t g) {
  return {round_down(iv.first, g), round_up_saturating(iv.second, g)};
}

// Empty and reversed intervals are dropped, so they reserve nothing.
void AddressSpace::reserve_all(std::span<const AddressInterval> intervals) {
  for (const AddressInterval& iv : intervals) {
    if (iv.first < iv.second) reserved.push_back(iv);
  }
}

// Gaps come out sorted by address and disjoint. Example: window [0, 0x10000), granularity 0x4000
// and one reservation [0x4100, 0x4200), widened to [0x4000, 0x8000), give gaps [0, 0x4000) and
// [0x8000, 0x10000).
std::vector<AddressInterval> AddressSpace::free_regions(std::uint32_t granularity) && {
  // Widening and rounding use bit masks, which only give multiples for powers of two.
  if (!power_of_two(granularity)) broken_invariant("free-region granularity is not a power of two");
  const std::uint32_t g = granularity;
  for (AddressInterval& iv : reserved) iv = widened(iv, g);
  // Sorting by start alone is enough because overlapping or nested reservations are absorbed by
  // the cursor below.
  std::sort(reserved.begin(), reserved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<AddressInterval> gaps;
  // The window start is rounded up but its end is used as is, so the last gap may end off a
  // granule boundary.
  std::uint32_t cursor = round_up_saturating(start, g);
  const std::uint32_t limit = end;
  for (const auto& [s, e] : reserved) {
    // A reservation ending at or before the cursor lies inside space already reserved; one
    // starting at or after the limit cannot split any gap.
    if (e <= cursor || s >= limit) continue;
    if (cursor < s) gaps.emplace_back(cursor, s);
    // The cursor only moves forward, since reservations ending at or before it were skipped; it
    // may pass the limit, which suppresses the trailing gap.
    cursor = e;
  }
  if (cursor < limit) gaps.emplace_back(cursor, limit);
  return gaps;
}

// Gaps inside the executable window that avoid the loader entry, the exchange window, interleaved
// memory, the plan region up to plan_end and every tile and extra interval, each widened to
// granules.
std::vector<AddressInterval> executable_regions_for_tile(std::span<const AddressInterval> tile_intervals,
                                                         std::uint32_t plan_end,
                                                         std::span<const AddressInterval> extra_reserved) {
  // When plan_end is not above kPlanRegionStart the plan entry is empty and reserve_all drops it.
  const AddressInterval fixed[] = {placement::kLoaderEntry, kExchangeWindow, kInterleaved,
                                   {placement::kPlanRegionStart, plan_end}};
  return free_gaps(kExecutableWindow, fixed, tile_intervals, extra_reserved, kGranule);
}

// Returns the lowest 4-aligned address where a block of size bytes fits, scanning byte-exact gaps
// in ascending order; the block is not reserved here, so callers must add it to extra_reserved
// before the next call.
Result<std::uint32_t, DynError> data_region_base_for_tile(std::span<const AddressInterval> tile_intervals,
                                                          std::uint16_t tile, std::uint32_t plan_end,
                                                          std::uint32_t size,
                                                          std::span<const AddressInterval> extra_reserved) {
  const AddressInterval fixed[] = {placement::kLoaderEntry, kExchangeWindow, {placement::kPlanRegionStart, plan_end}};
  const std::vector<AddressInterval> gaps =
      free_gaps({tile_memory::kBase, tile_memory::kEnd}, fixed, tile_intervals, extra_reserved, 1);
  for (const AddressInterval& gap : gaps) {
    const std::optional<std::uint32_t> base = round_up(gap.first, kDataBlockAlignment);
    if (base && std::uint64_t{*base} + size <= gap.second) return *base;
  }
  // On failure the figures cover the full free list, since nothing was consumed.
  const GapFigures f = gap_figures(gaps);
  return unexpected(DynError::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, {}-byte largest gap", size,
      tile, f.free, f.largest));
}

// Each object is an interval whose start serves as its key and whose length is its size; the
// result maps keys to packed addresses and lists the occupied byte ranges. gaps is taken by value
// and shrunk as objects are placed.
Result<PackedObjects, DynError> pack_objects_in_gaps(std::uint16_t tile, std::span<const AddressInterval> objects,
                                                     std::vector<AddressInterval> gaps, std::string_view kind) {
  PackedObjects packed;
  if (objects.empty()) return packed;
  // Largest first; equal sizes keep their list order, so equal inputs give
  // equal packings.
  std::vector<std::size_t> order(objects.size());
  // Indices into objects, so the packing order can be sorted without reordering the input.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return length_of(objects[a]) > length_of(objects[b]); });

  packed.occupied.reserve(objects.size());
  for (const std::size_t k : order) {
    // A reversed interval has length 0 and still receives an aligned address.
    const std::uint32_t size = length_of(objects[k]);
    const std::optional<Fit> fit = best_fit(gaps, size, kObjectAlignment);
    if (!fit) return unexpected(no_gap(size, kind, tile, gaps));
    // The bytes skipped for alignment in front of the object are given up.
    gaps[fit->gap].first = fit->address + size;
    // Keyed by the object's start; an object with the same start as one placed earlier replaces
    // its entry.
    packed.placements.insert_or_assign(objects[k].first, fit->address);
    packed.occupied.emplace_back(fit->address, fit->address + size);
  }
  compiler::normalize_intervals(packed.occupied);
  return packed;
}

// Places two blocks, each rounded up to whole granules and granule-aligned, larger first with ties
// placing index 0 first; results come back in input order. A zero size fails before anything is
// placed.
Result<std::array<AddressInterval, 2>, DynError> pack_sized_objects_in_gaps(std::uint16_t tile,
                                                                            std::array<std::uint32_t, 2> sizes,
                                                                            std::vector<AddressInterval> gaps,
                                                                            std::string_view kind) {
  if (sizes[0] == 0 || sizes[1] == 0) return unexpected(DynError::format("invalid {} placement request", kind));
  const std::array<std::size_t, 2> order = sizes[1] > sizes[0] ? std::array<std::size_t, 2>{1, 0}
                                                                : std::array<std::size_t, 2>{0, 1};
  std::array<AddressInterval, 2> placed{};
  for (const std::size_t k : order) {
    // Ceiling to granules in 64 bits: one byte takes one granule, one byte over a granule takes
    // two.
    const std::uint64_t rounded = (std::uint64_t{sizes[k]} + kGranule - 1) / kGranule * kGranule;
    const std::optional<Fit> fit = best_fit(gaps, rounded, kGranule);
    if (!fit) return unexpected(no_gap(rounded, kind, tile, gaps));
    const std::uint64_t end = fit->address + rounded;
    if (end > 0xFFFFFFFFu) return unexpected(DynError::format("{} placement overflow", kind));
    // The second block searches the gaps left after the first consumed its part.
    gaps[fit->gap].first = static_cast<std::uint32_t>(end);
    placed[k] = {fit->address, static_cast<std::uint32_t>(end)};
  }
  return placed;
}

// Packs into byte-exact gaps over all tile memory; interleaved memory is available only when
// allow_interleaved is set.
Result<PackedObjects, DynError> pack_data_objects_for_tile(std::span<const AddressInterval> tile_intervals,
                                                           std::uint16_t tile, std::uint32_t plan_end,
                                                           std::span<const AddressInterval> objects,
                                                           bool allow_interleaved,
                                                           std::span<const AddressInterval> extra_reserved) {
  std::vector<AddressInterval> fixed = {placement::kLoaderEntry, kExchangeWindow,
                                        {placement::kPlanRegionStart, plan_end}};
  if (!allow_interleaved) fixed.push_back(kInterleaved);
  std::vector<AddressInterval> gaps =
      free_gaps({tile_memory::kBase, tile_memory::kEnd}, fixed, tile_intervals, extra_reserved, 1);
  return pack_objects_in_gaps(tile, objects, std::move(gaps), "static data");
}

// The returned executable regions are the occupied ranges widened to whole granules, while
// occupied keeps exact bytes, so callers can reserve executable granules wholesale.
Result<ExecutablePacking, DynError> pack_executable_objects_for_tile(std::span<const AddressInterval> tile_intervals,
                                                                     std::uint16_t tile, std::uint32_t plan_end,
                                                                     std::span<const AddressInterval> objects,
                                                                     std::array<AddressInterval, 2> fixed_reserved,
                                                                     AddressInterval extra_gap) {
  // The two fixed placements are reserved like any other extra interval, so the search avoids
  // their granules.
  std::vector<AddressInterval> gaps = executable_regions_for_tile(tile_intervals, plan_end, fixed_reserved);
  // Offered last, as given: the slack behind the program inside its own
  // granules, which the reserved program placement hides from the search.
  gaps.push_back(extra_gap);
  // As the last gap, extra_gap is chosen only when its leftover is strictly smaller, since
  // best_fit keeps the earlier gap on ties.
  PackedObjects inner = IPU_TRY(pack_objects_in_gaps(tile, objects, std::move(gaps), "static executable"));

  ExecutablePacking out;
  out.executable_regions.reserve(inner.occupied.size());
  for (const AddressInterval& iv : inner.occupied) {
    out.executable_regions.push_back(widened(iv, kGranule));
  }
  compiler::normalize_intervals(out.executable_regions);
  out.occupied = std::move(inner.occupied);
  out.placements = std::move(inner.placements);
  return out;
}

}  // namespace ipu::runtime
