/*
 * Writes the fixture application and variants of it to temporary files and reads the bytes back,
 * both as raw Cap'n Proto words and through the generated readers. This pins down the package
 * layout: stream framing, struct sizes, field offsets, the order in which objects are allocated,
 * when a blob is compressed, and the stored form of invocations. Further cases check that writing
 * is byte-for-byte repeatable, that failures close the descriptor and carry the expected error
 * kind, and that the external capnp tool can decode the output.
 */
#include <capnp/any.h>
#include <capnp/list.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/digest.hpp"
#include "package.capnp.h"
#include "test_util.hpp"

namespace ipu::package {
namespace {

namespace s = schema;
using test::at;
using test::load_u32;
using test::load_u64;
using test::random_bytes;
using test::ReadMessage;
using test::Shape;
using test::shape_of;
using test::small_application;
using test::TempPath;
using test::write_bytes;

TEST(PackageFile, RootStructAndObjectOrderByRawBytes) {
  const Application app = small_application();
  const auto bytes = write_bytes(app);
  // The file needs at least the 8-byte segment table plus 15 words: the root pointer, the 13-word
  // root struct and the label's word.
  ASSERT_GE(bytes.size(), 8u + 15 * 8);
  // Stream framing: one segment whose word count matches the file.
  ASSERT_EQ(load_u32(&bytes[0]), 0u);
  EXPECT_EQ(8 + 8 * std::size_t{load_u32(&bytes[4])}, bytes.size());
  const std::uint8_t* seg = &bytes[8];
  // Root pointer: a struct right after it, 2 data words, 11 pointers.
  EXPECT_EQ(load_u32(seg), 0u);
  // The pointer's low half is offset 0 with type 0, so the struct starts at word 1. The high half
  // holds 2 data words in its low 16 bits and 11 pointers in its high 16 bits, which places data
  // at words 1-2 and pointers at words 3-13.
  EXPECT_EQ(load_u32(seg + 4), 2u | (11u << 16));
  // The root data section holds 2 at byte 0, matching getFormatVersion below, then 0x4C000,
  // 0x9C000 and 0 in the next three u32 slots.
  EXPECT_EQ(load_u32(seg + 8 + 0), 2u);
  EXPECT_EQ(load_u32(seg + 8 + 4), 0x4C000u);
  EXPECT_EQ(load_u32(seg + 8 + 8), 0x9C000u);
  EXPECT_EQ(load_u32(seg + 8 + 12), 0u);
  // The label is the first object after the root struct (words 1..13): its
  // pointer at word 3 points at word 14, a byte list of "0.1.0" and a NUL.
  EXPECT_EQ(load_u64(seg + 3 * 8), (std::uint64_t{6} << 35) | (std::uint64_t{2} << 32) | (10u << 2) | 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seg + 14 * 8), 6), std::string("0.1.0\0", 6));
  // The target follows in the next word.
  EXPECT_EQ(load_u64(seg + 4 * 8), (std::uint64_t{6} << 35) | (std::uint64_t{2} << 32) | (10u << 2) | 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seg + 15 * 8), 6), std::string("ipu21\0", 6));
}

TEST(PackageFile, StructSizesAndFieldsReadBack) {
  const Application app = small_application();
  const auto bytes = write_bytes(app);
  ReadMessage message(bytes);
  const auto root = message.root<s::Application>();

  // Shape is (data words, pointers), so any change in the size the writer gives a struct shows up
  // in these checks.
  EXPECT_EQ(shape_of(root), Shape(2, 11));
  EXPECT_EQ(root.getFormatVersion(), 2u);
  EXPECT_EQ(root.getLabel(), "0.1.0");
  EXPECT_EQ(root.getTarget(), "ipu21");

  ASSERT_EQ(root.getBlobs().size(), 2u);
  EXPECT_EQ(shape_of(root.getBlobs()[0]), Shape(2, 2));
  ASSERT_EQ(root.getTiles().size(), 2u);
  EXPECT_EQ(shape_of(root.getTiles()[0]), Shape(2, 1));
  // This segment came from {noise, 8, 0x60000, 8, 8, kStatic}. Its data section orders the fields
  // differently from the C++ initializer: address, memory size, blob index and loaded bytes as
  // u32s, then the blob offset as a u64 at byte 16 and the flags at byte 24.
  const auto seg = root.getTiles()[1].getSegments()[0];
  EXPECT_EQ(shape_of(seg), Shape(4, 0));
  const auto seg_data = capnp::AnyStruct::Reader(seg).getDataSection();
  EXPECT_EQ(load_u32(&seg_data[0]), 0x60000u);        // address
  EXPECT_EQ(load_u32(&seg_data[4]), 8u);              // memory size
  EXPECT_EQ(load_u32(&seg_data[8]), 1u);              // blob index
  EXPECT_EQ(load_u32(&seg_data[12]), 8u);             // loaded bytes
  EXPECT_EQ(load_u64(&seg_data[16]), 8u);             // blob offset
  EXPECT_EQ(load_u32(&seg_data[24]), segment_flags::kStatic);
  // Tile 5 keeps its physical tile at byte 0, entry address at 4 and completion address at 12;
  // byte 8 is not checked.
  const auto tile_data = capnp::AnyStruct::Reader(root.getTiles()[0]).getDataSection();
  EXPECT_EQ(load_u32(&tile_data[0]), 5u);
  EXPECT_EQ(load_u32(&tile_data[4]), 0x4C010u);
  EXPECT_EQ(load_u32(&tile_data[12]), 0x60000u);

  const auto input = root.getInputs()[0];
  // The input has no data words, and its four pointers hold the name, element type, shape and
  // slices.
  EXPECT_EQ(shape_of(input), Shape(0, 4));
  EXPECT_EQ(input.getName(), "x");
  EXPECT_EQ(input.getElementType(), "f16");
  ASSERT_EQ(input.getShape().size(), 2u);
  EXPECT_EQ(input.getShape()[1], 3u);
  EXPECT_EQ(shape_of(input.getSlices()[0]), Shape(3, 0));
  // The slice {0, 12, 5, 0x4C000} is stored with tile 5 at byte 0, the address at byte 4 and 12 as
  // a u64 at byte 16.
  const auto slice_data = capnp::AnyStruct::Reader(input.getSlices()[0]).getDataSection();
  EXPECT_EQ(load_u32(&slice_data[0]), 5u);
  EXPECT_EQ(load_u32(&slice_data[4]), 0x4C000u);
  EXPECT_EQ(load_u64(&slice_data[16]), 12u);
  EXPECT_EQ(root.getOutputs()[0].getName(), "runtime-completion");
  EXPECT_EQ(root.getResident()[0].getName(), "w");

  const auto host = root.getHostExchange();
  EXPECT_EQ(shape_of(host), Shape(2, 3));
  // Startup mark at byte 0, command page at 4, and command offset as a u64 at 8.
  const auto host_data = capnp::AnyStruct::Reader(host).getDataSection();
  EXPECT_EQ(load_u32(&host_data[0]), 0xABCDu);
  EXPECT_EQ(load_u32(&host_data[4]), 0u);
  EXPECT_EQ(load_u64(&host_data[8]), 16u);
  EXPECT_EQ(shape_of(host.getPages()[1]), Shape(2, 0));
  // Page {4096, 1} is stored with its second field, 1, at byte 0 and the size 4096 as a u64 at
  // byte 8.
  const auto page_data = capnp::AnyStruct::Reader(host.getPages()[1]).getDataSection();
  EXPECT_EQ(load_u32(&page_data[0]), 1u);
  EXPECT_EQ(load_u64(&page_data[8]), 4096u);
  EXPECT_EQ(host.getRequiredPages().size(), 2u);
  const auto call = host.getCalls()[1];
  EXPECT_EQ(shape_of(call), Shape(2, 3));
  EXPECT_EQ(call.getName(), "graph");
  EXPECT_EQ(call.getInvocations(), 2u);
  EXPECT_EQ(shape_of(call.getOutputs()[0]), Shape(4, 0));
  // The call output slice {32, 0, 4, 1} is stored with its last field first: 1 at byte 0, then 32,
  // 0 and 4 as u64s at bytes 8, 16 and 24.
  const auto call_slice = capnp::AnyStruct::Reader(call.getOutputs()[0]).getDataSection();
  EXPECT_EQ(load_u32(&call_slice[0]), 1u);
  EXPECT_EQ(load_u64(&call_slice[8]), 32u);
  EXPECT_EQ(load_u64(&call_slice[16]), 0u);
  EXPECT_EQ(load_u64(&call_slice[24]), 4u);

  const auto entry = root.getEntryPoints()[0];
  EXPECT_EQ(shape_of(entry), Shape(1, 1));
  // For entry {graph, 0, 1}, the two numbers share one data word and the name takes the single
  // pointer.
  const auto entry_data = capnp::AnyStruct::Reader(entry).getDataSection();
  EXPECT_EQ(load_u32(&entry_data[0]), 0u);
  EXPECT_EQ(load_u32(&entry_data[4]), 1u);
  EXPECT_EQ(entry.getName(), "graph");

  const auto write = root.getConfigWrites()[1];
  EXPECT_EQ(shape_of(write), Shape(1, 0));
  const auto write_data = capnp::AnyStruct::Reader(write).getDataSection();
  EXPECT_EQ(load_u32(&write_data[0]), 0x104u);
  EXPECT_EQ(load_u32(&write_data[4]), 9u);

  const auto digest = root.getDigest();
  // The digest is 32 bytes, the size of a SHA-256 digest, and must equal what build_digest
  // computes from the in-memory application.
  ASSERT_EQ(digest.size(), 32u);
  const Sha256Digest expected = build_digest(app);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected.begin()));
}

TEST(PackageFile, ObjectsAreLaidOutInCreationOrder) {
  // Every list is non-empty so that each object has a place of its own; the
  // message fits the first segment, so creation order is address order.
  Application app = small_application();
  // The fixture's first call has no outputs; adding one gives every call list an element whose
  // address can be taken.
  app.host_exchange.calls[0].outputs.push_back({48, 0, 4, 1});
  const auto bytes = write_bytes(app);
  // With one segment every object lives in one buffer, so comparing addresses compares allocation
  // order.
  ASSERT_EQ(load_u32(&bytes[0]), 0u) << "one segment";
  ReadMessage message(bytes);
  const auto root = message.root<s::Application>();

  std::vector<std::pair<std::string, const void*>> order;
  auto add = [&](std::string what, const void* where) { order.emplace_back(std::move(what), where); };
  add("root", at(root));
  add("label", at(root.getLabel()));
  add("target", at(root.getTarget()));
  // A struct list holds its elements in place; their objects follow the list.
  for (unsigned i = 0; i < root.getBlobs().size(); ++i) add("blob " + std::to_string(i), at(root.getBlobs()[i]));
  // Once the blob list is complete, each blob's digest comes next, then its payload.
  for (unsigned i = 0; i < root.getBlobs().size(); ++i) {
    const auto blob = root.getBlobs()[i];
    add("blob digest " + std::to_string(i), at(blob.getDigest()));
    add("blob payload " + std::to_string(i), at(blob.getPayload()));
  }
  for (unsigned i = 0; i < root.getTiles().size(); ++i) {
    add("tile " + std::to_string(i), at(root.getTiles()[i]));
  }
  for (unsigned i = 0; i < root.getTiles().size(); ++i) {
    // Element 0 stands for each tile's segment list, because a struct list's content starts with
    // its first element.
    add("segments " + std::to_string(i), at(root.getTiles()[i].getSegments()[0]));
  }
  for (const auto& [list, name] : {std::pair{root.getInputs(), "input"}, std::pair{root.getOutputs(), "output"},
                                   std::pair{root.getResident(), "resident"}}) {
    for (unsigned i = 0; i < list.size(); ++i) {
      const std::string who = std::string(name) + " " + std::to_string(i);
      add(who, at(list[i]));
      add(who + " name", at(list[i].getName()));
      add(who + " element type", at(list[i].getElementType()));
      // The shape is a primitive list, so its raw bytes give its address.
      add(who + " shape", at(capnp::AnyList::Reader(list[i].getShape())));
      add(who + " slices", at(list[i].getSlices()[0]));
    }
  }
  const auto host = root.getHostExchange();
  add("host exchange", at(host));
  // First elements again stand for the page and call lists.
  add("pages", at(host.getPages()[0]));
  add("required pages", at(capnp::AnyList::Reader(host.getRequiredPages())));
  add("calls", at(host.getCalls()[0]));
  for (unsigned i = 0; i < host.getCalls().size(); ++i) {
    const auto call = host.getCalls()[i];
    add("call name " + std::to_string(i), at(call.getName()));
    add("call inputs " + std::to_string(i), at(call.getInputs()[0]));
    add("call outputs " + std::to_string(i), at(call.getOutputs()[0]));
  }
  add("entry points", at(root.getEntryPoints()[0]));
  add("entry point name", at(root.getEntryPoints()[0].getName()));
  add("configuration writes", at(root.getConfigWrites()[0]));
  // The root digest must be the last object written.
  add("digest", at(root.getDigest()));

  // Addresses must rise strictly along the expected order; the failure message names the pair that
  // is out of place.
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(order[i - 1].second, order[i].second) << order[i - 1].first << " is not before " << order[i].first;
  }
}

// Holds the invocations value set on call 1 and the u32 expected in that call's data word.
struct InvocationCase {
  std::uint32_t invocations;
  std::uint32_t stored;
};
// GoogleTest prints parameters through PrintTo, so a failure shows the case as N stored as M.
void PrintTo(const InvocationCase& c, std::ostream* os) { *os << c.invocations << " stored as " << c.stored; }

class Invocations : public testing::TestWithParam<InvocationCase> {};

// Call 1's raw word at byte 8 must be invocations XOR 1 while getInvocations returns the plain
// value, which is how Cap'n Proto stores a field whose default is 1. So 1 is stored as 0, 2 as 3,
// 3 as 2 and 0xFFFFFFFF as 0xFFFFFFFE.
TEST_P(Invocations, StoredXorOne) {
  Application app = small_application();
  app.host_exchange.calls[1].invocations = GetParam().invocations;
  const auto bytes = write_bytes(app);
  ReadMessage message(bytes);
  const auto call = message.root<s::Application>().getHostExchange().getCalls()[1];
  const auto data = capnp::AnyStruct::Reader(call).getDataSection();
  EXPECT_EQ(load_u32(&data[8]), GetParam().stored);
  EXPECT_EQ(call.getInvocations(), GetParam().invocations);
}

INSTANTIATE_TEST_SUITE_P(Cases, Invocations,
                         testing::Values(InvocationCase{1, 0}, InvocationCase{2, 3}, InvocationCase{3, 2},
                                         InvocationCase{0xFFFFFFFF, 0xFFFFFFFE}));

// Bytes whose level-3 Zstandard frame is exactly as long as they are,
// found by growing a random prefix in front of a zero run.
std::vector<std::uint8_t> bytes_with_equal_frame() {
  // Tries zero runs of 16 to 63 bytes behind 1 to 63 random bytes and returns the first candidate
  // whose frame is as long as the candidate. Seed 11 makes the search and its result the same on
  // every run.
  for (std::size_t zeros = 16; zeros < 64; ++zeros) {
    for (std::size_t noise = 1; noise < 64; ++noise) {
      std::vector<std::uint8_t> candidate = random_bytes(noise, 11);
      candidate.resize(noise + zeros, 0);
      // ZSTD_compressBound is the worst-case frame size, so compression never fails for lack of
      // room.
      std::vector<std::uint8_t> frame(ZSTD_compressBound(candidate.size()));
      const std::size_t n = ZSTD_compress(frame.data(), frame.size(), candidate.data(), candidate.size(), 3);
      if (!ZSTD_isError(n) && n == candidate.size()) return candidate;
    }
  }
  // The result is empty when no candidate matched, and the test's non-empty check then fails.
  return {};
}

// A named generator of blob bytes and the encoding the writer must choose for those bytes.
struct EncodingCase {
  const char* name;
  std::vector<std::uint8_t> (*bytes)();
  s::BlobEncoding encoding;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class BlobEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(BlobEncoding, CompressedOnlyWhenSmaller) {
  const std::vector<std::uint8_t> raw = GetParam().bytes();
  // Only the EmptyBlob case may produce no bytes; an empty result in any other case means the
  // search found nothing.
  ASSERT_TRUE(!raw.empty() || std::string(GetParam().name) == "EmptyBlob") << "no test bytes found";
  Application app;
  app.add_blob(raw);
  TileImage tile;
  tile.physical_tile = 0;
  // The writer rejects an application with no tiles, so one tile with a segment over the whole
  // blob is added.
  tile.segments.push_back({0, 0, 0x4C000, 0x1000, static_cast<std::uint32_t>(raw.size()), segment_flags::kCode});
  app.tiles.push_back(tile);

  const auto bytes = write_bytes(app);
  ReadMessage message(bytes);
  const auto blob = message.root<s::Application>().getBlobs()[0];
  EXPECT_EQ(blob.getRawLength(), raw.size());
  EXPECT_EQ(blob.getEncoding(), GetParam().encoding);
  const Sha256Digest digest = Sha256::digest(raw);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), blob.getDigest().begin()));
  const auto payload = blob.getPayload();
  std::vector<std::uint8_t> decoded;
  // A ZSTD payload must be strictly shorter than the raw bytes and decompress back to them; a RAW
  // payload is the bytes themselves.
  if (GetParam().encoding == s::BlobEncoding::ZSTD) {
    EXPECT_LT(payload.size(), raw.size());
    // The buffer is sized to the raw length, and the length returned by decompression then trims
    // it.
    decoded.resize(raw.size());
    const std::size_t n = ZSTD_decompress(decoded.data(), decoded.size(), payload.begin(), payload.size());
    ASSERT_FALSE(ZSTD_isError(n));
    decoded.resize(n);
  } else {
    decoded.assign(payload.begin(), payload.end());
  }
  EXPECT_EQ(decoded, raw);
}

// A hundred zeros shrink, so they are stored compressed. Sixteen random bytes and the equal-length
// frame do not shrink and stay RAW. The name generator labels each case by its name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobEncoding,
    testing::Values(EncodingCase{"HundredZeros", [] { return std::vector<std::uint8_t>(100, 0); },
                                 s::BlobEncoding::ZSTD},
                    EncodingCase{"SixteenRandomBytes", [] { return random_bytes(16, 5); }, s::BlobEncoding::RAW},
                    EncodingCase{"FrameAsLongAsBlob", bytes_with_equal_frame, s::BlobEncoding::RAW},
                    // A frame is never empty, so an empty blob stays raw with an empty payload.
                    EncodingCase{"EmptyBlob", [] { return std::vector<std::uint8_t>(); }, s::BlobEncoding::RAW}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageFile, SameApplicationSameBytes) {
  Application app = small_application();
  // Adds 40 blobs of 3000 to 6900 bytes with distinct seeds, so compression runs on many payloads;
  // writing the clone must give identical bytes.
  for (int i = 0; i < 40; ++i) app.add_blob(random_bytes(3000 + 100 * i, 100 + i));
  EXPECT_EQ(write_bytes(app), write_bytes(app.clone()));
}

TEST(PackageFile, InvalidApplicationWritesNothingAndClosesTheFile) {
  TempPath path("bad.ipupkg");
  File file = path.create();
  const int fd = file.fd();
  Application app = small_application();
  // Clearing the tiles makes the application invalid.
  app.tiles.clear();
  const auto result = app.write(std::move(file));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PackageError::invalid("application has no tiles"));
  // F_GETFD returns -1 once the descriptor is closed, so this checks that the writer closed the
  // file even though it wrote nothing.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file descriptor is still open";
  // The file was created empty and must stay empty.
  EXPECT_TRUE(test::read_file(path.path()).empty());
}

TEST(PackageFile, WriteFailureIsACapnProtoError) {
  // A descriptor opened read-only cannot be written.
  TempPath path("ro.ipupkg");
  { File created = path.create(); }
  // A fresh read-only descriptor on the existing file makes the write fail, and the failure is
  // reported as CapnProto rather than Io.
  const int fd = ::open(path.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto result = small_application().write(File(fd));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::CapnProto);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file descriptor is still open";
}

TEST(PackageFile, CreatingAFileInAMissingFolderNamesThePath) {
  // Creating a file in a folder that does not exist fails with Io, and the message carries the
  // path, the system's error text and errno 2.
  const auto file = File::create("/nonexistent-vantor-folder/app.ipupkg");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), PackageError::Kind::Io);
  EXPECT_EQ(file.error().to_string(),
            "I/O error: /nonexistent-vantor-folder/app.ipupkg: No such file or directory (os error 2)");
}

TEST(PackageFile, NoFileIsACapnProtoError) {
  // A descriptor of -1 fails at the write and is reported as CapnProto.
  const auto result = small_application().write(File(-1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::CapnProto);
}

TEST(PackageFile, DecodesWithTheStandardTool) {
  TempPath path("app.ipupkg");
  ASSERT_TRUE(small_application().write(path.create()).has_value());
  // Returns nullopt only when the capnp tool is absent, and the test is skipped in that case.
  const auto decoded = test::decode_with_tool("package.capnp", "Application", path.path());
  if (!decoded) GTEST_SKIP() << "capnp tool not found";
  const std::string& text = decoded->text;
  ASSERT_EQ(decoded->status, 0) << text;
  EXPECT_NE(text.find("label = \"0.1.0\""), std::string::npos) << text;
  EXPECT_NE(text.find("target = \"ipu21\""), std::string::npos) << text;
  // The 100-zero blob is stored compressed, so the decoded text names zstd.
  EXPECT_NE(text.find("encoding = zstd"), std::string::npos) << text;
  EXPECT_NE(text.find("name = \"runtime-completion\""), std::string::npos) << text;
  EXPECT_NE(text.find("invocations = 2"), std::string::npos) << text;
}

}  // namespace
}  // namespace ipu::package
