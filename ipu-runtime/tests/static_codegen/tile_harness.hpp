// Runs one tile's emitted program on the tile model with the static runtime's
// routines as natives: the plan region, run tables and template storage are
// laid out the way packaging lays them out, and the template patch routine
// applies the plan's patch lists to the record in memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "program_fixture.hpp"
#include "tile_machine.hpp"

namespace ipu::runtime::static_codegen::testing {

// Where the harness puts things.
inline constexpr std::uint32_t kRoutineBase = 0x4C100;   // one routine every 8 bytes
// Kernels get addresses 8 bytes apart from here; the eight routines end at 0x4C140, below this
// base.
inline constexpr std::uint32_t kKernelBase = 0x4D000;    // one kernel every 8 bytes
inline constexpr std::uint32_t kProgramBase = 0x60000;
inline constexpr std::uint32_t kTemplateDataBase = 0xA0000;

// The order fixes each routine's address as kRoutineBase plus 8 times its index; for example,
// kSampleCycleSymbol is at 0x4C120.
inline constexpr std::string_view kRoutines[] = {
    kWorkerBarrierSymbol, kCompleteSymbol,    kHostRunSymbol,         kRepeatCallSymbol,
    kSampleCycleSymbol,   kSampleCycleNextSymbol, kTemplatePatchSymbol, kExchangeComputeRunSymbol};

// Distinct addresses for every routine and every kernel of the programs, and
// each kernel's operand count (output, inputs, arguments).
struct ExecutionSymbols {
  SymbolMap symbols;
  // One output, plus the inputs, plus the arguments of the kernel's command.
  std::map<std::string, std::size_t> operands;  // by kernel name
};

// Routines take the first addresses. A kernel gets the next kernel address only the first time its
// symbol is placed, so steps and programs that share a kernel share one address. Its operand count
// is set again by each later step, so the last one counts.
inline ExecutionSymbols execution_symbols(const std::vector<const LoweredTileProgram*>& programs) {
  ExecutionSymbols out;
  std::uint32_t address = kRoutineBase;
  for (const auto name : kRoutines) {
    out.symbols.emplace(std::string(name), address);
    address += 8;
  }
  address = kKernelBase;
  for (const LoweredTileProgram* program : programs) {
    for (const LoweredTileStep& step : program->steps) {
      const auto* compute = std::get_if<ComputeStep>(&step);
      if (!compute) continue;
      const auto& command = *compute->command;
      if (out.symbols.emplace(kernel_symbol(command.key.kernel), address).second) address += 8;
      out.operands[command.key.kernel] = 1 + command.input_addresses.size() + command.args.size();
    }
  }
  return out;
}

// Moves the provisional template storage to `base` and places each shared
// table after it, as packaging does before emission.
inline void place_template_storage(std::vector<StaticTemplatePlan>& plans, std::uint32_t base) {
  // end tracks the highest byte any record block or patch storage reaches, so that the shared
  // tables can follow all of them.
  std::uint32_t end = base;
  for (StaticTemplatePlan& plan : plans) {
    const auto length = static_cast<std::uint32_t>(plan.record_length());
    for (auto& a : plan.lower_record_addresses) a += base;
    for (auto& a : plan.upper_record_addresses) a += base;
    // The end of the first upper record block: one word for each position from the split to the
    // record length.
    end = std::max(end, plan.upper_record_addresses.front() + 4 * (length - plan.record_split));
    const auto ranges = template_patch_ranges(length, plan.record_split);
    // Every patch list of every range is moved by base; storage that needs no words leaves end
    // unchanged.
    for (std::size_t list = 0; list < plan.patches.size(); ++list) {
      for (std::size_t r = 0; r < 4; ++r) {
        std::uint32_t& a = plan.patch_storage_addresses[list][r];
        a += base;
        const auto words = template_patch_storage_words_range(ranges[r].start, ranges[r].end, plan.patches[list]);
        end = std::max(end, a + 4 * static_cast<std::uint32_t>(words));
      }
    }
  }
  // Each shared table reserves one word per shared word plus one more. For example, three shared
  // words advance end by 16 bytes.
  for (StaticTemplatePlan& plan : plans) {
    plan.shared_table_address = end;
    end += 4 * static_cast<std::uint32_t>(plan.shared_words.size()) + 4;
  }
}

struct TileRun {
  std::vector<TraceEvent> trace;
  std::string failure;  // empty on success
  // Set only when emission succeeds; on an emission failure it stays 0 and the trace stays empty.
  std::size_t program_words = 0;
};

// Emits `program` with its exchange plans and runs it to completion.
inline TileRun run_tile(const LoweredTileProgram& program, const packaging::TileExchangePlans& plans,
                        const ExecutionSymbols& execution, std::uint32_t invocations,
                        const HostPhaseLists& host_phases = {}, const ProfileCode* profile = nullptr) {
  TileRun out;
  const SymbolMap& symbols = execution.symbols;
  const EmitInputs inputs{symbols, plans.plan_addresses, plans.runs, plans.templates,
                          host_phases, profile,          kProgramBase, invocations};
  auto code = emit_code(program, inputs);
  if (!code) {
    out.failure = code.error().to_string();
    return out;
  }
  out.program_words = code->size();

  TileMachine m;
  m.store_words(kProgramBase, code->words());
  for (const auto& plan : plans.plans) m.store_words(plan.address, plan.words);
  for (const auto& run : plans.runs) m.store_words(run.table_address, run.entries);
  // The plan region runs from kPlanRegionBase up to plans.plan_end.
  m.set_plan_region(packaging::kPlanRegionBase, plans.plan_end);

  // Symbol words are resolved through the plan's symbol name to the harness address; symbols.at
  // throws for a name not in the map.
  const auto resolve = [&](const StaticTemplatePlan& plan, StaticTemplateRecordWord w) {
    return w.is_symbol ? symbols.at(plan.symbol_name(w.value)) : w.value;
  };
  // Which plan, patch list and range each patch storage address belongs to.
  std::map<std::uint32_t, std::tuple<const StaticTemplatePlan*, std::size_t, std::size_t>> storage;
  // Only the first record is written into memory; the patch routine turns it into later ones.
  for (const StaticTemplatePlan& plan : plans.templates) {
    const auto& record = plan.records.front();
    for (std::size_t k = 0; k < record.size(); ++k) {
      // Positions below the split go to the lower block at index k, the others to the upper block
      // at k minus the split; with split 3, position 5 lands at the upper block plus 8.
      const std::uint32_t block = k < plan.record_split ? plan.lower_record_addresses.front()
                                                        : plan.upper_record_addresses.front();
      const std::uint32_t index = k < plan.record_split ? k : k - plan.record_split;
      m.store(block + 4 * index, resolve(plan, record[k]));
    }
    for (std::size_t k = 0; k < plan.shared_words.size(); ++k) {
      m.store(plan.shared_table_address + 4 * static_cast<std::uint32_t>(k), resolve(plan, plan.shared_words[k]));
    }
    const auto ranges = template_patch_ranges(static_cast<std::uint32_t>(record.size()), plan.record_split);
    // Patch list 0 and ranges that need no storage words get no entry, so a call naming such an
    // address is traced as unknown patch storage.
    for (std::size_t list = 1; list < plan.patches.size(); ++list) {
      for (std::size_t r = 0; r < 4; ++r) {
        if (template_patch_storage_words_range(ranges[r].start, ranges[r].end, plan.patches[list]) == 0) continue;
        storage[plan.patch_storage_addresses[list][r]] = {&plan, list, r};
      }
    }
  }

  const auto at = [&](std::string_view name) { return symbols.at(std::string(name)); };
  // Each native records a trace event with the registers it reads. The complete routine halts the
  // machine, and the others return through their link register.
  m.add_native(at(kWorkerBarrierSymbol), kBarrierLink, [](TileMachine& t) { t.record("barrier"); });
  m.add_native(at(kCompleteSymbol), TileMachine::kHalt, [](TileMachine& t) { t.record("complete"); });
  m.add_native(at(kHostRunSymbol), kRoutineLink,
               [](TileMachine& t) { t.record("host run", {t.reg(2), t.reg(3), t.reg(4)}); });
  m.add_native(at(kRepeatCallSymbol), kRoutineLink,
               [](TileMachine& t) { t.record("repeat call", {t.reg(2), t.reg(3)}); });
  m.add_native(at(kSampleCycleSymbol), kKernelLink, [](TileMachine& t) { t.record("sample", {t.reg(2)}); });
  m.add_native(at(kSampleCycleNextSymbol), kKernelLink, [](TileMachine& t) { t.record("sample next"); });
  // The run routine: per table word, the barrier when bit 0 is set, the
  // exchange program, then the kernel on the run's fixed operands.
  m.add_native(at(kExchangeComputeRunSymbol), kRoutineLink, [](TileMachine& t) {
    const std::uint32_t kernel = t.reg(7);
    // The operands are the pair count in r2, the table in r3, the output in r4, the two inputs in
    // r5 and r6, and the kernel address in r7.
    const std::uint32_t out = t.reg(4), in0 = t.reg(5), in1 = t.reg(6), table = t.reg(3), pairs = t.reg(2);
    for (std::uint32_t k = 0; k < pairs; ++k) {
      const std::uint32_t entry = t.load(table + 4 * k);
      if (entry & 1) t.record("barrier");
      // Clearing the low two bits of the entry gives the exchange program's address.
      t.run_exchange(entry & ~3U);
      t.record("kernel " + t.kernel_at(kernel), {out, in0, in1});
    }
  });
  // r3 names the patch storage and so selects the plan, list and range. storage is captured by
  // reference, and resolve by copy.
  m.add_native(at(kTemplatePatchSymbol), kRoutineLink, [&, resolve](TileMachine& t) {
    const auto found = storage.find(t.reg(3));
    if (found == storage.end()) {
      t.record("unknown patch storage", {t.reg(3)});
      return;
    }
    const auto& [plan, list, range] = found->second;
    // The frame holds the lower block address at offset 0, the upper block address at 4, and the
    // upper block's first position at 8. r7 must be 1 for ranges 2 and 3 and 0 for ranges 0 and 1.
    const std::uint32_t frame = t.reg(kFrameRegister);
    const bool upper = range >= 2;
    if (t.reg(7) != (upper ? 1U : 0U)) t.record("patch block mismatch", {t.reg(7)});
    const std::uint32_t block = t.load(frame + (upper ? 4 : 0));
    const std::uint32_t first = upper ? t.load(frame + 8) : 0;
    const auto bounds = template_patch_ranges(static_cast<std::uint32_t>(plan->record_length()), plan->record_split);
    for (const TemplatePatch& patch : plan->patches[list]) {
      // Only patches inside this range's bounds are applied; the others belong to calls for other
      // ranges.
      if (patch.position < bounds[range].start || patch.position >= bounds[range].end) continue;
      // For example, with the upper block starting at position 50, position 53 is written at block
      // plus 12.
      const std::uint32_t address = block + 4 * (patch.position - first);
      switch (patch.value.kind) {
        case StaticTemplatePatchValue::Kind::Word: t.store(address, patch.value.value); break;
        case StaticTemplatePatchValue::Kind::Delta:
          // The 16-bit delta is sign-extended and added modulo 2^32, so a delta of -1 on 0 gives
          // 0xFFFFFFFF.
          t.store(address, t.load(address) + static_cast<std::uint32_t>(std::int32_t{patch.value.delta}));
          break;
        case StaticTemplatePatchValue::Kind::Symbol:
          t.store(address, resolve(*plan, StaticTemplateRecordWord::symbol(patch.value.value)));
          break;
      }
    }
  });
  // Each kernel is registered at its symbol's address with its operand count.
  for (const auto& [name, operands] : execution.operands) m.add_kernel(symbols.at(kernel_symbol(name)), name, operands);

  // The trace is returned even when the run fails, with failure holding the machine's text.
  out.failure = m.run(kProgramBase);
  out.trace = m.trace();
  return out;
}

}  // namespace ipu::runtime::static_codegen::testing
