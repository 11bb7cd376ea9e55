// Row-block height choice for blocked GEMMs: the cost of a height, the
// admissible heights and the choosers that pick the cheapest.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu/compiler/gemm_data_type.hpp"

namespace ipu::compiler {

// Compared lexicographically: cost, then waves, then idle slots.
struct GemmRowBlockCost {
  std::uint64_t cost = 0;
  std::uint64_t waves = 0;
  std::uint64_t idle_slots = 0;
  auto operator<=>(const GemmRowBlockCost&) const = default;
};

// Heights above this value are not limited.
inline constexpr std::uint16_t kNoRowBlockLimit = 0xFFFF;

// Cost of row blocks of at most `row_block` rows. None when `column_block`,
// `row_block`, `rows` or `tiles` is 0.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t row_block,
                                                               std::uint16_t inner_jobs, std::uint16_t columns,
                                                               std::uint16_t column_block, std::uint16_t tiles);

// As above with ceil(inner / 64) inner jobs.
std::optional<GemmRowBlockCost> gemm_row_block_cost(std::uint16_t rows, std::uint16_t row_block, std::uint16_t inner,
                                                    std::uint16_t columns, std::uint16_t column_block,
                                                    std::uint16_t tiles);

// The lowest height of each distinct row-block count, ascending, among the
// heights whose balanced row blocks all hold at least 12 rows and whose
// accumulator and left block fit their limits.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block,
                                                         std::uint16_t columns, std::uint16_t column_block,
                                                         std::uint16_t tiles, GemmKind kind);

// The cheapest candidate not above `max_height` (kNoRowBlockLimit: none);
// equal costs keep the lower height.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(std::uint16_t rows, std::uint16_t inner_block,
                                                                   std::uint16_t columns, std::uint16_t column_block,
                                                                   std::uint16_t tiles, GemmKind kind,
                                                                   std::uint16_t inner_jobs, std::uint16_t max_height);

// No inner jobs (the inner dimension is ignored) and no height limit.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block,
                                                       std::uint16_t columns, std::uint16_t column_block,
                                                       std::uint16_t tiles, GemmKind kind);

// ceil(inner / 64) inner jobs, no height limit. None when `inner_block` does
// not divide `inner` (or is 0 while `inner` is not).
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner,
                                                             std::uint16_t inner_block, std::uint16_t columns,
                                                             std::uint16_t column_block, std::uint16_t tiles,
                                                             GemmKind kind);

// As above with a height limit.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(std::uint16_t rows, std::uint16_t inner,
                                                                      std::uint16_t inner_block, std::uint16_t columns,
                                                                      std::uint16_t column_block, std::uint16_t tiles,
                                                                      GemmKind kind, std::uint16_t max_height);

}  // namespace ipu::compiler
