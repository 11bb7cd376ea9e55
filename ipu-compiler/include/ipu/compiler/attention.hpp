// Flash attention over FP16 data: the blocked plan (query tasks, key/value
// blocks, per-step exchanges and kernel commands) as a child schedule, and its
// composition into a host schedule between A16 row-sharded activations.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

// The attention planner's only input.
struct FlashAttentionConfig {
  std::uint32_t arena_start = 0;  // first byte of the per-tile arena; a multiple of 8
  std::uint32_t arena_end = 0;    // exclusive; above arena_start
  std::uint16_t batch = 0;
  std::uint16_t query_rows = 0;  // 0 = key_rows; otherwise at least 6
  std::uint16_t key_rows = 0;
  std::uint16_t hidden_size = 0;  // a multiple of heads
  std::uint16_t heads = 0;
  std::uint16_t query_block_rows = 0;  // 0 = automatic
  std::uint16_t key_block_rows = 0;    // 0 = automatic
  std::uint16_t tiles = 0;
};

// One query task: one query block of one head of one sequence, on one tile.
struct AttentionTaskPlacement {
  TensorId query_tensor = 0;
  TensorId accumulator_tensor = 0;
  TensorId score_tensor = 0;
  TensorId probability_tensor = 0;
  TensorId output_tensor = 0;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t score_address = 0;
  std::uint32_t probability_address = 0;
  std::uint32_t output_address = 0;
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block and the matching value block of one head of one sequence,
// resident on one tile.
struct AttentionKeyValueBlock {
  TensorId key_tensor = 0;
  TensorId value_tensor = 0;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t bytes = 0;  // size of each of the two blocks
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  bool operator==(const AttentionKeyValueBlock&) const = default;
};

// A planned attention. Owns its child schedule (phases and tensor ids from 0,
// buffers in the config's arena plus the fixed score and staging regions) and
// the task and key/value block records the composer fills and drains.
struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;             // task i runs on tile i
  std::vector<AttentionKeyValueBlock> key_value_blocks;  // (batch, head, block) order
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;
};

// Plans a non-causal multi-head attention as a self-contained child schedule.
// Pure function of the config.
Result<FlashAttentionPlan, CompileError> plan_flash_attention(const FlashAttentionConfig& config);

// Adds `offset` to every tensor id of the plan (records, allocations, alias
// sources, transfers, command outputs and inputs). On overflow the entries
// already changed stay changed.
Result<void, CompileError> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t offset);

// The bump allocator of the plan: rounds the cursor up to a multiple of 8
// (stored back), returns it, and advances the cursor by `size`.
Result<std::uint32_t, CompileError> allocate(std::uint32_t& cursor, std::uint32_t size);

// Plans the attention, moves its buffers into free SRAM of the host's arenas,
// renumbers its tensors above the host's, appends three pack steps that copy
// the heads' query, key and value rows out of the A16 row shards into the
// attention's buffers, and appends the attention. The returned plan carries
// the renumbered ids and relocated addresses; its schedule has been emptied
// into the host.
Result<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& host, std::span<const RowShardPlacement> query_shards, std::span<const RowShardPlacement> key_shards,
    std::span<const RowShardPlacement> value_shards, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas);

// Gathers the FP16 outputs of the plan's query tasks into new A16 row shards
// holding all heads side by side, one shard per query block, shard g on tile g.
Result<std::vector<RowShardPlacement>, CompileError> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& host, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);

// Gives every arena buffer of the plan an address that is free in the host
// from its current end onwards: score buffers in the interleaved element
// first, the others largest first in the given arenas.
Result<void, CompileError> relocate_appended_attention(const Schedule& host, FlashAttentionPlan& plan,
                                                       std::span<const MemoryArena> arenas);

// Which attention buffers a pack step fills.
enum class AttentionPackTarget : std::uint8_t { Query = 0, Key = 1, Value = 2 };

// Appends one exchange phase and one compute phase that copy every task's
// query rows (or every block's key or value rows) of its head out of the row
// shards. New view tensors are numbered from `next`, which advances.
Result<void, CompileError> append_attention_pack_phase(Schedule& host, TensorId& next,
                                                       std::span<const RowShardPlacement> shards,
                                                       const FlashAttentionPlan& plan, AttentionPackTarget which);

// The part `index` of `total` rows cut into `parts` nearly equal parts: the
// first `total mod parts` parts hold one row more. `parts` must be non-zero.
struct BalancedPart {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  bool operator==(const BalancedPart&) const = default;
};
BalancedPart balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

// Packed cost of cutting `key_rows` keys into blocks of `block_rows`: bits 0-31
// the cost (padded key rows plus 16 per block and 16 per exchange step), bits
// 32-47 the block count, bits 48-63 the block rows. Compare the unpacked
// fields (cost, blocks, rows), not the packed integer.
std::uint64_t key_block_schedule_cost(std::uint16_t key_rows, std::uint16_t block_rows,
                                      std::uint16_t padded_head_dimension);

// The automatic key block height: the cheapest height up to `maximum_key_rows`
// whose key and value blocks fit the exchange window together.
std::uint16_t select_key_block_rows(std::uint16_t key_rows, std::uint16_t maximum_key_rows,
                                    std::uint16_t padded_head_dimension);

// Profile metadata shared by the softmax, PV and merge commands.
std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task, std::uint16_t key_row_start,
                                                 std::uint16_t key_rows, std::uint16_t sequence_length,
                                                 std::uint16_t head_dimension, std::string_view label);

}  // namespace ipu::compiler
