// The instruction words of a tile's generated control program and the
// growable word buffer they are written into.
//
// Generated code is a straight sequence of 32-bit words that loads operands
// into registers with 20-bit immediates and calls static-runtime routines,
// device kernels and exchange programs. The three encoders of `TileCode`
// check their operands, because a truncated immediate or target would call
// or pass the wrong address without any other sign of failure. The other
// forms are written from fixed operands through the small encoders below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen {

struct ExchangeComputeRun;

// Symbol name -> tile address: the linked static runtime and kernels, or, when
// a program is only measured, every name at the entry stub address.
using SymbolMap = std::map<std::string, std::uint32_t>;

// ---------------------------------------------------------------------------
// Operand limits and register roles

// A setzi immediate is 20 bits.
inline constexpr std::uint32_t kImmediateLimit = 0x100000;
// Call and branch targets are word addresses in a 19-bit field.
inline constexpr std::uint32_t kTargetMask = 0xFFE00003;
// Registers are numbered 0..15.
inline constexpr std::uint32_t kRegisterCount = 16;
// ld32/st32 offsets are 12-bit word offsets.
inline constexpr std::uint32_t kWordOffsetLimit = 4096;

// Link registers: static-runtime routines and template bodies return through
// 9, kernels, exchange programs and cycle samples through 10, the worker
// barrier through 7.
inline constexpr std::uint8_t kRoutineLink = 9;
inline constexpr std::uint8_t kKernelLink = 10;
inline constexpr std::uint8_t kBarrierLink = 7;
// The frame register of generated code.
inline constexpr std::uint8_t kFrameRegister = 11;
// A kernel call passes its output address in register 2 and at most seven
// input addresses and arguments in registers 3..9.
inline constexpr std::size_t kMaxKernelOperands = 7;

// ---------------------------------------------------------------------------
// Static-runtime symbols generated code and packaging rely on

inline constexpr std::string_view kStartSymbol = "quarn_static_start";
inline constexpr std::string_view kWorkerBarrierSymbol = "quarn_static_worker_barrier";
inline constexpr std::string_view kCompleteSymbol = "quarn_static_complete";
inline constexpr std::string_view kHostRunSymbol = "quarn_static_host_run";
inline constexpr std::string_view kRepeatCallSymbol = "quarn_static_repeat_call";
inline constexpr std::string_view kSampleCycleSymbol = "quarn_static_sample_cycle";
inline constexpr std::string_view kSampleCycleNextSymbol = "quarn_static_sample_cycle_next";
inline constexpr std::string_view kTemplatePatchSymbol = "quarn_static_template_patch";
inline constexpr std::string_view kExchangeComputeRunSymbol = "quarn_static_exchange_compute_run";

// The entry symbol of a device kernel: "quarn_" followed by its name.
std::string kernel_symbol(std::string_view kernel);

// ---------------------------------------------------------------------------
// Fixed words

// First word of every exchange step, and of every exchange program.
inline constexpr std::uint32_t kExchangeEntryWord = 0x41800003;
// First word of the shared program of tiles without exchange work.
using compiler::kIdleExchangeWord;
// The return word that ends every exchange program (branch through 10).
inline constexpr std::uint32_t kExchangeReturnWord = 0x43A00000;
// The exchange set-up sequence, once per invocation on tiles with exchange work.
inline constexpr std::uint32_t kExchangeSetupWords[] = {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};

// Frame adjustments of register 11.
inline constexpr std::uint32_t kFrameLower8 = 0x22BBFFF8;
inline constexpr std::uint32_t kFrameLower16 = 0x22BBFFF0;
inline constexpr std::uint32_t kFrameRaise8 = 0x22BB0008;
inline constexpr std::uint32_t kFrameRaise16 = 0x22BB0010;

// ---------------------------------------------------------------------------
// Encoders of the fixed-operand forms (operands are checked by the callers)

constexpr std::uint32_t setzi_word(std::uint32_t reg, std::uint32_t imm) { return 0x19000000 | reg << 20 | imm; }
constexpr std::uint32_t call_word(std::uint32_t link, std::uint32_t target) {
  return 0x18000000 | link << 20 | target >> 2;
}
constexpr std::uint32_t branch_word(std::uint32_t reg) { return 0x43000000 | reg << 20; }
constexpr std::uint32_t branch_if_zero_word(std::uint32_t reg, std::uint32_t target) {
  return 0x13000000 | reg << 20 | target >> 2;
}
constexpr std::uint32_t add_word(std::uint32_t dst, std::uint32_t src, std::int32_t imm16) {
  return 0x22000000 | dst << 20 | src << 16 | (static_cast<std::uint32_t>(imm16) & 0xFFFF);
}
constexpr std::uint32_t load_word(std::uint32_t base, std::uint32_t dst, std::uint32_t offset) {
  return 0x01000000 | base << 20 | dst << 16 | 0xF000 | offset;
}
constexpr std::uint32_t store_word(std::uint32_t base, std::uint32_t src, std::uint32_t offset) {
  return 0x4F000000 | base << 20 | src << 16 | 0xF000 | offset;
}

// The boxed schedule-kind exchange error with an operand text ("setzi
// operand", "call operand", "brz operand", "ld32 operand", "st32 operand").
DynError operand_error(std::string_view operand);

// True when a call or branch can reach `target`: a multiple of 4 below 0x200000.
constexpr bool encodable_target(std::uint32_t target) { return (target & kTargetMask) == 0; }

// An exchange step has exchange work unless its program is the shared idle one.
bool has_exchange_work(const compiler::ExchangeStep& step) noexcept;

// ---------------------------------------------------------------------------
// The word buffer

class TileCode {
 public:
  // Loads a 20-bit immediate into a register: 0x19000000 | reg << 20 | imm.
  // "setzi operand" unless reg < 16 and imm < 0x100000.
  Result<void, DynError> setzi(std::uint32_t reg, std::uint32_t imm);
  // Calls a word-aligned target below 0x200000 with the return address in
  // `link`. "call operand" for any other target or a link register >= 16.
  Result<void, DynError> call(std::uint32_t target, std::uint32_t link);
  // setzi of register 0 with the target, then a branch through register 0.
  // "setzi operand" when the target does not fit 20 bits.
  Result<void, DynError> jump(std::uint32_t target);

  // Appends a word whose operands the caller has checked.
  void push(std::uint32_t word) { words_.push_back(word); }
  void append(std::span<const std::uint32_t> words) { words_.insert(words_.end(), words.begin(), words.end()); }
  // Overwrites a placeholder written earlier.
  void set(std::size_t index, std::uint32_t word) { words_[index] = word; }

  std::size_t size() const noexcept { return words_.size(); }
  const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  void reserve(std::size_t words) { words_.reserve(words); }

  // The program as little-endian bytes.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint32_t> words_;
};

// The tile address of word `word_index` of a program placed at `base`.
// Errors: the standard conversion failure for an index of 2^32 or more,
// "generated code offset overflow" above 0x3FFFFFFF, "generated code address
// overflow" when the sum passes 32 bits.
Result<std::uint32_t, DynError> generated_address(std::uint32_t base, std::uint64_t word_index);

// The address of `name`, or "static runtime has no {} symbol".
Result<std::uint32_t, DynError> symbol(const SymbolMap& symbols, std::string_view name);

// setzi of register 2 with the sample word's address, then a call of
// `quarn_static_sample_cycle` with link register 10.
Result<void, DynError> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t address);
// A call of `quarn_static_sample_cycle_next` with link register 10 when the
// flag is present and set; nothing otherwise.
Result<void, DynError> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols, std::optional<bool> flag);

// ---------------------------------------------------------------------------
// Code size estimate

struct StepCodeSize {
  std::uint64_t exchange_bytes = 0;     // exchange steps outside runs
  std::uint64_t compute_bytes = 0;      // compute steps outside runs
  std::uint64_t compute_steps = 0;      // kernel calls outside runs
  std::uint64_t compute_arguments = 0;  // their argument words
  std::uint64_t run_bytes = 0;          // 28 per compact run
  std::uint64_t run_pairs = 0;          // pairs the runs cover

  bool operator==(const StepCodeSize&) const = default;
};

// The bytes the tile's steps take in its program, with the compact runs
// (ordered by first step) in place of the steps they cover. Cycle samples,
// host phases, the loop, the set-up sequence and templates are not counted.
StepCodeSize step_code_size(const compiler::LoweredTileProgram& program, std::span<const ExchangeComputeRun> runs);

}  // namespace ipu::runtime::static_codegen
