// Final links, the runtime range check and the completion tile.
#include "ipu/runtime/packaging/final_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.hpp"

namespace ipu::runtime::packaging {
namespace {

using namespace ipu::runtime::testing;

std::vector<compiler::LoweredTileProgram> programs_for(std::initializer_list<std::uint16_t> tiles) {
  std::vector<compiler::LoweredTileProgram> programs;
  for (const std::uint16_t t : tiles) programs.push_back({{}, t});
  return programs;
}

// Without diagnostics the first program's tile is chosen; otherwise the first diagnostic binding
// that has a slice names the tile, and the program on that tile gives the position. For example,
// with tiles {1, 0, 2} and a slice on tile 0 the result is position 1, logical 0, address 0x4C200.
TEST(CompletionTile, TheFirstDiagnosticSliceOrTheFirstProgramNamesIt) {
  // Runtime-state word addresses indexed by program position, not by tile number; the found
  // address must equal bases[position].
  const std::vector<std::uint32_t> bases{0x4C100, 0x4C200, 0x4C300};
  // A binding with no slices, which the third case shows is passed over when looking for the first
  // diagnostic slice.
  const package::Binding none{"empty", "u32", {0}, {}};
  const auto on = [](std::uint16_t tile) { return binding_at("d", tile, 0x90000, 4); };
  const struct Case {
    const char* what;
    std::vector<std::uint16_t> tiles;
    std::vector<package::Binding> diagnostics;
    std::string want;  // "position/logical/physical/address" or the error
  } cases[] = {
      {"no diagnostics: the first program", {0, 1, 2}, {}, "0/0"},
      {"a diagnostic slice on tile 2", {0, 1, 2}, {on(2)}, "2/2"},
      {"a binding without slices is skipped", {0, 1, 2}, {none, on(1), on(2)}, "1/1"},
      {"reordered programs, no diagnostics", {1, 0, 2}, {}, "0/1"},
      {"reordered programs: tile 0's program is second", {1, 0, 2}, {on(0)}, "1/0"},
      {"fewer programs than tiles", {7}, {on(7)}, "0/7"},
      {"no programs", {}, {}, "static graph has no tile for diagnostic completion"},
      {"a first program outside the topology", {kC600Tiles, 0}, {}, "static graph has no tile for diagnostic completion"},
      {"no program on the diagnostic tile", {0, 1}, {on(5)}, "diagnostic completion tile is outside the schedule"},
      {"a diagnostic slice but no programs", {}, {on(5)}, "diagnostic completion tile is outside the schedule"},
  };
  // Each case builds its programs in the listed order, so a program's position and its tile number
  // can differ.
  for (const Case& c : cases) {
    std::vector<compiler::LoweredTileProgram> programs;
    for (const std::uint16_t t : c.tiles) programs.push_back({{}, t});
    const auto found = completion_tile(c.diagnostics, programs, c600(), bases);
    // Failing cases compare the error message with the case's want.
    if (!found) {
      EXPECT_EQ(found.error().to_string(), c.want) << c.what;
      continue;
    }
    EXPECT_EQ(std::to_string(found->position) + "/" + std::to_string(found->logical), c.want) << c.what;
    // The physical tile must agree with the c600() topology's mapping of the logical tile.
    EXPECT_EQ(found->physical, physical(found->logical)) << c.what;
    // The word is in the runtime state of the found program's tile.
    EXPECT_EQ(found->address, bases[found->position]) << c.what;
  }
}

// Tile 3's static runtime: an image span [0x60000, 0x61000), the program at
// [0x64000, 0x64100), plan region up to 0x58100, placed data and storage.
const std::vector<elf::ImageSpan> kSpans{{0, 0x1000, 0x60000}};
// Only the first placed interval, 0x4C018..0x4C6F8, and the storage interval 0x90000..0x90040 are
// used by the cases below.
const AddressIntervals kPlacedIntervals{{0x4C018, 0x4C6F8}};
const AddressIntervals kStorageIntervals{{0x90000, 0x90040}};
const StaticRuntimeLayout kLayout{kSpans, {0x64000, 0x64100}, 0x58100, kPlacedIntervals, kStorageIntervals};

// Checks one resident allocation, tensor 9 on tile 3, against the layout and returns "clear" or
// the error text.
std::string range_check(std::uint32_t address, std::uint32_t bytes, const StaticRuntimeLayout& layout = kLayout) {
  const std::vector<compiler::Allocation> allocations{resident(9, 3, address, bytes)};
  const std::vector<std::uint32_t> on_tile{0};
  const auto r = check_tile_runtime_ranges(allocations, on_tile, StaticRuntimeRanges(layout));
  return r ? std::string("clear") : r.error().to_string();
}

// Ranges are half-open, so a tensor that ends where a part starts, starts where one ends, or has
// zero bytes is clear. A tensor that crosses two parts is reported against the lower one.
TEST(RuntimeRangeCheck, NamesThePartATensorOverlaps) {
  const auto overlap = [](const char* part, const char* tensor) {
    return std::string("static runtime ") + part + " overlaps tensor 9 on tile 3 at " + tensor;
  };
  const struct Case {
    const char* what;
    std::uint32_t address, bytes;
    std::string want;
  } cases[] = {
      {"4 bytes inside the image", 0x60010, 4, overlap("0x60000..0x61000", "0x60010..0x60014")},
      {"0 bytes inside the image", 0x60010, 0, "clear"},
      {"ending where the image starts", 0x5FF00, 0x100, "clear"},
      {"starting where the program ends", 0x64100, 0x100, "clear"},
      {"over the program's last byte", 0x640FF, 1, overlap("0x64000..0x64100", "0x640ff..0x64100")},
      {"in the plan region", 0x58080, 8, overlap("0x58000..0x58100", "0x58080..0x58088")},
      {"over placed data", 0x4C000, 0x20, overlap("0x4c018..0x4c6f8", "0x4c000..0x4c020")},
      {"over template storage", 0x9003C, 8, overlap("0x90000..0x90040", "0x9003c..0x90044")},
      {"across the image and the program: the lower part", 0x60F00, 0x4000, overlap("0x60000..0x61000", "0x60f00..0x64f00")},
      {"an address sum past 32 bits", 0xFFFFFFF0, 0x20, "allocation address overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(range_check(c.address, c.bytes), c.want) << c.what;

  // An empty plan region still claims a tensor across 0x58000.
  StaticRuntimeLayout no_plans = kLayout;
  // With plan_end at 0x58000 the plan region is empty, yet 0x57FF0..0x58010 still overlaps it,
  // while a tensor starting at 0x58000 is clear.
  no_plans.plan_end = 0x58000;
  EXPECT_EQ(range_check(0x57FF0, 0x20, no_plans), overlap("0x58000..0x58000", "0x57ff0..0x58010"));
  EXPECT_EQ(range_check(0x58000, 0x20, no_plans), "clear");
}

// Layouts are indexed by program position: tile 1 gets kLayout and tile 0 the empty layout. Tensor
// 5 on tile 0 and tensor 6 on tile 2, which has no program, are both clear; tensor 6 on tile 1
// hits the image.
TEST(RuntimeRangeCheck, EachTensorMeetsTheRuntimeOfItsTilesProgram) {
  // Programs for tiles 1 and 0, in that order; tile 2 has none. Only
  // program 0 (tile 1) has an image at 0x60000.
  const std::vector<compiler::LoweredTileProgram> programs = programs_for({1, 0});
  const StaticRuntimeLayout empty{{}, {0x64000, 0x64100}, 0x58000, {}, {}};
  const std::vector<StaticRuntimeLayout> layouts{kLayout, empty};
  const std::vector<compiler::Allocation> clear{resident(5, 0, 0x60000, 0x10), resident(6, 2, 0x60000, 0x10)};
  EXPECT_TRUE(check_runtime_ranges(clear, programs, layouts).has_value());
  const std::vector<compiler::Allocation> overlapping{resident(5, 0, 0x60000, 0x10), resident(6, 1, 0x60000, 0x10)};
  EXPECT_EQ(check_runtime_ranges(overlapping, programs, layouts).error().to_string(),
            "static runtime 0x60000..0x61000 overlaps tensor 6 on tile 1 at 0x60000..0x60010");

  // The highest logical tile number has a program like any other.
  const std::vector<compiler::Allocation> on_last{resident(7, 0xFFFF, 0x60000, 0x10)};
  // Tile 0xFFFF is checked like any other and is reported as 65535.
  EXPECT_EQ(check_runtime_ranges(on_last, programs_for({0xFFFF}), std::vector<StaticRuntimeLayout>{kLayout})
                .error()
                .to_string(),
            "static runtime 0x60000..0x61000 overlaps tensor 7 on tile 65535 at 0x60000..0x60010");
}

TEST(FinalLinks, OneLinkPerDistinctRegionsAndRoots) {
  const elf::LinkInputs inputs = elf::LinkInputs::parse(test_objects()).value();
  LinkRoots roots;
  // Root list 0 is the base roots; list 1 names two kernels; of_tile picks a list for each tile.
  roots.lists = {base_link_roots(false, false), {"quarn_k_add", "quarn_static_complete"}};
  roots.of_tile = {0, 0, 0, 1};
  const AddressIntervals a{{0x60000, 0x64000}};
  const AddressIntervals b{{0x5C000, 0x60000}, {0x70000, 0x74000}};
  const std::vector<AddressIntervals> regions{a, b, a, a};
  // Tiles 0 and 2 share region a and list 0, giving image 0; tile 1 has region b, giving image 1;
  // tile 3 has region a with list 1, giving image 2.
  const FinalLinks links = link_final_images(inputs, regions, roots).value();
  // Equal roots in other regions link apart; equal regions and roots share.
  EXPECT_EQ(links.images.size(), 3u);
  EXPECT_EQ(links.of_tile, (std::vector<std::size_t>{0, 1, 0, 2}));
  // Each image starts at its first region, whatever its size.
  EXPECT_EQ(links.images[0].base, 0x60000u);
  EXPECT_EQ(links.images[1].base, 0x5C000u);
  EXPECT_EQ(links.images[1].entry, 0x5C000u);

  // The second tile has an empty region set, so linking fails.
  const std::vector<AddressIntervals> without{a, {}};
  roots.of_tile = {0, 0};
  EXPECT_EQ(link_final_images(inputs, without, roots).error().to_string(), "tile has no executable region");
}

TEST(FinalLinks, RegionsLeaveOutTheProgramDataAndStorage) {
  const AddressIntervals tensors{{0x70010, 0x70020}};
  const AddressIntervals placed{{0x5C008, 0x5C010}};
  const AddressIntervals storage{{0x74000, 0x74004}};
  // In the expected result each excluded span widens to whole 0x4000 blocks. The program at
  // 0x64000 of 0x4100 bytes removes 0x64000..0x6C000, the tensors remove 0x70000..0x74000, and
  // storage removes 0x74000..0x78000.
  EXPECT_EQ(final_executable_regions(tensors, 0x59000, placed, storage, 0x64000, 0x4100).value(),
            (AddressIntervals{{0x60000, 0x64000}, {0x6C000, 0x70000}, {0x78000, 0x80000}}));
  // A program at 0xFFFFFF00 of 0x100 bytes ends past 32 bits.
  EXPECT_EQ(final_executable_regions({}, 0x58000, {}, {}, 0xFFFFFF00, 0x100).error().to_string(),
            "generated program address overflow");
}

}  // namespace
}  // namespace ipu::runtime::packaging
