// Row-block cost model and height choice for blocked GEMMs.
#include <cstdlib>

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::compiler {
namespace {

// Rounds a / b up; b must be non-zero, e.g. ceil_div(100, 12) = 9 and ceil_div(0, 64) = 0.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The accumulator lives in the 32 KiB interleaved element; one left block
// must fit a single exchange transfer.
constexpr std::uint64_t kAccumulatorBytes = 0x8000;
// Byte bound on one left block: the tallest candidate height is at most this divided by
// inner_block times the left element size.
constexpr std::uint64_t kTransferBytes = 16592;
// Both the first height tried and the smallest average rows per block (rows / blocks, rounded
// down) a candidate may have, so fewer than 12 rows yield no candidates.
constexpr std::uint16_t kMinRowBlockRows = 12;

// Count of 64-wide inner slices, rounded up: inner 130 gives 3, inner 0 gives 0.
std::uint16_t inner_jobs_for(std::uint16_t inner) { return static_cast<std::uint16_t>(ceil_div(inner, 64)); }

}  // namespace

// Cost is the tallest block's height per wave plus a 4/5-weighted share of inner jobs per tile,
// rounded up. Example: rows 100, row_block 30, inner_jobs 2, columns 64, column_block 16, tiles 8
// give blocks 4, jobs 16, waves 2, idle 0, tallest 25, cost 25 * 2 + ceil(128 / 40) = 54.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t row_block,
                                                               std::uint16_t inner_jobs, std::uint16_t columns,
                                                               std::uint16_t column_block, std::uint16_t tiles) {
  if (column_block == 0) return std::nullopt;
  // No cost exists without rows, a height or tiles (they would divide by
  // zero); the candidates never pass such values.
  if (rows == 0 || row_block == 0 || tiles == 0) return std::nullopt;
  const std::uint64_t blocks = ceil_div(rows, row_block);
  // Integer division: only column blocks that fit fully are counted, and columns 0 gives jobs 0,
  // waves 0 and cost 0.
  const std::uint64_t jobs = std::uint64_t{columns} / column_block * blocks;
  const std::uint64_t waves = ceil_div(jobs, tiles);
  // Unused tile slots in the last wave; tiles * waves is never below jobs, so this cannot wrap.
  const std::uint64_t idle_slots = std::uint64_t{tiles} * waves - jobs;
  // Rows are spread evenly over the blocks, so the tallest block can be lower than row_block, e.g.
  // 100 rows in 4 blocks gives 25, not 30.
  const std::uint64_t tallest = ceil_div(rows, blocks);
  // Products stay in 64 bits: inner_jobs is at most 1024 and jobs at most 65535 * 65535.
  const std::uint64_t cost = tallest * waves + ceil_div(4 * std::uint64_t{inner_jobs} * jobs, 5 * std::uint64_t{tiles});
  return GemmRowBlockCost{cost, waves, idle_slots};
}

// Same cost, with the inner width converted to 64-wide jobs first.
std::optional<GemmRowBlockCost> gemm_row_block_cost(std::uint16_t rows, std::uint16_t row_block, std::uint16_t inner,
                                                    std::uint16_t columns, std::uint16_t column_block,
                                                    std::uint16_t tiles) {
  return gemm_row_block_cost_components(rows, row_block, inner_jobs_for(inner), columns, column_block, tiles);
}

// Heights in ascending order, one per distinct block count, each the smallest height giving that
// count; empty on any zero argument or when columns is not a multiple of column_block.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block,
                                                         std::uint16_t columns, std::uint16_t column_block,
                                                         std::uint16_t tiles, GemmKind kind) {
  std::vector<std::uint16_t> heights;
  if (rows == 0 || columns == 0 || inner_block == 0 || column_block == 0 || tiles == 0) return heights;
  if (columns % column_block != 0) return heights;
  // Only the element byte sizes of this type are read.
  const GemmDataType type{kind, 0, 0};
  // Tallest height allowed by both the accumulator and the transfer byte limit; when it is below
  // 12 the loop runs zero times.
  const std::uint64_t highest =
      std::min(kAccumulatorBytes / (std::uint64_t{column_block} * type.output_element_bytes()),
               kTransferBytes / (std::uint64_t{inner_block} * type.left_element_bytes()));
  std::uint64_t last_blocks = 0;  // no height gives 0 blocks
  for (std::uint64_t h = kMinRowBlockRows; h <= highest; ++h) {
    const std::uint64_t blocks = ceil_div(rows, h);
    // Example, rows 100: h 12 gives 9 blocks and 100 / 9 = 11, skipped; h 13 gives 8 blocks, kept;
    // h 14 gives 8 again, skipped; h 15 gives 7, kept.
    if (rows / blocks < kMinRowBlockRows || blocks == last_blocks) continue;
    // Block counts fall as the height grows, so a count repeats only right
    // after its first height.
    last_blocks = blocks;
    heights.push_back(static_cast<std::uint16_t>(h));
  }
  return heights;
}

// Lowest-cost candidate height not above max_height; nullopt when none qualifies.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(std::uint16_t rows, std::uint16_t inner_block,
                                                                   std::uint16_t columns, std::uint16_t column_block,
                                                                   std::uint16_t tiles, GemmKind kind,
                                                                   std::uint16_t inner_jobs,
                                                                   std::uint16_t max_height) {
  std::optional<std::uint16_t> best;
  // Read only after best is set, so its default value never takes part in a comparison.
  GemmRowBlockCost best_cost;
  for (const std::uint16_t h : gemm_row_block_candidates_for(rows, inner_block, columns, column_block, tiles, kind)) {
    if (h > max_height) continue;
    const auto cost = gemm_row_block_cost_components(rows, h, inner_jobs, columns, column_block, tiles);
    // Candidates have non-zero rows, tiles and column block.
    if (!cost) broken_invariant("row-block candidate without a cost");
    // Strict comparison keeps the first minimum, so among equal costs the smallest height wins.
    if (!best || *cost < best_cost) {
      best = h;
      best_cost = *cost;
    }
  }
  return best;
}

// inner_jobs 0 leaves only the tallest-times-waves term and the wave count to decide.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block,
                                                       std::uint16_t columns, std::uint16_t column_block,
                                                       std::uint16_t tiles, GemmKind kind) {
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block, columns, column_block, tiles, kind, 0,
                                               kNoRowBlockLimit);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(std::uint16_t rows, std::uint16_t inner,
                                                                      std::uint16_t inner_block, std::uint16_t columns,
                                                                      std::uint16_t column_block, std::uint16_t tiles,
                                                                      GemmKind kind, std::uint16_t max_height) {
  // inner must be a whole number of inner blocks; inner_block 0 passes only with inner 0, and then
  // the candidate list is empty, so the result is nullopt.
  if (inner_block != 0 ? inner % inner_block != 0 : inner != 0) return std::nullopt;
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block, columns, column_block, tiles, kind,
                                               inner_jobs_for(inner), max_height);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner,
                                                             std::uint16_t inner_block, std::uint16_t columns,
                                                             std::uint16_t column_block, std::uint16_t tiles,
                                                             GemmKind kind) {
  // No height limit.
  return choose_gemm_row_block_for_shape_max_rows(rows, inner, inner_block, columns, column_block, tiles, kind,
                                                  kNoRowBlockLimit);
}

}  // namespace ipu::compiler
