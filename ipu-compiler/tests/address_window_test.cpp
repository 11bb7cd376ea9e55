/*
 * Checks partition_address_window, which splits per-tile requirements into passes, each a list of
 * requirement indices, over one address window [start, end) that every tile has on its own. The
 * first case list fixes the packing: each size is rounded up to the alignment, and each
 * requirement, taken in input order, joins the first pass where its tile still has room. The
 * second list fixes which inputs are refused and with which error.
 */
#include <gtest/gtest.h>

#include "ipu/compiler/placement.hpp"

namespace ipu::compiler::placement {
namespace {

using Passes = std::vector<std::vector<std::size_t>>;

// Each case gives the requirements as {sizes, tile} and the expected passes, all on 8 tiles.
TEST(AddressWindowTest, PacksFirstFitInInputOrder) {
  struct Case {
    const char* what;
    std::vector<WindowRequirement> requirements;
    std::uint32_t start, end, alignment;
    Passes passes;
  };
  // Window 0x50000..0x58000 holds 32768 bytes per tile. In the third case, tile 5 takes 20480 and
  // then cannot add another 20480 (40960 in all), so requirement 1 opens a second pass; 8192 more
  // (28672 in all) still fits, so requirement 3 joins the first pass after it.
  const Case cases[] = {
      {"nothing to place", {}, 0x50000, 0x58000, 32, {}},
      {"empty sizes land in the first pass", {{{}, 3}}, 0x50000, 0x58000, 32, {{0}}},
      {"a later, smaller requirement still joins",
       {{{20480}, 5}, {{20480}, 5}, {{4096}, 7}, {{8192}, 5}},
       0x50000,
       0x58000,
       32,
       {{0, 2, 3}, {1}}},
      {"33 bytes take 64", {{{33}, 0}, {{64}, 0}, {{1}, 0}}, 0, 128, 32, {{0, 1}, {2}}},
      {"each size is aligned", {{{16, 16}, 0}, {{1}, 0}}, 0, 64, 32, {{0}, {1}}},
      {"sizes adding up to the window fit", {{{0x4000, 0x4000}, 1}, {{1}, 1}}, 0x50000, 0x58000, 32, {{0}, {1}}},
      {"tiles have their own windows", {{{0x8000}, 0}, {{0x8000}, 1}}, 0x50000, 0x58000, 32, {{0, 1}}},
  };
  // In "33 bytes take 64", 33 rounds to 64, and 64 + 64 fills the 128-byte window, so the 1-byte
  // requirement (32 once aligned) needs a second pass.
  for (const auto& c : cases) {
    auto passes = partition_address_window(c.requirements, 8, c.start, c.end, c.alignment);
    ASSERT_TRUE(passes.has_value()) << c.what << ": " << passes.error().debug();
    EXPECT_EQ(*passes, c.passes) << c.what;
  }
}

TEST(AddressWindowTest, RejectsInvalidRequirements) {
  struct Case {
    const char* what;
    std::vector<WindowRequirement> requirements;
    std::uint16_t tiles;
    std::uint32_t start, end, alignment;
    CompileError error;
  };
  // All structural faults share this one message: no tiles, an empty window, alignment 0 or 24,
  // and a tile index equal to the tile count.
  const auto invalid = CompileError::memory("invalid per-tile address-window requirements");
  // Overflow cases: 0xFFFFFF00 plus 0x10 aligned to 0x100 ends at 2^32; 0xF0 + 0xFFFFFFF0 is
  // 0x1000000E0. A single requirement over 32768 bytes names its tile instead.
  const Case cases[] = {
      {"no tiles", {}, 0, 0x50000, 0x58000, 32, invalid},
      {"empty window", {}, 8, 0x50000, 0x50000, 32, invalid},
      {"alignment 0", {}, 8, 0x50000, 0x58000, 0, invalid},
      {"alignment 24", {}, 8, 0x50000, 0x58000, 24, invalid},
      {"tile at the tile count", {{{32}, 8}}, 8, 0x50000, 0x58000, 32, invalid},
      {"larger than the window",
       {{{32769}, 5}, {{64}, 5}},
       8,
       0x50000,
       0x58000,
       32,
       CompileError::memory("one operation requires more than 32768 bytes in tile 5 address window")},
      {"aligned end beyond 32 bits",
       {{{0x10}, 0}},
       8,
       0xFFFFFF00,
       0xFFFFFFFF,
       0x100,
       CompileError::memory("address-window allocation overflow")},
      {"sum beyond 32 bits",
       {{{0xF0, 0xFFFFFFF0}, 0}},
       8,
       0x100,
       0x200,
       16,
       CompileError::memory("address-window allocation overflow")},
  };
  // The tile count comes from each case here, unlike the first test.
  for (const auto& c : cases) {
    auto passes = partition_address_window(c.requirements, c.tiles, c.start, c.end, c.alignment);
    ASSERT_FALSE(passes.has_value()) << c.what;
    EXPECT_EQ(passes.error(), c.error) << c.what << ": " << passes.error().debug();
  }
}

}  // namespace
}  // namespace ipu::compiler::placement
