/*
 * Captures trace-level events while the fixture application is written to a temporary file or its
 * tile 7 image is rebuilt. It then checks that the events report the tile and blob counts, the
 * per-blob sizes, the digest and the tile's load base.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/support/testing/events.hpp"
#include "test_util.hpp"

namespace ipu::package {
namespace {

TEST(PackageEvents, WritingReportsCountsBlobsAndTheDigest) {
  log::testing::EventCapture events("trace");
  const Application app = test::small_application();
  test::TempPath path("app.ipupkg");
  ASSERT_TRUE(app.write(path.create()).has_value());
  EXPECT_TRUE(events.has("ipu_package: writing application package", "tiles=2 blobs=2"));
  // Only the prefix up to compressed_bytes= is matched, because the compressed size depends on
  // Zstandard's output.
  EXPECT_TRUE(events.has("encoded package blob", "blob=0 raw_bytes=100 compressed_bytes="));
  EXPECT_TRUE(events.has("encoded package blob", "blob=1 raw_bytes=16 compressed_bytes="));
  // The written digest must equal the hex form of build_digest applied to the in-memory
  // application.
  EXPECT_TRUE(events.has("application package written", "digest=\"" + hex_digest(build_digest(app)) + "\""));
}

TEST(PackageEvents, TileImageTracesItsBase) {
  log::testing::EventCapture events("trace");
  ASSERT_TRUE(test::small_application().tile_image(7).has_value());
  // Tile 7's only segment loads 8 bytes at 0x60000, so that address is the base and the image is 8
  // bytes long.
  EXPECT_TRUE(events.has("reconstructing tile image", "physical_tile=7 load_base=\"0x60000\" image_bytes=8"));
}

}  // namespace
}  // namespace ipu::package
