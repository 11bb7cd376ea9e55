/*
 * Keeps each tile's memory between kBase and kEnd in one of two forms. In sparse form, fixed-size
 * pages are created only when a nonzero byte is first written. In dense form, the tile uses one
 * calloc'd block, created when dense() is first asked for. In sparse form, reads and writes are
 * split at page boundaries and absent pages read as zero. When a tile turns dense, its existing
 * pages are copied into the block and dropped, and from then on every access uses the block. Each
 * access passes the range check first, so a bad tile or range returns false and changes nothing.
 */
#include "ipu/sim/tile_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ipu::sim {

bool SparseTileMemory::inside(std::uint32_t tile, std::uint64_t address, std::uint64_t length) {
  // length is compared against kEnd - address, not address + length, so a huge length cannot wrap
  // past the check. A range that ends exactly at kEnd is accepted.
  return tile < kTiles && address >= kBase && address <= kEnd && length <= kEnd - address;
}

void SparseTileMemory::FreeBytes::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

std::span<std::uint8_t> SparseTileMemory::dense(std::uint32_t tile) {
  // at() throws for a tile out of range. Read and write check the range themselves instead.
  std::unique_ptr<Tile>& slot = tiles_.at(tile);
  if (!slot) slot = std::make_unique<Tile>();
  if (!slot->dense) {
    // calloc leaves the pages the tile never writes untouched, so a
    // dense device costs no more than the bytes it stores.
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(kEnd - kBase, 1));
    if (bytes == nullptr) throw std::bad_alloc();
    slot->dense.reset(bytes);
    // Existing page contents are copied into the block at the same offsets. The pages are then
    // released, so the dense block is the only copy.
    for (std::uint32_t p = 0; p < kPagesPerTile; ++p) {
      if (!slot->pages[p]) continue;
      std::memcpy(bytes + std::size_t{p} * kPageBytes, slot->pages[p]->data(), kPageBytes);
      slot->pages[p].reset();
    }
  }
  return {slot->dense.get(), kEnd - kBase};
}

bool SparseTileMemory::write(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (!inside(tile, address, bytes.size())) return false;
  std::unique_ptr<Tile>& slot = tiles_[tile];
  if (slot && slot->dense) {
    if (!bytes.empty()) std::memcpy(slot->dense.get() + (address - kBase), bytes.data(), bytes.size());
    return true;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // at is the offset from kBase. With page size P, a 6-byte write starting P-2 bytes into a page
    // becomes a 2-byte piece and then a 4-byte piece on the next page.
    const std::uint32_t at = address + static_cast<std::uint32_t>(done) - kBase;
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, bytes.size() - done);
    const std::span<const std::uint8_t> piece = bytes.subspan(done, n);
    std::unique_ptr<Page>* page = slot ? &slot->pages[at / kPageBytes] : nullptr;
    // An all-zero piece that falls on an absent page is skipped without creating the page.
    // resident_pages_ therefore grows only when a page is created for nonzero bytes.
    const bool zeros = std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
    // Zeros need no page of their own: absent pages read as zero.
    if (page == nullptr || *page == nullptr) {
      if (zeros) {
        done += n;
        continue;
      }
      if (!slot) slot = std::make_unique<Tile>();
      page = &slot->pages[at / kPageBytes];
      *page = std::make_unique<Page>();
      (*page)->fill(0);
      ++resident_pages_;
    }
    std::memcpy((*page)->data() + in_page, piece.data(), n);
    done += n;
  }
  return true;
}

bool SparseTileMemory::read(std::uint32_t tile, std::uint32_t address, std::span<std::uint8_t> out) const {
  if (!inside(tile, address, out.size())) return false;
  const Tile* slot = tiles_[tile].get();
  if (slot && slot->dense) {
    if (!out.empty()) std::memcpy(out.data(), slot->dense.get() + (address - kBase), out.size());
    return true;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done) - kBase;
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, out.size() - done);
    const Page* page = slot ? slot->pages[at / kPageBytes].get() : nullptr;
    if (page == nullptr) {
      std::memset(out.data() + done, 0, n);
    } else {
      std::memcpy(out.data() + done, page->data() + in_page, n);
    }
    done += n;
  }
  return true;
}

std::optional<std::uint32_t> SparseTileMemory::read_u32(std::uint32_t tile, std::uint32_t address) const {
  std::array<std::uint8_t, 4> b{};
  if (!read(tile, address, b)) return std::nullopt;
  // The bytes are assembled little-endian, whatever the host's byte order. write_u32 lays them out
  // the same way.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

bool SparseTileMemory::write_u32(std::uint32_t tile, std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return write(tile, address, b);
}

std::vector<std::uint8_t> SparseTileMemory::read_bytes(std::uint32_t tile, std::uint32_t address,
                                                       std::uint32_t length) const {
  std::vector<std::uint8_t> out(length);
  // A read out of range returns an empty vector instead of zeros, so the caller can tell the two
  // apart.
  if (!read(tile, address, out)) out.clear();
  return out;
}

}  // namespace ipu::sim
