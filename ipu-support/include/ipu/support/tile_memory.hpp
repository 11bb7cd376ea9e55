// The tile memory map every component shares: where tile memory lies, the
// exchange window transfers land in, the interleaved element, and the largest
// single exchange transfer.
#pragma once

#include <cstdint>

namespace ipu::tile_memory {

// Tile memory: [0x4C000, 0xE8000).
inline constexpr std::uint32_t kBase = 0x4C000;
inline constexpr std::uint32_t kSize = 0x9C000;
inline constexpr std::uint32_t kEnd = kBase + kSize;

// The exchange and host-transfer window: [0x50000, 0x58000), 32 KiB.
inline constexpr std::uint32_t kExchangeWindowStart = 0x50000;
inline constexpr std::uint32_t kExchangeWindowEnd = 0x58000;

// The interleaved memory element: [0x80000, 0x88000).
inline constexpr std::uint32_t kInterleavedStart = 0x80000;
inline constexpr std::uint32_t kInterleavedEnd = 0x88000;

// One exchange transfer carries at most 4148 words.
inline constexpr std::uint32_t kMaxTransferBytes = 16592;

}  // namespace ipu::tile_memory
