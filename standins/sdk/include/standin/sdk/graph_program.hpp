// The stand-in graph program ("kernel.gp") that popc writes and pop-objdump
// reads: "QSGP", u32 version 1, u32 JSON length, u32 ELF length (all
// little-endian), then the metadata JSON, then the ELF object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/support/result.hpp"

namespace standin::sdk {

inline constexpr std::string_view kGraphProgramMagic = "QSGP";
inline constexpr std::uint32_t kGraphProgramVersion = 1;

struct GraphProgram {
  std::string metadata;           // JSON text
  std::vector<std::uint8_t> elf;  // the kernel object
  bool operator==(const GraphProgram&) const = default;
};

std::vector<std::uint8_t> encode_graph_program(const GraphProgram& program);
// Errors name what is wrong: magic, version, or lengths that do not add up.
ipu::Result<GraphProgram, std::string> decode_graph_program(std::span<const std::uint8_t> bytes);

}  // namespace standin::sdk
