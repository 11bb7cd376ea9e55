// Inspection of a kernel object: the checks every compiled or cached kernel
// object passes before anything links it, and the summary they collect.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu/elf/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::elf {

// The ELF machine number of Colossus tiles.
inline constexpr std::uint16_t kColossusMachine = 0xF8;

struct ObjectSummary {
  std::string architecture;                   // always "Colossus"
  std::vector<std::string> sections;          // readable section names, table order
  std::vector<std::string> defined_symbols;   // sorted by bytes; repeats kept
  std::vector<std::string> undefined_symbols;  // sorted by bytes; repeats kept
  std::vector<std::uint32_t> relocation_types;  // distinct, ascending
  bool operator==(const ObjectSummary&) const = default;
};

// Checks that the bytes are a little-endian ELF32 object for Colossus and
// summarises it. Errors: Link "kernel object is not little-endian ELF32",
// Link "ELF machine 0x{:x} is not Colossus", or the reader's Object error.
Result<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace ipu::elf
