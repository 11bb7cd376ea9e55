// Blocking choices the encoder-layer builder makes before it plans its GEMMs:
// the width of a GEMM's output (and weight) blocks, an upper bound on the
// staging an A16 row reblocking between two row-block heights needs, and one
// row-block height shared by the two MLP GEMMs. They combine the planners'
// row-block candidates and cost model with the plan's limits (one weight
// transfer carries at most 16,592 bytes; one tile receives at most 32 KiB
// per exchange phase).
#pragma once

#include <cstdint>
#include <optional>

#include "ipu/compiler/gemm_data_type.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::runtime {

// Bytes one exchange transfer can carry.
using tile_memory::kMaxTransferBytes;

// A block count `jobs` over `tiles` in ceil(jobs / tiles) waves is well
// occupied when at least 75 % of the wave slots are busy.
bool well_occupied(std::uint64_t jobs, std::uint64_t tiles) noexcept;

// The output block width of a rows x columns GEMM output with row blocks of
// at most `row_block` rows and weight blocks of `inner_block` rows.
// `requested` 0 chooses automatically: among 32, 64 and 128 the width that
// divides `columns`, fits a weight block in one transfer, keeps the tiles
// well occupied and needs no more waves than width 64, preferring fewer
// waves and then more blocks; 64 when none qualifies.
// Errors: "GEMM output block width {} must be supported, divide {}, and fit
// one weight transfer" for a requested width; "GEMM output columns {} are not
// divisible by 64" for an automatic one (and "GEMM output block width choice
// needs a non-zero row block and tile count" when it would divide by zero).
Result<std::uint16_t, DynError> choose_gemm_output_block_columns(std::uint16_t rows, std::uint16_t row_block,
                                                                 std::uint16_t inner_block, std::uint16_t columns,
                                                                 std::uint16_t tiles, compiler::GemmDataType data_type,
                                                                 std::uint16_t requested);

// An upper bound, in bytes and saturating at 2^32 - 1, on what one tile
// receives in one exchange phase when A16 blocks of `block_columns` columns
// and balanced row blocks of at most `source_row_block` rows are reblocked
// into row blocks of at most `target_row_block` rows. Never fails; a zero
// row block, block width or tile count gives the saturated value, no rows 0.
std::uint32_t a16_reblock_staging_upper_bound(std::uint16_t rows, std::uint16_t source_row_block,
                                              std::uint16_t target_row_block, std::uint16_t block_columns,
                                              std::uint16_t columns, std::uint16_t tiles) noexcept;

// One row-block height for both MLP GEMMs: the up GEMM (rows x up_inner by
// up_inner x up_columns, inner blocks `up_inner_block`, output blocks
// `up_column_block` wide) and the down GEMM (rows x down_inner by
// down_inner x down_columns, inner blocks `down_inner_block`, output blocks
// 64 wide). In the encoder down_inner = up_columns, down_inner_block =
// up_column_block and down_columns = up_inner.
// An up candidate height is eligible when the down GEMM has a candidate with
// the same number of row blocks and its tallest block, down_inner_block
// columns of FP16, fits one transfer; the eligible height with the lowest
// joint (cost, waves, idle slots) wins, ties to the lower height. None when
// no height is eligible (or a width or count is 0).
std::optional<std::uint16_t> choose_shared_gemm_row_block(std::uint16_t rows, std::uint16_t tiles,
                                                          std::uint16_t up_inner, std::uint16_t up_inner_block,
                                                          std::uint16_t up_columns, std::uint16_t up_column_block,
                                                          compiler::GemmDataType up_type, std::uint16_t down_inner,
                                                          std::uint16_t down_inner_block, std::uint16_t down_columns,
                                                          compiler::GemmDataType down_type);

}  // namespace ipu::runtime
