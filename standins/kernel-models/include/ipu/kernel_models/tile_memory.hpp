// A view of one tile's memory, tile addresses [0x4C000, 0xE8000), with
// checked access: every read or write names its range, and a range outside
// tile memory is an error, never a stray access.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ipu/kernel_models/kernel_error.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::kernel_models {

class TileMemory {
 public:
  static constexpr std::uint32_t kBase = tile_memory::kBase;
  static constexpr std::uint32_t kSize = tile_memory::kSize;

  // `bytes` must be exactly kSize long: byte 0 is tile address kBase.
  explicit TileMemory(std::span<std::uint8_t> bytes);

  // The bytes [address, address + size); `kernel` names the kernel (or the
  // step) in the error.
  Result<std::span<std::uint8_t>, KernelError> range(std::string_view kernel, std::uint32_t address,
                                                     std::uint64_t size) const;

  std::span<std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace ipu::kernel_models
