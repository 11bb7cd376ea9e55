#include "schedule_index.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace ipu::compiler::detail {

namespace {

constexpr std::uint32_t kNone = ~std::uint32_t{0};
constexpr std::uint32_t kWholeRangeEnd = 0xFFFFFFFFu;

// The sets an allocation belongs to, by its fields as they are now.

// Live from a phase on to the end of the schedule, with bytes to cover.
bool in_open_cover(const Allocation& a) noexcept {
  return a.end == kOpenEnd && a.start != kOpenEnd && a.address < a.end_address();
}
// Live in some phase, up to a closed end.
bool in_closed(const Allocation& a) noexcept { return a.end != kOpenEnd && a.end != 0 && a.start != kOpenEnd; }
bool open_home(const Allocation& a) noexcept { return a.kind.is_home() && a.end == kOpenEnd; }
bool permanent_home(const Allocation& a) noexcept { return a.kind.is_home() && a.permanent(); }
bool live_somewhere(const Allocation& a) noexcept { return a.end != 0 && a.start != kOpenEnd; }

// Everything but the phase range: what the index cannot follow in place.
bool same_place(const Allocation& a, const Allocation& b) noexcept {
  return a.kind == b.kind && a.tensor == b.tensor && a.address == b.address && a.bytes == b.bytes && a.tile == b.tile;
}

// Allocation indices listed under a phase number. An entry stays when the
// allocation's phase changes and is checked against the allocation when read:
// the lists may hold stale and repeated entries, never miss one.
using PhaseLists = std::map<std::uint64_t, std::vector<std::uint32_t>>;

// The open allocations of one tile as coverage steps: +1 at each range's
// start, -1 at its end, and no entry where they cancel. The runs of positive
// depth are the normalised union of the ranges, so listing it costs the
// number of runs, not of allocations.
using Cover = absl::btree_map<std::uint32_t, std::int32_t>;

void step(Cover& cover, std::uint32_t at, std::int32_t delta) {
  const auto it = cover.try_emplace(at, 0).first;
  it->second += delta;
  if (it->second == 0) cover.erase(it);
}

void cover_range(Cover& cover, const Allocation& a, std::int32_t delta) {
  step(cover, a.address, delta);
  step(cover, a.end_address(), -delta);
}

// Appends the runs of `cover`, clipped to [lo, hi), to `out`: sorted, merged
// and apart, so already normalised.
void append_runs(const Cover& cover, std::uint32_t lo, std::uint32_t hi, IntervalList& out) {
  std::int64_t depth = 0;
  std::uint32_t start = 0;
  for (const auto& [at, delta] : cover) {
    const std::int64_t before = depth;
    depth += delta;
    if (before == 0 && depth > 0) {
      start = at;
    } else if (before > 0 && depth == 0) {
      const std::uint32_t s = std::max(start, lo);
      const std::uint32_t e = std::min(at, hi);
      if (s < e) out.emplace_back(s, e);
      if (at >= hi) break;  // every later run lies above the window
    }
  }
}

// A normalised list clipped to [lo, hi) stays normalised.
void append_clipped(const IntervalList& list, std::uint32_t lo, std::uint32_t hi, IntervalList& out) {
  for (const OccupiedInterval& iv : list) {
    const std::uint32_t s = std::max(iv.first, lo);
    const std::uint32_t e = std::min(iv.second, hi);
    if (s < e) out.emplace_back(s, e);
  }
}

// The bytes per tile of the allocations (end above 0) whose address lies in
// one of a list of arenas, and those of them that start after phase 0, by
// start.
struct ArenaBytes {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [base, limit) of each arena, as given
  std::vector<std::uint64_t> bytes;                             // per tile
  PhaseLists by_start;

  bool holds(std::uint32_t address) const noexcept {
    return std::any_of(ranges.begin(), ranges.end(),
                       [address](const auto& r) { return address >= r.first && address < r.second; });
  }
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_of(std::span<const MemoryArena> arenas) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(arenas.size());
  for (const MemoryArena& arena : arenas) ranges.emplace_back(arena.base, arena.limit);
  return ranges;
}

}  // namespace

// What the planners ask of one schedule's allocation list, kept up to date
// with it. Entries are folded in list order; `earlier_` chains each entry to
// the previous one of its tensor. The occupancy is kept in three parts: open
// allocations as per-tile coverage steps, closed ones listed by end phase (a
// question from phase p reads only the lists of later ends, which hold the
// few allocations still live), and the normalised union of everything live in
// some phase (the question from phase 0).
class ScheduleIndex {
 public:
  std::mutex mutex;

  static ScheduleIndex& of(const Schedule& schedule) {
    ScheduleIndex* index = schedule.index_.load(std::memory_order_acquire);
    if (index != nullptr) return *index;
    auto made = std::make_unique<ScheduleIndex>();
    if (schedule.index_.compare_exchange_strong(index, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *index;  // another thread made it first
  }

  static ScheduleIndex* existing(const Schedule& schedule) { return schedule.index_.load(std::memory_order_acquire); }

  // Folds in what was appended since the last call. A list that is shorter
  // than what was folded, or whose last folded entry changed, was edited
  // without the index: it is read again from the start.
  void refresh(const Schedule& schedule) {
    const std::vector<Allocation>& list = schedule.allocations;
    if (stale_ || tiles_ != schedule.tiles || list.size() < folded_ ||
        (folded_ != 0 && !(list[folded_ - 1] == *last_))) {
      reset(schedule.tiles);
    }
    if (list.size() == folded_) return;
    if (usable_) fold(list, folded_);
    folded_ = list.size();
    last_ = list.back();
  }

  bool usable() const noexcept { return usable_; }

  std::optional<TensorId> largest() const noexcept { return largest_; }

  const std::vector<std::uint64_t>& permanent_home_bytes() const noexcept { return permanent_bytes_; }

  std::uint64_t latest_of(TensorId tensor) const noexcept {
    const auto found = latest_.find(tensor);
    return found == latest_.end() ? IndexedAllocations::kEnd : found->second;
  }

  std::uint64_t earlier(std::uint64_t index) const noexcept {
    const std::uint32_t e = earlier_[index];
    return e == kNone ? IndexedAllocations::kEnd : e;
  }

  // The per-tile lists of the allocations live in some phase at or after
  // `first`, clipped to [lo, hi).
  TileIntervals occupied_from(std::span<const Allocation> list, std::uint64_t first, std::uint32_t lo,
                              std::uint32_t hi) const {
    TileIntervals out(tiles_);
    if (first == kOpenEnd) return out;  // nothing is live after every phase
    if (first == 0) {
      for (std::size_t t = 0; t < tiles_; ++t) append_clipped(live_[t], lo, hi, out[t]);
      return out;
    }
    for (std::size_t t = 0; t < tiles_; ++t) append_runs(cover_[t], lo, hi, out[t]);
    std::vector<bool> added(tiles_, false);
    for_each_closed_after(list, first, [&](const Allocation& a) {
      if (auto iv = clipped(a, lo, hi)) {
        out[a.tile].push_back(*iv);
        added[a.tile] = true;
      }
    });
    for (std::size_t t = 0; t < tiles_; ++t) {
      if (added[t]) normalize_intervals(out[t]);
    }
    return out;
  }

  // The same list for one tile.
  IntervalList tile_occupied_from(std::span<const Allocation> list, std::uint16_t tile, std::uint64_t first,
                                  std::uint32_t lo, std::uint32_t hi) const {
    IntervalList out;
    if (first == kOpenEnd) return out;
    if (first == 0) {
      append_clipped(live_[tile], lo, hi, out);
      return out;
    }
    append_runs(cover_[tile], lo, hi, out);
    const std::size_t runs = out.size();
    for_each_closed_after(list, first, [&](const Allocation& a) {
      if (a.tile != tile) return;
      if (auto iv = clipped(a, lo, hi)) out.push_back(*iv);
    });
    if (out.size() != runs) normalize_intervals(out);
    return out;
  }

  void add_arena_bytes(std::span<const Allocation> list, std::uint64_t phase, std::span<const MemoryArena> arenas,
                       std::map<std::uint16_t, std::uint64_t>& load) {
    const ArenaBytes& counted = arena_bytes(list, arenas);
    for (auto& [tile, bytes] : load) {
      if (tile < tiles_) bytes += counted.bytes[tile];
    }
    // Take back those that start after `phase`.
    std::vector<std::uint32_t> late;
    for (auto it = counted.by_start.upper_bound(phase); it != counted.by_start.end(); ++it) {
      for (const std::uint32_t i : it->second) {
        if (list[i].start == it->first && list[i].end != 0) late.push_back(i);
      }
    }
    std::sort(late.begin(), late.end());
    late.erase(std::unique(late.begin(), late.end()), late.end());
    for (const std::uint32_t i : late) {
      const auto found = load.find(list[i].tile);
      if (found != load.end()) found->second -= list[i].bytes;
    }
  }

  std::vector<std::uint64_t> open_homes_inside(std::span<const Allocation> list, std::uint16_t tile,
                                               const IntervalList& memory) const {
    std::vector<std::uint64_t> out;
    const auto& homes = open_homes_[tile];
    for (const OccupiedInterval& iv : memory) {
      // A home inside [s, e) starts in [s, e]; one that starts at e has no
      // bytes.
      for (auto it = homes.lower_bound({iv.first, 0}); it != homes.end() && it->first <= iv.second; ++it) {
        if (list[it->second].end_address() <= iv.second) out.push_back(it->second);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void edited(std::span<const Allocation> list, std::uint64_t index, const Allocation& before) {
    if (!usable_ || stale_ || index >= folded_) return;  // not folded yet: it is read as it is then
    const Allocation& a = list[index];
    const auto i = static_cast<std::uint32_t>(index);
    if (index + 1 == folded_) last_ = a;
    if (!same_place(a, before) || (live_somewhere(before) && !live_somewhere(a))) {
      stale_ = true;  // read again from the start at the next question
      return;
    }
    if (in_open_cover(before) != in_open_cover(a)) cover_range(cover_[a.tile], a, in_open_cover(a) ? 1 : -1);
    if (in_closed(a) && !(in_closed(before) && before.end == a.end)) closed_by_end_[a.end].push_back(i);
    if (open_home(before) != open_home(a)) {
      if (open_home(a)) {
        open_homes_[a.tile].insert({a.address, i});
      } else {
        open_homes_[a.tile].erase({a.address, i});
      }
    }
    if (permanent_home(before) != permanent_home(a)) {
      if (permanent_home(a)) {
        permanent_bytes_[a.tile] += a.bytes;
      } else {
        permanent_bytes_[a.tile] -= a.bytes;
      }
    }
    if (!live_somewhere(before) && live_somewhere(a)) {
      fold_live_intervals(live_, list.subspan(index, 1), 0, kWholeRangeEnd);
    }
    for (ArenaBytes& counted : arena_bytes_) {
      if (!counted.holds(a.address)) continue;
      const bool was = before.end != 0;
      const bool is = a.end != 0;
      if (was && !is) counted.bytes[a.tile] -= a.bytes;
      if (!was && is) counted.bytes[a.tile] += a.bytes;
      if (is && a.start != 0 && (!was || before.start != a.start)) counted.by_start[a.start].push_back(i);
    }
  }

 private:
  void reset(std::uint16_t tiles) {
    folded_ = 0;
    last_.reset();
    tiles_ = tiles;
    usable_ = true;
    stale_ = false;
    largest_.reset();
    latest_.clear();
    earlier_.clear();
    cover_.assign(tiles, Cover{});
    open_homes_.assign(tiles, {});
    closed_by_end_.clear();
    live_.assign(tiles, IntervalList{});
    permanent_bytes_.assign(tiles, 0);
    arena_bytes_.clear();
  }

  // Gives up the index until the list is read again from the start.
  void unusable() {
    reset(tiles_);
    usable_ = false;
  }

  void fold(std::span<const Allocation> list, std::size_t from) {
    if (list.size() >= kNone) return unusable();
    for (std::size_t i = from; i < list.size(); ++i) {
      if (list[i].tile >= tiles_) return unusable();
    }
    earlier_.resize(list.size(), kNone);
    std::uint64_t end_phase = 0;
    std::vector<std::uint32_t>* ending = nullptr;  // the list of end_phase: consecutive entries mostly share it
    for (std::size_t n = from; n < list.size(); ++n) {
      const Allocation& a = list[n];
      const auto i = static_cast<std::uint32_t>(n);
      largest_ = largest_ ? std::max(*largest_, a.tensor) : a.tensor;
      const auto [latest, first] = latest_.try_emplace(a.tensor, i);
      if (!first) {
        earlier_[i] = latest->second;
        latest->second = i;
      }
      if (in_open_cover(a)) {
        cover_range(cover_[a.tile], a, 1);
      } else if (in_closed(a)) {
        if (ending == nullptr || end_phase != a.end) {
          end_phase = a.end;
          ending = &closed_by_end_[a.end];
        }
        ending->push_back(i);
      }
      if (open_home(a)) open_homes_[a.tile].insert({a.address, i});
      if (permanent_home(a)) permanent_bytes_[a.tile] += a.bytes;
    }
    fold_live_intervals(live_, list.subspan(from), 0, kWholeRangeEnd);
    for (ArenaBytes& counted : arena_bytes_) count_arena_bytes(counted, list, from, list.size());
  }

  void count_arena_bytes(ArenaBytes& counted, std::span<const Allocation> list, std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
      const Allocation& a = list[n];
      if (a.end == 0 || !counted.holds(a.address)) continue;
      counted.bytes[a.tile] += a.bytes;
      // Nothing starts before phase 0: a start of 0 is never taken back.
      if (a.start != 0) counted.by_start[a.start].push_back(static_cast<std::uint32_t>(n));
    }
  }

  const ArenaBytes& arena_bytes(std::span<const Allocation> list, std::span<const MemoryArena> arenas) {
    auto ranges = ranges_of(arenas);
    for (const ArenaBytes& counted : arena_bytes_) {
      if (counted.ranges == ranges) return counted;
    }
    ArenaBytes& counted = arena_bytes_.emplace_back();
    counted.ranges = std::move(ranges);
    counted.bytes.assign(tiles_, 0);
    count_arena_bytes(counted, list, 0, folded_);
    return counted;
  }

  // Calls visit(allocation) for each allocation live in some phase at or
  // after `first` (> 0) up to a closed end; some may come twice.
  template <class Visit>
  void for_each_closed_after(std::span<const Allocation> list, std::uint64_t first, Visit&& visit) const {
    for (auto it = closed_by_end_.upper_bound(first); it != closed_by_end_.end(); ++it) {
      for (const std::uint32_t i : it->second) {
        const Allocation& a = list[i];
        if (a.end == it->first && a.start != kOpenEnd) visit(a);
      }
    }
  }

  std::uint64_t folded_ = 0;
  std::optional<Allocation> last_;  // the last entry folded, as it was then or last edited
  std::uint16_t tiles_ = 0;
  bool usable_ = true;
  bool stale_ = false;
  std::optional<TensorId> largest_;
  absl::flat_hash_map<TensorId, std::uint32_t> latest_;  // each tensor's last entry
  std::vector<std::uint32_t> earlier_;                   // per entry: the previous entry of its tensor
  std::vector<Cover> cover_;                             // per tile: the open allocations
  std::vector<absl::btree_set<std::pair<std::uint32_t, std::uint32_t>>> open_homes_;  // per tile: (address, entry)
  PhaseLists closed_by_end_;
  TileIntervals live_;  // per tile: everything live in some phase, normalised
  std::vector<std::uint64_t> permanent_bytes_;  // per tile: the bytes of the permanent homes
  std::vector<ArenaBytes> arena_bytes_;
};

void destroy_schedule_index(ScheduleIndex* index) noexcept { delete index; }

namespace {

std::span<const Allocation> list_of(const Schedule& schedule) { return schedule.allocations; }

// A schedule's index, locked and brought up to date for one question.
struct Current {
  ScheduleIndex& index;
  std::lock_guard<std::mutex> lock;

  explicit Current(const Schedule& schedule) : index(ScheduleIndex::of(schedule)), lock(index.mutex) {
    index.refresh(schedule);
  }
};

}  // namespace

Result<std::uint32_t, CompileError> find_free_region_in_arenas_from_phase(const Schedule& schedule,
                                                                          std::uint16_t tile, std::uint32_t bytes,
                                                                          std::uint64_t first_phase,
                                                                          std::span<const MemoryArena> arenas,
                                                                          std::uint32_t alignment) {
  const Current current(schedule);
  if (!current.index.usable() || tile >= schedule.tiles) {
    return find_free_region_in_arenas(schedule.allocations, tile, bytes, first_phase, kOpenEnd, arenas, alignment);
  }
  return find_in_arenas(arenas, bytes, alignment, [&](std::uint32_t lo, std::uint32_t hi) {
    return current.index.tile_occupied_from(list_of(schedule), tile, first_phase, lo, hi);
  });
}

TensorId next_free_tensor_id(const Schedule& schedule) {
  const std::optional<TensorId> largest = largest_tensor_id(schedule);
  return largest ? *largest + 1 : 1;
}

void add_arena_bytes(const Schedule& schedule, std::uint64_t phase, std::span<const MemoryArena> arenas,
                     std::map<std::uint16_t, std::uint64_t>& load) {
  const Current current(schedule);
  if (current.index.usable()) return current.index.add_arena_bytes(list_of(schedule), phase, arenas, load);
  for (const Allocation& a : schedule.allocations) {
    if (a.start > phase || a.end == 0) continue;
    const auto found = load.find(a.tile);
    if (found == load.end()) continue;
    const bool inside = std::any_of(arenas.begin(), arenas.end(), [&](const MemoryArena& arena) {
      return a.address >= arena.base && a.address < arena.limit;
    });
    if (inside) found->second += a.bytes;
  }
}

void note_allocation_edit(const Schedule& schedule, std::uint64_t index, const Allocation& before) {
  ScheduleIndex* existing = ScheduleIndex::existing(schedule);
  if (existing == nullptr) return;
  std::lock_guard lock(existing->mutex);
  existing->edited(list_of(schedule), index, before);
}

}  // namespace ipu::compiler::detail

namespace ipu::compiler {

TileIntervals occupied_intervals_from_phase(const Schedule& schedule, std::uint64_t first_phase, std::uint32_t lo,
                                            std::uint32_t hi) {
  const detail::Current current(schedule);
  if (!current.index.usable()) {
    return occupied_intervals_by_tile(schedule.allocations, schedule.tiles, first_phase, kOpenEnd, lo, hi);
  }
  return current.index.occupied_from(detail::list_of(schedule), first_phase, lo, hi);
}

std::vector<std::uint64_t> permanent_home_bytes(const Schedule& schedule) {
  const detail::Current current(schedule);
  if (current.index.usable()) return current.index.permanent_home_bytes();
  std::vector<std::uint64_t> bytes(schedule.tiles, 0);
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && a.permanent() && a.tile < schedule.tiles) bytes[a.tile] += a.bytes;
  }
  return bytes;
}

std::optional<TensorId> largest_tensor_id(const Schedule& schedule) {
  const detail::Current current(schedule);
  if (current.index.usable()) return current.index.largest();
  std::optional<TensorId> largest;
  for (const Allocation& a : schedule.allocations) largest = largest ? std::max(*largest, a.tensor) : a.tensor;
  return largest;
}

std::vector<std::uint64_t> tensor_allocations(const Schedule& schedule, TensorId tensor) {
  std::vector<std::uint64_t> found;
  const detail::IndexedAllocations index(schedule);
  if (index.usable()) {
    for (std::uint64_t i = index.latest_of(tensor); i != index.kEnd; i = index.earlier(i)) found.push_back(i);
    std::reverse(found.begin(), found.end());
  } else {
    for (std::uint64_t i = 0; i < schedule.allocations.size(); ++i) {
      if (schedule.allocations[i].tensor == tensor) found.push_back(i);
    }
  }
  return found;
}

}  // namespace ipu::compiler

namespace ipu::compiler::detail {

IndexedAllocations::IndexedAllocations(const Schedule& schedule)
    : schedule_(schedule), index_(ScheduleIndex::of(schedule)), lock_(index_.mutex) {
  index_.refresh(schedule);
}

IndexedAllocations::~IndexedAllocations() = default;

bool IndexedAllocations::usable() const noexcept { return index_.usable(); }

std::uint64_t IndexedAllocations::latest_of(TensorId tensor) const noexcept { return index_.latest_of(tensor); }

std::uint64_t IndexedAllocations::earlier(std::uint64_t index) const noexcept { return index_.earlier(index); }

std::vector<std::uint64_t> IndexedAllocations::open_homes_inside(std::uint16_t tile, const IntervalList& memory) const {
  return index_.open_homes_inside(list_of(schedule_), tile, memory);
}

void IndexedAllocations::edited(std::uint64_t index, const Allocation& before) {
  index_.edited(list_of(schedule_), index, before);
}

}  // namespace ipu::compiler::detail
