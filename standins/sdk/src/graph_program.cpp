/*
 * Packs and unpacks a graph program: a 16-byte header holding the magic, the format version and
 * the metadata and ELF byte lengths as little-endian 32-bit words, then the metadata text, then
 * the ELF bytes. Decoding checks the magic, the version and that the two lengths exactly fill the
 * rest.
 */
#include "standin/sdk/graph_program.hpp"

#include <fmt/format.h>

namespace standin::sdk {
namespace {

constexpr std::size_t kHeaderBytes = 16;

// Appends little-endian, so 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// No bounds check: the caller must make sure offset + 3 is in range, which decode does by first
// requiring at least 16 bytes.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> encode_graph_program(const GraphProgram& program) {
  std::vector<std::uint8_t> out(kGraphProgramMagic.begin(), kGraphProgramMagic.end());
  put_u32(out, kGraphProgramVersion);
  put_u32(out, static_cast<std::uint32_t>(program.metadata.size()));
  put_u32(out, static_cast<std::uint32_t>(program.elf.size()));
  out.insert(out.end(), program.metadata.begin(), program.metadata.end());
  out.insert(out.end(), program.elf.begin(), program.elf.end());
  return out;
}

ipu::Result<GraphProgram, std::string> decode_graph_program(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != kGraphProgramMagic) {
    return ipu::unexpected(std::string("not a graph program"));
  }
  if (const std::uint32_t version = get_u32(bytes, 4); version != kGraphProgramVersion) {
    return ipu::unexpected(fmt::format("unsupported graph program version {}", version));
  }
  // Held as 64-bit so that 16 plus two lengths of up to 0xFFFFFFFF cannot wrap before the
  // comparison.
  const std::uint64_t json = get_u32(bytes, 8);
  const std::uint64_t elf = get_u32(bytes, 12);
  // Exact equality, so both short files and trailing bytes are rejected.
  if (kHeaderBytes + json + elf != bytes.size()) {
    return ipu::unexpected(fmt::format("graph program of {} bytes does not hold its {} + {} byte parts", bytes.size(),
                                       json, elf));
  }
  GraphProgram program;
  program.metadata.assign(reinterpret_cast<const char*>(bytes.data()) + kHeaderBytes, json);
  // The ELF is everything after the header and metadata, which the size check makes exactly elf
  // bytes long.
  program.elf.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes + json), bytes.end());
  return program;
}

}  // namespace standin::sdk
