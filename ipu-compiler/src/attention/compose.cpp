// Composition of a planned attention into a host schedule: relocation of its
// buffers into free host SRAM, the pack steps that fill the query buffers and
// key/value blocks from A16 row shards, and the append of the attention.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "../internal.hpp"
#include "../rowwise/common.hpp"
#include "../schedule_index.hpp"
#include "ipu/compiler/attention.hpp"

namespace ipu::compiler {
namespace {

// Places a planned flash attention into an existing host schedule. relocate_appended_attention
// moves the plan's buffers, laid out for the plan's own arena, into SRAM the host leaves free on
// each tile and rewrites every recorded address. append_attention_pack_phase adds one exchange and
// compute round that copies the matching rows of A16 row shards into the query buffers or the key
// or value blocks. append_flash_attention_from_a16_qkv_in_arenas validates the shards and runs
// planning, relocation, tensor renumbering, the three pack rounds and the attention's own phases
// in that order. kRowOffsetLimit bounds each of the two row offsets packed as dst × 1024 + src.
constexpr std::uint32_t kRowOffsetLimit = 1024;

CompileError graph(std::string text) { return CompileError::graph(std::move(text)); }
CompileError memory(std::string text) { return CompileError::memory(std::move(text)); }

constexpr std::uint32_t pad16(std::uint32_t value) { return (value + 15U) & ~15U; }

// One buffer to place: its tensor, tile and size.
struct Request {
  TensorId tensor;
  std::uint16_t tile;
  std::uint32_t bytes;
};

// One destination of a pack step: the rows of one head that one query buffer
// or key/value block receives.
struct PackDestination {
  std::uint16_t batch;
  std::uint16_t head;
  std::uint16_t row_start;
  std::uint16_t rows;
  std::uint16_t tile;
  TensorId tensor;
};

}  // namespace

Result<void, CompileError> relocate_appended_attention(const Schedule& host, FlashAttentionPlan& plan,
                                                       std::span<const MemoryArena> arenas) {
  // An empty arena list fails here instead of leaving the non-score buffers with nowhere to go.
  if (arenas.empty()) return unexpected(memory("attention relocation requires an SRAM arena"));
  // The occupancy lists are indexed by the host's tiles: a plan for more tiles
  // cannot be placed in it (a plan for fewer can).
  if (plan.schedule.tiles > host.tiles) return unexpected(graph("composed schedules have different tile counts"));
  // Every task tile and block tile must index an occupancy list; an out-of-range tile fails with
  // its number instead of reading past the host's tiles.
  const auto outside = [&host](std::uint16_t tile) -> Result<void, CompileError> {
    if (tile < host.tiles) return {};
    return unexpected(
        graph(fmt::format("attention buffer on tile {} is outside the {}-tile host schedule", tile, host.tiles)));
  };
  for (const auto& task : plan.tasks) IPU_TRY_VOID(outside(task.tile));
  for (const auto& block : plan.key_value_blocks) IPU_TRY_VOID(outside(block.tile));
  // The score buffers try the interleaved element before the given arenas, so
  // the occupancy must show what the host keeps there even when no given arena
  // covers it; otherwise a score buffer could be placed over live data.
  auto [lo, hi] = detail::arena_span(arenas);
  lo = std::min(lo, kInterleavedStart);
  hi = std::max(hi, kInterleavedEnd);
  // Occupancy is taken at the phase after the host's last one, so it lists the host bytes still
  // held when the attention's phases begin.
  TileIntervals occupied = occupied_intervals_from_phase(host, host.phases.size(), lo, hi);

  // The interleaved element comes first, and each given arena follows unless it equals it. A score
  // buffer therefore falls back to the ordinary arenas only when the interleaved element is full
  // on that tile.
  std::vector<MemoryArena> score_arenas{{kInterleavedStart, kInterleavedEnd, MemoryPlacement::Low}};
  for (const auto& arena : arenas) {
    if (std::find(score_arenas.begin(), score_arenas.end(), arena) == score_arenas.end()) {
      score_arenas.push_back(arena);
    }
  }

  const std::uint32_t hd = plan.head_dimension;
  const std::uint32_t pd = plan.padded_head_dimension;
  const std::uint32_t pkr = plan.key_block_columns;
  std::unordered_map<TensorId, std::uint32_t> placed;
  placed.reserve(plan.tasks.size() * 5 + plan.key_value_blocks.size() * 2);

  // Score buffers go to the interleaved element first.
  for (const auto& task : plan.tasks) {
    // The score buffer receives both the QK scores (rows × pkr) and the PV result (rows × pd) in
    // FP16, so it is sized for the wider one. For example, 32 rows with pd 64 and pkr 128 take 32
    // × 2 × 128 = 8192 bytes.
    const std::uint32_t bytes = std::uint32_t{task.query_rows} * 2U * std::max(pd, pkr);
    // Score buffers are placed before everything else so they get the first choice of the
    // interleaved element.
    placed[task.score_tensor] = IPU_TRY(allocate_from_occupied_arenas(occupied[task.tile], bytes, score_arenas, 8));
  }

  std::vector<Request> requests;
  requests.reserve(plan.tasks.size() * 4 + plan.key_value_blocks.size() * 2);
  for (const auto& task : plan.tasks) {
    const std::uint32_t rows = task.query_rows;
    // These sizes repeat those of plan_flash_attention: queries padded to pd FP16 columns, FP32
    // accumulators plus 8 bytes per row, FP16 probabilities over pkr columns plus 8 bytes per row,
    // and the unpadded FP16 output.
    requests.push_back({task.query_tensor, task.tile, rows * pd * 2U});
    requests.push_back({task.accumulator_tensor, task.tile, rows * (4U * hd + 8U)});
    requests.push_back({task.probability_tensor, task.tile, rows * (2U * pkr + 8U)});
    requests.push_back({task.output_tensor, task.tile, rows * hd * 2U});
  }
  for (const auto& block : plan.key_value_blocks) {
    requests.push_back({block.key_tensor, block.tile, block.bytes});
    requests.push_back({block.value_tensor, block.tile, block.bytes});
  }
  // Largest first; equal sizes keep their request order.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const Request& a, const Request& b) { return a.bytes > b.bytes; });
  // Each remaining buffer goes only into the given arenas, never the interleaved element. A buffer
  // that fits nowhere fails the whole relocation through IPU_TRY.
  for (const auto& request : requests) {
    placed[request.tensor] = IPU_TRY(allocate_from_occupied_arenas(occupied[request.tile], request.bytes, arenas, 8));
  }

  // Every tensor looked up here was given an address above, so a miss breaks an invariant rather
  // than reporting an input error.
  const auto address_of = [&placed](TensorId tensor) {
    const auto found = placed.find(tensor);
    if (found == placed.end()) detail::broken_invariant("no entry found for key");
    return found->second;
  };
  for (auto& task : plan.tasks) {
    task.query_address = address_of(task.query_tensor);
    task.accumulator_address = address_of(task.accumulator_tensor);
    task.score_address = address_of(task.score_tensor);
    task.probability_address = address_of(task.probability_tensor);
    task.output_address = address_of(task.output_tensor);
  }
  for (auto& block : plan.key_value_blocks) {
    block.key_address = address_of(block.key_tensor);
    block.value_address = address_of(block.value_tensor);
  }
  // Staging allocations share the block tensors' IDs, so without the is_home filter they too would
  // be moved onto the home address. They keep their exchange-window addresses.
  for (auto& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) continue;
    const auto found = placed.find(allocation.tensor);
    if (found != placed.end()) allocation.address = found->second;
  }
  // The per-tile peaks were measured from the plan's own arena start and no longer describe where
  // its buffers now sit.
  plan.schedule.peak_sram.clear();
  return {};
}

// Adds one round to host that fills every query buffer, or every key or value block, of plan from
// the shards. It emits one pack command per overlap of a shard's rows with a destination's rows,
// and next supplies fresh view IDs and is advanced past them.
Result<void, CompileError> append_attention_pack_phase(Schedule& host, TensorId& next,
                                                       std::span<const RowShardPlacement> shards,
                                                       const FlashAttentionPlan& plan, AttentionPackTarget which) {
  const bool queries = which == AttentionPackTarget::Query;
  const char* kernel = queries                                ? "attention_pack_query_f16"
                       : which == AttentionPackTarget::Key ? "attention_pack_key_f16"
                                                             : "attention_pack_value_f16";
  std::vector<PackDestination> destinations;
  // sequence_length is the largest end row over the destinations, so a global row is batch ×
  // sequence_length + row start. For example, with a sequence of 128, batch 1 row 32 becomes
  // global row 160.
  std::uint32_t sequence_length = 0;
  if (queries) {
    for (const auto& task : plan.tasks) {
      destinations.push_back(
          {task.batch, task.head, task.query_row_start, task.query_rows, task.tile, task.query_tensor});
      sequence_length = std::max<std::uint32_t>(sequence_length, std::uint32_t{task.query_row_start} + task.query_rows);
    }
  } else {
    for (const auto& block : plan.key_value_blocks) {
      destinations.push_back({block.batch, block.head, block.key_row_start, block.key_rows, block.tile,
                              which == AttentionPackTarget::Key ? block.key_tensor : block.value_tensor});
      sequence_length = std::max<std::uint32_t>(sequence_length, std::uint32_t{block.key_row_start} + block.key_rows);
    }
  }

  const std::uint64_t p = host.phases.size();
  const std::uint32_t hd = plan.head_dimension;
  std::unordered_map<std::uint16_t, std::uint32_t> cursors;
  std::vector<ExchangeTransfer> transfers;
  std::vector<KernelCommand> commands;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> covered_rows;

  for (const auto& destination : destinations) {
    const std::uint64_t r0 = std::uint64_t{destination.batch} * sequence_length + destination.row_start;
    if (r0 > 0xFFFF) {
      return unexpected(graph(queries ? "attention query row index overflow" : "attention key row index overflow"));
    }
    const std::uint32_t m = destination.rows;
    const std::uint32_t h = destination.head;
    // Shards keep columns in groups of 16 FP16 values, and column_offset is where the head's first
    // column falls inside its group. For example, head 1 with hd 24 starts at column 24, which is
    // offset 8.
    const std::uint32_t column_offset = (h * hd) % 16U;
    std::uint32_t covered = 0;
    covered_rows.clear();
    // Shards need not be sorted; each one is intersected with the destination's rows [r0, r0 + m).
    for (const auto& shard : shards) {
      const std::uint32_t start = std::max<std::uint32_t>(static_cast<std::uint32_t>(r0), shard.row_start);
      const std::uint32_t end =
          std::min<std::uint32_t>(std::uint32_t{shard.row_start} + shard.rows, static_cast<std::uint32_t>(r0) + m);
      if (start >= end) continue;
      // dst is the first shared row counted inside the destination, src the same row counted
      // inside the shard, and c the shared row count.
      const std::uint32_t dst = start - static_cast<std::uint32_t>(r0);
      const std::uint32_t src = start - shard.row_start;
      const std::uint32_t c = end - start;
      if (dst >= kRowOffsetLimit || src >= kRowOffsetLimit) {
        return unexpected(graph("attention pack block-local row offset exceeds 10-bit ABI"));
      }
      // The slice spans every 16-column group the head touches, for all of the shard's rows. Head
      // 1 with hd 24 needs pad16(24 + 8) = 32 columns, so 64 bytes per row.
      const std::uint32_t slice_bytes = pad16(hd + column_offset) * shard.rows * 2U;
      if (slice_bytes > kMaxTransferBytes) {
        return unexpected(graph(
            fmt::format("attention source shard is {} bytes, larger than one exchange transfer", slice_bytes)));
      }
      const TensorId view = next++;
      // Each 16-column group holds 32 bytes per row for all the shard's rows before the next group
      // begins. The head's first group therefore starts 32 × rows × (h × hd / 16) bytes in; for
      // head 1 with hd 24 that is 32 × rows bytes.
      const std::uint64_t address = std::uint64_t{shard.address} + 32ULL * shard.rows * ((h * hd) / 16U);
      if (address > 0xFFFFFFFFULL) return unexpected(memory("attention source address overflow"));
      host.allocations.push_back(Allocation{AllocationKind::home_alias(shard.tensor), view, p, p + 2,
                                            static_cast<std::uint32_t>(address), slice_bytes, shard.tile});
      // A shard on another tile is staged into the destination tile's exchange window; a shard on
      // the same tile is read in place with no transfer.
      if (shard.tile != destination.tile) {
        // There is one cursor per destination tile, shared by every slice landing on that tile in
        // this round, so staged slices never overlap. Running past the window end fails rather
        // than wrapping.
        std::uint32_t& cursor = cursors.try_emplace(destination.tile, kExchangeWindowStart).first->second;
        const std::uint64_t staged_end = std::uint64_t{cursor} + slice_bytes;
        if (staged_end > 0xFFFFFFFFULL) return unexpected(memory("attention staging address overflow"));
        if (staged_end > kExchangeWindowEnd) {
          return unexpected(
              memory(fmt::format("attention packing exhausts tile {} exchange window", destination.tile)));
        }
        transfers.push_back(ExchangeTransfer{cursor, view, slice_bytes, shard.tile, destination.tile});
        cursor = static_cast<std::uint32_t>(staged_end);
      }
      KernelCommand command;
      command.inputs = {view, view};
      // dst and src are packed as dst × 1024 + src; the limit check above keeps both below 1024,
      // so the packing stays unambiguous.
      command.args = {shard.rows, column_offset, dst * 1024U + src, c, m};
      command.key = SpecializationKey{{shard.rows, src, c, m, hd}, kernel,
                                      fmt::format("head-{}-rows-{}..{}", h, shard.row_start + src,
                                                  shard.row_start + src + c)};
      command.alignment = 8;
      command.worker_count = 6;
      command.output = destination.tensor;
      command.metadata = {{"row_start", fmt::to_string(shard.row_start + src)},
                          {"rows", fmt::to_string(c)},
                          {"destination_row_start", fmt::to_string(dst)},
                          {"head", fmt::to_string(h)}};
      command.tile = destination.tile;
      commands.push_back(std::move(command));
      covered += c;
      if (covered > 0xFFFF) return unexpected(graph("attention packed row coverage overflow"));
      covered_rows.emplace_back(dst, dst + c);
    }
    // The pieces must fill the destination's rows exactly once each.
    std::sort(covered_rows.begin(), covered_rows.end());
    // Sorted by start, the pieces are exact when the first starts at 0, each later one starts
    // where the previous ended, and the lengths sum to m. For example, [0,40) and [40,64) fill m =
    // 64, while [0,40) and [32,64) sum to 72 and fail.
    bool exact = covered == m;
    std::uint32_t next_row = 0;
    for (const auto& [begin, end] : covered_rows) {
      exact = exact && begin == next_row;
      next_row = end;
    }
    if (!exact) {
      return unexpected(graph(fmt::format("attention rows {}..{} have only {} source rows", r0, r0 + m, covered)));
    }
  }
  // All transfers and commands of the round form one exchange phase and the compute phase after
  // it, which are the phases p and p + 1 given to the views.
  detail::push_exchange_and_compute(host, std::move(transfers), std::move(commands));
  return {};
}

// Appends a whole attention whose Q, K and V arrive as A16 row shards. The returned plan keeps the
// relocated addresses and renumbered tensors, with an emptied schedule, so the outputs can be
// gathered afterwards.
Result<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& host, std::span<const RowShardPlacement> query_shards, std::span<const RowShardPlacement> key_shards,
    std::span<const RowShardPlacement> value_shards, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas) {
  if (query_shards.empty() || key_shards.empty() || key_shards.size() != value_shards.size()) {
    return unexpected(graph("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards"));
  }
  // A query row count of zero means as many query rows as key rows, as in plan_flash_attention.
  const std::uint64_t query_rows = config.query_rows == 0 ? config.key_rows : config.query_rows;
  std::uint64_t query_total = 0;
  std::uint64_t key_total = 0;
  bool layout_matches = true;
  for (const auto& shard : query_shards) {
    query_total += shard.rows;
    layout_matches = layout_matches && shard.columns == config.hidden_size;
  }
  for (const auto& shard : key_shards) key_total += shard.rows;
  // Query shards must have hidden_size columns and sum to batch × query rows, and key shards must
  // sum to batch × key rows. Value shards are only checked against the key shard at the same
  // index.
  if (!layout_matches || query_total != config.batch * query_rows ||
      key_total != std::uint64_t{config.batch} * config.key_rows) {
    return unexpected(graph("row-sharded query layout does not match the attention configuration"));
  }
  for (std::size_t i = 0; i < key_shards.size(); ++i) {
    const auto& key = key_shards[i];
    const auto& value = value_shards[i];
    if (key.row_start != value.row_start || key.rows != value.rows || key.columns != config.hidden_size ||
        value.columns != config.hidden_size) {
      return unexpected(graph("row-sharded K/V layouts do not match the attention configuration"));
    }
  }

  // Relocation runs while the plan still uses its own IDs, and renumbering follows. Both must
  // finish before packing, because the pack commands write into the plan's tensors under their
  // final IDs.
  FlashAttentionPlan plan = IPU_TRY(plan_flash_attention(config));
  IPU_TRY_VOID(relocate_appended_attention(host, plan, arenas));
  IPU_TRY_VOID(remap_attention_tensors(plan, detail::next_free_tensor_id(host)));

  // View IDs for the pack rounds start past both the host's and the renumbered plan's largest ID,
  // or at 1 when neither has allocations.
  TensorId next = largest_tensor_id(host).value_or(0);
  for (const auto& allocation : plan.schedule.allocations) next = std::max(next, allocation.tensor);
  next = host.allocations.empty() && plan.schedule.allocations.empty() ? 1 : next + 1;

  // The query, key and value rounds are appended in this order, each as its own exchange and
  // compute pair, all before the attention's first phase.
  IPU_TRY_VOID(append_attention_pack_phase(host, next, query_shards, plan, AttentionPackTarget::Query));
  IPU_TRY_VOID(append_attention_pack_phase(host, next, key_shards, plan, AttentionPackTarget::Key));
  IPU_TRY_VOID(append_attention_pack_phase(host, next, value_shards, plan, AttentionPackTarget::Value));

  // The pack phases above write the query buffers and key/value blocks before
  // these allocations begin (they start with the attention's first exchange).
  // That is intended: the relocation chose addresses that are free from the
  // first pack phase onwards, so nothing else holds those bytes meanwhile.
  for (auto& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home() && allocation.start == 0) allocation.start = 1;
  }
  // The schedule is moved into the host, and the plan's copy is reset to an empty one with the
  // host's tile count; tasks and blocks keep their addresses and IDs.
  IPU_TRY_VOID(append_child_schedule(host, std::move(plan.schedule)));
  plan.schedule = Schedule{};
  plan.schedule.tiles = host.tiles;
  return plan;
}

}  // namespace ipu::compiler
