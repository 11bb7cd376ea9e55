// One-letter names of the marker words that open and close an exchange program, for the tests' word tables.
#pragma once

#include <cstdint>

#include "ipu/exchange/topology.hpp"

namespace ipu::exchange::test {

inline constexpr std::uint32_t E = kEntryWord;
inline constexpr std::uint32_t R = kReturnWord;

}  // namespace ipu::exchange::test
