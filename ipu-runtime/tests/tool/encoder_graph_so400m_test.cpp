// The full so400m encoder (27 layers, default FP8-expanded weights, the post
// LayerNorm and the MAP head) built as the tool builds it in encoder mode,
// with its kernels compiled through the stand-in SDK: one build, checked for
// its layer structure, template records, attention kernel family, outputs,
// the allocation proof and the lowering onto the C600 tiles.
//
// The checkpoint is the one the benchmarks share (benchmarks/so400m_model.hpp),
// generated when missing and kept for later runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../../../benchmarks/so400m_model.hpp"
#include "encoder_graph_fixture.hpp"

namespace ipu::runtime::tool {
namespace {

using testing::build_encoder;
using testing::graph_env;

// Names every middle layer whose phases differ in call shape from the first
// middle layer, with the first differing phase and its kernels.
void name_differing_middle_layers(const EncoderBuild& build) {
  const auto& phases = build.packaging.graph.schedule.phases;
  const std::vector<PhaseRange> ranges = testing::layer_ranges(build);
  const std::vector<std::uint64_t> model = phase_fingerprints(phases, ranges[1].start, ranges[1].end);
  for (std::size_t i = 2; i + 1 < ranges.size(); ++i) {
    const std::vector<std::uint64_t> prints = phase_fingerprints(phases, ranges[i].start, ranges[i].end);
    if (prints == model) continue;
    std::size_t k = 0;
    while (k < prints.size() && k < model.size() && prints[k] == model[k]) ++k;
    std::ostringstream kernels;
    if (k < prints.size()) {
      if (const auto* c = phases[ranges[i].start + k].compute()) {
        std::set<std::string> names;
        for (const auto& command : c->commands) names.insert(command.key.kernel);
        for (const auto& n : names) kernels << " " << n;
      } else {
        kernels << " (exchange)";
      }
    }
    ADD_FAILURE() << "layer " << i << " differs from layer 1 at its phase " << k << " (phase "
                  << ranges[i].start + k << ", " << prints.size() << " phases against " << model.size()
                  << "):" << kernels.str();
  }
}

TEST(So400mEncoderGraph, AllLayersWithTheHead) {
  const models::SiglipWeights weights = models::SiglipWeights::open(vantor_bench::ensure_model()).value();
  elf::test::TempDir dir;
  const models::TensorArchive reference = testing::reference_for(dir, weights.config());
  const MapEnv env = graph_env(dir, {{"IPU_SIGLIP_LAYER_COUNT", "27"}, {"IPU_SIGLIP_FULL_MODEL", ""}});
  const EncoderBuild build = build_encoder(weights, reference, env);
  ASSERT_FALSE(build.packaging.objects.empty());

  testing::expect_encoder_graph(build, 27);
  std::vector<std::size_t> middle;
  for (std::size_t i = 1; i <= 25; ++i) middle.push_back(i);
  const std::vector<std::vector<std::size_t>> expected{{0}, middle, {26}};
  EXPECT_EQ(testing::record_layers(build), expected);
  if (testing::record_layers(build) != expected) name_differing_middle_layers(build);
  for (const TemplateRecord& r : build.template_records) {
    EXPECT_EQ(r.precision.qkv, SiglipLinearPrecision::f143_expanded());
    EXPECT_EQ(r.precision.mlp_down, SiglipLinearPrecision::f143_expanded());
  }

  // The middle layers repeat one another: an exchange phase sends the same
  // sizes between the same tiles as in layer 1 (a layer-to-layer drift of
  // the GEMM tile rotations would move nearly all of them), so that their
  // template records differ in few words. Only the LayerNorm parameters,
  // placed where each layer finds room, may come from another tile: at most
  // a layer's two LayerNorm phases differ.
  {
    const auto& phases = build.packaging.graph.schedule.phases;
    const std::vector<PhaseRange> ranges = testing::layer_ranges(build);
    using Route = std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>;
    const auto routes = [&](std::uint64_t p) {
      std::vector<Route> out;
      if (const auto* e = phases[p].exchange()) {
        for (const auto& t : e->transfers) out.emplace_back(t.source, t.destination, t.bytes);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    for (std::size_t layer = 2; layer <= 25; ++layer) {
      ASSERT_EQ(ranges[layer].end - ranges[layer].start, ranges[1].end - ranges[1].start) << layer;
      std::vector<std::uint64_t> differing;
      for (std::uint64_t k = 0; k < ranges[1].end - ranges[1].start; ++k) {
        if (routes(ranges[layer].start + k) != routes(ranges[1].start + k)) differing.push_back(k);
      }
      EXPECT_LE(differing.size(), 2u) << "layer " << layer << " exchanges differently from layer 1 in "
                                      << differing.size() << " phases, the first at its phase "
                                      << (differing.empty() ? 0 : differing[0]);
    }
  }

  // The layers' 9-row query tasks and the head's 12-row ones; 91- and
  // 92-row key blocks on both sides.
  EXPECT_EQ(build.attention_variant.suffix(), "q9_12_k91_92");

  const ExecutableGraph& graph = build.packaging.graph;
  EXPECT_EQ(testing::names_of(graph.output_bindings), (std::vector<std::string>{"pooler_output"}));
  EXPECT_EQ(graph.output_bindings[0].shape, (std::vector<std::uint32_t>{12, 1152}));
  EXPECT_EQ(testing::names_of(graph.input_bindings), (std::vector<std::string>{"patches", "map.probe"}));
  EXPECT_EQ(graph.input_bindings[0].shape, (std::vector<std::uint32_t>{729, 640}));
  EXPECT_EQ(build.profile_regions.size(), 1u + 27u * 5u + 1u);
  EXPECT_EQ(build.facts.rows, 729);
  EXPECT_EQ(build.facts.inner, 640);
  EXPECT_EQ(build.facts.intermediate_columns, 4352);
}

}  // namespace
}  // namespace ipu::runtime::tool
