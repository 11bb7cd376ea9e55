// The lifetime edits as plain sequential walks over the allocation list: the
// references for the parallel scans and for the answers of the schedule's
// index.
#pragma once

#include <fmt/format.h>

#include <set>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

// Reference for end_tensor_lifetimes. It gathers the requested tensors' home ranges per tile,
// rejects any id with no allocation of any kind, and merges the ranges. It then closes, at
// s.phases.size(), every open-ended home of any tensor that lies wholly inside one merged range.
// All checks run before the first write, so a failure leaves s unchanged.
inline Result<void, CompileError> end_sequentially(Schedule& s, const std::vector<TensorId>& ids) {
  const std::set<TensorId> wanted(ids.begin(), ids.end());
  std::set<TensorId> known;
  std::vector<IntervalList> homes(s.tiles);
  for (const Allocation& a : s.allocations) {
    if (!wanted.count(a.tensor)) continue;
    known.insert(a.tensor);
    // Only homes add memory, but any kind, staging included, makes the tensor known.
    if (a.kind.is_home()) homes[a.tile].emplace_back(a.address, a.end_address());
  }
  for (const TensorId id : ids) {
    if (!known.count(id)) return unexpected(CompileError::graph(fmt::format("cannot end unknown tensor {}", id)));
  }
  // Merging lets a home that spans two touching ranges count as inside.
  for (IntervalList& list : homes) normalize_intervals(list);
  std::vector<std::size_t> ending;
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    if (!a.kind.is_home() || !a.open_end()) continue;
    for (const OccupiedInterval& iv : homes[a.tile]) {
      if (iv.first <= a.address && iv.second >= a.end_address()) {
        ending.push_back(i);
        break;
      }
    }
  }
  // All selected allocations are checked first, so a rejection changes nothing.
  for (const std::size_t i : ending) {
    if (s.allocations[i].start >= s.phases.size()) {
      return unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    }
  }
  for (const std::size_t i : ending) s.allocations[i].end = s.phases.size();
  return {};
}

// Reference for make_tensors_resident_since. From index first onward, each home of a requested
// tensor becomes live from phase 0 with an open end. first equal to the allocation count is
// accepted and scans nothing. Homes are edited before unknown ids are reported, so a failure can
// leave those edits in place.
inline Result<void, CompileError> retain_sequentially(Schedule& s, std::uint64_t first,
                                                      const std::vector<TensorId>& ids) {
  if (first > s.allocations.size()) return unexpected(CompileError::graph("resident allocation start is out of range"));
  const std::set<TensorId> wanted(ids.begin(), ids.end());
  std::set<TensorId> retained;
  for (std::size_t i = first; i < s.allocations.size(); ++i) {
    Allocation& a = s.allocations[i];
    if (!a.kind.is_home() || !wanted.count(a.tensor)) continue;
    a.start = 0;
    a.end = kOpenEnd;
    retained.insert(a.tensor);
  }
  // The first unknown id in input order is the one reported.
  for (const TensorId id : ids) {
    if (!retained.count(id)) return unexpected(CompileError::graph(fmt::format("cannot retain unknown tensor {}", id)));
  }
  return {};
}

}  // namespace ipu::compiler
