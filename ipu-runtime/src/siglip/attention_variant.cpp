/*
 * Gives attention kernels names tied to the row counts of a flash-attention plan. A plan's variant
 * is its least and largest query rows over tasks and key rows over key/value blocks. Specialising
 * appends that variant's suffix to every row-dependent kernel in the phases after a given start.
 * Consolidation then strips those tags across the whole schedule and renames each kernel into one
 * shared family spanning the least and largest counts of all plans. It rejects any plan whose
 * counts are not the family's two values.
 */
#include "ipu/runtime/siglip/attention_variant.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.hpp"
#include "ipu/support/invariant.hpp"
#include "ipu/support/log.hpp"

namespace ipu::runtime {
namespace {

using compiler::FlashAttentionPlan;

// Kernels whose compiled code depends on the variant's row counts: the QK and
// PV products, the block softmax, the merge and the final conversion. The
// pack and unpack kernels move rows and serve every variant.
bool is_variant_kernel(std::string_view kernel) {
  // Prefix matches cover every size of a kernel; the conversion kernel must match exactly.
  return kernel.starts_with("attention_qk_") || kernel.starts_with("attention_pv_") ||
         kernel.starts_with("attention_softmax_") || kernel.starts_with("attention_merge_") ||
         kernel == "attention_f32_to_f16";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The name of a kernel of a plan of variant `own` (its tag already removed)
// in the family of `domain`: each size word names the domain count that the
// plan's count equals. The words go through placeholders first, so that a
// "small" that becomes "large" is not rewritten a second time.
std::string domain_kernel_name(std::string base, const AttentionKernelVariant& own,
                               const AttentionKernelVariant& domain) {
  replace_all(base, "small_query", "@QUERY_SMALL@");
  replace_all(base, "large_query", "@QUERY_LARGE@");
  replace_all(base, "small_key", "@KEY_SMALL@");
  replace_all(base, "large_key", "@KEY_LARGE@");
  // The query and key patterns run first, so in "small_query_rows" the query word is taken there;
  // these two catch only bare row words, which follow the query counts.
  replace_all(base, "small_rows", "@QUERY_SMALL_ROWS@");
  replace_all(base, "large_rows", "@QUERY_LARGE_ROWS@");
  const auto word = [](bool small) { return small ? std::string_view("small") : std::string_view("large"); };
  // With an own query variant of 128/128 in a 64/128 domain, both words become "large". With
  // 64/64, both become "small". Consolidation has already ensured every count equals one of the
  // domain's two.
  const std::string_view w1 = word(own.small_query_rows == domain.small_query_rows);
  const std::string_view w2 = word(own.large_query_rows == domain.small_query_rows);
  const std::string_view w3 = word(own.small_key_rows == domain.small_key_rows);
  const std::string_view w4 = word(own.large_key_rows == domain.small_key_rows);
  replace_all(base, "@QUERY_SMALL@", fmt::format("{}_query", w1));
  replace_all(base, "@QUERY_LARGE@", fmt::format("{}_query", w2));
  replace_all(base, "@KEY_SMALL@", fmt::format("{}_key", w3));
  replace_all(base, "@KEY_LARGE@", fmt::format("{}_key", w4));
  replace_all(base, "@QUERY_SMALL_ROWS@", fmt::format("{}_rows", w1));
  replace_all(base, "@QUERY_LARGE_ROWS@", fmt::format("{}_rows", w2));
  // The domain suffix replaces the removed tag, so every consolidated plan names the same family.
  return fmt::format("{}_{}", base, domain.suffix());
}

bool one_of(std::uint16_t count, std::uint16_t small, std::uint16_t large) { return count == small || count == large; }

}  // namespace

// Ties among equal row counts do not matter, since only the counts are used.
AttentionKernelVariant attention_kernel_variant(const FlashAttentionPlan& plan) {
  if (plan.tasks.empty()) broken_invariant("attention has at least one query task");
  if (plan.key_value_blocks.empty()) broken_invariant("attention has at least one key block");
  const auto [least_task, largest_task] = std::minmax_element(
      plan.tasks.begin(), plan.tasks.end(), [](const auto& a, const auto& b) { return a.query_rows < b.query_rows; });
  const auto [least_block, largest_block] =
      std::minmax_element(plan.key_value_blocks.begin(), plan.key_value_blocks.end(),
                          [](const auto& a, const auto& b) { return a.key_rows < b.key_rows; });
  return {least_task->query_rows, largest_task->query_rows, least_block->key_rows, largest_block->key_rows};
}

void specialize_attention_phases(std::span<compiler::Phase> phases, std::size_t first_phase,
                                 const FlashAttentionPlan& plan) {
  // A start equal to the phase count is allowed and tags nothing; phases without compute are
  // skipped.
  if (first_phase > phases.size()) broken_invariant("attention phases start inside the schedule");
  const std::string tag = "_" + attention_kernel_variant(plan).suffix();
  for (compiler::Phase& phase : phases.subspan(first_phase)) {
    compiler::ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (compiler::KernelCommand& command : compute->commands) {
      if (is_variant_kernel(command.key.kernel)) command.key.kernel += tag;
    }
  }
}

void log_attention_blocking(std::string_view stage, const FlashAttentionPlan& plan) {
  IPU_INFO(siglip_detail::kLogTarget, "planned SigLIP attention blocking", {"stage", stage},
           {"query_block_rows", plan.query_block_rows}, {"key_block_rows", plan.key_block_rows},
           {"key_block_columns", plan.key_block_columns}, {"tasks", plan.tasks.size()},
           {"key_value_blocks", plan.key_value_blocks.size()});
}

// The domain is the least of the small counts and the largest of the large counts. For query
// variants 64/128 and 128/128 it is 64/128, and both fit. A plan of 96/128 fails because 96 is
// neither 64 nor 128.
Result<AttentionKernelVariant, DynError> consolidate_attention_kernel_variants(
    compiler::Schedule& schedule, std::span<const FlashAttentionPlan* const> plans) {
  if (plans.empty()) return unexpected(DynError::message("attention kernel consolidation needs at least one plan"));
  std::vector<AttentionKernelVariant> variants;
  variants.reserve(plans.size());
  for (const FlashAttentionPlan* plan : plans) variants.push_back(attention_kernel_variant(*plan));

  AttentionKernelVariant domain = variants.front();
  for (const AttentionKernelVariant& v : variants) {
    domain.small_query_rows = std::min(domain.small_query_rows, v.small_query_rows);
    domain.large_query_rows = std::max(domain.large_query_rows, v.large_query_rows);
    domain.small_key_rows = std::min(domain.small_key_rows, v.small_key_rows);
    domain.large_key_rows = std::max(domain.large_key_rows, v.large_key_rows);
  }
  // One family serves a plan only when each of its counts is one of the
  // domain's two; checked for every plan before any name changes.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const AttentionKernelVariant& v = variants[i];
    if (!one_of(v.small_query_rows, domain.small_query_rows, domain.large_query_rows) ||
        !one_of(v.large_query_rows, domain.small_query_rows, domain.large_query_rows) ||
        !one_of(v.small_key_rows, domain.small_key_rows, domain.large_key_rows) ||
        !one_of(v.large_key_rows, domain.small_key_rows, domain.large_key_rows)) {
      return unexpected(DynError::format(
          "attention plan {} of variant {} cannot share the kernel family {}: each of its query and key row counts "
          "must equal the family's small or large count",
          i, v.suffix(), domain.suffix()));
    }
  }

  std::vector<std::string> tags;
  tags.reserve(variants.size());
  for (const AttentionKernelVariant& v : variants) tags.push_back("_" + v.suffix());

  // A graph holds about a million attention commands under a few dozen
  // names: each distinct name is worked out once.
  std::unordered_map<std::string, std::optional<std::string>> renamed;
  // Every compute phase of the schedule is scanned, not only those after one start.
  for (compiler::Phase& phase : schedule.phases) {
    compiler::ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (compiler::KernelCommand& command : compute->commands) {
      std::string& kernel = command.key.kernel;
      if (!kernel.starts_with("attention_")) continue;
      // The cache is keyed by the name as found. Names that end in no plan's tag map to nothing
      // and stay unchanged, and the first plan whose tag matches decides the rename.
      auto [entry, fresh] = renamed.try_emplace(kernel);
      if (fresh) {
        for (std::size_t i = 0; i < tags.size(); ++i) {
          if (!kernel.ends_with(tags[i])) continue;
          entry->second = domain_kernel_name(kernel.substr(0, kernel.size() - tags[i].size()), variants[i], domain);
          break;
        }
      }
      if (entry->second) kernel = *entry->second;
    }
  }
  return domain;
}

Result<AttentionKernelVariant, DynError> consolidate_attention_kernel_variants(
    compiler::Schedule& schedule, std::span<const FlashAttentionPlan> plans) {
  // The pointers refer into `plans` and are used only during the call.
  std::vector<const FlashAttentionPlan*> pointers;
  pointers.reserve(plans.size());
  for (const FlashAttentionPlan& plan : plans) pointers.push_back(&plan);
  return consolidate_attention_kernel_variants(schedule, std::span<const FlashAttentionPlan* const>(pointers));
}

}  // namespace ipu::runtime
