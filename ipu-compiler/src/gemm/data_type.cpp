// Kernel names of the blocked GEMM by element kind, first inner block and
// row-block height.
#include <array>

#include "ipu/compiler/gemm_data_type.hpp"

namespace ipu::compiler {

// The kind's numeric value, masked to two bits, picks the row; init picks the second pair of names
// and small the odd entry, so init with large rows takes index 2.
std::string_view GemmDataType::kernel_operation(GemmDataType data_type, bool init, bool small) {
  static constexpr std::array<std::array<std::string_view, 4>, 4> kNames{{
      {"gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows", "gemm_f16_init_large_rows",
       "gemm_f16_init_small_rows"},
      {"gemm_f16_f8w_accumulate_large_rows", "gemm_f16_f8w_accumulate_small_rows", "gemm_f16_f8w_init_large_rows",
       "gemm_f16_f8w_init_small_rows"},
      {"gemm_f8_accumulate_large_rows", "gemm_f8_accumulate_small_rows", "gemm_f8_init_large_rows",
       "gemm_f8_init_small_rows"},
      {"gemm_f32_accumulate_large_rows", "gemm_f32_accumulate_small_rows", "gemm_f32_init_large_rows",
       "gemm_f32_init_small_rows"},
  }};
  return kNames[static_cast<std::size_t>(data_type.kind) & 3][(init ? 2 : 0) + (small ? 1 : 0)];
}

}  // namespace ipu::compiler
