#include "ipu/runtime/packaging/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipu::runtime {
namespace {

using Intervals = std::vector<AddressInterval>;

std::string error_of(const DynError& e) { return e.to_string(); }

// --- AddressSpace ----------------------------------------------------------

TEST(AddressSpaceTest, FreeRegionsWidenReservedIntervalsToGranules) {
  struct Case {
    const char* what;
    std::uint32_t start, end, granularity;
    Intervals reserved;
    Intervals gaps;
  };
  const Case cases[] = {
      {"a 64-byte tensor removes its whole 16 KiB granule", 0x50000, 0x80000, 0x4000, {{0x5C100, 0x5C140}},
       {{0x50000, 0x5C000}, {0x60000, 0x80000}}},
      {"empty and inverted intervals reserve nothing", 0x50000, 0x60000, 0x4000, {{0x58000, 0x58000}, {0x59000, 0x58000}},
       {{0x50000, 0x60000}}},
      {"an interval inside an earlier one does not move the cursor back", 0x50000, 0x70000, 0x4000,
       {{0x54000, 0x60000}, {0x58000, 0x5C000}}, {{0x50000, 0x54000}, {0x60000, 0x70000}}},
      {"reserved intervals in any order", 0x0, 0x100, 1, {{0x80, 0x90}, {0x10, 0x20}}, {{0x0, 0x10}, {0x20, 0x80}, {0x90, 0x100}}},
      {"touching intervals leave no gap", 0x0, 0x100, 1, {{0x10, 0x20}, {0x20, 0x30}}, {{0x0, 0x10}, {0x30, 0x100}}},
      {"the start is rounded up, the end is not", 0x4C018, 0x81234, 0x4000, {}, {{0x50000, 0x81234}}},
      {"intervals outside the range are skipped", 0x1000, 0x2000, 1, {{0x0, 0x800}, {0x3000, 0x4000}}, {{0x1000, 0x2000}}},
      {"a widened end past 2^32 - 1 stops at the highest granule boundary", 0xFFFF0000, 0xFFFFFFFF, 0x4000,
       {{0xFFFF8000, 0xFFFFFFF0}}, {{0xFFFF0000, 0xFFFF8000}, {0xFFFFC000, 0xFFFFFFFF}}},
      {"everything reserved", 0x0, 0x100, 1, {{0x0, 0x200}}, {}},
  };
  for (const Case& c : cases) {
    AddressSpace space{{}, c.start, c.end};
    space.reserve_all(c.reserved);
    EXPECT_EQ(std::move(space).free_regions(c.granularity), c.gaps) << c.what;
  }
}

// --- Executable regions and the static data block ---------------------------

TEST(ExecutableRegionsTest, KeepFixedRangesPlanRegionAndTouchedGranulesOut) {
  struct Case {
    const char* what;
    Intervals tile_intervals;
    std::uint32_t plan_end;
    Intervals extra;
    Intervals regions;
  };
  const Case cases[] = {
      {"no allocations, plan end 0x5D234", {}, 0x5D234, {}, {{0x60000, 0x80000}}},
      {"an empty plan region reserves nothing beyond 0x58000", {}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"a tensor in a granule", {{0x5C100, 0x5C140}}, 0x58000, {}, {{0x58000, 0x5C000}, {0x60000, 0x80000}}},
      {"tensors in high memory do not matter", {{0x90000, 0xA0000}}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"extra reserved ranges", {}, 0x58000, {{0x70000, 0x70004}}, {{0x58000, 0x70000}, {0x74000, 0x80000}}},
      {"memory below the exchange window", {{0x5C000, 0x80000}}, 0x5C000, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(executable_regions_for_tile(c.tile_intervals, c.plan_end, c.extra), c.regions) << c.what;
  }
}

TEST(DataRegionBaseTest, FirstFitOfAFourAlignedBlock) {
  // Plan region up to 0x58102; a tensor at [0x58200, 0x58400).
  const Intervals tensors = {{0x58200, 0x58400}};
  struct Case {
    std::uint32_t size;
    Intervals extra;
    std::uint32_t base;
  };
  const Case cases[] = {
      // Tile memory starts at 0x4C000 but the loader entry is reserved.
      {0x10, {}, 0x4C018},
      {0x3FE8, {}, 0x4C018},
      // The gap after the plan region starts at the plan end, rounded up.
      {0x10, {{0x4C000, 0x50000}}, 0x58104},
      // [0x4C018, 0x50000) and [0x58104, 0x58200) are too small.
      {0x100, {{0x4C000, 0x50000}}, 0x58400},
      {0x4000, {}, 0x58400},
      // The interleaved element is free for static data blocks.
      {0x100, {{0x4C000, 0x50000}, {0x58000, 0x80000}}, 0x80000},
  };
  for (const Case& c : cases) {
    auto base = data_region_base_for_tile(tensors, 3, 0x58102, c.size, c.extra);
    ASSERT_TRUE(base.has_value()) << base.error().to_string();
    EXPECT_EQ(*base, c.base) << "size " << c.size;
  }
  auto none = data_region_base_for_tile(Intervals{{0x4C000, 0xE8000}}, 3, 0x58000, 4, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_of(none.error()),
            "no tile-memory interval can hold 4 bytes of static data on tile 3: 0 free bytes, 0-byte largest gap");
  auto large = data_region_base_for_tile(Intervals{{0x58000, 0xE0000}}, 7, 0x58000, 0x10000, {});
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(error_of(large.error()),
            "no tile-memory interval can hold 65536 bytes of static data on tile 7: 49128 free bytes, 32768-byte "
            "largest gap");
}

// --- Packers -----------------------------------------------------------------

TEST(PackObjectsTest, BestFitLargestFirstAtEightAlignedStarts) {
  // An 0x20-byte object in [0x60004, 0x60100) goes to 0x60008 and the gap
  // continues at 0x60028; the best fit prefers the tighter gap.
  auto packed = pack_objects_in_gaps(0, {{{0x1000, 0x1020}, {0x2000, 0x2008}, {0x3000, 0x3040}}},
                                     {{0x60004, 0x60100}, {0x70000, 0x70040}}, "static data");
  ASSERT_TRUE(packed.has_value()) << packed.error().to_string();
  const std::map<std::uint32_t, std::uint32_t> placements = {{0x1000, 0x60008}, {0x2000, 0x60028}, {0x3000, 0x70000}};
  EXPECT_EQ(packed->placements, placements);
  // [0x60008, 0x60028) and [0x60028, 0x60030) touch and merge.
  EXPECT_EQ(packed->occupied, (Intervals{{0x60008, 0x60030}, {0x70000, 0x70040}}));
}

TEST(PackObjectsTest, TiesAndDegenerateObjects) {
  struct Case {
    const char* what;
    Intervals objects;
    Intervals gaps;
    std::map<std::uint32_t, std::uint32_t> placements;
  };
  const Case cases[] = {
      {"equal leftovers: the earlier gap", {{0x0, 0x10}}, {{0x100, 0x120}, {0x200, 0x220}}, {{0x0, 0x100}}},
      {"equal sizes keep list order", {{0x10, 0x20}, {0x0, 0x10}}, {{0x100, 0x110}, {0x200, 0x210}},
       {{0x10, 0x100}, {0x0, 0x200}}},
      {"an object whose end is not above its start still gets a place", {{0x50, 0x40}}, {{0x104, 0x110}},
       {{0x50, 0x108}}},
      {"the same start twice: the later placement wins", {{0x0, 0x20}, {0x0, 0x10}}, {{0x100, 0x200}},
       {{0x0, 0x120}}},
  };
  for (const Case& c : cases) {
    auto packed = pack_objects_in_gaps(0, c.objects, c.gaps, "static data");
    ASSERT_TRUE(packed.has_value()) << c.what << ": " << packed.error().to_string();
    EXPECT_EQ(packed->placements, c.placements) << c.what;
  }
  auto nothing = pack_objects_in_gaps(0, {}, {}, "static data");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->placements.empty());
  EXPECT_TRUE(nothing->occupied.empty());
}

TEST(PackObjectsTest, FailureReportsTheGapsLeftByEarlierPlacements) {
  // The 0x100-byte object fills the first gap; 0x40 bytes are left when the
  // 0x80-byte object fails.
  auto packed = pack_objects_in_gaps(3, {{{0x0, 0x80}, {0x1000, 0x1100}}}, {{0x60000, 0x60100}, {0x70000, 0x70040}},
                                     "static data");
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(error_of(packed.error()),
            "no tile-memory gap can hold a 128-byte static data object on tile 3: 64 free bytes, 64-byte largest gap");
  auto empty = pack_objects_in_gaps(9, {{{0x0, 0x8}}}, {}, "static executable");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(error_of(empty.error()),
            "no tile-memory gap can hold a 8-byte static executable object on tile 9: 0 free bytes, 0-byte largest gap");
}

TEST(PackSizedObjectsTest, LargerRequestFirstInWholeGranules) {
  // Sizes (0x1200, 0x5000): the second is placed first, in the gap it fills
  // best; each placement is whole granules.
  auto placed = pack_sized_objects_in_gaps(0, {0x1200, 0x5000}, {{0x50000, 0x58000}, {0x60000, 0x80000}}, "executable");
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  EXPECT_EQ((*placed)[1], (AddressInterval{0x50000, 0x58000}));
  EXPECT_EQ((*placed)[0], (AddressInterval{0x60000, 0x64000}));

  auto equal = pack_sized_objects_in_gaps(0, {0x4000, 0x4000}, {{0x50000, 0x58000}}, "executable");
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ((*equal)[0], (AddressInterval{0x50000, 0x54000}));
  EXPECT_EQ((*equal)[1], (AddressInterval{0x54000, 0x58000}));

  // A gap that starts inside a granule offers its next granule.
  auto inside = pack_sized_objects_in_gaps(0, {0x10, 0x10}, {{0x50010, 0x5C000}}, "executable");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ((*inside)[0], (AddressInterval{0x54000, 0x58000}));
  EXPECT_EQ((*inside)[1], (AddressInterval{0x58000, 0x5C000}));
}

TEST(PackSizedObjectsTest, Failures) {
  struct Case {
    std::array<std::uint32_t, 2> sizes;
    Intervals gaps;
    const char* error;
  };
  const Case cases[] = {
      {{0, 0x100}, {{0x50000, 0x80000}}, "invalid measured executable placement request"},
      {{0x100, 0}, {{0x50000, 0x80000}}, "invalid measured executable placement request"},
      // The message names the rounded size and the gaps after the first placement.
      {{0x8000, 0x4001}, {{0x50000, 0x58000}, {0x60000, 0x66000}},
       "no tile-memory gap can hold a 32768-byte measured executable object on tile 5: 24576 free bytes, "
       "24576-byte largest gap"},
      {{0x10, 0x10}, {}, "no tile-memory gap can hold a 16384-byte measured executable object on tile 5: 0 free "
                         "bytes, 0-byte largest gap"},
  };
  for (const Case& c : cases) {
    auto placed = pack_sized_objects_in_gaps(5, c.sizes, c.gaps, "measured executable");
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(error_of(placed.error()), c.error);
  }
}

TEST(PackDataObjectsTest, InterleavedElementOnlyWhenAllowed) {
  // Free: [0x7FF00, 0x88100), which holds the interleaved element.
  const Intervals tensors = {{0x4C000, 0x7FF00}, {0x88100, 0xE8000}};
  auto allowed = pack_data_objects_for_tile(tensors, 0, 0x58000, {{{0x1000, 0x1200}}}, true, {});
  ASSERT_TRUE(allowed.has_value()) << allowed.error().to_string();
  EXPECT_EQ(allowed->placements.at(0x1000), 0x7FF00u);
  // Kept out of it, 256 bytes are left on either side.
  auto kept_out = pack_data_objects_for_tile(tensors, 0, 0x58000, {{{0x1000, 0x1200}}}, false, {});
  ASSERT_FALSE(kept_out.has_value());
  EXPECT_EQ(error_of(kept_out.error()),
            "no tile-memory gap can hold a 512-byte static data object on tile 0: 512 free bytes, 256-byte largest "
            "gap");
  auto small = pack_data_objects_for_tile(tensors, 0, 0x58000, {{{0x1000, 0x1100}, {0x2000, 0x2100}}}, false, {});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->placements.at(0x1000), 0x7FF00u);
  EXPECT_EQ(small->placements.at(0x2000), 0x88000u);
}

TEST(PackExecutableObjectsTest, ExtraGapComesLastAndRegionsCoverWholeGranules) {
  // Program [0x60000, 0x64000) with its tail [0x63F00, 0x64000) free, image
  // [0x64000, 0x70000); the executable gaps left are [0x58000, 0x60000) and
  // [0x70000, 0x80000).
  const std::array<AddressInterval, 2> fixed = {{{0x60000, 0x64000}, {0x64000, 0x70000}}};
  auto packing = pack_executable_objects_for_tile({}, 2, 0x58000, {{{0x100, 0x1C0}, {0x200, 0x20C}}}, fixed,
                                                  {0x63F00, 0x64000});
  ASSERT_TRUE(packing.has_value()) << packing.error().to_string();
  // Both fit the tail best: the 0xC0-byte object at its start, the 12-byte
  // one after it (8-aligned).
  EXPECT_EQ(packing->placements.at(0x100), 0x63F00u);
  EXPECT_EQ(packing->placements.at(0x200), 0x63FC0u);
  EXPECT_EQ(packing->occupied, (Intervals{{0x63F00, 0x63FCC}}));
  EXPECT_EQ(packing->executable_regions, (Intervals{{0x60000, 0x64000}}));

  // Without the tail the objects go to the tightest executable gap.
  auto no_tail = pack_executable_objects_for_tile(Intervals{{0x5C000, 0x5C010}}, 2, 0x58000, {{{0x100, 0x1C0}}}, fixed,
                                                  {0, 0});
  ASSERT_TRUE(no_tail.has_value());
  EXPECT_EQ(no_tail->placements.at(0x100), 0x58000u);
  EXPECT_EQ(no_tail->executable_regions, (Intervals{{0x58000, 0x5C000}}));

  // Equal leftovers between an executable gap and the tail: the tail, last
  // in the list, loses.
  auto tie = pack_executable_objects_for_tile(Intervals{{0x5C000, 0x80000}}, 2, 0x58000, {{{0x0, 0x100}}},
                                              {{{0x60000, 0x64000}, {0x64000, 0x70000}}}, {0x63F00, 0x67F00});
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->placements.at(0x0), 0x58000u);
}

}  // namespace
}  // namespace ipu::runtime
