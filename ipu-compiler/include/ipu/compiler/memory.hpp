// Tile SRAM planning: the memory policy (which address ranges resident and
// transient tensors may use), the occupied-interval lists of a tile, and the
// free-region searches over them.
//
// An occupied interval is a pair (start, end) of addresses, end exclusive. A
// normalised list is sorted by (start, end) with overlapping and touching
// intervals merged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

// Which end of a range is filled first.
enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // lowest fitting address, rounded up to the alignment
  High = 1,  // highest fitting address, rounded down to the alignment
};

std::string_view debug(MemoryPlacement placement) noexcept;  // "Low" or "High"

// One address range of a tile that a policy lets tensors use.
struct MemoryArena {
  std::uint32_t base = 0;   // first usable address
  std::uint32_t limit = 0;  // exclusive end; valid when base < limit
  MemoryPlacement placement = MemoryPlacement::Low;

  // "MemoryArena { base: 360448, limit: 524288, placement: High }"
  std::string debug() const;
  bool operator==(const MemoryArena&) const = default;
};

// Renders a list of arenas as "[MemoryArena { ... }, MemoryArena { ... }]".
std::string debug(std::span<const MemoryArena> arenas);

using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;
using IntervalList = std::vector<OccupiedInterval>;
// One interval list per tile, indexed by tile number.
using TileIntervals = std::vector<IntervalList>;

// The occupancy of one schedule instance, folded in incrementally.
struct CachedAllocationOccupancy {
  TileIntervals intervals;  // per tile, normalised
  std::uint64_t schedule = 0;  // identity token of the schedule described
  std::uint64_t folded_allocations = 0;  // allocations folded in, from the first
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::uint16_t tiles = 0;
};

class RepeatedGemmRotations;

// The mutex-guarded cache shared by every copy of a policy.
struct OccupancyCache {
  std::mutex mutex;
  std::optional<CachedAllocationOccupancy> cached;
};

// IPU21 SRAM region codes.
enum Ipu21Region : std::uint8_t {
  kOrdinaryLow = 0,   // [start, 0x80000): High in both lists
  kInterleaved = 1,   // [0x80000, 0x88000): High resident, Low transient
  kOrdinaryHigh = 2,  // [0x88000, end): High resident, Low transient
};

// Where resident and transient tensors may go, with the occupancy cache.
struct MemoryPolicy {
  std::vector<MemoryArena> resident;   // whole-schedule tensors, by preference
  std::vector<MemoryArena> transient;  // phase-range tensors, by preference
  std::shared_ptr<OccupancyCache> occupancy = std::make_shared<OccupancyCache>();
  // When set, appended GEMMs of repeated layers share settled tile rotations
  // (see repeated_gemm_rotations.hpp); shared by every copy of the policy.
  std::shared_ptr<RepeatedGemmRotations> repeated_rotations;

  // One resident range placed High and one transient arena placed Low over
  // [start, end). Checks nothing; `validate` rejects start >= end.
  static MemoryPolicy contiguous(std::uint32_t start, std::uint32_t end);

  // The IPU21 policy over [start, end) with the given region orders.
  // Requires start < 0x80000, 0x88001 <= end <= 0xE8000 and both orders
  // non-empty, without repeats, of codes 0..2; else Memory("invalid
  // allocatable IPU21 SRAM bounds").
  static Result<MemoryPolicy, CompileError> ipu21(std::uint32_t start, std::uint32_t end,
                                                 std::span<const std::uint8_t> resident_codes,
                                                 std::span<const std::uint8_t> transient_codes);

  // Both lists non-empty and every arena base < limit, else
  // Memory("invalid tile-memory policy").
  Result<void, CompileError> validate() const;

  // A copy of the per-tile interval lists of every allocation of `schedule`
  // that is live in any phase, clipped to [lo, hi). Uses the shared cache:
  // only allocations appended since the last call on the same schedule
  // instance (and the same lo, hi and tile count) are folded in. Changes made
  // in place to allocations already folded in are not noticed.
  TileIntervals occupied_all(const Schedule& schedule, std::uint32_t lo, std::uint32_t hi) const;
};

// The request record of the free-region searches.
struct AllocationConstraint {
  std::uint32_t window_start = 0;
  std::uint32_t window_end = 0;  // exclusive
  std::uint32_t alignment = 1;   // a non-zero power of two
  MemoryPlacement placement = MemoryPlacement::Low;
  bool operator==(const AllocationConstraint&) const = default;
};

// Sorts and merges one list in place (touching intervals join).
void normalize_intervals(IntervalList& intervals);
// Normalises every tile's list.
void merge_occupied_intervals(TileIntervals& per_tile);

// Per-tile normalised lists of the allocations live in some phase of
// [first_phase, end_phase), clipped to [lo, hi). A tile at or above `tiles`
// stops the process.
TileIntervals occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tiles,
                                         std::uint64_t first_phase, std::uint64_t end_phase, std::uint32_t lo,
                                         std::uint32_t hi);

// occupied_intervals_by_tile(schedule.allocations, schedule.tiles,
// first_phase, kOpenEnd, lo, hi), answered from the index the schedule keeps
// (see schedule.hpp): the cost is what is live from that phase on (all that
// was ever live, merged, for phase 0), not what the list holds.
TileIntervals occupied_intervals_from_phase(const Schedule& schedule, std::uint64_t first_phase, std::uint32_t lo,
                                            std::uint32_t hi);

// Per tile (indexed by tile number, one entry per tile of the schedule): the
// bytes of the permanent Home allocations (start 0, open end). From the
// schedule's index.
std::vector<std::uint64_t> permanent_home_bytes(const Schedule& schedule);

// A free, aligned address for `bytes` on `tile` in the constraint's window,
// free in every phase of [first_phase, end_phase). Records nothing.
Result<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                                     std::uint32_t bytes, std::uint64_t first_phase,
                                                     std::uint64_t end_phase, const AllocationConstraint& constraint);

// Places `bytes` in one tile's list, sorted by start (intervals may overlap
// or nest, as callers insert unmerged), which lies inside the constraint's
// window, and inserts the new interval at its sorted place, unmerged.
// Fails with Memory("no {}-byte region in SRAM arena").
Result<std::uint32_t, CompileError> allocate_from_occupied(IntervalList& intervals, std::uint32_t bytes,
                                                           const AllocationConstraint& constraint);

// Places `bytes` in the first arena, in list order, that has room, and
// inserts the new interval into the tile's full list.
Result<std::uint32_t, CompileError> allocate_from_occupied_arenas(IntervalList& intervals, std::uint32_t bytes,
                                                                  std::span<const MemoryArena> arenas,
                                                                  std::uint32_t alignment);

// As allocate_from_occupied_arenas on the tile's list of the allocations live
// in some phase of [first_phase, end_phase). Records nothing.
Result<std::uint32_t, CompileError> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                               std::uint16_t tile, std::uint32_t bytes,
                                                               std::uint64_t first_phase, std::uint64_t end_phase,
                                                               std::span<const MemoryArena> arenas,
                                                               std::uint32_t alignment);

}  // namespace ipu::compiler
