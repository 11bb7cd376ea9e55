// Helpers shared by the package tests: temporary files, little-endian byte
// assembly and reading a written message back, down to its raw layout.
#pragma once

#include <capnp/any.h>
#include <capnp/blob.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/array.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/package/file.hpp"

namespace ipu::package::test {

// A file path in a fresh temporary folder, removed with the object.
class TempPath {
 public:
  explicit TempPath(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-package-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    path_ = dir_ + "/" + std::string(name);
  }
  ~TempPath() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  File create() const { return File::create(path_).value(); }

 private:
  std::string dir_;
  std::string path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The bytes an application or a profile record writes to its file.
template <class Record>
std::vector<std::uint8_t> write_bytes(const Record& record) {
  TempPath path("written.bin");
  const auto written = record.write(path.create());
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return read_file(path.path());
}

// (data words, pointer count) of a struct as stored in the message.
using Shape = std::pair<std::size_t, std::size_t>;
inline Shape shape_of(capnp::AnyStruct::Reader any) {
  return {any.getDataSection().size() / 8, any.getPointerSection().size()};
}

// Where an object starts in the read-back message buffer.
inline const void* at(capnp::AnyStruct::Reader s) { return s.getDataSection().begin(); }
inline const void* at(capnp::Text::Reader t) { return t.begin(); }
inline const void* at(capnp::Data::Reader d) { return d.begin(); }
inline const void* at(capnp::AnyList::Reader l) { return l.getRawBytes().begin(); }

// A message read back from file bytes, with no traversal limit.
class ReadMessage {
 public:
  explicit ReadMessage(const std::vector<std::uint8_t>& bytes)
      : words_(kj::heapArray<capnp::word>((bytes.size() + 7) / 8)) {
    std::memset(words_.begin(), 0, words_.size() * sizeof(capnp::word));
    std::memcpy(words_.begin(), bytes.data(), bytes.size());
    capnp::ReaderOptions options;
    options.traversalLimitInWords = ~std::uint64_t{0} >> 8;
    reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), options);
  }
  template <class T>
  typename T::Reader root() {
    return reader_->getRoot<T>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

// Runs `capnp decode` of the file at `path` with one of the project's
// schemas. nullopt when the tool is absent; otherwise the exit status and the
// tool's output.
struct Decoded {
  int status;
  std::string text;
};
inline std::optional<Decoded> decode_with_tool(const std::string& schema, const std::string& root,
                                               const std::string& path) {
  const std::string tool = IPU_CAPNP_TOOL;
  if (tool.empty() || !std::filesystem::exists(tool)) return std::nullopt;
  const std::string out = path + ".txt";
  const std::string command = "'" + tool + "' decode '" IPU_PACKAGE_SCHEMA_DIR "/" + schema + "' " + root +
                              " < '" + path + "' > '" + out + "' 2>&1";
  Decoded decoded{std::system(command.c_str()), {}};
  for (std::uint8_t c : read_file(out)) decoded.text.push_back(static_cast<char>(c));
  return decoded;
}

// Little-endian byte assembly, written independently of the code under test.
struct Bytes {
  std::string data;
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Bytes& raw(std::string_view s) {
    data += s;
    return *this;
  }
  Bytes& raw(const std::uint8_t* p, std::size_t n) {
    data.append(reinterpret_cast<const char*>(p), n);
    return *this;
  }
  Bytes& text(std::string_view s) { return u64(s.size()).raw(s); }
};

}  // namespace ipu::package::test
