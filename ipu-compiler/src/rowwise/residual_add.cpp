// The in-place residual add of two row-sharded FP16 activations.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {

Result<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source) {
  // Empty input or unequal shard counts fail here; each destination shard must then find its own
  // source shard below.
  if (destination.empty() || destination.size() != source.size()) {
    return unexpected(CompileError::graph("row-sharded add requires matching non-empty inputs"));
  }
  std::vector<ExchangeTransfer> transfers;
  std::vector<KernelCommand> commands;
  for (const auto& target : destination) {
    const RowShardPlacement* addend = nullptr;
    // Pairs shards by identical row_start and rows. The first match wins, so the source order need
    // not follow the destination order.
    for (const auto& candidate : source) {
      if (candidate.row_start == target.row_start && candidate.rows == target.rows) {
        addend = &candidate;
        break;
      }
    }
    if (addend == nullptr) return unexpected(CompileError::graph("row-sharded add source is missing"));
    // Even columns keep each shard's FP16 size a multiple of 4 bytes, so the word count below is
    // exact.
    if (addend->columns != target.columns || target.columns % 2 != 0) {
      return unexpected(CompileError::graph("row-sharded add inputs have incompatible columns"));
    }
    const std::uint32_t bytes = std::uint32_t{target.rows} * target.columns * 2U;
    // Only a source on another tile is copied to the target's tile first, and only if it fits in
    // 0x8000 bytes.
    if (addend->tile != target.tile) {
      if (bytes > 0x8000) return unexpected(CompileError::graph("row-sharded add source exceeds the exchange window"));
      transfers.push_back(ExchangeTransfer{0x50000, addend->tensor, bytes, addend->tile, target.tile});
    }
    const std::uint32_t words = bytes / 4U;
    KernelCommand command;
    command.inputs = {target.tensor, addend->tensor};
    // Splits the words over six workers: 3 rows of 10 columns is 60 bytes, or 15 words, so each
    // worker gets 2 words and 3 are left over.
    command.args = {words, words / 6U, words % 6U};
    command.key = SpecializationKey{{target.rows, target.columns}, "add_f16", "row-sharded-residual"};
    command.alignment = 4;
    command.worker_count = 6;
    command.output = target.tensor;
    command.metadata = {{"label", "row-sharded residual add"},
                        {"row_start", fmt::to_string(target.row_start)},
                        {"rows", fmt::to_string(target.rows)},
                        {"columns", fmt::to_string(target.columns)}};
    command.tile = target.tile;
    commands.push_back(std::move(command));
  }
  detail::push_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  // Each add writes into its destination tensor, so the destination placements come back
  // unchanged.
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace ipu::compiler
