// Helpers shared by the host-tensor tests: independent decoders of the
// serialized bytes, so tests compare values rather than restating encoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "ipu/support/half.hpp"

namespace ipu::runtime::testing {

// FP8 143 decoded straight from the format's table.
inline float decode_f143(std::uint8_t byte) {
  if (byte == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const float sign = (byte & 0x80) ? -1.0f : 1.0f;
  const int e = (byte >> 3) & 0xF;
  const int m = byte & 7;
  if (e == 0) return sign * static_cast<float>(m) * std::ldexp(1.0f, -10);
  return sign * std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 8);
}

// The FP16 value stored little-endian at element `index` of `bytes`.
inline float f16_at(std::span<const std::uint8_t> bytes, std::size_t index) {
  return f16_to_f32(static_cast<std::uint16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8));
}

// Whether an FP8 value decoded with block scale s is x rounded to FP8: within
// half a step of the 3-bit mantissa (or of the subnormal spacing 2^(s-10)).
inline bool f143_close(float decoded, float x, int s) {
  const float tolerance = std::fabs(x) / 16.0f + std::ldexp(1.0f, s - 11);
  return std::fabs(decoded - x) <= tolerance;
}

}  // namespace ipu::runtime::testing
