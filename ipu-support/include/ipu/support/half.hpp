// IEEE 754 binary16 conversion: round to nearest, ties to even; subnormals,
// infinities and NaN (made quiet, sign and payload bits kept) handled.
// The bulk forms use the F16C instructions where the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ipu {

std::uint16_t f32_to_f16(float value) noexcept;
float f16_to_f32(std::uint16_t bits) noexcept;

// Bulk forms: out.size() must equal in.size().
void f32_to_f16(std::span<const float> in, std::span<std::uint16_t> out) noexcept;
void f16_to_f32(std::span<const std::uint16_t> in, std::span<float> out) noexcept;

}  // namespace ipu
