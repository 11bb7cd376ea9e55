// Element kinds and FP8 scale exponents of a blocked GEMM.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ipu::compiler {

// Element kinds of the three operands. `F16F8W` keeps FP16 activations and
// expands FP8 "143" weights to FP16 on the tile; `F8` multiplies FP8 values
// natively.
enum class GemmKind : std::uint8_t { F16 = 0, F16F8W = 1, F8 = 2, F32 = 3 };

struct GemmDataType {
  GemmKind kind = GemmKind::F16;
  // Power-of-two scale exponent of FP8 activations; the FP8-expanded kind
  // stores its whole-matrix weight scale here as well.
  std::int8_t activation_scale = 0;
  std::int8_t weight_scale = 0;

  bool operator==(const GemmDataType&) const = default;

  static constexpr GemmDataType f16() { return {GemmKind::F16, 0, 0}; }
  static constexpr GemmDataType f32() { return {GemmKind::F32, 0, 0}; }

  // Bytes per element of the left, right and output matrices.
  constexpr std::uint32_t left_element_bytes() const {
    switch (kind) {
      case GemmKind::F8: return 1;
      case GemmKind::F32: return 4;
      default: return 2;
    }
  }
  constexpr std::uint32_t right_element_bytes() const {
    switch (kind) {
      case GemmKind::F16: return 2;
      case GemmKind::F32: return 4;
      default: return 1;
    }
  }
  constexpr std::uint32_t output_element_bytes() const { return kind == GemmKind::F32 ? 4 : 2; }
  // `inner_block` must be a non-zero multiple of this.
  constexpr std::uint16_t inner_block_divisor() const {
    switch (kind) {
      case GemmKind::F8: return 32;
      case GemmKind::F32: return 8;
      default: return 16;
    }
  }

  // The GEMM kernel's name, e.g. "gemm_f16_f8w_accumulate_small_rows".
  // `init` selects the kernel of the first inner block, `small` the kernel of
  // the row blocks with the lower row count.
  static std::string_view kernel_operation(GemmDataType data_type, bool init, bool small);

  // One 32-bit word: kind in bits 0-7, activation scale in bits 8-15, weight
  // scale in bits 16-23 (two's complement bytes).
  constexpr std::uint32_t packed() const {
    return static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(activation_scale)) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(weight_scale)) << 16;
  }
  // The inverse of `packed`; none for an unknown kind or set bits 24-31.
  static constexpr std::optional<GemmDataType> from_packed(std::uint32_t word) {
    if ((word & 0xFF) > 3 || (word >> 24) != 0) return std::nullopt;
    return GemmDataType{static_cast<GemmKind>(word & 0xFF), static_cast<std::int8_t>(static_cast<std::uint8_t>(word >> 8)),
                        static_cast<std::int8_t>(static_cast<std::uint8_t>(word >> 16))};
  }
};

}  // namespace ipu::compiler
