#include "ipu/compiler/memory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal.hpp"

namespace ipu::compiler {

using detail::clipped;

namespace {

constexpr std::uint32_t kInterleavedBase = 0x80000;
constexpr std::uint32_t kOrdinaryHighBase = 0x88000;
constexpr std::uint32_t kTileMemoryEnd = 0xE8000;

bool power_of_two(std::uint32_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

// Rounding in 64 bits: a cursor near 2^32 rounded up must not wrap to a low
// address (it would then "fit" below the window).
std::uint64_t align_up(std::uint64_t v, std::uint32_t alignment) noexcept {
  return (v + alignment - 1) & ~std::uint64_t{alignment - 1};
}
std::uint64_t align_down(std::uint64_t v, std::uint32_t alignment) noexcept {
  return v & ~std::uint64_t{alignment - 1};
}

// The tile's allocations live in some phase of [first, end), clipped, normalised.
IntervalList tile_intervals(std::span<const Allocation> allocations, std::uint16_t tile, std::uint64_t first,
                            std::uint64_t end, std::uint32_t lo, std::uint32_t hi) {
  // Every search starts from the whole list, so a long one is filtered on
  // the pool; the list is sorted afterwards, whatever the range order.
  IntervalList list = detail::scan_in_order<OccupiedInterval>(allocations.size(), [&](std::size_t from, std::size_t to) {
    IntervalList part;
    for (const Allocation& a : allocations.subspan(from, to - from)) {
      if (a.tile != tile || !(first < a.end && a.start < end)) continue;
      if (auto iv = clipped(a, lo, hi)) part.push_back(*iv);
    }
    return part;
  });
  normalize_intervals(list);
  return list;
}

// An interval as one sortable number: start in the high half, end in the low
// half, so that the numeric order is the order by (start, end).
std::uint64_t interval_key(std::uint32_t start, std::uint32_t end) noexcept {
  return (std::uint64_t{start} << 32) | end;
}

// Appends the interval to a normalised list that ends at or below its start
// (in (start, end) order), joining it with the last entry when they overlap
// or touch.
void append_merged(IntervalList& out, std::uint32_t start, std::uint32_t end) {
  if (!out.empty() && start <= out.back().second) {
    out.back().second = std::max(out.back().second, end);
  } else {
    out.emplace_back(start, end);
  }
}

// Inserts before the first interval whose start is not below `address`.
void insert_sorted(IntervalList& intervals, std::uint32_t address, std::uint32_t end) {
  const auto at = std::lower_bound(intervals.begin(), intervals.end(), address,
                                   [](const OccupiedInterval& iv, std::uint32_t a) { return iv.first < a; });
  intervals.insert(at, OccupiedInterval{address, end});
}

// Calls gap(start, end) for each free gap of [window_start, window_end) in
// ascending order, around a list sorted by start whose entries may overlap
// or nest (callers insert unmerged): a gap ends at the next start and begins
// at the highest end seen so far. Stops early when gap returns true.
template <class Gap>
void for_each_gap(const IntervalList& intervals, std::uint32_t window_start, std::uint32_t window_end, Gap&& gap) {
  std::uint32_t cursor = window_start;
  for (const OccupiedInterval& iv : intervals) {
    if (cursor >= window_end) return;
    if (iv.first > cursor && gap(cursor, std::min(iv.first, window_end))) return;
    cursor = std::max(cursor, iv.second);
  }
  if (cursor < window_end) gap(cursor, window_end);
}

// The address the constraint's placement picks for `bytes` among the free
// gaps: the aligned start of the lowest gap that holds it (Low) or the
// aligned top of the highest (High).
std::optional<std::uint32_t> place_in_gaps(const IntervalList& intervals, std::uint32_t bytes,
                                           const AllocationConstraint& c) {
  std::optional<std::uint32_t> found;
  for_each_gap(intervals, c.window_start, c.window_end, [&](std::uint32_t start, std::uint32_t end) {
    if (c.placement == MemoryPlacement::High) {
      if (end >= bytes) {
        const std::uint64_t candidate = align_down(end - bytes, c.alignment);
        if (candidate >= start) found = static_cast<std::uint32_t>(candidate);
      }
      return false;  // a higher gap may still hold it
    }
    const std::uint64_t candidate = align_up(start, c.alignment);
    if (candidate + bytes > end) return false;
    found = static_cast<std::uint32_t>(candidate);
    return true;
  });
  return found;
}

MemoryArena region_arena(std::uint8_t code, std::uint32_t start, std::uint32_t end, bool transient) {
  switch (code) {
    case kOrdinaryLow: return {start, kInterleavedBase, MemoryPlacement::High};
    case kInterleaved:
      return {kInterleavedBase, kOrdinaryHighBase, transient ? MemoryPlacement::Low : MemoryPlacement::High};
    default: return {kOrdinaryHighBase, end, transient ? MemoryPlacement::Low : MemoryPlacement::High};
  }
}

// Non-empty, codes 0..2 only, none repeated.
bool valid_region_order(std::span<const std::uint8_t> codes) noexcept {
  if (codes.empty()) return false;
  bool seen[3] = {false, false, false};
  for (const std::uint8_t code : codes) {
    if (code > kOrdinaryHigh || seen[code]) return false;
    seen[code] = true;
  }
  return true;
}

bool valid_arenas(std::span<const MemoryArena> arenas) noexcept {
  return !arenas.empty() &&
         std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.base < a.limit; });
}

}  // namespace

namespace detail {

// The new intervals that the lists do not already cover are grouped by tile
// with a counting sort into one flat buffer (no per-tile growth), each tile's
// group is sorted as packed keys, and the sorted group is merged with the
// tile's list in one pass. An interval inside one that is already listed
// changes nothing and is passed over: a schedule reuses the same addresses
// phase after phase, so most of a long growing list is.
void fold_live_intervals(TileIntervals& per_tile, std::span<const Allocation> added, std::uint32_t lo,
                         std::uint32_t hi) {
  const std::size_t tiles = per_tile.size();
  struct Fresh {
    std::uint64_t key;
    std::uint16_t tile;
  };
  std::vector<Fresh> fresh;
  std::vector<std::size_t> offset(tiles + 1, 0);
  for (const Allocation& a : added) {
    if (a.end == 0 || a.start == kOpenEnd) continue;  // live in no phase
    if (a.tile >= tiles) broken_invariant("allocation tile outside the schedule's tile count");
    const auto iv = clipped(a, lo, hi);
    if (!iv || inside_one(per_tile[a.tile], iv->first, iv->second)) continue;
    fresh.push_back({interval_key(iv->first, iv->second), a.tile});
    ++offset[a.tile + 1];
  }
  if (fresh.empty()) return;
  for (std::size_t t = 0; t < tiles; ++t) offset[t + 1] += offset[t];
  std::vector<std::uint64_t> keys(fresh.size());
  std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
  for (const Fresh& f : fresh) keys[fill[f.tile]++] = f.key;

  IntervalList merged;
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto from = keys.begin() + static_cast<std::ptrdiff_t>(offset[t]);
    const auto to = keys.begin() + static_cast<std::ptrdiff_t>(offset[t + 1]);
    if (from == to) continue;
    std::sort(from, to);
    // Normalise the new group on its own first: a cold fold then allocates
    // each tile's list once, at its merged size.
    merged.clear();
    for (auto k = from; k != to; ++k) {
      append_merged(merged, static_cast<std::uint32_t>(*k >> 32), static_cast<std::uint32_t>(*k));
    }
    IntervalList& list = per_tile[t];
    if (list.empty()) {
      list.assign(merged.begin(), merged.end());
      continue;
    }
    IntervalList out;
    out.reserve(list.size() + merged.size());
    auto x = list.begin();
    auto y = merged.begin();
    while (x != list.end() || y != merged.end()) {
      const bool take_x = y == merged.end() || (x != list.end() && *x < *y);
      const OccupiedInterval& iv = take_x ? *x++ : *y++;
      append_merged(out, iv.first, iv.second);
    }
    list = std::move(out);
  }
}

}  // namespace detail

std::string_view debug(MemoryPlacement placement) noexcept {
  return placement == MemoryPlacement::High ? "High" : "Low";
}

std::string MemoryArena::debug() const {
  return fmt::format("MemoryArena {{ base: {}, limit: {}, placement: {} }}", base, limit,
                     compiler::debug(placement));
}

std::string debug(std::span<const MemoryArena> arenas) {
  std::string out = "[";
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    if (i != 0) out += ", ";
    out += arenas[i].debug();
  }
  out += "]";
  return out;
}

MemoryPolicy MemoryPolicy::contiguous(std::uint32_t start, std::uint32_t end) {
  MemoryPolicy policy;
  policy.resident = {MemoryArena{start, end, MemoryPlacement::High}};
  policy.transient = {MemoryArena{start, end, MemoryPlacement::Low}};
  return policy;
}

Result<MemoryPolicy, CompileError> MemoryPolicy::ipu21(std::uint32_t start, std::uint32_t end,
                                                        std::span<const std::uint8_t> resident_codes,
                                                        std::span<const std::uint8_t> transient_codes) {
  // Codes outside the table are rejected here rather than mapped blindly.
  if (!(start < kInterleavedBase && end >= kOrdinaryHighBase + 1 && end <= kTileMemoryEnd) ||
      !valid_region_order(resident_codes) || !valid_region_order(transient_codes)) {
    return unexpected(CompileError::memory("invalid allocatable IPU21 SRAM bounds"));
  }
  MemoryPolicy policy;
  for (const std::uint8_t code : resident_codes) policy.resident.push_back(region_arena(code, start, end, false));
  for (const std::uint8_t code : transient_codes) policy.transient.push_back(region_arena(code, start, end, true));
  IPU_TRY_VOID(policy.validate());
  return policy;
}

Result<void, CompileError> MemoryPolicy::validate() const {
  if (!valid_arenas(resident) || !valid_arenas(transient)) {
    return unexpected(CompileError::memory("invalid tile-memory policy"));
  }
  return {};
}

TileIntervals MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t lo, std::uint32_t hi) const {
  // Held from the rebuild check until the result has been copied out.
  std::lock_guard<std::mutex> lock(occupancy->mutex);
  std::optional<CachedAllocationOccupancy>& cache = occupancy->cached;
  const std::vector<Allocation>& allocations = schedule.allocations;
  if (!cache || cache->schedule != schedule.identity() || cache->tiles != schedule.tiles || cache->lo != lo ||
      cache->hi != hi || allocations.size() < cache->folded_allocations) {
    cache.emplace();
    cache->intervals.assign(schedule.tiles, IntervalList{});
    cache->schedule = schedule.identity();
    cache->lo = lo;
    cache->hi = hi;
    cache->tiles = schedule.tiles;
    cache->folded_allocations = 0;
  }
  detail::fold_live_intervals(cache->intervals,
                              std::span<const Allocation>(allocations).subspan(cache->folded_allocations), lo, hi);
  cache->folded_allocations = allocations.size();
  return cache->intervals;
}

void normalize_intervals(IntervalList& intervals) {
  if (intervals.size() < 2) return;
  std::sort(intervals.begin(), intervals.end());
  std::size_t out = 0;
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].first <= intervals[out].second) {
      intervals[out].second = std::max(intervals[out].second, intervals[i].second);
    } else {
      intervals[++out] = intervals[i];
    }
  }
  intervals.resize(out + 1);
}

void merge_occupied_intervals(TileIntervals& per_tile) {
  for (IntervalList& list : per_tile) normalize_intervals(list);
}

TileIntervals occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tiles,
                                         std::uint64_t first_phase, std::uint64_t end_phase, std::uint32_t lo,
                                         std::uint32_t hi) {
  TileIntervals per_tile(tiles);
  for (const Allocation& a : allocations) {
    if (!(first_phase < a.end && a.start < end_phase)) continue;
    if (a.tile >= tiles) detail::broken_invariant("allocation tile outside the schedule's tile count");
    if (auto iv = clipped(a, lo, hi)) per_tile[a.tile].push_back(*iv);
  }
  merge_occupied_intervals(per_tile);
  return per_tile;
}

Result<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                                     std::uint32_t bytes, std::uint64_t first_phase,
                                                     std::uint64_t end_phase, const AllocationConstraint& c) {
  if (bytes == 0 || first_phase >= end_phase || !power_of_two(c.alignment) || c.window_start >= c.window_end ||
      bytes > c.window_end - c.window_start) {
    return unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const IntervalList occupied = tile_intervals(allocations, tile, first_phase, end_phase, c.window_start, c.window_end);

  if (const auto address = place_in_gaps(occupied, bytes, c)) return *address;

  std::uint64_t free_total = 0;
  std::uint32_t largest = 0;
  for_each_gap(occupied, c.window_start, c.window_end, [&](std::uint32_t start, std::uint32_t end) {
    free_total += end - start;
    largest = std::max(largest, end - start);
    return false;
  });
  const std::uint64_t window = c.window_end - c.window_start;
  const std::uint64_t live = window > free_total ? window - free_total : 0;
  return unexpected(CompileError::memory(
      fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap", bytes, tile,
                  c.window_start, c.window_end, live, largest)));
}

Result<std::uint32_t, CompileError> allocate_from_occupied(IntervalList& intervals, std::uint32_t bytes,
                                                           const AllocationConstraint& c) {
  const std::optional<std::uint32_t> found = place_in_gaps(intervals, bytes, c);
  if (!found) return unexpected(CompileError::memory(fmt::format("no {}-byte region in SRAM arena", bytes)));
  insert_sorted(intervals, *found, *found + bytes);
  return *found;
}

Result<std::uint32_t, CompileError> allocate_from_occupied_arenas(IntervalList& intervals, std::uint32_t bytes,
                                                                  std::span<const MemoryArena> arenas,
                                                                  std::uint32_t alignment) {
  if (bytes == 0 || !power_of_two(alignment) || !valid_arenas(arenas)) {
    return unexpected(CompileError::memory("invalid SRAM arena allocation"));
  }
  for (const MemoryArena& arena : arenas) {
    IntervalList inside;
    for (const OccupiedInterval& iv : intervals) {
      const std::uint32_t s = std::max(iv.first, arena.base);
      const std::uint32_t e = std::min(iv.second, arena.limit);
      if (s < e) inside.emplace_back(s, e);
    }
    const AllocationConstraint constraint{arena.base, arena.limit, alignment, arena.placement};
    auto address = allocate_from_occupied(inside, bytes, constraint);
    if (!address) continue;
    std::uint32_t end = 0;
    if (__builtin_add_overflow(*address, bytes, &end)) {
      return unexpected(CompileError::memory("SRAM arena allocation overflow"));
    }
    insert_sorted(intervals, *address, end);
    return *address;
  }
  return unexpected(CompileError::memory(fmt::format("no arena can hold a {}-byte SRAM allocation", bytes)));
}

Result<std::uint32_t, CompileError> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                               std::uint16_t tile, std::uint32_t bytes,
                                                               std::uint64_t first_phase, std::uint64_t end_phase,
                                                               std::span<const MemoryArena> arenas,
                                                               std::uint32_t alignment) {
  return detail::find_in_arenas(arenas, bytes, alignment, [&](std::uint32_t lo, std::uint32_t hi) {
    return tile_intervals(allocations, tile, first_phase, end_phase, lo, hi);
  });
}

}  // namespace ipu::compiler
