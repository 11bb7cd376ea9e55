// Packagings of graphs the real builders made, with kernel objects compiled
// from the device sources through the stand-in SDK: the tiny encoder (three
// layers, post LayerNorm, MAP head) with one template region per layer, and
// three identical planner layers sharing one template body.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipu/runtime/packaging/package.hpp"
#include "ipu/support/testing/events.hpp"
#include "encoder_graph.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;

std::size_t segments_with_flags(const package::Application& app, std::uint32_t flags) {
  std::size_t n = 0;
  for (const auto& tile : app.tiles) {
    n += static_cast<std::size_t>(std::count_if(tile.segments.begin(), tile.segments.end(),
                                                [&](const auto& s) { return s.flags == flags; }));
  }
  return n;
}

// Two packagings of one graph are equal, blob for blob.
void expect_same_application(const package::Application& a, const package::Application& b) {
  EXPECT_EQ(a.tiles, b.tiles);
  ASSERT_EQ(a.blobs.size(), b.blobs.size());
  for (std::size_t i = 0; i < a.blobs.size(); ++i) EXPECT_EQ(a.blobs[i].digest, b.blobs[i].digest) << i;
  EXPECT_EQ(a.outputs, b.outputs);
  EXPECT_EQ(a.host_exchange, b.host_exchange);
}

TEST(PackageTinyEncoder, WithTemplateRegionsValidatesAndRebuildsIdentically) {
  log::testing::EventCapture events("info", log::Format::Json);
  const BuiltEncoder& encoder = tiny_encoder();
  ASSERT_FALSE(encoder.objects.empty());
  ASSERT_EQ(encoder.templates.size(), 3u);  // first, fused and last layer differ in call shapes

  auto first = package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 2);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->validate().has_value());
  EXPECT_EQ(first->tiles.size(), 1472u);
  EXPECT_EQ(first->outputs.back().name, "runtime-completion");
  EXPECT_EQ(first->host_exchange.calls.back().invocations, 2u);
  EXPECT_GT(segments_with_flags(*first, package::segment_flags::kTemplate), 0u);

  const auto record = events.with_message("largest static template record set");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["fields"]["instances"], 1);
  EXPECT_EQ(events.with_message("largest generated tile program uses static templates").size(), 1u);
  const auto packaged = events.with_message("packaged static executable graph");
  ASSERT_EQ(packaged.size(), 1u);
  EXPECT_EQ(packaged[0]["fields"]["tiles"], 1472);
  EXPECT_EQ(packaged[0]["fields"]["host_inputs"], 2);
  EXPECT_EQ(packaged[0]["fields"]["host_outputs"], 1);

  auto second = package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 2);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  expect_same_application(*first, *second);
}

TEST(PackageTinyEncoder, WithoutTemplatesTheLargestProgramIsBrokenDown) {
  log::testing::EventCapture events("info", log::Format::Json);
  const BuiltEncoder& encoder = tiny_encoder();
  auto app = package_graph_repeated(encoder.graph, encoder.objects, 1);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();
  ASSERT_TRUE(app->validate().has_value());
  EXPECT_EQ(segments_with_flags(*app, package::segment_flags::kTemplate), 0u);
  const auto breakdown = events.with_message("largest generated tile program breakdown");
  ASSERT_EQ(breakdown.size(), 1u);
  EXPECT_GT(breakdown[0]["fields"]["generated_bytes"].get<std::uint64_t>(),
            breakdown[0]["fields"]["generated_exchange_bytes"].get<std::uint64_t>());
  EXPECT_TRUE(events.with_message("largest static template record set").empty());
}

// Three equal layers of the real planners share one body, patched between
// instances and, with two invocations, back to the first.
TEST(PackagePlannerLayers, ThreeInstancesShareOneTemplateBody) {
  const auto layers = planner_layers();
  ASSERT_TRUE(layers.has_value()) << layers.error().to_string();
  const ExecutableGraph& graph = layers->graph;
  const auto& objects = layers->objects;
  const auto& templates = layers->templates;

  log::testing::EventCapture events("info", log::Format::Json);
  auto app = package_graph_repeated_with_templates(graph, objects, templates, 2);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();
  ASSERT_TRUE(app->validate().has_value());
  const auto record = events.with_message("largest static template record set");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["fields"]["instances"], 3);
  EXPECT_GT(record[0]["fields"]["adjacent_changed_words"].get<std::uint64_t>(), 0u);

  auto again = package_graph_repeated_with_templates(graph, objects, templates, 2);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  expect_same_application(*app, *again);
}

}  // namespace
}  // namespace ipu::runtime
