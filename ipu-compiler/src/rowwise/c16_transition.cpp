// The same-rows transition: every block row of a GEMM's C16 output becomes
// one A16 row shard on a tile of its own. The blocks of a row are sent to the
// shard's tile in passes that fit the exchange window and relaid there into
// the shard's panels.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../internal.hpp"
#include "../schedule_index.hpp"
#include "common.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {
namespace {

constexpr std::uint32_t kExchangeWindowBytes = 0x8000;

CompileError graph(std::string text) { return CompileError::graph(std::move(text)); }

}  // namespace

Result<std::vector<RowShardPlacement>, CompileError> append_c16_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks, const RowShardWindow& window) {
  if (blocks.empty() || window.columns == 0 || window.columns % 16 != 0 || window.start % 8 != 0 ||
      window.start >= window.end) {
    return unexpected(graph("C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM"));
  }

  // Block rows in ascending order; each keeps the input order of its blocks
  // until it is sorted by column below.
  std::map<std::uint16_t, std::vector<const BlockPlacement*>> by_row;
  for (const auto& block : blocks) by_row[block.block_row].push_back(&block);
  std::vector<std::vector<const BlockPlacement*>> groups;
  groups.reserve(by_row.size());
  for (auto& [row, members] : by_row) groups.push_back(std::move(members));

  // Shard j lives on tile j, so every block row needs a tile of its own; empty
  // blocks would leave nothing to relay and no pass size.
  if (groups.size() > 65536) return unexpected(graph("row-shard destination tile overflow"));
  if (groups.size() > schedule.tiles) {
    return unexpected(graph(fmt::format("C16 to A16 transition needs {} destination tiles but the schedule has {}",
                                        groups.size(), schedule.tiles)));
  }
  for (const auto& block : blocks) {
    if (block.rows == 0) {
      return unexpected(graph(fmt::format("C16 block {} at row {} column {} has no rows", block.tensor,
                                          block.row_start, block.column_start)));
    }
  }

  TensorId next = detail::next_free_tensor_id(schedule);
  const std::uint64_t p0 = schedule.phases.size();
  TileIntervals occupied = occupied_intervals_from_phase(schedule, p0 + 1, window.start, window.end);
  const AllocationConstraint constraint{window.start, window.end, 8, MemoryPlacement::Low};

  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  for (std::size_t j = 0; j < groups.size(); ++j) {
    auto& group = groups[j];
    std::stable_sort(group.begin(), group.end(), [](const BlockPlacement* a, const BlockPlacement* b) {
      return a->column_start < b->column_start;
    });
    const BlockPlacement& first = *group.front();
    std::uint32_t covered = 0;
    for (const BlockPlacement* block : group) {
      if (block->row_start != first.row_start || block->rows != first.rows || block->columns == 0 ||
          block->columns % 16 != 0 || block->column_start != covered) {
        return unexpected(graph("C16 source blocks do not form complete aligned row shards"));
      }
      covered += block->columns;
      if (covered > 0xFFFF) return unexpected(graph("row-shard column overflow"));
    }
    if (covered != window.columns) {
      return unexpected(graph(fmt::format("C16 row shard covers {} columns, expected {}", covered, window.columns)));
    }
    const std::uint16_t tile = static_cast<std::uint16_t>(j);
    const std::uint32_t bytes = std::uint32_t{first.rows} * window.columns * 2U;
    const std::uint32_t address = IPU_TRY(allocate_from_occupied(occupied[tile], bytes, constraint));
    schedule.allocations.push_back(Allocation{AllocationKind::home(), next, p0 + 1, kOpenEnd, address, bytes, tile});
    shards.push_back(RowShardPlacement{next, address, tile, first.row_start, first.rows, window.columns});
    ++next;
  }

  std::uint32_t largest_rows = 0;
  std::uint32_t largest_columns = 0;
  for (const auto& block : blocks) {
    largest_rows = std::max<std::uint32_t>(largest_rows, block.rows);
    largest_columns = std::max<std::uint32_t>(largest_columns, block.columns);
  }
  const std::uint32_t block_bytes = largest_rows * largest_columns * 2U;
  if (block_bytes > kExchangeWindowBytes) return unexpected(graph("one row-shard block exceeds the exchange window"));
  const std::size_t capacity = kExchangeWindowBytes / block_bytes;
  // Every block row is relaid completely: the pass count follows the row
  // with the most blocks.
  std::size_t most_blocks = 0;
  for (const auto& group : groups) most_blocks = std::max(most_blocks, group.size());
  const std::size_t passes = (most_blocks + capacity - 1) / capacity;

  for (std::size_t k = 0; k < passes; ++k) {
    const std::uint64_t compute_phase = schedule.phases.size() + 1;
    std::vector<ExchangeTransfer> transfers;
    std::vector<KernelCommand> commands;
    for (std::size_t j = 0; j < groups.size(); ++j) {
      const auto& group = groups[j];
      const RowShardPlacement& shard = shards[j];
      // Staging slots are spaced by the row's largest block, so blocks of
      // unequal width never share window bytes.
      std::uint32_t slot_bytes = 0;
      for (const BlockPlacement* block : group) {
        slot_bytes = std::max(slot_bytes, std::uint32_t{block->rows} * block->columns * 2U);
      }
      const std::size_t begin = k * capacity;
      const std::size_t end = std::min(group.size(), begin + capacity);
      for (std::size_t position = begin; position < end; ++position) {
        const BlockPlacement& block = *group[position];
        const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2U;
        if (block.tile != shard.tile) {
          const auto slot = static_cast<std::uint32_t>(position - begin);
          transfers.push_back(
              ExchangeTransfer{kExchangeWindowStart + slot * slot_bytes, block.tensor, bytes, block.tile, shard.tile});
        }
        const std::uint32_t view_address = shard.address + 2U * block.rows * block.column_start;
        schedule.allocations.push_back(
            Allocation{AllocationKind::home(), next, compute_phase, compute_phase, view_address, bytes, shard.tile});
        KernelCommand command;
        command.inputs = {block.tensor, block.tensor};
        command.args = {block.rows, block.columns / 16U};
        command.key = SpecializationKey{{block.rows, block.columns}, "relayout_f16_c16_to_a16",
                                        "blocked-to-row-sharded"};
        command.alignment = 8;
        command.worker_count = 6;
        command.output = next;
        command.metadata = {{"label", "gather blocked activation"},
                            {"row_start", fmt::to_string(block.row_start)},
                            {"column_start", fmt::to_string(block.column_start)}};
        command.tile = shard.tile;
        commands.push_back(std::move(command));
        ++next;
      }
    }
    detail::push_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  }
  return shards;
}

}  // namespace ipu::compiler
