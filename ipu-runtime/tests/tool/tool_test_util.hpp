// Helpers shared by the tool's tests: a private temporary folder, small
// reference archives, FP16 device bytes and the captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/models/siglip_generator.hpp"
#include "ipu/support/half.hpp"
#include "ipu/support/log.hpp"

namespace ipu::runtime::tool::testing {

// A new empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-tool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The names in the folder, sorted.
  std::vector<std::string> names() const { return names_in(path_); }
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

// One F32 tensor of a reference archive.
struct ReferenceTensor {
  std::string name;
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

inline void write_archive(const std::filesystem::path& file, const std::vector<ReferenceTensor>& tensors) {
  std::vector<models::TensorSource> sources;
  for (const ReferenceTensor& t : tensors) {
    sources.push_back({t.name, models::SafeTensorsDtype::F32, t.shape, [&t](std::span<std::byte> out) {
                         std::memcpy(out.data(), t.values.data(), out.size());
                       }});
  }
  ASSERT_TRUE(models::write_safetensors(file, sources));
}

// Little-endian FP16 bytes of the values.
inline std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  for (const float v : values) {
    const std::uint16_t bits = f32_to_f16(v);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

// Every event of this process at info level and above, as plain lines; the
// subscriber is installed on first use. Clear the list before the call under test.
inline std::vector<std::string>& captured_events() {
  static std::vector<std::string> lines;
  static std::mutex mutex;
  static std::once_flag once;
  std::call_once(once, [] {
    log::Subscriber s;
    s.sink = [](std::string_view line) {
      const std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    };
    log::install(std::move(s));
  });
  return lines;
}

// The captured lines that contain `message`, with everything before the
// message cut off.
inline std::vector<std::string> events_named(std::string_view message) {
  std::vector<std::string> out;
  for (const std::string& line : captured_events()) {
    const std::size_t at = line.find(message);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

}  // namespace ipu::runtime::tool::testing
