/*
 * Checks build_digest against digest_input, which rebuilds the hashed byte sequence field by field
 * with the Bytes helper. One literal case pins down the encoding itself: fixed-width little-endian
 * integers, text as a u64 length followed by its bytes, and every list as a u64 count followed by
 * its entries. Parameterized edits of the fixture and targeted tests then cover optional and
 * order-sensitive parts, hex rendering and hash_string.
 */
#include "ipu/package/digest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "fixture.hpp"
#include "test_util.hpp"

namespace ipu::package {
namespace {

using test::Bytes;
using test::small_application;

// The digest input of an application, assembled field by field from the
// documented byte sequence without calling the digest code.
std::string digest_input(const Application& a) {
  Bytes b;
  // Header: format version, target text, then the words 0x4C000 and 0x9C000, whose sum 0xE8000 is
  // the tile memory end used by the validation tests, then the label.
  b.u32(2).text("ipu21").u32(0x4C000).u32(0x9C000).text(a.label);
  b.u64(a.blobs.size());
  // Each blob contributes only its 32-byte stored digest, so blob contents reach the hash only
  // through their SHA-256.
  for (const Blob& blob : a.blobs) b.raw(blob.digest.data(), 32);
  b.u64(a.tiles.size());
  for (const TileImage& t : a.tiles) {
    b.u32(t.physical_tile).u32(t.entry_address).u32(t.aux_word).u32(t.completion_address).u64(t.segments.size());
    for (const TileSegment& s : t.segments)
      b.u32(s.address).u32(s.memory_size).u64(s.blob_index).u64(s.blob_offset).u32(s.loaded_bytes).u32(s.flags);
  }
  // Inputs, outputs and resident bindings each get their own count, so moving a binding from one
  // list to another changes the hash.
  for (const auto* list : {&a.inputs, &a.outputs, &a.resident}) {
    b.u64(list->size());
    for (const Binding& binding : *list) {
      b.text(binding.name).text(binding.element_type).u64(binding.shape.size());
      for (std::uint32_t d : binding.shape) b.u32(d);
      b.u64(binding.slices.size());
      for (const BindingSlice& s : binding.slices) b.u32(s.tile).u32(s.tile_address).u64(s.host_offset).u64(s.length);
    }
  }
  const HostExchange& h = a.host_exchange;
  b.u32(h.startup_mark).u32(h.command_page).u64(h.command_offset).u64(h.pages.size());
  for (const HostPage& p : h.pages) b.u32(p.id).u64(p.size);
  b.u64(h.required_pages.size());
  for (std::uint32_t id : h.required_pages) b.u32(id);
  b.u64(h.calls.size());
  for (const HostCall& c : h.calls) {
    // The call name is hashed before command id, phases and invocations.
    b.text(c.name).u32(c.command_id).u32(c.phases).u32(c.invocations);
    for (const auto* slices : {&c.inputs, &c.outputs}) {
      b.u64(slices->size());
      for (const HostSlice& s : *slices) b.u32(s.page).u64(s.page_offset).u64(s.buffer_offset).u64(s.length);
    }
  }
  b.u64(a.entry_points.size());
  for (const EntryPoint& e : a.entry_points) {
    b.text(e.name).u32(e.id);
    // The marker text is appended raw, with no length prefix, and only together with a nonzero
    // sync count; entries with zero syncs hash just name and id.
    if (e.external_syncs != 0) b.raw("external-syncs").u32(e.external_syncs);
  }
  b.u64(a.config_writes.size());
  for (const DeviceConfigWrite& w : a.config_writes) b.u32(w.address).u32(w.value);
  return b.data;
}

// Hashes raw string bytes, so expected inputs can be built from std::string literals.
Sha256Digest sha(const std::string& bytes) {
  return Sha256::digest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(Digest, EmptyApplicationMatchesLiteralBytes) {
  // Written out in full once, so the assembler above is itself checked.
  std::string expected;
  // Format version 2 as four little-endian bytes.
  expected += std::string("\x02\x00\x00\x00", 4);
  // Text is a u64 length, here 5, followed by the bytes with no terminator.
  expected += std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8) + "ipu21";
  // 0x4C000 and 0x9C000 as little-endian u32, low byte 00 first.
  expected += std::string("\x00\xC0\x04\x00", 4) + std::string("\x00\xC0\x09\x00", 4);
  expected += std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8) + "0.1.0";
  expected += std::string(8 * 2, '\0');      // no blobs, no tiles
  expected += std::string(8 * 3, '\0');      // three empty binding lists
  expected += std::string(4 + 4 + 8, '\0');  // startup mark, command page, command offset
  expected += std::string(8 * 3, '\0');      // pages, required pages, calls
  expected += std::string(8 * 2, '\0');      // entry points, configuration writes
  EXPECT_EQ(digest_input(Application{}), expected);
  EXPECT_EQ(build_digest(Application{}), sha(expected));
}

struct DigestCase {
  const char* name;
  std::function<void(Application&)> edit;
};
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DigestMatches : public testing::TestWithParam<DigestCase> {};

TEST_P(DigestMatches, IndependentlyAssembledBytes) {
  Application app = small_application();
  GetParam().edit(app);
  const std::string input = digest_input(app);
  EXPECT_EQ(build_digest(app), sha(input));
}

// In BlobIndexAboveThirtyTwoBits the digest input takes the segment's blob index as a full u64, so
// all 64 bits are hashed.
const DigestCase kDigestCases[] = {
    {"Fixture", [](Application&) {}},
    {"EmptyLabel", [](Application& a) { a.label.clear(); }},
    {"NoExternalSyncs", [](Application& a) { a.entry_points[0].external_syncs = 0; }},
    {"SeveralEntryPoints", [](Application& a) { a.entry_points.push_back({"aux", 3, 7}); }},
    {"ResidentMovedFromInputs",
     [](Application& a) { a.resident.insert(a.resident.begin(), a.inputs[0]), a.inputs.clear(); }},
    {"BlobIndexAboveThirtyTwoBits", [](Application& a) { a.tiles[0].segments[0].blob_index = 0x100000001; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DigestMatches, testing::ValuesIn(kDigestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Zeroing external_syncs drops both the marker and the count from the input, which alone changes
// the digest.
TEST(Digest, ExternalSyncsMarkerOnlyWhenNonZero) {
  Application with = small_application();
  Application without = small_application();
  without.entry_points[0].external_syncs = 0;
  EXPECT_NE(build_digest(with), build_digest(without));
  EXPECT_NE(digest_input(with).find("external-syncs"), std::string::npos);
  EXPECT_EQ(digest_input(without).find("external-syncs"), std::string::npos);
}

TEST(Digest, EmptyLabelIsEightZeroBytes) {
  Application app = small_application();
  app.label.clear();
  Bytes prefix;
  // An empty label adds a zero u64 length and no bytes, so the blob count follows it at once.
  prefix.u32(2).text("ipu21").u32(0x4C000).u32(0x9C000).u64(0).u64(app.blobs.size());
  EXPECT_EQ(digest_input(app).substr(0, prefix.data.size()), prefix.data);
  EXPECT_NE(build_digest(app), build_digest(small_application()));
}

TEST(Digest, BindingListsAreHashedSeparately) {
  Application inputs = small_application();
  Application resident = small_application();
  resident.resident.insert(resident.resident.begin(), resident.inputs[0]);
  resident.inputs.clear();
  EXPECT_NE(build_digest(inputs), build_digest(resident));
}

// Two lower-case hex characters per byte, high nibble first, so 32 bytes make 64 characters and
// 0x0F renders as 0f.
TEST(Digest, HexIsLowerCaseHighNibbleFirst) {
  Sha256Digest d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  const std::string text = hex_digest(d);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");
}

TEST(Digest, HashStringIsLengthThenBytes) {
  Sha256 h;
  hash_string(h, "abc");
  // 3 as eight little-endian bytes, then "abc": 11 bytes in all.
  EXPECT_EQ(h.finish(), sha(std::string("\x03\0\0\0\0\0\0\0abc", 11)));
}

}  // namespace
}  // namespace ipu::package
