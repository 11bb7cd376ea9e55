// Packages of the tiny encoder (three layers, post LayerNorm, MAP head) run
// through the host run on the simulated device: host transfers through the
// packet descriptors and run tables, the layers' exchanges on the
// timetable, the kernels through their models; the pooled output is the
// schedule executor's, bit for bit, for every invocation, with and without
// static templates.
#include <gtest/gtest.h>

#include "packaged_run_fixture.hpp"

namespace ipu::sim {
namespace {

using runtime::testing::tiny_encoder;

struct PackagedCase {
  const char* what;
  bool templates;
  std::uint32_t invocations;
};

TEST(PackagedRunTest, TheTinyEncoderComputesWhatTheOracleComputes) {
  const auto& encoder = tiny_encoder();
  ASSERT_FALSE(encoder.objects.empty());
  const std::vector<std::uint8_t> expected = testing::oracle_outputs(encoder);
  ASSERT_FALSE(expected.empty());
  const PackagedCase cases[] = {
      {"straight-line code with compact runs", false, 1},
      {"one template body per layer region", true, 1},
      {"templates patched over two invocations", true, 2},
  };
  for (const PackagedCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = c.templates ? runtime::package_graph_repeated_with_templates(encoder.graph, encoder.objects,
                                                                           encoder.templates, c.invocations)
                           : runtime::package_graph_repeated(encoder.graph, encoder.objects, c.invocations);
    ASSERT_TRUE(app) << app.error().to_string();
    const testing::DeviceRun run = testing::run_on_device(*app, testing::packed_input(encoder, c.invocations));
    ASSERT_EQ(run.violations, std::vector<std::string>{});
    ASSERT_TRUE(run.output) << run.output.error().to_string();
    ASSERT_TRUE(run.completed);
    ASSERT_EQ(run.output->size(), c.invocations * expected.size());
    for (std::uint32_t i = 0; i < c.invocations; ++i) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.output->begin() + i * expected.size()))
          << "invocation " << i;
    }
    EXPECT_EQ(run.figures.tiles, 1472u);
    EXPECT_GT(run.figures.exchange_phases, 0u);
    EXPECT_GT(run.figures.flops, 0u);
  }
}

}  // namespace
}  // namespace ipu::sim
