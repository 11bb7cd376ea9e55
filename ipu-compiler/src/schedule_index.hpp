// The planners' questions about a growing schedule's allocation list,
// answered from the index the schedule keeps (see schedule.hpp); those that
// the runtime's builders ask too are declared with the public interfaces
// (occupied_intervals_from_phase, permanent_home_bytes, largest_tensor_id,
// tensor_allocations).
//
// The encoder builders append operation after operation to one schedule, and
// a full encoder holds about ten million allocations, nearly all of them
// staging buffers of past exchange phases. A walk over the whole list for
// every question made each appended layer slower than the one before. The
// index folds in only the entries appended since the last question and
// follows the edits in place that the compiler makes itself, so a question
// costs what the live part of the schedule holds, whatever its history. Every
// answer is the one the walk over the list gives.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal.hpp"
#include "ipu/compiler/allocation_index.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler::detail {

// find_free_region_in_arenas(schedule.allocations, tile, bytes, first_phase,
// kOpenEnd, arenas, alignment).
Result<std::uint32_t, CompileError> find_free_region_in_arenas_from_phase(const Schedule& schedule,
                                                                          std::uint16_t tile, std::uint32_t bytes,
                                                                          std::uint64_t first_phase,
                                                                          std::span<const MemoryArena> arenas,
                                                                          std::uint32_t alignment);

// For each tile that `load` has a key for, adds the bytes of the tile's
// allocations with start <= phase and end above 0 whose address lies in one
// of the arenas.
void add_arena_bytes(const Schedule& schedule, std::uint64_t phase, std::span<const MemoryArena> arenas,
                     std::map<std::uint16_t, std::uint64_t>& load);

// Tells the schedule's index, when it has one, that allocation `index` was
// changed in place from `before`. Only start and end may change; any other
// change makes the index rebuild itself at its next use.
void note_allocation_edit(const Schedule& schedule, std::uint64_t index, const Allocation& before);

// The index locked and brought up to date, for the functions that find
// allocations by tensor and edit them in place. Holds the index's lock while
// it lives: the free functions above must not be called meanwhile.
class IndexedAllocations {
 public:
  static constexpr std::uint64_t kEnd = ~std::uint64_t{0};

  explicit IndexedAllocations(const Schedule& schedule);
  ~IndexedAllocations();
  IndexedAllocations(const IndexedAllocations&) = delete;
  IndexedAllocations& operator=(const IndexedAllocations&) = delete;

  // False when the index cannot describe the list: an allocation lies on a
  // tile outside the schedule (where a walk over the list stops the process
  // at the first question that meets it), or the list is too long for the
  // index's 32-bit entries. The caller then walks the list itself.
  bool usable() const noexcept;

  // The allocations of a tensor, latest first: latest_of, then earlier of
  // each, until kEnd.
  std::uint64_t latest_of(TensorId tensor) const noexcept;
  std::uint64_t earlier(std::uint64_t index) const noexcept;

  // The indices, in list order, of the open Home allocations on `tile` whose
  // range lies inside one interval of the normalised list `memory`.
  std::vector<std::uint64_t> open_homes_inside(std::uint16_t tile, const IntervalList& memory) const;

  // As note_allocation_edit, under the lock already held.
  void edited(std::uint64_t index, const Allocation& before);

 private:
  const Schedule& schedule_;
  ScheduleIndex& index_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace ipu::compiler::detail
