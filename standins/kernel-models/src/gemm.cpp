// The blocked GEMM kernels (also the attention's QK and PV products): an
// R x Z left block times a Z x Y right block into an R x Y C16 output block,
// products summed in FP32, the block result stored as FP16 (init) or added
// to the FP16 output in FP32 and stored rounded again (accumulate).
#include <cmath>

#include "model_support.hpp"

namespace ipu::kernel_models::detail {

Result<void, KernelError> run_gemm(const Call& call) {
  const std::size_t R = call.p.rows, Z = call.p.inner, Y = call.p.columns;
  const bool fp8 = call.p.variant == GemmF8;
  const std::size_t h = fp8 ? 32 : 16;
  if (R == 0 || Z == 0 || Z % h != 0 || Y == 0 || Y % 16 != 0) {
    return unexpected(call.error(fmt::format("has no valid block shape: rows {}, inner {}, output {}", R, Z, Y)));
  }
  int scale = 0;
  if (fp8) {
    const std::uint32_t field = call.args[0];
    if (field > 0x3F) return unexpected(call.error(fmt::format("product scale {} is not a six-bit field", field)));
    scale = six_bit_scale(field);
  }

  // Both operands widened to float, the left one row-major, the right one
  // [inner][output], so that the innermost loop runs over contiguous output
  // columns.
  std::vector<float> a(R * Z), b(Z * Y);
  if (fp8) {
    const std::span<std::uint8_t> left = IPU_TRY(call.bytes(call.inputs[0], R * Z));
    const std::span<std::uint8_t> right = IPU_TRY(call.bytes(call.inputs[1], Z * Y));
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t k = 0; k < Z; ++k) a[r * Z + k] = f143_to_f32(left[panel_offset(r, k, R, 32)]);
    for (std::size_t k = 0; k < Z; ++k)
      for (std::size_t n = 0; n < Y; ++n) b[k * Y + n] = f143_to_f32(right[weight_offset(k, n, Z, 32)]);
  } else {
    const std::vector<float> left = IPU_TRY(call.load_f16(call.inputs[0], R * Z));
    const std::vector<float> right = IPU_TRY(call.load_f16(call.inputs[1], Z * Y));
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t k = 0; k < Z; ++k) a[r * Z + k] = left[panel_offset(r, k, R)];
    for (std::size_t k = 0; k < Z; ++k)
      for (std::size_t n = 0; n < Y; ++n) b[k * Y + n] = right[weight_offset(k, n, Z, 16)];
  }

  std::vector<float> sums(R * Y, 0.0f);
  for (std::size_t r = 0; r < R; ++r) {
    float* __restrict row = sums.data() + r * Y;
    for (std::size_t k = 0; k < Z; ++k) {
      const float x = a[r * Z + k];
      const float* __restrict w = b.data() + k * Y;
      for (std::size_t n = 0; n < Y; ++n) row[n] += x * w[n];
    }
  }

  const float factor = std::ldexp(1.0f, scale);
  std::vector<float> out = call.p.init ? std::vector<float>(R * Y) : IPU_TRY(call.load_f16(call.output, R * Y));
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t n = 0; n < Y; ++n) {
      float& o = out[c16_offset(r, n, R)];
      const float v = sums[r * Y + n] * factor;
      o = call.p.init ? v : o + v;
    }
  return call.store_f16(call.output, out);
}

}  // namespace ipu::kernel_models::detail
