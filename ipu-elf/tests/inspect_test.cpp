/*
 * Tests inspect_object on objects written from a described relocatable object: which sections,
 * symbols and relocation types its summary lists, and which inputs it refuses with which error
 * text or kind. small_object provides one valid object that each refusal case changes in a single
 * field or truncates.
 */
#include "ipu/elf/inspect.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ipu::elf {
namespace {

using standin::sdk::RelocatableObject;

// Section indices in the symbols count .text.b as 1, since the null section is index 0.
RelocatableObject small_object() {
  RelocatableObject object;
  object.sections = {{".text.b", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(8, 0)},
                     {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 4, std::vector<std::uint8_t>(4, 0)}};
  object.symbols = {
      {"", STB_LOCAL, STT_SECTION, 1, 0},
      {"kernel.S", STB_LOCAL, STT_FILE, SHN_ABS, 0},    // skipped: a file symbol
      {"$d", STB_LOCAL, STT_NOTYPE, 2, 0},              // skipped: a "$" mapping symbol
      {"local_label", STB_LOCAL, STT_NOTYPE, 1, 4},
      {"quarn_b", STB_GLOBAL, STT_FUNC, 1, 0},
      {"table", STB_GLOBAL, STT_OBJECT, 2, 0},
      {"untyped_global", STB_GLOBAL, STT_NOTYPE, 1, 0},
      {"absolute", STB_GLOBAL, STT_NOTYPE, SHN_ABS, 16},  // skipped: a reserved section index
      {"quarn_a", STB_WEAK, STT_FUNC, 1, 4},
      {"z_external", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0},
      {"a_external", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0},
  };
  // Types 8, 3, 4 and 8 appear in the summary once each, in ascending order.
  object.relocations = {{1, 0, 8, 10, 0}, {1, 4, 3, 11, 0}, {2, 0, 4, 5, 0}, {1, 0, 8, 11, 0}};
  return object;
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  const ObjectSummary summary = inspect_object(test::write_object(small_object())).value();
  EXPECT_EQ(summary.architecture, "Colossus");
  // The list includes the null section's empty name and the sections the writer adds: relocation
  // tables, the symbol table and string tables.
  EXPECT_EQ(summary.sections, (std::vector<std::string>{"", ".text.b", ".data", ".rela.text.b", ".rela.data",
                                                         ".symtab", ".strtab", ".shstrtab"}));
  // Defined names come sorted, local labels and weak symbols included; section, file, mapping and
  // reserved-index symbols are left out.
  EXPECT_EQ(summary.defined_symbols,
            (std::vector<std::string>{"local_label", "quarn_a", "quarn_b", "table", "untyped_global"}));
  EXPECT_EQ(summary.undefined_symbols, (std::vector<std::string>{"a_external", "z_external"}));
  EXPECT_EQ(summary.relocation_types, (std::vector<std::uint32_t>{3, 4, 8}));
}

TEST(InspectObject, RejectsWhatIsNotALittleEndianColossusElf32Object) {
  RelocatableObject wide = small_object();
  wide.elf_class = ELFCLASS64;
  RelocatableObject big_endian = small_object();
  big_endian.data = ELFDATA2MSB;
  RelocatableObject arm = small_object();
  arm.machine = 40;
  const std::vector<std::uint8_t> good = test::write_object(small_object());
  // 19 bytes are too short for the identification checks; 60 bytes hold the 52-byte ELF32 header
  // but not the rest of the file.
  std::vector<std::uint8_t> short_file(good.begin(), good.begin() + 19);
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + 60);
  std::vector<std::uint8_t> not_elf = good;
  not_elf[1] = 'X';

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // All four identification failures share one message; only a wrong machine gets its own, with
  // the number in hex.
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  const Case cases[] = {
      {"19 bytes", short_file, not_elf32},
      {"bad magic", not_elf, not_elf32},
      {"64-bit", test::write_object(wide), not_elf32},
      {"big-endian", test::write_object(big_endian), not_elf32},
      {"machine 40", test::write_object(arm), "link error: ELF machine 0x28 is not Colossus"},
  };
  for (const auto& c : cases) {
    const auto r = inspect_object(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  const auto r = inspect_object(truncated);
  ASSERT_FALSE(r.has_value());
  // A file that passes identification but is cut short fails as an object error from reading, not
  // as a link error.
  EXPECT_EQ(r.error().kind(), ElfError::Kind::Object);
}

}  // namespace
}  // namespace ipu::elf
