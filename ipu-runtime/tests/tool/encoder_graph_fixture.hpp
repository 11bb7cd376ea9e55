// Shared set-up of the graph assembly tests: an environment that compiles
// kernels through the stand-in SDK into a cache of the test's own, reference
// archives for a model, and the checks every built encoder graph must pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../siglip/siglip_fixture.hpp"
#include "ipu/elf/testing.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/runtime/tool/graph_assembly.hpp"
#include "ipu/runtime/tool/template_records.hpp"
#include "kernel_fixture.hpp"
#include "tool_test_util.hpp"

namespace ipu::runtime::tool::testing {

using compiler::ComputePhase;
using compiler::Schedule;
using runtime::testing::all_kernels;

// The stand-in SDK environment with extra settings.
inline MapEnv graph_env(const elf::test::TempDir& dir,
                        std::initializer_list<std::pair<const std::string, std::string>> settings = {}) {
  MapEnv env = runtime::testing::standin_env(dir);
  for (const auto& [name, value] : settings) env.set(name, value);
  return env;
}

// A reference archive holding one image's "pixel_values" for `config`.
inline models::TensorArchive reference_for(const elf::test::TempDir& dir, const models::SiglipVisionConfig& config) {
  const std::filesystem::path file = dir / "reference.safetensors";
  auto written = models::write_reference_archive(file, config, 3, 1);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return models::TensorArchive::open(file).value();
}

// The encoder graph built and completed as the tool does in encoder mode.
inline EncoderBuild build_encoder(const models::SiglipWeights& weights, const models::TensorArchive& reference,
                                  const EnvView& env, std::optional<ProfileGranularity> profiling = std::nullopt) {
  auto graph = build_encoder_graph(weights, reference, profiling, env);
  EXPECT_TRUE(graph.has_value()) << graph.error().to_string();
  if (!graph) return {};
  auto built = finish_encoder_graph(std::move(*graph), weights, env);
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  if (!built) return {};
  return std::move(*built);
}

// The layers' phase ranges in layer order, from the template records.
inline std::vector<PhaseRange> layer_ranges(const EncoderBuild& build) {
  std::vector<PhaseRange> ranges;
  for (const TemplateRecord& r : build.template_records) ranges.insert(ranges.end(), r.ranges.begin(), r.ranges.end());
  return ranges;
}

// Record k's layers as indices into `ranges`.
inline std::vector<std::vector<std::size_t>> record_layers(const EncoderBuild& build) {
  const std::vector<PhaseRange> ranges = layer_ranges(build);
  std::vector<std::vector<std::size_t>> out;
  for (const TemplateRecord& r : build.template_records) {
    out.emplace_back();
    for (const PhaseRange& range : r.ranges)
      out.back().push_back(static_cast<std::size_t>(std::find(ranges.begin(), ranges.end(), range) - ranges.begin()));
  }
  return out;
}

// The checks of every encoder graph with `layers` layers:
//  - the layers follow each other; the first compute phase of every layer
//    but the first is the fused add and LayerNorm; the last layer ends with
//    its closing "add_f16" phase;
//  - the profile regions partition the phases, "embedding" first;
//  - no GEMM row command is left without its block shape in its name;
//  - every command passes 1 to 7 operands and every argument is below 2^20
//    (generated code loads each argument as one 20-bit immediate);
//  - the schedule passes the allocation proof and lowers onto the C600 tiles.
inline void expect_encoder_graph(const EncoderBuild& build, std::size_t layers) {
  const Schedule& schedule = build.packaging.graph.schedule;
  const std::vector<PhaseRange> ranges = layer_ranges(build);
  ASSERT_EQ(ranges.size(), layers);
  for (std::size_t i = 0; i < layers; ++i) {
    SCOPED_TRACE(::testing::Message() << "layer " << i);
    if (i > 0) {
      EXPECT_EQ(ranges[i].start, ranges[i - 1].end);
    }
    const ComputePhase* first = nullptr;
    for (std::uint64_t p = ranges[i].start; p < ranges[i].end && first == nullptr; ++p)
      first = schedule.phases[p].compute();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(all_kernels(*first, i == 0 ? "layer_norm_affine_f16" : "add_layer_norm_affine_f16"));
  }
  const ComputePhase* closing = schedule.phases[ranges.back().end - 1].compute();
  ASSERT_NE(closing, nullptr);
  EXPECT_TRUE(all_kernels(*closing, "add_f16"));

  const auto& regions = build.profile_regions;
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions.front().name, "embedding");
  EXPECT_EQ(regions.front().start_phase, 0u);
  EXPECT_EQ(regions.front().end_phase, ranges.front().start);
  for (std::size_t k = 1; k < regions.size(); ++k) {
    EXPECT_EQ(regions[k].start_phase, regions[k - 1].end_phase) << regions[k].name;
    EXPECT_LT(regions[k].start_phase, regions[k].end_phase) << regions[k].name;
  }
  EXPECT_EQ(regions.back().end_phase, schedule.phases.size());

  // The first few commands that break a rule, and how many do.
  std::vector<std::string> broken;
  std::size_t broken_count = 0;
  auto note = [&](const compiler::KernelCommand& command, const std::string& why) {
    if (broken.size() < 5) broken.push_back(command.key.kernel + " on tile " + std::to_string(command.tile) + ": " + why);
    ++broken_count;
  };
  for (const auto& phase : schedule.phases) {
    if (const ComputePhase* c = phase.compute()) {
      for (const auto& command : c->commands) {
        const std::string& k = command.key.kernel;
        if (k.ends_with("_small_rows") || k.ends_with("_large_rows")) note(command, "no block shape in its name");
        const std::size_t operands = command.inputs.size() + command.args.size();
        if (command.inputs.empty() || operands > 7) note(command, std::to_string(operands) + " operands");
        for (const std::uint32_t arg : command.args)
          if (arg >= (1u << 20)) note(command, "argument " + std::to_string(arg));
      }
    }
  }
  EXPECT_EQ(broken_count, 0u) << ::testing::PrintToString(broken);
  runtime::testing::expect_lowerable(schedule);
}

// The names of the bindings, in order.
inline std::vector<std::string> names_of(const std::vector<package::Binding>& bindings) {
  return runtime::testing::binding_names(bindings);
}

}  // namespace ipu::runtime::tool::testing
