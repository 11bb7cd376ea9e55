/*
 * Summarizes one Colossus kernel object for inspection. It checks the ELF identification, the
 * class, the byte order and the machine by hand, then reads the object through read_elf_object.
 * From that it collects the sorted defined and undefined symbol names, the distinct relocation
 * types across all sections and the readable section names. The header checks come first, so a
 * non-ELF32 or non-Colossus input is reported as a link error before the general reader runs.
 */
#include "ipu/elf/inspect.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>

#include "elf_object.hpp"

namespace ipu::elf {
namespace {

// Whether a symbol counts as defined (the rest of the non-skipped symbols
// are dropped): functions and data objects in a section, untyped globals,
// and untyped locals other than the "$" mapping symbols.
bool counts_as_defined(const detail::ElfSymbol& s) {
  // Symbols at reserved indices from SHN_LORESERVE through 0xFFFE, such as SHN_ABS and SHN_COMMON,
  // are never counted.
  if (s.section >= SHN_LORESERVE && s.section <= 0xFFFE) return false;
  if (s.type == STT_FUNC || s.type == STT_OBJECT) return true;
  if (s.type != STT_NOTYPE) return false;
  // front() is valid here because inspect_object skips empty names before it calls this function.
  return s.binding != STB_LOCAL || s.name.front() != '$';
}

}  // namespace

Result<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    return unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  // e_machine is the little-endian halfword at offset 18, which is why at least 20 bytes are
  // required.
  const auto machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kColossusMachine) {
    return unexpected(ElfError::link(fmt::format("ELF machine {:#x} is not Colossus", machine)));
  }
  const detail::ElfObject object = IPU_TRY(detail::read_elf_object(bytes));

  ObjectSummary summary;
  summary.architecture = "Colossus";
  for (std::size_t i = 1; i < object.symbols.size(); ++i) {
    const auto& s = object.symbols[i];
    if (!s.name_readable || s.name.empty() || s.type == STT_FILE) continue;
    // Undefined symbols are listed whatever their type; only defined symbols go through
    // counts_as_defined.
    if (s.section == SHN_UNDEF) {
      summary.undefined_symbols.push_back(s.name);
    } else if (counts_as_defined(s)) {
      summary.defined_symbols.push_back(s.name);
    }
  }
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const auto& relocations : object.relocations) {
    for (const auto& r : relocations) summary.relocation_types.push_back(r.type);
  }
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  // Sorting and then unique leaves each relocation type once, in ascending order.
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());

  // Section 0 is the null section, whose empty name is readable too.
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    if (i == 0) {
      summary.sections.emplace_back();
    } else if (object.sections[i].name_readable) {
      // Unreadable names are left out, so a position in summary.sections need not match the
      // section index.
      summary.sections.push_back(object.sections[i].name);
    }
  }
  return summary;
}

}  // namespace ipu::elf
