/*
 * Tests decode_control_word, which turns a 32-bit control word into a ControlWord of form,
 * register, base, value and addend, or nullopt when the word is not one of the forms it knows. One
 * test checks a table of words against their expected fields. A second checks that a list of other
 * words is rejected. The third feeds the encoders of tile_code.hpp every register with edge values
 * and expects the decoder to give back the same fields.
 */
#include "ipu/runtime/static_codegen/decode.hpp"

#include <gtest/gtest.h>

#include "ipu/runtime/static_codegen/tile_code.hpp"

namespace ipu::runtime::static_codegen {
namespace {

// addend defaults to 0, so only the AddImmediate rows pass it.
ControlWord word(ControlForm form, std::uint8_t reg, std::uint8_t base, std::uint32_t value, std::int32_t addend = 0) {
  return ControlWord{form, reg, base, value, addend};
}

// The ExchangeEntry and ControlWrite rows expect the whole word back as the value, with register
// and base 0.
TEST(DecodeTest, EveryFormDecodesIntoItsFields) {
  struct Case {
    std::uint32_t word;
    ControlWord fields;
  };
  const Case cases[] = {
      {0x19FFFFFF, word(ControlForm::Setzi, 15, 0, 0xFFFFF)},
      {0x19800001, word(ControlForm::Setzi, 8, 0, 1)},
      {0x18913004, word(ControlForm::Call, 9, 0, 0x4C010)},
      {0x18A7FFFF, word(ControlForm::Call, 10, 0, 0x1FFFFC)},
      {0x43000000, word(ControlForm::Branch, 0, 0, 0)},
      {0x43A00000, word(ControlForm::Branch, 10, 0, 0)},
      {0x13018067, word(ControlForm::BranchIfZero, 0, 0, 0x6019C)},
      {0x13318009, word(ControlForm::BranchIfZero, 3, 0, 0x60024)},
      {0x2200FFFF, word(ControlForm::AddImmediate, 0, 0, 0, -1)},
      {0x22BB0010, word(ControlForm::AddImmediate, 11, 11, 0, 16)},
      {0x22228000, word(ControlForm::AddImmediate, 2, 2, 0, -0x8000)},
      {0x01B0F000, word(ControlForm::Load32, 0, 11, 0)},
      {0x0115FFFF, word(ControlForm::Load32, 5, 1, 0xFFF)},
      {0x4FB7F003, word(ControlForm::Store32, 7, 11, 3)},
      {0x4F83F005, word(ControlForm::Store32, 3, 8, 5)},
      {0x41800003, word(ControlForm::ExchangeEntry, 0, 0, 0x41800003)},
      {0x43F080A7, word(ControlForm::ControlWrite, 0, 0, 0x43F080A7)},
      {0x43F080A4, word(ControlForm::ControlWrite, 0, 0, 0x43F080A4)},
      {0x438080A6, word(ControlForm::ControlWrite, 0, 0, 0x438080A6)},
  };
  // SCOPED_TRACE names the word of a failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(decode_control_word(c.word), c.fields);
  }
}

TEST(DecodeTest, WordsGeneratedCodeNeverWritesAreRejected) {
  // Exchange-program words, a call's unused bit, ld/st without the 0xF
  // marker, other control writes, the stand-ins' native marker.
  for (const std::uint32_t w : {0x40C00000u, 0x41800001u, 0x78000001u, 0x18880000u, 0x13080000u, 0x01B00000u,
                                0x4FB0E000u, 0x43F080A5u, 0x5A7E0101u, 0x00000000u, 0xFFFFFFFFu}) {
    // std::hex prints a failing word in the same form as the list.
    EXPECT_EQ(decode_control_word(w), std::nullopt) << std::hex << w;
  }
}

// Bases come from reg ^ 5, reg ^ 3 and 15 - reg, which never equal reg, so a decoder that swapped
// register and base would fail. For reg 2 the load base is 7, the store base is 1 and the add base
// is 13.
TEST(DecodeTest, EncodersAndDecoderAgree) {
  for (std::uint32_t reg = 0; reg < 16; ++reg) {
    // 0 and 0xFFF bound the load/store value field, and 0x7FF sits just below its top bit.
    for (const std::uint32_t value : {0u, 1u, 0x7FFu, 0xFFFu}) {
      EXPECT_EQ(decode_control_word(load_word(reg ^ 5, reg, value)), word(ControlForm::Load32, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg ^ 5), value));
      EXPECT_EQ(decode_control_word(store_word(reg ^ 3, reg, value)), word(ControlForm::Store32, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg ^ 3), value));
    }
    // -0x8000 and 0x7FFF are the ends of a signed 16-bit addend, and the decoder must give back
    // the sign.
    for (const std::int32_t addend : {-0x8000, -1, 0, 1, 0x7FFF}) {
      EXPECT_EQ(decode_control_word(add_word(reg, 15 - reg, addend)),
                word(ControlForm::AddImmediate, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(15 - reg), 0, addend));
    }
    for (const std::uint32_t target : {0u, 4u, 0x4C010u, 0x1FFFFCu}) {
      EXPECT_EQ(decode_control_word(call_word(reg, target)), word(ControlForm::Call, static_cast<std::uint8_t>(reg), 0, target));
      EXPECT_EQ(decode_control_word(branch_if_zero_word(reg, target)),
                word(ControlForm::BranchIfZero, static_cast<std::uint8_t>(reg), 0, target));
    }
    // Branch carries only a register, and its value decodes as 0.
    EXPECT_EQ(decode_control_word(branch_word(reg)), word(ControlForm::Branch, static_cast<std::uint8_t>(reg), 0, 0));
    // 0xABCDE lies below the 0xFFFFF that the first table decodes as the largest Setzi value.
    EXPECT_EQ(decode_control_word(setzi_word(reg, 0xABCDE)), word(ControlForm::Setzi, static_cast<std::uint8_t>(reg), 0, 0xABCDE));
  }
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
