#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/support/log.hpp"
#include "test_util.hpp"

namespace ipu::package {
namespace {

// Events of this process at every level, captured once per process.
std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  static std::once_flag once;
  std::call_once(once, [] {
    log::Subscriber s;
    s.filter = *log::Filter::parse("trace");
    s.sink = [](std::string_view line) { lines.emplace_back(line); };
    log::install(std::move(s));
  });
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "") {
  for (const std::string& line : lines)
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  return false;
}

TEST(PackageEvents, WritingReportsCountsBlobsAndTheDigest) {
  auto& lines = captured();
  lines.clear();
  const Application app = test::small_application();
  test::TempPath path("app.ipupkg");
  ASSERT_TRUE(app.write(path.create()).has_value());
  EXPECT_TRUE(has_line(lines, "ipu_package: writing application package", "tiles=2 blobs=2"));
  EXPECT_TRUE(has_line(lines, "encoded package blob", "blob=0 raw_bytes=100 compressed_bytes="));
  EXPECT_TRUE(has_line(lines, "encoded package blob", "blob=1 raw_bytes=16 compressed_bytes="));
  EXPECT_TRUE(has_line(lines, "application package written", "digest=\"" + hex_digest(build_digest(app)) + "\""));
}

TEST(PackageEvents, TileImageTracesItsBase) {
  auto& lines = captured();
  lines.clear();
  ASSERT_TRUE(test::small_application().tile_image(7).has_value());
  EXPECT_TRUE(has_line(lines, "reconstructing tile image", "physical_tile=7 load_base=\"0x60000\" image_bytes=8"));
}

}  // namespace
}  // namespace ipu::package
