// Checked word and byte access to one tile's dense memory (byte 0 is tile
// address 0x4C000): a range outside tile memory is refused, never touched.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "ipu/sim/tile_memory.hpp"

namespace ipu::sim::detail {

// The bytes [address, address + length), or nothing outside tile memory.
template <class Byte>
std::optional<std::span<Byte>> bytes_at(std::span<Byte> memory, std::uint64_t address, std::uint64_t length) {
  if (address < SparseTileMemory::kBase) return std::nullopt;
  const std::uint64_t offset = address - SparseTileMemory::kBase;
  if (offset > memory.size() || length > memory.size() - offset) return std::nullopt;
  return memory.subspan(offset, length);
}

// A word-aligned little-endian word.
inline std::optional<std::uint32_t> load_word(std::span<const std::uint8_t> memory, std::uint64_t address) {
  if (address % 4 != 0) return std::nullopt;
  const auto bytes = bytes_at(memory, address, 4);
  if (!bytes) return std::nullopt;
  std::uint32_t w;
  std::memcpy(&w, bytes->data(), 4);
  return w;
}

inline bool store_word(std::span<std::uint8_t> memory, std::uint64_t address, std::uint32_t value) {
  if (address % 4 != 0) return false;
  const auto bytes = bytes_at(memory, address, 4);
  if (!bytes) return false;
  std::memcpy(bytes->data(), &value, 4);
  return true;
}

}  // namespace ipu::sim::detail
