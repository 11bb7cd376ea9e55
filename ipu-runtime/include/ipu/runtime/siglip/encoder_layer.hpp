// One SigLIP vision-encoder layer appended to a growing schedule: from the
// layer input held as A16 row shards to the layer output in the same form.
//
// The builder strings the planners together in a fixed order (LayerNorm 1,
// one fused Q/K/V GEMM, flash attention, output projection, residual add fused
// with LayerNorm 2, MLP up GEMM, GeLU, MLP down GEMM, closing residual add),
// chooses the blocking of every GEMM, pushes every weight, bias and LayerNorm
// parameter as a constant host tensor, ends each intermediate tensor as soon
// as its last reader is appended, and reports the phase ranges of five
// profile stages.
//
// The graph assembly calls it once per layer on one schedule and one host
// tensor set, feeding each layer's output shards to the next; between layers
// it moves the closing add into the next layer's first LayerNorm
// (residual_fusion.hpp), whose "layer_norm_affine_f16" phase is the first
// compute phase the builder appends, and after the last layer it appends the
// post LayerNorm and the MAP head (map_head.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/siglip/tuning.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// A named phase range [start_phase, end_phase) of the schedule.
struct SiglipProfileStage {
  std::string name;
  std::size_t start_phase = 0;
  std::size_t end_phase = 0;
  bool operator==(const SiglipProfileStage&) const = default;
};

struct SiglipEncoderLayer {
  // The layer output: A16 row shards of all columns, live to the end of the
  // schedule.
  std::vector<compiler::RowShardPlacement> output_shards;
  // The LayerNorm 2 output; live to the end only with diagnostics, otherwise
  // ended after the MLP up GEMM.
  std::vector<compiler::RowShardPlacement> norm2_shards;
  // The MLP GeLU output (A16 blocks); live to the end only with diagnostics,
  // otherwise ended after the MLP down GEMM.
  std::vector<compiler::BlockPlacement> gelu_blocks;
  // The plan of the layer's attention, for the kernel variants.
  compiler::FlashAttentionPlan attention_plan;
  // Always five stages, partitioning the layer's phases in order:
  // "encoder_layer_NN." + "norm1_qkv", "attention", "attention_output",
  // "norm2_mlp_up", "mlp_down". The closing residual add (an exchange phase
  // without transfers and one "add_f16" phase) ends the last.
  std::vector<SiglipProfileStage> profile_stages;
};

// Appends encoder layer `layer` of `weights` to `schedule`.
//   input_shards    the layer input: `rows` x `columns` FP16 values as A16 row
//                   shards (read; the builder ends them where it no longer
//                   needs them)
//   batch           images in the batch, non-zero; rows = batch x sequence length
//   columns         the hidden size
//   row_block_rows  default GEMM row-block height
//   tiles           tiles used
//   policy          resident ranges and transient arenas, both non-empty;
//                   every planner gets the window [0x88000, 0xE8000)
//   precision       per-linear precision; tuning: blocking overrides
//   profile         detailed roles, shapes and metadata on GEMM commands
//   diagnostics     keep the LayerNorm 2 and GeLU outputs live to the end
//   host            receives the layer's constant host tensors
// Errors: a planner's CompileError, a tensor lookup's ModelError, a message
// of this builder, or the integer-conversion error for a size beyond 16 bits.
// Wrong sizes (rows other than batch x sequence length, columns other than
// the model's hidden size) and an invalid policy fail before anything is
// appended.
// Nothing is rolled back: on error the schedule and the host set keep what was
// appended before the failure.
Result<SiglipEncoderLayer, DynError> append_siglip_encoder_layer_batched_with_precision(
    compiler::Schedule& schedule, std::span<const compiler::RowShardPlacement> input_shards,
    const models::SiglipWeights& weights, std::size_t layer, std::uint16_t batch, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_rows, std::uint16_t tiles, const compiler::MemoryPolicy& policy,
    const SiglipEncoderPrecision& precision, const SiglipEncoderTuning& tuning, bool profile, bool diagnostics,
    HostTensorSet& host);

}  // namespace ipu::runtime
