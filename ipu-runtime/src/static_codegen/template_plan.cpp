/*
 * Turns the repeated instances of each static template region in a lowered tile program into one
 * shared step list plus one record per instance. plan_static_templates numbers the exchange steps,
 * then plan_region maps each instance's phase range to tile steps, checks that the instances are
 * ordered and alike in shape, and feeds them phase by phase to a RegionPlanner. The planner emits
 * one template step per exchange epoch or per call position, and every word that differs between
 * instances becomes a record column through TemplateRecords. Each plan then gets patch lists
 * between consecutive records and addresses for its record blocks and patch storage, all taken
 * from one running cursor.
 */
#include "ipu/runtime/static_codegen/template_plan.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>

#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::static_codegen {

namespace {

using compiler::ComputeStep;
using compiler::ExchangeStep;
using compiler::IdleStep;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileStep;

// A patch range's storage is addressed in bytes within 32 bits.
constexpr std::uint32_t kMaxPatchWords = 0x3FFFFFFF;

using Column = absl::InlinedVector<std::uint32_t, 32>;

// What plan_static_templates knows about each exchange step of the tile.
struct ExchangeInputs {
  std::span<const std::uint32_t> plan_addresses;
  std::span<const std::span<const std::uint32_t>> launch_words;
  std::span<const std::optional<SenderPatch>> sender_patches;
  std::vector<std::uint32_t> ordinal;  // per step: its index among the exchange steps
};

// The steps of one instance in one phase.
struct InstancePhase {
  StepRange range;
  std::size_t instance_start = 0;  // the instance's first step
};

// Rounds up to a multiple of 4, so 13 becomes 16; returns nullopt when adding 3 overflows, as it
// does for 0xFFFFFFFE.
std::optional<std::uint32_t> round_up4(std::uint32_t x) {
  std::uint32_t sum = 0;
  if (!checked_add(x, 3U, sum)) return std::nullopt;
  return sum & ~3U;
}

// ---------------------------------------------------------------------------
// Exchange phases

class RegionPlanner {
 public:
  // Builds one region's template steps over repeated plan_phase calls made in phase order;
  // records_ holds one record per instance. For each body step it also notes the offset of the
  // first instance's step that stands for it, or kNoInstanceStep, so both lists grow together.
  RegionPlanner(const StaticTemplateRegion& region, std::span<const LoweredTileStep> steps,
                const ExchangeInputs& inputs, std::size_t instances)
      : region_(region), steps_(steps), inputs_(inputs), records_(instances) {}

  Result<void, DynError> plan_phase(std::size_t p, std::span<const InstancePhase> phase);

  TemplateRecords& records() { return records_; }
  std::vector<StaticTemplateStep> take_steps() { return std::move(body_); }
  std::vector<std::uint32_t> take_first_instance_steps() { return std::move(first_instance_steps_); }
  bool equal_phase_steps() const { return equal_phase_steps_; }

 private:
  Result<void, DynError> plan_exchange_epoch(std::span<const InstancePhase> phase, std::size_t epoch);
  Result<void, DynError> plan_call(std::size_t p, std::size_t c,
                                   std::span<const std::vector<const LoweredComputeCommand*>> calls);
  void note_first_instance_step(std::size_t offset) {
    first_instance_steps_.push_back(static_cast<std::uint32_t>(offset));
  }

  const StaticTemplateRegion& region_;
  std::span<const LoweredTileStep> steps_;
  const ExchangeInputs& inputs_;
  TemplateRecords records_;
  std::vector<StaticTemplateStep> body_;
  std::vector<std::uint32_t> first_instance_steps_;
  // Cleared once the instances of any phase have differing step counts.
  bool equal_phase_steps_ = true;
};

Result<void, DynError> RegionPlanner::plan_phase(std::size_t p, std::span<const InstancePhase> phase) {
  const std::size_t count = phase.front().range.size();
  for (const InstancePhase& instance : phase) equal_phase_steps_ = equal_phase_steps_ && instance.range.size() == count;

  // An empty range is not exchange-only, so a phase where one instance has no steps and the others
  // have only exchanges fails below as a change of phase kind.
  const auto exchange_only = [this](const InstancePhase& instance) {
    if (instance.range.size() == 0) return false;
    for (std::size_t s = instance.range.start; s < instance.range.end; ++s) {
      if (!std::holds_alternative<ExchangeStep>(steps_[s])) return false;
    }
    return true;
  };
  if (std::all_of(phase.begin(), phase.end(), exchange_only)) {
    for (const InstancePhase& instance : phase) {
      // Exchange epochs are matched by position, so every instance needs the same number of them.
      if (instance.range.size() != count) {
        return unexpected(
            DynError::format("template {} changes exchange epoch count in phase {}", region_.name, p));
      }
    }
    for (std::size_t e = 0; e < count; ++e) IPU_TRY_VOID(plan_exchange_epoch(phase, e));
    return {};
  }

  // A compute phase: each instance's calls in step order.
  std::vector<std::vector<const LoweredComputeCommand*>> calls(phase.size());
  std::size_t positions = 0;
  for (std::size_t i = 0; i < phase.size(); ++i) {
    for (std::size_t s = phase[i].range.start; s < phase[i].range.end; ++s) {
      if (std::holds_alternative<ExchangeStep>(steps_[s])) {
        return unexpected(DynError::format("template {} changes phase kind in phase {}", region_.name, p));
      }
      if (const auto* compute = std::get_if<ComputeStep>(&steps_[s])) calls[i].push_back(compute->command.get());
    }
    // positions is the length of the longest call list; instances with fewer calls are guarded off
    // at the missing positions.
    positions = std::max(positions, calls[i].size());
  }
  const InstancePhase& first = phase.front();
  const std::size_t first_offset = first.range.start - first.instance_start;
  if (positions == 0) {
    body_.emplace_back(TemplateEmpty{});
    // The first instance's idle step, if it has one.
    note_first_instance_step(first.range.size() > 0 ? first_offset : kNoInstanceStep);
    return {};
  }
  for (std::size_t c = 0; c < positions; ++c) {
    IPU_TRY_VOID(plan_call(p, c, calls));
    // The first instance's c-th call stands at offset c of the phase (its
    // steps are all calls); without a call there, its idle step stands for
    // the first position.
    const bool stands = c < calls.front().size() || (c == 0 && first.range.size() > 0);
    note_first_instance_step(stands ? first_offset + c : kNoInstanceStep);
  }
  return {};
}

// Builds one TemplateExchange for the epoch-th exchange step of each instance, looking up plan
// address, launch words and sender patch by that step's ordinal.
Result<void, DynError> RegionPlanner::plan_exchange_epoch(std::span<const InstancePhase> phase, std::size_t epoch) {
  const std::size_t n = phase.size();
  absl::InlinedVector<std::size_t, 32> ordinals;
  for (const InstancePhase& instance : phase) ordinals.push_back(inputs_.ordinal[instance.range.start + epoch]);
  const auto sender = [this](std::size_t k) -> const std::optional<SenderPatch>& {
    // Ordinals past the end read as no patch, so the sender patches may be fewer than the exchange
    // steps.
    static const std::optional<SenderPatch> none;
    return k < inputs_.sender_patches.size() ? inputs_.sender_patches[k] : none;
  };

  TemplateExchange step;
  // 1-2. The sender word and where it goes.
  std::optional<std::uint16_t> index;
  bool any_sender = false;
  bool indices_differ = false;
  for (const std::size_t k : ordinals) {
    if (const auto& patch = sender(k)) {
      if (any_sender && patch->word_index != *index) indices_differ = true;
      if (!any_sender) index = patch->word_index;
      any_sender = true;
    }
  }
  Column column(n);
  // A shared word index lets the store use an offset from the plan address; differing indices need
  // a per-instance patch address instead, with 0 for instances without a sender.
  if (any_sender && !indices_differ) step.patch_index = index;
  if (indices_differ) {
    for (std::size_t i = 0; i < n; ++i) column[i] = sender(ordinals[i]) ? sender(ordinals[i])->patch_address : 0;
    step.patch_address = IPU_TRY(records_.values(column));
  }
  if (any_sender) {
    for (std::size_t i = 0; i < n; ++i) column[i] = sender(ordinals[i]) ? sender(ordinals[i])->sender_word : 0;
    step.patch_word = IPU_TRY(records_.values(column));
  }

  // 3. The plan words that differ between the instances' launch words.
  absl::InlinedVector<std::span<const std::uint32_t>, 32> rows;
  std::size_t width = 0;
  for (const std::size_t k : ordinals) {
    if (k >= inputs_.launch_words.size()) {
      return unexpected(DynError::message("template exchange has no normalized row"));
    }
    rows.push_back(inputs_.launch_words[k]);
    width = std::max(width, rows.back().size());
  }
  for (std::size_t q = 0; q < width; ++q) {
    bool agree = true;
    for (std::size_t i = 0; i < n; ++i) {
      // Shorter rows read as 0 past their end: rows {5, 7} and {5, 9, 4} patch positions 1 and 2
      // but not 0.
      column[i] = q < rows[i].size() ? rows[i][q] : 0;
      agree = agree && column[i] == column[0];
    }
    if (agree) continue;
    // Positions above 0xFFFF fail here.
    const auto position = IPU_TRY(checked_cast<std::uint16_t>(q));
    step.row_patches.push_back(TemplateRowPatch{position, IPU_TRY(records_.values(column))});
  }

  // 4-5. The plan and whether it has exchange work.
  for (std::size_t i = 0; i < n; ++i) {
    if (ordinals[i] >= inputs_.plan_addresses.size()) {
      return unexpected(DynError::message("template exchange has no plan address"));
    }
    column[i] = inputs_.plan_addresses[ordinals[i]];
  }
  step.plan_address = IPU_TRY(records_.values(column));
  for (std::size_t i = 0; i < n; ++i) {
    // The step at start + epoch is always an exchange step, as plan_phase only takes this path
    // when every step of the phase is one.
    column[i] = has_exchange_work(std::get<ExchangeStep>(steps_[phase[i].range.start + epoch])) ? 1 : 0;
  }
  step.exchange_work = IPU_TRY(records_.values(column));

  body_.emplace_back(std::move(step));
  note_first_instance_step(phase.front().range.start + epoch - phase.front().instance_start);
  return {};
}

// calls holds at least one call at position c, since plan_phase asks only for positions below the
// longest list, so first is set after the loop. Present calls must agree on input and argument
// counts, while their kernels may differ.
Result<void, DynError> RegionPlanner::plan_call(std::size_t p, std::size_t c,
                                                std::span<const std::vector<const LoweredComputeCommand*>> calls) {
  const std::size_t n = calls.size();
  const auto call = [&](std::size_t i) { return c < calls[i].size() ? calls[i][c] : nullptr; };
  const LoweredComputeCommand* first = nullptr;
  bool some_absent = false;
  bool kernels_differ = false;
  for (std::size_t i = 0; i < n; ++i) {
    const LoweredComputeCommand* command = call(i);
    if (!command) {
      some_absent = true;
      continue;
    }
    if (!first) {
      first = command;
      continue;
    }
    if (command->input_addresses.size() != first->input_addresses.size() ||
        command->args.size() != first->args.size()) {
      return unexpected(
          DynError::format("template {} changes compute ABI in phase {} call {}", region_.name, p, c));
    }
    kernels_differ = kernels_differ || command->key.kernel != first->key.kernel;
  }
  const std::size_t inputs = first->input_addresses.size();
  const std::size_t args = first->args.size();
  // A call needs at least one input, and at most kMaxKernelOperands inputs and arguments together.
  if (inputs == 0 || inputs + args > kMaxKernelOperands) {
    return unexpected(
        DynError::format("template {} has unsupported compute ABI in phase {} call {}", region_.name, p, c));
  }

  TemplateCompute step;
  Column column(n);
  if (some_absent) {
    // The guard is 1 where the instance has a call at c and 0 where it has none.
    for (std::size_t i = 0; i < n; ++i) column[i] = call(i) ? 1 : 0;
    step.guard = IPU_TRY(records_.values(column));
  }
  if (kernels_differ) {
    absl::InlinedVector<StaticTemplateRecordWord, 32> targets;
    for (std::size_t i = 0; i < n; ++i) {
      // Differing kernels become a per-instance record of kernel symbols, with 0 for absent calls.
      targets.push_back(call(i) ? records_.symbol(kernel_symbol(call(i)->key.kernel))
                                : StaticTemplateRecordWord::word(0));
    }
    step.kernel_target = IPU_TRY(records_.record_words(targets));
  }
  // The output address, the input addresses, the arguments.
  const auto word = [&](const LoweredComputeCommand& command, std::size_t k) {
    // Operand 0 is the output, 1..inputs are the inputs, then the arguments: with 2 inputs and 1
    // argument, k = 3 reads args[0].
    if (k == 0) return command.output_address;
    if (k <= inputs) return command.input_addresses[k - 1];
    return command.args[k - 1 - inputs];
  };
  step.words.reserve(1 + inputs + args);
  for (std::size_t k = 0; k < 1 + inputs + args; ++k) {
    for (std::size_t i = 0; i < n; ++i) column[i] = call(i) ? word(*call(i), k) : 0;
    step.words.push_back(IPU_TRY(records_.values(column)));
  }
  step.kernel = first->key.kernel;
  body_.emplace_back(std::move(step));
  return {};
}

// ---------------------------------------------------------------------------
// Provisional layout

// Lays out the record blocks and the patch storage from `cursor` and moves it
// past them.
Result<void, DynError> lay_out_template_data(StaticTemplatePlan& plan, std::uint32_t& cursor) {
  const std::size_t length = plan.record_length();
  const auto start = round_up4(cursor);
  std::uint32_t upper = 0;
  std::uint32_t end = 0;
  // Lengths above 0x3FFFFFFF would overflow length * 4 before the add.
  if (!start || !checked_add(*start, std::uint32_t{plan.record_split} * 4U, upper) ||
      length > 0x3FFFFFFF || !checked_add(*start, static_cast<std::uint32_t>(length) * 4U, end)) {
    return unexpected(DynError::message("static template record address overflow"));
  }
  // Every instance gets the same block addresses, with the upper block record_split words after
  // the lower one: cursor 13, split 3 and length 5 give lower 16, upper 28 and a new cursor of 36.
  plan.lower_record_addresses.assign(plan.records.size(), *start);
  plan.upper_record_addresses.assign(plan.records.size(), upper);
  cursor = end;

  // Each patch list gets its storage ranges back to back from a 4-aligned start, and addresses[k]
  // records where range k begins.
  const auto ranges = template_patch_ranges(static_cast<std::uint32_t>(length), plan.record_split);
  const auto address_overflow = [] { return DynError::message("static template patch address overflow"); };
  for (const TemplatePatchList& list : plan.patches) {
    const auto first = round_up4(cursor);
    if (!first) return unexpected(address_overflow());
    std::array<std::uint32_t, 4> addresses{};
    std::uint32_t next = *first;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      addresses[k] = next;
      const auto words =
          IPU_TRY(checked_cast<std::uint32_t>(template_patch_storage_words_range(ranges[k].start, ranges[k].end, list)));
      // Caps the word count so that words * 4 fits in 32 bits.
      if (words > kMaxPatchWords) return unexpected(DynError::message("static template patch size overflow"));
      if (!checked_add(next, words * 4U, next)) return unexpected(address_overflow());
    }
    plan.patch_storage_addresses.push_back(addresses);
    cursor = next;
  }
  return {};
}

// The first record gets an empty list and each later one its difference from the record before it.
// With repeated, one more list leads from the last record back to the first, so 3 records give 4
// lists.
Result<void, DynError> plan_patch_lists(StaticTemplatePlan& plan, bool repeated) {
  plan.patches.reserve(plan.records.size() + (repeated ? 1 : 0));
  plan.patches.emplace_back();
  for (std::size_t i = 1; i < plan.records.size(); ++i) {
    plan.patches.push_back(IPU_TRY(template_record_difference(plan.records[i - 1], plan.records[i])));
  }
  if (repeated) plan.patches.push_back(IPU_TRY(template_record_difference(plan.records.back(), plan.records.front())));
  return {};
}

// ---------------------------------------------------------------------------
// One region

Result<StaticTemplatePlan, DynError> plan_region(const StaticTemplateRegion& region,
                                                 std::span<const LoweredTileStep> steps, const ExchangeInputs& inputs,
                                                 std::size_t& previous_end, bool repeated) {
  if (region.phase_ranges.empty()) return unexpected(DynError::format("template {} has no instances", region.name));
  const std::size_t n = region.phase_ranges.size();
  StaticTemplatePlan plan;
  plan.name = region.name;
  plan.instance_steps.reserve(n);
  // Every instance is mapped before their order is checked: a range that maps
  // to no steps is reported as such wherever it lies.
  for (const PhaseRange& phases : region.phase_ranges) {
    plan.instance_steps.push_back(IPU_TRY(phase_range_to_step_range(steps, phases)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = plan.instance_steps[i].start;
    // The first instance may start at or after the previous region's end, and each later one
    // exactly where the one before it ends: steps 10..14 and 14..18 pass, 10..14 and 15..18 fail.
    const bool ordered = i == 0 ? start >= previous_end : start == plan.instance_steps[i - 1].end;
    if (!ordered) {
      return unexpected(DynError::format(
          "template {} instances must be ordered, contiguous, and non-overlapping", region.name));
    }
  }
  // Every instance must span the same number of phases, since each phase index is planned across
  // all of them at once.
  const std::uint64_t phase_count = region.phase_ranges.front().end - region.phase_ranges.front().start;
  for (const PhaseRange& phases : region.phase_ranges) {
    if (phases.end - phases.start != phase_count) {
      return unexpected(DynError::format("template {} instances have different phase counts", region.name));
    }
  }
  std::vector<std::vector<StepRange>> by_phase;
  by_phase.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    by_phase.push_back(IPU_TRY(phase_step_ranges(steps, plan.instance_steps[i], region.phase_ranges[i])));
  }

  RegionPlanner planner(region, steps, inputs, n);
  std::vector<InstancePhase> phase(n);
  for (std::size_t p = 0; p < phase_count; ++p) {
    for (std::size_t i = 0; i < n; ++i) phase[i] = InstancePhase{by_phase[i][p], plan.instance_steps[i].start};
    IPU_TRY_VOID(planner.plan_phase(p, phase));
  }
  // Carried into the next region so that regions, too, come in order without overlap.
  previous_end = plan.instance_steps.back().end;

  plan.steps = planner.take_steps();
  plan.first_instance_steps = planner.take_first_instance_steps();
  plan.equal_phase_steps = planner.equal_phase_steps();
  TemplateRecords& records = planner.records();
  plan.records = records.take_records();
  plan.shared_words = records.take_shared();
  plan.symbols = records.take_symbols();
  const std::size_t length = plan.record_length();
  // The lower block takes the larger half, so length 7 splits as 4 and 3; the data layout reads
  // this split.
  plan.record_split = IPU_TRY(checked_cast<std::uint16_t>(length - length / 2));
  IPU_TRY_VOID(plan_patch_lists(plan, repeated));
  return plan;
}

}  // namespace

std::uint64_t step_phase(const LoweredTileStep& step) noexcept {
  if (const auto* exchange = std::get_if<ExchangeStep>(&step)) return exchange->phase;
  if (const auto* compute = std::get_if<ComputeStep>(&step)) return compute->command->phase;
  return std::get<IdleStep>(step).phase;
}

// Steps must be sorted by phase: b is the first step at or after phases.start and e the first at
// or after phases.end. Step phases 1, 3, 3, 4, 6 with phases [3, 5) give steps 1..4.
Result<StepRange, DynError> phase_range_to_step_range(std::span<const LoweredTileStep> steps, PhaseRange phases) {
  if (phases.start >= phases.end) return unexpected(DynError::message("static template phase range is empty"));
  const auto below = [](std::uint64_t bound) {
    return [bound](const LoweredTileStep& step) { return step_phase(step) < bound; };
  };
  const auto b = static_cast<std::size_t>(std::partition_point(steps.begin(), steps.end(), below(phases.start)) -
                                          steps.begin());
  const auto e =
      static_cast<std::size_t>(std::partition_point(steps.begin(), steps.end(), below(phases.end)) - steps.begin());
  const auto not_contiguous = [] {
    return DynError::message("static template phase range does not map to contiguous tile steps");
  };
  if (b >= e) return unexpected(not_contiguous());
  // Catches unsorted steps, which partition_point does not detect on its own.
  for (std::size_t s = b; s < e; ++s) {
    const std::uint64_t phase = step_phase(steps[s]);
    if (phase < phases.start || phase >= phases.end) return unexpected(not_contiguous());
  }
  return StepRange{b, e};
}

// Splits an instance's step range into one range per phase; a phase with no steps gets an empty
// range at the cursor.
Result<std::vector<StepRange>, DynError> phase_step_ranges(std::span<const LoweredTileStep> steps, StepRange range,
                                                           PhaseRange phases) {
  std::vector<StepRange> out;
  std::size_t cursor = range.start;
  for (std::uint64_t p = phases.start; p < phases.end; ++p) {
    const std::size_t start = cursor;
    while (cursor < range.end && step_phase(steps[cursor]) == p) ++cursor;
    out.push_back(StepRange{start, cursor});
  }
  // Steps left over mean that a phase came out of order or lies outside the given phases.
  if (cursor != range.end) return unexpected(DynError::message("static template steps are not ordered by phase"));
  return out;
}

Result<StaticTemplatePlans, DynError> plan_static_templates(
    const compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::span<const std::uint32_t>> launch_words,
    std::span<const std::optional<SenderPatch>> sender_patches, std::span<const StaticTemplateRegion> regions,
    std::uint32_t data_base, bool repeated) {
  const std::span<const LoweredTileStep> steps = program.steps;
  ExchangeInputs inputs{plan_addresses, launch_words, sender_patches, {}};
  inputs.ordinal.resize(steps.size());
  std::uint32_t exchanges = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    // The count of exchange steps before s, which for an exchange step is its own index among
    // them.
    inputs.ordinal[s] = exchanges;
    if (std::holds_alternative<ExchangeStep>(steps[s])) ++exchanges;
  }
  // More entries than exchange steps fail here; fewer plan addresses or rows fail only when a
  // template step needs the missing one.
  if (plan_addresses.size() > exchanges) {
    return unexpected(DynError::message("unused exchange plan while planning static templates"));
  }
  if (launch_words.size() > exchanges) {
    return unexpected(DynError::message("unused exchange plan row while planning static templates"));
  }
  if (sender_patches.size() > exchanges) {
    return unexpected(DynError::message("unused exchange plan patch while planning static templates"));
  }

  // end starts at data_base, and each plan's data is laid out after the previous plan's.
  StaticTemplatePlans result{{}, data_base};
  std::size_t previous_end = 0;
  for (const StaticTemplateRegion& region : regions) {
    StaticTemplatePlan plan = IPU_TRY(plan_region(region, steps, inputs, previous_end, repeated));
    IPU_TRY_VOID(lay_out_template_data(plan, result.end));
    result.plans.push_back(std::move(plan));
  }
  return result;
}

}  // namespace ipu::runtime::static_codegen
