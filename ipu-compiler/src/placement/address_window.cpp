// First-fit partition of per-tile window requirements into passes.
#include <fmt/format.h>

#include "ipu/compiler/placement.hpp"

namespace ipu::compiler::placement {

// Returns the passes as lists of requirement indices. Each pass walks the pending requirements in
// index order. It advances a per-tile cursor from start by each size, rounded up to the alignment.
// A requirement that would push its tile's cursor past end is deferred to the next pass. Input
// checks, 32-bit overflow and a pass that accepts nothing all end in an error.
Result<std::vector<std::vector<std::size_t>>, CompileError> partition_address_window(
    const std::vector<WindowRequirement>& requirements, std::uint16_t tiles, std::uint32_t start, std::uint32_t end,
    std::uint32_t alignment) {
  // The mask rounding below needs a power of two; zero is rejected here, since it would make the
  // mask all ones.
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  bool tiles_ok = true;
  for (const WindowRequirement& r : requirements) tiles_ok = tiles_ok && r.tile < tiles;
  if (tiles == 0 || start >= end || !power_of_two || !tiles_ok) {
    return unexpected(CompileError::memory("invalid per-tile address-window requirements"));
  }
  std::vector<std::vector<std::size_t>> passes;
  std::vector<std::size_t> pending(requirements.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<std::uint32_t> cursors(tiles);
  const std::uint64_t mask = alignment - 1;
  while (!pending.empty()) {
    // Each pass lays out its requirements from start again on every tile, so a deferred
    // requirement gets the whole window in a later pass.
    std::fill(cursors.begin(), cursors.end(), start);
    std::vector<std::size_t> accepted, deferred;
    for (const std::size_t index : pending) {
      const WindowRequirement& r = requirements[index];
      std::uint64_t cursor = cursors[r.tile];
      for (const std::uint32_t size : r.sizes) {
        cursor += size;
        // The aligned cursor must stay a 32-bit address as well.
        cursor = (cursor + mask) & ~mask;
        // Overflow fails the whole call rather than deferring, because no later pass could place
        // that requirement either.
        if (cursor > 0xFFFFFFFFull) return unexpected(CompileError::memory("address-window allocation overflow"));
      }
      // Example: start 0, end 64, alignment 16. Sizes {40} give 40, rounded to 48, which is
      // accepted. A later requirement on the same tile with {20} gives 68, rounded to 80, and is
      // deferred.
      if (cursor > end) {
        deferred.push_back(index);
      } else {
        cursors[r.tile] = static_cast<std::uint32_t>(cursor);
        accepted.push_back(index);
      }
    }
    // If nothing fits, even on cursors reset to start, deferring would loop forever; the tile of
    // the first deferred requirement is reported.
    if (accepted.empty()) {
      return unexpected(CompileError::memory(
          fmt::format("one operation requires more than {} bytes in tile {} address window", end - start,
                      requirements[deferred.front()].tile)));
    }
    passes.push_back(std::move(accepted));
    pending = std::move(deferred);
  }
  return passes;
}

}  // namespace ipu::compiler::placement
