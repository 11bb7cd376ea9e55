/*
 * Unit tests of Application: blob deduplication by digest, the default and cloned state, the
 * checks validate() makes and the order it makes them in, how tile_image rebuilds a tile's memory
 * from its segments, and how PackageError renders. Most tests start from small_application() and
 * apply one edit, so each case isolates a single rule. The table-driven suites give each case a
 * name that gtest prints and uses as the test name.
 */
#include "ipu/package/application.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace ipu::package {
namespace {

using test::random_bytes;
using test::small_application;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// add_blob returns the index of the blob holding the same bytes if one exists; only new content
// appends a blob and an index entry, so three adds here leave two blobs.
TEST(BlobStore, SameBytesShareOneBlob) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({4, 5}), 1u);
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  ASSERT_EQ(app.blobs.size(), 2u);
  EXPECT_EQ(app.blobs[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(app.blobs[0].digest, Sha256::digest(app.blobs[0].bytes));
  EXPECT_EQ(app.blob_index.size(), 2u);
}

// Zero bytes form a valid blob with a digest of their own, and adding them again finds that digest
// instead of appending.
TEST(BlobStore, EmptyBlobIsHashedAsNothing) {
  Application app;
  EXPECT_EQ(app.add_blob({}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_TRUE(app.blobs[0].bytes.empty());
  EXPECT_EQ(to_hex(app.blobs[0].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(app.add_blob({}), 0u);
}

// Default construction gives the label "0.1.0", which the digest test also hashes, and leaves
// every list and the host exchange empty or zero.
TEST(Application, DefaultIsEmptyWithVersionLabel) {
  const Application app;
  EXPECT_EQ(app.label, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.resident.empty() && app.entry_points.empty() && app.config_writes.empty() &&
              app.blob_index.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
}

// Mutating the clone's blob bytes and call name must leave the original untouched.
TEST(Application, CloneIsDeep) {
  const Application app = small_application();
  Application copy = app.clone();
  copy.blobs[0].bytes[0] = 9;
  copy.host_exchange.calls[0].name = "other";
  EXPECT_EQ(app.blobs[0].bytes[0], 0);
  EXPECT_EQ(app.host_exchange.calls[0].name, "initialize");
  // Returns 0 only if the clone's digest index still maps the fixture's first blob, whose bytes
  // are 100 zeros.
  EXPECT_EQ(copy.add_blob(std::vector<std::uint8_t>(100, 0)), 0u) << "the clone keeps the digest index";
}

struct ValidateCase {
  const char* name;
  std::function<void(Application&)> edit;
  const char* message;  // empty: valid
};
// gtest prints a parameter through PrintTo when a case fails, so the case name is shown instead of
// raw bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// The aggregate order is blob index, blob offset, address, memory size, loaded bytes, flags, so
// the defaults give a code segment that loads nothing from blob 0 at offset 0.
TileSegment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t loaded = 0,
                    std::uint64_t blob_index = 0, std::uint64_t blob_offset = 0) {
  return TileSegment{blob_index, blob_offset, address, memory_size, loaded, segment_flags::kCode};
}

class Validate : public testing::TestWithParam<ValidateCase> {};

// Since validate() stops at its first failing check, a case that breaks two rules shows which
// check runs earlier.
TEST_P(Validate, ReportsTheFirstFailingCheck) {
  Application app = small_application();
  GetParam().edit(app);
  const auto result = app.validate();
  if (std::string(GetParam().message).empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(result.error().detail(), GetParam().message);
    EXPECT_EQ(result.error().to_string(), std::string("invalid package: ") + GetParam().message);
  }
}

// Order-bearing pairs show the check sequence: no tiles is reported before bad configuration
// writes, which are reported before a duplicate physical tile. Boundary pairs show that exact-fit
// ends pass: tile memory runs from 0x4C000 up to 0xE8000 (0xE7F00 + 0x100 fits, + 0x101 does not),
// and the command word may end right at its page end (offset 4092 passes, 4093 fails). Sums that
// would wrap, such as offsets near kU64Max, must be rejected, not wrapped to a small end. The
// fixture puts tiles[0] on physical tile 5 and tiles[1] on tile 7.
const ValidateCase kValidateCases[] = {
    {"Fixture", [](Application&) {}, ""},
    {"OneTileNothingElse",
     [](Application& a) {
       // Clearing everything but the tiles still validates, so one tile alone makes a valid
       // application.
       a.inputs.clear(), a.outputs.clear(), a.resident.clear(), a.host_exchange = {}, a.config_writes.clear();
       // Entry points are cleared too, so validate() does not require any.
       a.entry_points.clear();
     },
     ""},
    {"NoTiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
    {"NoTilesBeatsBadWrites", [](Application& a) { a.tiles.clear(), a.config_writes = {{0x102, 0}}; },
     "application has no tiles"},
    {"DuplicateConfigWrite", [](Application& a) { a.config_writes = {{0x100, 1}, {0x100, 2}}; },
     "unaligned or duplicate device configuration write"},
    {"UnalignedConfigWrite", [](Application& a) { a.config_writes = {{0x102, 1}}; },
     "unaligned or duplicate device configuration write"},
    {"ConfigBeatsTiles",
     [](Application& a) { a.config_writes = {{0x101, 1}}, a.tiles[1].physical_tile = 5; },
     "unaligned or duplicate device configuration write"},
    {"DuplicatePhysicalTile", [](Application& a) { a.tiles[1].physical_tile = 5; }, "duplicate physical tile 5"},
    {"SegmentAddressOverflow", [](Application& a) { a.tiles[0].segments.push_back(segment(0xFFFFFF00, 0x200)); },
     "segment address overflow"},
    {"SegmentBelowTileMemory", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4BFFC, 4)); },
     "invalid segment on tile 5"},
    {"SegmentEndsAtTileMemoryEnd", [](Application& a) { a.tiles[0].segments.push_back(segment(0xE7F00, 0x100)); },
     ""},
    {"SegmentOneBytePastTileMemory",
     [](Application& a) { a.tiles[0].segments.push_back(segment(0xE7F00, 0x101)); }, "invalid segment on tile 5"},
    {"LoadsMoreThanItOccupies", [](Application& a) { a.tiles[1].segments[0].loaded_bytes = 9; },
     "invalid segment on tile 7"},
    {"MissingBlob", [](Application& a) { a.tiles[1].segments[0].blob_index = 2; }, "invalid segment on tile 7"},
    {"BlobRangeEndsAtBlobEnd", [](Application& a) { a.tiles[1].segments[0].blob_offset = 6, a.tiles[1].segments[0].loaded_bytes = 10, a.tiles[1].segments[0].memory_size = 10; }, ""},
    {"BlobRangePastBlobEnd", [](Application& a) { a.tiles[1].segments[0].blob_offset = 9; },
     "invalid segment on tile 7"},
    // The blob range sum wraps 64 bits: checked, not wrapped to a small end.
    {"BlobRangeWraps", [](Application& a) { a.tiles[1].segments[0].blob_offset = kU64Max - 3; },
     "invalid segment on tile 7"},
    {"TouchingSegments",
     [](Application& a) {
       // 0x4C000 + 0x100 = 0x4C100, so the second segment starts exactly where the first ends;
       // segment ranges are half-open, and touching is not overlap.
       a.tiles[0].segments = {segment(0x4C000, 0x100), segment(0x4C100, 0x100)};
     },
     ""},
    {"OverlappingSegments",
     [](Application& a) {
       // 0x4C0FC + 0x104 = 0x4C200 overlaps 0x4C000..0x4C100 by 4 bytes; the message lists the
       // lower range first although it comes second in the vector, and shows half-open ranges in
       // lower-case hex.
       a.tiles[0].segments = {segment(0x4C0FC, 0x104), segment(0x4C000, 0x100)};
     },
     "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c0fc..0x4c200"},
    {"EmptySegmentInsideAnother",
     [](Application& a) { a.tiles[0].segments.push_back(segment(0x4C010, 0)); }, ""},
    {"EmptyBindingName", [](Application& a) { a.inputs[0].name.clear(); }, "empty or duplicate binding "},
    {"NameInInputsAndOutputs", [](Application& a) { a.outputs[0].name = "x"; }, "empty or duplicate binding x"},
    {"NameInInputsAndResident", [](Application& a) { a.resident[0].name = "x"; }, "empty or duplicate binding x"},
    {"SliceTooLarge", [](Application& a) { a.inputs[0].slices[0].length = 0x100000000; },
     "binding x slice is too large"},
    {"BindingAddressOverflow",
     [](Application& a) { a.inputs[0].slices[0].tile_address = 0xFFFFFFF0, a.inputs[0].slices[0].length = 0x20; },
     "binding address overflow"},
    {"BindingOnUnknownTile", [](Application& a) { a.inputs[0].slices[0].tile = 6; },
     "binding x references invalid tile memory"},
    {"BindingBelowTileMemory", [](Application& a) { a.resident[0].slices[0].tile_address = 0x4BFFF; },
     "binding w references invalid tile memory"},
    {"BindingEndsAtTileMemoryEnd", [](Application& a) { a.resident[0].slices[0].tile_address = 0xE8000 - 8; }, ""},
    {"BindingPastTileMemory", [](Application& a) { a.resident[0].slices[0].tile_address = 0xE8000 - 7; },
     "binding w references invalid tile memory"},
    {"DuplicatePageId", [](Application& a) { a.host_exchange.pages[1].id = 0; }, "invalid host page table"},
    {"MissingRequiredPage", [](Application& a) { a.host_exchange.required_pages.push_back(3); },
     "invalid host page table"},
    {"PagesWithoutCallsNeedNoCommandPage",
     [](Application& a) { a.host_exchange.calls.clear(), a.host_exchange.command_page = 9; }, ""},
    {"MissingCommandPage", [](Application& a) { a.host_exchange.command_page = 9; },
     "invalid host startup protocol"},
    {"CommandWordEndsAtPageEnd", [](Application& a) { a.host_exchange.command_offset = 4092; }, ""},
    {"CommandWordPastPageEnd", [](Application& a) { a.host_exchange.command_offset = 4093; },
     "invalid host startup protocol"},
    {"CommandOffsetWraps", [](Application& a) { a.host_exchange.command_offset = kU64Max - 1; },
     "invalid host startup protocol"},
    {"NoInvocations", [](Application& a) { a.host_exchange.calls[1].invocations = 0; },
     "host call graph has no invocations"},
    {"InputOnMissingPage", [](Application& a) { a.host_exchange.calls[1].inputs[0].page = 4; },
     "host call graph references missing page"},
    {"OutputOnMissingPage", [](Application& a) { a.host_exchange.calls[1].outputs[0].page = 4; },
     "host call graph references missing page"},
    {"SliceEndsAtPageEnd", [](Application& a) { a.host_exchange.calls[1].outputs[0].page_offset = 4092; }, ""},
    {"SlicePastPageEnd", [](Application& a) { a.host_exchange.calls[0].inputs[0].page_offset = 4081; },
     "host call initialize exceeds page bounds"},
    {"SliceWraps", [](Application& a) { a.host_exchange.calls[1].outputs[0].page_offset = kU64Max - 1; },
     "host call graph exceeds page bounds"},
};

// The name generator turns each case name into the test name, so names must be unique valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Validate, testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// validate() reports overlaps in address order but must not sort or otherwise edit the segments or
// host exchange while checking.
TEST(Validate, ChangesNothing) {
  Application app = small_application();
  app.tiles[0].segments.push_back(segment(0x4C080, 0x100));  // overlaps
  const Application before = app.clone();
  ASSERT_FALSE(app.validate().has_value());
  EXPECT_EQ(app.tiles, before.tiles);
  EXPECT_EQ(app.host_exchange, before.host_exchange);
}

// The image spans from the lowest segment address to the highest segment end, whatever order the
// segments are listed in; memory not loaded from a blob is zero.
TEST(TileImage, RebuildsFromLowestAddressToHighestEnd) {
  Application app;
  const std::uint64_t a = app.add_blob(std::vector<std::uint8_t>(0x10, 0xAA));
  const std::uint64_t b = app.add_blob(random_bytes(0x20, 3));
  TileImage tile;
  tile.physical_tile = 12;
  // Segment b loads 8 bytes from offset 0x18 of its 0x20-byte blob, ending exactly at the blob
  // end; segment a loads 0x10 bytes into a 0x20-byte segment.
  tile.segments = {segment(0x4C100, 0x10, 0x8, b, 0x18), segment(0x4C010, 0x20, 0x10, a)};
  app.tiles.push_back(tile);
  ASSERT_TRUE(app.validate().has_value());

  const auto image = app.tile_image(12);
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  ASSERT_EQ(image->size(), 0x100u);  // base 0x4C010, end 0x4C110
  std::vector<std::uint8_t> expected(0x100, 0);
  for (int i = 0; i < 0x10; ++i) expected[i] = 0xAA;
  // b's address 0x4C100 minus the base 0x4C010 puts its bytes at image offset 0xF0; the unloaded
  // rest of both segments stays zero.
  for (int i = 0; i < 0x8; ++i) expected[0xF0 + i] = app.blobs[b].bytes[0x18 + i];
  EXPECT_EQ(*image, expected);
}

// Segments are copied in list order, so b's four bytes at 0x4C002 replace a's bytes 2 to 5; the
// zero-size segment at 0x4C008 ends where a ends and adds no bytes.
TEST(TileImage, LaterSegmentsOverwriteEarlierOnes) {
  Application app;
  const std::uint64_t a = app.add_blob(std::vector<std::uint8_t>(8, 1));
  const std::uint64_t b = app.add_blob(std::vector<std::uint8_t>(4, 2));
  TileImage tile;
  tile.physical_tile = 1;
  tile.segments = {segment(0x4C000, 8, 8, a), segment(0x4C002, 4, 4, b), segment(0x4C008, 0, 0, a)};
  app.tiles.push_back(tile);
  EXPECT_EQ(app.tile_image(1).value(), (std::vector<std::uint8_t>{1, 1, 2, 2, 2, 2, 1, 1}));
}

struct TileImageErrorCase {
  const char* name;
  std::uint32_t tile;
  std::function<void(Application&)> edit;
  const char* message;
};
void PrintTo(const TileImageErrorCase& c, std::ostream* os) { *os << c.name; }

class TileImageErrors : public testing::TestWithParam<TileImageErrorCase> {};

// tile_image repeats the segment checks itself, so a bad blob range is reported instead of reading
// past a blob even without a prior validate().
TEST_P(TileImageErrors, FailWithoutReadingOutsideABlob) {
  Application app = small_application();
  GetParam().edit(app);
  const auto image = app.tile_image(GetParam().tile);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), PackageError::invalid(GetParam().message));
}

// Tile 6 is absent from the fixture, and address 0xFFFFFFFC plus the segment's size wraps 32 bits,
// which gets its own message rather than the generic invalid segment.
const TileImageErrorCase kTileImageErrors[] = {
    {"UnknownTile", 6, [](Application&) {}, "unknown tile 6"},
    {"NoSegments", 7, [](Application& a) { a.tiles[1].segments.clear(); }, "tile has no loadable segments"},
    {"BlobRangePastBlobEnd", 7, [](Application& a) { a.tiles[1].segments[0].blob_offset = 12; },
     "invalid segment on tile 7"},
    {"BlobRangeWraps", 7, [](Application& a) { a.tiles[1].segments[0].blob_offset = kU64Max - 3; },
     "invalid segment on tile 7"},
    {"MissingBlob", 7, [](Application& a) { a.tiles[1].segments[0].blob_index = 5; }, "invalid segment on tile 7"},
    {"LoadsMoreThanItOccupies", 7,
     [](Application& a) { a.tiles[1].segments[0].memory_size = 4, a.tiles[1].segments[0].loaded_bytes = 8; },
     "invalid segment on tile 7"},
    {"OutsideTileMemory", 7, [](Application& a) { a.tiles[1].segments[0].address = 0x1000; },
     "invalid segment on tile 7"},
    {"AddressOverflow", 7,
     [](Application& a) { a.tiles[1].segments[0].address = 0xFFFFFFFC; }, "segment address overflow"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TileImageErrors, testing::ValuesIn(kTileImageErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Each kind has its own prefix for to_string, while debug() gives the variant name with its
// payload, quoting text.
TEST(PackageError, RendersTextAndVariant) {
  EXPECT_EQ(PackageError::io("disk full").to_string(), "I/O error: disk full");
  EXPECT_EQ(PackageError::utf8("bad byte").to_string(), "invalid UTF-8 text: bad byte");
  EXPECT_EQ(PackageError::schema_enum(9).to_string(), "unknown schema enum value: 9");
  EXPECT_EQ(PackageError::invalid("x").to_string(), "invalid package: x");
  EXPECT_EQ(PackageError::capnp("y").to_string(), "Cap'n Proto error: y");
  EXPECT_EQ(PackageError::invalid("application has no tiles").debug(), "Invalid(\"application has no tiles\")");
  EXPECT_EQ(PackageError::schema_enum(9).debug(), "SchemaEnum(9)");
}

}  // namespace
}  // namespace ipu::package
