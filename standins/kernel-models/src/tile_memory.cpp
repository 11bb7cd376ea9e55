/*
 * Gives bounds-checked views into one tile's memory, turning absolute tile addresses starting at
 * kBase into offsets within a byte span of exactly kSize.
 */
#include "ipu/kernel_models/tile_memory.hpp"

#include <fmt/format.h>

#include "ipu/support/invariant.hpp"

namespace ipu::kernel_models {

TileMemory::TileMemory(std::span<std::uint8_t> bytes) : bytes_(bytes) {
  if (bytes.size() != kSize) broken_invariant("a tile memory view covers the whole tile");
}

Result<std::span<std::uint8_t>, KernelError> TileMemory::range(std::string_view kernel, std::uint32_t address,
                                                               std::uint64_t size) const {
  // The sum is taken in 64 bits, so an address near the top of the 32-bit range plus a size cannot
  // wrap around and pass the check. A zero-sized range ending exactly at kBase + kSize is
  // accepted.
  const std::uint64_t end = std::uint64_t{address} + size;
  if (address < kBase || end > std::uint64_t{kBase} + kSize) {
    return unexpected(KernelError::memory(
        kernel, fmt::format("reads or writes 0x{:x}..0x{:x}, outside tile memory 0x{:x}..0x{:x}", address, end, kBase,
                            kBase + kSize)));
  }
  return bytes_.subspan(address - kBase, size);
}

}  // namespace ipu::kernel_models
