// Packages of the tiny encoder (three layers, post LayerNorm, MAP head) run
// through the host run on the simulated device: host transfers through the
// packet descriptors and run tables, the layers' exchanges on the
// timetable, the kernels through their models; the pooled output is the
// schedule executor's, bit for bit, for every invocation, with and without
// static templates.
#include <gtest/gtest.h>

#include <map>

#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "oracle_fixture.hpp"
#include "packaged_run_fixture.hpp"
#include "siglip_float_reference.hpp"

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

namespace ipu::sim {
namespace {

TEST(PackagedRunTest, ProfileSamplesFollowTheTimetable) {
  const auto& encoder = runtime::testing::tiny_encoder();
  const std::vector<std::uint8_t> expected = testing::oracle_outputs(encoder);
  const runtime::ProfileOptions options{
      runtime::ProfileOptions::Granularity{runtime::ProfileGranularity::Phase, std::nullopt}};
  auto profiled =
      runtime::package_graph_with_profile_options(encoder.graph, encoder.objects, options, encoder.templates, 1);
  ASSERT_TRUE(profiled) << profiled.error().to_string();
  const testing::DeviceRun run = testing::run_on_device(profiled->application, testing::packed_input(encoder, 1));
  ASSERT_EQ(run.violations, std::vector<std::string>{});
  ASSERT_TRUE(run.output) << run.output.error().to_string();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.output->begin()));

  const auto report = profiled->layout.decode(*run.output, 1'500'000'000);
  ASSERT_TRUE(report) << report.error().to_string();
  const auto horizons = testing::exchange_horizons(encoder.graph.schedule);
  std::size_t exchange_records = 0;
  for (const package::TileProfile& tile : report->tiles) {
    SCOPED_TRACE(tile.tile);
    ASSERT_FALSE(tile.samples.empty());
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const package::CycleSample& s = tile.samples[i];
      // One chain per tile: each record starts where the previous ended.
      if (i > 0) {
        EXPECT_EQ(s.start, tile.samples[i - 1].end);
      }
      EXPECT_LE(s.start, s.end);
      // An exchange takes at least its timetable's length.
      const std::uint32_t phase = s.step.numbers[1];
      if (s.step.kind == 0 && horizons.contains(phase)) {
        EXPECT_GE(s.end - s.start, horizons.at(phase)) << "phase " << phase;
        ++exchange_records;
      }
    }
  }
  EXPECT_GT(exchange_records, 0u);
}

}  // namespace
}  // namespace ipu::sim

namespace ipu::sim {
namespace {

// Cosine similarity and largest absolute error of the device's pooled
// output (row 0 of the head's 12-row A16 output shard) against the model.
std::pair<double, double> pooled_agreement(std::span<const std::uint8_t> output, const std::vector<double>& expected) {
  const std::size_t d = expected.size();
  const std::vector<float> device =
      runtime::testing::dense_from_blocks(output.first(12 * d * 2), 12, d, 12, static_cast<std::uint16_t>(d), 1);
  double dot = 0, norm_device = 0, norm_expected = 0, worst = 0;
  for (std::size_t c = 0; c < d; ++c) {
    dot += device[c] * expected[c];
    norm_device += double{device[c]} * device[c];
    norm_expected += expected[c] * expected[c];
    worst = std::max(worst, std::fabs(device[c] - expected[c]));
  }
  return {dot / std::sqrt(norm_device * norm_expected), worst};
}

TEST(PackagedRunTest, ThePooledOutputIsWhatTheModelComputes) {
  const auto& encoder = runtime::testing::tiny_encoder();
  const models::SiglipWeights& weights = runtime::testing::tiny_weights();
  ASSERT_EQ(encoder.graph.output_bindings.front().slices.size(), 1u);
  auto app = runtime::package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 1);
  ASSERT_TRUE(app) << app.error().to_string();

  // The layer input the graph starts from, as the device holds it (FP16).
  const std::size_t rows = weights.sequence_length(), d = weights.config().hidden_size;
  std::vector<double> x;
  for (const float v : runtime::testing::random_matrix(rows, d, 5)) x.push_back(f16_to_f32(f32_to_f16(v)));
  const std::vector<double> expected = testing::SiglipFloatReference(weights).pooled(x, rows, 3);
  double largest = 0;
  for (const double v : expected) largest = std::max(largest, std::fabs(v));

  for (const bool faulty : {false, true}) {
    SCOPED_TRACE(faulty ? "two columns of every linear layer's output swapped" : "as packaged");
    ProgramExecutorOptions options;
    if (faulty) options.faults.column_swaps = {InjectedFaults::ColumnSwap{"gemm_f16", 3, 9}};
    const testing::DeviceRun run = testing::run_on_device(*app, testing::packed_input(encoder, 1), std::move(options));
    ASSERT_TRUE(run.output) << run.output.error().to_string();
    const auto [cosine, worst] = pooled_agreement(*run.output, expected);
    const bool agrees = cosine > 0.9995 && worst < 0.02 * largest;
    EXPECT_EQ(agrees, !faulty) << "cosine " << cosine << ", largest error " << worst << " of " << largest;
  }
}

}  // namespace
}  // namespace ipu::sim
