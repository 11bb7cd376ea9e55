// Positions of a list grouped by a small key (a logical tile, a program's
// place), in one counting sort: the allocations or transfers of each tile
// without a scan of the whole list per tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ipu/support/invariant.hpp"

namespace ipu::runtime::detail {

class TileBuckets {
 public:
  TileBuckets() = default;

  // Groups the positions i < n by key_of(i), which is called twice per
  // position and must answer the same both times; a key of `keys` or more
  // puts the position in no group. Each group keeps ascending position order.
  template <class KeyOf>
  TileBuckets(std::size_t n, std::size_t keys, KeyOf&& key_of) : offsets_(keys + 1, 0) {
    if (n > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many positions to group by tile");
    for (std::size_t i = 0; i < n; ++i) {
      if (const std::size_t key = key_of(i); key < keys) ++offsets_[key + 1];
    }
    for (std::size_t k = 0; k < keys; ++k) offsets_[k + 1] += offsets_[k];
    positions_.resize(offsets_.back());
    std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (const std::size_t key = key_of(i); key < keys) positions_[next[key]++] = static_cast<std::uint32_t>(i);
    }
  }

  // The positions with key `key`, ascending; empty for a key without any.
  std::span<const std::uint32_t> operator[](std::size_t key) const {
    if (key + 1 >= offsets_.size()) return {};
    return std::span<const std::uint32_t>(positions_).subspan(offsets_[key], offsets_[key + 1] - offsets_[key]);
  }

 private:
  std::vector<std::uint32_t> offsets_;  // per key, the first of its positions; one more at the end
  std::vector<std::uint32_t> positions_;
};

// Every value a logical tile number can take.
inline constexpr std::size_t kTileNumbers = std::size_t{0xFFFF} + 1;

}  // namespace ipu::runtime::detail
