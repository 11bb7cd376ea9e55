// Runtime state blocks and host-plan objects of one tile.
#include "ipu/runtime/packaging/static_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.hpp"

namespace ipu::runtime::packaging {
namespace {

using namespace ipu::runtime::testing;

// A program measured at [0x60000, 0x64000) and an image at [0x64000, 0x68000).
const ExecutablePlacement kPlaced{{0x60000, 0x64000}, {0x64000, 0x68000}};

TEST(StaticData, TheStateBlockFollowsTheHostPlansEightAligned) {
  TileHostPlans plans;
  plans.end = 0x103;
  const auto placed = place_static_data_for_tile(plans, {}, 4, 0x58000, 0x100, kPlaced);
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  EXPECT_EQ(plans.state_ranges, (AddressIntervals{{0x108, 0x108 + 0x6E0}}));
  // Without host phases the block is the tile's only placed object.
  ASSERT_EQ(placed->placed_ranges.size(), 1u);
  const AddressInterval block = placed->placed_ranges[0];
  EXPECT_EQ(block.second - block.first, kRuntimeStateBytes);
  EXPECT_EQ(block.first, placed->runtime_state_base);
  EXPECT_EQ(block.first % 8, 0u);
  EXPECT_EQ(plans.start, block.first);
  EXPECT_EQ(plans.end, block.second);

  for (const std::uint32_t end : {0xFFFFFFF9u, 0xFFFFF930u}) {  // the rounding or the block passes 2^32
    TileHostPlans high;
    high.end = end;
    EXPECT_EQ(place_static_data_for_tile(high, {}, 4, 0x58000, 0x100, kPlaced).error().to_string(),
              "static host runtime address overflow");
  }
  TileHostPlans low;
  EXPECT_EQ(place_static_data_for_tile(low, {}, 4, 0x58000, 0x5000, {{0xFFFFC000, 0xFFFFFFFF}, {0x64000, 0x68000}})
                .error()
                .to_string(),
            "generated program tail overflow");
}

// Host plans with one phase program (16 bytes), one descriptor block (8
// bytes) and one run table (12 bytes) at provisional addresses.
TileHostPlans one_phase_plans() {
  TileHostPlans plans;
  plans.program_ranges = {{0x58040, 0x5804C}, {0x58050, 0x58060}};
  plans.data_ranges = {{0x58060, 0x58068}, {0x58068, 0x58074}};
  plans.idle_program = 0x58040;
  plans.active = {{0, 0x58050, {1, 0x58060, 0x50000, 2}, 0x58068}};
  plans.phase_count = 2;
  plans.start = 0x58040;
  plans.end = 0x58074;
  return plans;
}

TEST(StaticData, ObjectsArePlacedAndThePlansRelocated) {
  TileHostPlans plans = one_phase_plans();
  const auto placed = place_static_data_for_tile(plans, {}, 4, 0x58040, 0x1000, kPlaced);
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  // Phase programs fill the slack behind the program first.
  EXPECT_EQ(plans.idle_program, 0x61010u);
  EXPECT_EQ(plans.active[0].program_address, 0x61000u);
  const std::uint32_t descriptors = plans.active[0].packet_copy.descriptor_address;
  const std::uint32_t table = *plans.active[0].run_table;
  const AddressInterval state = {placed->runtime_state_base, placed->runtime_state_base + kRuntimeStateBytes};
  // Static data stays out of the executables' granules.
  for (const std::uint32_t a : {descriptors, table, state.first}) {
    EXPECT_FALSE(a >= 0x60000 && a < 0x68000) << std::hex << a;
  }
  // Every object lies in the placed list, which is sorted and holds nothing
  // else.
  const AddressIntervals objects{{0x61000, 0x61010}, {0x61010, 0x6101C}, state, {descriptors, descriptors + 8},
                                 {table, table + 12}};
  const AddressIntervals& ranges = placed->placed_ranges;
  EXPECT_TRUE(std::is_sorted(ranges.begin(), ranges.end()));
  std::uint32_t total = 0;
  for (const auto& r : ranges) total += r.second - r.first;
  EXPECT_EQ(total, 16 + 12 + kRuntimeStateBytes + 8 + 12);
  for (const auto& o : objects) {
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
      return r.first <= o.first && o.second <= r.second;
    })) << std::hex << o.first;
  }
  EXPECT_EQ(plans.start, ranges.front().first);
  EXPECT_EQ(plans.end, ranges.back().second);
}

TEST(StaticData, OnlyDescriptorDataMayUseTheInterleavedElement) {
  // Everything but the interleaved element taken: the state block fails.
  const AddressIntervals full{{0x4C018, 0x80000}, {0x88000, 0xE8000}};
  TileHostPlans blocked;
  EXPECT_EQ(place_static_data_for_tile(blocked, full, 4, 0x58000, 0x100, kPlaced).error().to_string(),
            "no tile-memory gap can hold a 1760-byte static data object on tile 4: 0 free bytes, 0-byte largest gap");

  // Room for the state block only below 0x50000: the descriptor block and
  // run table land in the interleaved element.
  const AddressIntervals nearly{{0x4C018 + 0x6E0 + 0x10, 0x80000}, {0x88000, 0xE8000}};
  TileHostPlans plans = one_phase_plans();
  plans.program_ranges.clear();
  plans.active[0].program_address = plans.idle_program = 0;
  plans.program_ranges = {{0, 0x10}};
  const auto placed = place_static_data_for_tile(plans, nearly, 4, 0x58040, 0x1000, kPlaced);
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  EXPECT_EQ(placed->runtime_state_base, 0x4C018u);
  EXPECT_GE(plans.active[0].packet_copy.descriptor_address, 0x80000u);
  EXPECT_LT(*plans.active[0].run_table, 0x88000u);
}

TEST(StaticData, AnAddressThePlansHandOutMustHaveBeenPlaced) {
  TileHostPlans plans = one_phase_plans();
  plans.active[0].run_table = 0x59000;  // not a provisional object
  EXPECT_EQ(place_static_data_for_tile(plans, {}, 4, 0x58040, 0x1000, kPlaced).error().to_string(),
            "missing relocation for static object 0x59000");
}

}  // namespace
}  // namespace ipu::runtime::packaging
