#include "ipu/runtime/packaging/transient_relocation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::kOpenEnd;
using package::Binding;

Allocation tensor(compiler::TensorId id, std::uint32_t address, std::uint32_t bytes, std::uint64_t start,
                  std::uint64_t end, std::uint16_t tile = 0, AllocationKind kind = AllocationKind::home()) {
  return Allocation{kind, id, start, end, address, bytes, tile};
}

// --- Measurement ------------------------------------------------------------------

TEST(MeasureExecutablesTest, PlacesProgramAndImageAroundTheTilesTensors) {
  const std::vector<AddressInterval> intervals = {{0x5C100, 0x5C140}};
  auto placed = measure_executables_for_tile(0, 0x58100, 0x1200, 0x5000, intervals, {});
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  // The plan region and the tensor take the granules [0x58000, 0x60000).
  EXPECT_EQ(placed->image, (AddressInterval{0x60000, 0x68000}));
  EXPECT_EQ(placed->program, (AddressInterval{0x68000, 0x6C000}));

  auto ignoring = measure_executables_ignoring_allocations(0, 0x58100, 0x1200, 0x5000);
  ASSERT_TRUE(ignoring.has_value());
  EXPECT_EQ(ignoring->image, (AddressInterval{0x5C000, 0x64000}));
  EXPECT_EQ(ignoring->program, (AddressInterval{0x64000, 0x68000}));
  EXPECT_EQ(ignoring->plans, (AddressInterval{0x58000, 0x58100}));
}

TEST(MeasureExecutablesTest, ATensorInThePlanRegionIsReportedWhereTheExecutablesFit) {
  // The plans of tile 3 take [0x58000, 0x58400); the executables fit above.
  struct Case {
    const char* what;
    std::vector<Allocation> allocations;
    std::string outcome;
  };
  const Case cases[] = {
      {"a transient tensor across the plan end", {tensor(5, 0x583C0, 0x80, 1, 4, 3)},
       "exchange plans 0x58000..0x58400 on tile 3 overlap tensor 5 Home 0x583c0..0x58440 live 1..4"},
      {"the lowest of two", {tensor(6, 0x58200, 0x40, 0, 2, 3), tensor(7, 0x58100, 0x40, 2, 3, 3)},
       "exchange plans 0x58000..0x58400 on tile 3 overlap tensor 7 Home 0x58100..0x58140 live 2..3"},
      // What the retry cannot move is left to the final check of the static
      // runtime; a movable tensor above it is still named.
      {"a permanent tensor", {tensor(7, 0x58000, 0x40, 0, kOpenEnd, 3)}, "ok"},
      {"a staging buffer", {tensor(7, 0x58000, 0x40, 0, 2, 3, AllocationKind::exchange_staging(0))}, "ok"},
      {"a view", {tensor(7, 0x58000, 0x40, 0, 2, 3, AllocationKind::home_alias(6))}, "ok"},
      {"a permanent tensor below a transient one",
       {tensor(6, 0x58200, 0x40, 0, 2, 3), tensor(7, 0x58000, 0x40, 0, kOpenEnd, 3)},
       "exchange plans 0x58000..0x58400 on tile 3 overlap tensor 6 Home 0x58200..0x58240 live 0..2"},
      {"a tensor starting where the plans end", {tensor(8, 0x58400, 0x40, 0, 2, 3)}, "ok"},
      {"a tensor on another tile", {tensor(9, 0x58000, 0x40, 0, 2, 4)}, "ok"},
  };
  for (const Case& c : cases) {
    std::vector<AddressInterval> intervals;
    for (const Allocation& a : c.allocations) {
      if (a.tile == 3) intervals.emplace_back(a.address, a.address + a.bytes);
    }
    std::sort(intervals.begin(), intervals.end());
    auto placed = measure_executables_for_tile(3, 0x58400, 0x1000, 0x1000, intervals, c.allocations);
    EXPECT_EQ(placed.has_value() ? std::string("ok") : placed.error().to_string(), c.outcome) << c.what;
  }
}

TEST(MeasureExecutablesTest, FailureListsTheAllocationsInTheWay) {
  // Tile 2: low memory from 0x5C000 is full of 30 transient tensors of
  // 0x1000 bytes, listed from the highest address down; one permanent
  // tensor, one of no bytes, one below the plan region's granules, one in
  // high memory and one on another tile.
  std::vector<Allocation> allocations;
  std::vector<AddressInterval> intervals;
  for (std::uint32_t k = 0; k < 30; ++k) {
    const std::uint32_t address = 0x7E000 - 0x1000 * k;
    allocations.push_back(tensor(100 + k, address, 0x1000, k, k + 1, 2));
    intervals.emplace_back(address, address + 0x1000);
  }
  allocations.push_back(tensor(7, 0x5C000, 0x1000, 0, kOpenEnd, 2));
  allocations.push_back(tensor(8, 0x5C800, 0, 1, 2, 2));
  allocations.push_back(tensor(9, 0x58000, 0x100, 0, 3, 2));
  allocations.push_back(tensor(10, 0x90000, 0x100, 0, 3, 2));
  allocations.push_back(tensor(11, 0x60000, 0x100, 0, 3, 3));
  intervals.emplace_back(0x5C000, 0x5D000);
  intervals.emplace_back(0x58000, 0x58100);

  auto placed = measure_executables_for_tile(2, 0x58400, 0x4000, 0x4000, intervals, allocations);
  ASSERT_FALSE(placed.has_value());
  std::string listed = "tensor 7 Home 0x5c000..0x5d000 live 0..18446744073709551615";
  // The 23 lowest of the 30 transient tensors follow, by address.
  for (std::uint32_t k = 29; k >= 7; --k) {
    const std::uint32_t address = 0x7E000 - 0x1000 * k;
    listed += fmt::format(", tensor {} Home {:#x}..{:#x} live {}..{}", 100 + k, address, address + 0x1000, k, k + 1);
  }
  EXPECT_EQ(placed.error().to_string(),
            "no tile-memory gap can hold a 16384-byte executable object on tile 2: 0 free bytes, 0-byte largest gap; "
            "31 allocation records touch complete executable elements on tile 2; first 24: " +
                listed);
}

TEST(MeasureExecutablesTest, ImagesOfFourGibibytesAndMissingRoomWithoutAllocations) {
  auto huge = measure_executables_for_tile(0, 0x58000, 0x100, std::uint64_t{1} << 32, {}, {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "out of range integral type conversion attempted");
  auto too_big = measure_executables_ignoring_allocations(4, 0x58000, 0x20000, 0x8001);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().to_string(),
            "no tile-memory gap can hold a 49152-byte measured executable object on tile 4: 32768 free bytes, "
            "32768-byte largest gap");
}

// --- Relocation ---------------------------------------------------------------------

class RelocationTest : public ::testing::Test {
 protected:
  RelocationTest() : topology_(exchange::Topology::c600()), measured_(topology_.size()) {
    graph_.schedule.tiles = static_cast<std::uint16_t>(topology_.size());
    graph_.schedule.phases.resize(5);
    // Tile 0's program over [0x60000, 0x64000), its image over [0x64000,
    // 0x6C000), its exchange plans over [0x58000, 0x58400).
    measured_[0] = {{0x60000, 0x64000}, {0x64000, 0x6C000}, {0x58000, 0x58400}};
  }

  Binding binding_on(std::string name, std::uint16_t logical_tile, std::uint32_t address, std::uint64_t length) {
    return {std::move(name), "f16", {1}, {{0, length, topology_[logical_tile], address}}};
  }
  Result<std::size_t, DynError> relocate() {
    return relocate_transient_allocations_for_executables(graph_, topology_, measured_);
  }
  std::uint32_t address_of(std::size_t index) const { return graph_.schedule.allocations[index].address; }

  exchange::Topology topology_;
  std::vector<ExecutablePlacement> measured_;
  ExecutableGraph graph_;
};

TEST_F(RelocationTest, OnlyTransientTensorsWhoseGranulesMeetTheExecutablesMove) {
  struct Case {
    const char* what;
    Allocation allocation;
    bool moves;
  };
  const Case cases[] = {
      {"a tensor in the program's first granule", tensor(1, 0x5C100, 0x40, 0, 3), false},
      {"a tensor in a granule the program starts in", tensor(1, 0x60100, 0x40, 0, 3), true},
      {"a tensor in the image", tensor(1, 0x6BFC0, 0x40, 0, 3), true},
      {"a tensor ending where the program starts", tensor(1, 0x5FFC0, 0x40, 0, 3), false},
      {"a tensor starting where the image ends", tensor(1, 0x6C000, 0x40, 0, 3), false},
      {"a tensor across the end of the plans", tensor(1, 0x583E0, 0x40, 0, 3), true},
      // The plans are not widened to granules: their loaded bytes are what counts.
      {"a tensor starting where the plans end", tensor(1, 0x58400, 0x40, 0, 3), false},
      {"a permanent tensor", tensor(1, 0x60100, 0x40, 0, kOpenEnd), false},
      {"an open-ended tensor starting later", tensor(1, 0x60100, 0x40, 2, kOpenEnd), false},
      {"a staging buffer", tensor(1, 0x60100, 0x40, 0, 3, 0, AllocationKind::exchange_staging(1)), false},
      {"a tensor on another tile", tensor(1, 0x60100, 0x40, 0, 3, 1), false},
      // Widened to its granule it meets the program, yet there is nothing to move.
      {"a tensor of no bytes", tensor(1, 0x60010, 0, 0, 3), false},
  };
  for (const Case& c : cases) {
    graph_.schedule.allocations = {c.allocation};
    auto moved = relocate();
    ASSERT_TRUE(moved.has_value()) << c.what << ": " << moved.error().to_string();
    EXPECT_EQ(*moved, c.moves ? 1u : 0u) << c.what;
    EXPECT_EQ(address_of(0), c.moves ? 0x88000u : c.allocation.address) << c.what;
  }
  // A candidate below 0x5C000 is found against a program placed there.
  measured_[0] = {{0x5C000, 0x60000}, {0x60000, 0x64000}};
  graph_.schedule.allocations = {tensor(1, 0x5C100, 0x40, 0, 3)};
  ASSERT_EQ(relocate().value(), 1u);
}

TEST_F(RelocationTest, LargestFirstEachAtTheLowestFreePlace) {
  graph_.schedule.allocations = {
      tensor(1, 0x60000, 0x40, 0, 3),          // phases overlap tensor 2's
      tensor(2, 0x61000, 0x100, 1, 4),         // largest, first
      tensor(3, 0x62000, 0x40, 3, 5),          // after tensor 1: shares its place
      tensor(4, 0x88000, 0x20, 0, kOpenEnd),   // permanent, in the arena
  };
  auto moved = relocate();
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(*moved, 3u);
  EXPECT_EQ(address_of(1), 0x88020u);  // above the permanent tensor
  EXPECT_EQ(address_of(0), 0x88120u);  // around tensor 2's new place
  EXPECT_EQ(address_of(2), 0x88120u);  // phases 3..5 overlap tensor 2 (1..4) only
}

TEST_F(RelocationTest, ACandidateReachingIntoTheArenaIsPlacedAroundItsOldBytes) {
  // Tensor 1 runs from the image up into high memory; while it is placed it
  // still occupies [0x88000, 0x89000), and afterwards only its new place.
  graph_.schedule.allocations = {tensor(1, 0x6B000, 0x1E000, 0, 3), tensor(2, 0x60000, 0x800, 0, 3),
                                 tensor(3, 0x61000, 0x800, 2, 4)};
  ASSERT_EQ(relocate().value(), 3u);
  EXPECT_EQ(address_of(0), 0x89000u);
  // Its old bytes in the arena are free again for the smaller ones.
  EXPECT_EQ(address_of(1), 0x88000u);
  EXPECT_EQ(address_of(2), 0x88800u);
}

// Tile 0: tensor 1 [0x60000, 0x60100) at phases 0..2 holds an input slice,
// tensor 2 [0x60000, 0x61000) at phases 2..5, tensor 3 [0x88000, 0x88100)
// at phases 0..2. Tensor 2 moves first, to 0x88000 (tensor 3 is not live
// then), tensor 1 to 0x88100. What tensor 1 holds must follow tensor 1.
TEST_F(RelocationTest, SlicesAndBuffersFollowTheTensorLiveWhenTheyAreTransferred) {
  graph_.schedule.allocations = {tensor(1, 0x60000, 0x100, 0, 2), tensor(2, 0x60000, 0x1000, 2, 5),
                                 tensor(3, 0x88000, 0x100, 0, 2)};
  graph_.input_bindings = {binding_on("image", 0, 0x60000, 0x100)};
  graph_.resident_bindings = {binding_on("scale", 0, 0x60040, 0x40)};
  // Outputs are read after the last phase, when tensor 2 is live.
  graph_.output_bindings = {binding_on("result", 0, 0x60800, 0x80)};
  graph_.diagnostic_bindings = {binding_on("probe", 0, 0x60000, 0x4)};
  graph_.initial_buffers = {{{1, 2}, 0x60010, 0}, {{3}, 0x61000, 0}};
  auto moved = relocate();
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(address_of(0), 0x88100u);
  EXPECT_EQ(address_of(1), 0x88000u);
  EXPECT_EQ(graph_.input_bindings[0].slices[0].tile_address, 0x88100u);
  EXPECT_EQ(graph_.resident_bindings[0].slices[0].tile_address, 0x88140u);
  EXPECT_EQ(graph_.output_bindings[0].slices[0].tile_address, 0x88800u);
  EXPECT_EQ(graph_.diagnostic_bindings[0].slices[0].tile_address, 0x88000u);
  EXPECT_EQ(graph_.initial_buffers[0].address, 0x88110u);
  EXPECT_EQ(graph_.initial_buffers[1].address, 0x61000u);  // no tensor lives there at load time
}

TEST_F(RelocationTest, ASlicePartlyInsideAMovedTensorFails) {
  struct Case {
    const char* what;
    std::function<void(ExecutableGraph&)> add;
    const char* error;
  };
  const Case cases[] = {
      {"an input slice running past the tensor",
       [&](ExecutableGraph& g) { g.input_bindings = {binding_on("image", 0, 0x600C0, 0x80)}; },
       "host binding image slice on tile 0 at 0x600c0..0x60140 is only partly inside relocated tensor 1 at "
       "0x60000..0x60100"},
      {"an output slice starting before the tensor",
       [&](ExecutableGraph& g) { g.output_bindings = {binding_on("result", 0, 0x5FFF0, 0x20)}; },
       "host binding result slice on tile 0 at 0x5fff0..0x60010 is only partly inside relocated tensor 2 at "
       "0x60000..0x60100"},
      {"an initial buffer over two tensors",
       [&](ExecutableGraph& g) { g.initial_buffers = {{{1, 2, 3, 4}, 0x600F8, 0}}; },
       "initial buffer on tile 0 at 0x600f8..0x60108 is only partly inside relocated tensor 1 at 0x60000..0x60100"},
  };
  for (const Case& c : cases) {
    ExecutableGraph graph;
    graph.schedule.tiles = graph_.schedule.tiles;
    graph.schedule.phases.resize(5);
    graph.schedule.allocations = {tensor(1, 0x60000, 0x100, 0, 2), tensor(2, 0x60000, 0x100, 3, 5)};
    c.add(graph);
    auto moved = relocate_transient_allocations_for_executables(graph, topology_, measured_);
    ASSERT_FALSE(moved.has_value()) << c.what;
    EXPECT_EQ(moved.error().to_string(), c.error) << c.what;
  }
}

TEST_F(RelocationTest, ViewsInsideAMovedTensorMoveWithIt) {
  graph_.schedule.allocations = {tensor(1, 0x60000, 0x100, 0, 3),
                                 tensor(5, 0x60040, 0x40, 1, 3, 0, AllocationKind::home_alias(1)),
                                 tensor(6, 0x60000, 0x100, 0, 3, 0, AllocationKind::home_alias(1))};
  ASSERT_EQ(relocate().value(), 1u);
  EXPECT_EQ(address_of(1), 0x88040u);
  EXPECT_EQ(address_of(2), 0x88000u);

  // A view reaching past its source stays, and the relocated schedule no
  // longer validates.
  graph_.schedule.allocations = {tensor(1, 0x60000, 0x100, 0, 3), tensor(2, 0x60100, 0x100, 0, 3),
                                 tensor(5, 0x600C0, 0x80, 1, 3, 0, AllocationKind::home_alias(1))};
  auto moved = relocate();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(address_of(2), 0x600C0u);
  EXPECT_NE(moved.error().get<compiler::CompileError>(), nullptr);
}

TEST_F(RelocationTest, NothingToMoveStillChecksBindingsAndValidates) {
  graph_.schedule.allocations = {tensor(1, 0x90000, 0x100, 0, 3)};
  graph_.input_bindings = {binding_on("image", 0, 0x90000, 0x100)};
  ASSERT_EQ(relocate().value(), 0u);

  graph_.output_bindings = {{"result", "f16", {1}, {{0, 4, 1472, 0x90000}}}};
  auto outside = relocate();
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string(), "host binding references a physical tile outside the topology");

  graph_.output_bindings.clear();
  graph_.schedule.allocations.push_back(tensor(2, 0x90080, 0x100, 1, 2));
  auto invalid = relocate();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().get<compiler::CompileError>(), nullptr);
}

TEST_F(RelocationTest, NoRoomInHighMemoryNamesTheTensor) {
  graph_.schedule.allocations = {tensor(1, 0x88000, 0x60000, 0, kOpenEnd), tensor(9, 0x60000, 0x1000, 0, 3)};
  auto moved = relocate();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().to_string(),
            "cannot relocate transient tensor 9 on tile 0 for measured executable placement: SRAM allocation failed: "
            "no arena can hold a 4096-byte SRAM allocation");

  // With two tiles failing, the larger candidate is the one placed first and
  // so the one reported, whichever tile it is on.
  measured_[1] = measured_[0];
  graph_.schedule.allocations = {tensor(1, 0x88000, 0x60000, 0, kOpenEnd), tensor(5, 0x60000, 0x100, 0, 3),
                                 tensor(2, 0x88000, 0x60000, 0, kOpenEnd, 1), tensor(6, 0x60000, 0x2000, 0, 3, 1)};
  auto second = relocate();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(),
            "cannot relocate transient tensor 6 on tile 1 for measured executable placement: SRAM allocation failed: "
            "no arena can hold a 8192-byte SRAM allocation");
}

}  // namespace
}  // namespace ipu::runtime
