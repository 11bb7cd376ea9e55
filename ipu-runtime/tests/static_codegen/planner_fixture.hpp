// The planner inputs of the code-generation tests that start from real
// planner output: the encoder's memory policy and a `BlockedGemmSpec`.
#pragma once

#include <array>
#include <cstdint>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/memory.hpp"
#include "../../../ipu-compiler/tests/gemm_fixture.hpp"

namespace ipu::runtime::static_codegen::testing {

// The encoder's IPU21 policy, as the planner tests build it.
using compiler::testing::ipu21_policy;

// A GEMM placed in 0x88000..0xE8000 on all 1472 tiles.
inline compiler::BlockedGemmSpec gemm_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                           std::uint16_t inner_block, std::uint16_t column_block,
                                           std::uint16_t max_row_block_rows,
                                           compiler::GemmDataType type = compiler::GemmDataType::f16()) {
  return compiler::testing::window_gemm_spec(rows, inner, columns, inner_block, column_block, max_row_block_rows,
                                              1472, type);
}

}  // namespace ipu::runtime::static_codegen::testing
