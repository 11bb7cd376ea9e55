// The row counts one compiled family of flash-attention kernels serves.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace ipu::runtime {

struct AttentionKernelVariant {
  std::uint16_t small_query_rows = 0;
  std::uint16_t large_query_rows = 0;
  std::uint16_t small_key_rows = 0;
  std::uint16_t large_key_rows = 0;

  bool operator==(const AttentionKernelVariant&) const = default;

  // "q{}_{}_k{}_{}" in field order, decimal: the kernel-name suffix.
  std::string suffix() const {
    return fmt::format("q{}_{}_k{}_{}", small_query_rows, large_query_rows, small_key_rows, large_key_rows);
  }
};

}  // namespace ipu::runtime
