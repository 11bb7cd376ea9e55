// Profiled packagings of the tiny encoder run on the simulated device. The
// simulated tiles run no code, so each tile's sample buffer is preloaded
// with words that tell the tile and the word's position apart; the host run
// brings them back through "runtime-profile" behind the graph's outputs, and
// decoding must give every record exactly the two words of its interval.
// That holds only when the layout's output offset, each tile's block offset
// and the binding's slices agree with the host result the run really returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../host/host_run_fixture.hpp"
#include "../packaging/encoder_graph.hpp"
#include "ipu/runtime/host/host_run.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;

// Word k of the sample buffer on physical tile t.
std::uint32_t preloaded_word(std::uint32_t physical_tile, std::uint64_t k) {
  return 0x80000000u | physical_tile << 16 | static_cast<std::uint32_t>(k);
}

struct SampleBuffer {
  std::uint32_t physical_tile = 0;
  std::uint32_t address = 0;
  std::uint64_t words = 0;
};

// The echo executor, with every sample buffer filled once the tiles start.
class PreloadingExecutor final : public sim::TileExecutor {
 public:
  PreloadingExecutor(const package::Application& application, std::vector<SampleBuffer> buffers)
      : echo_(application), buffers_(std::move(buffers)) {}

  void on_execute(sim::DeviceAccess& device) override {
    echo_.on_execute(device);
    for (const SampleBuffer& b : buffers_) {
      for (std::uint64_t k = 0; k < b.words; ++k) {
        ASSERT_TRUE(device.memory().write_u32(b.physical_tile, static_cast<std::uint32_t>(b.address + 4 * k),
                                              preloaded_word(b.physical_tile, k)));
      }
    }
  }
  sim::Reply on_mark(sim::DeviceAccess& device, const sim::MarkWrite& write) override {
    return echo_.on_mark(device, write);
  }

 private:
  sim::EchoExecutor echo_;
  std::vector<SampleBuffer> buffers_;
};

TEST(ProfiledRun, EveryRecordReadsTheWordsOfItsOwnInterval) {
  const BuiltEncoder& encoder = tiny_encoder();
  ASSERT_FALSE(encoder.objects.empty());
  std::vector<ProfileRegion> regions;
  for (const auto& s : encoder.stages) regions.push_back({s.name, s.start, s.end});

  const struct Mode {
    const char* what;
    ProfileOptions options;
  } modes[] = {
      {"regions only", ProfileOptions{ProfileOptions::Regions{regions}}},
      {"whole graph, unchained", ProfileOptions{ProfileOptions::Granularity{ProfileGranularity::Graph, regions}}},
      {"phase", ProfileOptions{ProfileOptions::Granularity{ProfileGranularity::Phase, regions}}},
      {"step", ProfileOptions{ProfileOptions::Granularity{ProfileGranularity::Step, regions}}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    auto profiled =
        package_graph_with_profile_options(encoder.graph, encoder.objects, mode.options, encoder.templates, 1);
    ASSERT_TRUE(profiled.has_value()) << profiled.error().to_string();
    // The buffers the tile programs store their samples in.
    const ProfiledPackageInput prepared =
        prepare_profiled_package(encoder.graph, mode.options, encoder.templates).value();
    ASSERT_EQ(profiled->layout, prepared.layout);
    std::vector<SampleBuffer> buffers;
    for (std::size_t t = 0; t < prepared.layout.tiles.size(); ++t) {
      const ProfileTileLayout& tile = prepared.layout.tiles[t];
      ASSERT_LT(tile.steps.size(), 0xFFFFu);
      buffers.push_back({tile.tile, prepared.profile_codes[t].sample_address,
                         tile.chained ? tile.steps.size() + 1 : 2 * tile.steps.size()});
    }

    sim::SimulatedDevice device(std::make_unique<PreloadingExecutor>(profiled->application, buffers));
    test::HostRun run(profiled->application);
    const std::uint64_t inputs = bindings_size(encoder.graph.input_bindings).value();
    const std::uint64_t resident = bindings_size(encoder.graph.resident_bindings).value();
    run.input.assign(inputs + resident, 0);
    const auto result = test::run_on_thread(device, run);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_TRUE(device.violations().empty()) << device.violations().front();

    const auto report = profiled->layout.decode(*result, 1500000000);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(report->clock, 1500000000u);
    ASSERT_EQ(report->tiles.size(), buffers.size());
    for (std::size_t t = 0; t < buffers.size(); ++t) {
      const package::TileProfile& tile = report->tiles[t];
      const bool chained = prepared.layout.tiles[t].chained;
      ASSERT_EQ(tile.tile, buffers[t].physical_tile);
      ASSERT_EQ(tile.samples.size(), prepared.layout.tiles[t].steps.size());
      for (std::size_t i = 0; i < tile.samples.size(); ++i) {
        const std::uint64_t first = chained ? i : 2 * i;
        ASSERT_EQ(tile.samples[i].start, preloaded_word(tile.tile, first)) << "tile " << t << " record " << i;
        ASSERT_EQ(tile.samples[i].end, preloaded_word(tile.tile, first + 1)) << "tile " << t << " record " << i;
        ASSERT_EQ(tile.samples[i].step, prepared.layout.tiles[t].steps[i]);
      }
    }
  }
}

}  // namespace
}  // namespace ipu::runtime
