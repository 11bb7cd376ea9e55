/*
 * Tests the SRAM placement layer: building and validating tile-memory policies, turning
 * allocations into per-tile occupied intervals, and searching those intervals for a free, aligned
 * region by placement and phase range. Allocation records are filtered by tile, live phases and an
 * address window into interval lists sorted by start. The search walks these lists, and each
 * region it finds is inserted back without merging. Copies of a MemoryPolicy share one occupancy
 * cache. occupied_all fills that cache by folding in only the allocations appended since its last
 * call, so in-place edits stay unseen until another schedule, another window or a shorter list
 * forces a rebuild.
 */
#include "ipu/compiler/memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "schedule_builders.hpp"

namespace ipu::compiler {
namespace {

using testing::home;

using Codes = std::vector<std::uint8_t>;
constexpr auto kHigh = MemoryPlacement::High;
constexpr auto kLow = MemoryPlacement::Low;

// Each code picks one of three regions, as this case shows: 0 gives [start, 0x80000), 1 gives
// [0x80000, 0x88000) and 2 gives [0x88000, end). Arenas follow the order of the codes, so resident
// {2, 0, 1} lists the top region first. Every resident arena is High, and here only the first
// transient arena is High.
TEST(MemoryPolicy, Ipu21MapsRegionOrders) {
  const Codes resident{2, 0, 1}, transient{0, 1, 2};
  const auto policy = MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient);
  ASSERT_TRUE(policy.has_value());
  const std::vector<MemoryArena> want_resident{
      {0x88000, 0xE8000, kHigh}, {0x58000, 0x80000, kHigh}, {0x80000, 0x88000, kHigh}};
  const std::vector<MemoryArena> want_transient{
      {0x58000, 0x80000, kHigh}, {0x80000, 0x88000, kLow}, {0x88000, 0xE8000, kLow}};
  EXPECT_EQ(policy->resident, want_resident);
  EXPECT_EQ(policy->transient, want_transient);
  EXPECT_TRUE(policy->validate().has_value());
  // debug prints bases and limits in decimal: 0x58000 is 360448, 0x80000 is 524288, 0x88000 is
  // 557056 and 0xE8000 is 950272.
  EXPECT_EQ(debug(std::span<const MemoryArena>(policy->transient)),
            "[MemoryArena { base: 360448, limit: 524288, placement: High }, "
            "MemoryArena { base: 524288, limit: 557056, placement: Low }, "
            "MemoryArena { base: 557056, limit: 950272, placement: Low }]");
}

// Every rejection, of bounds or of codes, returns the same memory error, so the cases are told
// apart only by name.
TEST(MemoryPolicy, Ipu21RejectsBadBoundsAndOrders) {
  struct Case {
    const char* name;
    std::uint32_t start, end;
    Codes resident, transient;
    bool ok;
  };
  // The end must lie above 0x88000, by at least one byte as "smallest end" shows, and no higher
  // than 0xE8000. A start of 0x80000 fails, and each code list must be non-empty and free of
  // repeats.
  const Case cases[] = {
      {"default", 0x58000, 0xE8000, {2, 0, 1}, {0, 1, 2}, true},
      {"smallest end", 0x58000, 0x88001, {2}, {0}, true},
      {"end at interleaved end", 0x58000, 0x88000, {2, 0, 1}, {0, 1, 2}, false},
      {"end above memory", 0x58000, 0xE8001, {2, 0, 1}, {0, 1, 2}, false},
      {"start at interleaved", 0x80000, 0xE8000, {2, 0, 1}, {0, 1, 2}, false},
      {"empty resident", 0x58000, 0xE8000, {}, {0, 1, 2}, false},
      {"empty transient", 0x58000, 0xE8000, {2, 0, 1}, {}, false},
      {"repeated resident", 0x58000, 0xE8000, {2, 2}, {0, 1, 2}, false},
      {"repeated transient", 0x58000, 0xE8000, {2}, {1, 0, 1}, false},
      // Codes beyond the three regions are rejected, never mapped.
      {"unknown resident code", 0x58000, 0xE8000, {3}, {0}, false},
      {"unknown transient code", 0x58000, 0xE8000, {0}, {255}, false},
  };
  for (const Case& c : cases) {
    const auto policy = MemoryPolicy::ipu21(c.start, c.end, c.resident, c.transient);
    EXPECT_EQ(policy.has_value(), c.ok) << c.name;
    if (!policy) {
      EXPECT_EQ(policy.error(), CompileError::memory("invalid allocatable IPU21 SRAM bounds")) << c.name;
    }
  }
}

// contiguous makes one range the single arena of both lists, High for resident and Low for
// transient, so the two kinds are placed from opposite ends.
TEST(MemoryPolicy, ContiguousAndValidate) {
  const MemoryPolicy good = MemoryPolicy::contiguous(0x88000, 0xE8000);
  EXPECT_EQ(good.resident, (std::vector<MemoryArena>{{0x88000, 0xE8000, kHigh}}));
  EXPECT_EQ(good.transient, (std::vector<MemoryArena>{{0x88000, 0xE8000, kLow}}));
  EXPECT_TRUE(good.validate().has_value());

  // contiguous returns a plain policy, so an empty range shows up only when validate runs.
  const auto bad = MemoryPolicy::contiguous(0x88000, 0x88000).validate();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "SRAM allocation failed: invalid tile-memory policy");

  // A policy with no transient arena fails validation even though its resident list is sound.
  MemoryPolicy empty = good;
  empty.transient.clear();
  EXPECT_FALSE(empty.validate().has_value());
  // Copies of a policy share one occupancy cache.
  EXPECT_EQ(empty.occupancy, good.occupancy);
}

// normalize_intervals sorts by start and merges intervals that overlap, touch or nest. [0x100,
// 0x200) and [0x200, 0x300) become one, and [0x150, 0x160) vanishes inside [0x100, 0x400).
TEST(Intervals, Normalise) {
  struct Case {
    IntervalList in, out;
  };
  // Last case traced: sorting gives [1,3), [2,6), [5,9), [20,21). [1,3) and [2,6) join as [1,6),
  // which overlaps [5,9) to give [1,9), and [20,21) stays apart.
  const Case cases[] = {
      {{}, {}},
      {{{0x200, 0x300}, {0x100, 0x200}}, {{0x100, 0x300}}},
      {{{0x100, 0x180}, {0x200, 0x300}}, {{0x100, 0x180}, {0x200, 0x300}}},
      {{{0x100, 0x400}, {0x200, 0x300}, {0x150, 0x160}}, {{0x100, 0x400}}},
      {{{5, 9}, {1, 3}, {2, 6}, {20, 21}}, {{1, 9}, {20, 21}}},
  };
  for (const Case& c : cases) {
    IntervalList list = c.in;
    normalize_intervals(list);
    EXPECT_EQ(list, c.out);
  }
}

// Calls to home in this file pass id, tile, address and byte count and, when given, the live phase
// range [start, end).
TEST(Intervals, ByTileUsesPhaseRangeAndWindow) {
  const std::vector<Allocation> allocations{
      home(1, 0, 0x1000, 0x100, 3, 5),
      home(2, 0, 0x1100, 0x100, 0, 1),
      home(3, 1, 0x0F00, 0x200, 0, kOpenEnd),  // clipped at the window's start
      home(4, 1, 0x3000, 0x100),                // outside the window
      home(5, 2, 0x1800, 0, 0, kOpenEnd),       // empty
  };
  // Three tiles, phases [4, 8), window [0x1000, 0x2000). Allocation 1 (live [3, 5)) overlaps the
  // phases and counts, while allocation 2 (live [0, 1)) does not. Allocation 3's [0xF00, 0x1100)
  // is cut to [0x1000, 0x1100), allocation 4 lies above the window, and allocation 5 has no bytes.
  const TileIntervals got = occupied_intervals_by_tile(allocations, 3, 4, 8, 0x1000, 0x2000);
  // One list per tile, indexed by tile number; tile 2 keeps an empty list rather than being
  // dropped.
  const TileIntervals want{{{0x1000, 0x1100}}, {{0x1000, 0x1100}}, {}};
  EXPECT_EQ(got, want);
}

TEST(FindFreeRegion, PlacementsAndPhases) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint64_t first, end;
    MemoryPlacement placement;
    std::uint32_t bytes, alignment;
    std::uint32_t want;
  };
  const std::vector<Allocation> one{home(1, 0, 0x1800, 0x100)};
  const std::vector<Allocation> phased{home(1, 0, 0x1000, 0x1000, 3, 5)};
  const std::vector<Allocation> other_tile{home(1, 1, 0x1000, 0x1000)};
  // All cases use tile 0 in [0x1000, 0x2000). High takes the highest aligned fit and Low the
  // lowest: with [0x1800, 0x1900) taken, 0x100 bytes land at 0x2000 - 0x100 = 0x1F00 or at 0x1000.
  // In "low skips a small gap", 0x1010 rounds to 0x1040, but 0x1040 + 0x40 passes 0x1060, so the
  // next start, 0x1080, is used. Phase ranges are half-open, so [3, 5) leaves [5, 8) and [0, 3)
  // free.
  const Case cases[] = {
      {"high", one, 0, 1, kHigh, 0x100, 0x40, 0x1F00},
      {"low", one, 0, 1, kLow, 0x100, 0x40, 0x1000},
      {"high below blocker", {home(1, 0, 0x1F80, 0x80)}, 0, 1, kHigh, 0x100, 0x40, 0x1E80},
      {"low rounds up", {home(1, 0, 0x1000, 0x10)}, 0, 1, kLow, 0x100, 0x40, 0x1040},
      {"low skips a small gap", {home(1, 0, 0x1000, 0x10), home(2, 0, 0x1060, 0x20)}, 0, 1, kLow, 0x40, 0x40, 0x1080},
      {"phases after end are free", phased, 5, 8, kLow, 0x100, 4, 0x1000},
      {"phases before start are free", phased, 0, 3, kLow, 0x100, 4, 0x1000},
      {"another tile never blocks", other_tile, 0, 9, kLow, 0x1000, 4, 0x1000},
  };
  for (const Case& c : cases) {
    const AllocationConstraint constraint{0x1000, 0x2000, c.alignment, c.placement};
    const auto r = find_free_region(c.allocations, 0, c.bytes, c.first, c.end, constraint);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Live in [3, 5): a request for [4, 6) must avoid it.
  const auto blocked = find_free_region(phased, 0, 0x100, 4, 6, {0x1000, 0x2000, 4, kLow});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().to_string(),
            "SRAM allocation failed: no 256-byte region for tile 0 in 0x1000..0x2000: 4096 live bytes, 0-byte "
            "largest gap");
}

TEST(FindFreeRegion, InvalidConstraints) {
  struct Case {
    const char* name;
    std::uint32_t bytes;
    std::uint64_t first, end;
    AllocationConstraint constraint;
  };
  // Each bad input yields one shared error: zero bytes, zero alignment or the non-power-of-two 24,
  // an empty phase range (first equal to end), an empty window, or a request larger than the
  // window (0x1001 > 0x1000).
  const Case cases[] = {
      {"zero bytes", 0, 0, 1, {0x1000, 0x2000, 4, kLow}},
      {"zero alignment", 4, 0, 1, {0x1000, 0x2000, 0, kLow}},
      {"alignment 24", 4, 0, 1, {0x1000, 0x2000, 24, kLow}},
      {"empty phase range", 4, 3, 3, {0x1000, 0x2000, 4, kLow}},
      {"empty window", 4, 0, 1, {0x2000, 0x2000, 4, kLow}},
      {"larger than window", 0x1001, 0, 1, {0x1000, 0x2000, 4, kHigh}},
  };
  for (const Case& c : cases) {
    const auto r = find_free_region({}, 0, c.bytes, c.first, c.end, c.constraint);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), CompileError::memory("invalid allocation constraint")) << c.name;
  }
}

TEST(FindFreeRegion, FullWindowMessage) {
  // One allocation covers the whole window, 0xE8000 - 0x88000 = 0x60000 = 393216 bytes.
  const std::vector<Allocation> full{home(1, 12, 0x88000, 0x60000)};
  const auto r = find_free_region(full, 12, 4096, 0, 1, {0x88000, 0xE8000, 8, kHigh});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "SRAM allocation failed: no 4096-byte region for tile 12 in 0x88000..0xe8000: 393216 live bytes, "
            "0-byte largest gap");
  // Tile 3 traced: live bytes are 0x100 + 0xD00 = 0xE00 = 3584. That leaves gaps [0x1000, 0x1100)
  // and [0x1200, 0x1300) of 256 bytes each, both short of 512. Addresses print in lowercase hex.
  const std::vector<Allocation> fragmented{home(1, 3, 0x1100, 0x100), home(2, 3, 0x1300, 0xD00)};
  const auto f = find_free_region(fragmented, 3, 0x200, 0, 1, {0x1000, 0x2000, 4, kLow});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(),
            "SRAM allocation failed: no 512-byte region for tile 3 in 0x1000..0x2000: 3584 live bytes, 256-byte "
            "largest gap");
}

TEST(FindFreeRegion, RoundingNearTheTopOfTheAddressSpaceNeverWraps) {
  // Rounding 0xFFFFFFF1 up to 16 leaves 32 bits; it must not come back as 0.
  const AllocationConstraint top{0xFFFFFFF1, 0xFFFFFFFF, 16, kLow};
  // The 14-byte gap is the whole window, 0xFFFFFFFF - 0xFFFFFFF1, and no start aligned to 16 fits
  // inside it.
  const auto r = find_free_region({}, 0, 4, 0, 1, top);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "SRAM allocation failed: no 4-byte region for tile 0 in 0xfffffff1..0xffffffff: 0 live bytes, 14-byte "
            "largest gap");
  // On failure allocate_from_occupied leaves the list as it was.
  IntervalList list;
  EXPECT_FALSE(allocate_from_occupied(list, 4, top).has_value());
  EXPECT_TRUE(list.empty());
  // A gap that ends below the window end: the same rounding inside the walk.
  IntervalList blocked{{0xFFFFFFFA, 0xFFFFFFFF}};
  // The gap [0xFFFFFFF1, 0xFFFFFFFA) is 9 bytes, and rounding its start up to 16 would pass 32
  // bits.
  EXPECT_FALSE(allocate_from_occupied(blocked, 4, {0xFFFFFFF1, 0xFFFFFFFF, 16, kLow}).has_value());
  // An allocation whose end saturates still blocks the top of the window.
  const std::vector<Allocation> saturated{home(1, 0, 0xFFFFFF00, 0x1000)};
  // The true end, 0xFFFFFF00 + 0x1000, does not fit in 32 bits, yet the High search must still
  // find the window occupied.
  EXPECT_FALSE(find_free_region(saturated, 0, 0x10, 0, 1, {0xFFFFFF00, 0xFFFFFFFF, 16, kHigh}).has_value());
}

// allocate_from_occupied walks a list sorted by start and inserts the found interval at its sorted
// place without merging. So "high between" ends with [0x1E00, 0x1F00) and [0x1F00, 0x2000) as two
// entries. A failure names the byte count and leaves the list unchanged.
TEST(AllocateFromOccupied, WalksAndInsertsUnmerged) {
  struct Case {
    const char* name;
    IntervalList list;
    std::uint32_t bytes;
    AllocationConstraint constraint;
    std::optional<std::uint32_t> want;
    IntervalList after;
  };
  // In "low nested", [0x1100, 0x1200) sits inside [0x1000, 0x1800). The Low walk must measure free
  // room from the furthest end seen, 0x1800, not from the latest end, 0x1200.
  const Case cases[] = {
      {"high empty", {}, 0x100, {0x1000, 0x2000, 0x40, kHigh}, 0x1F00, {{0x1F00, 0x2000}}},
      {"high between", {{0x1000, 0x1100}, {0x1F00, 0x2000}}, 0x100, {0x1000, 0x2000, 0x40, kHigh}, 0x1E00,
       {{0x1000, 0x1100}, {0x1E00, 0x1F00}, {0x1F00, 0x2000}}},
      {"high below all", {{0x1800, 0x2000}}, 0x100, {0x1000, 0x2000, 0x40, kHigh}, 0x1700,
       {{0x1700, 0x1800}, {0x1800, 0x2000}}},
      {"high too small", {{0x1080, 0x2000}}, 0x100, {0x1000, 0x2000, 0x40, kHigh}, std::nullopt, {{0x1080, 0x2000}}},
      // Unmerged lists: a long interval covers later, shorter ones, so the
      // room between the short ones is taken and only [0x1000, 0x1100) is
      // free.
      {"high below a covering interval", {{0x1100, 0x2000}, {0x1400, 0x1500}, {0x1E00, 0x1F00}}, 0x80,
       {0x1000, 0x2000, 0x40, kHigh}, 0x1080,
       {{0x1080, 0x1100}, {0x1100, 0x2000}, {0x1400, 0x1500}, {0x1E00, 0x1F00}}},
      {"high nested and full", {{0x1000, 0x2000}, {0x1400, 0x1500}}, 0x40, {0x1000, 0x2000, 0x40, kHigh},
       std::nullopt, {{0x1000, 0x2000}, {0x1400, 0x1500}}},
      {"low nested", {{0x1000, 0x1800}, {0x1100, 0x1200}}, 0x100, {0x1000, 0x2000, 0x40, kLow}, 0x1800,
       {{0x1000, 0x1800}, {0x1100, 0x1200}, {0x1800, 0x1900}}},
      {"low empty", {}, 0x100, {0x1000, 0x2000, 0x40, kLow}, 0x1000, {{0x1000, 0x1100}}},
      {"low after first", {{0x1000, 0x1010}, {0x1200, 0x1300}}, 0x100, {0x1000, 0x2000, 0x40, kLow}, 0x1040,
       {{0x1000, 0x1010}, {0x1040, 0x1140}, {0x1200, 0x1300}}},
      {"low at the end", {{0x1000, 0x1F00}}, 0x100, {0x1000, 0x2000, 0x40, kLow}, 0x1F00,
       {{0x1000, 0x1F00}, {0x1F00, 0x2000}}},
      {"low full", {{0x1000, 0x2000}}, 4, {0x1000, 0x2000, 4, kLow}, std::nullopt, {{0x1000, 0x2000}}},
  };
  for (const Case& c : cases) {
    IntervalList list = c.list;
    const auto r = allocate_from_occupied(list, c.bytes, c.constraint);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), CompileError::memory(fmt::format("no {}-byte region in SRAM arena", c.bytes))) << c.name;
    }
    // Checked for both outcomes: a success inserts exactly one interval, and a failure inserts
    // none.
    EXPECT_EQ(list, c.after) << c.name;
  }
}

// Callers insert unmerged, so intervals overlap and nest in any pattern: a
// list places exactly as its normalised form does, in both directions, and
// the place found is free of every interval.
TEST(AllocateFromOccupied, UnmergedListsPlaceAsTheirNormalisedForm) {
  // A fixed seed makes every trial reproducible, and the trial number in each message identifies a
  // failing case.
  std::mt19937 random(7);
  constexpr std::uint32_t kStart = 0x1000, kEnd = 0x3000;
  for (int trial = 0; trial < 4000; ++trial) {
    IntervalList list;
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      const std::uint32_t start = kStart + random() % (kEnd - kStart);
      // Each interval holds at least one byte and is clipped at kEnd, so none is empty or outside
      // the window.
      const std::uint32_t end = std::min(kEnd, start + 1 + static_cast<std::uint32_t>(random() % 0x1000));
      list.emplace_back(start, end);
    }
    // Sorted by start but left unmerged; random lengths up to 0x1000 make overlap and nesting
    // common.
    std::sort(list.begin(), list.end());
    IntervalList merged = list;
    normalize_intervals(merged);
    const std::uint32_t bytes = 1 + random() % 0x800;
    const AllocationConstraint c{kStart, kEnd, random() % 2 ? 4u : 0x40u, random() % 2 ? kHigh : kLow};
    const std::string what = fmt::format("trial {}: {} bytes {}", trial, bytes, c.placement == kHigh ? "high" : "low");

    IntervalList unmerged = list;
    const auto got = allocate_from_occupied(unmerged, bytes, c);
    const auto want = allocate_from_occupied(merged, bytes, c);
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!got) continue;
    ASSERT_EQ(*got, *want) << what;
    // Besides matching the normalised answer, the place must lie inside the window and miss every
    // interval of list, the copy that neither call changed.
    EXPECT_TRUE(*got >= kStart && *got + bytes <= kEnd) << what;
    for (const auto& [start, end] : list) EXPECT_TRUE(*got + bytes <= start || end <= *got) << what;
  }
}

TEST(AllocateFromArenas, FirstArenaWithRoomWinsAndLaterCallsSeeIt) {
  const std::vector<MemoryArena> arenas{{0x1000, 0x2000, kHigh}, {0x2000, 0x3000, kLow}};
  IntervalList list{{0x1000, 0x2000}};  // arena A is full
  // Arena A [0x1000, 0x2000) is High and B [0x2000, 0x3000) is Low. With A full, B is tried, and
  // Low gives its base, 0x2000.
  const auto first = allocate_from_occupied_arenas(list, 0x100, arenas, 0x40);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0x2000u);
  EXPECT_EQ(list, (IntervalList{{0x1000, 0x2000}, {0x2000, 0x2100}}));
  // The first result was appended to the same list, so the second call sees [0x2000, 0x2100) taken
  // and Low moves to 0x2100.
  const auto second = allocate_from_occupied_arenas(list, 0x100, arenas, 0x40);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 0x2100u);

  // One interval spanning both arenas blocks each of them; the error names the byte count and the
  // list stays as it was.
  IntervalList full{{0x1000, 0x3000}};
  const auto none = allocate_from_occupied_arenas(full, 0x100, arenas, 0x40);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "SRAM allocation failed: no arena can hold a 256-byte SRAM allocation");
  EXPECT_EQ(full, (IntervalList{{0x1000, 0x3000}}));
}

TEST(AllocateFromArenas, InvalidRequests) {
  struct Case {
    const char* name;
    std::uint32_t bytes;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  // One error covers every case: zero bytes, an empty arena list, alignment 3, or any empty arena
  // in the list even beside a usable one. None of them touches the list.
  const Case cases[] = {
      {"zero bytes", 0, {{0x1000, 0x2000, kLow}}, 4},
      {"no arena", 4, {}, 4},
      {"alignment 3", 4, {{0x1000, 0x2000, kLow}}, 3},
      {"empty arena", 4, {{0x1000, 0x2000, kLow}, {0x3000, 0x3000, kLow}}, 4},
  };
  for (const Case& c : cases) {
    IntervalList list;
    const auto r = allocate_from_occupied_arenas(list, c.bytes, c.arenas, c.alignment);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), CompileError::memory("invalid SRAM arena allocation")) << c.name;
    EXPECT_TRUE(list.empty()) << c.name;
  }
}

TEST(FindFreeRegionInArenas, SearchesLiveIntervalsOfTheSpan) {
  // Arenas are tried in list order, not by address, so the Low arena at 0x80000 comes before the
  // High one below it.
  const std::vector<MemoryArena> arenas{{0x80000, 0x88000, kLow}, {0x58000, 0x80000, kHigh}};
  const std::vector<Allocation> allocations{
      home(1, 4, 0x80000, 0x8000, 0, 10),  // fills the first arena in phases [0, 10)
      home(2, 4, 0x7FF00, 0x100, 0, 10),
  };
  // Phases [2, 3) overlap both allocations, so the first arena is full and the High arena is used.
  // Its top 0x100 bytes are taken by [0x7FF00, 0x80000), which gives 0x7FF00 - 0x100 = 0x7FE00.
  const auto busy = find_free_region_in_arenas(allocations, 4, 0x100, 2, 3, arenas, 0x20);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(*busy, 0x7FE00u);
  // At phases [10, 12) both allocations are dead, so the first arena is free and Low returns its
  // base, 0x80000.
  const auto later = find_free_region_in_arenas(allocations, 4, 0x100, 10, 12, arenas, 0x20);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 0x80000u);
  // An empty arena list has its own error, distinct from the one for invalid arena requests.
  const auto none = find_free_region_in_arenas(allocations, 4, 0x100, 2, 3, {}, 0x20);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CompileError::memory("allocation requires an SRAM arena"));
}

TEST(FindFreeRegion, LongListsGiveTheSameAnswerAsTheTilesOwnList) {
  // Long lists are filtered in ranges on the pool; the answer must be that of
  // the tile's allocations alone.
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> tile(0, 7), phase(0, 50);
  std::uniform_int_distribution<std::uint32_t> slot(0, 0x17F);
  std::vector<Allocation> list;
  for (int i = 0; i < 60000; ++i) {
    const auto start = static_cast<std::uint64_t>(phase(rng));
    // Slots 0..0x17F of 0x400 bytes run from 0x58000 to 0x58000 + 0x180 * 0x400 = 0xB8000, so they
    // tile the search window exactly. Each allocation lives for two phases.
    list.push_back(home(i, static_cast<std::uint16_t>(tile(rng)), 0x58000 + slot(rng) * 0x400, 0x400, start,
                        start + 2));
  }
  for (const MemoryPlacement placement : {kLow, kHigh}) {
    for (std::uint16_t t = 0; t < 8; ++t) {
      std::vector<Allocation> own;
      for (const Allocation& a : list) {
        if (a.tile == t) own.push_back(a);
      }
      const AllocationConstraint constraint{0x58000, 0xB8000, 64, placement};
      // The request [20, 22) sees allocations that start at 19, 20 or 21. Both the found address
      // and any error must match between the full list and the tile's own list.
      const auto all = find_free_region(list, t, 0x400, 20, 22, constraint);
      const auto alone = find_free_region(own, t, 0x400, 20, 22, constraint);
      EXPECT_EQ(all, alone) << t;
      const std::vector<MemoryArena> arenas{{0x58000, 0xB8000, placement}};
      EXPECT_EQ(find_free_region_in_arenas(list, t, 0x400, 20, 22, arenas, 64),
                find_free_region_in_arenas(own, t, 0x400, 20, 22, arenas, 64))
          << t;
    }
  }
}

// Builds deliberately awkward allocations: addresses masked to multiples of 8, byte counts that
// may be 0, and phase ends that may be open, equal to or below the start, or forced to 0 with one
// chance in ten.
Schedule random_schedule(std::mt19937_64& rng, std::uint16_t tiles, std::size_t count) {
  Schedule s;
  s.tiles = tiles;
  std::uniform_int_distribution<int> tile(0, tiles - 1), phase(0, 20), coin(0, 9);
  std::uniform_int_distribution<std::uint32_t> address(0x58000, 0xE7000), bytes(0, 0x800);
  for (std::size_t i = 0; i < count; ++i) {
    Allocation a = home(i, static_cast<std::uint16_t>(tile(rng)), address(rng) & ~7u, bytes(rng));
    a.start = static_cast<std::uint64_t>(phase(rng));
    a.end = coin(rng) == 0 ? kOpenEnd : static_cast<std::uint64_t>(phase(rng));
    if (coin(rng) == 0) a.end = 0;
    s.allocations.push_back(a);
  }
  return s;
}

// An uncached scan over every phase, [0, kOpenEnd), which gives the answer the cache must match.
TileIntervals reference_occupancy(const Schedule& s, std::uint32_t lo, std::uint32_t hi) {
  return occupied_intervals_by_tile(s.allocations, s.tiles, 0, kOpenEnd, lo, hi);
}

TEST(OccupiedAll, FoldsIncrementallyAndRebuildsForAnotherScheduleOrWindow) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0xE8000);
  Schedule s;
  s.tiles = 2;
  s.allocations.push_back(home(1, 0, 0x60000, 0x100));
  // occupied_all is called on a const policy yet fills the shared cache; this first call folds
  // allocation 1 into tile 0.
  EXPECT_EQ(policy.occupied_all(s, 0x58000, 0xE8000), (TileIntervals{{{0x60000, 0x60100}}, {}}));

  // Changed in place after being folded in: the cache does not notice, which
  // shows that the next call folds only the appended allocation.
  s.allocations[0].address = 0x70000;
  s.allocations.push_back(home(2, 1, 0x60000, 0x100, 3, 4));
  // Phase range [0, 0) is empty, so allocation 3 adds nothing to tile 0.
  s.allocations.push_back(home(3, 0, 0x60100, 0x100, 0, 0));  // live in no phase
  // Tile 0 still shows the stale address 0x60000, while tile 1 gains the appended allocation live
  // in [3, 4).
  EXPECT_EQ(policy.occupied_all(s, 0x58000, 0xE8000), (TileIntervals{{{0x60000, 0x60100}}, {{0x60000, 0x60100}}}));

  // Other window: rebuilt.
  EXPECT_EQ(policy.occupied_all(s, 0x58000, 0x70080), (TileIntervals{{{0x70000, 0x70080}}, {{0x60000, 0x60100}}}));
  // A deep copy is another instance: rebuilt from its contents.
  Schedule copy = s.deep_copy();
  EXPECT_EQ(policy.occupied_all(copy, 0x58000, 0x70080), reference_occupancy(copy, 0x58000, 0x70080));
  // Fewer allocations than folded: rebuilt.
  copy.allocations.pop_back();
  copy.allocations.pop_back();
  copy.allocations.pop_back();
  // Both tiles keep an entry, each holding an empty list.
  EXPECT_EQ(policy.occupied_all(copy, 0x58000, 0x70080), (TileIntervals{{}, {}}));
}

// Address and allocation count alone cannot tell these two schedules apart, yet the old interval
// at 0x60000 must not reappear.
TEST(OccupiedAll, ANewScheduleAtAReusedAddressIsNotMistakenForTheOldOne) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0xE8000);
  std::optional<Schedule> slot;
  slot.emplace();
  slot->tiles = 1;
  slot->allocations.push_back(home(1, 0, 0x60000, 0x100));
  const Schedule* first_address = &*slot;
  EXPECT_EQ(policy.occupied_all(*slot, 0x58000, 0xE8000), (TileIntervals{{{0x60000, 0x60100}}}));

  slot.reset();
  slot.emplace();  // same storage, same address, same allocation count
  ASSERT_EQ(&*slot, first_address);
  slot->tiles = 1;
  slot->allocations.push_back(home(9, 0, 0x90000, 0x40));
  // Only the new allocation, [0x90000, 0x90040), appears.
  EXPECT_EQ(policy.occupied_all(*slot, 0x58000, 0xE8000), (TileIntervals{{{0x90000, 0x90040}}}));
}

TEST(OccupiedAll, MatchesTheUncachedScanWhileTheScheduleGrows) {
  std::mt19937_64 rng(7);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0xE8000);
  Schedule grown;
  grown.tiles = 16;
  for (int round = 0; round < 20; ++round) {
    Schedule more = random_schedule(rng, 16, 50);
    grown.allocations.insert(grown.allocations.end(), more.allocations.begin(), more.allocations.end());
    // Each round appends 50 random allocations, and the cached result over [0x60000, 0xD0000) must
    // equal a fresh scan after each append, so incremental folding is checked at 20 sizes.
    ASSERT_EQ(policy.occupied_all(grown, 0x60000, 0xD0000), reference_occupancy(grown, 0x60000, 0xD0000)) << round;
  }
}

// The occupied bytes of each tile, marked one by one, read back as maximal
// runs: the normalised lists by a route that shares nothing with sorting and
// merging. Addresses are taken relative to `lo`.
TileIntervals occupancy_by_bytes(const Schedule& s, std::uint32_t lo, std::uint32_t hi) {
  // One flag per byte of the window per tile, so this suits only small windows such as the 0x200
  // bytes used here.
  std::vector<std::vector<bool>> used(s.tiles, std::vector<bool>(hi - lo, false));
  for (const Allocation& a : s.allocations) {
    // Skips allocations whose end is 0 or whose start is kOpenEnd; every other phase range counts,
    // because the comparison covers all phases.
    if (a.end == 0 || a.start == kOpenEnd) continue;
    // Marks bytes clipped to [lo, hi); an allocation at lo - 0x10 of 0x20 bytes marks only lo to
    // lo + 0xF.
    for (std::uint32_t b = std::max(a.address, lo); b < std::min(a.end_address(), hi); ++b) used[a.tile][b - lo] = true;
  }
  TileIntervals out(s.tiles);
  for (std::size_t t = 0; t < s.tiles; ++t) {
    for (std::uint32_t b = 0; b < hi - lo; ++b) {
      if (!used[t][b]) continue;
      // A set byte right after the last run extends that run, so runs stay maximal and touching
      // allocations merge: bytes lo to lo + 3 give the single run [lo, lo + 4).
      if (!out[t].empty() && out[t].back().second == lo + b) {
        ++out[t].back().second;
      } else {
        out[t].emplace_back(lo + b, lo + b + 1);
      }
    }
  }
  return out;
}

// Short intervals crowded into a small window, so that most of them nest,
// overlap, repeat or touch, and some are clipped or empty: folded all at once
// and in uneven steps (each step merged into the lists built so far), the
// lists equal the byte-by-byte occupancy.
TEST(OccupiedAll, CrowdedIntervalsMatchAByteMapColdAndInSteps) {
  std::mt19937_64 rng(21);
  constexpr std::uint32_t kLo = 0x60000;
  constexpr std::uint32_t kHi = 0x60200;
  // Addresses start up to 0x40 below kLo and up to 0x10 above kHi, so some allocations are clipped
  // at an edge or fall wholly outside, and a size of 0 gives empty ones.
  std::uniform_int_distribution<std::uint32_t> address(kLo - 0x40, kHi + 0x10), bytes(0, 0x30);
  std::uniform_int_distribution<int> tile(0, 5), phase(0, 9), step(1, 120);
  for (int round = 0; round < 10; ++round) {
    Schedule s;
    s.tiles = 6;
    for (int i = 0; i < 600; ++i) {
      Allocation a = home(static_cast<TensorId>(i), static_cast<std::uint16_t>(tile(rng)), address(rng), bytes(rng));
      a.start = static_cast<std::uint64_t>(phase(rng));
      a.end = a.start + static_cast<std::uint64_t>(phase(rng));
      // End is start plus 0 to 9, so some ranges are empty, and every 17th allocation gets start
      // kOpenEnd, which the byte map skips.
      if (i % 17 == 0) a.start = kOpenEnd;
      s.allocations.push_back(a);
    }
    const TileIntervals expected = occupancy_by_bytes(s, kLo, kHi);
    // A fresh policy has an empty cache, so this checks a build of all 600 allocations at once.
    EXPECT_EQ(MemoryPolicy::contiguous(kLo, kHi).occupied_all(s, kLo, kHi), expected) << round;

    // A second policy, reused across steps, so each call folds only the slice appended since the
    // previous call.
    const MemoryPolicy policy = MemoryPolicy::contiguous(kLo, kHi);
    Schedule grown;
    grown.tiles = s.tiles;
    while (grown.allocations.size() < s.allocations.size()) {
      // Steps of 1 to 120 allocations, capped so the last step ends exactly at the full size.
      const std::size_t to = std::min(s.allocations.size(), grown.allocations.size() + std::size_t(step(rng)));
      grown.allocations.insert(grown.allocations.end(), s.allocations.begin() + std::ptrdiff_t(grown.allocations.size()),
                               s.allocations.begin() + std::ptrdiff_t(to));
      ASSERT_EQ(policy.occupied_all(grown, kLo, kHi), occupancy_by_bytes(grown, kLo, kHi)) << round << " " << to;
    }
  }
}

TEST(OccupiedAll, ConcurrentCallersOnSharedCopiesSeeConsistentResults) {
  std::mt19937_64 rng(11);
  const Schedule a = random_schedule(rng, 32, 2000);
  const Schedule b = random_schedule(rng, 32, 1500);
  const TileIntervals want_a = reference_occupancy(a, 0x58000, 0xE8000);
  const TileIntervals want_b = reference_occupancy(b, 0x60000, 0xE8000);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0xE8000);

  constexpr int kThreads = 8;
  // Each thread writes only its own counter slot, so the tally needs no lock; the counters are
  // read only after every join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const MemoryPolicy mine = policy;  // every copy reaches the same cache
      for (int i = 0; i < 30; ++i) {
        // Alternating schedules and windows forces rebuilds between callers.
        if ((i + t) % 2 == 0) {
          // A result built for the other schedule or window would differ from the precomputed
          // answer and count as a mismatch.
          mismatches[t] += mine.occupied_all(a, 0x58000, 0xE8000) != want_a;
        } else {
          mismatches[t] += mine.occupied_all(b, 0x60000, 0xE8000) != want_b;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ipu::compiler
