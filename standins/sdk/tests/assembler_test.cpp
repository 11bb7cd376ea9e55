/*
 * GoogleTest checks for assemble: the encoded word of each instruction form, how symbol operands
 * become relocations against section or symbol entries, codelet sections with their embedded
 * names, error messages with their line numbers, and the layout produced by .space, .align and
 * NOBITS sections. The helpers assemble a source and fail the test on error, read a little-endian
 * word from a section, and look a symbol up by name.
 */
#include "standin/sdk/assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace standin::sdk {
namespace {

AssembledObject assembled(const std::string& text, SourceKind kind = SourceKind::Assembly) {
  auto r = assemble(text, kind);
  // GoogleTest evaluates the streamed message only when the check fails, so r.error() is called
  // only when assembly failed.
  EXPECT_TRUE(r.has_value()) << r.error().render("source");
  return r.value();
}

std::uint32_t word(const ObjectSection& s, std::size_t index) {
  std::uint32_t w = 0;
  // Byte 3 of each word is the most significant. Example: bytes 00 00 10 19 read as 0x19100000.
  for (int b = 3; b >= 0; --b) w = w << 8 | s.bytes[4 * index + static_cast<std::size_t>(b)];
  return w;
}

const ObjectSymbol& symbol(const RelocatableObject& o, const std::string& name) {
  auto it = std::find_if(o.symbols.begin(), o.symbols.end(), [&](const ObjectSymbol& s) { return s.name == name; });
  EXPECT_NE(it, o.symbols.end()) << name;
  return *it;
}

TEST(Assembler, EncodesTheControlWordForms) {
  struct Case {
    std::string line;
    std::uint32_t word;
  };
  // Each line is assembled on its own and must produce exactly one word and no relocations. Call
  // targets are byte addresses stored as word addresses: 0x4C010 / 4 = 0x13004. The last .word
  // follows C precedence: 16 + 12 - (3/2 % 2) = 27, and 27 ^ 1 = 0x1A.
  const Case cases[] = {
      {"setzi $m15, 0xFFFFF", 0x19FFFFFF},   {"setzi $m1, 0", 0x19100000},
      {"call $m9, 0x4C010", 0x18913004},     {"call $m10, 0x1FFFFC", 0x18A7FFFF},
      {"br $m10", 0x43A00000},               {"br $m0", 0x43000000},
      {"brz 0x4C010", 0x13013004},           {"add $m0, $m0, -1", 0x2200FFFF},
      {"add $m11, $m11, -8", 0x22BBFFF8},    {"add $m11, $m11, 16", 0x22BB0010},
      {"ld32 $m0, $m11, 0", 0x01B0F000},     {"st32 $m0, $m11, 0", 0x4FB0F000},
      {"st32 $m5, $m11, 1", 0x4FB5F001},     {".word 0x5A7E0100 | 3", 0x5A7E0103},
      {".word -1", 0xFFFFFFFF},              {".word (1 << 4) + 6 * 2 - 3 / 2 % 2 ^ 1", 0x1A},
  };
  for (const auto& c : cases) {
    // The section line is needed because an instruction outside a section is an error.
    const auto object = assembled(".section .text.x\n" + c.line + "\n").object;
    ASSERT_EQ(object.sections.size(), 1u) << c.line;
    EXPECT_EQ(word(object.sections[0], 0), c.word) << c.line;
    EXPECT_TRUE(object.relocations.empty()) << c.line;
  }
}

TEST(Assembler, SymbolOperandsBecomeRelocationsAndLocalTargetsUseTheirSection) {
  const auto object = assembled(R"(
    .section .text.quarn_a
    .globl quarn_a
quarn_a:
    setzi $m2, table + 8
    call $m10, quarn_b
    call $m9, quarn_a
    brz .Lloop
.Lloop:
    .word quarn_b + 4, local_label
    .section .data.t
    .word 1
table:
local_label:
    .word 2
)").object;
  ASSERT_EQ(object.sections.size(), 2u);
  const ObjectSection& text = object.sections[0];
  EXPECT_EQ(text.name, ".text.quarn_a");
  EXPECT_EQ(text.flags, std::uint64_t{SHF_ALLOC | SHF_EXECINSTR});
  EXPECT_EQ(text.alignment, 4u);
  EXPECT_EQ(object.sections[1].flags, std::uint64_t{SHF_ALLOC | SHF_WRITE});
  // The immediate fields are left at zero and filled in later from the relocation.
  EXPECT_EQ(word(text, 0), 0x19200000u);  // fields come from the relocation
  EXPECT_EQ(word(text, 1), 0x18A00000u);

  // Symbols: section symbols, local labels, then globals; .L labels never.
  std::vector<std::string> names;
  for (const auto& s : object.symbols) names.push_back(s.name);
  // The two empty names are the section symbols of the text and data sections; symbol numbers
  // below count from 1 in this order, so quarn_a is 5 and quarn_b is 6.
  EXPECT_EQ(names, (std::vector<std::string>{"", "", "table", "local_label", "quarn_a", "quarn_b"}));
  EXPECT_EQ(symbol(object, "quarn_a").type, STT_FUNC);
  EXPECT_EQ(symbol(object, "quarn_a").binding, STB_GLOBAL);
  EXPECT_EQ(symbol(object, "table").type, STT_NOTYPE);
  EXPECT_EQ(symbol(object, "table").binding, STB_LOCAL);
  EXPECT_EQ(symbol(object, "quarn_b").section, std::uint32_t{SHN_UNDEF});

  // section, offset, type, symbol (1-based), addend
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, std::int64_t>> expected = {
      {1, 0, 3, 2, 12},   // table + 8: the data section's symbol + 4 + 8
      {1, 4, 8, 6, 0},    // the undefined global
      {1, 8, 8, 5, 0},    // a global of this file: itself
      {1, 12, 8, 1, 16},  // .Lloop: the text section's symbol + 16
      {1, 16, 4, 6, 4},
      {1, 20, 4, 2, 4},
  };
  // The last two rows come from the .word operands at text offsets 16 and 20. local_label sits 4
  // bytes into .data.t, after ".word 1", so it becomes the data section symbol plus 4.
  ASSERT_EQ(object.relocations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = object.relocations[i];
    EXPECT_EQ(std::make_tuple(r.section, r.offset, r.type, r.symbol, r.addend), expected[i]) << i;
  }
}

TEST(Assembler, CodeletsAndNamesOfBodies) {
  const auto codelet = assembled(R"(
    .codelet SoftmaxQ1_2K3_4
    .word 0x5A7E0100 | ((.Lend - .Ldescriptor) / 4)
.Ldescriptor:
    .word 0x45
    .name_of SoftmaxQ1_2K3_4
.Lend:
    br $m10
)",
                                 SourceKind::Codelet);
  EXPECT_EQ(codelet.codelets, std::vector<std::string>{"SoftmaxQ1_2K3_4"});
  ASSERT_EQ(codelet.object.sections.size(), 1u);
  const ObjectSection& s = codelet.object.sections[0];
  // A codelet's section name is built from the codelet's name.
  EXPECT_EQ(s.name, ".text.__runCodelet_SoftmaxQ1_2K3_4");
  const std::string name = "__runCodelet_SoftmaxQ1_2K3_4";  // 28 bytes, NUL and 3 bytes of padding
  // The distance is 36 bytes: the 0x45 word, 28 name bytes, the NUL and 3 padding bytes.
  // .Ldescriptor is at offset 4 and .Lend at 40, so 36 / 4 = 9.
  EXPECT_EQ(word(s, 0), 0x5A7E0100u | 9);
  EXPECT_EQ(std::string(s.bytes.begin() + 8, s.bytes.begin() + 8 + 28), name);
  EXPECT_TRUE(std::all_of(s.bytes.begin() + 36, s.bytes.begin() + 40, [](std::uint8_t b) { return b == 0; }));
  // Word 10 (offset 40) is the br placed right after the padded name.
  EXPECT_EQ(word(s, 10), 0x43A00000u);
  EXPECT_EQ(symbol(codelet.object, name).type, STT_FUNC);
  EXPECT_EQ(symbol(codelet.object, name).binding, STB_GLOBAL);
}

TEST(Assembler, ReportsFaultsAtTheirLine) {
  struct Case {
    std::string text;
    SourceKind kind;
    std::size_t line;
    std::string message;
  };
  const auto S = SourceKind::Assembly;
  const Case cases[] = {
      {"setzi $m1, 0", S, 1, "instruction outside a section"},
      {".section .text.a\n\nsetzi $m1, 0x100000", S, 3, "setzi operand 0x100000 does not fit 20 bits"},
      {".section .text.a\ncall $m9, 0x4C012", S, 2, "call target 0x4c012 is not a word address below 0x200000"},
      {".section .text.a\nbrz 0x200000", S, 2, "brz target 0x200000 is not a word address below 0x200000"},
      {".section .text.a\nsetzi $m16, 0", S, 2, "invalid register $m16"},
      {".section .text.a\nadd $m0, $m0, 40000", S, 2, "add immediate 40000 does not fit 16 bits"},
      {".section .text.a\nld32 $m0, $m11, 4096", S, 2, "ld32 offset 4096 is not below 4096 words"},
      {".section .text.a\n.codelet X", S, 2, ".codelet is only allowed in codelet (.cpp) sources"},
      {".section .text.a\nbrz .Lnowhere", S, 2, "undefined local label .Lnowhere"},
      {".section .text.a\n.name_of quarn_elsewhere", S, 2,
       ".name_of names quarn_elsewhere, which this source does not define"},
      {".section .text.a\na:\na:", S, 3, "symbol a is already defined"},
      {".section .text.a\n.word a - b\na:\n.section .text.b\nb:", S, 2, "a - b is not a constant"},
      {".section .text.a\n.word 2 * x", S, 2, "expression is not a constant or a symbol plus a constant"},
      {".section .text.a\n.space x", S, 2, "x is not a constant"},
      {".section .text.a\n.align 3", S, 2, ".align 3 is not a power of two"},
      {".section .text.a\n.byte 1", S, 2, "unknown directive .byte"},
      {".section .text.a\nhalt", S, 2, "unknown instruction halt"},
      {".section .text.a\n.space 2\nbr $m10", S, 3, "br is not word-aligned"},
      {".section .bss.a\n.word 1", S, 2, "data in NOBITS section .bss.a"},
      {".section .custom", S, 1, "section .custom needs flags"},
      {".section .text.a\nbr $m10 $m9", S, 2, "unexpected '$m9' after br"},
  };
  for (const auto& c : cases) {
    const auto r = assemble(c.text, c.kind);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), (SourceError{c.line, c.message})) << c.text;
  }
}

TEST(Assembler, LaysOutSpaceAlignmentAndZeroFilledSections) {
  const auto object = assembled(R"(
    .section .text.a
    .space 3, 0xAB
    .align 16
    .word .Lafter - .Lbefore
.Lbefore:
    .space 8
.Lafter:
    .section .bss.b
    .space 40
)").object;
  // Layout: 3 bytes of 0xAB, zero padding up to offset 16 for .align 16, the word at 16, then 8
  // bytes of space, for 28 in all. The .align also raises the section's alignment to 16.
  const ObjectSection& text = object.sections[0];
  EXPECT_EQ(text.alignment, 16u);
  ASSERT_EQ(text.bytes.size(), 28u);
  EXPECT_EQ(std::vector<std::uint8_t>(text.bytes.begin(), text.bytes.begin() + 4),
            (std::vector<std::uint8_t>{0xAB, 0xAB, 0xAB, 0}));
  // .Lafter - .Lbefore is the 8-byte .space between them.
  EXPECT_EQ(word(text, 4), 8u);
  EXPECT_EQ(object.sections[1].type, std::uint32_t{SHT_NOBITS});
  // A NOBITS section records its size in nobits_size and holds no bytes.
  EXPECT_EQ(object.sections[1].nobits_size, 40u);
}

}  // namespace
}  // namespace standin::sdk
