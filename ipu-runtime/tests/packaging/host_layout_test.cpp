/*
 * Tests how host bindings become page-sized transfers with one host call each, how host phases are
 * counted, and how the static host layout is built from an executable graph. append_host_bindings
 * appends to caller-owned transfer and call lists and advances a running buffer offset by each
 * binding's extent. build_static_host_layout reads the graph's resident, input and output bindings
 * plus its schedule's allocations, and the fixture supplies a 1472-tile schedule and the c600
 * topology. Every expected value is derived from the bindings each test sets up.
 */
#include "ipu/runtime/packaging/host_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu/exchange/error.hpp"

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using package::Binding;
using package::BindingSlice;
using package::HostCall;
using package::HostSlice;

// Only the name and slices vary between tests; the other fields are fixed at "f16" and {1}.
Binding binding(std::string name, std::vector<BindingSlice> slices) {
  return {std::move(name), "f16", {1}, std::move(slices)};
}

// Linear search by name that returns nullptr when no call matches; the pointer stays valid only
// while `layout` lives.
const HostCall* call_named(const StaticHostLayout& layout, const std::string& name) {
  for (const HostCall& c : layout.host_exchange.calls)
    if (c.name == name) return &c;
  return nullptr;
}

// --- append_host_bindings ----------------------------------------------------

TEST(AppendHostBindingsTest, SlicesAreCutIntoPageChunksPackedBackToBack) {
  // A 10,000-byte slice, then a binding whose slices are listed out of
  // order: its extent is its largest offset + length, 0x300.
  const std::vector<Binding> bindings = {
      binding("a", {{0, 10000, 3, 0x50200}}),
      binding("b", {{0x200, 0x100, 4, 0x50000}, {0, 0x80, 4, 0x52000}, {0x80, 0, 4, 0x53000}}),
  };
  // A nonzero start shows that buffer offsets continue from the incoming offset rather than
  // restarting at 0.
  std::uint64_t offset = 0x40;
  std::vector<HostTransfer> transfers;
  std::vector<HostCall> calls;
  ASSERT_TRUE(append_host_bindings(bindings, HostTransferDirection::ToTile, offset, transfers, calls).has_value());

  struct Expected {
    std::uint32_t address, length;
    std::uint16_t tile;
    std::uint64_t buffer_offset;
  };
  // Slice a's 10000 bytes split into 4096 + 4096 + 1808 (10000 - 8192), with the tile address and
  // buffer offset each advancing 4096 per chunk (0x50200, 0x51200, 0x52200). Binding b starts at
  // 0x40 + 10000 and keeps its listed slice order, and its zero-length slice yields no entry.
  const Expected expected[] = {
      {0x50200, 4096, 3, 0x40},
      {0x51200, 4096, 3, 0x40 + 4096},
      {0x52200, 1808, 3, 0x40 + 8192},
      {0x50000, 0x100, 4, 0x40 + 10000 + 0x200},
      {0x52000, 0x80, 4, 0x40 + 10000},
  };
  ASSERT_EQ(transfers.size(), std::size(expected));
  // Each transfer gets exactly one call, so the two lists stay index-aligned.
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // No transfer here is staged, and the third field is 4096 for every chunk, including the short
    // ones.
    const HostTransfer want{std::nullopt, expected[i].address, 4096, expected[i].length, expected[i].tile,
                            HostTransferDirection::ToTile};
    EXPECT_EQ(transfers[i], want) << i;
    // The transfer list started empty, so each call's index is also its transfer's position.
    EXPECT_EQ(calls[i].name, "host-input-" + std::to_string(i));
    EXPECT_TRUE(calls[i].outputs.empty());
    const std::vector<HostSlice> slice = {{0, expected[i].buffer_offset, expected[i].length, 1}};
    EXPECT_EQ(calls[i].inputs, slice) << i;
    EXPECT_EQ(calls[i].invocations, 1u);
    // append_host_bindings leaves phases at 0; the layout tests below expect
    // build_static_host_layout to set them.
    EXPECT_EQ(calls[i].phases, 0u);
  }
  // The offset advances by each binding's extent (10000 for a, 0x200 + 0x100 = 0x300 for b), not
  // by the bytes moved.
  EXPECT_EQ(offset, 0x40u + 10000 + 0x300);
}

TEST(AppendHostBindingsTest, OutputsAreNamedAfterTheirIndexAndMustBeEncodable) {
  std::uint64_t offset = 0;
  // With two transfers already present, the new call takes index 2.
  std::vector<HostTransfer> transfers(2);  // the index counts the list's transfers
  std::vector<HostCall> calls;
  ASSERT_TRUE(append_host_bindings({{binding("o", {{0, 64, 9, 0x90000}})}}, HostTransferDirection::ToHost, offset,
                                   transfers, calls)
                  .has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "host-output-2");
  // A ToHost binding fills only `outputs`, with its buffer offset starting at the incoming 0.
  EXPECT_EQ(calls[0].outputs, (std::vector<HostSlice>{{0, 0, 64, 1}}));

  struct Case {
    const char* what;
    BindingSlice slice;
    const char* error;
  };
  // The first two cases fail converting to the 16-bit tile and 32-bit length fields. The last ends
  // at (2^64 - 64) + 64, which wraps past 2^64.
  const Case cases[] = {
      {"tile above 0xFFFF", {0, 64, 0x10000, 0x90000}, "out of range integral type conversion attempted"},
      {"length of 2^32 bytes", {0, std::uint64_t{1} << 32, 1, 0x90000}, "out of range integral type conversion attempted"},
      {"a length the host packets cannot carry", {0, 6, 1, 0x90000}, "host exchange address or length is not encodable"},
      {"a tile the host packets cannot name", {0, 64, 2048, 0x90000}, "host exchange address or length is not encodable"},
      {"data ending past 2^64 bytes", {~std::uint64_t{0} - 0x3F, 64, 1, 0x90000}, "host transfer file range overflow"},
  };
  // Each case gets fresh lists and a zero offset, so no failure depends on an earlier case.
  for (const Case& c : cases) {
    std::vector<HostTransfer> t;
    std::vector<HostCall> k;
    std::uint64_t o = 0;
    auto appended = append_host_bindings({{binding("o", {c.slice})}}, HostTransferDirection::ToHost, o, t, k);
    ASSERT_FALSE(appended.has_value()) << c.what;
    EXPECT_EQ(appended.error().to_string(), c.error) << c.what;
  }
}

// An empty slice is skipped before its offset is added to the buffer
// position: it moves nothing, and its offset counts only in the binding's
// extent.
TEST(AppendHostBindingsTest, EmptySlicesAreSkippedAndCountOnlyInTheExtent) {
  std::uint64_t offset = 0;
  std::vector<HostTransfer> transfers;
  std::vector<HostCall> calls;
  ASSERT_TRUE(append_host_bindings({{binding("a", {{0, 64, 1, 0x90000}, {0x100, 0, 1, 0x90040}})}},
                                   HostTransferDirection::ToTile, offset, transfers, calls)
                  .has_value());
  EXPECT_EQ(transfers.size(), 1u);
  EXPECT_EQ(calls.size(), 1u);
  // The extent is 0x100 + 0 from the empty slice, although only 64 bytes move.
  EXPECT_EQ(offset, 0x100u);

  // Behind a 64-byte binding, an empty slice at 2^64 - 16 passes the file's
  // range through its binding's extent, not through a transfer.
  std::uint64_t o = 0;
  std::vector<HostTransfer> t;
  std::vector<HostCall> k;
  // After binding a the offset is 64; b's extent is 2^64 - 16, so 64 + (2^64 - 16) overflows.
  auto appended = append_host_bindings(
      {{binding("a", {{0, 64, 1, 0x90000}}), binding("b", {{~std::uint64_t{0} - 15, 0, 1, 0x90000}})}},
      HostTransferDirection::ToTile, o, t, k);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().to_string(), "host binding file range overflow");
  // a's transfer stays appended after b fails, so callers must discard partial output on error.
  EXPECT_EQ(t.size(), 1u);
}

// The count is 2n - 1 for n > 0 and 0 for n = 0 (3 gives 5, 0x7FFFFFFF gives 0xFFFFFFFD).
// 0x80000000 is the first count rejected.
TEST(HostTransferPhaseCountTest, TwoPhasesPerTransferLessOne) {
  EXPECT_EQ(host_transfer_phase_count(0).value(), 0u);
  EXPECT_EQ(host_transfer_phase_count(1).value(), 1u);
  EXPECT_EQ(host_transfer_phase_count(3).value(), 5u);
  EXPECT_EQ(host_transfer_phase_count(0x7FFFFFFF).value(), 0xFFFFFFFDu);
  auto overflow = host_transfer_phase_count(0x80000000u);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(), "host phase count overflow");
}

// --- build_static_host_layout --------------------------------------------------

class StaticHostLayoutTest : public ::testing::Test {
 protected:
  // `physical` reads the c600 topology to map logical tiles to physical ones.
  StaticHostLayoutTest() : topology_(exchange::Topology::c600()) { graph_.schedule.tiles = 1472; }

  // The physical tile of a logical one.
  std::uint16_t physical(std::uint16_t logical) const { return topology_[logical]; }
  // Appends an allocation on a logical tile; the middle fields stay fixed across tests.
  void home(std::uint16_t logical_tile, std::uint32_t address, std::uint32_t bytes,
            AllocationKind kind = AllocationKind::home()) {
    graph_.schedule.allocations.push_back(Allocation{kind, 1, 0, 5, address, bytes, logical_tile});
  }

  exchange::Topology topology_;
  ExecutableGraph graph_;
};

// One 256-byte input chunk and one 64-byte output chunk give 3 phases for one invocation and 4 for
// two or five. With no resident bindings there is no initialize call.
TEST_F(StaticHostLayoutTest, CallsCountPhasesByInvocations) {
  graph_.input_bindings = {binding("in", {{0, 256, physical(0), 0x50200}})};
  graph_.output_bindings = {binding("out", {{0, 64, physical(1), 0x90000}})};
  struct Case {
    std::uint32_t invocations;
    std::uint32_t phases;
  };
  for (const Case c : {Case{1, 3}, Case{2, 4}, Case{5, 4}}) {
    auto layout = build_static_host_layout(graph_, c.invocations);
    ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
    EXPECT_EQ(call_named(*layout, "initialize"), nullptr);
    const HostCall* run = call_named(*layout, "graph");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->phases, c.phases) << c.invocations;
    EXPECT_EQ(run->invocations, c.invocations);
    // Input and output slices each start at offset 0, so each direction has its own buffer
    // position.
    EXPECT_EQ(run->inputs, (std::vector<HostSlice>{{0, 0, 256, 1}}));
    EXPECT_EQ(run->outputs, (std::vector<HostSlice>{{0, 0, 64, 1}}));
  }
}

TEST_F(StaticHostLayoutTest, ResidentTransfersFormTheInitializeCall) {
  // 5000 resident bytes become chunks of 4096 and 904, which form the initialize call's two
  // inputs.
  graph_.resident_bindings = {binding("w", {{0, 5000, physical(2), 0x50000}})};
  graph_.input_bindings = {binding("in", {{0, 256, physical(0), 0x50200}})};
  auto layout = build_static_host_layout(graph_, 3);
  ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
  ASSERT_EQ(layout->host_exchange.calls.size(), 2u);
  const HostCall& initialize = layout->host_exchange.calls[0];
  EXPECT_EQ(initialize.name, "initialize");
  EXPECT_EQ(initialize.phases, 4u);  // two chunks
  EXPECT_EQ(initialize.invocations, 1u);
  EXPECT_EQ(initialize.inputs, (std::vector<HostSlice>{{0, 0, 4096, 1}, {0, 4096, 904, 1}}));
  EXPECT_EQ(layout->host_exchange.calls[1].name, "graph");
  EXPECT_EQ(layout->host_exchange.calls[1].phases, 2u);
  EXPECT_EQ(layout->host_exchange.pages, (std::vector<package::HostPage>{{4096, 0}, {4096, 1}}));
  EXPECT_EQ(layout->host_exchange.required_pages, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(layout->host_exchange.startup_mark, 23u);
  EXPECT_EQ(layout->host_exchange.command_page, 0u);
  EXPECT_EQ(layout->host_exchange.command_offset, 0u);
  // Both destinations lie inside the window, so no staging buffer is placed.
  EXPECT_EQ(layout->staging_address, 0u);
}

TEST_F(StaticHostLayoutTest, WithoutBindingsTheLayoutIsEmpty) {
  auto layout = build_static_host_layout(graph_, 1);
  ASSERT_TRUE(layout.has_value());
  // With no bindings, the layout compares equal to a default-constructed one.
  EXPECT_EQ(*layout, StaticHostLayout{});
}

// A destination above the window (0x60000) is staged. The transfer targets a buffer on the same
// tile and keeps the real destination in staged_from. The buffer starts at 0x50180 unless a Home
// allocation with nonzero size overlaps it. An allocation ending at 0x501A1 pushes the buffer to
// the next 0x20 boundary, 0x501C0, while one ending exactly at 0x50180 leaves it in place.
TEST_F(StaticHostLayoutTest, InputsAboveTheWindowGoThroughTheStagingBuffer) {
  struct Case {
    const char* what;
    std::vector<Allocation> allocations;
    std::uint32_t staging;
  };
  const std::uint16_t staged_tile = 7;
  const std::uint16_t other_tile = 8;
  auto on = [](std::uint16_t tile, std::uint32_t address, std::uint32_t bytes, AllocationKind kind) {
    return Allocation{kind, 1, 0, 5, address, bytes, tile};
  };
  const AllocationKind home = AllocationKind::home();
  const Case cases[] = {
      {"nothing in the way", {}, 0x50180},
      {"a Home tensor at [0x50180, 0x501A0) on the staged tile", {on(staged_tile, 0x50180, 0x20, home)}, 0x501A0},
      {"one byte into the next slot", {on(staged_tile, 0x50180, 0x21, home)}, 0x501C0},
      {"a tensor holding nothing is in nobody's way", {on(staged_tile, 0x50190, 0, home)}, 0x50180},
      {"views and staging buffers do not count",
       {on(staged_tile, 0x50180, 0x20, AllocationKind::home_alias(3)),
        on(staged_tile, 0x50180, 0x20, AllocationKind::exchange_staging(2))},
       0x50180},
      {"another tile's tensors do not count", {on(other_tile, 0x50180, 0x800, home)}, 0x50180},
      {"a tensor ending where the buffer would start", {on(staged_tile, 0x50000, 0x180, home)}, 0x50180},
  };
  for (const Case& c : cases) {
    graph_.schedule.allocations = c.allocations;
    // Only the 2048-byte slice at 0x60000 needs staging; the 256-byte slice at 0x50200 is written
    // directly.
    graph_.input_bindings = {binding("in", {{0, 2048, physical(staged_tile), 0x60000}, {2048, 256, physical(staged_tile), 0x50200}})};
    auto layout = build_static_host_layout(graph_, 1);
    ASSERT_TRUE(layout.has_value()) << c.what << ": " << layout.error().to_string();
    EXPECT_EQ(layout->staging_address, c.staging) << c.what;
    ASSERT_EQ(layout->input_transfers.size(), 2u);
    // The staged chunk keeps its destination; 0x50200 with 256 bytes lies
    // inside the window and is not staged.
    const HostTransfer staged{0x60000, c.staging, 4096, 2048, physical(staged_tile), HostTransferDirection::ToTile};
    // The staged chunk's fields are staged_from = 0x60000 and address = the case's staging start,
    // followed by 4096, 2048 bytes, the tile and ToTile.
    EXPECT_EQ(layout->input_transfers[0], staged) << c.what;
    EXPECT_EQ(layout->input_transfers[1].staged_from, std::nullopt);
    EXPECT_EQ(layout->input_transfers[1].address, 0x50200u);
  }
}

// Each case reaches one rule: a destination at 0x60002 is not a whole word. An allocation spanning
// [0x50100, 0x54000) leaves no room for staging on logical tile 1. Tile 1500 lies outside the
// 1472-tile topology, so no window range is found there. 0x4C100 lies below the window and is not
// staged.
TEST_F(StaticHostLayoutTest, LayoutFailures) {
  struct Case {
    const char* what;
    std::vector<Binding> resident;
    std::vector<Binding> inputs;
    std::vector<Allocation> allocations;
    const char* error;
  };
  const Case cases[] = {
      {"a staged destination that is not a whole word", {}, {binding("in", {{0, 64, physical(1), 0x60002}})}, {},
       "host exchange address or length is not encodable"},
      {"no room for the staging buffer on the staged tile",
       {},
       {binding("in", {{0, 64, physical(1), 0x60000}})},
       {Allocation{AllocationKind::home(), 1, 0, 5, 0x50100, 0x3F00, 1}},
       "no exchange-window range is available for host runtime data"},
      {"a tensor on a tile outside the topology",
       {binding("w", {{0, 64, physical(1), 0x60000}})},
       {},
       {Allocation{AllocationKind::home(), 1, 0, 5, 0x90000, 4, 1500}},
       "no exchange-window range is available for host runtime data"},
      {"an unstaged destination below the window", {}, {binding("in", {{0, 64, physical(1), 0x4C100}})}, {},
       "host exchange address or length is not encodable"},
  };
  // All three graph fields are reassigned on every case, so no earlier case's bindings or
  // allocations leak into the next.
  for (const Case& c : cases) {
    graph_.resident_bindings = c.resident;
    graph_.input_bindings = c.inputs;
    graph_.schedule.allocations = c.allocations;
    auto layout = build_static_host_layout(graph_, 1);
    ASSERT_FALSE(layout.has_value()) << c.what;
    EXPECT_EQ(layout.error().to_string(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace ipu::runtime
