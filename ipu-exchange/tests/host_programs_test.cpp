/*
 * Checks that host-to-tile and tile-to-host transfers are split into packets and that their
 * programs, descriptors, request masks and wrapper programs come out as exact words. Most tests
 * run a table of cases and report the failing case's name or host+bytes. Rejected inputs are
 * expected to fail with host_packet, except operands beyond the send instruction's range, which
 * fail with a schedule error.
 */
#include "ipu/exchange/host_programs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ipu/exchange/topology.hpp"
#include "program_words.hpp"

namespace ipu::exchange {
namespace {

using Words = std::vector<std::uint32_t>;
using test::R;

// Reduces the chunks to their sizes so table cases compare only how the bytes were split.
std::vector<std::uint32_t> sizes(const std::vector<PacketChunk>& chunks) {
  std::vector<std::uint32_t> out;
  for (const PacketChunk& c : chunks) out.push_back(c.size);
  return out;
}

TEST(PlanHostToTile, FourKibibytesAsFourLargePackets) {
  // 4096 bytes from host 0 become four 1024-byte packets, and the window address and host offset
  // each advance by 1024 per packet.
  const auto chunks = plan_host_to_tile(5, 0x50000, 0, 4096);
  ASSERT_TRUE(chunks.has_value());
  const std::vector<PacketChunk> expected{
      {0xEC028200, 0x80000000, 0x50000, 0, 1024},
      {0xEC028220, 0x80000100, 0x50400, 1024, 1024},
      {0xEC028240, 0x80000200, 0x50800, 2048, 1024},
      {0xEC028260, 0x80000300, 0x50C00, 3072, 1024},
  };
  EXPECT_EQ(*chunks, expected);
  EXPECT_EQ(expected[1].words(), (std::array<std::uint32_t, 5>{0xEC028220, 0x80000100, 0x50400, 1024, 1024}));
}

TEST(PlanHostToTile, PacketsStopAtHostPageBoundaries) {
  // Host 4064 is 32 bytes short of 4096, so the chunks are 32, 64 and the remaining 4. The window
  // advances by the bytes already sent, reaching 0x50020 and then 0x50060.
  const auto chunks = plan_host_to_tile(5, 0x50000, 4064, 100);
  ASSERT_TRUE(chunks.has_value());
  const std::vector<PacketChunk> expected{
      {0xCC028200, 0x80003F88, 0x50000, 4064, 32},
      {0xEC028201, 0x80000401, 0x50020, 4096, 64},
      {0xCC028203, 0x80004101, 0x50060, 4160, 4},
  };
  EXPECT_EQ(*chunks, expected);
}

TEST(PlanHostToTile, PacketSizes) {
  struct Case {
    std::uint32_t tile, window, host, bytes;
    std::vector<std::uint32_t> sizes;
  };
  const Case cases[] = {
      // Small 32-byte packets until the host address is a multiple of 64.
      {4, 0x50000, 32, 200, {32, 128, 40}},
      // 4 mod 32 never reaches a multiple of 64: small packets, then the rest.
      {4, 0x50000, 4, 200, {32, 32, 32, 32, 32, 40}},
      {4, 0x50000, 0, 60, {60}},
      {4, 0x50000, 0, 64, {64}},
      {4, 0x50000, 0, 1088, {1024, 64}},
      // Only a packet's start must lie in the window.
      {5, 0x53FE0, 0, 64, {64}},
      {2047, 0x50000, 0, 4, {4}},
  };
  for (const Case& c : cases) {
    const auto chunks = plan_host_to_tile(c.tile, c.window, c.host, c.bytes);
    ASSERT_TRUE(chunks.has_value()) << c.host << "+" << c.bytes;
    EXPECT_EQ(sizes(*chunks), c.sizes) << c.host << "+" << c.bytes;
  }
}

TEST(PlanHostToTile, Rejections) {
  struct Case {
    const char* name;
    std::uint32_t tile, window, host, bytes;
  };
  const Case cases[] = {
      {"no bytes", 5, 0x50000, 0, 0},
      {"window not 32-aligned", 5, 0x50010, 0, 64},
      {"host not word aligned", 5, 0x50000, 2, 64},
      {"bytes not whole words", 5, 0x50000, 0, 6},
      {"tile not encodable", 4096, 0x50000, 0, 64},
      // The tile field would reach the last-packet marker bit.
      {"tile collides with the marker", 2048, 0x50000, 0, 64},
      {"window past the packet range", 5, 0x54000, 0, 64},
      {"window below the packet range", 5, 0x4FFE0, 0, 64},
      // A 4-byte packet leaves the next window off its 32-byte grid.
      {"window off the grid", 5, 0x50000, 4092, 8},
      {"host field too large", 5, 0x50000, 0x20000004, 4},
      {"host address overflow", 5, 0x50000, 0xFFFFFFC0, 64},
  };
  for (const Case& c : cases) {
    const auto r = plan_host_to_tile(c.tile, c.window, c.host, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ExchangeError::host_packet()) << c.name;
  }
}

TEST(PlanTileToHost, PacketsOfAtMost256Bytes) {
  // 1000 bytes split as 256 * 3 + 192 + 40. The last chunk starts at 0x60000 + 960 = 0x603C0.
  const auto chunks = plan_tile_to_host(5, 0x60000, 0, 1000);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(sizes(*chunks), (std::vector<std::uint32_t>{256, 256, 256, 192, 40}));
  EXPECT_EQ((*chunks)[0], (PacketChunk{0xA0028000, 0x80000004, 0x60000, 0, 256}));
  EXPECT_EQ((*chunks)[4], (PacketChunk{0x80028000, 0x8000000A | (240u << 4), 0x603C0, 960, 40}));
  const auto even = plan_tile_to_host(4, 0x60000, 4, 36);
  ASSERT_TRUE(even.has_value());
  // Tile 4 with 36 bytes from host 4 yields a single packet.
  EXPECT_EQ(*even, (std::vector<PacketChunk>{{0x80020000, 9 | (1u << 4), 0x60000, 4, 36}}));
}

TEST(PlanTileToHost, Rejections) {
  struct Case {
    const char* name;
    std::uint32_t tile, address, host, bytes;
  };
  const Case cases[] = {
      {"no bytes", 5, 0x60000, 0, 0},
      {"tile address not word aligned", 5, 0x60002, 0, 64},
      {"host not word aligned", 5, 0x60000, 2, 64},
      {"bytes not whole words", 5, 0x60000, 0, 6},
      {"tile not encodable", 4096, 0x60000, 0, 64},
      {"tile collides with the marker", 2048, 0x60000, 0, 64},
      {"tile address overflow", 5, 0xFFFFFFC0, 0, 128},
      {"host field too large", 5, 0x60000, 0x20000004, 4},
  };
  for (const Case& c : cases) {
    const auto r = plan_tile_to_host(c.tile, c.address, c.host, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ExchangeError::host_packet()) << c.name;
  }
}

TEST(HostToTileTarget, ProgramAndDescriptors) {
  const auto p = assemble_host_to_tile_target_program(5, 0x50000, 0, 4096, 0x50008);
  ASSERT_TRUE(p.has_value());
  // The four-packet program has three repeated 0x70200003 words, while the one-packet program
  // below has none.
  EXPECT_EQ(p->program, (Words{0x19800400, 0x438080A6, 0x782A0013, 0x70200003, 0x70200003, 0x70200003, 0x41800000, R}));
  // Every packet but the last loses the last-packet marker bits.
  EXPECT_EQ(p->descriptors, (Words{0xE0028200, 0x80000000, 0xE0028220, 0x80000100, 0xE0028240, 0x80000200,
                                   0xEC028260, 0x80000300}));
  const auto one = assemble_host_to_tile_target_program(5, 0x50000, 0, 64, 0x50008);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->program, (Words{0x19800010, 0x438080A6, 0x782A0013, 0x41800000, R}));
}

TEST(HostToTileTarget, Rejections) {
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50000, 0, 0, 0x50008).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50000, 0, 64, 0x50004).error(), ExchangeError::host_packet());
  // The descriptor address 0x100000 is past the operand range, but 0xFFFF8 just below it is
  // accepted.
  EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50000, 0, 64, 0x100000).error(),
            ExchangeError::schedule("send instruction operand"));
  EXPECT_TRUE(assemble_host_to_tile_target_program(5, 0x50000, 0, 64, 0xFFFF8).has_value());
}

TEST(TileToHostTarget, ProgramAndDescriptors) {
  const auto p = assemble_tile_to_host_target_program(5, 0x60000, 0, 100, 0x50008, 0x50160);
  ASSERT_TRUE(p.has_value());
  // 100 bytes produce descriptor pairs for two data chunks followed by a third pair ending at
  // 0x80000000.
  EXPECT_EQ(p->descriptors,
            (Words{0xA0028000, 0x80000001, 0x80028000, 0x80000109, 0xCC02820B, 0x80000000}));
  EXPECT_EQ(p->program, (Words{0x19800001, 0x438080A6, 0x782A0013, 0x79EC0003, 0x782A0023, 0x790C0083, 0x40A00001,
                               0x782A0033, 0x41800000, R}));
}

TEST(TileToHostTarget, Rejections) {
  struct Case {
    const char* name;
    std::uint32_t tile, address, host, bytes, descriptor, completion;
    ExchangeError error;
  };
  const Case cases[] = {
      {"bad slice", 5, 0x60000, 0, 0, 0x50008, 0x50160, ExchangeError::host_packet()},
      {"descriptor not 8-aligned", 5, 0x60000, 0, 64, 0x5000C, 0x50160, ExchangeError::host_packet()},
      {"descriptor words past 32 bits", 5, 0x60000, 0, 64, 0xFFFFFFF8, 0x50160, ExchangeError::host_packet()},
      {"completion window off grid", 5, 0x60000, 0, 64, 0x50008, 0x50170, ExchangeError::host_packet()},
      {"completion window out of range", 5, 0x60000, 0, 64, 0x50008, 0x54000, ExchangeError::host_packet()},
      {"descriptor beyond send operand", 5, 0x60000, 0, 64, 0x100000, 0x50160,
       ExchangeError::schedule("send instruction operand")},
      {"tile address beyond send operand", 5, 0x100000, 0, 64, 0x50008, 0x50160,
       ExchangeError::schedule("send instruction operand")},
  };
  for (const Case& c : cases) {
    const auto r = assemble_tile_to_host_target_program(c.tile, c.address, c.host, c.bytes, c.descriptor,
                                                        c.completion);
    ASSERT_FALSE(r.has_value()) << c.name;
    // debug() prints the actual error when it differs from the expected one.
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
}

TEST(HostXreq, MasksAndProgram) {
  struct Case {
    std::uint32_t tile;
    std::array<std::uint32_t, 2> mask;
  };
  // Each case pins the single bit set across the two mask words, including the ends of both words.
  const Case cases[] = {
      {1409, {0, 1u << 20}},  // row position 22, pair bit 0
      {2, {2, 0}},            // row 0, pair bit 1
      {0, {1, 0}},
      {767, {1u << 23, 0}},   // row 11, pair bit 1: last bit of the first word
      {768, {0, 1}},          // row 12, pair bit 0: first bit of the second word
      {1791, {0, 1u << 31}},  // row 27, pair bit 1: last encodable bit
  };
  for (const Case& c : cases) {
    const auto p = assemble_host_xreq_program(c.tile, 0x50000);
    ASSERT_TRUE(p.has_value()) << c.tile;
    EXPECT_EQ(p->tile_mask, c.mask) << c.tile;
    EXPECT_EQ(p->program, (Words{0x782A0003, R}));
  }
  // From tile 1792 the mask bit would wrap onto another tile's bit.
  EXPECT_EQ(assemble_host_xreq_program(1792, 0x50000).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_xreq_program(4096, 0x50000).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_xreq_program(5, 0x50004).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_xreq_program(5, 0x100000).error(), ExchangeError::schedule("send instruction operand"));
  // Every C600 tile is accepted and gets a mask of exactly one bit.
  const Topology c600 = Topology::c600();
  // Iterates the table's physical ids, so each call receives a physical tile number rather than a
  // logical index.
  for (const PhysicalTile t : c600.tiles) {
    const auto p = assemble_host_xreq_program(t, 0x50000);
    ASSERT_TRUE(p.has_value()) << t;
    EXPECT_EQ(__builtin_popcount(p->tile_mask[0]) + __builtin_popcount(p->tile_mask[1]), 1) << t;
  }
}

TEST(WrapHostOperation, TargetAndRequestWrappers) {
  const Words program{0x41800000, R};
  // The program sits between a prefix that carries the tile and a fixed tail. An empty program or
  // one without its final word is rejected, and so is tile 4096.
  EXPECT_EQ(wrap_host_target_operation(5, program).value(),
            (Words{0x19800605, 0x438080A0, 0x41800007, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, R}));
  // Only the column bits of the tile (parity and column pair) are kept.
  EXPECT_EQ(wrap_host_xreq_operation(0x7FF, program).value(),
            (Words{0x1980063D, 0x438080A0, 0x4180000F, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, R}));
  const Words no_return{0x41800000};
  EXPECT_EQ(wrap_host_target_operation(5, no_return).error(), ExchangeError::schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(5, Words{}).error(), ExchangeError::schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(4096, program).error(), ExchangeError::host_packet());
}

TEST(WrapHostOperation, Combined) {
  const Words program{0x19800100, 0x438080A6, 0x782A0013, 0x41800000, R};
  // The expected words show the input's first two words, an added 0x782A0003, then the rest of the
  // input minus its last word, closed by the same tail as the target wrapper.
  EXPECT_EQ(wrap_combined_host_operation(5, program, 0x50000).value(),
            (Words{0x19800605, 0x438080A0, 0x4180000F, 0x19800100, 0x438080A6, 0x782A0003, 0x782A0013, 0x41800000,
                   0x41800007, 0x19800640, 0x438080A0, R}));
  struct Case {
    const char* name;
    Words program;
    std::uint32_t tile, request;
    ExchangeError error;
  };
  // The first case has only two words, so it lacks the prefix the wrapper needs, and each case
  // must fail with the listed error.
  const Case cases[] = {
      {"two words", Words{0x41800000, R}, 5, 0x50000, ExchangeError::schedule("local host operation prefix")},
      {"request not 8-aligned", program, 5, 0x50004, ExchangeError::schedule("local host operation prefix")},
      {"no return", Words{1, 2, 3}, 5, 0x50000, ExchangeError::schedule("local host operation return")},
      {"tile", program, 4096, 0x50000, ExchangeError::host_packet()},
      {"request beyond operand", program, 5, 0x100000, ExchangeError::schedule("send instruction operand")},
  };
  for (const Case& c : cases) {
    const auto r = wrap_combined_host_operation(c.tile, c.program, c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ipu::exchange
