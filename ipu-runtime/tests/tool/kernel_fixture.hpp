// The kernel names a graph's commands carry, built by the planners at one
// model size (every GEMM of an encoder layer at each precision, the
// attention of a layer, and the names of the row-wise, pack and FP8 kernels),
// named as the graph builder names them before it compiles kernels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/elf/testing.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"

namespace ipu::runtime::testing {

namespace fs = std::filesystem;
using namespace ipu::compiler;

inline const fs::path kStandinSdk = VANTOR_STANDIN_SDK_DIR;

inline KernelCommand command(std::string kernel, std::vector<std::uint64_t> shape = {}) {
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
  BlockedGemmSpec spec;
  spec.window_start = 0x88000;
  spec.window_end = 0xE8000;
  spec.rows = rows;
  spec.inner = inner;
  spec.columns = columns;
  spec.column_block = 64;
  spec.inner_block = 64;
  spec.max_row_block_rows = choose_gemm_row_block_for_shape(rows, inner, 64, columns, 64, 1472, type.kind).value();
  spec.tiles = 1472;
  spec.data_type = type;
  auto plan = plan_blocked_gemm(spec);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().to_string());
  return std::move(plan.value().schedule.phases);
}

// The attention variant tag of a kernel name, as the layer builder tags a
// plan's commands.
inline bool takes_variant_tag(const std::string& k) {
  return (k.size() >= 13 && (k.starts_with("attention_qk_") || k.starts_with("attention_pv_"))) ||
         (k.size() >= 18 && k.starts_with("attention_softmax_")) ||
         (k.size() >= 16 && k.starts_with("attention_merge_")) || k == "attention_f32_to_f16";
}

// The name a tagged command ends with once the variants are consolidated
// into `domain` (one plan: its own variant), by the word substitution the
// graph builder uses.
inline std::string consolidated(std::string base, const AttentionKernelVariant& plan,
                                const AttentionKernelVariant& domain) {
  const auto word = [](bool small) { return std::string(small ? "small" : "large"); };
  const std::string w1 = word(plan.small_query_rows == domain.small_query_rows);
  const std::string w2 = word(plan.large_query_rows == domain.small_query_rows);
  const std::string w3 = word(plan.small_key_rows == domain.small_key_rows);
  const std::string w4 = word(plan.large_key_rows == domain.small_key_rows);
  const std::pair<std::string, std::string> steps[] = {
      {"small_query", "@1@"}, {"large_query", "@2@"}, {"small_key", "@3@"}, {"large_key", "@4@"},
      {"small_rows", "@5@"},  {"large_rows", "@6@"},  {"@1@", w1 + "_query"}, {"@2@", w2 + "_query"},
      {"@3@", w3 + "_key"},   {"@4@", w4 + "_key"},   {"@5@", w1 + "_rows"},  {"@6@", w2 + "_rows"}};
  for (const auto& [from, to] : steps) {
    for (std::size_t at = base.find(from); at != std::string::npos; at = base.find(from, at + to.size())) {
      base.replace(at, from.size(), to);
    }
  }
  return base + "_" + domain.suffix();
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

  FlashAttentionConfig config{0x88000, 0xE8000, 1, 0, m.rows, m.hidden, m.heads, 0, 0, 1472};
  FlashAttentionPlan plan = plan_flash_attention(config).value();
  AttentionKernelVariant& v = out.variant;
  v.small_query_rows = v.small_key_rows = 0xFFFF;
  for (const auto& t : plan.tasks) {
    v.small_query_rows = std::min(v.small_query_rows, t.query_rows);
    v.large_query_rows = std::max(v.large_query_rows, t.query_rows);
  }
  for (const auto& b : plan.key_value_blocks) {
    v.small_key_rows = std::min(v.small_key_rows, b.key_rows);
    v.large_key_rows = std::max(v.large_key_rows, b.key_rows);
  }
  for (auto& phase : plan.schedule.phases) {
    if (auto* compute = phase.compute()) {
      for (auto& c : compute->commands) {
        if (takes_variant_tag(c.key.kernel)) c.key.kernel = consolidated(c.key.kernel, v, v);
      }
    }
    out.phases.push_back(std::move(phase));
  }
  out.attention = attention_kernel_shape(plan);

  std::vector<KernelCommand> fixed;
  for (const auto& name : kFixedKernelNames) fixed.push_back(command(name));
  out.phases.push_back(compute_phase(std::move(fixed)));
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

// The static runtime's routines and data words generated code and packaging
// look up.
inline const std::vector<std::string> kRuntimeRoutines = {
    "quarn_static_worker_barrier", "quarn_static_complete",          "quarn_static_host_run",
    "quarn_static_repeat_call",    "quarn_static_sample_cycle",      "quarn_static_sample_cycle_next",
    "quarn_static_template_patch", "quarn_static_exchange_compute_run"};
inline const std::vector<std::string> kRuntimeWords = {
    "quarn_static_program_address",      "quarn_static_worker_sync_context_base", "quarn_static_worker_base",
    "quarn_static_prng_seed_base",       "quarn_static_host_staging_address",     "quarn_static_completion_address",
    "quarn_static_sample_worker_base",   "quarn_static_sample_next_worker_base"};

// An environment that compiles through the stand-in SDK into a cache (and a
// temporary folder) of the test's own.
inline MapEnv standin_env(const elf::test::TempDir& dir) {
  return MapEnv{{"POPLAR_SDK_ENABLED", kStandinSdk.string()},
                {"IPU_KERNEL_CACHE", (dir / "cache").string()},
                {"TMPDIR", dir.path().string()}};
}

}  // namespace ipu::runtime::testing
