// The ELF reader shared by inspection and the linker: one object file read
// through libelf into plain records (sections with their decompressed bytes,
// symbols, relocations grouped by the section they patch), after which
// libelf is no longer needed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu/elf/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::elf::detail {

struct ElfSection {
  std::string name;
  bool name_readable = false;
  std::uint32_t type = 0;   // SHT_*
  std::uint64_t flags = 0;  // SHF_* (SHF_COMPRESSED cleared once decompressed)
  std::uint64_t alignment = 0;
  std::uint64_t size = 0;           // decompressed size
  std::vector<std::uint8_t> bytes;  // decompressed contents; empty for NOBITS
};

struct ElfSymbol {
  std::string name;
  bool name_readable = false;
  std::uint64_t value = 0;
  std::uint8_t binding = 0;  // STB_*
  std::uint8_t type = 0;     // STT_*
  std::uint32_t section = 0;  // section index, extended indices resolved
};

struct ElfRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;  // 0 for REL records
};

struct ElfObject {
  std::uint16_t machine = 0;
  std::vector<ElfSection> sections;  // by section index; [0] is the null section
  std::vector<ElfSymbol> symbols;    // by symbol index; [0] is the null symbol
  // Relocations that patch section i, in relocation-section order, then
  // record order.
  std::vector<std::vector<ElfRelocation>> relocations;
};

// Reads one ELF file (any class and byte order libelf accepts). Failures are
// `Object` errors carrying the reader's text.
Result<ElfObject, ElfError> read_elf_object(std::span<const std::uint8_t> bytes);

}  // namespace ipu::elf::detail
