// Hand-made lowered tile programs for the code-generation tests: steps built
// from a few fields, error texts of boxed results, the symbol map of a
// measured program, and short names of the word and template value types.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/static_codegen/template_records.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen::testing {

using compiler::ComputeStep;
using compiler::ExchangeStep;
using compiler::IdleStep;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;

using Value = TemplateValue;
using Word = StaticTemplateRecordWord;
using Words = std::vector<std::uint32_t>;

// An exchange program with exchange work: entry word, body, return word.
inline std::vector<std::uint32_t> exchange_words(std::initializer_list<std::uint32_t> body = {0x12345678}) {
  std::vector<std::uint32_t> words{kExchangeEntryWord};
  words.insert(words.end(), body.begin(), body.end());
  words.push_back(kExchangeReturnWord);
  return words;
}

// The shared program of a tile without exchange work.
inline std::vector<std::uint32_t> idle_exchange_words() { return {kIdleExchangeWord, 0x41800001, kExchangeReturnWord}; }

// A send word carrying `source` in bits 3..20.
inline std::uint32_t send_word(std::uint32_t source) { return 0x78000000 | (source & 0x3FFFF) << 3 | 1; }

inline LoweredTileStep exchange_step(std::uint64_t phase, std::vector<std::uint32_t> words, std::uint64_t epoch = 0) {
  return ExchangeStep{phase, epoch, std::make_shared<const std::vector<std::uint32_t>>(std::move(words))};
}

inline LoweredTileStep compute_step(std::uint64_t phase, std::string kernel, std::uint32_t output,
                                    std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> args = {}) {
  auto command = std::make_unique<LoweredComputeCommand>();
  command->phase = phase;
  command->key.kernel = std::move(kernel);
  command->output_address = output;
  command->inputs.assign(inputs.size(), 1);
  command->input_addresses = std::move(inputs);
  command->args = std::move(args);
  return ComputeStep{std::move(command)};
}

inline LoweredTileStep idle_step(std::uint64_t phase) { return IdleStep{phase, phase}; }

// Steps are move-only (a compute step owns its command): gathered here.
template <class... Steps>
std::vector<LoweredTileStep> steps_of(Steps&&... steps) {
  std::vector<LoweredTileStep> out;
  out.reserve(sizeof...(steps));
  (out.push_back(std::forward<Steps>(steps)), ...);
  return out;
}

inline LoweredTileProgram program_of(std::vector<LoweredTileStep> steps, std::uint16_t tile = 0) {
  LoweredTileProgram program;
  program.steps = std::move(steps);
  program.tile = tile;
  return program;
}

// "ok", or the error's text: lets a table compare outcomes.
template <class T>
std::string outcome(const Result<T, DynError>& result) {
  return result.has_value() ? std::string("ok") : result.error().to_string();
}

// The static-runtime routines 8 bytes apart from 0x4C100, and kernel "k" at
// 0x4D000.
inline const SymbolMap& test_symbols() {
  static const SymbolMap symbols{
      {"quarn_static_worker_barrier", 0x4C100},    {"quarn_static_complete", 0x4C108},
      {"quarn_static_host_run", 0x4C110},          {"quarn_static_repeat_call", 0x4C118},
      {"quarn_static_template_patch", 0x4C120},    {"quarn_static_exchange_compute_run", 0x4C128},
      {"quarn_static_sample_cycle", 0x4C130},      {"quarn_static_sample_cycle_next", 0x4C138},
      {"quarn_k", 0x4D000},
  };
  return symbols;
}

// Every static-runtime routine and every kernel of the program at `address`,
// as packaging measures programs.
inline SymbolMap symbols_for(const std::vector<const LoweredTileProgram*>& programs, std::uint32_t address = 0x4C010) {
  SymbolMap symbols;
  for (const auto name : {kWorkerBarrierSymbol, kCompleteSymbol, kHostRunSymbol, kRepeatCallSymbol,
                          kExchangeComputeRunSymbol, kTemplatePatchSymbol, kSampleCycleSymbol,
                          kSampleCycleNextSymbol}) {
    symbols.emplace(std::string(name), address);
  }
  for (const LoweredTileProgram* program : programs) {
    for (const LoweredTileStep& step : program->steps) {
      if (const auto* compute = std::get_if<ComputeStep>(&step)) {
        symbols.emplace(kernel_symbol(compute->command->key.kernel), address);
      }
    }
  }
  return symbols;
}

// The words of a byte program.
inline std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

}  // namespace ipu::runtime::static_codegen::testing
