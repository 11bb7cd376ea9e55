/*
 * Exercises the helpers that build tile memory images: writes bounded by one region buffer or
 * spread over several, patching a setzi word's immediate in place, merging each tile's initial
 * buffers into segments backed by shared blobs, turning linker spans into code segments, and
 * packing flags and 16-bit values into words. Failing cases also check that nothing was written or
 * appended. The InitialSegmentsTest fixture keeps one package::Application across segments_of
 * calls within a test, so blobs from one tile are visible when the next is built.
 */
#include "ipu/runtime/packaging/region_images.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipu::runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the little-endian 32-bit word starting at offset; offset + 4 must not exceed the size.
std::uint32_t word_at(const Bytes& bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 | std::uint32_t{bytes[offset + 2]} << 16 |
         std::uint32_t{bytes[offset + 3]} << 24;
}

// The 16-byte buffer covers [0x58000, 0x58010): a write may end exactly at 0x58010, a zero-length
// write at that end is accepted and changes nothing, and any byte past the end or below the base
// is rejected.
TEST(RegionBytesTest, WritesInsideTheBufferOnly) {
  struct Case {
    std::uint32_t address;
    std::size_t length;
    const char* error;  // nullptr: written at address - 0x58000
  };
  const Case cases[] = {
      {0x5800C, 4, nullptr},
      {0x58000, 16, nullptr},
      {0x5800C, 8, "static plan exceeds reserved plan region"},
      {0x58010, 1, "static plan exceeds reserved plan region"},
      {0x58010, 0, nullptr},
      {0x57FFC, 4, "static data address precedes its region"},
  };
  for (const Case& c : cases) {
    Bytes buffer(16, 0);
    const Bytes bytes(c.length, 0xAB);
    auto written = write_region_bytes(buffer, 0x58000, c.address, bytes);
    Bytes expected(16, 0);
    if (c.error == nullptr) {
      ASSERT_TRUE(written.has_value()) << std::hex << c.address;
      std::fill_n(expected.begin() + (c.address - 0x58000), c.length, 0xAB);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().to_string(), c.error);
    }
    // On failure expected stays all zero, so a rejected write must leave the buffer untouched.
    EXPECT_EQ(buffer, expected) << std::hex << c.address;
  }
}

// Regions may overlap and are tried in order: four bytes at 0x60004 fit wholly in region 0 and
// land at its offset 4.
TEST(RegionBytesTest, SparseWriteGoesToTheFirstRegionHoldingItWhole) {
  std::vector<RegionBuffer> regions = {{0x60000, Bytes(8, 0)}, {0x60008, Bytes(8, 0)}, {0x60000, Bytes(16, 0)}};
  ASSERT_TRUE(write_sparse_region_bytes(regions, 0x60004, little_endian_bytes(std::vector<std::uint32_t>{0x11223344}))
                  .has_value());
  EXPECT_EQ(word_at(regions[0].bytes, 4), 0x11223344u);
  // Straddling the first two: only the third holds it whole.
  ASSERT_TRUE(write_sparse_region_bytes(regions, 0x60006, Bytes{1, 2, 3, 4}).has_value());
  // [0x60006, 0x6000A) crosses the 0x60008 boundary between regions 0 and 1, so it goes to region
  // 2 at offset 6 and region 1 gets no partial bytes.
  EXPECT_EQ(regions[2].bytes[6], 1);
  EXPECT_EQ(regions[1].bytes, Bytes(8, 0));

  struct Case {
    std::uint32_t address;
    std::size_t length;
  };
  // Rejected in turn: starting below every region, ending at 0x60014 past the widest region,
  // wrapping past 2^32 from 0xFFFFFFFE, and lying beyond all regions.
  for (const Case c : {Case{0x5FFFC, 8}, Case{0x6000C, 8}, Case{0xFFFFFFFE, 4}, Case{0x70000, 1}}) {
    auto written = write_sparse_region_bytes(regions, c.address, Bytes(c.length, 9));
    ASSERT_FALSE(written.has_value()) << std::hex << c.address;
    EXPECT_EQ(written.error().to_string(), "static data object is outside its packed regions");
  }
}

// The word sits at offset 4 between 0xEE bytes; its low 20 bits are replaced and the top 12 bits
// (0x19A) kept, so 0xFFFFF is the largest value accepted and 0x100000 fails. A failed patch leaves
// the image unchanged.
TEST(SetziPatchTest, ReplacesTheImmediateKeepingOpcodeAndRegister) {
  struct Case {
    std::uint32_t word;
    std::size_t offset;
    std::uint32_t value;
    std::uint32_t patched;  // 0: fails
  };
  const Case cases[] = {
      {0x19A00000, 4, 0x58000, 0x19A58000},
      {0x19A12345, 4, 0xFFFFF, 0x19AFFFFF},
      {0x19A12345, 4, 0, 0x19A00000},
      {0x19A00000, 4, 0x100000, 0},
      {0x19A00000, 9, 1, 0},  // the word would end past the image
  };
  for (const Case& c : cases) {
    Bytes image(12, 0xEE);
    const Bytes word = little_endian_bytes(std::vector<std::uint32_t>{c.word});
    std::copy(word.begin(), word.end(), image.begin() + 4);
    const Bytes before = image;
    auto patched = patch_setzi_immediate(image, c.offset, c.value);
    if (c.patched == 0) {
      ASSERT_FALSE(patched.has_value());
      EXPECT_EQ(patched.error().to_string(), "setzi patch is outside its encoding range");
      EXPECT_EQ(image, before);
    } else {
      ASSERT_TRUE(patched.has_value());
      EXPECT_EQ(word_at(image, 4), c.patched);
      EXPECT_EQ(image[3], 0xEE);
      EXPECT_EQ(image[8], 0xEE);
    }
  }
}

class InitialSegmentsTest : public ::testing::Test {
 protected:
  // The tile's segments and each one's bytes from its blob.
  Result<std::vector<std::pair<package::TileSegment, Bytes>>, DynError> segments_of(
      const std::vector<InitialBuffer>& buffers, std::uint16_t tile) {
    std::vector<package::TileSegment> segments;
    IPU_TRY_VOID(append_initial_segments(application_, segments, initial_buffer_map(buffers), tile));
    std::vector<std::pair<package::TileSegment, Bytes>> out;
    for (const auto& s : segments) out.emplace_back(s, application_.blobs.at(s.blob_index).bytes);
    return out;
  }
  package::Application application_;
};

// On tile 2 the 16 bytes at 0x60000 and the 16 at 0x60010 touch, and the word at 0x60014 repeats
// bytes already there, so all three form one 32-byte segment at 0x60000, ordered by address rather
// than by buffer order.
TEST_F(InitialSegmentsTest, AdjacentAndAgreeingInitializersMergeIntoOneSegment) {
  const std::vector<InitialBuffer> buffers = {
      {{0x11111111, 0x22222222, 0x33333333, 0x44444444}, 0x60010, 2},
      {{0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD}, 0x60000, 2},
      {{0x22222222}, 0x60014, 2},       // overlaps with the same bytes
      {{0x99999999}, 0x60000, 3},       // another tile
      {{}, 0x61000, 2},                 // empty: nothing
      {{0x01020304}, 0x70000, 2},       // its own span
  };
  auto segments = segments_of(buffers, 2);
  ASSERT_TRUE(segments.has_value()) << segments.error().to_string();
  ASSERT_EQ(segments->size(), 2u);
  const auto& [merged, merged_bytes] = (*segments)[0];
  EXPECT_EQ(merged.address, 0x60000u);
  EXPECT_EQ(merged.memory_size, 32u);
  EXPECT_EQ(merged.loaded_bytes, 32u);
  EXPECT_EQ(merged.flags, package::segment_flags::kInitial);
  EXPECT_EQ(merged.blob_offset, 0u);
  EXPECT_EQ(word_at(merged_bytes, 0), 0xAAAAAAAAu);
  EXPECT_EQ(word_at(merged_bytes, 16), 0x11111111u);
  EXPECT_EQ(word_at(merged_bytes, 28), 0x44444444u);
  EXPECT_EQ((*segments)[1].first.address, 0x70000u);
  EXPECT_EQ((*segments)[1].second, (Bytes{4, 3, 2, 1}));
}

// Word 0x60004 gets 0x22222222 from the second buffer and 0x22222223 from the third; the whole
// tile fails, so even the separate 0x50000 buffer yields no segment and no blob.
TEST_F(InitialSegmentsTest, ConflictsFailNamingTheTileAndAddNothing) {
  const std::vector<InitialBuffer> buffers = {
      {{0x00000001}, 0x50000, 4},
      {{0x11111111, 0x22222222}, 0x60000, 4},
      {{0x22222223}, 0x60004, 4},
  };
  std::vector<package::TileSegment> segments;
  auto appended = append_initial_segments(application_, segments, initial_buffer_map(buffers), 4);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().to_string(), "conflicting initializers on tile 4");
  EXPECT_TRUE(segments.empty());
  EXPECT_TRUE(application_.blobs.empty());
}

// The two tile-1 buffers share address and tile, and the later one wins instead of conflicting.
// Tile 6 has the same bytes, so it reuses the blob from the tile-1 call.
TEST_F(InitialSegmentsTest, LaterBufferWithTheSameKeyReplacesAndEqualSpansShareABlob) {
  const std::vector<InitialBuffer> buffers = {
      {{0xDEAD0000}, 0x60000, 1},
      {{0x00000007}, 0x60000, 1},
      {{0x00000007}, 0x60000, 6},
  };
  auto tile1 = segments_of(buffers, 1);
  auto tile6 = segments_of(buffers, 6);
  ASSERT_TRUE(tile1.has_value() && tile6.has_value());
  ASSERT_EQ(tile1->size(), 1u);
  EXPECT_EQ((*tile1)[0].second, (Bytes{7, 0, 0, 0}));
  EXPECT_EQ((*tile1)[0].first.blob_index, (*tile6)[0].first.blob_index);
  EXPECT_EQ(application_.blobs.size(), 1u);

  auto none = segments_of(buffers, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(InitialSegmentsTest, RangePastTheAddressSpaceFails) {
  // Eight bytes from 0xFFFFFFFC would end at 0x100000004, past 32 bits.
  auto overflow = segments_of({{{1, 2}, 0xFFFFFFFC, 0}}, 0);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(), "initializer range overflow");
}

// The linker's span record, as far as segments need it.
struct TestSpan {
  std::uint64_t image_offset;
  std::uint64_t length;
  std::uint32_t address;
};

// Each span becomes one segment in blob 7 at its image offset and address, with memory size and
// loaded size both equal to the span length; a length of 2^32 cannot narrow to 32 bits.
TEST(SpanSegmentsTest, OneCodeSegmentPerSpanIntoTheImageBlob) {
  const std::vector<TestSpan> spans = {{0, 0x40, 0x4C018}, {0x40, 0x1000, 0x60000}};
  auto segments = span_segments(7, std::span<const TestSpan>(spans));
  ASSERT_TRUE(segments.has_value());
  const std::vector<package::TileSegment> expected = {{7, 0, 0x4C018, 0x40, 0x40, 5}, {7, 0x40, 0x60000, 0x1000, 0x1000, 5}};
  EXPECT_EQ(*segments, expected);

  const std::vector<TestSpan> huge = {{0, std::uint64_t{1} << 32, 0x60000}};
  auto failed = span_segments(7, std::span<const TestSpan>(huge));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "out of range integral type conversion attempted");
}

// Flags pack least significant bit first, 32 per word, with a short last word zero-filled:
// {1,0,1,0,0,0,0,1} sets bits 0, 2 and 7, giving 0x85.
TEST(WordPackingTest, FlagMasksAndSixteenBitPairs) {
  EXPECT_EQ(pack_flag_masks(Bytes(33, 1)), (std::vector<std::uint32_t>{0xFFFFFFFF, 0x00000001}));
  EXPECT_EQ(pack_flag_masks(Bytes{1, 0, 1, 0, 0, 0, 0, 1}), (std::vector<std::uint32_t>{0x85}));
  EXPECT_TRUE(pack_flag_masks({}).empty());
  Bytes flags(64, 0);
  flags[31] = flags[32] = 1;
  EXPECT_EQ(pack_flag_masks(flags), (std::vector<std::uint32_t>{0x80000000, 0x00000001}));

  // The first value of each pair fills the low half; an odd last value leaves the high half zero.
  EXPECT_EQ(pack_u16_pairs(std::vector<std::uint16_t>{0x0001, 0xFFFF, 0x1234}),
            (std::vector<std::uint32_t>{0xFFFF0001, 0x00001234}));
  EXPECT_EQ(pack_u16_pairs(std::vector<std::uint16_t>{0x8000, 0x0002}), (std::vector<std::uint32_t>{0x00028000}));
  EXPECT_TRUE(pack_u16_pairs({}).empty());
}

}  // namespace
}  // namespace ipu::runtime
