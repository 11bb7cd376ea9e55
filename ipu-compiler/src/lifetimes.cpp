#include "ipu/compiler/lifetimes.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/support/parallel.hpp"
#include "schedule_index.hpp"

namespace ipu::compiler {

namespace {

using detail::scan_in_order;

struct Found {
  TensorId tensor;
  std::uint32_t address;
  std::uint32_t end_address;
  std::uint16_t tile;
  bool home;
};

using detail::inside_one;

Result<void, CompileError> unknown_tensor(TensorId id) {
  return unexpected(CompileError::graph(fmt::format("cannot end unknown tensor {}", id)));
}

// Every id must have an allocation; the first in input order that has none
// is named, so that the message is reproducible.
Result<void, CompileError> check_known(std::span<const TensorId> tensors,
                                       const absl::flat_hash_set<TensorId>& known) {
  for (const TensorId id : tensors) {
    if (!known.contains(id)) return unknown_tensor(id);
  }
  return {};
}

// Ends the collected homes (indices in list order) at `now`, after checking
// that none starts at or after it.
Result<void, CompileError> end_homes(Schedule& schedule, const std::vector<std::size_t>& ending, std::uint64_t now,
                                     detail::IndexedAllocations* index) {
  for (const std::size_t i : ending) {
    if (schedule.allocations[i].start >= now) {
      return unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    }
  }
  for (const std::size_t i : ending) {
    Allocation& a = schedule.allocations[i];
    const Allocation before = a;
    a.end = now;
    if (index != nullptr) index->edited(i, before);
  }
  return {};
}

// The two passes as walks over the whole allocation list, on the pool. Used
// when the schedule's index cannot describe the list (an allocation on a tile
// outside the schedule, where the walk stops the process).
Result<void, CompileError> end_by_walking(Schedule& schedule, std::span<const TensorId> tensors) {
  const absl::flat_hash_set<TensorId> wanted(tensors.begin(), tensors.end());
  const std::vector<Allocation>& allocations = schedule.allocations;
  const std::uint64_t now = schedule.phases.size();

  // Pass 1: every allocation of the given tensors.
  const std::vector<Found> found = scan_in_order<Found>(allocations.size(), [&](std::size_t first, std::size_t end) {
    std::vector<Found> out;
    for (std::size_t i = first; i < end; ++i) {
      const Allocation& a = allocations[i];
      if (wanted.contains(a.tensor)) {
        out.push_back({a.tensor, a.address, a.end_address(), a.tile, a.kind.is_home()});
      }
    }
    return out;
  });

  absl::flat_hash_set<TensorId> known;
  TileIntervals homes(schedule.tiles);
  for (const Found& f : found) {
    known.insert(f.tensor);
    if (!f.home) continue;
    if (f.tile >= schedule.tiles) detail::broken_invariant("allocation tile outside the schedule's tile count");
    homes[f.tile].emplace_back(f.address, f.end_address);
  }
  IPU_TRY_VOID(check_known(tensors, known));
  merge_occupied_intervals(homes);

  // Pass 2: every open home inside that memory, of any tensor. Another
  // tensor's home written into an ended tensor's bytes ends with it.
  const std::vector<std::size_t> ending =
      scan_in_order<std::size_t>(allocations.size(), [&](std::size_t first, std::size_t end) {
        std::vector<std::size_t> out;
        for (std::size_t i = first; i < end; ++i) {
          const Allocation& a = allocations[i];
          if (!a.kind.is_home() || !a.open_end()) continue;
          if (a.tile >= schedule.tiles) detail::broken_invariant("allocation tile outside the schedule's tile count");
          if (inside_one(homes[a.tile], a.address, a.end_address())) out.push_back(i);
        }
        return out;
      });

  return end_homes(schedule, ending, now, nullptr);
}

}  // namespace

// The two passes from the schedule's index: the given tensors' allocations
// from their chains, and the open homes inside their memory from each tile's
// open homes ordered by address. Both give what the walks give.
Result<void, CompileError> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  std::vector<std::size_t> ending;
  {
    detail::IndexedAllocations index(schedule);
    if (index.usable()) {
      const absl::flat_hash_set<TensorId> wanted(tensors.begin(), tensors.end());
      absl::flat_hash_set<TensorId> known;
      std::map<std::uint16_t, IntervalList> homes;
      for (const TensorId id : wanted) {
        for (std::uint64_t i = index.latest_of(id); i != index.kEnd; i = index.earlier(i)) {
          const Allocation& a = schedule.allocations[i];
          known.insert(id);
          if (a.kind.is_home()) homes[a.tile].emplace_back(a.address, a.end_address());
        }
      }
      IPU_TRY_VOID(check_known(tensors, known));
      for (auto& [tile, list] : homes) {
        normalize_intervals(list);
        for (const std::uint64_t i : index.open_homes_inside(tile, list)) ending.push_back(i);
      }
      std::sort(ending.begin(), ending.end());
      return end_homes(schedule, ending, schedule.phases.size(), &index);
    }
  }
  return end_by_walking(schedule, tensors);
}

Result<void, CompileError> make_tensors_resident_since(Schedule& schedule, std::uint64_t first_allocation,
                                                       std::span<const TensorId> tensors) {
  const absl::flat_hash_set<TensorId> wanted(tensors.begin(), tensors.end());
  if (first_allocation > schedule.allocations.size()) {
    return unexpected(CompileError::graph("resident allocation start is out of range"));
  }
  absl::flat_hash_set<TensorId> retained;
  detail::IndexedAllocations index(schedule);
  const auto retain = [&](std::uint64_t i) {
    Allocation& a = schedule.allocations[i];
    if (!a.kind.is_home()) return;
    const Allocation before = a;
    a.start = 0;
    a.end = kOpenEnd;
    index.edited(i, before);
    retained.insert(a.tensor);
  };
  if (index.usable()) {
    // Each tensor's chain, latest first, down to the first allocation asked
    // for: the builders ask from 0 as well as from the last few entries.
    for (const TensorId id : wanted) {
      for (std::uint64_t i = index.latest_of(id); i != index.kEnd && i >= first_allocation; i = index.earlier(i)) {
        retain(i);
      }
    }
  } else {
    for (std::size_t i = first_allocation; i < schedule.allocations.size(); ++i) {
      if (wanted.contains(schedule.allocations[i].tensor)) retain(i);
    }
  }
  for (const TensorId id : tensors) {
    if (!retained.contains(id)) {
      return unexpected(CompileError::graph(fmt::format("cannot retain unknown tensor {}", id)));
    }
  }
  return {};
}

}  // namespace ipu::compiler
