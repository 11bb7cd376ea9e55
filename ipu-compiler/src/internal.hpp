// Helpers private to the compiler component.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/parallel.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::compiler {

// The tile memory map, by its short names inside the compiler.
using tile_memory::kExchangeWindowEnd;
using tile_memory::kExchangeWindowStart;
using tile_memory::kInterleavedEnd;
using tile_memory::kInterleavedStart;
using tile_memory::kMaxTransferBytes;

}  // namespace ipu::compiler

namespace ipu::compiler::detail {

// A tensor on a tile, as a hash-map key.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile;

  bool operator==(const TensorTile&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorTile& k) {
    return H::combine(std::move(h), k.tensor, k.tile);
  }
};

// The first id above every tensor the schedule allocates (1 when it has no
// allocations): planners number the tensors they add from here. Answered
// from the schedule's index (schedule_index.cpp).
TensorId next_free_tensor_id(const Schedule& schedule);

// Frees a schedule's index (null: nothing); defined with the index.
void destroy_schedule_index(ScheduleIndex* index) noexcept;

// A broken internal invariant: reports it on standard error and stops.
[[noreturn]] void broken_invariant(const char* what) noexcept;

// The allocation's interval [address, address + bytes saturating) clipped to
// [lo, hi); nullopt when empty.
inline std::optional<OccupiedInterval> clipped(const Allocation& a, std::uint32_t lo, std::uint32_t hi) noexcept {
  const std::uint32_t s = std::max(a.address, lo);
  const std::uint32_t e = std::min(a.end_address(), hi);
  if (s >= e) return std::nullopt;
  return OccupiedInterval{s, e};
}

// Whether [start, end) lies inside one interval of a normalised list.
inline bool inside_one(const IntervalList& list, std::uint32_t start, std::uint32_t end) {
  auto it = std::upper_bound(list.begin(), list.end(), start,
                             [](std::uint32_t a, const OccupiedInterval& iv) { return a < iv.first; });
  if (it == list.begin()) return false;
  --it;
  return it->second >= end;
}

// [lowest base, highest limit) over the arenas; callers pass a non-empty list.
inline std::pair<std::uint32_t, std::uint32_t> arena_span(std::span<const MemoryArena> arenas) {
  std::uint32_t lo = arenas.front().base;
  std::uint32_t hi = arenas.front().limit;
  for (const auto& a : arenas) {
    lo = std::min(lo, a.base);
    hi = std::max(hi, a.limit);
  }
  return {lo, hi};
}

// As find_free_region_in_arenas, with the tile's occupied list over the
// arenas' span [lo, hi) given by occupied(lo, hi).
template <class Occupied>
Result<std::uint32_t, CompileError> find_in_arenas(std::span<const MemoryArena> arenas, std::uint32_t bytes,
                                                   std::uint32_t alignment, Occupied&& occupied) {
  if (arenas.empty()) return unexpected(CompileError::memory("allocation requires an SRAM arena"));
  const auto [lo, hi] = arena_span(arenas);
  IntervalList list = occupied(lo, hi);
  return allocate_from_occupied_arenas(list, bytes, arenas, alignment);
}

// Folds the intervals of the allocations of `added` that are live in some
// phase (end above 0, start not open), clipped to [lo, hi), into normalised
// per-tile lists, as appending them and normalising again would. Every tile
// must be below the list count (else the process stops).
void fold_live_intervals(TileIntervals& per_tile, std::span<const Allocation> added, std::uint32_t lo,
                         std::uint32_t hi);

// Entries per work item of the parallel list scans. A shorter list is one
// item, scanned by the calling thread.
inline constexpr std::size_t kScanChunk = 16384;

// Runs scan(first, end) -> std::vector<T> over consecutive ranges of `count`
// entries on the data-parallel pool and joins the per-range lists in range
// order, so the result is that of one sequential walk.
template <class T, class Scan>
std::vector<T> scan_in_order(std::size_t count, Scan&& scan) {
  if (count <= kScanChunk) return scan(std::size_t{0}, count);
  struct NoError {};
  const std::size_t chunks = (count + kScanChunk - 1) / kScanChunk;
  auto parts = parallel_map(chunks, [&](std::size_t chunk) -> Result<std::vector<T>, NoError> {
    const std::size_t first = chunk * kScanChunk;
    return scan(first, std::min(count, first + kScanChunk));
  });
  std::vector<T> joined;
  for (std::vector<T>& part : *parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

}  // namespace ipu::compiler::detail
