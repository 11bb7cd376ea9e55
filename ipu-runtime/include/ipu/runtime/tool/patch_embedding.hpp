// The start of the encoder graph: its sizes, the patch-embedding GEMM over
// the reference image's patches, the patch bias with the learned position
// embedding added in place, and the move of the result to A16 row shards, the
// form every encoder layer takes as input.
//
// The GEMM multiplies the rows x inner patch matrix (one row per patch of
// every image of the batch; every image is the same reference image) by the
// inner x hidden embedding weight. Its schedule becomes the graph's schedule:
// everything after it is appended there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_config.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

// Every planner of the graph works on all tiles of the chip...
inline constexpr std::uint16_t kGraphTiles = 1472;
// ...and places its blocks in the upper ordinary region of tile memory.
inline constexpr std::uint32_t kPlannerWindowStart = 0x88000;
inline constexpr std::uint32_t kPlannerWindowEnd = 0xE8000;

// The sizes of the encoder graph, each narrowed to what the planners take.
struct EncoderSizes {
  std::uint16_t sequence_length = 0;  // patches per image
  std::uint16_t batch = 1;            // images
  std::uint16_t rows = 0;             // batch x sequence_length
  std::uint16_t hidden = 0;
  std::uint16_t inner = 0;            // patch_values rounded up to a multiple of 64
  std::uint64_t patch_values = 0;     // patch_size^2 x num_channels
  bool operator==(const EncoderSizes&) const = default;
};

// Reads IPU_SIGLIP_BATCH_SIZE and sizes the graph. Fails with "SigLIP batch
// size exceeds u16", "SigLIP flattened row count exceeds u16", or the
// conversion failure when the sequence length, the padded inner size or the
// hidden size passes 65535.
Result<EncoderSizes, DynError> encoder_sizes(const models::SiglipWeights& weights, const EnvView& env = process_env());

// Element (r, c) of the rows x inner patch matrix: 0 for c at or past the
// patch values; otherwise pixel (dy, dx) of channel c / patch_size^2 of patch
// r mod sequence_length (patches row-major across the image) of the reference
// image, which is stored channel by channel, row-major.
class PatchMatrixSource {
 public:
  // Fails, naming "pixel_values" with both counts, when `pixels` holds fewer
  // values than one image of the configuration (longer tensors are accepted:
  // only the first image is read).
  static Result<PatchMatrixSource, DynError> over(std::span<const float> pixels,
                                                  const models::SiglipVisionConfig& config);

  float operator()(std::uint16_t row, std::uint16_t column) const noexcept;

 private:
  PatchMatrixSource() = default;
  std::span<const float> pixels_;
  std::size_t image_size_ = 0;
  std::size_t patch_size_ = 0;
  std::size_t grid_ = 0;        // patches per side
  std::size_t sequence_ = 0;    // grid^2
  std::size_t patch_area_ = 0;  // patch_size^2
  std::size_t values_ = 0;      // patch_area x channels
};

// Element (r, c) of the rows x hidden bias added to the patch embedding:
// position_embedding[(r mod sequence_length) x hidden + c] + bias[c], summed
// in f32. Both spans must hold their model shapes (checked when the model is
// opened).
class PositionBiasSource {
 public:
  PositionBiasSource(std::span<const float> position, std::span<const float> bias, std::size_t sequence_length,
                     std::size_t hidden) noexcept
      : position_(position), bias_(bias), sequence_(sequence_length), hidden_(hidden) {}

  float operator()(std::uint16_t row, std::uint16_t column) const noexcept {
    return position_[row % sequence_ * hidden_ + column] + bias_[column];
  }

 private:
  std::span<const float> position_;
  std::span<const float> bias_;
  std::size_t sequence_;
  std::size_t hidden_;
};

// Appends one compute phase of in-place "add_f16" commands, one per GEMM
// output block on its tile, each adding a new bias block of the same shape
// placed at the lowest free 8-aligned address of [0x88000, 0xE8000) on that
// tile over the phases so far (new tensor ids above every allocated one).
// Returns the bias blocks (the output blocks with their ids and addresses).
// Fails with the free-region search's CompileError.
Result<std::vector<compiler::BlockPlacement>, DynError> append_patch_position_bias(
    compiler::Schedule& schedule, std::span<const compiler::BlockPlacement> output_blocks);

// The patch embedding as the first part of the graph.
struct PatchEmbedding {
  compiler::Schedule schedule;                          // from here on the graph's schedule
  std::vector<compiler::RowShardPlacement> shards;      // the first layer's input
};

// Plans the patch-embedding GEMM with row blocks of at most `row_block` rows,
// pushes the per-invocation input "patches" and the constants "patch_weight"
// and "position_bias" (weights and bias resident for the whole graph), adds
// the bias phase and moves the output to row shards placed above every home
// in [0x88000, 0xE8000), ending the patch and GEMM output blocks. Reads
// "pixel_values" from the reference and the three embedding tensors from the
// model, in that order; their errors, the planners' and the pushes' are
// returned. Nothing is pushed when "pixel_values" is too short.
Result<PatchEmbedding, DynError> append_patch_embedding(const models::SiglipWeights& weights,
                                                        const models::TensorArchive& reference,
                                                        const EncoderSizes& sizes, std::uint16_t row_block,
                                                        HostTensorSet& host);

}  // namespace ipu::runtime::tool
