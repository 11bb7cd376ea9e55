#include "ipu/compiler/lifetimes.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>

#include "internal.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/support/parallel.hpp"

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

// Whether [address, end) lies inside one interval of a normalised list.
bool inside_one(const IntervalList& list, std::uint32_t address, std::uint32_t end) {
  auto it = std::upper_bound(list.begin(), list.end(), address,
                             [](std::uint32_t a, const OccupiedInterval& iv) { return a < iv.first; });
  if (it == list.begin()) return false;
  --it;
  return it->first <= address && it->second >= end;
}

}  // namespace

Result<void, CompileError> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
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
  for (const TensorId id : tensors) {  // input order, so the message is reproducible
    if (!known.contains(id)) return unexpected(CompileError::graph(fmt::format("cannot end unknown tensor {}", id)));
  }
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

  for (const std::size_t i : ending) {
    if (allocations[i].start >= now) {
      return unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    }
  }
  for (const std::size_t i : ending) schedule.allocations[i].end = now;
  return {};
}

Result<void, CompileError> make_tensors_resident_since(Schedule& schedule, std::uint64_t first_allocation,
                                                       std::span<const TensorId> tensors) {
  const absl::flat_hash_set<TensorId> wanted(tensors.begin(), tensors.end());
  if (first_allocation > schedule.allocations.size()) {
    return unexpected(CompileError::graph("resident allocation start is out of range"));
  }
  absl::flat_hash_set<TensorId> retained;
  for (std::size_t i = first_allocation; i < schedule.allocations.size(); ++i) {
    Allocation& a = schedule.allocations[i];
    if (!a.kind.is_home() || !wanted.contains(a.tensor)) continue;
    a.start = 0;
    a.end = kOpenEnd;
    retained.insert(a.tensor);
  }
  for (const TensorId id : tensors) {
    if (!retained.contains(id)) {
      return unexpected(CompileError::graph(fmt::format("cannot retain unknown tensor {}", id)));
    }
  }
  return {};
}

}  // namespace ipu::compiler
