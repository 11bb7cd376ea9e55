// Edits that follow a GEMM in its host schedule: the C16 bias add and the
// patching of per-block FP8 scale exponents into the GEMM's commands.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "../internal.hpp"
#include "../schedule_index.hpp"
#include "build_helpers.hpp"
#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using namespace gemm_detail;

// The shared message for the shape and arena checks of the bias add; a missing column block and an
// out-of-range tile have their own messages.
constexpr const char* kBiasShapeError = "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";

// Accepts the phase range [start, end) only when start does not exceed end and end lies within the
// schedule; start equal to end is an empty range and passes.
Result<void, CompileError> check_phase_range(const Schedule& schedule, std::uint64_t start, std::uint64_t end,
                                             const char* message) {
  if (start > end || end > schedule.phases.size()) return unexpected(graph_error(message));
  return {};
}

}  // namespace

Result<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas(
    Schedule& schedule, const std::vector<BlockPlacement>& output_blocks, const std::vector<MemoryArena>& arenas) {
  std::uint32_t lo = 0, hi = 0;
  // lo becomes the lowest base and hi the highest limit over all arenas; with no arenas both stay
  // zero, which the check below rejects.
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    lo = i == 0 ? arenas[i].base : std::min(lo, arenas[i].base);
    hi = i == 0 ? arenas[i].limit : std::max(hi, arenas[i].limit);
  }
  bool blocks_ok = !output_blocks.empty();
  // blocks_ok starts false for an empty block list, so a bias add with no output blocks is
  // rejected; every block must also have a nonzero multiple of 16 columns.
  for (const BlockPlacement& b : output_blocks) blocks_ok = blocks_ok && b.columns != 0 && b.columns % 16 == 0;
  // Besides the block shapes, there must be at least one arena, a nonempty span, and a lowest base
  // on an 8-byte boundary.
  if (arenas.empty() || lo >= hi || lo % 8 != 0 || !blocks_ok) return unexpected(graph_error(kBiasShapeError));

  // The bias rows stay resident: every allocation of every phase counts.
  auto occupied = occupied_intervals_from_phase(schedule, 0, lo, hi);

  // One bias row per column block, on the tile of the column's first block.
  // All blocks of a column must share its column range, as they share its row.
  std::uint16_t last_column = 0;
  // The highest block column sizes the per-column table.
  for (const BlockPlacement& b : output_blocks) last_column = std::max(last_column, b.block_column);
  // A column index with no block leaves a null entry, rejected in the loop below; for example
  // blocks only in columns 0 and 2 give a three-entry table whose entry 1 stays null.
  std::vector<const BlockPlacement*> first_of_column(std::size_t{last_column} + 1, nullptr);
  for (const BlockPlacement& b : output_blocks) {
    const BlockPlacement*& first = first_of_column[b.block_column];
    // The first block met in each column chooses the tile and range of that column's bias row;
    // every later block of the column is checked against it.
    if (first == nullptr) {
      first = &b;
    } else if (first->column_start != b.column_start || first->columns != b.columns) {
      return unexpected(graph_error(kBiasShapeError));
    }
  }
  // Bias tensors take fresh ids upward from the first free one, one per column in column order, so
  // bias[c] is the row of column c.
  TensorId next_id = detail::next_free_tensor_id(schedule);
  std::vector<BlockPlacement> bias;
  bias.reserve(first_of_column.size());
  for (std::size_t c = 0; c < first_of_column.size(); ++c) {
    const BlockPlacement* first = first_of_column[c];
    if (first == nullptr) return unexpected(graph_error("C16 output has a missing column block"));
    if (first->tile >= occupied.size()) {
      return unexpected(graph_error(fmt::format("C16 output block on tile {} is outside the {}-tile schedule",
                                                first->tile, schedule.tiles)));
    }
    // Two bytes for each output column of the block; a 64-column block needs a 128-byte row.
    const std::uint32_t bytes = 2u * first->columns;
    // The row is placed in the given arenas on 8-byte alignment among what this tile holds in any
    // phase; a placement failure is returned as it stands.
    const std::uint32_t address = IPU_TRY(allocate_from_occupied_arenas(occupied[first->tile], bytes, arenas, 8));
    const TensorId id = next_id++;
    // The bias row lives from phase 0 to the open end, so it stays resident after the add.
    schedule.allocations.push_back(home(id, first->tile, address, bytes, 0, kOpenEnd));
    // Recorded as a one-row block at row 0 that covers its column's range.
    bias.push_back(BlockPlacement{id, address, first->tile, first->block_row, static_cast<std::uint16_t>(c), 0, 1,
                                  first->column_start, first->columns});
  }

  // Send each bias row to the other tiles of its column.
  ExchangePhase exchange;
  // A cursor for each receiving tile into its exchange window; each staged row starts at the
  // cursor, which then moves to the next 32-byte boundary after the row, so a 100-byte row from W
  // moves it to W + 128.
  std::map<std::uint16_t, std::uint64_t> cursors;
  for (const BlockPlacement& b : output_blocks) {
    const BlockPlacement& row = bias[b.block_column];
    // The tile that holds the row reads it where it lies, so it gets no transfer.
    if (row.tile == b.tile) continue;
    auto [it, inserted] = cursors.try_emplace(b.tile, kExchangeWindowStart);
    const std::uint64_t address = it->second;
    const std::uint64_t bytes = 2u * row.columns;
    const std::uint64_t next = round_up(address + bytes, 32);
    // The 32-bit overflow is checked before the window bound, so an address past 32 bits reports
    // overflow rather than window exhaustion.
    if (next > 0xFFFFFFFFull) return unexpected(memory_error("C16 bias staging address overflow"));
    if (next > kExchangeWindowEnd) {
      return unexpected(memory_error(fmt::format("C16 bias staging exhausts tile {} exchange window", b.tile)));
    }
    it->second = next;
    exchange.transfers.push_back(ExchangeTransfer{static_cast<std::uint32_t>(address), row.tensor,
                                                  static_cast<std::uint32_t>(bytes), row.tile, b.tile});
  }
  // The exchange phase goes in before the compute phase, so each tile has its bias row before the
  // add commands run.
  schedule.phases.emplace_back(std::move(exchange));

  ComputePhase compute;
  // After the exchange is appended, the phase count is the index the compute phase is about to
  // take.
  compute.operation_id = schedule.phases.size();
  for (const BlockPlacement& b : output_blocks) {
    KernelCommand c;
    c.inputs = {b.tensor, bias[b.block_column].tensor};
    // The arguments are the rows, then the 16-column groups in the high half and rows / 6 in the
    // low half, then rows % 6; 14 rows and 64 columns give {14, 4 << 16 | 2, 2}.
    c.args = {b.rows, std::uint32_t{b.columns / 16u} << 16 | std::uint32_t{b.rows / 6u}, b.rows % 6u};
    c.key.shape = {b.rows, b.columns};
    c.key.kernel = "add_bias_f16_c16";
    c.key.role = "blocked-bias";
    c.alignment = 8;
    c.worker_count = 6;
    // The output tensor is the block itself, so the bias is added in place.
    c.output = b.tensor;
    c.metadata = {{"label", "blocked bias add"},
                  {"row_start", std::to_string(b.row_start)},
                  {"column_start", std::to_string(b.column_start)}};
    c.tile = b.tile;
    compute.commands.push_back(std::move(c));
  }
  schedule.phases.emplace_back(std::move(compute));
  // The placements come back indexed by block column.
  return bias;
}

Result<void, CompileError> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::uint64_t phase_start,
                                                                std::uint64_t phase_end,
                                                                const std::vector<BlockPlacement>& weight_blocks,
                                                                const std::vector<std::int8_t>& scales) {
  // Scales pair with weight blocks by position.
  if (weight_blocks.size() != scales.size()) {
    return unexpected(graph_error("FP8 weight block and scale counts differ"));
  }
  // The flag records whether any command used the scale, so a block that no command reads can be
  // reported after the pass.
  std::map<TensorId, std::pair<std::int8_t, bool>> scale_of;  // scale, patched
  for (std::size_t i = 0; i < weight_blocks.size(); ++i) {
    // A repeated tensor would give one tensor two scales, so it is rejected.
    if (!scale_of.try_emplace(weight_blocks[i].tensor, scales[i], false).second) {
      return unexpected(graph_error("FP8 weight block tensors are not unique"));
    }
  }
  IPU_TRY_VOID(check_phase_range(schedule, phase_start, phase_end, "FP8 scale patch phase range is outside the schedule"));
  for (std::uint64_t p = phase_start; p < phase_end; ++p) {
    auto* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& c : compute->commands) {
      // Only expansion commands whose first input is a listed weight block are patched; others,
      // and commands with no inputs, are skipped.
      if (c.key.kernel != "expand_f8_f143_to_f16" || c.inputs.empty()) continue;
      const auto found = scale_of.find(c.inputs.front());
      if (found == scale_of.end()) continue;
      if (c.args.size() < 2) return unexpected(graph_error("FP8 expansion command has no scale argument"));
      const std::int8_t scale = found->second.first;
      // The signed scale is stored as its byte pattern, so -3 becomes 253.
      c.args[1] = static_cast<std::uint8_t>(scale);
      // Metadata is updated only on commands that already carry some, such as those built with
      // profile metadata.
      if (!c.metadata.empty()) c.metadata["f143_scale"] = std::to_string(scale);
      found->second.second = true;
    }
  }
  // This runs after patching, so on failure the commands already patched keep their new scales.
  for (const auto& [tensor, entry] : scale_of) {
    if (!entry.second) return unexpected(graph_error("some FP8 weight blocks have no expansion command"));
  }
  return {};
}

Result<void, CompileError> set_native_f8_weight_block_scales_in_phases(
    Schedule& schedule, std::uint64_t phase_start, std::uint64_t phase_end, std::int8_t input_scale,
    const std::vector<BlockPlacement>& weight_blocks, const std::vector<std::int8_t>& scales) {
  if (weight_blocks.size() != scales.size()) {
    return unexpected(graph_error("native FP8 weight block and scale counts differ"));
  }
  std::map<TensorId, std::pair<std::int8_t, bool>> scale_of;
  // Duplicates are not rejected here one by one; a repeated tensor keeps its first scale, and the
  // size check below catches it.
  for (std::size_t i = 0; i < weight_blocks.size(); ++i) scale_of.try_emplace(weight_blocks[i].tensor, scales[i], false);
  if (scale_of.size() < weight_blocks.size()) {
    return unexpected(graph_error("native FP8 weight block tensors are not unique"));
  }
  IPU_TRY_VOID(check_phase_range(schedule, phase_start, phase_end,
                                 "native FP8 scale patch phase range is outside the schedule"));
  for (std::uint64_t p = phase_start; p < phase_end; ++p) {
    auto* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& c : compute->commands) {
      // Only native FP8 GEMM kernels, named with the "gemm_f8_" prefix, are patched; the weight
      // block is their second input.
      if (c.key.kernel.rfind("gemm_f8_", 0) != 0 || c.inputs.size() < 2) continue;
      const auto found = scale_of.find(c.inputs[1]);
      if (found == scale_of.end()) continue;
      const std::int8_t weight = found->second.first;
      // The product scale is the sum of the two exponents; -1 and -2 give -3.
      const int product = int{weight} + int{input_scale};
      if (product < -32 || product > 31) {
        return unexpected(graph_error(fmt::format("native FP8 product scale {} is outside the hardware range", product)));
      }
      if (c.args.empty()) return unexpected(graph_error("native FP8 GEMM command has no scale argument"));
      // Masked to the low six bits as two's complement, so -3 is stored as 61.
      c.args[0] = static_cast<std::uint32_t>(product) & 0x3F;
      if (!c.metadata.empty()) {
        c.metadata["f143_input_scale"] = std::to_string(input_scale);
        c.metadata["f143_weight_scale"] = std::to_string(weight);
      }
      found->second.second = true;
    }
  }
  for (const auto& [tensor, entry] : scale_of) {
    // As in the FP16 variant, commands patched before a failure keep their new scales.
    if (!entry.second) return unexpected(graph_error("some native FP8 weight blocks have no GEMM command"));
  }
  return {};
}

}  // namespace ipu::compiler
