/*
 * Tests link on small assembled or hand-written objects: which sections it keeps from the entry
 * and the retained roots, where it places them within regions, how it patches references, and the
 * errors it gives for unresolved, duplicated or malformed input. word_at reads a patched word back
 * by address through the image spans, and link_error turns any result into one comparable string.
 * Later tests write malformed section indices, names and alignments straight into object bytes,
 * and check that parsed inputs can be reused across links.
 */
#include "ipu/elf/linker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ipu/elf/inspect.hpp"
#include "test_support.hpp"

namespace ipu::elf {
namespace {

using standin::sdk::ObjectRelocation;
using standin::sdk::ObjectSection;
using standin::sdk::ObjectSymbol;
using standin::sdk::RelocatableObject;
using test::assemble_object;

// A runtime-like first object: an entry that calls a kernel of another
// object and loads the address of a data word of its own.
const std::string kRuntime = R"(
    .section .text.entry
    .globl entry
entry:
    setzi $m1, table
    call $m10, kernel
    br $m1
    .section .text.unused
    .globl unused
unused:
    br $m9
    .section .data.table
table:
    .word 7, entry
)";

// The helper is reachable only through the kernel's local call, so it is placed only because the
// kernel is.
const std::string kKernel = R"(
    .section .text.kernel
    .globl kernel
kernel:
    call $m9, .Lhelper
    br $m10
    .section .text.kernel_helper
.Lhelper:
    br $m9
)";

// Base address every layout below counts from unless a test passes another.
LinkOptions entry_options(std::uint32_t base = 0x4C018) {
  LinkOptions options;
  options.entry = "entry";
  options.base = base;
  return options;
}

// Finds the span whose address range holds all four bytes and reads the word at the matching image
// offset; an address outside every span fails the test and returns 0.
std::uint32_t word_at(const LinkedImage& image, std::uint32_t address) {
  for (const auto& span : image.spans) {
    if (address >= span.address && address + 4 <= span.address + span.length) {
      const std::uint64_t at = span.image_offset + (address - span.address);
      return read_u32(image.bytes, at).value();
    }
  }
  ADD_FAILURE() << "address " << address << " is not in the image";
  return 0;
}

// Success becomes "linked", so cases can expect either an error text or success.
std::string link_error(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  auto r = link(objects, options);
  return r ? std::string("linked") : r.error().to_string();
}

TEST(Link, PlacesWhatTheEntryReachesAndResolvesEveryReference) {
  const std::vector<std::vector<std::uint8_t>> objects = {assemble_object(kRuntime), assemble_object(kKernel)};
  // Layout: entry 0x4C018-0x4C024, table 0x4C024-0x4C02C, kernel 0x4C02C-0x4C034, helper
  // 0x4C034-0x4C038, 32 bytes in one span.
  const LinkedImage image = link(objects, entry_options()).value();

  // entry (12 bytes), table (8), kernel (8), helper (4): unused is left out.
  EXPECT_EQ(image.base, 0x4C018u);
  EXPECT_EQ(image.bytes.size(), 32u);
  // Only placed global symbols appear; table is a local label and unused is not placed.
  EXPECT_EQ(image.symbols, (std::map<std::string, std::uint32_t>{{"entry", 0x4C018}, {"kernel", 0x4C02C}}));
  EXPECT_EQ(image.entry, 0x4C018u);
  EXPECT_EQ(image.spans, (std::vector<ImageSpan>{{0, 32, 0x4C018}}));

  EXPECT_EQ(word_at(image, 0x4C018), 0x19100000u | 0x4C024);  // setzi $m1, table
  // The call's field holds the word address, 0x4C02C >> 2 = 0x1300B.
  EXPECT_EQ(word_at(image, 0x4C01C), 0x18A00000u | 0x4C02C >> 2);  // call $m10, kernel
  // A data word holds the full byte address.
  EXPECT_EQ(word_at(image, 0x4C028), 0x4C018u);                   // .word entry
  EXPECT_EQ(word_at(image, 0x4C02C), 0x18900000u | 0x4C034 >> 2);  // call of the local helper
}

TEST(Link, SortsRegionsAndMovesASectionThatDoesNotFitToTheNextRegion) {
  const std::vector<std::vector<std::uint8_t>> objects = {assemble_object(kRuntime), assemble_object(kKernel)};
  LinkOptions options = entry_options();
  // Given high first; the low region holds the entry and the table (20
  // bytes) but not the kernel's 8 bytes after them.
  options.regions = {{0x60000, 0x64000}, {0x4C018, 0x4C030}};
  // Regions are filled lowest first: entry and table take 0x4C018-0x4C02C, and the kernel would
  // end at 0x4C034, past 0x4C030, so it and then its helper go to 0x60000 and 0x60008.
  const LinkedImage image = link(objects, options).value();

  EXPECT_EQ(image.base, 0x4C018u);
  EXPECT_EQ(image.symbols.at("kernel"), 0x60000u);
  // The image holds each region's occupied part back to back.
  EXPECT_EQ(image.spans, (std::vector<ImageSpan>{{0, 20, 0x4C018}, {20, 12, 0x60000}}));
  EXPECT_EQ(image.bytes.size(), 32u);
  // The call's field now holds 0x60000 >> 2.
  EXPECT_EQ(word_at(image, 0x4C01C), 0x18A00000u | 0x60000 >> 2);
}

TEST(Link, AlignmentGapsStayInTheImageOfTheirRegion) {
  RelocatableObject object;
  object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(4, 1)},
                     {".text.aligned", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 16, std::vector<std::uint8_t>(4, 2)}};
  object.symbols = {{"entry", STB_GLOBAL, STT_FUNC, 1, 0}, {"aligned", STB_GLOBAL, STT_FUNC, 2, 0}};
  const std::vector<std::vector<std::uint8_t>> objects = {test::write_object(object)};
  LinkOptions options = entry_options(0x1004);
  // aligned is not reached from the entry, so it is kept only as a retained root.
  options.retained = {"aligned"};
  const LinkedImage image = link(objects, options).value();
  // The entry section ends at 0x1008; rounding up to 16 gives 0x1010, leaving an 8-byte zero gap.
  EXPECT_EQ(image.symbols.at("aligned"), 0x1010u);
  EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2}));
  // The spans skip the gap, which is why the second span starts at image offset 12.
  EXPECT_EQ(image.spans, (std::vector<ImageSpan>{{0, 4, 0x1004}, {12, 4, 0x1010}}));
}

TEST(Link, RejectsRootsAndReferencesThatDoNotResolve) {
  const std::vector<std::vector<std::uint8_t>> objects = {assemble_object(kRuntime), assemble_object(kKernel)};
  struct Case {
    std::string name;
    LinkOptions options;
    std::string text;
  };
  LinkOptions local_entry = entry_options();
  local_entry.entry = "table";  // defined, but only as a local label
  LinkOptions missing_root = entry_options();
  missing_root.retained = {"kernel", "quarn_absent"};
  LinkOptions bad_region = entry_options();
  // An empty range is refused outright.
  bad_region.regions = {{0x50000, 0x50000}};
  LinkOptions too_small = entry_options();
  // Eight bytes cannot hold the 12-byte entry section.
  too_small.regions = {{0x4C018, 0x4C020}};
  const Case cases[] = {
      {"local entry", local_entry, "link error: missing retained symbol table"},
      {"missing root", missing_root, "link error: missing retained symbol quarn_absent"},
      {"empty region", bad_region, "link error: invalid executable region"},
      {"no room", too_small, "link error: retained section .text.entry cannot fit executable regions"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_error(objects, c.options), c.text) << c.name;

  // Without the kernel's object the call stays undefined, unless predefined.
  const std::vector<std::vector<std::uint8_t>> runtime_only = {assemble_object(kRuntime)};
  EXPECT_EQ(link_error(runtime_only, entry_options()), "link error: undefined symbol kernel");
  LinkOptions predefined = entry_options();
  // A predefined address resolves the call without the kernel's object.
  predefined.predefined = {{"kernel", 0x70000}};
  const LinkedImage image = link(runtime_only, predefined).value();
  EXPECT_EQ(word_at(image, 0x4C01C), 0x18A00000u | 0x70000 >> 2);
}

TEST(Link, PredefinedSymbolReplacesALinkedAddress) {
  const std::vector<std::vector<std::uint8_t>> objects = {assemble_object(kRuntime), assemble_object(kKernel)};
  LinkOptions options = entry_options();
  // A predefined value overrides the linked kernel address, and a name no object defines is still
  // added to the symbols.
  options.predefined = {{"kernel", 0x4C010}, {"extra", 5}};
  const LinkedImage image = link(objects, options).value();
  EXPECT_EQ(image.symbols.at("kernel"), 0x4C010u);
  EXPECT_EQ(image.symbols.at("extra"), 5u);
}

TEST(Link, DuplicateGlobalsFailInObjectOrder) {
  const std::vector<std::vector<std::uint8_t>> objects = {assemble_object(kRuntime), assemble_object(kKernel),
                                                          assemble_object(kKernel)};
  // Two objects both defining kernel make the link fail on that name.
  EXPECT_EQ(link_error(objects, entry_options()), "link error: duplicate symbol kernel");
}

// The relocation table's offsets are checked against their own section: a
// word past the section's end would otherwise land in the next section.
TEST(Link, RelocationsStayInsideTheirSection) {
  auto object_with = [](std::uint64_t offset, std::uint32_t type, std::uint32_t patched_type) {
    RelocatableObject object;
    // Section 1 holds 8 bytes; the one relocation patches it at the given offset with the given
    // type, and the section type lets a case make it zero-filled.
    object.sections = {{".text.entry", patched_type, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(8, 0), 8},
                       {".text.next", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(8, 0xEE)}};
    if (patched_type == SHT_NOBITS) object.sections[0].bytes.clear();
    object.symbols = {{"entry", STB_GLOBAL, STT_FUNC, 1, 0}, {"next", STB_GLOBAL, STT_FUNC, 2, 0}};
    object.relocations = {{1, offset, type, 2, 0}};
    return test::write_object(object);
  };
  LinkOptions options = entry_options(0x1000);
  options.retained = {"next"};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> object;
    std::string text;
  };
  // A 4-byte word at 8 or 6 and a 2-byte field at 7 run past the 8-byte section, while offset 4
  // ends exactly at its end and links. A zero-filled section has no bytes to patch, so even offset
  // 0 fails.
  const Case cases[] = {
      {"word at the section end", object_with(8, 4, SHT_PROGBITS), "link error: relocation outside section"},
      {"word across the section end", object_with(6, 4, SHT_PROGBITS), "link error: relocation outside section"},
      {"half word across the end", object_with(7, 2, SHT_PROGBITS), "link error: relocation outside section"},
      {"into zero-filled data", object_with(0, 4, SHT_NOBITS), "link error: relocation outside section"},
      {"last word of the section", object_with(4, 4, SHT_PROGBITS), "linked"},
  };
  for (const auto& c : cases) {
    const std::vector<std::vector<std::uint8_t>> objects = {c.object};
    EXPECT_EQ(link_error(objects, options), c.text) << c.name;
  }
}

TEST(Link, SymbolInADiscardedSectionAndNegativeValuesFail) {
  const std::string into_note = R"(
    .section .text.entry
    .globl entry
entry:
    .word note_word
    .section .note.kept, ""
note_word:
    .word 1
)";
  const std::vector<std::vector<std::uint8_t>> discarded = {assemble_object(into_note)};
  // .note.kept has no flags, so it is not allocated and is discarded; a reference into it fails.
  EXPECT_EQ(link_error(discarded, entry_options()), "link error: symbol refers to discarded section");

  const std::string negative = R"(
    .section .text.entry
    .globl entry
entry:
    .word entry - 0x100000
)";
  const std::vector<std::vector<std::uint8_t>> below_zero = {assemble_object(negative)};
  // With base 0x4C018, entry - 0x100000 is below zero, which no field can hold.
  EXPECT_EQ(link_error(below_zero, entry_options()), "link error: negative relocation value");
}

TEST(Link, RelRecordsCarryNoAddend) {
  RelocatableObject object;
  object.rela = false;
  object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
                     {".text.next", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, {0, 0, 0, 0}}};
  object.symbols = {{"entry", STB_GLOBAL, STT_FUNC, 1, 0}, {"next", STB_GLOBAL, STT_FUNC, 2, 0}};
  object.relocations = {{1, 4, 4, 2, 0x40}};  // a REL record cannot store the addend
  const std::vector<std::vector<std::uint8_t>> objects = {test::write_object(object)};
  const LinkedImage image = link(objects, entry_options(0x2000)).value();
  // next sits at 0x2008 after the 8-byte entry section; the patched word equals that address, so
  // the 0x40 given for the record was not added.
  EXPECT_EQ(read_u32(image.bytes, 4).value(), 0x2008u);
}

// Compressed sections (debug information) are read, decompressed and left
// out of the image, as every section that is not allocated.
TEST(Link, CompressedSectionsAreReadAndNotPlaced) {
  RelocatableObject object;
  object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, {1, 2, 3, 4}},
                     {".debug_info", SHT_PROGBITS, 0, 1, std::vector<std::uint8_t>(4096, 0x33)}};
  object.sections[1].compress = true;
  object.symbols = {{"", STB_LOCAL, STT_SECTION, 2, 0}, {"entry", STB_GLOBAL, STT_FUNC, 1, 0}};
  object.relocations = {{2, 0, 4, 2, 0}};
  const std::vector<std::uint8_t> bytes = test::write_object(object);
  // The written object is smaller than the 4096-byte section, so the section really is stored
  // compressed.
  EXPECT_LT(bytes.size(), 4096u);
  const std::vector<std::vector<std::uint8_t>> objects = {bytes};
  const LinkedImage image = link(objects, entry_options()).value();
  // Only the allocated text section reaches the image, even though the debug section carries a
  // relocation.
  EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(Link, NonPowerOfTwoAlignmentIsRejected) {
  RelocatableObject object;
  object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, {0, 0, 0, 0}}};
  object.symbols = {{"entry", STB_GLOBAL, STT_FUNC, 1, 0}};
  std::vector<std::uint8_t> bytes = test::write_object(object);
  // libelf writes only power-of-two alignments: set sh_addralign of section 1
  // to 12 in the file.
  const std::uint32_t shoff = read_u32(bytes, 32).value();
  // Each section header is 40 bytes, so section 1 starts at shoff + 40, and sh_addralign is at
  // byte 32 within it.
  ASSERT_TRUE(write_u32(bytes, shoff + 40 + 32, 12).has_value());
  const std::vector<std::vector<std::uint8_t>> objects = {bytes};
  EXPECT_EQ(link_error(objects, entry_options()), "link error: non-power-of-two section alignment");
}

TEST(Link, ParsedInputsServeManyLinksWithTheResultsOfOneOffLinks) {
  const std::vector<std::vector<std::uint8_t>> objects = {assemble_object(kRuntime), assemble_object(kKernel)};
  const LinkInputs inputs = LinkInputs::parse(objects).value();
  LinkOptions a = entry_options();
  LinkOptions b = entry_options();
  b.regions = {{0x60000, 0x64000}, {0x4C018, 0x4C030}};
  b.retained = {"unused"};
  // Link b retains unused and uses other regions, so its image must differ from link a's.
  const LinkedImage first = link(inputs, a).value();
  const LinkedImage other = link(inputs, b).value();
  EXPECT_NE(first, other);
  // Linking a again after b gives the same image, so a link leaves the parsed inputs as they were.
  EXPECT_EQ(link(inputs, a).value(), first);  // nothing of link b stays behind
  EXPECT_EQ(link(objects, a).value(), first);
  EXPECT_EQ(link(objects, b).value(), other);
  EXPECT_EQ(other.symbols.count("unused"), 1u);
}

// A symbol whose section index lies below the reserved range but past the
// object's sections is refused by name, wherever the link would meet it: as
// the entry, as a global a relocation pulls in, or as a local a relocation
// refers to. Inspection reads the same symbols without indexing by section.
TEST(Link, SymbolInASectionTheObjectDoesNotHaveIsRefused) {
  // Sections: null, .text.entry, .text.next, .rela.text.entry, .symtab,
  // .strtab, .shstrtab: 7.
  auto object_with = [](std::uint32_t entry_section, std::uint32_t target_section, std::uint8_t target_binding) {
    // The relocation in section 1 refers to target, so the link meets target through it whether
    // target is global or local.
    RelocatableObject object;
    object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(8, 0)},
                       {".text.next", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(8, 0)}};
    object.symbols = {{"target", target_binding, STT_FUNC, target_section, 0},
                      {"entry", STB_GLOBAL, STT_FUNC, entry_section, 0}};
    object.relocations = {{1, 0, 4, 1, 0}};
    return test::write_object(object);
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> object;
    std::string text;
  };
  // 7 is one past the last index, 0xFEFF is just below the reserved range that starts at 0xFF00,
  // and 40 tests a local symbol.
  const Case cases[] = {
      {"entry past the sections", object_with(7, 2, STB_GLOBAL),
       "link error: symbol entry of object 1 refers to missing section 7 (7 sections)"},
      {"global target below the reserved range", object_with(1, 0xFEFF, STB_GLOBAL),
       "link error: symbol target of object 1 refers to missing section 65279 (7 sections)"},
      {"local target", object_with(1, 40, STB_LOCAL),
       "link error: symbol target of object 1 refers to missing section 40 (7 sections)"},
      {"in range", object_with(1, 2, STB_GLOBAL), "linked"},
  };
  const std::vector<std::uint8_t> other = assemble_object(R"(
    .section .text.other
    .globl other
other:
    br $m10
)");
  for (const auto& c : cases) {
    // Second in the list, so that the error names object 1.
    const std::vector<std::vector<std::uint8_t>> objects = {other, c.object};
    EXPECT_EQ(link_error(objects, entry_options(0x1000)), c.text) << c.name;
    const auto summary = inspect_object(c.object);
    // Inspection still succeeds and lists both symbols, whatever their section index.
    ASSERT_TRUE(summary.has_value()) << c.name << ": " << summary.error().to_string();
    EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"entry", "target"})) << c.name;
  }
}

// A section whose name lies outside the section-name table is read with the
// name marked unreadable: it links, is reported as "?" and is left out of
// the inspected names. No error may render the reader's "no error".
TEST(Link, SectionWithAnUnreadableNameIsNamedQuestionMark) {
  RelocatableObject object;
  object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(64, 0)}};
  object.symbols = {{"entry", STB_GLOBAL, STT_FUNC, 1, 0}};
  std::vector<std::uint8_t> bytes = test::write_object(object);
  // sh_name of section 1 (the first word of its header) far past .shstrtab.
  const std::uint32_t shoff = read_u32(bytes, 32).value();
  ASSERT_TRUE(write_u32(bytes, shoff + 40, 0x00FFFFFF).has_value());
  const std::vector<std::vector<std::uint8_t>> objects = {bytes};

  // The section still links, all 64 bytes of it.
  const LinkedImage image = link(objects, entry_options(0x1000)).value();
  EXPECT_EQ(image.bytes.size(), 64u);
  LinkOptions small = entry_options();
  small.regions = {{0x1000, 0x1010}};
  // A 16-byte region cannot hold it, and the error names it "?".
  EXPECT_EQ(link_error(objects, small), "link error: retained section ? cannot fit executable regions");

  const ObjectSummary summary = inspect_object(bytes).value();
  // The section with the unreadable name is left out of the list.
  EXPECT_EQ(summary.sections, (std::vector<std::string>{"", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary.defined_symbols, (std::vector<std::string>{"entry"}));
}

TEST(Link, UnreadableObjectIsAnObjectError) {
  // Nine bytes, too short for an ELF32 header, fail while parsing with an object error.
  const std::vector<std::vector<std::uint8_t>> objects = {{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0}};
  const auto r = LinkInputs::parse(objects);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ElfError::Kind::Object);
}

}  // namespace
}  // namespace ipu::elf
