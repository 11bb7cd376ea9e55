// The real port on this machine, which has no IPU: the failures a user
// without the device (or with the wrong node) sees, and that a failed open
// leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ipu/driver/device.hpp"
#include "ipu/driver/port.hpp"

namespace ipu::driver {
namespace {

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(RealPort, DeviceOpenFailuresOnNodesThatAreNoIpu) {
  const auto file = std::filesystem::temp_directory_path() / ("vantor-not-an-ipu-" + std::to_string(::getpid()));
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/nonexistent/ipu0", "open IPU device: No such file or directory (os error 2)"},
      // /dev/null opens but cannot be mapped.
      {"/dev/null", "map configuration BAR: No such device (os error 19)"},
      // A regular file maps, but the driver's requests mean nothing to it.
      {file.string(), "attach IPU: Inappropriate ioctl for device (os error 25)"},
  };
  const auto port = make_real_driver_port();
  const int before = open_descriptors();
  for (const Case& c : cases) {
    const auto device = Device::open(*port, c.path);
    ASSERT_FALSE(device.has_value()) << c.path;
    EXPECT_EQ(device.error().to_string(), c.text);
    EXPECT_EQ(open_descriptors(), before) << c.path;
  }
  std::filesystem::remove(file);
}

TEST(RealPort, PinnedMemoryIsZeroAndPageSizeIsAPowerOfTwo) {
  const auto port = make_real_driver_port();
  const long page = port->page_size();
  EXPECT_GT(page, 0);
  EXPECT_EQ(page & (page - 1), 0);
  const auto mapped = port->map_pinned(3 * static_cast<std::size_t>(page));
  ASSERT_TRUE(mapped.has_value());
  for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(page); i += 512) EXPECT_EQ((*mapped)[i], 0);
  port->unmap_pinned(*mapped, 3 * static_cast<std::size_t>(page));
}

}  // namespace
}  // namespace ipu::driver
