// Packing of per-tile buffer requirements into successive passes that each
// fit one address window per tile.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler::placement {

// Buffers one operation needs at the same time in one tile's window, in
// placement order.
struct WindowRequirement {
  std::vector<std::uint32_t> sizes;
  std::uint16_t tile = 0;
};

// Splits the requirements into passes (ascending lists of requirement
// indices): first fit in input order, buffers packed upward from `start`, each
// end rounded up to `alignment` (a power of two), every tile's buffers of one
// pass within [start, end).
Result<std::vector<std::vector<std::size_t>>, CompileError> partition_address_window(
    const std::vector<WindowRequirement>& requirements, std::uint16_t tiles, std::uint32_t start, std::uint32_t end,
    std::uint32_t alignment);

}  // namespace ipu::compiler::placement
