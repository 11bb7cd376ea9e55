// Block geometry of the attention plan: balanced row partitions, the key
// block cost model and its automatic height choice, and the metadata shared
// by the per-block commands.
#include <algorithm>
#include <cstdint>
#include <tuple>

#include <fmt/format.h>

#include "ipu/compiler/attention.hpp"
#include "../internal.hpp"

namespace ipu::compiler {
namespace {

// Rounds up to a multiple of 16, e.g. 17 becomes 32 and 32 stays 32.
constexpr std::uint32_t pad16(std::uint32_t value) { return (value + 15U) & ~15U; }
// Rounds the quotient up, e.g. ceil_div(100, 32) is 4; b must be non-zero.
constexpr std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1U) / b; }

// Compared through tie(): lowest cost first, then fewer blocks, then fewer rows.
struct UnpackedCost {
  std::uint32_t cost;
  std::uint16_t blocks;
  std::uint16_t rows;
  auto tie() const { return std::tie(cost, blocks, rows); }
};

// Reverses key_block_schedule_cost's packing: cost in bits 0-31, blocks in bits 32-47, rows in
// bits 48-63.
UnpackedCost unpack(std::uint64_t packed) {
  return {static_cast<std::uint32_t>(packed), static_cast<std::uint16_t>(packed >> 32),
          static_cast<std::uint16_t>(packed >> 48)};
}

}  // namespace

// The first `extra` parts get one more row than the rest, e.g. 10 rows in 3 parts give (0,4),
// (4,3), (7,3); parts must be non-zero.
BalancedPart balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  const std::uint32_t base = total / parts;
  const std::uint32_t extra = total % parts;
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, extra);
  const std::uint32_t count = base + (index < extra ? 1U : 0U);
  return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

// Example: 100 key rows, 32-row blocks, head dimension 64 give 4 blocks of 8192 bytes, 4 per step,
// 1 step, so cost 32*4 + 16*(4+1) = 208, packed with 4 blocks and 32 rows above it.
std::uint64_t key_block_schedule_cost(std::uint16_t key_rows, std::uint16_t block_rows,
                                      std::uint16_t padded_head_dimension) {
  const std::uint32_t padded = pad16(block_rows);
  const std::uint32_t blocks = ceil_div(key_rows, block_rows);
  const std::uint64_t block_bytes = std::uint64_t{padded_head_dimension} * padded * 4U;
  const std::uint64_t fit = block_bytes == 0 ? blocks : 32768U / block_bytes;
  // A height whose key and value blocks do not fit the window at all is never
  // a candidate; it is costed as one block per step.
  const std::uint32_t per_step = std::max<std::uint32_t>(1U, static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, fit)));
  // Each block and each step of up to `per_step` blocks adds a fixed 16 to the cost.
  const std::uint16_t blocks_and_steps = static_cast<std::uint16_t>(blocks + ceil_div(blocks, per_step));
  const std::uint32_t cost = padded * blocks + 16U * blocks_and_steps;
  return std::uint64_t{cost} | (std::uint64_t{static_cast<std::uint16_t>(blocks)} << 32) |
         (std::uint64_t{block_rows} << 48);
}

// Tries every height from 1 to the maximum, skipping heights whose padded block exceeds 32768
// bytes, and keeps the lowest packed cost. The process stops when no height qualifies, as with a
// zero maximum or a padded head dimension above 512.
std::uint16_t select_key_block_rows(std::uint16_t key_rows, std::uint16_t maximum_key_rows,
                                    std::uint16_t padded_head_dimension) {
  bool found = false;
  std::uint16_t best_rows = 0;
  UnpackedCost best{};
  for (std::uint32_t h = 1; h <= maximum_key_rows; ++h) {
    if (std::uint64_t{pad16(h)} * padded_head_dimension * 4U > 32768U) continue;
    const UnpackedCost cost = unpack(key_block_schedule_cost(key_rows, static_cast<std::uint16_t>(h),
                                                             padded_head_dimension));
    if (!found || cost.tie() < best.tie()) {
      found = true;
      best = cost;
      best_rows = static_cast<std::uint16_t>(h);
    }
  }
  if (!found) detail::broken_invariant("maximum key rows is non-zero");
  return best_rows;
}

// Bump allocation: aligns the cursor up to 8, then moves it past `size` bytes. For example, cursor
// 13 and size 20 return 16 and leave the cursor at 36. The first overflow check leaves the cursor
// unchanged; when only the second check fails, the cursor has already moved to the aligned value.
Result<std::uint32_t, CompileError> allocate(std::uint32_t& cursor, std::uint32_t size) {
  const std::uint64_t rounded = (std::uint64_t{cursor} + 7U) & ~std::uint64_t{7};
  if (rounded > 0xFFFFFFFFU) return unexpected(CompileError::memory("attention allocation overflow"));
  cursor = static_cast<std::uint32_t>(rounded);
  const std::uint64_t end = rounded + size;
  if (end > 0xFFFFFFFFU) return unexpected(CompileError::memory("attention allocation overflow"));
  cursor = static_cast<std::uint32_t>(end);
  return static_cast<std::uint32_t>(rounded);
}

// Profile annotations for one key block of a task; "causal" is always "false".
std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task, std::uint16_t key_row_start,
                                                 std::uint16_t key_rows, std::uint16_t sequence_length,
                                                 std::uint16_t head_dimension, std::string_view label) {
  return {
      {"label", std::string(label)},
      {"batch", fmt::to_string(task.batch)},
      {"head", fmt::to_string(task.head)},
      {"query_row_start", fmt::to_string(task.query_row_start)},
      {"query_rows", fmt::to_string(task.query_rows)},
      {"key_row_start", fmt::to_string(key_row_start)},
      {"key_rows", fmt::to_string(key_rows)},
      {"sequence_length", fmt::to_string(sequence_length)},
      {"head_dimension", fmt::to_string(head_dimension)},
      {"causal", "false"},
  };
}

}  // namespace ipu::compiler
