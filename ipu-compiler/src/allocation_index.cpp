#include "ipu/compiler/allocation_index.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "internal.hpp"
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

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr std::uint64_t pair_hash(TensorId tensor, std::uint16_t tile) noexcept {
  return mix(tensor ^ mix(std::uint64_t{tile} + 0x9e3779b97f4a7c15ULL));
}

}  // namespace

// An open-addressing table (linear probing, at most two thirds full) from
// (tensor, tile) to the pair's lowest allocation index. A slot holds that
// index and the top half of the pair's hash, so that most slots of other
// pairs are passed over without reading their allocation; the pair itself is
// compared on the allocation. The home slot of a pair is the top bits of its
// hash. Slots are 8 bytes, which keeps the table of a million-allocation
// schedule small enough to stay in cache far better than a map of full keys.
struct AllocationIndex::Map {
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  struct Slot {
    std::uint32_t index = kEmpty;
    std::uint32_t tag = 0;
  };
  std::vector<Slot> slots;
  unsigned bits = 0;

  std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> (64 - bits)); }
  std::size_t mask() const noexcept { return slots.size() - 1; }
};

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), kEnd), first_(std::make_unique<Map>()) {
  Map& map = *first_;
  const std::size_t n = allocations.size();
  // Slots and sort keys hold 32-bit indices, and the home slot must fit the
  // top half of a sort key; a list this long could not be held in memory.
  if (n >= (std::size_t{1} << 31)) detail::broken_invariant("allocation list too long to index");
  map.bits = 4;
  while ((std::size_t{1} << map.bits) < n + n / 2) ++map.bits;
  map.slots.assign(std::size_t{1} << map.bits, Map::Slot{});
  if (n == 0) return;

  // Inserting a million pairs in list order touches the table at random and
  // is bound by cache misses. Instead the indices are sorted by home slot
  // with a stable radix sort (digits of 11 bits, least significant first),
  // and inserted from the highest home slot down, so the table is filled back
  // to front. The sort is stable and starts in list order, so the
  // allocations of one pair (one home slot) arrive from the highest index
  // down: each one displaces the pair's entry and is chained before it, which
  // leaves the pair mapped to its lowest index with the chain in list order.
  // One sort key per allocation: the top half of the pair's hash (whose top
  // bits are the home slot) above the allocation index.
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = (pair_hash(allocations[i].tensor, allocations[i].tile) & ~std::uint64_t{0xffffffff}) | i;
  }
  constexpr unsigned kDigit = 11;
  constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigit) - 1;
  std::vector<std::uint64_t> order_tmp(n);
  std::vector<std::size_t> count(std::size_t{1} << kDigit);
  for (unsigned shift = 64 - map.bits; shift < 64; shift += kDigit) {
    std::fill(count.begin(), count.end(), 0);
    for (const std::uint64_t key : order) ++count[(key >> shift) & kDigitMask];
    std::size_t sum = 0;
    for (std::size_t& c : count) sum += std::exchange(c, sum);
    // The top digit may reach past bit 63, where the shift brings in zeros.
    for (const std::uint64_t key : order) order_tmp[count[(key >> shift) & kDigitMask]++] = key;
    order.swap(order_tmp);
  }

  for (std::size_t k = n; k-- > 0;) {
    const auto i = static_cast<std::uint32_t>(order[k]);
    const auto tag = static_cast<std::uint32_t>(order[k] >> 32);
    for (std::size_t s = map.home(order[k]);; s = (s + 1) & map.mask()) {
      Map::Slot& slot = map.slots[s];
      if (slot.index == Map::kEmpty) {
        slot = Map::Slot{i, tag};
        break;
      }
      if (slot.tag == tag && allocations[slot.index].tensor == allocations[i].tensor &&
          allocations[slot.index].tile == allocations[i].tile) {
        next_[i] = slot.index;
        slot.index = i;
        break;
      }
    }
  }
}

AllocationIndex::AllocationIndex(AllocationIndex&&) noexcept = default;
AllocationIndex& AllocationIndex::operator=(AllocationIndex&&) noexcept = default;
AllocationIndex::~AllocationIndex() = default;

std::uint64_t AllocationIndex::first(TensorId tensor, std::uint16_t tile) const noexcept {
  const Map& map = *first_;
  const std::uint64_t hash = pair_hash(tensor, tile);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t s = map.home(hash);; s = (s + 1) & map.mask()) {
    const Map::Slot& slot = map.slots[s];
    if (slot.index == Map::kEmpty) return kEnd;
    if (slot.tag == tag && allocations_[slot.index].tensor == tensor && allocations_[slot.index].tile == tile) {
      return slot.index;
    }
  }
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
std::string uses_text(const ScheduleParts& schedule, TensorId tensor) {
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

CompileError unbacked_alias(const ScheduleParts& schedule, const std::vector<std::uint64_t>& sources,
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

CompileError overlap_error(const ScheduleParts& schedule, const Clash& clash) {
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

Result<void, CompileError> Schedule::validate_allocations() const { return compiler::validate_allocations(parts()); }

Result<void, CompileError> validate_allocations(const ScheduleParts& schedule) {
  const std::span<const Allocation> list = schedule.allocations;
  const std::uint16_t tiles = schedule.tiles;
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
      if (!backed) return unexpected(unbacked_alias(schedule, candidates, a));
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
  if (!swept) return unexpected(overlap_error(schedule, swept.error()));
  return {};
}

}  // namespace ipu::compiler
