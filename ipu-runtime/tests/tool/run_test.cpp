// The tool's run steps called on their own: the device run's settings, its
// thread, the cycle profile and the profiling stop before packaging. The
// whole program is exercised by the process tests.
#include "ipu/runtime/tool/run.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "ipu/support/testing/events.hpp"
#include "tool_test_util.hpp"

namespace ipu::runtime::tool::testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// An application the host run accepts up to opening the device.
package::Application one_call_application() {
  package::Application application;
  package::HostCall graph;
  graph.name = "graph";
  application.host_exchange.calls.push_back(graph);
  return application;
}

std::vector<int> blocked_signals() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::vector<int> blocked;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&mask, s) == 1) blocked.push_back(s);
  return blocked;
}

TEST(RunDevice, ReadsItsSettingsAndFilesInOrder) {
  TempDir dir;
  write_file(dir / "device.ipucfg", "configuration");
  const std::string config = (dir / "device.ipucfg").string();
  const std::string bootloader = (dir / "boot.elf").string();
  struct Case {
    MapEnv env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {MapEnv{{"IPU_CONFIG", config}}, "POPLAR_SDK_ENABLED must be set"},
      {MapEnv{{"POPLAR_SDK_ENABLED", dir.path().string()}}, "IPU_CONFIG must be set"},
      {MapEnv{{"POPLAR_SDK_ENABLED", dir.path().string()}, {"IPU_CONFIG", (dir / "none").string()}},
       "cannot read the device configuration image (IPU_CONFIG): I/O error: " + (dir / "none").string() +
           ": No such file or directory (os error 2)"},
      // Without IPU_BOOTLOADER the SDK's own image is read.
      {MapEnv{{"POPLAR_SDK_ENABLED", dir.path().string()}, {"IPU_CONFIG", config}},
       "cannot read the tile bootloader image: I/O error: " + (dir / "bin/ipu/tile_bootloader_ipu2.elf").string()},
      {MapEnv{{"POPLAR_SDK_ENABLED", dir.path().string()}, {"IPU_CONFIG", config}, {"IPU_BOOTLOADER", bootloader}},
       "cannot read the tile bootloader image: I/O error: " + bootloader},
  };
  for (const Case& c : cases) {
    const auto output = run_device(one_call_application(), {}, c.env);
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().to_string().starts_with(c.message)) << output.error().to_string();
  }
}

// The host run blocks every signal on its thread for good; the caller's
// thread keeps its mask, whatever the run's outcome.
TEST(RunDevice, RunsOnAThreadOfItsOwn) {
  TempDir dir;
  write_file(dir / "device.ipucfg", "configuration");
  write_file(dir / "boot.elf", "bootloader");
  const MapEnv env{{"POPLAR_SDK_ENABLED", dir.path().string()},
                   {"IPU_CONFIG", (dir / "device.ipucfg").string()},
                   {"IPU_BOOTLOADER", (dir / "boot.elf").string()},
                   {"IPU_DEVICE", (dir / "ipu0").string()}};
  const std::vector<int> before = blocked_signals();
  const auto output = run_device(one_call_application(), {}, env);
  ASSERT_FALSE(output);
  EXPECT_NE(output.error().to_string().find("open IPU device"), std::string::npos) << output.error().to_string();
  EXPECT_EQ(blocked_signals(), before);
}

// One tile, one chained record: a start and an end word after 8 output bytes.
ProfileLayout one_record_layout() {
  ProfileLayout layout;
  ProfileTileLayout tile;
  tile.steps.resize(1);
  tile.steps[0].name = "graph";
  tile.tile = 4;
  layout.tiles.push_back(tile);
  layout.output_offset = 8;
  return layout;
}

TEST(CycleProfile, IsWrittenAndLeavesOnlyTheOutputs) {
  TempDir dir;
  const std::vector<std::uint8_t> output = {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0, 0, 0, 0x30, 0, 0, 0};
  log::testing::EventCapture events;
  const auto outputs = write_cycle_profile(one_record_layout(), output, dir / "cycles", MapEnv{{"IPU_CLOCK_HZ", "+1000"}});
  ASSERT_TRUE(outputs) << outputs.error().to_string();
  EXPECT_EQ(outputs->data(), output.data());
  EXPECT_EQ(outputs->size(), 8u);
  EXPECT_TRUE(fs::file_size(dir / "cycles") > 0);
  EXPECT_EQ(events.named("wrote semantic SigLIP cycle profile"),
            std::vector<std::string>{"wrote semantic SigLIP cycle profile path=\"" + (dir / "cycles").string() +
                                     "\" clock_hz=1000"});
}

TEST(CycleProfile, StopsOnAClockThatIsNoIntegerBeforeWriting) {
  TempDir dir;
  const std::vector<std::uint8_t> output(16);
  const auto outputs = write_cycle_profile(one_record_layout(), output, dir / "cycles", MapEnv{{"IPU_CLOCK_HZ", "1.5e9"}});
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().to_string(), "IPU_CLOCK_HZ must be an integer: invalid digit found in string");
  // Samples past the host result are refused, not read.
  const auto short_result = write_cycle_profile(one_record_layout(), std::vector<std::uint8_t>(12), dir / "cycles");
  ASSERT_FALSE(short_result);
  EXPECT_FALSE(fs::exists(dir / "cycles"));
}

TEST(PackageEncoder, ProfilingNeedsOneInvocation) {
  EncoderBuild build;
  build.packaging.invocations = 2;
  const auto packaged = package_encoder(build, Profiling{"cycles", ProfileGranularity::Graph});
  ASSERT_FALSE(packaged);
  EXPECT_EQ(packaged.error().to_string(), "semantic profiling currently requires one invocation");
}

}  // namespace
}  // namespace ipu::runtime::tool::testing
