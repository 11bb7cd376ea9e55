// Blocked GEMM planning: a matrix product cut into blocks with resident homes
// on tiles, computed wave by wave into accumulators, and composed into a host
// schedule.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/gemm_data_type.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

// One matrix product output = left x right (left: rows x inner, right:
// inner x columns) and how to block it.
struct BlockedGemmSpec {
  std::uint32_t window_start = 0;  // per-tile resident window for block homes; a multiple of 32
  std::uint32_t window_end = 0;    // exclusive; above window_start
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
  std::uint16_t column_block = 0;  // 32, 64 or 128 (64 for F32)
  std::uint16_t inner_block = 0;   // a non-zero multiple of the kind's divisor
  std::uint16_t max_row_block_rows = 0;
  std::uint16_t tiles = 0;
  GemmDataType data_type;
  bool profile_metadata = false;  // detailed roles, shapes and metadata on commands
};

// A planned product in a schedule of its own: tensor ids and phases start at
// 0. The placement lists are in block order (left: row block then inner
// block; right: inner block then column block; output: row block then column
// block).
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left_blocks;
  std::vector<BlockPlacement> right_blocks;
  std::vector<BlockPlacement> output_blocks;
};

// What an appended GEMM hands back to its caller: the weight blocks to fill
// with host data and the output blocks, renumbered and relocated.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right_blocks;
  std::vector<BlockPlacement> output_blocks;
};

Result<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmSpec& spec);

// Adds `offset` to every tensor id of the plan. On failure the plan is partly
// renumbered and must be discarded.
Result<void, CompileError> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t offset);

// Plans `spec`, turns it around the tile ring so that its weights land where
// `host` holds the least resident data, and moves every block into free host
// SRAM under `policy`. Each computing tile's accumulators, expansion scratch
// and store pieces stay in the interleaved element, moved together past what
// the host keeps live there from its end on; when the element has no room
// for them, Memory("cannot place {}-byte GEMM accumulator buffers on tile
// {}: ..."). Ids and phases stay plan-local; the host's current phase count
// is taken as the plan's phase 0.
Result<BlockedGemmPlan, CompileError> plan_appended_blocked_gemm_with_memory_policy(const Schedule& host,
                                                                                  const BlockedGemmSpec& spec,
                                                                                  const MemoryPolicy& policy);

// Left-block homes end at the plan's phase count; output homes that start at
// phase 0 start at phase 1.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// The tensor ids of a placement list.
std::set<TensorId> block_tensor_set(const std::vector<BlockPlacement>& blocks);

// The rotation (0..loads.size()-1) that minimises the peak and then the sum of
// squares of occupied[t] + weights[(t - r) mod n]; ties keep the smaller
// rotation. Both lists have n entries.
std::uint16_t choose_gemm_tile_rotation(const std::vector<std::uint64_t>& occupied,
                                        const std::vector<std::uint64_t>& weights);

// Appends a GEMM whose left operand is given as A16 row shards holding all
// `inner` columns of their rows. A native FP8 GEMM's activation scale must lie
// in -32..31 (the quantising kernels' range).
Result<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, const std::vector<RowShardPlacement>& input, const BlockedGemmSpec& spec,
    const MemoryPolicy& policy);

// Appends a GEMM whose left operand is given as A16 blocks whose column
// ranges match the GEMM's inner blocks.
Result<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, const std::vector<BlockPlacement>& input, const BlockedGemmSpec& spec,
    const MemoryPolicy& policy);

// Adds a resident FP16 bias row per column block to C16 output blocks, in
// place. Returns the bias rows in column order.
Result<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas(
    Schedule& schedule, const std::vector<BlockPlacement>& output_blocks, const std::vector<MemoryArena>& arenas);

// Writes per-block FP8 scale exponents into the weight expansions of phases
// [phase_start, phase_end).
Result<void, CompileError> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::uint64_t phase_start,
                                                                std::uint64_t phase_end,
                                                                const std::vector<BlockPlacement>& weight_blocks,
                                                                const std::vector<std::int8_t>& scales);

// Writes the product scale (input + per-block weight exponent) into the
// native FP8 GEMM commands of phases [phase_start, phase_end).
Result<void, CompileError> set_native_f8_weight_block_scales_in_phases(
    Schedule& schedule, std::uint64_t phase_start, std::uint64_t phase_end, std::int8_t input_scale,
    const std::vector<BlockPlacement>& weight_blocks, const std::vector<std::int8_t>& scales);

}  // namespace ipu::compiler
