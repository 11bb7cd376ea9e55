/*
 * Chooses blocking parameters for GEMMs spread over tiles: the output block width of one GEMM, a
 * row block shared by an up and a down GEMM, and a byte bound for staging an A16 left operand
 * while it is reblocked from one row-block height to another. Work is measured as jobs, which are
 * column blocks times row blocks, and as waves, which are jobs spread over the tiles. Width choice
 * prefers a width whose last wave is at least three-quarters full. The shared row block must come
 * from the up GEMM's candidates, split the rows into as many blocks as some down GEMM candidate
 * does, and have the lowest summed cost of both GEMMs. The functions keep no state and may be
 * called in any order.
 */
#include "ipu/runtime/gemm_blocking.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::runtime {

namespace {

// Rounds the quotient up, so ceil_div(10, 4) is 3. b must be non-zero; with the 16-bit and
// job-count inputs used here, a + b - 1 stays well inside 64 bits.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return (a + b - 1) / b; }

// Returned by the staging bound for zero divisors and for a product that does not fit 32 bits.
constexpr std::uint32_t kSaturated = 0xFFFFFFFFu;

// A weight block of `inner_block` rows by `width` columns fits one transfer.
bool weight_block_fits(std::uint16_t inner_block, std::uint16_t width, compiler::GemmDataType type) noexcept {
  // The first factor is widened to 64 bits, so rows times width times element bytes cannot wrap
  // before the comparison.
  return std::uint64_t{inner_block} * width * type.right_element_bytes() <= kMaxTransferBytes;
}

// Never returns; it is used where a candidate from the compiler's own generator fails the
// compiler's cost check.
[[noreturn]] void blocking_invariant(const char* what) noexcept { ipu::broken_invariant(what); }

}  // namespace

// Tests 4·jobs ≥ 3·tiles·waves, so the jobs must fill at least three-quarters of the tile slots
// the waves take. For example, 100 jobs on 64 tiles take 2 waves and 400 ≥ 384 passes, while 90
// jobs give 360 and fail. Zero tiles fail, and zero jobs pass because 0 ≥ 0.
bool well_occupied(std::uint64_t jobs, std::uint64_t tiles) noexcept {
  if (tiles == 0) return false;
  return 4 * jobs >= 3 * tiles * ceil_div(jobs, tiles);
}

Result<std::uint16_t, DynError> choose_gemm_output_block_columns(std::uint16_t rows, std::uint16_t row_block,
                                                                 std::uint16_t inner_block, std::uint16_t columns,
                                                                 std::uint16_t tiles, compiler::GemmDataType data_type,
                                                                 std::uint16_t requested) {
  // A non-zero request is taken as is or rejected with an error; no search is done for it.
  if (requested != 0) {
    const bool supported = requested == 32 || requested == 64 || requested == 128;
    if (supported && columns % requested == 0 && weight_block_fits(inner_block, requested, data_type))
      return requested;
    return unexpected(DynError::format(
        "GEMM output block width {} must be supported, divide {}, and fit one weight transfer", requested, columns));
  }
  // The search measures every width against width 64, so the columns must split into 64-wide
  // blocks even when 32 or 128 wins.
  if (columns % 64 != 0) return unexpected(DynError::format("GEMM output columns {} are not divisible by 64", columns));
  // Both values are used as divisors below.
  if (row_block == 0 || tiles == 0)
    return unexpected(DynError::message("GEMM output block width choice needs a non-zero row block and tile count"));

  const std::uint64_t row_blocks = ceil_div(rows, row_block);
  const std::uint64_t jobs64 = std::uint64_t{columns} / 64 * row_blocks;
  const std::uint64_t waves64 = ceil_div(jobs64, tiles);
  std::uint16_t best = 64;
  std::uint64_t best_waves = waves64;
  std::uint64_t best_jobs = jobs64;
  // The baseline is width 64. Here good records whether the current best is well occupied.
  bool good = well_occupied(jobs64, tiles);
  // A width qualifies only if it divides the columns, its weight block fits, it is well occupied
  // and it needs no more waves than 64. A poorly occupied baseline gives way to the first
  // qualifying width; after that, fewer waves win and then more jobs. For example, with 4096
  // columns, one row block and 64 tiles, width 32 needs 2 waves and is skipped, 64 ties with
  // itself, and 128 gives 32 jobs, which is not well occupied, so the result is 64.
  for (const std::uint16_t width : {std::uint16_t{32}, std::uint16_t{64}, std::uint16_t{128}}) {
    if (columns % width != 0 || !weight_block_fits(inner_block, width, data_type)) continue;
    const std::uint64_t jobs = std::uint64_t{columns} / width * row_blocks;
    const std::uint64_t waves = ceil_div(jobs, tiles);
    if (!well_occupied(jobs, tiles) || waves > waves64) continue;
    if (!good || waves < best_waves || (waves == best_waves && jobs > best_jobs)) {
      best = width;
      best_waves = waves;
      best_jobs = jobs;
    }
    good = true;
  }
  return best;
}

std::uint32_t a16_reblock_staging_upper_bound(std::uint16_t rows, std::uint16_t source_row_block,
                                              std::uint16_t target_row_block, std::uint16_t block_columns,
                                              std::uint16_t columns, std::uint16_t tiles) noexcept {
  // Every one of these is a divisor below, so zero gives the saturated bound instead of a division
  // by zero.
  if (source_row_block == 0 || target_row_block == 0 || block_columns == 0 || tiles == 0) return kSaturated;
  if (rows == 0) return 0;
  // Rows are spread evenly over the blocks, so the tallest block can be shorter than the nominal
  // height: 100 rows with a source height of 30 give 4 blocks of at most 25 rows.
  const std::uint64_t source_blocks = ceil_div(rows, source_row_block);
  const std::uint64_t source_tall = ceil_div(rows, source_blocks);
  const std::uint64_t target_blocks = ceil_div(rows, target_row_block);
  const std::uint64_t target_tall = ceil_div(rows, target_blocks);
  // Target jobs are the target row blocks times the whole column blocks, and they are run tiles at
  // a time.
  const std::uint64_t target_waves = ceil_div(target_blocks * (columns / block_columns), tiles);
  // Sources one target block gathers: its own when the heights agree, else
  // as many as its rows can span.
  const std::uint64_t sources = source_tall == target_tall ? 1 : ceil_div(target_tall, source_tall) + 1;
  // One piece: the rows of one source in one target across the block's
  // 16-column panels, as one A16 span.
  const std::uint64_t panels = block_columns / 16;
  // All but the last 16-column panel carry the full source height, and the last carries the
  // shorter of the two heights; each row of a panel is 16 FP16 values, which is 32 bytes. For
  // example, 64 block columns give 4 panels, and heights 25 and 20 give (25·3 + 20)·32 = 3040
  // bytes.
  const std::uint64_t piece =
      (source_tall * (panels > 0 ? panels - 1 : 0) + std::min(source_tall, target_tall)) * 32;
  // The bound allows one piece per gathered source for each wave of target jobs. The count is
  // clamped first, and the checked multiply then saturates any overflow to kSaturated.
  const std::uint64_t pieces = std::min<std::uint64_t>(target_waves * sources, kSaturated);
  std::uint64_t bound = 0;
  if (!checked_mul(pieces, piece, bound) || bound > kSaturated) return kSaturated;
  return static_cast<std::uint32_t>(bound);
}

std::optional<std::uint16_t> choose_shared_gemm_row_block(std::uint16_t rows, std::uint16_t tiles,
                                                          std::uint16_t up_inner, std::uint16_t up_inner_block,
                                                          std::uint16_t up_columns, std::uint16_t up_column_block,
                                                          compiler::GemmDataType up_type, std::uint16_t down_inner,
                                                          std::uint16_t down_inner_block, std::uint16_t down_columns,
                                                          compiler::GemmDataType down_type) {
  // With zero rows, tiles or block sizes there is no candidate to weigh.
  if (rows == 0 || tiles == 0 || up_column_block == 0 || down_inner_block == 0) return std::nullopt;

  // Only the block counts matter, because heights that split the rows into the same number of
  // blocks produce the same even blocks. The down GEMM's candidates are drawn with an output
  // column block of 64.
  std::set<std::uint64_t> down_counts;
  for (const std::uint16_t h : compiler::gemm_row_block_candidates_for(rows, down_inner_block, down_columns, 64, tiles,
                                                                       down_type.kind)) {
    down_counts.insert(ceil_div(rows, h));
  }
  // The tallest row block of the down GEMM's left operand must fit one
  // transfer as FP16.
  const std::uint64_t limit = kMaxTransferBytes / (2 * std::uint64_t{down_inner_block});

  std::optional<std::uint16_t> best;
  compiler::GemmRowBlockCost best_cost;
  for (const std::uint16_t h : compiler::gemm_row_block_candidates_for(rows, up_inner_block, up_columns,
                                                                       up_column_block, tiles, up_type.kind)) {
    const std::uint64_t count = ceil_div(rows, h);
    // Skipped unless the down GEMM can use the same block count and the tallest evenly spread
    // block, ceil_div(rows, count), stays within the transfer limit.
    if (!down_counts.contains(count) || ceil_div(rows, count) > limit) continue;
    const auto up = compiler::gemm_row_block_cost(rows, h, up_inner, up_columns, up_column_block, tiles);
    if (!up) blocking_invariant("shared GEMM row candidate has valid first dimensions");
    const auto down = compiler::gemm_row_block_cost(rows, h, down_inner, down_columns, 64, tiles);
    if (!down) blocking_invariant("shared GEMM row candidate has valid second dimensions");
    // The joint cost sums the cost, the waves and the idle slots of both GEMMs. The comparison is
    // strict, so on a tie the earlier candidate is kept.
    const compiler::GemmRowBlockCost joint{up->cost + down->cost, up->waves + down->waves,
                                           up->idle_slots + down->idle_slots};
    if (!best || joint < best_cost) {
      best = h;
      best_cost = joint;
    }
  }
  // Holds no value when no up candidate passed the filters.
  return best;
}

}  // namespace ipu::runtime
