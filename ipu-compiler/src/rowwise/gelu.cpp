// GeLU of a GEMM's C16 output blocks into A16 blocks on the same tiles.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../schedule_index.hpp"
#include "common.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {

// For each block, allocates a same-sized output on the block's own tile and issues one GeLU kernel
// there. All commands go into a single compute phase with no exchange, and the returned placements
// copy each block with the new tensor and address.
Result<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const MemoryArena> arenas) {
  bool valid = !blocks.empty() && !arenas.empty() && detail::arenas_aligned(arenas);
  // Each block's columns must be a nonzero multiple of 16, matching the columns / 16 count packed
  // into the kernel arguments.
  for (const auto& block : blocks) valid = valid && block.columns != 0 && block.columns % 16 == 0;
  if (!valid) {
    return unexpected(
        CompileError::graph("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM"));
  }
  for (const auto& block : blocks) {
    if (block.tile >= schedule.tiles) {
      return unexpected(CompileError::graph(fmt::format("GeLU block {} is on tile {}, outside the {}-tile schedule",
                                                        block.tensor, block.tile, schedule.tiles)));
    }
  }
  const std::uint64_t p = schedule.phases.size();
  const auto [lo, hi] = detail::arena_span(arenas);
  // Occupancy is taken from phase p, the index the compute phase appended below will have, because
  // that is where the outputs begin to live.
  TileIntervals occupied = occupied_intervals_from_phase(schedule, p, lo, hi);
  TensorId next = detail::next_free_tensor_id(schedule);
  std::vector<BlockPlacement> outputs;
  std::vector<KernelCommand> commands;
  outputs.reserve(blocks.size());
  commands.reserve(blocks.size());
  for (const auto& block : blocks) {
    // FP16 output of the block's size; for example, 20 rows by 32 columns is 20 * 32 * 2 = 1280
    // bytes.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2U;
    // A failed allocation returns the error at once; allocations already pushed for earlier blocks
    // stay in the schedule.
    const std::uint32_t address = IPU_TRY(allocate_from_occupied_arenas(occupied[block.tile], bytes, arenas, 8));
    const TensorId output = next++;
    schedule.allocations.push_back(Allocation{AllocationKind::home(), output, p, kOpenEnd, address, bytes, block.tile});
    BlockPlacement placed = block;
    placed.tensor = output;
    placed.address = address;
    outputs.push_back(placed);
    KernelCommand command;
    command.inputs = {block.tensor, block.tensor};
    // Packs the 16-column panel count into the upper 16 bits and rows / 6 into the lower bits,
    // with rows % 6 as a third word, matching the six workers. Example: 20 rows, 64 columns gives
    // 4 << 16 | 3 and remainder 2.
    command.args = {block.rows, (std::uint32_t{block.columns} / 16U) << 16 | (block.rows / 6U), block.rows % 6U};
    command.key = SpecializationKey{{block.rows, block.columns}, "gelu_f16_c16_to_a16", "blocked-gelu"};
    command.alignment = 8;
    command.worker_count = 6;
    command.output = output;
    command.metadata = {{"label", "blocked GeLU"},
                        {"row_start", fmt::to_string(block.row_start)},
                        {"column_start", fmt::to_string(block.column_start)}};
    command.tile = block.tile;
    commands.push_back(std::move(command));
  }
  // The operation id passed is p, which is the index this phase takes once it is appended.
  schedule.phases.emplace_back(ComputePhase{std::move(commands), p});
  return outputs;
}

}  // namespace ipu::compiler
