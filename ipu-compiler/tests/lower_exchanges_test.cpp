/*
 * Tests lower, which turns a schedule's exchange phases into per-tile exchange programs. Transfers
 * are validated, grouped by source, tensor and size into multicast groups, and coloured into
 * classes so that conflicting groups run in different classes. Each group is then encoded as
 * sender and receiver rows timed against a shared horizon. The tests build schedules with the
 * lowering fixture helpers and check groups, row words, send and receive addresses, the order in
 * which errors are reported, validate_transfers on its own, and the log events. Small helpers read
 * single fields out of row words so tests need not pin whole rows.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/support/testing/events.hpp"
#include "lowering_fixture.hpp"

namespace ipu::compiler {
namespace {

using namespace ipu::compiler::testing;
using exchange::ExchangeError;
using exchange::Row;

// Length in cycles of one row as plan_event_cycles computes it; tests take the larger of a class's
// sender and receiver lengths as that class's horizon.
std::uint32_t cycles(const Row& row) { return exchange::plan_event_cycles(row).value(); }

// The source address written into a sender row's first send word.
std::uint32_t send_address(const Row& row) {
  // Finds the first word whose tag bits equal kSendTag. The address sits doubled in that word, as
  // the expected sender row in the Events test shows (0x60000 × 2), so the masked field is halved.
  // If no word matches, the test fails and 0 is returned.
  for (const std::uint32_t w : row) {
    if ((w & exchange::kSendMask) == exchange::kSendTag) return (w & 0x1FFFF8) >> 1;
  }
  ADD_FAILURE() << "no send word";
  return 0;
}

// Most schedules here lower to one phase with a single epoch; a different count is recorded as a
// failure, and at() throws std::out_of_range if either list is empty.
const LoweredExchangeEpoch& only_epoch(const std::vector<LoweredExchangePhase>& phases) {
  EXPECT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases.at(0).epochs.size(), 1u);
  return phases.at(0).epochs.at(0);
}

TEST(LowerExchanges, PhasesWithoutTransfers) {
  // Compute-only phases yield no lowered entry at all, while an exchange phase with no transfers
  // still yields one entry, with phase index 1 and empty or zero other fields.
  const Schedule none = schedule_of(4, {compute_phase(), compute_phase()}, {});
  EXPECT_TRUE(lower(none).value().empty());

  const Schedule empty = schedule_of(4, {compute_phase(), exchange_phase({}), compute_phase()}, {});
  const auto lowered = lower(empty);
  ASSERT_TRUE(lowered.has_value());
  ASSERT_EQ(lowered->size(), 1u);
  const LoweredExchangePhase expected{{}, 1, 0, 0, 0};
  EXPECT_EQ((*lowered)[0], expected);
}

TEST(LowerExchanges, ShortTopologyFailsFirst) {
  // The topology is checked before the transfers. With one tile dropped from c600 the
  // too-few-tiles error wins, although transfer 3 → 3 of zero bytes is itself invalid; with the
  // full topology that transfer is reported.
  exchange::Topology short_topology = c600();
  short_topology.tiles.pop_back();
  const Schedule s = schedule_of(1472, {exchange_phase({transfer(7, 0, 3, 3)})}, {});
  EXPECT_EQ(lower(s, short_topology).error(), CompileError::graph("exchange topology has too few tiles"));
  EXPECT_EQ(lower(s).error(), CompileError::graph("invalid exchange transfer"));
}

TEST(LowerExchanges, SameTensorAndSizeFromOneSourceIsOneMulticast) {
  // Tensor 1, 64 bytes, from tile 5 to tiles 9 and 7 forms one group, and its destinations come
  // out sorted.
  const Schedule s = schedule_of(
      1472, {exchange_phase({transfer(1, 64, 5, 9, 0x50000), transfer(1, 64, 5, 7, 0x50040)})}, {home(1, 5, 0x60000)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().debug();
  const LoweredExchangeEpoch& epoch = only_epoch(*lowered);
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& g = epoch.groups[0];
  EXPECT_EQ(g.destinations, (std::vector<std::uint16_t>{7, 9}));
  EXPECT_EQ(g.source, 5);
  EXPECT_EQ(g.bytes, 64u);
  EXPECT_EQ(epoch.words, 16u);  // a multicast counts once
  EXPECT_EQ((*lowered)[0].words, 16u);
  // Two destinations use the multicast encoding (direction 3) even in the first class.
  bool found = false;
  for (const std::uint32_t w : g.sender_row) {
    if ((w & exchange::kSendMask) == exchange::kSendTag) {
      EXPECT_EQ(w & 7, 3u);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // The send address is tensor 1's home on tile 5, not anything taken from the transfers.
  EXPECT_EQ(send_address(g.sender_row), 0x60000u);
  // Receive addresses follow the sorted destinations: 7 gets 0x50040.
  EXPECT_EQ(g.receiver_rows[0][3] & 0x1FFF, 0x10u);
  EXPECT_EQ(g.receiver_rows[1][3] & 0x1FFF, 0x0u);
  // Three programs: the source tile and the two destination tiles.
  EXPECT_EQ(epoch.programs.size(), 3u);
}

TEST(LowerExchanges, PointToPointOnlyInTheFirstClass) {
  // Tensor 3 from tile 5 with 64 and 128 bytes: two groups that conflict on
  // tile 5. On a full tie the higher group index is coloured first.
  const Schedule s = schedule_of(
      1472, {exchange_phase({transfer(3, 64, 5, 7, 0x50000), transfer(3, 128, 5, 8, 0x50000)})},
      {home(3, 5, 0x60000)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().debug();
  const LoweredExchangeEpoch& epoch = only_epoch(*lowered);
  ASSERT_EQ(epoch.groups.size(), 2u);
  const LoweredExchangeGroup& first = epoch.groups[0];
  const LoweredExchangeGroup& second = epoch.groups[1];
  // Groups come out in class order, so the 128-byte group, coloured first, is emitted before the
  // 64-byte one.
  EXPECT_EQ(first.bytes, 128u);
  EXPECT_EQ(second.bytes, 64u);
  // First class: point-to-point, whose receiver selects the mux at cycle 112.
  EXPECT_EQ(first.receiver_rows[0][1], 0x641C0000u | c600()[5]);
  // Later class: multicast rows delayed by the longest first-class row + 1.
  const std::uint32_t h0 = std::max(cycles(first.sender_row), cycles(first.receiver_rows[0]));
  EXPECT_EQ(second.sender_row[1], 0x40A00000u | h0);
  EXPECT_EQ(second.receiver_rows[0][1], 0x40A00000u | h0);
  // The later receiver picks its source through an Xpic word that holds tile 5's c600 entry.
  EXPECT_EQ(exchange::word_kind(second.receiver_rows[0][2]), exchange::WordKind::Xpic);
  EXPECT_EQ(second.receiver_rows[0][2] & 0x1FFF, c600()[5]);
  const std::uint32_t h = std::max(cycles(second.sender_row), cycles(second.receiver_rows[0]));
  // The epoch horizon is the length of the last class, and every tile's composed program times out
  // to exactly h.
  EXPECT_EQ(epoch.horizon, h);
  for (const auto& [tile, words] : epoch.programs) {
    EXPECT_EQ(exchange::plan_event_cycles(words).value(), h) << "tile " << tile;
  }
}

TEST(LowerExchanges, ColouringPriority) {
  struct Case {
    const char* name;
    std::vector<ExchangeTransfer> transfers;
    std::vector<std::uint16_t> emitted_sources;
    std::vector<TensorId> emitted_tensors;
  };
  const Case cases[] = {
      // Equal saturation and degree: the lower source tile first, although
      // its tensor is the higher one.
      {"source before tensor", {transfer(1, 64, 6, 7, 0x50000), transfer(2, 64, 5, 7, 0x50100)}, {5, 6}, {2, 1}},
      {"lower tensor", {transfer(9, 64, 5, 7, 0x50000), transfer(3, 64, 5, 8, 0x50000)}, {5, 5}, {3, 9}},
      // The multicast from 9 has degree 2 and is coloured first; the other
      // two then share the second colour.
      {"degree before source",
       {transfer(1, 64, 9, 7, 0x50000), transfer(1, 64, 9, 8, 0x50000), transfer(2, 64, 5, 7, 0x50100),
        transfer(3, 64, 4, 8, 0x50100)},
       {9, 5, 4},
       {1, 2, 3}},
  };
  // Each sending tile gets a home at 0x60000 for the tensor it sends, so emission can find every
  // source address.
  for (const Case& c : cases) {
    std::vector<Allocation> homes;
    for (const ExchangeTransfer& t : c.transfers) homes.push_back(home(t.tensor, t.source, 0x60000));
    const Schedule s = schedule_of(1472, {exchange_phase(c.transfers)}, homes);
    const auto lowered = lower(s);
    ASSERT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error().debug();
    std::vector<std::uint16_t> sources;
    std::vector<TensorId> tensors;
    for (const LoweredExchangeGroup& g : only_epoch(*lowered).groups) {
      sources.push_back(g.source);
      tensors.push_back(g.tensor);
    }
    EXPECT_EQ(sources, c.emitted_sources) << c.name;
    EXPECT_EQ(tensors, c.emitted_tensors) << c.name;
  }
}

// A relay sends on a tensor its tile received in the same phase. It must run in a class after the
// one that delivers it, and it sends from the address it received into: the transfer's 0x50000, or
// the staging allocation at 0x50400.
TEST(LowerExchanges, RelaysRunAfterTheClassThatDelivers) {
  struct Case {
    const char* name;
    std::vector<ExchangeTransfer> transfers;
    std::vector<Allocation> extra;
    std::vector<std::uint16_t> emitted_sources;
    std::uint32_t relay_source_address;
  };
  const Case cases[] = {
      {"relay coloured second", {transfer(7, 64, 1, 2, 0x50000), transfer(7, 64, 2, 3, 0x50100)}, {}, {1, 2}, 0x50000},
      // The relay from 2 has the highest degree and takes colour 0, yet runs second.
      {"relay coloured first",
       {transfer(7, 64, 1, 2, 0x50000), transfer(7, 64, 2, 3, 0x50100), transfer(7, 64, 2, 4, 0x50100),
        transfer(8, 64, 5, 4, 0x50000)},
       {home(8, 5, 0x61000)},
       {1, 5, 2},
       0x50000},
      // Received into its staging allocation for this phase.
      {"relay from a staging allocation",
       {transfer(7, 64, 1, 2), transfer(7, 64, 2, 3, 0x50100)},
       {staging(7, 2, 0, 0x50400, 64, 0, 1)},
       {1, 2},
       0x50400},
  };
  for (const Case& c : cases) {
    // Only tile 1 holds a home of tensor 7, so tile 2 has the tensor only through the first
    // transfer.
    std::vector<Allocation> allocations{home(7, 1, 0x60000)};
    allocations.insert(allocations.end(), c.extra.begin(), c.extra.end());
    const Schedule s = schedule_of(1472, {exchange_phase(c.transfers)}, allocations);
    const auto lowered = lower(s);
    ASSERT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error().debug();
    const LoweredExchangeEpoch& epoch = only_epoch(*lowered);
    std::vector<std::uint16_t> sources;
    for (const LoweredExchangeGroup& g : epoch.groups) {
      sources.push_back(g.source);
      // The relay from tile 2 sends from where tile 2 received; the direct send from tile 1 uses
      // its home at 0x60000.
      if (g.source == 2) {
        EXPECT_EQ(send_address(g.sender_row), c.relay_source_address) << c.name;
      } else if (g.source == 1) {
        EXPECT_EQ(send_address(g.sender_row), 0x60000u) << c.name;
      }
    }
    EXPECT_EQ(sources, c.emitted_sources) << c.name;
  }
}

// Tile 2 sends tensor 7 but neither holds a home of it nor receives it in the phase. The message
// names phase 1 because the compute phase is phase 0, and it lists the unresolved tensor and tile
// pairs.
TEST(LowerExchanges, RelayWithoutDeliveryIsADependencyError) {
  const Schedule s = schedule_of(1472, {compute_phase(), exchange_phase({transfer(7, 64, 2, 3, 0x50100),
                                                                         transfer(9, 64, 4, 3, 0x50000)})},
                                 {home(7, 1, 0x60000), home(9, 4, 0x60000)});
  EXPECT_EQ(lower(s).error(),
            CompileError::graph(
                "exchange phase 1 staging dependencies contain a cycle or missing source: tensor 7 on tile 2"));
  // A cycle: 2 relays to 3 what 3 relays to 2.
  const Schedule cycle = schedule_of(
      1472, {exchange_phase({transfer(7, 64, 2, 3, 0x50100), transfer(7, 64, 3, 2, 0x50000)})}, {});
  // With no homes, tiles 2 and 3 each wait on the other, and both pairs are listed, tile 2 first.
  EXPECT_EQ(lower(cycle).error(),
            CompileError::graph("exchange phase 0 staging dependencies contain a cycle or missing source: tensor 7 "
                                "on tile 2, tensor 7 on tile 3"));
}

TEST(LowerExchanges, LiveStagedCopyIsPreferredToTheHome) {
  // Tile 2 receives tensor 7 in phase 0 into a copy live in phases 1 and 2,
  // and sends it on in phases 2 (from the copy) and 4 (from its home).
  const Schedule s = schedule_of(1472,
                                 {exchange_phase({transfer(7, 64, 1, 2)}), compute_phase(),
                                  exchange_phase({transfer(7, 64, 2, 3, 0x50000)}), compute_phase(),
                                  exchange_phase({transfer(7, 64, 2, 3, 0x50000)})},
                                 {home(7, 1, 0x60000), home(7, 2, 0x61000), staging(7, 2, 0, 0x50200, 64, 0, 3)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().debug();
  // One lowered entry per exchange phase, each keeping its schedule index: 0, 2 and 4.
  ASSERT_EQ(lowered->size(), 3u);
  EXPECT_EQ((*lowered)[0].phase, 0u);
  EXPECT_EQ((*lowered)[1].phase, 2u);
  EXPECT_EQ((*lowered)[2].phase, 4u);
  EXPECT_EQ(send_address((*lowered)[0].epochs[0].groups[0].sender_row), 0x60000u);
  EXPECT_EQ((*lowered)[0].epochs[0].groups[0].receiver_rows[0][3] & 0x1FFF, 0x80u);  // 0x50200
  // In phase 2 tile 2 sends from the staged copy at 0x50200; in phase 4 that copy is no longer
  // live, so tile 2 sends from its home at 0x61000.
  EXPECT_EQ(send_address((*lowered)[1].epochs[0].groups[0].sender_row), 0x50200u);
  EXPECT_EQ(send_address((*lowered)[2].epochs[0].groups[0].sender_row), 0x61000u);
}

TEST(LowerExchanges, EmissionErrors) {
  struct Case {
    const char* name;
    std::vector<ExchangeTransfer> transfers;
    std::vector<Allocation> allocations;
    CompileError error;
  };
  // The region cases add the size to the start. 0x57F00 + 0x200 ends at 0x58100, past the window
  // end 0x58000. 128 bytes from 0x50000 end at 0x50080, past the 64-byte staging range. With no
  // destination address and no staging allocation on tile 2, no receive address exists.
  const Case cases[] = {
      {"no receive address", {transfer(7, 64, 1, 2)}, {home(7, 1, 0x60000)},
       CompileError::memory("missing staging address for tensor 7 on tile 2")},
      {"size not whole words", {transfer(7, 6, 1, 2, 0x50000)}, {home(7, 1, 0x60000)},
       CompileError::graph("tensor 7 exchange size is not whole words")},
      // Send words keep only address AND 0xFFFFC: anything above would send other bytes.
      {"source above the send operand", {transfer(7, 64, 1, 2, 0x50000)}, {home(7, 1, 0x100000)},
       CompileError::exchange(ExchangeError::address(0x100000))},
      {"source far above", {transfer(7, 64, 1, 2, 0x50000)}, {home(7, 1, 0x7FFFFC)},
       CompileError::exchange(ExchangeError::address(0x7FFFFC))},
      {"source not aligned", {transfer(7, 64, 1, 2, 0x50000)}, {home(7, 1, 0x60002)},
       CompileError::exchange(ExchangeError::address(0x60002))},
      {"receive start outside the window", {transfer(7, 64, 1, 2, 0x58000)}, {home(7, 1, 0x60000)},
       CompileError::exchange(ExchangeError::address(0x58000))},
      {"receive region past the window", {transfer(7, 512, 1, 2, 0x57F00)}, {home(7, 1, 0x60000)},
       CompileError::memory("exchange receive region 0x57f00..0x58100 of tensor 7 on tile 2 passes the end of the "
                            "exchange window 0x58000")},
      {"receive region past its staging allocation", {transfer(7, 128, 1, 2)},
       {home(7, 1, 0x60000), staging(7, 2, 0, 0x50000, 64, 0, 1)},
       CompileError::memory("exchange receive region 0x50000..0x50080 of tensor 7 on tile 2 passes the end of its "
                            "staging allocation 0x50000..0x50040")},
  };
  for (const Case& c : cases) {
    const Schedule s = schedule_of(1472, {exchange_phase(c.transfers)}, c.allocations);
    const auto lowered = lower(s);
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name << ": " << lowered.error().debug();
  }
  // The edges are accepted: a source at 0xFFFFC, a region ending at 0x58000.
  const Schedule edge = schedule_of(1472, {exchange_phase({transfer(7, 256, 1, 2, 0x57F00)})}, {home(7, 1, 0xFFFFC)});
  // 0x57F00 + 256 = 0x58000 ends exactly at the window end, and 0xFFFFC is the highest source
  // address the send word keeps.
  const auto ok = lower(edge);
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  // The source 0xFFFFC survives encoding unchanged.
  EXPECT_EQ(send_address(only_epoch(*ok).groups[0].sender_row), 0xFFFFCu);
}

TEST(LowerExchanges, ErrorOrder) {
  // Each row has two faults; the one checked first is reported.
  struct Case {
    const char* name;
    std::vector<ExchangeTransfer> transfers;
    std::vector<Allocation> allocations;
    CompileError error;
  };
  // The reported fault follows the check order. Transfer validation covers the whole list before
  // any emission. Each group then checks size, receive address, word count (4 × 4149 bytes = 4149
  // words), source encoding, receive start and receive end. Receivers are taken in sorted
  // destination order, so tile 4's start at 0x58000 is reported before tile 9's region
  // 0x57F00..0x58100.
  const Case cases[] = {
      {"validation before emission", {transfer(7, 6, 1, 2, 0x50000), transfer(8, 64, 3, 3)}, {home(7, 1, 0x60000)},
       CompileError::graph("invalid exchange transfer")},
      {"size before receive address", {transfer(7, 6, 1, 2)}, {home(7, 1, 0x60000)},
       CompileError::graph("tensor 7 exchange size is not whole words")},
      {"receive address before source encoding", {transfer(7, 64, 1, 2)}, {home(7, 1, 0x100000)},
       CompileError::memory("missing staging address for tensor 7 on tile 2")},
      {"word count before source encoding", {transfer(7, 4 * 4149, 1, 2, 0x50000)}, {home(7, 1, 0x100000)},
       CompileError::exchange(ExchangeError::count(4149))},
      {"source encoding before receive encoding", {transfer(7, 64, 1, 2, 0x58000)}, {home(7, 1, 0x100000)},
       CompileError::exchange(ExchangeError::address(0x100000))},
      {"receive start before receive end", {transfer(7, 0x200, 1, 2, 0x58000)}, {home(7, 1, 0x60000)},
       CompileError::exchange(ExchangeError::address(0x58000))},
      {"receivers in destination order",
       {transfer(7, 0x200, 1, 9, 0x57F00), transfer(7, 0x200, 1, 4, 0x58000)}, {home(7, 1, 0x60000)},
       CompileError::exchange(ExchangeError::address(0x58000))},
  };
  for (const Case& c : cases) {
    const Schedule s = schedule_of(1472, {exchange_phase(c.transfers)}, c.allocations);
    const auto lowered = lower(s);
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name;
  }
}

TEST(ValidateTransfers, Cases) {
  struct Case {
    const char* name;
    std::vector<ExchangeTransfer> transfers;
    std::optional<CompileError> error;
  };
  // Per-transfer checks and the same-tensor-to-same-tile check run in list order; region overlap
  // per tile is checked only after the whole list. 0x50000 + 0x104 ends at 0x50104, past 0x50100,
  // so it overlaps, while + 0x100 only touches. 0xFFFFFFFC + 8 passes 2^32, while + 3 ends on the
  // last byte.
  const Case cases[] = {
      {"touching regions", {transfer(1, 0x100, 1, 2, 0x50000), transfer(2, 0x100, 1, 2, 0x50100)}, std::nullopt},
      {"overlapping regions", {transfer(1, 0x104, 1, 2, 0x50000), transfer(2, 0x100, 1, 2, 0x50100)},
       CompileError::memory("direct exchange staging regions overlap on one tile")},
      {"overlap found whatever the list order",
       {transfer(2, 0x100, 1, 2, 0x50100), transfer(3, 0x10, 4, 5, 0x50000), transfer(1, 0x104, 1, 2, 0x50000)},
       CompileError::memory("direct exchange staging regions overlap on one tile")},
      {"same regions on different tiles", {transfer(1, 0x104, 1, 2, 0x50000), transfer(2, 0x100, 1, 3, 0x50000)},
       std::nullopt},
      {"unaligned staging", {transfer(1, 4, 1, 2, 0x50002)},
       CompileError::graph("exchange staging address is not word aligned")},
      {"staging overflow", {transfer(1, 8, 1, 2, 0xFFFFFFFC)}, CompileError::memory("exchange staging address overflow")},
      {"staging up to the last byte", {transfer(1, 3, 1, 2, 0xFFFFFFFC)}, std::nullopt},
      {"endpoints equal", {transfer(1, 4, 2, 2)}, CompileError::graph("invalid exchange transfer")},
      {"no bytes", {transfer(1, 0, 1, 2)}, CompileError::graph("invalid exchange transfer")},
      {"one tensor twice to one tile", {transfer(1, 4, 1, 2), transfer(1, 8, 3, 2)},
       CompileError::graph("multiple sends target one tensor region in an epoch")},
      // Transfers are checked in list order before any overlap.
      {"per-transfer checks first",
       {transfer(1, 0x104, 1, 2, 0x50000), transfer(2, 0x100, 1, 2, 0x50100), transfer(3, 0, 1, 2)},
       CompileError::graph("invalid exchange transfer")},
      {"duplicate before a later misalignment",
       {transfer(1, 4, 1, 2), transfer(1, 4, 3, 2), transfer(2, 4, 1, 2, 0x50002)},
       CompileError::graph("multiple sends target one tensor region in an epoch")},
  };
  for (const Case& c : cases) {
    const auto r = validate_transfers(c.transfers);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
    }
  }
}

// The event lines without their timestamps.
std::vector<std::string> events_after(const std::vector<std::string>& lines) {
  // Cuts each line after its first space and the spaces that follow, so the line starts at its
  // level word.
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::size_t level = line.find_first_not_of(' ', line.find(' '));
    out.push_back(line.substr(level));
  }
  return out;
}

TEST(LowerExchanges, Events) {
  // Expected sender row for one 4-byte transfer from tile 46, whose home is at 0x60000; the send
  // word carries that address doubled.
  const Row sender{exchange::kEntryWord, 0x40A0005C, 0x78000002 | (0x60000u * 2), exchange::kReturnWord, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::vector<std::string> events;
  };
  std::vector<Case> cases;
  // With no exchange phase, only the summary line is logged, with phases=0.
  cases.push_back({"no exchange phase", {compute_phase(), compute_phase()},
                   {"INFO ipu_compiler: lowered exchange schedule phases=0 launches=0"}});
  cases.push_back({"an empty exchange phase", {compute_phase(), exchange_phase({})},
                   {"DEBUG ipu_compiler: composed exchange programs horizon=0 tile_rows=\"{}\"",
                    "INFO ipu_compiler: lowered exchange schedule phases=1 launches=0"}});
  // One transfer 46 -> 0 of one word: a point-to-point pair of rows.
  cases.push_back({"one transfer", {exchange_phase({transfer(7, 4, 46, 0, 0x50000)}), exchange_phase({})}, {}});
  // A case with no expected events is checked piece by piece below, because its receiver rows and
  // horizon are known only after lowering.
  for (Case& c : cases) {
    // Captures debug-level events of the ipu_compiler target for this iteration.
    log::testing::EventCapture events("ipu_compiler=debug");
    const Schedule s = schedule_of(1472, std::move(c.phases), {home(7, 46, 0x60000)});
    const auto lowered = lower(s);
    ASSERT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error().debug();
    const std::vector<std::string> lines = events.lines();
    if (!c.events.empty()) {
      EXPECT_EQ(events_after(lines), c.events) << c.name;
      continue;
    }
    const std::vector<std::string> got = events_after(lines);
    // Four lines: the group's rows, the composed programs of the first exchange phase, the empty
    // composition of the second, and the summary.
    ASSERT_EQ(got.size(), 4u) << c.name;
    const LoweredExchangeGroup& g = (*lowered)[0].epochs[0].groups[0];
    EXPECT_EQ(g.sender_row, sender);
    EXPECT_EQ(got[0], fmt::format("DEBUG ipu_compiler: lowered multicast rows source=46 destinations=\"[0]\" "
                                  "destination_addresses=\"[0x50000]\" sender=\"[{:#x}]\" receivers=\"[[{:#x}]]\"",
                                  fmt::join(sender, ", "), fmt::join(g.receiver_rows[0], ", ")))
        << c.name;
    const std::uint64_t h = (*lowered)[0].horizon;
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix; the tile rows after tile
    // 0's opening bracket are not compared. "{{" is fmt's escaped brace.
    EXPECT_EQ(got[1].rfind(fmt::format("DEBUG ipu_compiler: composed exchange programs horizon={} tile_rows=\"{{0: [", h),
                           0),
              0u)
        << got[1];
    EXPECT_EQ(got[2], "DEBUG ipu_compiler: composed exchange programs horizon=0 tile_rows=\"{}\"") << c.name;
    EXPECT_EQ(got[3], "INFO ipu_compiler: lowered exchange schedule phases=2 launches=1") << c.name;
  }
}

}  // namespace
}  // namespace ipu::compiler
