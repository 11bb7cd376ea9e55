// The kernel names a graph's commands carry, built by the planners at one
// model size (every GEMM of an encoder layer at each precision, the
// attention of a layer, and the names of the row-wise, pack and FP8 kernels),
// named as the graph builder names them before it compiles kernels; and the
// names of a whole graph built by the SigLIP builders from a model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "../../../ipu-compiler/tests/gemm_fixture.hpp"
#include "../runtime_symbols.hpp"
#include "../siglip/siglip_fixture.hpp"

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/elf/testing.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"

namespace ipu::runtime::testing {

namespace fs = std::filesystem;
using namespace ipu::compiler;

inline const fs::path kStandinSdk = VANTOR_STANDIN_SDK_DIR;

inline KernelCommand kernel_command(std::string kernel, std::vector<std::uint64_t> shape = {}) {
  KernelCommand c;
  c.key.kernel = std::move(kernel);
  c.key.shape = std::move(shape);
  return c;
}

inline Phase compute_phase(std::vector<KernelCommand> commands) {
  ComputePhase phase;
  phase.commands = std::move(commands);
  return phase;
}

struct ModelShape {
  std::uint16_t rows;          // tokens of the batch
  std::uint16_t hidden;
  std::uint16_t heads;
  std::uint16_t patch_inner;   // patch x patch x channels, rounded up to 64
  std::uint16_t intermediate;  // rounded up to 64
};
inline constexpr ModelShape kTinyShape{16, 64, 2, 64, 128};
inline constexpr ModelShape kSo400mShape{729, 1152, 16, 640, 4352};

// The names the row-wise planners, the attention pack and unpack steps and
// the FP8 input path put into commands.
inline const std::vector<std::string> kFixedKernelNames = {
    "add_f16", "add_bias_f16_c16", "relayout_f16_c16_to_a16", "reblock_f16_a16_to_a16", "reblock_f16_c16_to_a16",
    "copy_u64", "gelu_f16_c16_to_a16", "layer_norm_affine_f16", "add_layer_norm_affine_f16",
    "attention_pack_query_f16", "attention_pack_key_f16", "attention_pack_value_f16", "attention_unpack_head_f16",
    "quantize_a16_to_a32_f143", "quantize_reblock_a16_to_a32_f143"};

inline std::vector<Phase> gemm_phases(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                      GemmDataType type) {
  BlockedGemmSpec spec = compiler::testing::encoder_gemm_spec(rows, inner, columns, type, 1472, type.kind);
  auto plan = plan_blocked_gemm(spec);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().to_string());
  return std::move(plan.value().schedule.phases);
}

struct GraphKernels {
  std::vector<Phase> phases;
  AttentionKernelShape attention;
  AttentionKernelVariant variant;
};

// Every kernel name of a graph at this shape: the patch-embedding GEMM, the
// four linears of a layer in FP16, FP16 with FP8 weights and native FP8, one
// layer's attention, and the fixed names.
inline GraphKernels graph_kernels(const ModelShape& m) {
  GraphKernels out;
  auto append = [&](std::vector<Phase> phases) {
    for (auto& p : phases) out.phases.push_back(std::move(p));
  };
  append(gemm_phases(m.rows, m.patch_inner, m.hidden, GemmDataType::f16()));
  for (const GemmDataType type : {GemmDataType::f16(), GemmDataType{GemmKind::F16F8W, 0, 0},
                                  GemmDataType{GemmKind::F8, -2, 3}}) {
    append(gemm_phases(m.rows, m.hidden, static_cast<std::uint16_t>(3 * m.hidden), type));
    append(gemm_phases(m.rows, m.hidden, m.hidden, type));
    append(gemm_phases(m.rows, m.hidden, m.intermediate, type));
    append(gemm_phases(m.rows, m.intermediate, m.hidden, type));
  }
  specialize_gemm_row_operations(out.phases, 0, out.phases.size());

  // The attention of a layer, tagged and consolidated (one plan: its own
  // family) by the SigLIP builders' own functions.
  FlashAttentionConfig config{0x88000, 0xE8000, 1, 0, m.rows, m.hidden, m.heads, 0, 0, 1472};
  FlashAttentionPlan plan = plan_flash_attention(config).value();
  Schedule attention = std::move(plan.schedule);
  specialize_attention_phases(attention.phases, 0, plan);
  const std::array<const FlashAttentionPlan*, 1> plans{&plan};
  out.variant = consolidate_attention_kernel_variants(attention, plans).value();
  append(std::move(attention.phases));
  out.attention = attention_kernel_shape(plan);

  std::vector<KernelCommand> fixed;
  for (const auto& name : kFixedKernelNames) fixed.push_back(kernel_command(name));
  out.phases.push_back(compute_phase(std::move(fixed)));
  return out;
}

// A graph as the graph assembly builds it from a model: `layers` encoder
// layers at `precision`, each closing add fused into the next layer's first
// LayerNorm, then the post LayerNorm and the MAP head; its GEMM row commands
// specialised and its attention kernels consolidated into one family over
// the last layer's and the head's plans, the two plans the tool hands the
// kernel compilation.
struct SiglipGraphKernels {
  std::vector<Phase> phases;
  std::vector<AttentionKernelShape> attentions;
  AttentionKernelVariant variant;
};

inline SiglipGraphKernels siglip_graph_kernels(const models::SiglipWeights& weights, std::size_t layers,
                                               const SiglipEncoderPrecision& precision) {
  constexpr std::uint16_t kTiles = 1472;
  SiglipGraphKernels out;
  GraphStart g(weights, 1, kTiles);
  const BuiltLayers built = append_layers(g, weights, layers, 1, precision);
  if (built.layers.size() != layers) return out;  // the failure is reported
  auto post = append_siglip_post_layer_norm_with_memory_policy(g.schedule, built.layers.back().output_shards, weights,
                                                               g.policy, g.host);
  EXPECT_TRUE(post.has_value()) << (post ? "" : post.error().to_string());
  if (!post) return out;
  auto head = append_siglip_map_head_with_memory_policy(g.schedule, *post, weights, g.rows, g.row_block, kTiles,
                                                        0x88000, 0xE8000, g.policy, g.host);
  EXPECT_TRUE(head.has_value()) << (head ? "" : head.error().to_string());
  if (!head) return out;

  specialize_gemm_row_operations(g.schedule.phases, 0, g.schedule.phases.size());
  const std::array<const FlashAttentionPlan*, 2> plans{&built.layers.back().attention_plan, &head->attention_plan};
  auto domain = consolidate_attention_kernel_variants(g.schedule, plans);
  EXPECT_TRUE(domain.has_value()) << (domain ? "" : domain.error().to_string());
  if (!domain) return out;
  out.variant = *domain;
  for (const FlashAttentionPlan* plan : plans) out.attentions.push_back(attention_kernel_shape(*plan));
  out.phases = std::move(g.schedule.phases);
  return out;
}

// "quarn_" and every distinct command name, in name order.
inline std::vector<std::string> quarn_names(const std::vector<Phase>& phases) {
  std::set<std::string> names;
  for (const auto& p : phases) {
    if (const auto* c = p.compute()) {
      for (const auto& command : c->commands) names.insert("quarn_" + command.key.kernel);
    }
  }
  return {names.begin(), names.end()};
}

// A link from the runtime's entry at 0x4C018 that keeps `names`.
inline elf::LinkOptions retaining(std::vector<std::string> names) {
  elf::LinkOptions options;
  options.entry = "quarn_static_start";
  options.base = 0x4C018;
  options.retained = std::move(names);
  return options;
}

// An environment that compiles through the stand-in SDK into a cache (and a
// temporary folder) of the test's own.
inline MapEnv standin_env(const elf::test::TempDir& dir) {
  return MapEnv{{"POPLAR_SDK_ENABLED", kStandinSdk.string()},
                {"IPU_KERNEL_CACHE", (dir / "cache").string()},
                {"TMPDIR", dir.path().string()}};
}

}  // namespace ipu::runtime::testing
