// An encoder as the tool would package it (the tiny model's three layers, or
// the first layers of so400m): the host-placed layer input, the layers (each
// closing add deferred into the next layer's first LayerNorm), the post
// LayerNorm and the MAP head, one
// attention kernel variant, GEMM row commands named by their block shape,
// kernel objects compiled from the device sources through the stand-in SDK,
// static template regions of consecutive layers (template_grouping.hpp), and
// the named phase ranges of the layers' stages; and three equal planner
// layers packaged with one template region.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../profile/planner_graph.hpp"
#include "../siglip/siglip_fixture.hpp"
#include "ipu/elf/testing.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"
#include "template_grouping.hpp"

namespace ipu::runtime::testing {

// A named phase range [start, end).
struct NamedPhases {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct BuiltEncoder {
  ExecutableGraph graph;
  // The host tensors' bytes: one invocation's inputs, and the constants.
  std::vector<std::uint8_t> input_bytes;
  std::vector<std::uint8_t> constant_bytes;
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<StaticTemplateRegion> templates;
  std::vector<NamedPhases> stages;  // partition the phases
  // What the kernels were compiled for.
  std::array<AttentionKernelShape, 2> attention{};
  AttentionKernelVariant variant;
};

// An environment that compiles through the stand-in SDK into a cache of
// this test program's own.
inline const MapEnv& standin_kernel_env() {
  static const elf::test::TempDir folder;
  static const MapEnv env{{"POPLAR_SDK_ENABLED", VANTOR_STANDIN_SDK_DIR},
                          {"IPU_KERNEL_CACHE", (folder / "cache").string()},
                          {"TMPDIR", folder.path().string()}};
  return env;
}

inline BuiltEncoder build_packaged_encoder(const models::SiglipWeights& weights, std::size_t layers,
                                           const SiglipEncoderPrecision& precision = {}, bool retain_metadata = true) {
  BuiltEncoder out;
  GraphStart g(weights, 1, 1472);
  const std::size_t start = g.schedule.phases.size();
  const BuiltLayers built = append_layers(g, weights, layers, 1, precision, automatic_tuning(), retain_metadata);
  compiler::Schedule& s = g.schedule;
  const std::size_t layers_end = s.phases.size();
  auto post = append_siglip_post_layer_norm_with_memory_policy(s, built.layers.back().output_shards, weights,
                                                               g.policy, g.host);
  EXPECT_TRUE(post.has_value()) << post.error().to_string();
  const auto hidden = static_cast<std::uint16_t>(weights.config().hidden_size);
  auto head = append_siglip_map_head_with_memory_policy(s, *post, weights, g.rows, g.row_block, 1472, 0x88000,
                                                        0xE8000, g.policy, g.host);
  EXPECT_TRUE(head.has_value()) << head.error().to_string();
  const std::array<const compiler::FlashAttentionPlan*, 2> plans{&built.layers.back().attention_plan,
                                                                 &head->attention_plan};
  const AttentionKernelVariant variant = consolidate_attention_kernel_variants(s, plans).value();
  specialize_gemm_row_operations(s.phases, 0, s.phases.size());

  out.attention = {attention_kernel_shape(*plans[0]), attention_kernel_shape(*plans[1])};
  out.variant = variant;
  auto objects = compile_objects(s.phases, out.attention, variant, standin_kernel_env());
  EXPECT_TRUE(objects.has_value()) << objects.error().to_string();
  if (objects) out.objects = std::move(objects).value();

  std::vector<PhaseRange> layer_ranges;
  for (std::size_t i = 0; i < built.first_phases.size(); ++i) {
    const bool last = i + 1 == built.first_phases.size();
    layer_ranges.push_back({built.first_phases[i], last ? layers_end : built.first_phases[i + 1]});
  }
  out.templates = layer_template_regions(s, layer_ranges);

  if (start > 0) out.stages.push_back({"embedding", 0, start});
  for (const auto& stage : built.stages) out.stages.push_back({stage.name, stage.start_phase, stage.end_phase});
  out.stages.push_back({"post_norm_map_head", layers_end, s.phases.size()});

  HostTensorSet::Parts parts = std::move(g.host).into_parts();
  out.graph.schedule = std::move(s);
  out.graph.resident_bindings = std::move(parts.constant_bindings);
  out.graph.input_bindings = std::move(parts.input_bindings);
  out.input_bytes = std::move(parts.input_bytes);
  out.constant_bytes = std::move(parts.constant_bytes);
  out.graph.output_bindings.push_back(row_shard_binding("pooler_output", 12, hidden, head->output_shards));
  return out;
}

// Built once per test program.
inline const BuiltEncoder& tiny_encoder() {
  static const auto encoder = std::make_unique<BuiltEncoder>(build_packaged_encoder(tiny_weights(), 3));
  return *encoder;
}

// Three equal layers of the real planners (the tiny planner shape), their
// GEMM row commands named by block shape, kernel objects compiled with the
// tiny encoder's attention kernels, and one template region over the layers.
struct PlannerLayers {
  ExecutableGraph graph;
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<StaticTemplateRegion> templates;
};

inline Result<PlannerLayers, DynError> planner_layers() {
  test::PlannerGraph built = IPU_TRY(test::planner_graph(test::kTinyPlannerShape));
  PlannerLayers out;
  out.graph = std::move(built.graph);
  std::vector<compiler::Phase>& phases = out.graph.schedule.phases;
  specialize_gemm_row_operations(phases, 0, phases.size());
  const BuiltEncoder& encoder = tiny_encoder();
  out.objects = IPU_TRY(compile_objects(phases, encoder.attention, encoder.variant, standin_kernel_env()));
  out.templates = {{"siglip_encoder_layer_0", built.layers}};
  return out;
}

}  // namespace ipu::runtime::testing
