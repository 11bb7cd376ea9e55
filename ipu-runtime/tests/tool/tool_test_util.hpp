// Helpers shared by the tool's tests: a private temporary folder, small
// reference archives, counting values and FP16 device bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/tool/verify.hpp"
#include "ipu/support/half.hpp"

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

// first, first + 1, ..., first + n - 1.
inline std::vector<float> iota(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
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

// Places a rows x columns matrix as A16 row shards of about `shard_rows`
// rows with the host-matrix builder, whose input bytes are laid out as the
// device holds (and returns) row shards, and checks that the serialized
// reference, in FP16, is exactly those bytes. Values are FP16-exact, so the
// comparison of the bytes with the reference measures no error at all.
inline void expect_serialization_matches_host_shards(std::uint16_t rows, std::uint16_t columns,
                                                     std::uint16_t shard_rows) {
  std::vector<float> values(std::size_t{rows} * columns);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 2654435761u) % 4093) / 64.0f - 32.0f;
  compiler::Schedule schedule;
  schedule.tiles = 1472;
  HostTensorSet host;
  const auto shards = append_host_a16_matrix(schedule, "m", values, rows, columns, shard_rows, 0x88000, 0xE8000, host);
  ASSERT_TRUE(shards) << shards.error().to_string();
  ASSERT_GT(shards->size(), 1u);
  const auto serialized = serialize_a16_row_shards(values, rows, columns, *shards);
  ASSERT_TRUE(serialized) << serialized.error().to_string();
  EXPECT_TRUE(f16_bytes(*serialized) == host.input_bytes());
  EXPECT_EQ(*verify_linear_f16(host.input_bytes(), *serialized), 0.0f);
}

}  // namespace ipu::runtime::tool::testing
