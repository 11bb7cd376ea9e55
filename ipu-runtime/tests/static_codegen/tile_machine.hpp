// A functional model of one tile running its generated control program.
//
// Control words are executed through the library's decoder; the static
// runtime's routines and the kernels are native handlers at their symbol
// addresses, and a call into the plan region runs an exchange program, which
// the model records (its words up to the return word, as they are in memory
// when it runs) and returns from through register 10. What the model records
// is the tile's observable behaviour: kernel calls with their operand
// registers, exchange programs, barriers, host runs and cycle samples, in
// order. Two programs that must behave alike (straight-line and templated
// code, say) are compared through their traces.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/runtime/static_codegen/decode.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"

namespace ipu::runtime::static_codegen::testing {

struct TraceEvent {
  std::string what;
  std::vector<std::uint32_t> values;

  bool operator==(const TraceEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TraceEvent& e) {
  return out << e.what << fmt::format("[{:#x}]", fmt::join(e.values, ", "));
}

class TileMachine {
 public:
  using Handler = std::function<void(TileMachine&)>;

  // Register 11 starts here; frames grow downwards.
  static constexpr std::uint32_t kStackTop = 0xE0000;

  TileMachine() { regs_[kFrameRegister] = kStackTop; }

  std::uint32_t reg(std::uint32_t r) const { return regs_.at(r); }
  void set_reg(std::uint32_t r, std::uint32_t value) { regs_.at(r) = value; }
  std::uint32_t load(std::uint32_t address) const {
    const auto it = memory_.find(address);
    return it == memory_.end() ? 0 : it->second;
  }
  void store(std::uint32_t address, std::uint32_t value) { memory_[address] = value; }
  void store_words(std::uint32_t address, std::span<const std::uint32_t> words) {
    for (std::size_t i = 0; i < words.size(); ++i) store(address + 4 * static_cast<std::uint32_t>(i), words[i]);
  }

  // Code at `address` runs natively, then returns through `link` (halts when
  // `link` is kHalt).
  static constexpr std::uint32_t kHalt = 0xFF;
  void add_native(std::uint32_t address, std::uint32_t link, Handler handler) {
    natives_[address] = Native{link, std::move(handler)};
  }
  // A kernel: records its name and its `operands` operand registers from 2.
  void add_kernel(std::uint32_t address, std::string name, std::size_t operands) {
    kernel_names_[address] = name;
    add_native(address, kKernelLink, [name, operands](TileMachine& m) {
      std::vector<std::uint32_t> values;
      for (std::size_t r = 0; r < operands; ++r) values.push_back(m.reg(2 + static_cast<std::uint32_t>(r)));
      m.record("kernel " + name, std::move(values));
    });
  }
  const std::string& kernel_at(std::uint32_t address) const { return kernel_names_.at(address); }

  // Calls into [start, end) run exchange programs.
  void set_plan_region(std::uint32_t start, std::uint32_t end) { plan_region_ = {start, end}; }
  // Records the exchange program at `address`: its words through the return word.
  void run_exchange(std::uint32_t address) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t a = address; a < plan_region_[1]; a += 4) {
      words.push_back(load(a));
      if (words.back() == kExchangeReturnWord) break;
    }
    record("exchange", std::move(words));
  }

  void record(std::string what, std::vector<std::uint32_t> values = {}) {
    trace_.push_back(TraceEvent{std::move(what), std::move(values)});
  }
  const std::vector<TraceEvent>& trace() const { return trace_; }

  // Runs from `entry` until a halting native; "" on success, else what went
  // wrong (an undecodable word, or more than `budget` words executed).
  std::string run(std::uint32_t entry, std::size_t budget = 10'000'000) {
    pc_ = entry;
    for (std::size_t executed = 0; executed < budget; ++executed) {
      if (const auto native = natives_.find(pc_); native != natives_.end()) {
        native->second.handler(*this);
        if (native->second.link == kHalt) return {};
        pc_ = reg(native->second.link);
        continue;
      }
      if (pc_ >= plan_region_[0] && pc_ < plan_region_[1]) {
        run_exchange(pc_);
        pc_ = reg(kKernelLink);
        continue;
      }
      const std::uint32_t word = load(pc_);
      const auto decoded = decode_control_word(word);
      if (!decoded) return fmt::format("undecodable word {:#010x} at {:#x}", word, pc_);
      step(*decoded);
    }
    return "word budget exhausted";
  }

 private:
  struct Native {
    std::uint32_t link = 0;
    Handler handler;
  };

  void step(const ControlWord& w) {
    const std::uint32_t next = pc_ + 4;
    switch (w.form) {
      case ControlForm::Setzi: regs_.at(w.reg) = w.value; break;
      case ControlForm::Call:
        regs_.at(w.reg) = next;
        pc_ = w.value;
        return;
      case ControlForm::Branch: pc_ = regs_.at(w.reg); return;
      case ControlForm::BranchIfZero:
        if (regs_.at(w.reg) == 0) {
          pc_ = w.value;
          return;
        }
        break;
      case ControlForm::AddImmediate: regs_.at(w.reg) = regs_.at(w.base) + static_cast<std::uint32_t>(w.addend); break;
      case ControlForm::Load32: regs_.at(w.reg) = load(regs_.at(w.base) + 4 * w.value); break;
      case ControlForm::Store32: store(regs_.at(w.base) + 4 * w.value, regs_.at(w.reg)); break;
      case ControlForm::ExchangeEntry:
      case ControlForm::ControlWrite: break;
    }
    pc_ = next;
  }

  std::array<std::uint32_t, kRegisterCount> regs_{};
  absl::flat_hash_map<std::uint32_t, std::uint32_t> memory_;
  std::map<std::uint32_t, Native> natives_;
  std::map<std::uint32_t, std::string> kernel_names_;
  std::array<std::uint32_t, 2> plan_region_{0, 0};
  std::vector<TraceEvent> trace_;
  std::uint32_t pc_ = 0;
};

}  // namespace ipu::runtime::static_codegen::testing
