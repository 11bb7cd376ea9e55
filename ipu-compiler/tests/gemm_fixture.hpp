// Shared builders of the GEMM planner tests.
#pragma once

#include <array>
#include <cstdint>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/memory.hpp"

namespace ipu::compiler::testing {

inline constexpr std::array<std::uint8_t, 3> kResidentOrder{2, 0, 1};
inline constexpr std::array<std::uint8_t, 3> kTransientOrder{0, 1, 2};

// The encoder's IPU21 policy over 0x58000..0xE8000 with the default orders.
inline MemoryPolicy ipu21_policy() {
  return MemoryPolicy::ipu21(0x58000, 0xE8000, kResidentOrder, kTransientOrder).value();
}

// A GEMM placed in 0x88000..0xE8000 with the given blocking.
inline BlockedGemmSpec window_gemm_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                        std::uint16_t inner_block, std::uint16_t column_block, std::uint16_t bound,
                                        std::uint16_t tiles, GemmDataType type = GemmDataType::f16()) {
  BlockedGemmSpec spec;
  spec.window_start = 0x88000;
  spec.window_end = 0xE8000;
  spec.rows = rows;
  spec.inner = inner;
  spec.columns = columns;
  spec.column_block = column_block;
  spec.inner_block = inner_block;
  spec.max_row_block_rows = bound;
  spec.tiles = tiles;
  spec.data_type = type;
  return spec;
}

// A GEMM placed in 0x88000..0xE8000 with 32-wide column and inner blocks.
inline BlockedGemmSpec gemm_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t bound,
                                 std::uint16_t tiles, GemmDataType type = GemmDataType::f16()) {
  return window_gemm_spec(rows, inner, columns, 32, 32, bound, tiles, type);
}

// An encoder-sized GEMM as the SigLIP builders shape it: 64-wide inner and
// column blocks in 0x88000..0xE8000 over `tiles` tiles, with the row block
// the shape chooser picks for `row_block_kind` (0 when none fits).
inline BlockedGemmSpec encoder_gemm_spec(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                         GemmDataType type = GemmDataType::f16(), std::uint16_t tiles = 1472,
                                         GemmKind row_block_kind = GemmKind::F16) {
  const std::uint16_t bound =
      choose_gemm_row_block_for_shape(rows, inner, 64, columns, 64, tiles, row_block_kind).value_or(0);
  return window_gemm_spec(rows, inner, columns, 64, 64, bound, tiles, type);
}

}  // namespace ipu::compiler::testing
