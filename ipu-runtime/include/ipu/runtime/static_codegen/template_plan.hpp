// Static template planning: on one tile, the instances of a repeated region
// (one phase range each) share one code body. The body's steps load every
// quantity that differs between instances from the template's record, its
// shared table or an immediate (template_records.hpp); between instances a
// patch list rewrites the record in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/static_codegen/template_records.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen {

// A range [start, end) of a tile's step indices.
struct StepRange {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t size() const noexcept { return end > start ? end - start : 0; }
  bool operator==(const StepRange&) const = default;
};

// A plan word stored before an exchange runs.
struct TemplateRowPatch {
  std::uint16_t position = 0;
  TemplateValue value;

  bool operator==(const TemplateRowPatch&) const = default;
};

// One exchange epoch of an exchange phase.
struct TemplateExchange {
  std::optional<std::uint16_t> patch_index;     // sender word index, equal in every patched instance
  std::optional<TemplateValue> patch_address;   // sender word address, when the indices differ
  std::optional<TemplateValue> patch_word;      // sender word to store (0: none); absent without senders
  TemplateValue plan_address;                   // the exchange plan run
  TemplateValue exchange_work;                  // 1 when the step has exchange work
  std::vector<TemplateRowPatch> row_patches;    // plan words that differ between instances

  bool operator==(const TemplateExchange&) const = default;
};

// One call position of a compute phase.
struct TemplateCompute {
  std::optional<TemplateValue> kernel_target;  // kernel entry, when instances call different kernels
  std::optional<TemplateValue> guard;          // 1 where the instance calls, when some do not
  std::string kernel;                          // the first calling instance's kernel
  std::vector<TemplateValue> words;            // output address, input addresses, arguments

  bool operator==(const TemplateCompute&) const = default;
};

// A compute phase in which no instance calls a kernel.
struct TemplateEmpty {
  bool operator==(const TemplateEmpty&) const = default;
};

using StaticTemplateStep = std::variant<TemplateExchange, TemplateCompute, TemplateEmpty>;

// A body step that stands for no step of the first instance (the phase has
// no steps there, or the first instance lacks a guarded call).
inline constexpr std::uint32_t kNoInstanceStep = 0xFFFFFFFF;

// One template on one tile.
struct StaticTemplatePlan {
  std::string name;
  std::vector<StepRange> instance_steps;  // adjacent, one per instance
  std::vector<std::uint32_t> lower_record_addresses;  // one per instance
  std::vector<std::uint32_t> upper_record_addresses;  // one per instance
  std::vector<std::vector<StaticTemplateRecordWord>> records;  // one per instance, equal lengths
  std::vector<std::array<std::uint32_t, 4>> patch_storage_addresses;  // per patch list, per patch range
  // List 0 is empty; list i turns record i-1 into record i; with more than one
  // invocation a last list turns the last record back into record 0.
  std::vector<TemplatePatchList> patches;
  std::vector<StaticTemplateRecordWord> shared_words;
  std::vector<std::string> symbols;  // names the symbol words and patches index
  std::vector<StaticTemplateStep> steps;
  // Per body step: the offset, inside the first instance's step range, of the
  // step it stands for (kNoInstanceStep for none); cycle samples follow it.
  std::vector<std::uint32_t> first_instance_steps;
  // Every phase holds the same number of steps in every instance (an idle
  // step counts as one); profiles need it to sample the shared body.
  bool equal_phase_steps = true;
  std::uint32_t shared_table_address = 0;  // set by packaging
  std::uint16_t record_split = 0;          // ceil(L / 2)

  // The record length L.
  std::size_t record_length() const noexcept { return records.empty() ? 0 : records.front().size(); }
  // The name of a symbol word or patch.
  const std::string& symbol_name(std::uint32_t index) const { return symbols.at(index); }

  bool operator==(const StaticTemplatePlan&) const = default;
};

struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> plans;  // region order
  std::uint32_t end = 0;                  // provisional end of all templates' data

  bool operator==(const StaticTemplatePlans&) const = default;
};

// Plans every region on one tile. The three per-step lists hold one entry per
// exchange step in step order: its plan address, its launch words (normalised
// plan words, cut after the first return word) and its sender patch. The
// records and patch storage are laid out provisionally from `data_base`;
// `repeated` (two or more invocations) adds the wrap-around patch list.
Result<StaticTemplatePlans, DynError> plan_static_templates(
    const compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::span<const std::uint32_t>> launch_words,
    std::span<const std::optional<SenderPatch>> sender_patches, std::span<const StaticTemplateRegion> regions,
    std::uint32_t data_base, bool repeated);

// The phase a lowered step belongs to.
std::uint64_t step_phase(const compiler::LoweredTileStep& step) noexcept;

// The steps whose phase lies in `phases` (steps are in phase order).
// Errors: "static template phase range is empty", "static template phase
// range does not map to contiguous tile steps".
Result<StepRange, DynError> phase_range_to_step_range(std::span<const compiler::LoweredTileStep> steps,
                                                      PhaseRange phases);

// For each phase of `phases` in order, the sub-range of `range` holding its
// steps (possibly empty). "static template steps are not ordered by phase"
// when the sub-ranges do not end at the range's end.
Result<std::vector<StepRange>, DynError> phase_step_ranges(std::span<const compiler::LoweredTileStep> steps,
                                                           StepRange range, PhaseRange phases);

}  // namespace ipu::runtime::static_codegen
