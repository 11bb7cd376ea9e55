/*
 * Tests the safetensors reader and writer. SafeTensorsIndex::parse is fed files built in memory.
 * It must reject each malformed header with an exact message placing the fault by line and column,
 * accept well-formed headers, and hand out F32 values in place only when their bytes are
 * float-aligned. TensorArchive is checked on files from write_safetensors for round trips, shape
 * lookups, and the I/O and format errors of open.
 */
#include "ipu/models/safetensors.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ipu/models/siglip_generator.hpp"

namespace ipu::models {
namespace {

// A safetensors file from a header length, header text and data bytes.
std::vector<std::byte> raw_file(std::uint64_t length, std::string_view header, std::size_t data_bytes) {
  // The layout is the 8-byte length in host byte order, the header text, then data_bytes zero
  // bytes. The length is a separate argument so cases can state a length the header does not have.
  std::vector<std::byte> out(8 + header.size() + data_bytes, std::byte{0});
  std::memcpy(out.data(), &length, 8);
  std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}
// Writes the header's true length.
std::vector<std::byte> raw_file(std::string_view header, std::size_t data_bytes) {
  return raw_file(header.size(), header, data_bytes);
}

// what names the case in failure output; message is the expected error detail.
struct Malformed {
  const char* what;
  std::vector<std::byte> file;
  std::string message;
};

TEST(SafeTensorsIndex, RejectsEveryUntrustedField) {
  // Worked numbers: ~0 - 3 is 18446744073709551612, checked against the 2 header bytes plus 8 data
  // bytes after the length field. Shape [3] of F32 needs 3 x 4 = 12 bytes against a range of 8.
  // 4294967296 squared is 2^64 and overflows. 2305843009213693952 is 2^61 elements, which fits,
  // but times the 8 bytes of F64 it is 2^64. Columns count from 1 within the header, so in "{} x"
  // the x is column 4.
  const Malformed cases[] = {
      {"empty", {}, "file of 0 bytes is too short for the 8-byte header length"},
      {"short length field", std::vector<std::byte>(5), "file of 5 bytes is too short for the 8-byte header length"},
      {"header length 0", raw_file(0, "", 4), "header length 0 is below the minimum of 2"},
      {"header length 1", raw_file(1, "{", 4), "header length 1 is below the minimum of 2"},
      {"header past the end", raw_file(100, "{}", 0), "header length 100 exceeds the 2 bytes after the length field"},
      {"header length near 2^64", raw_file(~std::uint64_t{0} - 3, "{}", 8),
       "header length 18446744073709551612 exceeds the 10 bytes after the length field"},
      {"not JSON", raw_file("{x", 0), "syntax error while parsing object key - invalid literal; last read: '{x'; "
                                     "expected string literal at line 1 column 2 of the header"},
      {"not an object", raw_file("[]", 0), "the header must be a JSON object, not an array at line 1 column 1 of the header"},
      {"trailing characters", raw_file("{} x", 0), "trailing characters at line 1 column 4 of the header"},
      {"entry not an object", raw_file(R"({"a": 1})", 0), "tensor `a` must be an object, not a number at line 1 column 7 of the header"},
      {"unknown dtype", raw_file(R"({"a": {"dtype": "F12", "shape": [1], "data_offsets": [0, 4]}})", 4),
       "tensor `a`: unknown dtype \"F12\" at line 1 column 21 of the header"},
      {"missing dtype", raw_file(R"({"a": {"shape": [1], "data_offsets": [0, 4]}})", 4),
       "tensor `a`: missing field `dtype` at line 1 column 44 of the header"},
      {"duplicate field", raw_file(R"({"a": {"dtype": "F32", "dtype": "F32", "shape": [], "data_offsets": [0, 4]}})", 4),
       "tensor `a`: duplicate field `dtype` at line 1 column 30 of the header"},
      {"duplicate tensor",
       raw_file(R"({"a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]}, "a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]}})", 1),
       "duplicate tensor `a` at line 1 column 64 of the header"},
      {"negative dimension", raw_file(R"({"a": {"dtype": "U8", "shape": [-1], "data_offsets": [0, 1]}})", 1),
       "tensor `a`: negative number -1 in shape at line 1 column 34 of the header"},
      {"fractional offset", raw_file(R"({"a": {"dtype": "U8", "shape": [1], "data_offsets": [0.5, 1]}})", 1),
       "tensor `a`: 0.5 in data_offsets is not a non-negative integer at line 1 column 56 of the header"},
      {"three offsets", raw_file(R"({"a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1, 2]}})", 2),
       "tensor `a`: data_offsets must hold 2 numbers at line 1 column 60 of the header"},
      {"one offset", raw_file(R"({"a": {"dtype": "U8", "shape": [1], "data_offsets": [1]}})", 1),
       "tensor `a`: data_offsets must hold 2 numbers at line 1 column 55 of the header"},
      {"shape not a list", raw_file(R"({"a": {"dtype": "U8", "shape": 1, "data_offsets": [0, 1]}})", 1),
       "tensor `a`: shape must be an array of integers at line 1 column 32 of the header"},
      {"begin after end", raw_file(R"({"a": {"dtype": "U8", "shape": [0], "data_offsets": [4, 2]}})", 8),
       "tensor `a`: data_offsets [4, 2] are not a range inside the 8 data bytes at line 1 column 59 of the header"},
      {"end past the data", raw_file(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", 8),
       "tensor `a`: data_offsets [0, 16] are not a range inside the 8 data bytes at line 1 column 61 of the header"},
      {"size differs from the range", raw_file(R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}})", 8),
       "tensor `a`: shape [3] of F32 needs 12 bytes but data_offsets [0, 8] hold 8 at line 1 column 60 of the header"},
      {"shape product overflows",
       raw_file(R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296, 1], "data_offsets": [0, 0]}})", 0),
       "tensor `a`: shape [4294967296, 4294967296, 1] overflows the byte count at line 1 column 84 of the header"},
      {"byte count overflows only through the element size",
       raw_file(R"({"a": {"dtype": "F64", "shape": [2305843009213693952], "data_offsets": [0, 0]}})", 0),
       "tensor `a`: shape [2305843009213693952] overflows the byte count at line 1 column 78 of the header"},
      {"metadata value not text", raw_file(R"({"__metadata__": {"format": 1}})", 0),
       "__metadata__ values must be strings at line 1 column 29 of the header"},
  };
  // Every case must fail with the SafeTensors kind and the exact detail; ASSERT_FALSE ends the
  // test at the first case that parses.
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = SafeTensorsIndex::parse(c.file);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), ModelError::Kind::SafeTensors);
    EXPECT_EQ(index.error().detail(), c.message);
  }
}

TEST(SafeTensorsIndex, AcceptsWellFormedHeaders) {
  // The accepted header has a string __metadata__, an unknown "extra" field, and entry keys in any
  // order. It also has an empty [0, 5] tensor with the empty range [12, 12], and trailing spaces
  // after the root object.
  const std::string header =
      R"({"__metadata__": {"format": "pt"}, "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12], "extra": [1, {}]},)"
      R"( "a": {"shape": [], "data_offsets": [0, 4], "dtype": "I32"}, "empty": {"dtype": "BF16", "shape": [0, 5], "data_offsets": [12, 12]}}   )";
  std::vector<std::byte> file = raw_file(header, 12);
  const float values[2] = {1.5f, -2.0f};
  // b occupies data bytes 4 to 12, so its two floats go 4 bytes past the data start; a's I32 bytes
  // stay zero.
  std::memcpy(file.data() + 8 + header.size() + 4, values, sizeof values);

  auto index = SafeTensorsIndex::parse(file);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  ASSERT_EQ(index->entries().size(), 3u);
  // Entries iterate by name, not in header order: a comes first even though b is written first.
  EXPECT_EQ(index->entries().begin()->first, "a");
  EXPECT_EQ(index->find("a")->shape, std::vector<std::size_t>{});
  EXPECT_EQ(index->find("empty")->shape, (std::vector<std::size_t>{0, 5}));
  // __metadata__ is not an entry, which is why the count is 3.
  EXPECT_EQ(index->find("__metadata__"), nullptr);
  EXPECT_EQ(index->read_f32(file, "b").value(), (std::vector<float>{1.5f, -2.0f}));
  // A dtype other than F32 is an invalid-model error; an unknown name is a SafeTensors error.
  EXPECT_EQ(index->read_f32(file, "a").error().to_string(), "invalid SigLIP model: a has I32 data, expected F32");
  EXPECT_EQ(index->read_f32(file, "empty").error().to_string(), "invalid SigLIP model: empty has BF16 data, expected F32");
  EXPECT_EQ(index->read_f32(file, "c").error().to_string(), "SafeTensors error: tensor `c` not found");
}

TEST(SafeTensorsIndex, ValuesAreReadInPlaceOnlyWhenAlignedForFloat) {
  // "odd" starts one byte past a float boundary, so it can only be copied.
  std::string header =
      R"({"even": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}, "pad": {"dtype": "U8", "shape": [1], "data_offsets": [8, 9]},)"
      R"( "odd": {"dtype": "F32", "shape": [3], "data_offsets": [9, 21]}, "half": {"dtype": "F16", "shape": [1], "data_offsets": [22, 24]}})";
  // Pads with spaces so the data start, 8 plus the header size, is a multiple of 8. A header of
  // 190 bytes gives 198, remainder 6, so 2 spaces are added; an already aligned size adds none.
  header.append((8 - (8 + header.size()) % 8) % 8, ' ');
  // The 24 data bytes hold even at 0-8, pad at 8, odd at 9-21, one unused byte, and half at 22-24.
  std::vector<std::byte> file = raw_file(header, 24);
  const std::size_t data = 8 + header.size();
  const float even[2] = {1.5f, -0.0f};
  // NaN, signed zero and the subnormal -1e-40f check that viewing and copying keep the exact bits.
  const float odd[3] = {3.0f, std::numeric_limits<float>::quiet_NaN(), -1e-40f};
  std::memcpy(file.data() + data, even, sizeof even);
  std::memcpy(file.data() + data + 9, odd, sizeof odd);
  const auto index = SafeTensorsIndex::parse(file).value();

  for (const char* name : {"even", "odd"}) {
    SCOPED_TRACE(name);
    const auto values = index.view_f32(file, name);
    ASSERT_TRUE(values.has_value()) << values.error().to_string();
    const std::vector<float> copied = index.read_f32(file, name).value();
    ASSERT_EQ(values->size(), copied.size());
    // memcmp compares bits, since NaN never compares equal to itself.
    EXPECT_EQ(std::memcmp(values->values().data(), copied.data(), copied.size() * sizeof(float)), 0);
  }
  const auto in_place = index.view_f32(file, "even").value();
  EXPECT_TRUE(in_place.is_borrowed());
  // The borrowed view points at the first data byte of the caller's buffer.
  EXPECT_EQ(static_cast<const void*>(in_place.values().data()), static_cast<const void*>(file.data() + data));
  const auto copy = index.view_f32(file, "odd").value();
  EXPECT_FALSE(copy.is_borrowed());
  EXPECT_EQ(index.view_f32(file, "half").error().to_string(), "invalid SigLIP model: half has F16 data, expected F32");
  EXPECT_EQ(index.view_f32(file, "none").error().to_string(), "SafeTensors error: tensor `none` not found");
}

class TensorArchiveTest : public ::testing::Test {
 protected:
  // All tests of the fixture share this folder under gtest's temporary directory; SetUp creates it
  // if absent, and nothing removes it.
  std::filesystem::path folder_ = std::filesystem::path(::testing::TempDir()) / "tensor_archive_test";
  void SetUp() override { std::filesystem::create_directories(folder_); }
};

TEST_F(TensorArchiveTest, ReadsWrittenTensors) {
  const auto file = folder_ / "two.safetensors";
  const std::vector<float> weights = {0.0f, -1.0f, 2.5f, 1e-30f, 3.0f, 4.0f};
  // Each source gives a name, dtype, shape and a callback that fills the tensor's bytes. w's span
  // is 2 x 3 x 4 = 24 bytes, and the F16 tensor's is 4 x 2 = 8.
  std::vector<TensorSource> tensors = {
      {"w", SafeTensorsDtype::F32, {2, 3}, [&](std::span<std::byte> out) { std::memcpy(out.data(), weights.data(), out.size()); }},
      {"half", SafeTensorsDtype::F16, {4}, [](std::span<std::byte> out) { std::memset(out.data(), 0, out.size()); }},
  };
  ASSERT_TRUE(write_safetensors(file, tensors).has_value());
  // No .partial file may remain beside the written file after a successful write.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));

  auto archive = TensorArchive::open(file);
  ASSERT_TRUE(archive.has_value()) << archive.error().to_string();
  EXPECT_EQ(archive->tensor_shape("w").value(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(archive->tensor_f32("w").value(), weights);
  EXPECT_EQ(archive->tensor_f32("half").error().to_string(), "invalid SigLIP model: half has F16 data, expected F32");
  // Archive errors add the file path to the index's not-found message.
  EXPECT_EQ(archive->tensor_shape("nope").error().to_string(),
            "SafeTensors error: tensor `nope` not found in " + file.string());
  // The header is padded to a multiple of 8 bytes so the data stays aligned.
  EXPECT_EQ(archive->index().data_offset() % 8, 0u);

  // Moving keeps the mapping alive for the new owner.
  TensorArchive moved = std::move(archive).value();
  EXPECT_EQ(moved.tensor_f32("w").value(), weights);
}

TEST_F(TensorArchiveTest, ValuesInPlaceEqualTheCopy) {
  const auto file = folder_ / "in_place.safetensors";
  std::vector<float> weights(1000);
  // i x 0.25 - 7 is exact in float for these i, so whole-vector equality is a fair test.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i) * 0.25f - 7.0f;
  std::vector<TensorSource> tensors = {
      {"w", SafeTensorsDtype::F32, {10, 100}, [&](std::span<std::byte> out) { std::memcpy(out.data(), weights.data(), out.size()); }},
      {"half", SafeTensorsDtype::F16, {4}, [](std::span<std::byte> out) { std::memset(out.data(), 0, out.size()); }},
  };
  ASSERT_TRUE(write_safetensors(file, tensors).has_value());
  auto archive = TensorArchive::open(file).value();
  {
    const auto values = archive.tensor_f32_values("w").value();
    EXPECT_TRUE(values.is_borrowed());
    EXPECT_EQ(std::vector<float>(values.values().begin(), values.values().end()), weights);
  }
  EXPECT_EQ(archive.tensor_f32_values("half").error().to_string(), "invalid SigLIP model: half has F16 data, expected F32");
  EXPECT_EQ(archive.tensor_f32_values("nope").error().to_string(),
            "SafeTensors error: tensor `nope` not found in " + file.string());
}

TEST_F(TensorArchiveTest, OpenFailuresSayWhatAndWhere) {
  const auto empty = folder_ / "empty.safetensors";
  // Opening and closing a stream leaves a 0-byte file.
  std::ofstream(empty).close();
  const auto text = folder_ / "text.safetensors";
  // The text is 30 bytes long; its first eight characters are read as the header length, leaving
  // 22 bytes after the length field.
  std::ofstream(text) << "this is not a safetensors file";

  struct Case {
    std::filesystem::path file;
    ModelError::Kind kind;
    std::string message;
  } cases[] = {
      {folder_ / "absent.safetensors", ModelError::Kind::Io,
       "I/O error: cannot open " + (folder_ / "absent.safetensors").string() + ": No such file or directory (os error 2)"},
      {folder_, ModelError::Kind::Io,
       "I/O error: cannot read " + folder_.string() + ": Is a directory (os error 21)"},
      {empty, ModelError::Kind::SafeTensors,
       "SafeTensors error: " + empty.string() + ": file of 0 bytes is too short for the 8-byte header length"},
      {text, ModelError::Kind::SafeTensors,
       "SafeTensors error: " + text.string() +
           ": header length 2338328219631577204 exceeds the 22 bytes after the length field"},
  };
  // Each failure is checked for both its kind and its full text, path included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto archive = TensorArchive::open(c.file);
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error().kind(), c.kind);
    EXPECT_EQ(archive.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace ipu::models
