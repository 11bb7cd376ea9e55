// The gather of an attention's per-head FP16 task outputs into A16 row
// shards that hold all heads side by side, one shard per query block.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "../internal.hpp"
#include "../rowwise/common.hpp"
#include "../schedule_index.hpp"
#include "ipu/compiler/attention.hpp"

namespace ipu::compiler {
namespace {

// Gathers the per-head FP16 outputs of a composed attention into row shards that hold all heads
// side by side, rows × heads × hd values each. Tasks are grouped by batch, first query row and row
// count, and group g becomes a new open-ended shard on tile g. The task outputs' allocations are
// first stretched to the end of the gather. The heads then move in passes, each an exchange of up
// to per_pass heads into the destination tiles' exchange windows followed by unpack commands, with
// kExchangeWindowBytes as one pass's window budget.
constexpr std::uint32_t kExchangeWindowBytes = 32768;

CompileError graph(std::string text) { return CompileError::graph(std::move(text)); }

// One output row shard being filled: the tasks of one query block, by head.
struct GatherItem {
  std::uint16_t tile = 0;
  std::uint16_t row = 0;
  std::uint16_t rows = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  TensorId tensor = 0;
  std::vector<const AttentionTaskPlacement*> tasks;  // index = head
};

}  // namespace

// Returns the new shards in group order, each with hidden = heads × hd columns.
Result<std::vector<RowShardPlacement>, CompileError> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& host, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  if (plan.tasks.empty() || arenas.empty() || !detail::arenas_aligned(arenas)) {
    return unexpected(graph("attention output gather requires tasks and an aligned SRAM arena"));
  }
  const std::uint32_t hd = plan.head_dimension;
  std::uint32_t heads = 0;
  std::uint32_t sequence_length = 0;
  for (const auto& task : plan.tasks) {
    // The head count and sequence length come from the tasks themselves: the largest head plus one
    // and the largest end row.
    heads = std::max<std::uint32_t>(heads, task.head + 1U);
    sequence_length = std::max<std::uint32_t>(sequence_length, std::uint32_t{task.query_row_start} + task.query_rows);
  }
  const std::uint32_t hidden = heads * hd;
  if (hidden > 0xFFFF) return unexpected(graph("attention hidden size overflow"));

  // One item per query block of each sequence, in (batch, first row, rows)
  // order; its tasks ordered by head.
  std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, std::vector<const AttentionTaskPlacement*>> groups;
  // std::map orders the groups by (batch, first row, rows), and that order fixes the tile each
  // group lands on.
  for (const auto& task : plan.tasks) groups[{task.batch, task.query_row_start, task.query_rows}].push_back(&task);

  std::vector<GatherItem> items;
  items.reserve(groups.size());
  for (auto& [key, tasks] : groups) {
    const auto& [batch, row_start, rows] = key;
    const std::size_t g = items.size();
    // This uses the same global row numbering as the pack rounds: batch × sequence_length + first
    // row.
    const std::uint64_t row = std::uint64_t{batch} * sequence_length + row_start;
    if (row > 0xFFFF) return unexpected(graph("attention output row index overflow"));
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const AttentionTaskPlacement* a, const AttentionTaskPlacement* b) { return a->head < b->head; });
    // After sorting, a group is complete only with exactly heads tasks whose heads run 0, 1, 2 and
    // so on; a duplicated or missing head fails.
    bool complete = tasks.size() == heads;
    for (std::size_t h = 0; complete && h < tasks.size(); ++h) complete = tasks[h]->head == h;
    if (!complete) return unexpected(graph("attention output has incomplete head coverage"));
    if (g > 65535) return unexpected(graph("attention destination tile overflow"));
    // Shard g goes on tile g, so the host needs at least as many tiles as groups.
    if (g >= host.tiles) return unexpected(graph("attention output needs more row-shard destination tiles"));
    GatherItem item;
    item.tile = static_cast<std::uint16_t>(g);
    item.row = static_cast<std::uint16_t>(row);
    item.rows = rows;
    item.bytes = std::uint32_t{rows} * hidden * 2U;
    item.tasks = std::move(tasks);
    items.push_back(std::move(item));
  }

  std::uint32_t slice = 0;
  for (const auto& item : items) slice = std::max(slice, std::uint32_t{item.rows} * hd * 2U);
  // Empty head slices (no rows or no head dimension) take no window space.
  const std::uint32_t per_pass = slice == 0 ? heads : std::min(heads, kExchangeWindowBytes / slice);
  if (per_pass == 0) {
    return unexpected(
        graph(fmt::format("one attention head row shard is {} bytes, larger than the exchange window", slice)));
  }
  const std::uint32_t passes = (heads + per_pass - 1U) / per_pass;
  const std::uint64_t p0 = host.phases.size();

  // The gather's exchanges and unpack commands read the task outputs up to its
  // last phase: keep them allocated until then, so that no gathered shard is
  // placed over an output that has not been read yet.
  const std::uint64_t gather_end = p0 + 2ULL * passes;
  std::unordered_map<TensorId, std::uint16_t> output_tiles;
  output_tiles.reserve(plan.tasks.size());
  for (const auto& task : plan.tasks) output_tiles.emplace(task.output_tensor, task.tile);
  // Only a home allocation of the output on the task's own tile, with a finite end before
  // gather_end, is lengthened; open-ended ones already outlive the gather.
  const auto extend = [gather_end](Allocation& allocation, std::uint16_t tile) {
    if (allocation.tile != tile || !allocation.kind.is_home() || allocation.end == kOpenEnd ||
        allocation.end >= gather_end) {
      return false;
    }
    allocation.end = gather_end;
    return true;
  };
  {
    detail::IndexedAllocations index(host);
    // With a usable index, each output's allocations are walked from latest to earliest, and every
    // edit is reported back so the index stays in step with host. Otherwise all allocations are
    // scanned.
    if (index.usable()) {
      for (const auto& [tensor, tile] : output_tiles) {
        for (std::uint64_t i = index.latest_of(tensor); i != index.kEnd; i = index.earlier(i)) {
          const Allocation before = host.allocations[i];
          if (extend(host.allocations[i], tile)) index.edited(i, before);
        }
      }
    } else {
      for (auto& allocation : host.allocations) {
        const auto found = output_tiles.find(allocation.tensor);
        if (found != output_tiles.end()) extend(allocation, found->second);
      }
    }
  }

  TensorId next = detail::next_free_tensor_id(host);
  std::vector<RowShardPlacement> shards;
  shards.reserve(items.size());
  for (auto& item : items) {
    // Each shard must be free from p0 + 1, the first pass's compute phase, onward, since it stays
    // allocated with no end.
    item.address =
        IPU_TRY(detail::find_free_region_in_arenas_from_phase(host, item.tile, item.bytes, p0 + 1, arenas, 8));
    item.tensor = next++;
    host.allocations.push_back(
        Allocation{AllocationKind::home(), item.tensor, p0 + 1, kOpenEnd, item.address, item.bytes, item.tile});
    shards.push_back(RowShardPlacement{item.tensor, item.address, item.tile, item.row, item.rows,
                                       static_cast<std::uint16_t>(hidden)});
  }

  for (std::uint32_t h0 = 0; h0 < heads; h0 += per_pass) {
    const std::uint64_t p = host.phases.size();
    std::vector<ExchangeTransfer> transfers;
    std::vector<KernelCommand> commands;
    for (const auto& item : items) {
      for (std::uint32_t h = h0; h < std::min(heads, h0 + per_pass); ++h) {
        const AttentionTaskPlacement& task = *item.tasks[h];
        const std::uint32_t bytes = std::uint32_t{item.rows} * hd * 2U;
        if (task.tile != item.tile) {
          // Slot h − h0 keeps the staged heads of one pass apart, and per_pass × slice ≤ 32768
          // keeps them inside the window.
          const std::uint32_t staging = kExchangeWindowStart + (h - h0) * bytes;
          transfers.push_back(ExchangeTransfer{std::nullopt, task.output_tensor, bytes, task.tile, item.tile});
          host.allocations.push_back(Allocation{AllocationKind::exchange_staging(p), task.output_tensor, p, p + 1,
                                                staging, bytes, item.tile});
        }
        // Each unpack command writes through its own view of the whole shard, placed only in this
        // pass's compute phase.
        const TensorId view = next++;
        host.allocations.push_back(
            Allocation{AllocationKind::home(), view, p + 1, p + 1, item.address, item.bytes, item.tile});
        KernelCommand command;
        command.inputs = {task.output_tensor, task.output_tensor};
        // The column start h × hd fits 16 bits because hidden was checked against 0xFFFF.
        command.args = {item.rows, static_cast<std::uint16_t>(h * hd)};
        command.key = SpecializationKey{{item.rows, hd}, "attention_unpack_head_f16",
                                        fmt::format("head-{}-rows-{}", h, item.row)};
        command.alignment = 8;
        command.worker_count = 6;
        command.output = view;
        command.metadata = {{"label", "gather attention heads"},
                            {"head", fmt::to_string(h)},
                            {"row_start", fmt::to_string(item.row)},
                            {"rows", fmt::to_string(item.rows)}};
        command.tile = item.tile;
        commands.push_back(std::move(command));
      }
    }
    detail::push_exchange_and_compute(host, std::move(transfers), std::move(commands));
  }
  return shards;
}

}  // namespace ipu::compiler
