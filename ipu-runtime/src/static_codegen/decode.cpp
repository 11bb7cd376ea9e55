/*
 * Decodes one 32-bit instruction word into a ControlWord, but only for the small set of forms this
 * code recognises. The top byte selects the form, and 4-bit register fields are read from bits 20
 * and 16. The remaining bits become an immediate, a byte address or the whole word. Anything else,
 * including a recognised opcode whose remaining bits do not fit the expected pattern, yields
 * nullopt.
 */
#include "ipu/runtime/static_codegen/decode.hpp"

#include "ipu/runtime/static_codegen/tile_code.hpp"

namespace ipu::runtime::static_codegen {

namespace {

// Extracts the 4-bit field at shift: for word 0x19A00005 and shift 20 it gives 0xA.
constexpr std::uint8_t field(std::uint32_t word, unsigned shift) { return static_cast<std::uint8_t>(word >> shift & 0xF); }

bool is_control_write(std::uint32_t word) {
  // Only setup words 0, 1 and 3 count as control writes; setup word 2 does not.
  return word == kExchangeSetupWords[0] || word == kExchangeSetupWords[1] || word == kExchangeSetupWords[3];
}

}  // namespace

std::optional<ControlWord> decode_control_word(std::uint32_t word) noexcept {
  ControlWord out;
  switch (word >> 24) {
    case 0x19:
      out.form = ControlForm::Setzi;
      out.reg = field(word, 20);
      out.value = word & 0xFFFFF;
      return out;
    case 0x18:
      // A call's target field is 19 bits of word address; bit 19 is unused.
      if (word & 0x80000) return std::nullopt;
      out.form = ControlForm::Call;
      out.reg = field(word, 20);
      // The 19-bit word address is turned into a byte address, so a field of 0x10 gives 0x40.
      out.value = (word & 0x7FFFF) << 2;
      return out;
    case 0x13:
      if (word & 0x80000) return std::nullopt;
      out.form = ControlForm::BranchIfZero;
      out.reg = field(word, 20);
      out.value = (word & 0x7FFFF) << 2;
      return out;
    case 0x43:
      // With the low 20 bits zero this opcode is a branch through a register. Otherwise it must be
      // one of the exchange setup words, which is kept whole.
      if ((word & 0xFFFFF) == 0) {
        out.form = ControlForm::Branch;
        out.reg = field(word, 20);
        return out;
      }
      if (!is_control_write(word)) return std::nullopt;
      out.form = ControlForm::ControlWrite;
      out.value = word;
      return out;
    case 0x22:
      out.form = ControlForm::AddImmediate;
      out.reg = field(word, 20);
      out.base = field(word, 16);
      // The addend is sign-extended from 16 bits, so a field of 0xFFFF gives -1.
      out.addend = static_cast<std::int16_t>(word & 0xFFFF);
      return out;
    case 0x01:
    case 0x4F:
      // Bits 12 to 15 must all be set. Unlike the other forms, the base register here is the field
      // at bit 20 and the data register the field at bit 16, with a 12-bit unsigned offset.
      if ((word & 0xF000) != 0xF000) return std::nullopt;
      out.form = (word >> 24) == 0x01 ? ControlForm::Load32 : ControlForm::Store32;
      out.base = field(word, 20);
      out.reg = field(word, 16);
      out.value = word & 0xFFF;
      return out;
    case 0x41:
      if (word != kExchangeEntryWord) return std::nullopt;
      out.form = ControlForm::ExchangeEntry;
      out.value = word;
      return out;
    default: return std::nullopt;
  }
}

}  // namespace ipu::runtime::static_codegen
