// Row-wise FP16 activations: the transitions from a GEMM's C16 output blocks
// to A16 row shards, the re-cutting of row shards to another height, and the
// row-wise operations between GEMMs (residual add, affine LayerNorm, GeLU).
//
// Every planner here appends phases, commands, transfers and allocations to
// the end of the caller's schedule and returns the placements it produced.
// Shards made here lie one per tile: shard i on tile i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

// ---------------------------------------------------------------------------
// Layout transitions

// One row shard per block row of a GEMM output, placed first-fit in the
// window; the blocks of a row are sent to the shard's tile and relaid there in
// passes that fit the exchange window.
Result<std::vector<RowShardPlacement>, CompileError> append_c16_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks, const RowShardWindow& window);

// The largest shard height up to `max_rows` for which `copies` copies of every
// shard of a `rows` x `columns` matrix fit the arenas on every tile; none when
// no height fits. The schedule is not changed.
std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule,
                                                                        std::uint16_t rows, std::uint16_t columns,
                                                                        std::uint16_t max_rows, std::size_t copies,
                                                                        std::span<const MemoryArena> arenas);

// Row shards of about `shard_rows` rows gathered from C16 GEMM output blocks.
Result<std::vector<RowShardPlacement>, CompileError> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns, std::uint16_t shard_rows,
    std::span<const MemoryArena> arenas);

// Row shards of about `shard_rows` rows gathered from A16 shards of another
// height.
Result<std::vector<RowShardPlacement>, CompileError> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t shard_rows,
    std::span<const MemoryArena> arenas);

// The shared body of the two reblocking front ends.
Result<std::vector<RowShardPlacement>, CompileError> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns, std::uint16_t shard_rows,
    std::span<const MemoryArena> arenas);

// ---------------------------------------------------------------------------
// Row-wise operations

// Options of the LayerNorm appenders. The window is only validated; placement
// follows the memory policy.
struct AffineLayerNormConfig {
  std::uint32_t window_start = 0;  // a multiple of 8
  std::uint32_t window_end = 0;    // above window_start
  float epsilon = 0.0F;            // finite
};

struct AppendedAffineLayerNorm {
  // Two one-row shards on one tile: row 0 the scale, row 1 the bias. The
  // caller fills them with host data.
  std::vector<RowShardPlacement> affine_shards;
  // One normalised shard per input shard, in input order.
  std::vector<RowShardPlacement> output_shards;
};

// The LayerNorm epsilon as the kernels take it: epsilon x 2^30 rounded to the
// nearest integer (halves away from zero), saturated to 32 bits.
std::uint32_t layer_norm_fixed_point_epsilon(float epsilon);

// Adds each source shard into the destination shard with the same rows, in
// place. Returns the destination list unchanged.
Result<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source);

// Affine LayerNorm of A16 row shards into new shards.
Result<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy);

// Residual add fused with the affine LayerNorm; every input shard needs a
// residual shard on its tile with the same rows and columns.
Result<AppendedAffineLayerNorm, CompileError> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, std::span<const RowShardPlacement> residual,
    const AffineLayerNormConfig& config, const MemoryPolicy& policy);

// The shared LayerNorm body, with or without a residual.
Result<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> residual, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy);

// GeLU of C16 GEMM output blocks into A16 blocks on the same tiles.
Result<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const MemoryArena> arenas);

}  // namespace ipu::compiler
