/*
 * Tests bootloader extraction from an ELF, the framing of tile images, and full application loads
 * on a simulated device. Load tests check that every tile ends up holding its image and that the
 * exchange registers are restored afterwards. They also check that the transport buffer is
 * detached and unpinned, that the loader writes the expected HSP marks, and that each error names
 * the failing tile or limit. The restore and release checks also run after a failed load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ipu/driver/loader.hpp"
#include "ipu/support/testing/events.hpp"
#include "sim_fixture.hpp"

namespace ipu::driver {
namespace {

using sim::ElfSegment;
using sim::ElfSpec;
using test::SimRig;

// A deterministic pattern: byte i is seed + 13 * i modulo 256.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// 0x4C000 is the address at which extract_bootloader looks for its segment; segments elsewhere are
// ignored.
ElfSegment load_segment(std::vector<std::uint8_t> data, std::uint64_t address = 0x4C000) {
  ElfSegment s;
  s.address = address;
  s.bytes = std::move(data);
  return s;
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is cast first because a promoted int shifted left by 24 overflows for bytes of
  // 0x80 and above.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Exactly one load segment at 0x4C000 with nonzero memory size must exist. Its file bytes are
// zero-padded to a multiple of 1024, up to the 4096-byte descriptor area: 1 byte gives 1024, 1025
// gives 2048, and 4097 fails. In each success case the chosen segment is the last one listed.
TEST(Bootloader, TakesTheOneLoadSegmentAndPadsItToWholeKilobytes) {
  struct Case {
    std::string name;
    ElfSpec elf;
    std::size_t padded;  // 0: an error is expected
    std::string error;
  };
  ElfSegment empty_file = load_segment({});
  empty_file.memory_size = 64;
  ElfSegment no_memory = load_segment(bytes(16, 1));
  no_memory.memory_size = 0;
  ElfSegment note_at_base = load_segment(bytes(8, 9));
  // A note segment at the base address is skipped because only load segments count.
  note_at_base.type = 4;  // PT_NOTE
  ElfSegment past_end = load_segment(bytes(16, 1));
  past_end.file_offset = 4000;
  ElfSegment wrapping = load_segment(bytes(16, 1));
  // Offset plus 16 wraps past 2^64, so the bounds check must not add before comparing against the
  // 136-byte file.
  wrapping.file_offset = ~std::uint64_t{0} - 7;
  const Case cases[] = {
      {"one byte", {false, false, {load_segment(bytes(1, 5))}}, 1024, ""},
      {"exactly the descriptor area", {false, false, {load_segment(bytes(4096, 5))}}, 4096, ""},
      {"one byte over", {false, false, {load_segment(bytes(4097, 5))}}, 0,
       "invalid device data: bootloader exceeds descriptor area"},
      {"1025 bytes", {false, false, {load_segment(bytes(1025, 5))}}, 2048, ""},
      {"big-endian", {true, false, {load_segment(bytes(300, 5))}}, 1024, ""},
      {"32-bit", {false, true, {load_segment(bytes(300, 5))}}, 1024, ""},
      {"other segments ignored",
       {false, false, {note_at_base, load_segment(bytes(64, 2), 0x60000), no_memory, load_segment(bytes(300, 5))}},
       1024, ""},
      {"memory but no file bytes", {false, false, {empty_file}}, 0, "invalid device data: empty bootloader segment"},
      {"no segment at the base", {false, false, {no_memory, load_segment(bytes(64, 2), 0x60000)}}, 0,
       "invalid device data: missing bootloader segment"},
      {"two segments at the base", {false, false, {load_segment(bytes(64, 2)), load_segment(bytes(64, 3))}}, 0,
       "invalid device data: multiple bootloader load segments"},
      {"data past the file end", {false, false, {past_end}}, 0,
       "ELF error: bootloader segment data 0xfa0..+16 lies outside the 136-byte file"},
      {"offset that wraps", {false, false, {wrapping}}, 0,
       "ELF error: bootloader segment data 0xfffffffffffffff8..+16 lies outside the 136-byte file"},
  };
  for (const Case& c : cases) {
    const auto elf = sim::build_elf(c.elf);
    const auto extracted = extract_bootloader(elf);
    if (c.padded == 0) {
      ASSERT_FALSE(extracted.has_value()) << c.name;
      EXPECT_EQ(extracted.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(extracted.has_value()) << c.name << ": " << extracted.error().to_string();
    const std::vector<std::uint8_t>& file = c.elf.segments.back().bytes;
    ASSERT_EQ(extracted->size(), c.padded) << c.name;
    EXPECT_TRUE(std::equal(file.begin(), file.end(), extracted->begin())) << c.name;
    EXPECT_TRUE(std::all_of(extracted->begin() + static_cast<std::ptrdiff_t>(file.size()), extracted->end(),
                            [](std::uint8_t b) { return b == 0; }))
        << c.name;
  }
  const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'e', 'l', 'f'};
  EXPECT_EQ(extract_bootloader(text).error().to_string(), "ELF error: not an ELF object");
}

// Each 1024-byte frame holds a 16-byte header, 992 payload bytes and 16 bytes of 0xFF. The header
// carries the frame index, the tile number, 0x08000000 on the last frame only, and zero. 992 bytes
// fill one frame; 993 need two, and the second carries one byte followed by zeros.
TEST(Framing, FramesCarryIndexTileLastFlagPayloadAndTrailer) {
  EXPECT_EQ(frame_tile(3, {}).error().to_string(), "invalid device data: cannot frame empty tile image");

  const auto exact = frame_tile(7, bytes(992, 1)).value();
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(u32_at(exact, 8), 0x08000000u);

  const auto image = bytes(993, 1);
  const auto frames = frame_tile(0x5A1, image).value();
  ASSERT_EQ(frames.size(), 2048u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::span<const std::uint8_t> f(frames.data() + 1024 * i, 1024);
    EXPECT_EQ(u32_at(f, 0), i);
    EXPECT_EQ(u32_at(f, 4), 0x5A1u);
    EXPECT_EQ(u32_at(f, 8), i == 1 ? 0x08000000u : 0u);
    EXPECT_EQ(u32_at(f, 12), 0u);
    EXPECT_TRUE(std::all_of(f.begin() + 1008, f.end(), [](std::uint8_t b) { return b == 0xFF; }));
  }
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 992, frames.begin() + 16));
  EXPECT_EQ(frames[1024 + 16], image[992]);
  EXPECT_TRUE(std::all_of(frames.begin() + 1024 + 17, frames.begin() + 1024 + 1008, [](std::uint8_t b) { return b == 0; }));
}

// Every loaded tile holds its image from 0x4C010, zero-padded to 16,692 bytes.
void expect_tiles_hold_their_images(sim::SimulatedDevice& sim, const package::Application& app) {
  for (const package::TileImage& tile : app.tiles) {
    std::vector<std::uint8_t> expected = app.tile_image(tile.physical_tile).value();
    // Stored bytes are compared over at least 16692 bytes, so memory past a short image must read
    // zero.
    expected.resize(std::max<std::size_t>(expected.size(), 16692), 0);
    const auto stored = sim.memory().read_bytes(tile.physical_tile, 0x4C010, static_cast<std::uint32_t>(expected.size()));
    ASSERT_EQ(stored, expected) << "tile " << tile.physical_tile;
  }
}

// Register 0x2000 and both guard groups must hold their configured values again, whether the load
// succeeded or failed after parking them.
void expect_exchange_registers_restored(const sim::SimulatedDevice& sim) {
  EXPECT_EQ(sim.peek(0x2000), sim::kConfiguredExchangeControl);
  for (const std::uint32_t offset : ExchangeBufferGuard::group_a()) EXPECT_EQ(sim.peek(offset), 0x00000002u) << offset;
  for (const std::uint32_t offset : ExchangeBufferGuard::group_b()) EXPECT_EQ(sim.peek(offset), 0x0020820Au) << offset;
}

TEST(Loader, LoadsSixtyFourTilesAndRestoresTheExchangeRegisters) {
  // Images of 40,000 bytes: several frames and a short last one.
  const package::Application app = sim::echo_application({.tiles = 64, .image_bytes = 40000 - 16});
  SimRig rig(app);
  const Device& device = rig.open();
  log::testing::EventCapture events("debug");
  const Loader loader = Loader::create(device, sim::bootloader_elf(2048)).value();
  const auto loaded = loader.load(app, 23);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
  expect_tiles_hold_their_images(rig.sim, app);
  expect_exchange_registers_restored(rig.sim);
  // The transport buffer is detached and unmapped; only the device remains.
  const sim::Ledger ledger = rig.sim.ledger();
  EXPECT_TRUE(ledger.attached_buffers.empty());
  EXPECT_TRUE(ledger.pinned_lengths.empty());
  EXPECT_TRUE(events.has("loading application", "tile_count=64 final_mark=23"));
  EXPECT_TRUE(events.has("installing secondary bootloader", "tile_count=64 bootloader_bytes=2048"));
  EXPECT_TRUE(events.has("submitting application tile batch",
                         "batch=0 first_tile=0 transport_bytes=" + std::to_string(4096 + 64 * 41 * 1024)));
  EXPECT_TRUE(events.has("application loaded and initial synchronization completed", "tile_count=64"));
}

// 1472 tiles make 23 batches of 64. Each batch writes a mark, followed by a sentinel and a final
// mark: 25 writes, the last of them 23.
TEST(Loader, FullDeviceLoadRunsTwentyThreeBatchesAndMarksTheirCount) {
  const package::Application app = sim::echo_application({.tiles = 1472, .startup_mark = 0});
  SimRig rig(app);
  const Device& device = rig.open();
  const Loader loader = Loader::create(device, sim::bootloader_elf(4096)).value();
  const auto loaded = loader.load(app, 0);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
  EXPECT_EQ(rig.sim.loaded_tile_count(), 1472u);
  const auto& marks = rig.sim.mark_writes();
  ASSERT_EQ(marks.size(), 25u);  // 23 batches, the sentinel, the final mark
  EXPECT_EQ(marks.back().mark, 23u);
  expect_tiles_hold_their_images(rig.sim, app);
}

TEST(Loader, RejectsTileCountsThatAreNotCompleteBatches) {
  // 1500 and 63 are not multiples of 64. 2112 is 33 whole batches and is still rejected, so the
  // count is also bounded above. No mark is written before the rejection.
  for (const std::uint32_t tiles : {1500u, 2112u, 63u}) {
    const package::Application app = sim::echo_application({.tiles = tiles});
    SimRig rig(app);
    const Loader loader = Loader::create(rig.open(), sim::bootloader_elf()).value();
    EXPECT_EQ(loader.load(app, 23).error().to_string(), "invalid device data: tile count is not complete loader batches")
        << tiles;
    EXPECT_TRUE(rig.sim.mark_writes().empty());
  }
}

TEST(Loader, ImageErrorsNameTheTile) {
  struct Case {
    std::string name;
    std::function<void(package::Application&)> edit;
    std::string error;
    bool parked;  // failed after the exchange registers were parked
  };
  // Tile images must start at 0x4C010, and the error prints the observed start in decimal (311296
  // is 0x4C000). A segment filling up to 0xE8000 on every tile overflows one batch's transport. A
  // duplicate physical tile fails package validation before the exchange registers are parked.
  const Case cases[] = {
      {"image begins at the bootloader segment",
       [](package::Application& app) { app.tiles[5].segments[0].address = 0x4C000; },
       "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010", true},
      {"image without segments", [](package::Application& app) { app.tiles[9].segments.clear(); },
       "invalid device data: tile 9 begins at None, not secondary-loader address 0x4c010", true},
      {"images too large for one batch",
       [](package::Application& app) {
         const std::uint64_t big = app.add_blob(std::vector<std::uint8_t>(0xE8000 - 0x4C020, 1));
         for (package::TileImage& tile : app.tiles)
           tile.segments.push_back({big, 0, 0x4C020, 0xE8000 - 0x4C020, 0xE8000 - 0x4C020, 5});
       },
       "invalid device data: tile batch exceeds transport", true},
      {"invalid application", [](package::Application& app) { app.tiles[3].physical_tile = 4; },
       "package error: invalid package: duplicate physical tile 4", false},
  };
  for (const Case& c : cases) {
    package::Application app = sim::echo_application({});
    c.edit(app);
    SimRig rig(app);
    const Loader loader = Loader::create(rig.open(), sim::bootloader_elf()).value();
    EXPECT_EQ(loader.load(app, 23).error().to_string(), c.error) << c.name;
    if (c.parked) expect_exchange_registers_restored(rig.sim);
    // Whatever the failure, no host buffer may stay attached or pinned.
    EXPECT_TRUE(rig.sim.ledger().attached_buffers.empty()) << c.name;
    EXPECT_TRUE(rig.sim.ledger().pinned_lengths.empty()) << c.name;
  }
}

TEST(Loader, FinalMarkOutOfRange) {
  const package::Application app = sim::echo_application({});
  SimRig rig(app);
  const Loader loader = Loader::create(rig.open(), sim::bootloader_elf()).value();
  // 0x10000 exceeds the 16-bit mark range. The error comes after parking, so the registers must
  // still be restored.
  EXPECT_EQ(loader.load(app, 0x10000).error().to_string(), "invalid device data: HSP mark out of range");
  expect_exchange_registers_restored(rig.sim);
}

}  // namespace
}  // namespace ipu::driver
