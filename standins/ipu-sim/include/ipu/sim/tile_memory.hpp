// The simulated tiles' memory: [0x4C000, 0xE8000) on every tile, kept in
// 4 KiB pages allocated on first non-zero write, so a full 1472-tile
// device costs only the bytes the application really stores. A tile that
// runs code (the program executor) is made dense: one contiguous buffer of
// lazily zeroed pages, which the kernel models address directly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ipu/support/tile_memory.hpp"

namespace ipu::sim {

class SparseTileMemory {
 public:
  static constexpr std::uint32_t kBase = tile_memory::kBase;
  static constexpr std::uint32_t kEnd = tile_memory::kEnd;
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

  // The tile's whole memory as one span (byte 0 is tile address kBase),
  // made on the first call: its pages move into one buffer, which every
  // later access of the tile uses. Different tiles may be accessed from
  // different threads once they are dense; `tile` must be below kTiles.
  std::span<std::uint8_t> dense(std::uint32_t tile);

  // Pages holding data, over all tiles (a dense tile keeps the count of the
  // pages it had).
  std::size_t resident_pages() const { return resident_pages_; }

 private:
  using Page = std::array<std::uint8_t, kPageBytes>;
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const noexcept;
  };
  struct Tile {
    std::array<std::unique_ptr<Page>, kPagesPerTile> pages;
    std::unique_ptr<std::uint8_t, FreeBytes> dense;
  };

  std::vector<std::unique_ptr<Tile>> tiles_ = std::vector<std::unique_ptr<Tile>>(kTiles);
  std::size_t resident_pages_ = 0;
};

}  // namespace ipu::sim
