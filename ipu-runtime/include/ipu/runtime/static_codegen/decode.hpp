// Decoding the words of generated control programs back into their fields:
// the inverse of the encoders in tile_code.hpp. A simulated tile executes
// programs through it, and tests check that every emitted word says what was
// asked of it.
//
// Exchange programs (the words the control program calls in the plan region)
// are not control words; apart from their shared entry word 0x41800003 and
// return word (br through register 10) they do not decode here.
#pragma once

#include <cstdint>
#include <optional>

namespace ipu::runtime::static_codegen {

enum class ControlForm : std::uint8_t {
  Setzi,          // reg = immediate (20 bits)
  Call,           // link register = return address; jump to target
  Branch,         // jump to the address in reg
  BranchIfZero,   // jump to target when reg is zero
  AddImmediate,   // reg = base register + signed 16-bit addend
  Load32,         // reg = word at (base register + 4 * offset)
  Store32,        // word at (base register + 4 * offset) = reg
  ExchangeEntry,  // 0x41800003: first word of every exchange step
  ControlWrite,   // 0x43F080A7, 0x43F080A4, 0x438080A6: the exchange set-up writes
};

struct ControlWord {
  ControlForm form = ControlForm::Setzi;
  // Setzi, Branch, BranchIfZero: the register; Call: the link register;
  // AddImmediate, Load32: the destination; Store32: the source.
  std::uint8_t reg = 0;
  // AddImmediate: the source register; Load32, Store32: the base register.
  std::uint8_t base = 0;
  // Setzi: the immediate; Call, BranchIfZero: the target byte address;
  // Load32, Store32: the word offset; ExchangeEntry, ControlWrite: the word.
  std::uint32_t value = 0;
  std::int32_t addend = 0;  // AddImmediate

  bool operator==(const ControlWord&) const = default;
};

// The fields of a control-program word, or nothing for a word generated code
// never writes.
std::optional<ControlWord> decode_control_word(std::uint32_t word) noexcept;

}  // namespace ipu::runtime::static_codegen
