#include "ipu/compiler/allocation_index.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ipu/support/parallel.hpp"

namespace ipu::compiler {

namespace {

struct PairKey {
  TensorId tensor;
  std::uint16_t tile;
  bool operator==(const PairKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const PairKey& k) {
    return H::combine(std::move(h), k.tensor, k.tile);
  }
};

}  // namespace

struct AllocationIndex::Map {
  absl::flat_hash_map<PairKey, std::uint64_t> first;
};

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), kEnd), first_(std::make_unique<Map>()) {
  first_->first.reserve(allocations.size());
  // Walking from the last entry down leaves each pair mapped to its lowest
  // index, with the displaced indices chained upwards.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const Allocation& a = allocations[i];
    auto [it, inserted] = first_->first.try_emplace(PairKey{a.tensor, a.tile}, i);
    if (!inserted) {
      next_[i] = it->second;
      it->second = i;
    }
  }
}

AllocationIndex::AllocationIndex(AllocationIndex&&) noexcept = default;
AllocationIndex& AllocationIndex::operator=(AllocationIndex&&) noexcept = default;
AllocationIndex::~AllocationIndex() = default;

std::uint64_t AllocationIndex::first(TensorId tensor, std::uint16_t tile) const noexcept {
  const auto it = first_->first.find(PairKey{tensor, tile});
  return it == first_->first.end() ? kEnd : it->second;
}

Result<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const std::uint64_t i : chain(tensor, tile)) {
    if (allocations_[i].kind.is_home_like()) return allocations_[i].address;
  }
  return unexpected(
      CompileError::memory(fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

Result<std::uint32_t, CompileError> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                           std::uint64_t phase) const {
  // A staging buffer serves reads in start < phase <= end: it is filled by the
  // exchange phase `start` and read by the compute phase `end`, while
  // occupancy (validation, free-space search) counts it in [start, end).
  for (const std::uint64_t i : chain(tensor, tile)) {
    const Allocation& a = allocations_[i];
    if (a.kind.is_exchange_staging() && a.start < phase && phase <= a.end) return a.address;
  }
  return home_address(tensor, tile);
}

namespace {

// "0x1000..0x1100@3..5 Home"
std::string allocation_text(const Allocation& a) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {}", a.address, a.end_address(), a.start, a.end, a.kind.debug());
}

// Up to the first three commands using the tensor, "phase:kernel:role".
std::string uses_text(const Schedule& schedule, TensorId tensor) {
  std::string out;
  int found = 0;
  for (std::size_t p = 0; p < schedule.phases.size() && found < 3; ++p) {
    const ComputePhase* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& c : compute->commands) {
      if (found == 3) break;
      if (c.output != tensor && std::find(c.inputs.begin(), c.inputs.end(), tensor) == c.inputs.end()) continue;
      if (found != 0) out += ", ";
      out += fmt::format("{}:{}:{}", p, c.key.kernel, c.key.role);
      ++found;
    }
  }
  return out;
}

// The Home and HomeAlias entries of the (source, tile) pairs that aliases
// name, in list order.
using SourceTable = absl::flat_hash_map<PairKey, std::vector<std::uint64_t>>;

SourceTable source_table(std::span<const Allocation> list) {
  SourceTable table;
  for (const Allocation& a : list) {
    if (a.kind.is_home_alias()) table.try_emplace(PairKey{a.kind.source(), a.tile});
  }
  if (table.empty()) return table;
  for (std::uint64_t i = 0; i < list.size(); ++i) {
    const Allocation& a = list[i];
    if (!a.kind.is_home_like()) continue;
    if (auto it = table.find(PairKey{a.tensor, a.tile}); it != table.end()) it->second.push_back(i);
  }
  return table;
}

CompileError unbacked_alias(const Schedule& schedule, const std::vector<std::uint64_t>& sources,
                            const Allocation& alias) {
  const TensorId source = alias.kind.source();
  std::string local;
  for (const std::uint64_t i : sources) {
    if (!local.empty()) local += ", ";
    local += allocation_text(schedule.allocations[i]);
  }
  std::string global;
  for (const Allocation& s : schedule.allocations) {
    if (s.tensor != source) continue;
    if (!global.empty()) global += ", ";
    global += fmt::format("tile{}:{}", s.tile, allocation_text(s));
  }
  return CompileError::memory(fmt::format(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} (local: {}; global: {})",
      alias.tensor, alias.address, alias.end_address(), alias.start, alias.end, alias.tile, source, local, global));
}

bool backs(const Allocation& source, const Allocation& alias) {
  return source.address <= alias.address && source.end_address() >= alias.end_address() &&
         source.start <= alias.start && source.end >= alias.end;
}

struct Clash {
  std::uint64_t added;
  std::uint64_t live;
};

// The overlap sweep of one tile over its allocations (indices in list order).
std::optional<Clash> sweep_tile(std::span<const Allocation> allocations, const std::vector<std::uint64_t>& members) {
  struct Event {
    std::uint64_t phase;
    std::uint8_t begin;  // end events (0) sort before begin events (1)
    std::uint64_t index;
    bool operator<(const Event& o) const {
      return std::tie(phase, begin, index) < std::tie(o.phase, o.begin, o.index);
    }
  };
  std::vector<Event> events;
  events.reserve(members.size() * 2);
  for (const std::uint64_t i : members) {
    const Allocation& a = allocations[i];
    events.push_back({a.start, 1, i});
    if (!a.open_end()) events.push_back({a.end, 0, i});
  }
  std::sort(events.begin(), events.end());

  absl::btree_set<std::pair<std::uint32_t, std::uint64_t>> live;
  for (const Event& e : events) {
    const Allocation& a = allocations[e.index];
    const std::pair<std::uint32_t, std::uint64_t> key{a.address, e.index};
    if (e.begin == 0) {
      live.erase(key);
      continue;
    }
    const auto above = live.lower_bound(key);
    if (above != live.begin()) {
      const auto below = std::prev(above);
      if (allocations[below->second].end_address() > a.address) return Clash{e.index, below->second};
    }
    if (above != live.end() && above->first < a.end_address()) return Clash{e.index, above->second};
    live.insert(above, key);
  }
  return std::nullopt;
}

CompileError overlap_error(const Schedule& schedule, const Clash& clash) {
  const Allocation& n = schedule.allocations[clash.added];
  const Allocation& l = schedule.allocations[clash.live];
  return CompileError::memory(fmt::format(
      "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
      "0x{:x}..0x{:x} at phases {}..{}",
      n.tensor, n.kind.debug(), uses_text(schedule, n.tensor), l.tensor, l.kind.debug(),
      uses_text(schedule, l.tensor), n.tile, n.address, n.end_address(), n.start, n.end, l.address, l.end_address(),
      l.start, l.end));
}

}  // namespace

Result<void, CompileError> Schedule::validate_allocations() const {
  const std::span<const Allocation> list(allocations);
  const SourceTable sources = source_table(list);

  std::vector<std::vector<std::uint64_t>> per_tile(tiles);
  for (std::uint64_t i = 0; i < list.size(); ++i) {
    const Allocation& a = list[i];
    if (a.tile >= tiles) {
      return unexpected(CompileError::memory(fmt::format(
          "tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor, a.tile, tiles)));
    }
    std::uint32_t end = 0;
    if (__builtin_add_overflow(a.address, a.bytes, &end)) {
      return unexpected(CompileError::memory(
          fmt::format("tensor {} allocation address overflows on tile {}", a.tensor, a.tile)));
    }
    if (a.bytes == 0 || a.start >= a.end) continue;
    if (a.kind.is_home_alias()) {
      const std::vector<std::uint64_t>& candidates = sources.find(PairKey{a.kind.source(), a.tile})->second;
      const bool backed =
          std::any_of(candidates.begin(), candidates.end(), [&](std::uint64_t s) { return backs(list[s], a); });
      if (!backed) return unexpected(unbacked_alias(*this, candidates, a));
      continue;  // a backed alias shares its source's bytes by design
    }
    per_tile[a.tile].push_back(i);
  }

  // Tiles are independent: sweep them on the pool; the lowest failing tile is
  // reported, as a sweep in ascending tile order would.
  auto swept = parallel_for_each(per_tile.size(), [&](std::size_t tile) -> Result<void, Clash> {
    if (auto clash = sweep_tile(list, per_tile[tile])) return unexpected(*clash);
    return {};
  });
  if (!swept) return unexpected(overlap_error(*this, swept.error()));
  return {};
}

}  // namespace ipu::compiler
