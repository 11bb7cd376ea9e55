// The end of the SigLIP vision model: the post LayerNorm over the encoder
// output, and the multi-head attention pooling ("MAP") head, in which a
// learned probe attends over all tokens and the result passes an output
// projection, a LayerNorm and an MLP with a residual add. Both append to the
// schedule and push their parameters as constant host tensors; the probe is
// a per-invocation input ("map.probe").
//
// The head works on 12 query rows (the probe repeated; every GEMM needs row
// blocks of at least 12 rows), so every output row holds the same pooled
// vector.
//
// Full model: after the last encoder layer the graph assembly calls the
// `_with_memory_policy` forms with its IPU21 policy and the window
// [0x88000, 0xE8000). MAP-head-only builds call the plain forms, which build
// a contiguous policy over the window themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

struct SiglipMapHead {
  // 12 rows x hidden FP16 values as A16 row shards, every row the pooled
  // vector; live to the end of the schedule.
  std::vector<compiler::RowShardPlacement> output_shards;
  // The plan of the head's attention, for the kernel variants.
  compiler::FlashAttentionPlan attention_plan;
};

// One FP16 linear layer y = x W + b from A16 row shards (rows x inner) to C16
// output blocks (rows x columns), with 64-column blocks and row blocks of at
// most `row_block_rows`. `weight` and `bias` are in the checkpoint's layout
// (one weight row of `source_columns` values per output feature); the layer
// uses the `source_rows` rows from `source_row_offset` on, and reads 0 beyond
// them and beyond `source_columns`. Pushes "{stage}.weight" (shape
// [inner, columns]) and "{stage}.bias" (shape [bias rows, 64]) as constants
// resident for the whole schedule. Fails before appending anything with
// "{stage} weight or bias is smaller than its declared slice". The input
// shards are not ended.
Result<std::vector<compiler::BlockPlacement>, DynError> append_a16_linear_c16_with_memory_policy(
    compiler::Schedule& schedule, std::span<const compiler::RowShardPlacement> input_shards, std::uint16_t rows,
    std::uint16_t inner, std::uint16_t columns, std::uint16_t source_columns, std::uint16_t source_rows,
    std::uint16_t source_row_offset, std::span<const float> weight, std::span<const float> bias,
    std::string_view stage, std::uint16_t row_block_rows, std::uint16_t tiles, std::uint32_t window_start,
    std::uint32_t window_end, const compiler::MemoryPolicy& policy, HostTensorSet& host);

// The post LayerNorm ("post_layernorm.affine") over the encoder output row
// shards, in the window spanning the policy's transient arenas; ends the
// input and returns the normalised shards. A policy without a transient arena
// fails with "SigLIP post LayerNorm requires a transient memory arena".
Result<std::vector<compiler::RowShardPlacement>, DynError> append_siglip_post_layer_norm_with_memory_policy(
    compiler::Schedule& schedule, std::span<const compiler::RowShardPlacement> input_shards,
    const models::SiglipWeights& weights, const compiler::MemoryPolicy& policy, HostTensorSet& host);

// The same with the contiguous policy over [window_start, window_end).
Result<std::vector<compiler::RowShardPlacement>, DynError> append_siglip_post_layer_norm(
    compiler::Schedule& schedule, std::span<const compiler::RowShardPlacement> input_shards,
    const models::SiglipWeights& weights, std::uint32_t window_start, std::uint32_t window_end, HostTensorSet& host);

// The MAP head over `input_shards` (the post-LayerNorm tokens of one image,
// rows x hidden). `row_block_rows` is the row block of the key/value
// projection; [window_start, window_end) the SRAM window of every planner;
// the policy's resident ranges take the probe and the biases, its transient
// arenas the attention and GeLU staging. Ends every intermediate tensor and
// the input. A policy without a transient arena fails with "SigLIP MAP head
// requires a transient memory arena".
Result<SiglipMapHead, DynError> append_siglip_map_head_with_memory_policy(
    compiler::Schedule& schedule, std::span<const compiler::RowShardPlacement> input_shards,
    const models::SiglipWeights& weights, std::uint16_t rows, std::uint16_t row_block_rows, std::uint16_t tiles,
    std::uint32_t window_start, std::uint32_t window_end, const compiler::MemoryPolicy& policy, HostTensorSet& host);

// The same with the contiguous policy over [window_start, window_end).
Result<SiglipMapHead, DynError> append_siglip_map_head(compiler::Schedule& schedule,
                                                       std::span<const compiler::RowShardPlacement> input_shards,
                                                       const models::SiglipWeights& weights, std::uint16_t rows,
                                                       std::uint16_t row_block_rows, std::uint16_t tiles,
                                                       std::uint32_t window_start, std::uint32_t window_end,
                                                       HostTensorSet& host);

}  // namespace ipu::runtime
