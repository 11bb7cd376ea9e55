// ELF files of the stand-in SDK: the relocatable objects its compiler writes
// and the bootloader image, written through libelf. Tests also use the
// relocatable writer to build small fixture objects.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipu/support/result.hpp"

namespace standin::sdk {

struct ObjectSection {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = SHF_ALLOC | SHF_EXECINSTR;
  std::uint64_t alignment = 4;
  std::vector<std::uint8_t> bytes;  // contents (PROGBITS)
  std::uint64_t nobits_size = 0;    // size of a NOBITS section
  bool compress = false;            // store zlib-compressed (SHF_COMPRESSED)
};

// Symbol section numbers: 1-based index into `sections`, or SHN_UNDEF,
// SHN_ABS, SHN_COMMON.
struct ObjectSymbol {
  std::string name;
  std::uint8_t binding = STB_GLOBAL;
  std::uint8_t type = STT_NOTYPE;
  std::uint32_t section = SHN_UNDEF;
  std::uint64_t value = 0;
};

struct ObjectRelocation {
  std::uint32_t section = 0;  // 1-based index of the patched section
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;   // 1-based index into `symbols`; 0 = no symbol
  std::int64_t addend = 0;
};

struct RelocatableObject {
  std::uint8_t elf_class = ELFCLASS32;
  std::uint8_t data = ELFDATA2LSB;
  std::uint16_t machine = 0xF8;
  bool rela = true;  // RELA records (false: REL, addends dropped)
  std::vector<ObjectSection> sections;
  std::vector<ObjectSymbol> symbols;  // locals are moved in front, order otherwise kept
  std::vector<ObjectRelocation> relocations;
};

// The object's bytes. Same input, same bytes. Layout: the sections, one
// relocation section per patched section, .symtab, .strtab, .shstrtab.
ipu::Result<std::vector<std::uint8_t>, std::string> write_relocatable(const RelocatableObject& object);

// A little-endian ELF32 executable for Colossus holding `bytes` as one
// PT_LOAD segment (file and memory size equal) at `address`.
ipu::Result<std::vector<std::uint8_t>, std::string> write_executable(std::uint32_t address,
                                                                     const std::vector<std::uint8_t>& bytes);

}  // namespace standin::sdk
