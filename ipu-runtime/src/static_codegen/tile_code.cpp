/*
 * Emits the encoded words of a tile's generated code and estimates the code size of a lowered
 * program. TileCode checks the operands of each instruction before appending its words, so a
 * failed emit leaves the code unchanged; bytes then lays the words out little-endian. The free
 * functions resolve runtime symbols, turn word indices into addresses and emit cycle-sample calls.
 * step_code_size adds up the bytes of the individual steps and of the exchange-compute runs.
 */
#include "ipu/runtime/static_codegen/tile_code.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

#include "ipu/exchange/error.hpp"
#include "ipu/runtime/static_codegen/compact_runs.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::static_codegen {

// Operand errors are reported as exchange schedule errors that name the operand.
DynError operand_error(std::string_view operand) { return exchange::ExchangeError::schedule(operand); }

// A step counts as having work unless its first word is the idle word; a step with no word list,
// or with an empty one, counts as having work.
bool has_exchange_work(const compiler::ExchangeStep& step) noexcept {
  return !step.words || step.words->empty() || step.words->front() != kIdleExchangeWord;
}

std::string kernel_symbol(std::string_view kernel) { return fmt::format("quarn_{}", kernel); }

Result<void, DynError> TileCode::setzi(std::uint32_t reg, std::uint32_t imm) {
  // Both operands are checked before any word is appended.
  if (reg >= kRegisterCount || imm >= kImmediateLimit) return unexpected(operand_error("setzi operand"));
  words_.push_back(setzi_word(reg, imm));
  return {};
}

Result<void, DynError> TileCode::call(std::uint32_t target, std::uint32_t link) {
  // The link register is checked too: a link of 16 or more would spill into
  // the opcode byte and turn the call into another instruction.
  if (!encodable_target(target) || link >= kRegisterCount) return unexpected(operand_error("call operand"));
  words_.push_back(call_word(link, target));
  return {};
}

// Loads the target into register 0 and branches through it, which takes two words and overwrites
// register 0; the target is bounded by the setzi immediate, so the error names setzi.
Result<void, DynError> TileCode::jump(std::uint32_t target) {
  if (target >= kImmediateLimit) return unexpected(operand_error("setzi operand"));
  words_.push_back(setzi_word(0, target));
  words_.push_back(branch_word(0));
  return {};
}

// Four bytes per word, least significant first on any host: one copy on a little-endian host, and
// explicit shifts otherwise.
std::vector<std::uint8_t> TileCode::bytes() const {
  std::vector<std::uint8_t> out(words_.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!words_.empty()) std::memcpy(out.data(), words_.data(), out.size());
  } else {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words_[i] >> (8 * b));
    }
  }
  return out;
}

Result<std::uint32_t, DynError> generated_address(std::uint32_t base, std::uint64_t word_index) {
  const auto index = IPU_TRY(checked_cast<std::uint32_t>(word_index));
  // Capping the index at 0x3FFFFFFF keeps index * 4 within 32 bits (at most 0xFFFFFFFC); the
  // addition of base is checked separately.
  if (index > 0x3FFFFFFF) return unexpected(DynError::message("generated code offset overflow"));
  std::uint32_t address = 0;
  if (!checked_add(base, index * 4, address)) {
    return unexpected(DynError::message("generated code address overflow"));
  }
  return address;
}

Result<std::uint32_t, DynError> symbol(const SymbolMap& symbols, std::string_view name) {
  const auto it = symbols.find(std::string(name));
  if (it == symbols.end()) return unexpected(DynError::format("static runtime has no {} symbol", name));
  return it->second;
}

Result<void, DynError> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t address) {
  // The setzi of the address comes before the call, so its operand is
  // checked before the routine is looked up.
  if (address >= kImmediateLimit) return unexpected(operand_error("setzi operand"));
  // The routine is checked as well before the setzi, so a failed lookup or an unencodable target
  // appends no word.
  const std::uint32_t routine = IPU_TRY(symbol(symbols, kSampleCycleSymbol));
  if (!encodable_target(routine)) return unexpected(operand_error("call operand"));
  IPU_TRY_VOID(code.setzi(2, address));
  return code.call(routine, kKernelLink);
}

Result<void, DynError> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols, std::optional<bool> flag) {
  // An absent or false flag emits nothing.
  if (!flag.value_or(false)) return {};
  const std::uint32_t routine = IPU_TRY(symbol(symbols, kSampleCycleNextSymbol));
  return code.call(routine, kKernelLink);
}

namespace {

void add_step(StepCodeSize& size, const compiler::LoweredTileStep& step) {
  if (const auto* exchange = std::get_if<compiler::ExchangeStep>(&step)) {
    // The entry word and the plan call; a step with exchange work also calls
    // the worker barrier.
    size.exchange_bytes += has_exchange_work(*exchange) ? 12 : 8;
  } else if (const auto* compute = std::get_if<compiler::ComputeStep>(&step)) {
    const auto& command = *compute->command;
    // setzi of the output, one per input and per argument, the call.
    size.compute_bytes += 4 * (command.input_addresses.size() + command.args.size()) + 8;
    size.compute_steps += 1;
    size.compute_arguments += command.args.size();
  }
}

}  // namespace

// Walks the steps and the runs together: steps before each run are counted one by one, each run
// adds a fixed 28 bytes and skips its 2 * pairs steps, and the steps after the last run are
// counted at the end. For a run at step 4 with 3 pairs, steps 0 to 3 are counted and counting
// resumes at step 10.
StepCodeSize step_code_size(const compiler::LoweredTileProgram& program, std::span<const ExchangeComputeRun> runs) {
  StepCodeSize size;
  const std::size_t n = program.steps.size();
  std::size_t pos = 0;
  for (const ExchangeComputeRun& run : runs) {
    for (; pos < run.first_step && pos < n; ++pos) add_step(size, program.steps[pos]);
    // Six operand setzi words and the routine call.
    size.run_bytes += 28;
    size.run_pairs += run.pairs;
    // max keeps pos from moving back when a run starts before steps that are already counted.
    pos = std::max(pos, run.first_step + 2 * run.pairs);
  }
  for (; pos < n; ++pos) add_step(size, program.steps[pos]);
  return size;
}

}  // namespace ipu::runtime::static_codegen
