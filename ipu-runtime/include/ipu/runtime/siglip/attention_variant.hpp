// The row counts one compiled family of flash-attention kernels serves, and
// the naming of attention commands after it.
//
// The attention planner names each command's kernel with the words "small"
// and "large" for its query-row and key-row counts. A compiled kernel family
// serves one combination of the four counts, its variant. The builders tag
// each attention's commands with its plan's variant as soon as it is
// appended; once the whole graph is built, consolidation renames every tagged
// command into one domain variant, so that a single family serves all plans.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

struct AttentionKernelVariant {
  std::uint16_t small_query_rows = 0;
  std::uint16_t large_query_rows = 0;
  std::uint16_t small_key_rows = 0;
  std::uint16_t large_key_rows = 0;

  bool operator==(const AttentionKernelVariant&) const = default;

  // "q{}_{}_k{}_{}" in field order, decimal: the kernel-name suffix.
  std::string suffix() const {
    return fmt::format("q{}_{}_k{}_{}", small_query_rows, large_query_rows, small_key_rows, large_key_rows);
  }
};

// The least and largest query rows over the plan's tasks and key rows over
// its key blocks. A plan without tasks or key blocks is a broken invariant.
AttentionKernelVariant attention_kernel_variant(const compiler::FlashAttentionPlan& plan);

// Appends "_" and the plan's variant suffix to the kernel name of every QK,
// softmax, PV, merge and FP32-to-FP16 command in the compute phases from
// `first_phase` on (the phase count before the attention was appended); pack
// and unpack commands and exchange phases are left alone. A first phase past
// the end is a broken invariant.
void specialize_attention_phases(std::span<compiler::Phase> phases, std::size_t first_phase,
                                 const compiler::FlashAttentionPlan& plan);

// One INFO event "planned SigLIP attention blocking" (target
// ipu_runtime::siglip) with `stage` ("encoder" or "map"), the plan's query
// and key block rows, key block columns, and its task and key-block counts.
void log_attention_blocking(std::string_view stage, const compiler::FlashAttentionPlan& plan);

// Folds the plans' variants into one domain variant (least small and largest
// large counts) and renames every attention command tagged with a plan's
// variant into the domain's family: its "small"/"large" words are re-chosen
// against the domain's counts and the tag becomes the domain's suffix.
// Returns the domain. Fails, renaming nothing, when the list is empty or
// when some plan has a row count that is neither the domain's small nor its
// large count (no one family can serve it).
Result<AttentionKernelVariant, DynError> consolidate_attention_kernel_variants(
    compiler::Schedule& schedule, std::span<const compiler::FlashAttentionPlan* const> plans);
// The same over plans held by value.
Result<AttentionKernelVariant, DynError> consolidate_attention_kernel_variants(
    compiler::Schedule& schedule, std::span<const compiler::FlashAttentionPlan> plans);

}  // namespace ipu::runtime
