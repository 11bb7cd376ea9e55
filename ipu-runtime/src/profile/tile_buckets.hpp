// Positions of a list grouped by logical tile, in one pass: the allocations
// or staged transfers of each tile without a scan of the whole list per tile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu::runtime::detail {

class TileBuckets {
 public:
  TileBuckets() = default;

  // Groups the positions i < n for which tile_of(i) returns a tile; each
  // group keeps ascending position order.
  template <class TileOf>
  TileBuckets(std::size_t n, TileOf tile_of) {
    std::vector<std::uint32_t> tiles(n);
    std::vector<bool> taken(n, false);
    std::size_t buckets = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (const auto tile = tile_of(i)) {
        tiles[i] = *tile;
        taken[i] = true;
        buckets = std::max<std::size_t>(buckets, std::size_t{*tile} + 1);
      }
    }
    offsets_.assign(buckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (taken[i]) ++offsets_[tiles[i] + 1];
    }
    for (std::size_t t = 0; t < buckets; ++t) offsets_[t + 1] += offsets_[t];
    positions_.resize(offsets_.back());
    std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (taken[i]) positions_[next[tiles[i]]++] = i;
    }
  }

  // The positions on `tile`, ascending; empty for a tile without any.
  std::span<const std::size_t> operator[](std::size_t tile) const {
    if (tile + 1 >= offsets_.size()) return {};
    return std::span<const std::size_t>(positions_).subspan(offsets_[tile], offsets_[tile + 1] - offsets_[tile]);
  }

 private:
  std::vector<std::size_t> offsets_;  // per tile, the first of its positions; one more at the end
  std::vector<std::size_t> positions_;
};

}  // namespace ipu::runtime::detail
