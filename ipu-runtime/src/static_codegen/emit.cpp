/*
 * Generates the machine words for one tile program from its lowered steps, the resolved symbols,
 * the exchange plan addresses, the compact runs and the static templates. ProgramEmitter::run
 * checks its inputs and then writes, in order: the prologue host phases, an invocation loop when
 * invocations is not 1, the per-invocation host phases, exchange setup, the steps, the epilogue,
 * the loop tail and a jump to completion. The template bodies are placed last. emit_steps walks
 * the steps and emits each one as a template call site, a compact-run call, or a single exchange
 * or compute step. plans_used_ consumes plan addresses in step order. Template calls are first
 * written with target 0 and patched once the body addresses are known.
 */
#include "ipu/runtime/static_codegen/emit.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "ipu/runtime/static_codegen/template_code.hpp"
#include "ipu/support/invariant.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::static_codegen {

namespace {

using compiler::ComputeStep;
using compiler::ExchangeStep;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;

// Inputs beyond 252 would pass register 255 even before the arguments.
constexpr std::size_t kMaxKernelInputs = 252;

// ---------------------------------------------------------------------------
// Checks before any code is written

Result<void, DynError> check_profile(const LoweredTileProgram& program, const ProfileCode& profile,
                                     std::span<const StaticTemplatePlan> templates) {
  const std::size_t n = program.steps.size();
  // Both profile lists must hold exactly one flag per tile step, because they are indexed by step
  // position.
  if (profile.sync_samples.size() != n || profile.step_samples.size() != n) {
    return unexpected(DynError::message("profile boundary count differs from tile step count"));
  }
  for (const StaticTemplatePlan& plan : templates) {
    // check_template_shape has already run for every plan and requires at least one instance, so
    // front() is valid.
    const StepRange first = plan.instance_steps.front();
    for (std::size_t s = first.start; s < first.end; ++s) {
      // Any sync sample inside the first instance's steps rejects the template.
      if (profile.sync_samples[s]) {
        return unexpected(DynError::message("static templates cannot profile exchange sync boundaries"));
      }
    }
    // The shared body samples where the first instance's steps do; that is
    // every instance's boundary only when the instances split alike.
    bool alike = plan.equal_phase_steps;
    for (const StepRange& other : plan.instance_steps) {
      alike = alike && other.size() == first.size();
      // Each instance is compared step by step with the first. Instances of 3 and 4 steps fail on
      // size before any flag is compared.
      for (std::size_t k = 0; alike && k < first.size(); ++k) {
        alike = profile.sync_samples[other.start + k] == profile.sync_samples[first.start + k] &&
                profile.step_samples[other.start + k] == profile.step_samples[first.start + k];
      }
    }
    if (!alike) return unexpected(DynError::message("static template instances have different profile boundaries"));
  }
  return {};
}

// What the planner guarantees and the emitter relies on.
void check_template_shape(const StaticTemplatePlan& plan, const LoweredTileProgram& program,
                          std::uint32_t invocations) {
  // One patch list is needed per record, plus a wrap-around list when the program runs at least
  // twice. For example, 3 records and 2 invocations need 4 lists.
  const std::size_t lists = plan.records.size() + (invocations >= 2 ? 1 : 0);
  if (plan.records.empty() || plan.instance_steps.size() != plan.records.size() || plan.patches.size() != lists ||
      plan.patch_storage_addresses.size() != plan.patches.size() || plan.lower_record_addresses.empty() ||
      plan.upper_record_addresses.empty() || plan.first_instance_steps.size() != plan.steps.size() ||
      plan.instance_steps.back().end > program.steps.size()) {
    // A mismatch here points to a fault in the planner rather than in the input, so it is treated
    // as a broken invariant and not returned as an error.
    broken_invariant("static template plan does not match its tile program or invocation count");
  }
}

// ---------------------------------------------------------------------------
// The emitter of one program

class ProgramEmitter {
 public:
  ProgramEmitter(const LoweredTileProgram& program, const EmitInputs& in) : program_(program), in_(in) {
    // Only a capacity hint of about six words per step; the code grows past it as needed.
    code_.reserve(program.steps.size() * 6 + 64);
  }

  Result<TileCode, DynError> run();

 private:
  Result<void, DynError> emit_steps();
  Result<void, DynError> emit_template_call_site(const StaticTemplatePlan& plan, std::size_t m);
  Result<void, DynError> emit_run(const ExchangeComputeRun& run);
  Result<void, DynError> emit_exchange(const ExchangeStep& step, std::size_t pos);
  Result<void, DynError> emit_compute(const LoweredComputeCommand& command);
  Result<void, DynError> emit_loop_tail(std::uint32_t loop_start);
  Result<void, DynError> emit_templates();
  Result<std::uint32_t, DynError> kernel_address(const std::string& kernel);
  Result<void, DynError> sample(const std::vector<bool>& flags, std::size_t pos) {
    return emit_next_cycle_sample(code_, in_.symbols, flags[pos]);
  }

  const LoweredTileProgram& program_;
  const EmitInputs& in_;
  TileCode code_;
  // Address of the worker barrier, resolved in run before any code is written and used by both
  // single exchanges and the template trampoline.
  std::uint32_t barrier_ = 0;
  std::size_t plans_used_ = 0;  // plan addresses consumed
  // (word index, plan index) of every template call.
  std::vector<std::pair<std::size_t, std::size_t>> call_sites_;
  // The keys view kernel names owned by commands in program_, which outlives the emitter, so each
  // view stays valid while the cache is in use.
  absl::flat_hash_map<std::string_view, std::uint32_t> kernels_;
};

Result<TileCode, DynError> ProgramEmitter::run() {
  if (in_.invocations == 0) return unexpected(DynError::message("static graph invocation count must be nonzero"));
  for (const StaticTemplatePlan& plan : in_.templates) check_template_shape(plan, program_, in_.invocations);
  if (in_.profile) IPU_TRY_VOID(check_profile(program_, *in_.profile, in_.templates));
  barrier_ = IPU_TRY(symbol(in_.symbols, kWorkerBarrierSymbol));

  IPU_TRY_VOID(emit_host_phases(code_, in_.symbols, in_.host_phases.prologue));
  const bool looped = in_.invocations != 1;
  std::uint32_t loop_start = 0;
  if (looped) {
    // The frame is lowered by 8 and the invocation count is stored in slot 0. loop_start is taken
    // after that store, so the prologue and counter setup run once while the per-invocation phases
    // repeat.
    code_.push(kFrameLower8);
    IPU_TRY_VOID(code_.setzi(0, in_.invocations));
    code_.push(store_word(kFrameRegister, 0, 0));
    loop_start = IPU_TRY(generated_address(in_.base, code_.size()));
  }
  IPU_TRY_VOID(emit_host_phases(code_, in_.symbols, in_.host_phases.per_invocation));
  const bool exchange_work = std::any_of(program_.steps.begin(), program_.steps.end(), [](const auto& step) {
    const auto* exchange = std::get_if<ExchangeStep>(&step);
    return exchange && has_exchange_work(*exchange);
  });
  // The setup words are written once, and only if at least one exchange step has work.
  if (exchange_work) code_.append(kExchangeSetupWords);
  if (in_.profile) IPU_TRY_VOID(emit_cycle_sample(code_, in_.symbols, in_.profile->sample_address));

  IPU_TRY_VOID(emit_steps());

  if (in_.profile && in_.profile->final_sample_address) {
    IPU_TRY_VOID(emit_cycle_sample(code_, in_.symbols, *in_.profile->final_sample_address));
  }
  IPU_TRY_VOID(emit_host_phases(code_, in_.symbols, in_.host_phases.epilogue));
  if (looped) IPU_TRY_VOID(emit_loop_tail(loop_start));
  const std::uint32_t complete = IPU_TRY(symbol(in_.symbols, kCompleteSymbol));
  IPU_TRY_VOID(code_.jump(complete));
  // Template bodies come after the jump to completion, so they are reached only through the
  // patched calls.
  if (!in_.templates.empty()) IPU_TRY_VOID(emit_templates());
  return std::move(code_);
}

Result<void, DynError> ProgramEmitter::emit_steps() {
  const auto& steps = program_.steps;
  std::size_t m = 0;  // next template
  std::size_t l = 0;  // next run
  std::size_t pos = 0;
  while (pos < steps.size()) {
    // A template starting at pos takes precedence over a run starting at the same step.
    if (m < in_.templates.size() && in_.templates[m].instance_steps.front().start == pos) {
      const StaticTemplatePlan& plan = in_.templates[m];
      IPU_TRY_VOID(emit_template_call_site(plan, m));
      const std::size_t end = plan.instance_steps.back().end;
      // The template's exchange steps are not called from here, but their plan addresses are still
      // counted so that later single exchanges pick the right index.
      plans_used_ += static_cast<std::size_t>(std::count_if(
          steps.begin() + static_cast<std::ptrdiff_t>(pos), steps.begin() + static_cast<std::ptrdiff_t>(end),
          [](const auto& step) { return std::holds_alternative<ExchangeStep>(step); }));
      pos = end;
      ++m;
      continue;
    }
    if (l < in_.runs.size() && in_.runs[l].first_step == pos) {
      IPU_TRY_VOID(emit_run(in_.runs[l]));
      // A run covers 2 * pairs steps of alternating exchange and compute.
      pos += 2 * in_.runs[l].pairs;
      plans_used_ += in_.runs[l].pairs;
      ++l;
      continue;
    }
    if (const auto* exchange = std::get_if<ExchangeStep>(&steps[pos])) {
      IPU_TRY_VOID(emit_exchange(*exchange, pos));
    } else if (const auto* compute = std::get_if<ComputeStep>(&steps[pos])) {
      IPU_TRY_VOID(emit_compute(*compute->command));
    }
    // Step samples follow only single steps; templates and runs take their samples in their own
    // code.
    if (in_.profile) IPU_TRY_VOID(sample(in_.profile->step_samples, pos));
    ++pos;
  }
  // Every plan address must be consumed exactly once.
  if (plans_used_ != in_.plan_addresses.size()) {
    return unexpected(DynError::message("unused exchange plan address"));
  }
  // A template or run whose first step was never reached at a step boundary leaves m or l short.
  if (m != in_.templates.size() || l != in_.runs.size()) {
    broken_invariant("a compact run or static template does not start at a step of its tile program");
  }
  return {};
}

Result<void, DynError> ProgramEmitter::emit_template_call_site(const StaticTemplatePlan& plan, std::size_t m) {
  const std::size_t length = plan.record_length();
  const std::uint32_t split = plan.record_split;
  // The frame is lowered by 16 and slots 0 to 3 receive the first lower and upper record
  // addresses, the split and the upper word count. For length 10 and split 6 the upper count is 4.
  code_.push(kFrameLower16);
  IPU_TRY_VOID(code_.setzi(4, plan.lower_record_addresses.front()));
  IPU_TRY_VOID(code_.setzi(5, plan.upper_record_addresses.front()));
  IPU_TRY_VOID(code_.setzi(6, split));
  const auto upper_words = IPU_TRY(checked_cast<std::uint32_t>(length - split));
  IPU_TRY_VOID(code_.setzi(7, upper_words));
  for (std::uint32_t reg = 4; reg < 8; ++reg) code_.push(store_word(kFrameRegister, reg, reg - 4));

  const auto ranges = template_patch_ranges(static_cast<std::uint32_t>(length), split);
  const auto apply_patches = [&](std::size_t list) -> Result<void, DynError> {
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      // Ranges that hold no patch words for this list emit nothing.
      if (template_patch_storage_words_range(ranges[k].start, ranges[k].end, plan.patches[list]) == 0) continue;
      // Register 7 is 0 for the first two ranges and 1 for the later ones.
      IPU_TRY_VOID(code_.setzi(7, k < 2 ? 0 : 1));
      IPU_TRY_VOID(code_.setzi(3, plan.patch_storage_addresses[list][k]));
      const std::uint32_t routine = IPU_TRY(symbol(in_.symbols, kTemplatePatchSymbol));
      IPU_TRY_VOID(code_.call(routine, kRoutineLink));
    }
    return {};
  };
  for (std::size_t i = 0; i < plan.records.size(); ++i) {
    IPU_TRY_VOID(apply_patches(i));
    // The call word's target is left as 0 and patched in emit_templates, with this index recording
    // where.
    call_sites_.emplace_back(code_.size(), m);
    code_.push(call_word(kRoutineLink, 0));
  }
  // The wrap-around list restores instance 0's record for the next invocation.
  if (plan.patches.size() > plan.records.size()) IPU_TRY_VOID(apply_patches(plan.records.size()));
  // Raises the frame by 16, undoing the lowering at the start of the call site.
  code_.push(kFrameRaise16);
  return {};
}

Result<void, DynError> ProgramEmitter::emit_run(const ExchangeComputeRun& run) {
  const std::size_t compute = run.first_step + 1;
  const auto* step = compute < program_.steps.size() ? std::get_if<ComputeStep>(&program_.steps[compute]) : nullptr;
  if (!step || step->command->input_addresses.size() != 2) {
    broken_invariant("a compact run does not start with an exchange and compute pair");
  }
  const LoweredComputeCommand& command = *step->command;
  const auto pairs = IPU_TRY(checked_cast<std::uint32_t>(run.pairs));
  // Register layout the run routine reads: r2 pair count, r3 table address, r4 output, r5 and r6
  // the two inputs, r7 the kernel.
  IPU_TRY_VOID(code_.setzi(2, pairs));
  IPU_TRY_VOID(code_.setzi(3, run.table_address));
  IPU_TRY_VOID(code_.setzi(4, command.output_address));
  IPU_TRY_VOID(code_.setzi(5, command.input_addresses[0]));
  IPU_TRY_VOID(code_.setzi(6, command.input_addresses[1]));
  // The kernel is looked up where its address is loaded, after the operands.
  const std::uint32_t kernel = IPU_TRY(kernel_address(command.key.kernel));
  IPU_TRY_VOID(code_.setzi(7, kernel));
  const std::uint32_t routine = IPU_TRY(symbol(in_.symbols, kExchangeComputeRunSymbol));
  return code_.call(routine, kRoutineLink);
}

Result<void, DynError> ProgramEmitter::emit_exchange(const ExchangeStep& step, std::size_t pos) {
  code_.push(kExchangeEntryWord);
  // The sync sample is taken right after the entry word and before any barrier call.
  if (in_.profile) IPU_TRY_VOID(sample(in_.profile->sync_samples, pos));
  // Only an exchange with work waits at the worker barrier; the entry word is written for every
  // exchange.
  if (has_exchange_work(step)) IPU_TRY_VOID(code_.call(barrier_, kBarrierLink));
  if (plans_used_ >= in_.plan_addresses.size()) return unexpected(DynError::message("missing exchange plan address"));
  return code_.call(in_.plan_addresses[plans_used_++], kKernelLink);
}

Result<void, DynError> ProgramEmitter::emit_compute(const LoweredComputeCommand& command) {
  const std::size_t inputs = command.input_addresses.size();
  const std::size_t args = command.args.size();
  // More than 255 inputs fail as a conversion error before the 252 limit is checked: 300 gives
  // ConversionError, while 253 gives the register overflow message.
  if (!std::in_range<std::uint8_t>(inputs)) return unexpected(DynError(ConversionError{}));
  if (inputs > kMaxKernelInputs) return unexpected(DynError::message("kernel input register overflow"));
  // A kernel with no inputs is rejected together with one whose inputs and arguments exceed
  // kMaxKernelOperands.
  if (inputs == 0 || inputs + args > kMaxKernelOperands) {
    return unexpected(DynError::format("kernel {} on tile {} needs {} input/argument registers; at most {} are available",
                                       command.key.kernel, program_.tile, inputs + args, kMaxKernelOperands));
  }
  const std::uint32_t kernel = IPU_TRY(kernel_address(command.key.kernel));
  IPU_TRY_VOID(code_.setzi(2, command.output_address));
  // Inputs and then arguments fill consecutive registers from r3 upward. Two inputs and one
  // argument use r3 and r4 for the inputs and r5 for the argument.
  std::uint32_t reg = 3;
  for (const std::uint32_t address : command.input_addresses) IPU_TRY_VOID(code_.setzi(reg++, address));
  for (const std::uint32_t arg : command.args) IPU_TRY_VOID(code_.setzi(reg++, arg));
  return code_.call(kernel, kKernelLink);
}

Result<void, DynError> ProgramEmitter::emit_loop_tail(std::uint32_t loop_start) {
  // Loads the counter from frame slot 0, decrements it and stores it back. With 3 invocations the
  // first two passes leave 2 and 1 and jump back, and the third leaves 0 and exits.
  code_.push(load_word(kFrameRegister, 0, 0));
  code_.push(add_word(0, 0, -1));
  code_.push(store_word(kFrameRegister, 0, 0));
  const std::size_t exit_branch = code_.size();
  // The exit target is not known yet, so a branch to 0 is written and patched below.
  code_.push(branch_if_zero_word(0, 0));
  IPU_TRY_VOID(code_.jump(loop_start));
  // The exit is the word just after the jump back.
  const std::uint32_t exit = IPU_TRY(generated_address(in_.base, code_.size()));
  if (!encodable_target(exit)) return unexpected(operand_error("brz operand"));
  code_.set(exit_branch, branch_if_zero_word(0, exit));
  // Raises the frame by 8, matching the lowering before loop_start.
  code_.push(kFrameRaise8);
  return {};
}

Result<void, DynError> ProgramEmitter::emit_templates() {
  const std::uint32_t trampoline = IPU_TRY(generated_address(in_.base, code_.size()));
  // One exchange trampoline is shared by all template bodies and is emitted before them, so each
  // body gets its address.
  IPU_TRY_VOID(emit_static_template_exchange(code_, barrier_, in_.base));
  std::vector<std::uint32_t> body_addresses;
  body_addresses.reserve(in_.templates.size());
  for (const StaticTemplatePlan& plan : in_.templates) {
    body_addresses.push_back(IPU_TRY(generated_address(in_.base, code_.size())));
    const auto all_equal = [](const std::vector<std::uint32_t>& v) {
      return std::all_of(v.begin(), v.end(), [&](std::uint32_t a) { return a == v.front(); });
    };
    // reload is true only when every instance uses the same lower record address and the same
    // upper record address.
    const bool reload = all_equal(plan.lower_record_addresses) && all_equal(plan.upper_record_addresses);
    // Each body step samples where the first-instance step it stands for does.
    std::vector<bool> samples;
    if (in_.profile) {
      const std::size_t first = plan.instance_steps.front().start;
      samples.reserve(plan.steps.size());
      for (const std::uint32_t offset : plan.first_instance_steps) {
        // Body steps with no first-instance counterpart take no sample.
        samples.push_back(offset != kNoInstanceStep && in_.profile->step_samples[first + offset]);
      }
    }
    IPU_TRY_VOID(
        emit_static_template_body(code_, plan, in_.symbols, trampoline, in_.base, reload, in_.profile ? &samples : nullptr));
  }
  // Call sites written in emit_template_call_site with target 0 now get their template's body
  // address.
  for (const auto& [index, m] : call_sites_) {
    if (!encodable_target(body_addresses[m])) return unexpected(operand_error("call operand"));
    code_.set(index, call_word(kRoutineLink, body_addresses[m]));
  }
  return {};
}

Result<std::uint32_t, DynError> ProgramEmitter::kernel_address(const std::string& kernel) {
  // Each kernel symbol is resolved once per emitter and reused afterwards.
  if (const auto it = kernels_.find(kernel); it != kernels_.end()) return it->second;
  const std::uint32_t address = IPU_TRY(symbol(in_.symbols, kernel_symbol(kernel)));
  kernels_.emplace(kernel, address);
  return address;
}

}  // namespace

Result<TileCode, DynError> emit_code(const LoweredTileProgram& program, const EmitInputs& inputs) {
  return ProgramEmitter(program, inputs).run();
}

Result<std::vector<std::uint8_t>, DynError> emit(const LoweredTileProgram& program, const SymbolMap& symbols,
                                                 std::span<const std::uint32_t> plan_addresses,
                                                 std::span<const ExchangeComputeRun> runs,
                                                 std::span<const StaticTemplatePlan> templates,
                                                 const HostPhaseLists& host_phases, const ProfileCode* profile,
                                                 std::uint32_t base, std::uint32_t invocations) {
  // The arguments are bundled in the order EmitInputs declares them, and only the bytes of the
  // emitted code are returned.
  const EmitInputs inputs{symbols, plan_addresses, runs, templates, host_phases, profile, base, invocations};
  const TileCode code = IPU_TRY(emit_code(program, inputs));
  return code.bytes();
}

Result<void, DynError> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                                        std::span<const HostPhaseCall> calls) {
  // The repeat routine is resolved up front, so a missing symbol fails even when calls is empty.
  const std::uint32_t repeat = IPU_TRY(symbol(symbols, kRepeatCallSymbol));
  // Records standing for no phase are left out, as the phase list they
  // expand to would be.
  std::size_t i = 0;
  const auto skip_empty = [&] {
    while (i < calls.size() && calls[i].count == 0) ++i;
  };
  skip_empty();
  while (i < calls.size()) {
    const HostPhaseCall& first = calls[i];
    std::uint64_t length = 0;
    // Consecutive calls with the same active flag merge, and active ones must also share an
    // argument; inactive ones use the first argument. For example, inactive {count 2, arg 9},
    // {count 0}, {count 3, arg 4} give one call with r2 = 5 and r3 = 9.
    while (i < calls.size() && calls[i].active == first.active && (!first.active || calls[i].argument == first.argument)) {
      length += calls[i].count;
      ++i;
      skip_empty();
    }
    const auto phases = IPU_TRY(checked_cast<std::uint32_t>(length));
    // r2 holds the phase count of the merged group for both routines.
    IPU_TRY_VOID(code.setzi(2, phases));
    if (!first.active) {
      IPU_TRY_VOID(code.setzi(3, first.argument));
      IPU_TRY_VOID(code.call(repeat, kRoutineLink));
      continue;
    }
    // An active group is passed its descriptor table in r3 and its argument in r4.
    if (!first.descriptor_table) return unexpected(DynError::message("active host run has no descriptor table"));
    IPU_TRY_VOID(code.setzi(3, *first.descriptor_table));
    IPU_TRY_VOID(code.setzi(4, first.argument));
    const std::uint32_t host_run = IPU_TRY(symbol(symbols, kHostRunSymbol));
    IPU_TRY_VOID(code.call(host_run, kRoutineLink));
  }
  return {};
}

}  // namespace ipu::runtime::static_codegen
