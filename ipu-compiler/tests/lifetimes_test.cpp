/*
 * Tests end_tensor_lifetimes and make_tensors_resident_since on hand-built schedules.
 * end_tensor_lifetimes is also compared with the sequential reference on large random allocation
 * lists, inside TBB arenas of one and eight threads. Each case builds a fresh schedule with
 * schedule_over_phases, so one case's edits never reach the next. Error cases also check the
 * schedule afterwards: ending leaves it untouched, while retaining may already have made some
 * homes permanent.
 */
#include "ipu/compiler/lifetimes.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/memory.hpp"
#include "lifetimes_reference.hpp"
#include "schedule_builders.hpp"

namespace ipu::compiler {
namespace {

using testing::home;
using testing::make;

// A schedule of `phases` empty phases on `tiles` tiles holding the allocations `list`.
Schedule schedule_over_phases(std::vector<Allocation> list, std::size_t phases, std::uint16_t tiles = 4) {
  Schedule s;
  s.tiles = tiles;
  s.phases.resize(phases);
  s.allocations = std::move(list);
  return s;
}

TEST(EndTensorLifetimes, Cases) {
  struct Case {
    const char* name;
    std::vector<Allocation> list;
    std::vector<TensorId> ids;
    std::vector<std::uint64_t> ends;  // expected end of each allocation, on success
    const char* error;                // nullptr: success
  };
  const std::uint64_t open = kOpenEnd;
  const Case cases[] = {
      {"own home", {home(5, 2, 0x1000, 0x400, 3)}, {5}, {12}, nullptr},
      {"duplicates count once", {home(5, 2, 0x1000, 0x400, 3)}, {5, 5}, {12}, nullptr},
      // Kept on purpose: another tensor's open home inside the ended memory ends too.
      {"alias home inside",
       {home(5, 2, 0x1000, 0x400, 3), home(6, 2, 0x1100, 0x100, 8)},
       {5},
       {12, 12},
       nullptr},
      {"partly inside, other tile, closed, alias and staging stay",
       {home(5, 2, 0x1000, 0x400, 3), home(6, 2, 0x1300, 0x200, 4), home(7, 3, 0x1000, 0x400, 4),
        home(8, 2, 0x1000, 0x100, 1, 5), make(AllocationKind::home_alias(5), 9, 2, 0x1000, 0x100, 3),
        make(AllocationKind::exchange_staging(4), 5, 2, 0x1000, 0x100, 4)},
       {5},
       {12, open, open, 5, open, open},
       nullptr},
      {"touching homes merge",
       {home(5, 2, 0x1000, 0x100, 3), home(6, 2, 0x1100, 0x100, 3), home(7, 2, 0x1080, 0x100, 4)},
       {5, 6},
       {12, 12, 12},
       nullptr},
      {"staging only is known", {make(AllocationKind::exchange_staging(4), 5, 2, 0x1000, 0x100, 4, 5)}, {5}, {5},
       nullptr},
      {"alias becomes live at now",
       {home(5, 2, 0x1000, 0x400, 3), home(6, 2, 0x1100, 0x100, 12)},
       {5},
       {},
       "tensor cannot end before an alias becomes live"},
      {"unknown", {home(5, 2, 0x1000, 0x400, 3)}, {5, 44}, {}, "cannot end unknown tensor 44"},
      // Several unknown ids: the first in input order is named.
      {"first unknown in input order", {home(5, 2, 0x1000, 0x400, 3)}, {91, 5, 17, 3}, {},
       "cannot end unknown tensor 91"},
  };
  // With 12 phases each ended allocation gets end 12. In the alias case the inner home starts at
  // 12, not below the phase count, so the whole call fails.
  for (const Case& c : cases) {
    Schedule s = schedule_over_phases(c.list, 12);
    const auto r = end_tensor_lifetimes(s, c.ids);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      ASSERT_EQ(s.allocations.size(), c.ends.size());
      for (std::size_t i = 0; i < c.ends.size(); ++i) EXPECT_EQ(s.allocations[i].end, c.ends[i]) << c.name << " " << i;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), CompileError::graph(c.error)) << c.name;
      // A failed end must leave every allocation exactly as given.
      EXPECT_EQ(s.allocations, c.list) << c.name << ": nothing changes";
    }
  }
}

// tensor_ids flattens placement vectors, map values and nested id lists in order, and
// end_tensor_lifetimes takes those containers directly. Every home starts at phase 0, so ending at
// 4 phases succeeds.
TEST(EndTensorLifetimes, AcceptsPlacementRecordsMapsAndNestedLists) {
  const std::vector<RowShardPlacement> shards{{5, 0x1000, 2, 0, 12, 64}, {6, 0x2000, 3, 12, 12, 64}};
  const std::map<int, BlockPlacement> blocks{{0, BlockPlacement{7, 0x3000, 1}}};
  const std::vector<std::vector<TensorId>> nested{{5}, {6, 7}};
  EXPECT_EQ(tensor_ids(shards), (std::vector<TensorId>{5, 6}));
  EXPECT_EQ(tensor_ids(blocks), (std::vector<TensorId>{7}));
  EXPECT_EQ(tensor_ids(nested), (std::vector<TensorId>{5, 6, 7}));

  Schedule s =
      schedule_over_phases({home(5, 2, 0x1000, 0x100, 0), home(6, 3, 0x2000, 0x100, 0), home(7, 1, 0x3000, 8, 0)}, 4);
  ASSERT_TRUE(end_tensor_lifetimes(s, shards).has_value());
  ASSERT_TRUE(end_tensor_lifetimes(s, blocks).has_value());
  for (const Allocation& a : s.allocations) EXPECT_EQ(a.end, 4u);
}

TEST(EndTensorLifetimes, EqualsASequentialScanWithOneAndManyThreads) {
  // A fixed seed makes every run draw the same lists.
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<int> tile(0, 15), phase(0, 40), coin(0, 9), tensor(0, 4000);
  std::uniform_int_distribution<std::uint32_t> address(0, 0x800), bytes(0, 0x80);
  // Each round draws 40000 homes over 16 tiles and start phases 0..40. Independent draws close
  // about 30% at start + 1 and turn some into staging or alias kinds, which exercises the kind and
  // open-end filters.
  for (int round = 0; round < 6; ++round) {
    std::vector<Allocation> list;
    for (int i = 0; i < 40000; ++i) {
      Allocation a = home(static_cast<TensorId>(tensor(rng)), static_cast<std::uint16_t>(tile(rng)),
                          address(rng) * 16, bytes(rng) * 8, static_cast<std::uint64_t>(phase(rng)));
      if (coin(rng) < 3) a.end = a.start + 1;
      if (coin(rng) == 0) a.kind = AllocationKind::exchange_staging(a.start);
      if (coin(rng) == 1) a.kind = AllocationKind::home_alias(a.tensor + 1);
      list.push_back(a);
    }
    std::vector<TensorId> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(static_cast<TensorId>(tensor(rng)));
    // Every third round adds an id absent from every list, so the error result is compared as
    // well.
    if (round % 3 == 2) ids.push_back(999999);  // unknown
    // Even rounds use 41 phases, above every start drawn (0..40), so only odd rounds can hit the
    // late-start error.
    const std::size_t phases = round % 2 == 0 ? 41 : 30;  // 30: some homes start too late

    Schedule expected = schedule_over_phases(list, phases, 16);
    const auto want = end_sequentially(expected, ids);
    // Both thread counts must match the reference's result and its allocations, also when it
    // fails.
    for (const int threads : {1, 8}) {
      Schedule got = schedule_over_phases(list, phases, 16);
      std::optional<Result<void, CompileError>> r;
      // The arena limits how many threads the scan inside execute can use; r is filled in the
      // lambda and read after execute returns.
      tbb::task_arena arena(threads);
      arena.execute([&] { r.emplace(end_tensor_lifetimes(got, ids)); });
      EXPECT_EQ(*r, want) << "round " << round << ", " << threads << " threads";
      EXPECT_EQ(got.allocations, expected.allocations) << "round " << round << ", " << threads << " threads";
    }
  }
}

TEST(MakeTensorsResidentSince, Cases) {
  // 45 closed homes of tensor 1. Only entries 10, 40, 41 and 44 belong to tensor 7, so the test
  // sees which entries the index and kind filters touch.
  std::vector<Allocation> list(45, home(1, 0, 0x1000, 8, 2, 9));
  list[10] = home(7, 0, 0x2000, 8, 3, 6);
  list[40] = home(7, 1, 0x2000, 8, 3, 6);
  list[41] = make(AllocationKind::home_alias(7), 7, 1, 0x2000, 8, 3, 6);
  list[44] = home(7, 2, 0x2000, 8, 5);
  {
    Schedule s = schedule_over_phases(list, 10);
    const std::vector<TensorId> ids{7};
    // From index 40, entries 40 and 44 are homes of tensor 7 and become permanent; entry 10 lies
    // below the index and entry 41 is an alias, so both stay.
    ASSERT_TRUE(make_tensors_resident_since(s, 40, ids).has_value());
    EXPECT_EQ(s.allocations[10], list[10]);  // below the index
    EXPECT_TRUE(s.allocations[40].permanent());
    EXPECT_EQ(s.allocations[41], list[41]);  // alias
    EXPECT_TRUE(s.allocations[44].permanent());
  }
  struct Case {
    const char* name;
    std::uint64_t from;
    std::vector<TensorId> ids;
    const char* error;
    bool changed;
  };
  // 46 is one past the 45 allocations and is rejected before any scan. Starting at 45 scans
  // nothing, so tensor 7 is unknown there, while an empty id list succeeds.
  const Case cases[] = {
      {"one past the count", 46, {7}, "resident allocation start is out of range", false},
      {"at the count", 45, {7}, "cannot retain unknown tensor 7", false},
      {"at the count, nothing asked", 45, {}, nullptr, false},
      // The known tensor is made permanent before the unknown one is reported.
      {"first unknown in input order", 40, {8, 7, 3}, "cannot retain unknown tensor 8", true},
  };
  for (const Case& c : cases) {
    Schedule s = schedule_over_phases(list, 10);
    const auto r = make_tensors_resident_since(s, c.from, c.ids);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), CompileError::graph(c.error)) << c.name;
    }
    // Entry 40 shows whether the scan ran: the last case changes it although the call fails.
    EXPECT_EQ(s.allocations[40].permanent(), c.changed) << c.name;
  }
}

}  // namespace
}  // namespace ipu::compiler
