// The planner inputs of the code-generation tests that start from real
// planner output: the encoder's memory policy and a `BlockedGemmSpec`.
#pragma once

#include <array>
#include <cstdint>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/memory.hpp"

namespace ipu::runtime::static_codegen::testing {

// The encoder's IPU21 policy over 0x58000..0xE8000 with the default orders.
inline compiler::MemoryPolicy ipu21_policy() {
  const std::array<std::uint8_t, 3> resident{2, 0, 1};
  const std::array<std::uint8_t, 3> transient{0, 1, 2};
  return *compiler::MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient);
}

// A GEMM placed in 0x88000..0xE8000 on all 1472 tiles.
inline compiler::BlockedGemmSpec gemm_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                           std::uint16_t inner_block, std::uint16_t column_block,
                                           std::uint16_t max_row_block_rows,
                                           compiler::GemmDataType type = compiler::GemmDataType::f16()) {
  compiler::BlockedGemmSpec spec;
  spec.window_start = 0x88000;
  spec.window_end = 0xE8000;
  spec.rows = rows;
  spec.inner = inner;
  spec.columns = columns;
  spec.column_block = column_block;
  spec.inner_block = inner_block;
  spec.max_row_block_rows = max_row_block_rows;
  spec.tiles = 1472;
  spec.data_type = type;
  return spec;
}

}  // namespace ipu::runtime::static_codegen::testing
