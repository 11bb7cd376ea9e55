// The planners' answers from the schedule's index against walks over the
// whole allocation list, on a schedule that grows the way the builders grow
// one: entries appended in bursts, phases added (and the last two dropped, as
// the residual deferral does), lifetimes ended and made permanent, ends
// extended and starts moved by planners, the schedule moved around.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "../src/schedule_index.hpp"
#include "ipu/compiler/allocation_index.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/memory.hpp"
#include "lifetimes_reference.hpp"

namespace ipu::compiler {
namespace {

constexpr std::uint16_t kTiles = 12;

// The walk the layer-norm planner made for its parameter tile: bytes of the
// allocations with start <= phase and end above 0 at an address in an arena.
std::map<std::uint16_t, std::uint64_t> arena_bytes_by_walking(const Schedule& s, std::uint64_t phase,
                                                              std::span<const MemoryArena> arenas,
                                                              std::map<std::uint16_t, std::uint64_t> load) {
  for (const Allocation& a : s.allocations) {
    if (a.start > phase || a.end == 0) continue;
    const auto found = load.find(a.tile);
    if (found == load.end()) continue;
    if (std::any_of(arenas.begin(), arenas.end(),
                    [&](const MemoryArena& r) { return a.address >= r.base && a.address < r.limit; })) {
      found->second += a.bytes;
    }
  }
  return load;
}

std::optional<TensorId> largest_by_walking(const Schedule& s) {
  std::optional<TensorId> largest;
  for (const Allocation& a : s.allocations) largest = std::max(largest.value_or(a.tensor), a.tensor);
  return largest;
}

std::vector<std::uint64_t> permanent_home_bytes_by_walking(const Schedule& s) {
  std::vector<std::uint64_t> bytes(s.tiles, 0);
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home() && a.permanent() && a.tile < s.tiles) bytes[a.tile] += a.bytes;
  }
  return bytes;
}

std::vector<std::uint64_t> allocations_by_walking(const Schedule& s, TensorId tensor) {
  std::vector<std::uint64_t> found;
  for (std::uint64_t i = 0; i < s.allocations.size(); ++i) {
    if (s.allocations[i].tensor == tensor) found.push_back(i);
  }
  return found;
}

const std::array<std::vector<MemoryArena>, 3> kArenaLists = {{
    {{0x58000, 0x80000, MemoryPlacement::High}, {0x80000, 0x88000, MemoryPlacement::Low},
     {0x88000, 0xE8000, MemoryPlacement::Low}},
    {{0x88000, 0xE8000, MemoryPlacement::High}, {0x58000, 0x80000, MemoryPlacement::High}},
    {{0x60000, 0x61000, MemoryPlacement::Low}},
}};

// Every question a planner asks, from the index and by walking, at the
// phases and windows that matter: 0 (the whole schedule), before and at the
// phase count, one after it, and the open end.
void expect_same_answers(const Schedule& s, std::mt19937_64& rng) {
  const std::uint64_t now = s.phases.size();
  const std::uint64_t phases[] = {0, 1, now > 0 ? now - 1 : 0, now, now + 1, now + 3, kOpenEnd};
  const std::pair<std::uint32_t, std::uint32_t> windows[] = {
      {0x50000, 0xE8000}, {0x58000, 0x80000}, {0x60010, 0x61000}, {0, 0xFFFFFFFF}};
  for (const std::uint64_t p : phases) {
    for (const auto& [lo, hi] : windows) {
      EXPECT_EQ(occupied_intervals_from_phase(s, p, lo, hi),
                occupied_intervals_by_tile(s.allocations, s.tiles, p, kOpenEnd, lo, hi))
          << "from phase " << p << " in " << lo << ".." << hi;
    }
    for (const auto& arenas : kArenaLists) {
      const auto tile = static_cast<std::uint16_t>(rng() % kTiles);
      const std::uint32_t bytes = std::uint32_t{1} << (rng() % 17);
      EXPECT_EQ(detail::find_free_region_in_arenas_from_phase(s, tile, bytes, p, arenas, 8),
                find_free_region_in_arenas(s.allocations, tile, bytes, p, kOpenEnd, arenas, 8))
          << "tile " << tile << ", " << bytes << " bytes from phase " << p;
      std::map<std::uint16_t, std::uint64_t> load{{0, 0}, {tile, 5}, {kTiles - 1, 0}};
      const auto expected = arena_bytes_by_walking(s, p, arenas, load);
      detail::add_arena_bytes(s, p, arenas, load);
      EXPECT_EQ(load, expected) << "arena bytes at phase " << p;
    }
  }
  EXPECT_EQ(permanent_home_bytes(s), permanent_home_bytes_by_walking(s));
  EXPECT_EQ(largest_tensor_id(s), largest_by_walking(s));
  EXPECT_EQ(detail::next_free_tensor_id(s), largest_by_walking(s) ? *largest_by_walking(s) + 1 : 1);
  for (int k = 0; k < 4; ++k) {
    const TensorId tensor = rng() % (largest_by_walking(s).value_or(0) + 2);
    EXPECT_EQ(tensor_allocations(s, tensor), allocations_by_walking(s, tensor)) << "tensor " << tensor;
  }
}

// A schedule grown at random, and the same schedule kept by the reference
// walks alone.
struct Growing {
  std::mt19937_64 rng{20241212};
  Schedule s;
  Schedule reference;
  TensorId next = 1;

  Growing() {
    s.tiles = kTiles;
    reference.tiles = kTiles;
  }

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
  TensorId some_tensor() { return next == 1 ? 1 : 1 + below(next - 1); }

  // A burst of allocations around the current phase: homes, aliases and
  // staging buffers, open and closed, some empty in phases or bytes, a few
  // permanent, now and then a start at the open value.
  void append(std::size_t count) {
    const std::uint64_t now = s.phases.size();
    for (std::size_t n = 0; n < count; ++n) {
      Allocation a;
      const auto kind = below(10);
      a.tensor = below(3) == 0 ? some_tensor() : next++;
      a.kind = kind < 7 ? AllocationKind::home()
               : kind < 9 ? AllocationKind::exchange_staging(now)
                          : AllocationKind::home_alias(some_tensor());
      a.tile = static_cast<std::uint16_t>(below(kTiles));
      a.address = 0x50000 + static_cast<std::uint32_t>(below(0x9800)) * 16;
      a.bytes = below(12) == 0 ? 0 : static_cast<std::uint32_t>(8 * (1 + below(0x100)));
      a.start = now + below(3);
      const auto shape = below(20);
      if (shape < 6) {
        a.end = kOpenEnd;
      } else if (shape < 7) {
        a.end = a.start;  // an output address that occupies nothing
      } else if (shape < 8) {
        a.start = 0;
        a.end = kOpenEnd;
      } else if (shape < 9) {
        a.start = a.end = 0;
      } else if (shape < 10 && below(4) == 0) {
        a.start = kOpenEnd;  // live in no phase, whatever its end
        a.end = below(2) == 0 ? kOpenEnd : now + 1 + below(3);
      } else {
        a.end = a.start + 1 + below(5);
      }
      s.allocations.push_back(a);
      reference.allocations.push_back(a);
    }
  }

  void set_phases(std::size_t count) {
    s.phases.resize(count);
    reference.phases.resize(count);
  }

  std::vector<TensorId> some_tensors(std::size_t count) {
    std::vector<TensorId> ids;
    for (std::size_t k = 0; k < count; ++k) ids.push_back(below(30) == 0 ? next + 1000 : some_tensor());
    return ids;
  }

  // An edit a planner makes in place and reports: an end moved later (the
  // attention gather) or a start moved (the A16 GEMM's left blocks).
  void planner_edit() {
    if (s.allocations.empty()) return;
    const std::uint64_t i = below(s.allocations.size());
    const Allocation before = s.allocations[i];
    Allocation& a = s.allocations[i];
    if (below(2) == 0) {
      if (a.end == kOpenEnd) return;
      a.end += 1 + below(4);
    } else {
      if (a.start == kOpenEnd) return;
      a.start = s.phases.size() + below(3);
    }
    reference.allocations[i] = a;
    detail::note_allocation_edit(s, i, before);
  }
};

TEST(ScheduleIndex, AnswersAsTheWalksWhileTheScheduleGrowsAndIsEdited) {
  Growing g;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    g.append(50 + g.below(300));
    // Phases mostly grow; now and then the last two are dropped.
    const std::size_t now = g.s.phases.size();
    g.set_phases(round % 7 == 6 && now >= 2 ? now - 2 : now + 1 + g.below(3));
    expect_same_answers(g.s, g.rng);

    const std::vector<TensorId> ended = g.some_tensors(1 + g.below(6));
    EXPECT_EQ(end_tensor_lifetimes(g.s, ended), end_sequentially(g.reference, ended));
    const std::uint64_t from = g.s.allocations.size() - g.below(std::min<std::uint64_t>(g.s.allocations.size(), 400));
    const std::vector<TensorId> retained = g.some_tensors(1 + g.below(4));
    EXPECT_EQ(make_tensors_resident_since(g.s, round % 5 == 0 ? 0 : from, retained),
              retain_sequentially(g.reference, round % 5 == 0 ? 0 : from, retained));
    for (int k = 0; k < 3; ++k) g.planner_edit();
    ASSERT_EQ(g.s.allocations, g.reference.allocations);
    expect_same_answers(g.s, g.rng);

    if (round % 9 == 4) {  // the index moves with the list
      Schedule moved = std::move(g.s);
      g.s = std::move(moved);
    }
  }
}

TEST(ScheduleIndex, SeesEditsMadeWithoutItWhenToldOrWhenTheListShrinksOrChangesAtItsEnd) {
  Growing g;
  g.append(400);
  g.set_phases(3);
  expect_same_answers(g.s, g.rng);

  // Changed in place by other code, which says so.
  for (Allocation& a : g.s.allocations) a.address += 0x100;
  g.s.allocations_edited();
  expect_same_answers(g.s, g.rng);

  // Entries removed and others appended in their place: the last entry the
  // index read is no longer what it read.
  g.s.allocations.resize(g.s.allocations.size() - 10);
  g.append(10);
  expect_same_answers(g.s, g.rng);

  // Fewer entries than the index read.
  g.s.allocations.resize(100);
  expect_same_answers(g.s, g.rng);

  // Another tile count.
  g.s.tiles = kTiles + 4;
  expect_same_answers(g.s, g.rng);

  // A deep copy answers for its own list.
  Schedule copy = g.s.deep_copy();
  copy.allocations.push_back(Allocation{AllocationKind::home(), 999, 0, kOpenEnd, 0x60000, 0x40, 1});
  expect_same_answers(copy, g.rng);
  expect_same_answers(g.s, g.rng);
}

// A start moved away and back lists the allocation twice under that start;
// it must still be taken back once.
TEST(ScheduleIndex, AStartMovedAwayAndBackCountsOnce) {
  Schedule s;
  s.tiles = 2;
  s.phases.resize(3);
  s.allocations = {Allocation{AllocationKind::home(), 1, 5, 9, 0x60000, 0x100, 1},
                   Allocation{AllocationKind::home(), 2, 1, 9, 0x60100, 0x40, 1}};
  const std::vector<MemoryArena> arenas{{0x58000, 0xE8000, MemoryPlacement::High}};
  std::map<std::uint16_t, std::uint64_t> load{{1, 0}};
  detail::add_arena_bytes(s, 3, arenas, load);
  EXPECT_EQ(load.at(1), 0x40u);
  for (const std::uint64_t start : {0, 5}) {
    const Allocation before = s.allocations[0];
    s.allocations[0].start = start;
    detail::note_allocation_edit(s, 0, before);
  }
  load = {{1, 0}};
  detail::add_arena_bytes(s, 3, arenas, load);
  EXPECT_EQ(load.at(1), 0x40u);
  load = {{1, 0}};
  detail::add_arena_bytes(s, 5, arenas, load);
  EXPECT_EQ(load.at(1), 0x140u);
}

// An allocation on a tile outside the schedule makes the walk stop the
// process where it meets it; everywhere else the answers stay the walk's.
TEST(ScheduleIndex, AnAllocationOutsideTheTilesLeavesTheWalksAnswers) {
  Growing g;
  g.append(200);
  g.set_phases(10);
  g.s.allocations.push_back(Allocation{AllocationKind::home(), 5000, 2, 4, 0x60000, 0x100, kTiles + 3});
  const std::uint64_t p = 5;  // after the stray allocation's end: no walk stops on it
  for (const std::uint32_t lo : {0x50000u, 0x60080u}) {
    EXPECT_EQ(occupied_intervals_from_phase(g.s, p, lo, 0xE8000),
              occupied_intervals_by_tile(g.s.allocations, g.s.tiles, p, kOpenEnd, lo, 0xE8000));
  }
  EXPECT_EQ(detail::next_free_tensor_id(g.s), 5001u);
  EXPECT_EQ(permanent_home_bytes(g.s), permanent_home_bytes_by_walking(g.s));
  EXPECT_EQ(tensor_allocations(g.s, 5000), (std::vector<std::uint64_t>{g.s.allocations.size() - 1}));
  const std::vector<TensorId> ids{g.s.allocations.front().tensor};
  Schedule reference = g.s.deep_copy();
  EXPECT_EQ(make_tensors_resident_since(g.s, 0, ids), retain_sequentially(reference, 0, ids));
  EXPECT_EQ(g.s.allocations, reference.allocations);

  // Once the stray entry is gone, the index describes the list again.
  g.s.allocations.pop_back();
  expect_same_answers(g.s, g.rng);
}

}  // namespace
}  // namespace ipu::compiler
