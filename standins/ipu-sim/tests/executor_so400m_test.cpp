// The so400m shape on the simulated device: the first two encoder layers and
// the head of the generated so400m checkpoint, with FP8 weights expanded on
// the device as the tool stores them by default, packaged with template
// regions and run through the host run. The pooled output is the schedule
// executor's, bit for bit, and the exchange cycles are the timetable's.
#include <gtest/gtest.h>

#include "../../../benchmarks/so400m_model.hpp"
#include "oracle_fixture.hpp"
#include "packaged_run_fixture.hpp"

namespace ipu::sim {
namespace {

TEST(So400mOnSimulatedDevice, FirstLayersAndTheHeadComputeWhatTheOracleComputes) {
  const models::SiglipWeights weights = models::SiglipWeights::open(vantor_bench::ensure_model()).value();
  const auto f143 = runtime::SiglipLinearPrecision::f143_expanded();
  const runtime::testing::BuiltEncoder encoder =
      runtime::testing::build_packaged_encoder(weights, 2, {f143, f143, f143, f143}, false);
  ASSERT_FALSE(encoder.objects.empty());
  auto app = runtime::package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 1);
  ASSERT_TRUE(app) << app.error().to_string();

  const testing::DeviceRun run = testing::run_on_device(*app, testing::packed_input(encoder, 1));
  ASSERT_EQ(run.violations, std::vector<std::string>{});
  ASSERT_TRUE(run.output) << run.output.error().to_string();
  const std::vector<std::uint8_t> expected = testing::oracle_outputs(encoder);
  EXPECT_EQ(*run.output, expected);

  std::uint64_t cycles = 0;
  for (const auto& [phase, horizon] : testing::exchange_horizons(encoder.graph.schedule)) cycles += horizon;
  EXPECT_EQ(run.figures.exchange_cycles, cycles);
  EXPECT_EQ(run.figures.tiles, 1472u);
}

}  // namespace
}  // namespace ipu::sim
