/*
 * Generates the tile code of a static template: a body routine that runs a plan's steps in order,
 * and a short exchange trampoline that reads registers 0 and 8 as exchange steps leave them. Every
 * operand is put into a register by emit_template_value, as an immediate, a word of the current
 * instance's record, that word plus an addend, or a word of the shared table. The body keeps the
 * two record block addresses in its frame, because record loads read them back from there while
 * registers 2 and 3 are reused for operands. Conditional parts are emitted behind a placeholder
 * branch that is patched once the end of the skipped code is known.
 */
#include "ipu/runtime/static_codegen/template_code.hpp"

#include <algorithm>

#include "ipu/support/invariant.hpp"

namespace ipu::runtime::static_codegen {

namespace {

// Registers of template code.
constexpr std::uint32_t kGuardRegister = 0;
constexpr std::uint32_t kScratchRegister = 1;
constexpr std::uint32_t kFirstOperandRegister = 2;
constexpr std::uint32_t kPatchWordRegister = 3;
constexpr std::uint32_t kPlanRegister = 8;

// Body-frame words: the two record block addresses and the return address;
// the caller's record block addresses sit four words further up.
constexpr std::uint32_t kLowerBlockSlot = 0;
constexpr std::uint32_t kUpperBlockSlot = 1;
constexpr std::uint32_t kReturnSlot = 2;
constexpr std::uint32_t kCallerLowerBlockSlot = 4;
constexpr std::uint32_t kCallerUpperBlockSlot = 5;

// A kernel target in register 8 survives operand loads into registers 2..7
// only; calls of seven or eight words load it into register 1 after the last
// word instead (register 1 is the load scratch, free once the words are in).
constexpr std::size_t kWordsBesideTargetRegister = 6;

// Loads a record word: register 1 takes the block address from the body
// frame, then `reg` the word at index `i` of that block.
Result<void, DynError> load_record_column(TileCode& code, std::uint32_t column, std::uint32_t reg,
                                          std::uint32_t record_split) {
  // Columns below the split live in the lower block and the rest in the upper one: with a split of
  // 5, column 7 reads index 2 of the upper block.
  const bool lower = column < record_split;
  const std::uint32_t index = lower ? column : column - record_split;
  if (reg >= kRegisterCount || index >= kWordOffsetLimit) return unexpected(operand_error("ld32 operand"));
  // Register 1 is overwritten by every record load, so callers keep values they still need in
  // other registers.
  code.push(load_word(kFrameRegister, kScratchRegister, lower ? kLowerBlockSlot : kUpperBlockSlot));
  code.push(load_word(kScratchRegister, reg, index));
  return {};
}

// Patches the placeholder at `index` into a branch, taken when `reg` is zero,
// to the word that follows the current end of the code.
Result<void, DynError> close_branch_if_zero(TileCode& code, std::size_t index, std::uint32_t reg,
                                            std::uint32_t code_base) {
  // The address at the current size is the one the next pushed word will get, so the branch skips
  // exactly the code emitted since the placeholder.
  const std::uint32_t target = IPU_TRY(generated_address(code_base, code.size()));
  if (!encodable_target(target)) return unexpected(operand_error("brz operand"));
  code.set(index, branch_if_zero_word(reg, target));
  return {};
}

// Emits one exchange step: it rewrites the plan words that differ between instances, stores the
// sender word when there is one, then calls the trampoline with the plan address in register 8 and
// the exchange-work flag in register 0.
Result<void, DynError> emit_exchange(TileCode& code, const TemplateExchange& step, const StaticTemplatePlan& plan,
                                     std::uint32_t trampoline_address, std::uint32_t code_base) {
  const std::uint32_t table = plan.shared_table_address;
  const std::uint32_t split = plan.record_split;
  if (!step.row_patches.empty()) {
    // Register 8 holds the plan base while each differing word is loaded into register 3 and
    // stored at its position in the plan.
    IPU_TRY_VOID(emit_template_value(code, step.plan_address, kPlanRegister, table, split));
    for (const TemplateRowPatch& patch : step.row_patches) {
      IPU_TRY_VOID(emit_template_value(code, patch.value, kPatchWordRegister, table, split));
      if (patch.position >= kWordOffsetLimit) return unexpected(operand_error("st32 operand"));
      code.push(store_word(kPlanRegister, kPatchWordRegister, patch.position));
    }
  }
  if (step.patch_word) {
    // Instances without a sender patch carry 0 and skip the store.
    IPU_TRY_VOID(emit_template_value(code, *step.patch_word, kPatchWordRegister, table, split));
    const std::size_t skip = code.size();
    code.push(branch_if_zero_word(kPatchWordRegister, 0));
    std::uint32_t offset = 0;
    // A per-instance patch address is stored to at offset 0; otherwise all instances share one
    // word index, stored relative to their plan address.
    if (step.patch_address) {
      IPU_TRY_VOID(emit_template_value(code, *step.patch_address, kPlanRegister, table, split));
    } else {
      if (!step.patch_index) broken_invariant("template sender patch has neither an address nor an index");
      IPU_TRY_VOID(emit_template_value(code, step.plan_address, kPlanRegister, table, split));
      offset = *step.patch_index;
      if (offset >= kWordOffsetLimit) return unexpected(operand_error("st32 operand"));
    }
    code.push(store_word(kPlanRegister, kPatchWordRegister, offset));
    IPU_TRY_VOID(close_branch_if_zero(code, skip, kPatchWordRegister, code_base));
  }
  // Reloaded because the sender patch may have left a patch address in register 8.
  IPU_TRY_VOID(emit_template_value(code, step.plan_address, kPlanRegister, table, split));
  IPU_TRY_VOID(emit_template_value(code, step.exchange_work, kGuardRegister, table, split));
  if (!encodable_target(trampoline_address)) return unexpected(operand_error("call operand"));
  code.push(call_word(kRoutineLink, trampoline_address));
  return {};
}

Result<void, DynError> emit_compute(TileCode& code, const TemplateCompute& step, const StaticTemplatePlan& plan,
                                    const SymbolMap& symbols, std::uint32_t code_base) {
  const std::uint32_t table = plan.shared_table_address;
  const std::uint32_t split = plan.record_split;
  if (step.guard) IPU_TRY_VOID(emit_template_value(code, *step.guard, kGuardRegister, table, split));
  // A call of five words uses registers 2..6, so its target can go into register 8 first; seven
  // words reach register 8, so the target goes into register 1 after them.
  const bool target_in_plan_register = step.words.size() <= kWordsBesideTargetRegister;
  const std::uint32_t target_register = target_in_plan_register ? kPlanRegister : kScratchRegister;
  if (step.kernel_target && target_in_plan_register) {
    IPU_TRY_VOID(emit_template_value(code, *step.kernel_target, target_register, table, split));
  }
  for (std::size_t k = 0; k < step.words.size(); ++k) {
    const auto reg = static_cast<std::uint32_t>(std::min<std::size_t>(kFirstOperandRegister + k, kRegisterCount));
    IPU_TRY_VOID(emit_template_value(code, step.words[k], reg, table, split));
  }
  if (step.kernel_target && !target_in_plan_register) {
    IPU_TRY_VOID(emit_template_value(code, *step.kernel_target, target_register, table, split));
  }
  // The position is taken even without a guard; the placeholder and its patch are both emitted
  // only when there is one.
  const std::size_t skip = code.size();
  if (step.guard) code.push(branch_if_zero_word(kGuardRegister, 0));
  if (step.kernel_target) {
    // The kernel returns through register 10 to the word after the branch.
    const std::uint32_t resume = IPU_TRY(generated_address(code_base, code.size() + 2));
    if (resume >= kImmediateLimit) return unexpected(operand_error("setzi operand"));
    code.push(setzi_word(kKernelLink, resume));
    code.push(branch_word(target_register));
  } else {
    // With one kernel for all instances, the entry comes from the symbol map and the call is
    // direct.
    const std::uint32_t entry = IPU_TRY(symbol(symbols, kernel_symbol(step.kernel)));
    IPU_TRY_VOID(code.call(entry, kKernelLink));
  }
  // Closed after the call, so a zero guard skips the jump or call and its link setup.
  if (step.guard) IPU_TRY_VOID(close_branch_if_zero(code, skip, kGuardRegister, code_base));
  return {};
}

}  // namespace

Result<void, DynError> emit_template_value(TileCode& code, const TemplateValue& value, std::uint32_t reg,
                                           std::uint32_t shared_table_address, std::uint32_t record_split) {
  switch (value.kind) {
    case TemplateValue::Kind::Immediate: return code.setzi(reg, value.payload);
    case TemplateValue::Kind::Record: return load_record_column(code, value.payload, reg, record_split);
    case TemplateValue::Kind::RecordPlusAddend: {
      IPU_TRY_VOID(load_record_column(code, value.payload, reg, record_split));
      // At most 0x7FFF added, or 0x8000 subtracted, per instruction.
      for (std::int64_t a = value.addend; a != 0;) {
        // An addend of 0x10000 emits adds of 0x7FFF, 0x7FFF and 2; an addend of -0x9000 emits
        // -0x8000 and then -0x1000.
        const std::int64_t s = std::clamp<std::int64_t>(a, -0x8000, 0x7FFF);
        code.push(add_word(reg, reg, static_cast<std::int32_t>(s)));
        a -= s;
      }
      return {};
    }
    case TemplateValue::Kind::Shared:
      // The table address itself goes through setzi and must fit its immediate; the payload is the
      // word index within the table.
      if (shared_table_address >= kImmediateLimit) return unexpected(operand_error("setzi operand"));
      if (reg >= kRegisterCount || value.payload >= kWordOffsetLimit) return unexpected(operand_error("ld32 operand"));
      code.push(setzi_word(kScratchRegister, shared_table_address));
      code.push(load_word(kScratchRegister, reg, value.payload));
      return {};
  }
  broken_invariant("template value of unknown kind");
}

// The routine saves the block addresses and its return link in a 16-word frame, emits the steps
// with an optional cycle sample after each, then restores the link and raises the frame before
// returning through it.
Result<void, DynError> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                 const SymbolMap& symbols, std::uint32_t trampoline_address,
                                                 std::uint32_t code_base, bool reload,
                                                 const std::vector<bool>* samples) {
  code.push(kFrameLower16);
  // With reload, the block addresses come from the caller's frame slots; otherwise registers 2 and
  // 3 must hold them on entry.
  if (reload) {
    code.push(load_word(kFrameRegister, 2, kCallerLowerBlockSlot));
    code.push(load_word(kFrameRegister, 3, kCallerUpperBlockSlot));
  }
  code.push(store_word(kFrameRegister, 2, kLowerBlockSlot));
  code.push(store_word(kFrameRegister, 3, kUpperBlockSlot));
  // Saved because exchange steps call through the routine link and overwrite it.
  code.push(store_word(kFrameRegister, kRoutineLink, kReturnSlot));
  for (std::size_t p = 0; p < plan.steps.size(); ++p) {
    const StaticTemplateStep& step = plan.steps[p];
    if (const auto* exchange = std::get_if<TemplateExchange>(&step)) {
      IPU_TRY_VOID(emit_exchange(code, *exchange, plan, trampoline_address, code_base));
    } else if (const auto* compute = std::get_if<TemplateCompute>(&step)) {
      IPU_TRY_VOID(emit_compute(code, *compute, plan, symbols, code_base));
    }
    // A samples vector shorter than the step list leaves the later steps unsampled.
    if (samples && p < samples->size()) IPU_TRY_VOID(emit_next_cycle_sample(code, symbols, (*samples)[p]));
  }
  code.push(load_word(kFrameRegister, kRoutineLink, kReturnSlot));
  code.push(kFrameRaise16);
  code.push(branch_word(kRoutineLink));
  return {};
}

// Emits a six-word trampoline: a zero register 0 skips the barrier call; either way the kernel
// link is set to the last word, which returns through the routine link. At t = 10, the skip
// targets word 13 and the link word is 15.
Result<void, DynError> emit_static_template_exchange(TileCode& code, std::uint32_t barrier_address,
                                                     std::uint32_t code_base) {
  if (!encodable_target(barrier_address)) return unexpected(operand_error("call operand"));
  const std::size_t t = code.size();
  const std::uint32_t after_barrier = IPU_TRY(generated_address(code_base, t + 3));
  const std::uint32_t last = IPU_TRY(generated_address(code_base, t + 5));
  if (!encodable_target(after_barrier)) return unexpected(operand_error("brz operand"));
  if (last >= kImmediateLimit) return unexpected(operand_error("setzi operand"));
  code.push(kExchangeEntryWord);
  code.push(branch_if_zero_word(kGuardRegister, after_barrier));
  code.push(call_word(kBarrierLink, barrier_address));
  code.push(setzi_word(kKernelLink, last));
  code.push(branch_word(kPlanRegister));
  code.push(branch_word(kRoutineLink));
  return {};
}

}  // namespace ipu::runtime::static_codegen
