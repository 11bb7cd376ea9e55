/*
 * Tests allocator_memory_profile, which turns an ExecutableGraph's schedule, bindings and phases
 * into one region list per logical tile; each region has a tensor, kind, readable name, live phase
 * range, address and size. Small helpers build four-tile graphs and the regions a case expects. A
 * table of cases on tile 0 pins down how regions are named and ordered: binding names first, then
 * the first writing command on the tile, GEMM block coordinates, staging readers and plain
 * fallbacks. Further tests cover one entry per tile, the reported memory bounds, a tile count past
 * the topology and the shared fixture schedule.
 */
#include "ipu/runtime/profile/memory_profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "profile_fixture.hpp"

namespace ipu::package {
// gtest finds this printer by argument-dependent lookup, so it must sit in the region's own
// namespace; without it, failed region comparisons print raw bytes. A region with no tensor prints
// "-" in its place.
inline void PrintTo(const MemoryRegion& r, std::ostream* os) {
  *os << "{" << (r.tensor ? std::to_string(*r.tensor) : "-") << " " << r.kind << " \"" << r.name << "\" "
      << r.first_phase << ".." << r.last_phase << " @" << r.address << "+" << r.bytes << "}";
}
}  // namespace ipu::package

namespace ipu::runtime {
namespace {

using namespace ipu::runtime::test;
using package::MemoryRegion;
using testing::physical;

constexpr std::uint64_t kOpen = compiler::kOpenEnd;

package::Binding tile0_binding(std::string name, std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_on_tile0) {
  package::Binding b{std::move(name), "f16", {1}, {}};
  // Element offsets run on from slice to slice, so the slices of {{0x60000, 0x40}, {0x60080,
  // 0x40}} cover offsets 0..0x40 and 0x40..0x80 of one binding.
  std::uint64_t offset = 0;
  for (const auto& [address, length] : ranges_on_tile0) {
    b.slices.push_back({offset, length, physical(0), address});
    offset += length;
  }
  return b;
}

ExecutableGraph graph_of(std::vector<Phase> phases, std::vector<Allocation> allocations) {
  ExecutableGraph g;
  // Four logical tiles, so every profile in these tests has exactly four tile entries.
  g.schedule.tiles = 4;
  g.schedule.phases = std::move(phases);
  g.schedule.allocations = std::move(allocations);
  return g;
}

Allocation staging_for(TensorId tensor, std::uint64_t phase) {
  // Live for exactly one phase, [phase, phase + 1), at a fixed place on tile 0.
  return Allocation{AllocationKind::exchange_staging(phase), tensor, phase, phase + 1, 0x61000, 0x40, 0};
}

MemoryRegion memory_region(TensorId tensor, std::string kind, std::string name, std::uint64_t first, std::uint64_t last,
                           std::uint32_t address, std::uint32_t bytes) {
  return MemoryRegion{tensor, std::move(kind), std::move(name), first, last, address, bytes};
}

// A home tensor live from phase 0 with an open end; the address and size defaults are the ones
// most cases expect.
MemoryRegion home_region(TensorId tensor, std::string name, std::uint32_t address = 0x60000, std::uint32_t bytes = 0x100) {
  return memory_region(tensor, "home", std::move(name), 0, kOpen, address, bytes);
}

// The regions of logical tile 0, one case per naming and ordering rule.
TEST(AllocatorMemoryProfile, TileRegions) {
  // Each case builds a fresh graph, and want lists only logical tile 0's regions, in the expected
  // order.
  const struct Case {
    const char* what;
    std::function<ExecutableGraph()> graph;
    std::vector<MemoryRegion> want;
  } cases[] = {
      {"two slices of one binding name it once",
       [] {
         auto g = graph_of({}, {home(10, 0, 0x60000)});
         // Both slices overlap tensor 10's bytes, yet the name appears only once.
         g.input_bindings = {tile0_binding("alpha", {{0x60000, 0x40}, {0x60080, 0x40}})};
         return g;
       },
       {home_region(10, "alpha")}},
      {"names sorted and joined, across binding lists",
       [] {
         auto g = graph_of({}, {home(10, 0, 0x60000)});
         g.output_bindings = {tile0_binding("beta", {{0x60000, 0x10}})};
         g.resident_bindings = {tile0_binding("alpha", {{0x600F0, 0x20}})};
         // Names from the output, resident and diagnostic lists are merged, deduplicated, sorted
         // and joined with ", ".
         g.diagnostic_bindings = {tile0_binding("alpha", {{0x60010, 0x20}})};
         return g;
       },
       {home_region(10, "alpha, beta")}},
      {"touching slices do not name it",
       [] {
         auto g = graph_of({}, {home(10, 0, 0x60000)});
         // Ranges are half-open: one slice ends at 0x60000 and the other starts at 0x60100, so
         // neither overlaps the tensor and the default name remains.
         g.input_bindings = {tile0_binding("before", {{0x5FF00, 0x100}}), tile0_binding("after", {{0x60100, 0x10}})};
         return g;
       },
       {home_region(10, "tensor 10 home")}},
      {"a long range found past shorter ones that start later",
       [] {
         auto g = graph_of({}, {home(10, 0, 0x6F000)});
         // The tensor spans 0x6F000..0x6F100. Only "long" covers it; s1 and s2 start after it but
         // end before the tensor, and s3 starts exactly at the tensor's end, so the lookup must
         // not stop at the first short range that misses.
         g.input_bindings = {tile0_binding("long", {{0x60000, 0x10000}}), tile0_binding("s1", {{0x61000, 0x10}}),
                             tile0_binding("s2", {{0x62000, 0x10}}), tile0_binding("s3", {{0x6F100, 0x10}})};
         return g;
       },
       {home_region(10, "long", 0x6F000)}},
      {"a slice on a tile outside the topology names nothing",
       [] {
         auto g = graph_of({}, {home(10, 0, 0x60000)});
         g.input_bindings = {tile0_binding("ghost", {})};
         // Physical tile 5000 is not in the topology; the slice is skipped rather than treated as
         // an error.
         g.input_bindings[0].slices.push_back({0, 0x100, 5000, 0x60000});
         return g;
       },
       {home_region(10, "tensor 10 home")}},
      {"a binding names it before the command that writes it",
       [] {
         // The command also writes tensor 10, but the binding name takes precedence.
         auto g = graph_of({ComputePhase{{command(0, "add_f16", "residual", {}, 10, {{"label", "add"}})}, 0}},
                           {home(10, 0, 0x60000)});
         g.input_bindings = {tile0_binding("input", {{0x60040, 0x10}})};
         return g;
       },
       {home_region(10, "input")}},
      {"the first command writing it names it; other tiles do not",
       [] {
         // Only tile-0 commands count, and only the earliest one; the name comes from its "label"
         // attribute.
         return graph_of(
             {ComputePhase{{command(1, "gelu_f16", "", {}, 10, {{"label", "other tile"}}),
                            command(0, "add_f16", "", {}, 10, {{"label", "first"}}),
                            command(0, "add_f16", "", {}, 10, {{"label", "same phase"}})},
                           0},
              ComputePhase{{command(0, "add_f16", "", {}, 10, {{"label", "second"}})}, 1}},
             {home(10, 0, 0x60000)});
       },
       {home_region(10, "output of first")}},
      {"GEMM accumulator blocks and plain outputs",
       [] {
         // The first command gets an accumulator-block name; the second has only a row and is
         // named as an output. The third has both block attributes yet is named from its output,
         // and with no label it falls back to its own name string.
         return graph_of(
             {ComputePhase{{command(0, "gemm_f16_rows_16_inner_64_output_64", "gemm", {}, 10,
                                    {{"label", "GEMM block"}, {"output_block_row", "2"}, {"output_block_column", "5"}}),
                            command(0, "gemm_f16", "gemm", {}, 11, {{"label", "store"}, {"output_block_row", "2"}}),
                            command(0, "gemm", "", {}, 12, {{"output_block_row", "2"}, {"output_block_column", "5"}})},
                           0}},
             {home(10, 0, 0x60000), home(11, 0, 0x60100), home(12, 0, 0x60200)});
       },
       {home_region(10, "GEMM accumulator block (2, 5)"), home_region(11, "output of store", 0x60100),
        home_region(12, "output of gemm", 0x60200)}},
      {"an alias",
       [] {
         // An alias keeps its own live range and names its source tensor.
         return graph_of({}, {Allocation{AllocationKind::home_alias(3), 12, 1, 4, 0x60000, 0x20, 0}});
       },
       {memory_region(12, "home_alias", "tensor 12 alias of 3", 1, 4, 0x60000, 0x20)}},
      {"staging read by the next phase on its tile",
       [] {
         // Staging live in phase 1 is named after the tile-0 command in phase 2 that lists tensor
         // 13 among its inputs. The tile-1 reader and the tile-0 command that reads tensor 14 do
         // not count.
         return graph_of({ExchangePhase{}, ExchangePhase{},
                          ComputePhase{{command(1, "add_f16", "", {13}, 20, {{"label", "other tile"}}),
                                        command(0, "add_f16", "", {14}, 21, {{"label", "not a reader"}}),
                                        command(0, "gelu_f16", "", {2, 13}, 22, {})},
                                       0}},
                         {staging_for(13, 1)});
       },
       {memory_region(13, "exchange_staging", "input to gelu_f16", 1, 2, 0x61000, 0x40)}},
      {"staging before an exchange phase, and in the last phase",
       [] {
         // Neither staging buffer has a compute reader: one is followed by an exchange phase and
         // the other is in the last phase, so both fall back to their phase name.
         auto g = graph_of({ExchangePhase{}, ExchangePhase{}, ExchangePhase{}}, {staging_for(13, 1), staging_for(14, 2)});
         g.schedule.allocations[1].address = 0x62000;
         return g;
       },
       {memory_region(13, "exchange_staging", "tensor 13 staging for phase 1", 1, 2, 0x61000, 0x40),
        memory_region(14, "exchange_staging", "tensor 14 staging for phase 2", 2, 3, 0x62000, 0x40)}},
      {"a staged transfer received in phase 7; unstaged and sent ones give none",
       [] {
         // The schedule has no allocations, so the only region comes from the staged transfer in
         // phase 7 (index 7 after seven compute phases), with the transfer's address and byte
         // count and live range 7..8.
         std::vector<Phase> phases(7, Phase(ComputePhase{}));
         phases.push_back(ExchangePhase{{staged(14, 64, 1, 0, 0x50040), ExchangeTransfer{std::nullopt, 15, 32, 1, 0},
                                         staged(16, 32, 0, 1)}});
         return graph_of(std::move(phases), {});
       },
       {memory_region(14, "exchange_staging", "exchange staging tensor 14", 7, 8, 0x50040, 64)}},
      {"ordered by address, start, end; an open end last; ties keep their order",
       [] {
         // Expected order: 5 (lower address), then 3 and 4 (start 0, end 3, kept in input order
         // since they differ only in size), then 2 (open end after end 3), then 1 (start 2).
         return graph_of({}, {Allocation{AllocationKind::home(), 1, 2, 5, 0x60000, 0x10, 0}, home(2, 0, 0x60000, 0x10),
                              Allocation{AllocationKind::home(), 3, 0, 3, 0x60000, 0x10, 0},
                              Allocation{AllocationKind::home(), 4, 0, 3, 0x60000, 0x20, 0},
                              home(5, 0, 0x5F000, 0x10)});
       },
       {home_region(5, "tensor 5 home", 0x5F000, 0x10), memory_region(3, "home", "tensor 3 home", 0, 3, 0x60000, 0x10),
        memory_region(4, "home", "tensor 4 home", 0, 3, 0x60000, 0x20), home_region(2, "tensor 2 home", 0x60000, 0x10),
        memory_region(1, "home", "tensor 1 home", 2, 5, 0x60000, 0x10)}},
  };
  for (const Case& c : cases) {
    // Names the failing case in every assertion message inside the loop.
    SCOPED_TRACE(c.what);
    const ExecutableGraph g = c.graph();
    const auto profile = allocator_memory_profile(g);
    ASSERT_TRUE(profile.has_value()) << profile.error().debug();
    ASSERT_EQ(profile->tiles.size(), 4u);
    EXPECT_EQ(profile->tiles[0].regions, c.want);
  }
}

TEST(AllocatorMemoryProfile, OneEntryPerLogicalTile) {
  const ExecutableGraph g = graph_of({}, {home(10, 2, 0x60000)});
  const auto profile = allocator_memory_profile(g);
  ASSERT_TRUE(profile.has_value());
  // The profile's address window, 0x4C000 plus 0x9C000, runs up to 0xE8000; even an empty graph
  // reports the same window.
  EXPECT_EQ(profile->memory_base, 0x4C000u);
  EXPECT_EQ(profile->memory_size, 0x9C000u);
  ASSERT_EQ(profile->tiles.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ(profile->tiles[t].logical_tile, t);
    EXPECT_EQ(profile->tiles[t].physical_tile, physical(t));
    // Tensor 10 lives on logical tile 2, so only that entry has a region.
    EXPECT_EQ(profile->tiles[t].regions.size(), t == 2 ? 1u : 0u);
  }

  ExecutableGraph none;
  const auto empty = allocator_memory_profile(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (package::MemoryProfile{{}, 0x4C000, 0x9C000}));

  ExecutableGraph wide;
  // One tile more than the topology holds; the error names index 1472, the first logical tile with
  // no physical tile.
  wide.schedule.tiles = 1473;
  const auto too_many = allocator_memory_profile(wide);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().get<exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(too_many.error().to_string(), "logical tile 1472 is out of range");
}

TEST(AllocatorMemoryProfile, TheFixtureSchedule) {
  ExecutableGraph g = fixture_graph();
  // This binding overlaps a fixture tensor on tile 0, so that tensor is named "gelu" in the list
  // below.
  g.output_bindings = {{"gelu", "f16", {128}, {{0, 0x100, physical(0), 0x60500}}}};
  const auto profile = allocator_memory_profile(g);
  ASSERT_TRUE(profile.has_value());
  std::vector<std::string> names;
  for (const MemoryRegion& r : profile->tiles[0].regions) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"exchange staging tensor 7", "tensor 1 home", "tensor 5 home", "tensor 6 home", "output of ln1",
                                             "tensor 20 home", "gelu"}));
  // Tile 1 receives tensor 5 into the exchange window in phase 1.
  EXPECT_EQ(profile->tiles[1].regions.front(),
            memory_region(5, "exchange_staging", "exchange staging tensor 5", 1, 2, 0x50000, 64));
  // Regions are sorted, so index 4 is the fifth region by address on tile 1.
  EXPECT_EQ(profile->tiles[1].regions[4].name, "output of add2") << "tensor 22: the first writer is add2";
}

}  // namespace
}  // namespace ipu::runtime
