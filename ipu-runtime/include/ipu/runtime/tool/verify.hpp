// Verification of the device's outputs against the reference archive: the
// reference tensors reordered into the byte order the device returns them
// in, the FP16 comparison and the cosine similarity, the split of the host
// run's result into invocations, and the checks of the MAP-head-only and
// encoder modes with their events and thresholds.
//
// Every function works on bytes and values already in memory: the device run
// that produces the output lies elsewhere. Every failed check is an error
// value whose text names the check; the results event of a mode is always
// emitted before any threshold check can fail, so the log shows every
// measured value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

using compiler::BlockPlacement;
using compiler::RowShardPlacement;

// One invocation's output bytes, a view into the host run's result.
using InvocationBytes = std::span<const std::uint8_t>;

// "encoder_layer_" and the layer index as (at least) two decimal digits.
std::string encoder_layer_name(std::uint64_t layer);

// Fails with "reference tensor {} has non-finite value {} at index {}" for
// the first NaN or infinite value: a NaN would otherwise pass every
// max-error check unnoticed.
Result<void, DynError> check_reference_finite(std::string_view name, std::span<const float> values);

// The reference tensor `name` as f32 values, checked finite (the stop names
// the tensor and the archive's path), written
// `copies` times one after another (one copy per image of a batch, or per
// row of the MAP output). A missing or non-F32 tensor fails with its
// ModelError.
Result<std::vector<float>, DynError> read_reference(const models::TensorArchive& reference, std::string_view name,
                                                    std::size_t copies = 1);

// A row-major rows x columns matrix in the order the device returns its A16
// row shards: for each shard, for each whole 16-column block g, for each
// shard row r, the 16 values of row (row_start + r), columns 16g..16g+15. A
// shard of fewer than 16 columns or no rows contributes nothing. Fails when
// `values` does not hold rows x columns values or a shard reaches outside
// the matrix.
Result<std::vector<float>, DynError> serialize_a16_row_shards(std::span<const float> values, std::uint16_t rows,
                                                              std::uint16_t columns,
                                                              std::span<const RowShardPlacement> shards);

// A row-major rows x columns matrix, each row widened with zeros to
// `padded_columns`, in the order the device returns the blocks (A16 block
// layout) of the MLP GeLU output. Fails when `values` does not hold
// rows x columns values, when padded_columns < columns, or when a block
// reaches outside the padded matrix.
Result<std::vector<float>, DynError> serialize_mlp_gelu_blocks(std::span<const float> values, std::uint16_t rows,
                                                               std::uint64_t columns, std::uint16_t padded_columns,
                                                               std::span<const BlockPlacement> blocks);

// What one FP16 comparison measured.
struct F16Comparison {
  float max_error = 0.0f;  // largest |observed - expected|
  std::size_t worst_index = 0;
  float worst_observed = 0.0f;
  float worst_expected = 0.0f;
  float observed_min = std::numeric_limits<float>::infinity();    // while nothing was observed
  float observed_max = -std::numeric_limits<float>::infinity();   // while nothing was observed
  bool operator==(const F16Comparison&) const = default;
};

// Compares the little-endian FP16 values at the start of `actual` with
// `expected`; bytes past 2 x expected.size() are ignored. The worst element
// is the first with the largest error. Fails with "assertion failed:
// actual.len() >= expected.len() * 2" and with "assertion failed:
// observed.is_finite()" for an infinite or NaN device value.
Result<F16Comparison, DynError> compare_linear_f16(std::span<const std::uint8_t> actual,
                                                   std::span<const float> expected);

// compare_linear_f16, then the event "FP16 comparison diagnostics"; the
// largest absolute error.
Result<float, DynError> verify_linear_f16(std::span<const std::uint8_t> actual, std::span<const float> expected);

// The cosine similarity of the FP16 values at the start of `actual` with
// `expected`, accumulated in doubles. Fails with "assertion failed:
// actual.len() >= expected.len() * 2", "assertion failed:
// actual.is_finite()" or "assertion failed: actual_norm > 0.0 &&
// expected_norm > 0.0".
Result<double, DynError> cosine_similarity(std::span<const std::uint8_t> actual, std::span<const float> expected);

// The host run's result cut into `invocations` equal slices, invocation 0
// first. Fails with "runtime returned a partial invocation output" when the
// length is not a whole number of non-empty invocation outputs.
Result<std::vector<InvocationBytes>, DynError> split_invocations(std::span<const std::uint8_t> output,
                                                                 std::uint32_t invocations);

// ---- MAP-head-only mode -----------------------------------------------------

// The final output of the MAP-only graph.
struct MapOutput {
  bool post_norm_only = false;  // "post_layernorm" (sequence rows), else "pooler_output" (12 rows)
  std::uint16_t rows = 0;
  std::uint16_t hidden = 0;
  std::vector<RowShardPlacement> shards;
};

// Compares every invocation with "post_layernorm" or with "pooler_output"
// written once per output row; reads IPU_F16_MAX_ERROR, emits "SigLIP MAP
// verification result" and fails with "MAP max error {} exceeds {}" unless
// the limit is at least the largest error.
Result<void, DynError> verify_map_only(const models::TensorArchive& reference, const MapOutput& output,
                                       std::span<const InvocationBytes> invocations,
                                       const EnvView& env = process_env());

// ---- Encoder mode -----------------------------------------------------------

// The outputs of the encoder graph, in the order each invocation returns them.
struct EncoderOutputs {
  std::uint16_t rows = 0;    // batch x sequence length
  std::uint16_t hidden = 0;
  std::uint16_t batch = 1;
  std::uint32_t layer_count = 1;
  std::uint64_t intermediate_size = 0;
  std::uint16_t padded_intermediate = 0;
  // Layer count 1 and batch 1: the last layer's LayerNorm2 row shards
  // ("layer_norm2") and MLP GeLU blocks ("mlp_gelu") come first.
  struct Diagnostics {
    std::vector<RowShardPlacement> norm2_shards;
    std::vector<BlockPlacement> mlp_gelu_blocks;
  };
  std::optional<Diagnostics> diagnostics;
  bool post_layernorm_output = false;  // full model with diagnostic boundaries
  bool full_model = false;             // the final output is "pooler_output"
  std::uint16_t final_rows = 0;
  std::vector<RowShardPlacement> final_shards;
};

struct EncoderResults {
  std::optional<float> norm2_error;
  std::optional<float> mlp_gelu_error;
  float layer_error = 0.0f;
  std::optional<double> cosine_similarity;  // full model only
  bool operator==(const EncoderResults&) const = default;
};

// Compares every invocation's outputs with the reference, emitting "SigLIP
// invocation error" per invocation and stage, then reads IPU_F16_MAX_ERROR
// (and, for the full model, IPU_SIGLIP_MIN_COSINE), emits "SigLIP
// verification results" and checks, in order: "norm2 max error {} exceeds
// {}", "MLP GeLU max error {} exceeds {}", then "pooler output cosine {} is
// below {}" for the full model (whose layer error is reported, not
// checked) or "encoder layer max error {} exceeds {}".
Result<EncoderResults, DynError> verify_encoder(const models::TensorArchive& reference, const EncoderOutputs& outputs,
                                                std::span<const InvocationBytes> invocations,
                                                const EnvView& env = process_env());

// The facts of a verified encoder run that its success event reports.
struct EncoderRunFacts {
  std::uint64_t image_size = 0;
  std::uint64_t patch_size = 0;
  std::uint64_t patch_grid = 0;
  std::uint16_t batch_size = 1;
  std::uint16_t sequence_length = 0;
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;  // patch inner size, padded
  std::uint16_t columns = 0;
  std::uint16_t intermediate_columns = 0;  // padded
  std::uint16_t row_block_dimension = 0;
  std::uint32_t layer_count = 1;
  std::uint32_t invocations = 1;
  bool full_model = false;
};

// The event "SigLIP encoder prefix passed against Hugging Face".
void report_encoder_success(const EncoderRunFacts& facts, const EncoderResults& results);

}  // namespace ipu::runtime::tool
