/*
 * Tests the c600 logical-to-physical table, the bit fields of a physical tile id, time_to_mux and
 * direction for tile pairs, the classification and cycle cost of program words, and
 * ExchangeError's rendered texts. The timing bounds checked here (-78 to 112) are the same offsets
 * the encoder tests search for, and word_cycles supplies the per-word costs that plan_event_cycles
 * sums.
 */
#include "ipu/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ipu::exchange {
namespace {

TEST(Topology, C600IsAPermutationOfAllPhysicalIds) {
  const Topology t = Topology::c600();
  ASSERT_EQ(t.size(), 1472u);
  std::vector<PhysicalTile> sorted = t.tiles;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, each position must equal its index, which proves every physical id 0..1471
  // appears exactly once.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
}

TEST(Topology, C600KnownEntries) {
  const Topology t = Topology::c600();
  struct Case {
    std::uint16_t logical;
    PhysicalTile physical;
  };
  // Logical 46 maps to physical 1409, the sender id the encoder tests rely on.
  const Case cases[] = {{0, 0},       {1, 2},       {2, 64},      {3, 66},      {4, 128},    {5, 130},
                        {44, 1408},   {45, 1410},   {46, 1409},   {47, 1411},   {1470, 61},  {1471, 63}};
  for (const Case& c : cases) EXPECT_EQ(t[c.logical], c.physical) << "logical " << c.logical;
}

TEST(Topology, PhysicalLookupRejectsOutOfRangeTile) {
  const Topology t = Topology::c600();
  EXPECT_EQ(t.physical(1471).value(), 63);
  ASSERT_FALSE(t.physical(1472).has_value());
  EXPECT_EQ(t.physical(1472).error(), ExchangeError::tile(1472));
  EXPECT_EQ(t.physical(1472).error().to_string(), "logical tile 1472 is out of range");
}

TEST(Topology, TileIdFields) {
  // Row position 22, column pair 11 (side 1, low pair 3), pair bit 0, column parity 1.
  const std::uint32_t p = (22u << 6) | (11u << 2) | (0u << 1) | 1u;
  EXPECT_EQ(column_parity(p), 1u);
  EXPECT_EQ(pair_bit(p), 0u);
  EXPECT_EQ(column_pair(p), 11u);
  EXPECT_EQ(side(p), 1u);
  EXPECT_EQ(low_column_pair(p), 3u);
  EXPECT_EQ(row_position(p), 22u);
}

TEST(Timing, KnownPairs) {
  struct Case {
    std::uint32_t sender, receiver;
    std::int32_t time;
    std::uint32_t dir;  // 0: not checked
  };
  const Case cases[] = {
      {0, 2, -28, 0},    {2, 0, -29, 0},     {0, 1471, -72, 0}, {1471, 0, 31, 0},
      {700, 33, 6, 0},   {0, 1409, -69, 1},  {1409, 0, 19, 2},  {613, 260, 50, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.time) << c.sender << " -> " << c.receiver;
    if (c.dir != 0) {
      EXPECT_EQ(direction(c.sender, c.receiver), c.dir) << c.sender << " -> " << c.receiver;
    }
  }
}

TEST(Timing, AllDistinctC600PairsLieInTheDocumentedRange) {
  const Topology t = Topology::c600();
  // The bounds start outside any possible value, so the first pair replaces both.
  std::int32_t lo = 1000, hi = -1000;
  // Checks all 1472 * 1471 ordered pairs of distinct tiles; every direction must be 1 or 2.
  for (const PhysicalTile s : t.tiles) {
    for (const PhysicalTile r : t.tiles) {
      if (s == r) continue;
      const std::int32_t v = time_to_mux(s, r);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      const std::uint32_t d = direction(s, r);
      ASSERT_TRUE(d == 1 || d == 2);
    }
  }
  EXPECT_EQ(lo, -78);
  EXPECT_EQ(hi, 112);
}

TEST(Words, KindsAreClassifiedInOrder) {
  struct Case {
    std::uint32_t word;
    WordKind kind;
    std::uint32_t cycles;
  };
  // Delay, PIC and send words cost their field plus one, for example 0x40A7FFFF giving 0x80000 and
  // PIC 127 giving 128. A continuation costs 1 + low + 64 * high, so fields 63 and 63 give 4096
  // and high 1 gives 65. Entry, return and other words cost nothing.
  const Case cases[] = {
      {0x41800003, WordKind::Entry, 0},
      {0x43A00000, WordKind::Return, 0},
      {0x40A00000, WordKind::Delay, 1},
      {0x40A7FFFF, WordKind::Delay, 0x80000},
      {0x60000000 | (127u << 19) | 0x14000 | 5, WordKind::Pic, 128},
      {0x641C0000, WordKind::Xpic, 113},
      {0x70000003 | (63u << 21) | (63u << 14), WordKind::ContinuationSend, 4096},
      {0x70000001 | (1u << 14), WordKind::ContinuationSend, 65},
      {0x78000003, WordKind::Send, 1},
      {0x78000000 | (63u << 21), WordKind::Send, 64},
      {0x19800000, WordKind::Other, 0},
      {0x438080A0, WordKind::Other, 0},
      {0, WordKind::Other, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_kind(c.word), c.kind) << std::hex << c.word;
    EXPECT_EQ(word_cycles(c.word), c.cycles) << std::hex << c.word;
  }
}

TEST(Words, PlanEventCycles) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint32_t cycles;
  };
  // An empty list times to 0. 8191 full delay words give 4294443008 cycles, which still fits in 32
  // bits.
  const Case cases[] = {
      {{0x41800003, 0x40A00009, 0x43A00000}, 10},
      {{0x78000003}, 1},
      {{0x70000003 | (63u << 21) | (63u << 14)}, 4096},
      {{0x641C0000}, 113},
      {{0x60000000 | (127u << 19)}, 128},
      {{}, 0},
      {std::vector<std::uint32_t>(8191, 0x40A7FFFF), 4294443008u},
  };
  for (const Case& c : cases) {
    const auto r = plan_event_cycles(c.words);
    ASSERT_TRUE(r.has_value()) << c.words.size();
    EXPECT_EQ(*r, c.cycles);
  }
  // 8192 full delay words would total 2^32, one past the largest 32-bit value, so the sum fails
  // instead of wrapping.
  const std::vector<std::uint32_t> overflow(8192, 0x40A7FFFF);
  const auto r = plan_event_cycles(overflow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ExchangeError::schedule("plan event horizon overflow"));
  EXPECT_EQ(r.error().to_string(), "exchange schedule is not encodable: plan event horizon overflow");
}

TEST(ExchangeError, TextsAndDebugRenderings) {
  struct Case {
    ExchangeError error;
    const char* text;
    const char* debug;
  };
  // The text prints an address in hex while debug prints it in decimal: 0x50002 is 327682.
  const Case cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x50002), "tile address 0x50002 is not encodable", "Address(327682)"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace ipu::exchange
