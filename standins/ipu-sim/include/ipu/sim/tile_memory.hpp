// The simulated tiles' memory: [0x4C000, 0xE8000) on every tile, kept in
// 4 KiB pages allocated on first non-zero write, so a full 1472-tile
// device costs only the bytes the application really stores.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ipu::sim {

class SparseTileMemory {
 public:
  static constexpr std::uint32_t kBase = 0x4C000;
  static constexpr std::uint32_t kEnd = 0xE8000;
  static constexpr std::uint32_t kPageBytes = 4096;
  static constexpr std::uint32_t kPagesPerTile = (kEnd - kBase) / kPageBytes;
  // Physical tile ids the device has (one debug block each).
  static constexpr std::uint32_t kTiles = 5120;

  // Whether [address, address + length) lies in a tile's memory.
  static bool inside(std::uint32_t tile, std::uint64_t address, std::uint64_t length);

  // False (and nothing written or read) when the range is not inside.
  bool write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  bool read(std::uint32_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
  std::optional<std::uint32_t> read_u32(std::uint32_t tile, std::uint32_t address) const;
  bool write_u32(std::uint32_t tile, std::uint32_t address, std::uint32_t value);
  std::vector<std::uint8_t> read_bytes(std::uint32_t tile, std::uint32_t address, std::uint32_t length) const;

  // Pages holding data, over all tiles.
  std::size_t resident_pages() const { return resident_pages_; }

 private:
  using Page = std::array<std::uint8_t, kPageBytes>;
  struct Tile {
    std::array<std::unique_ptr<Page>, kPagesPerTile> pages;
  };

  std::vector<std::unique_ptr<Tile>> tiles_ = std::vector<std::unique_ptr<Tile>>(kTiles);
  std::size_t resident_pages_ = 0;
};

}  // namespace ipu::sim
