/*
 * Builds the patch-embedding stage of a SigLIP vision encoder as a blocked f16 GEMM schedule.
 * Image pixels become one row per patch, are multiplied by the transposed patch weight, and the
 * sum of patch bias and learned position embedding is then added in place to each output block.
 * encoder_sizes derives the row, inner and hidden counts. append_patch_embedding plans the GEMM,
 * pushes the host tensors and appends one add phase through append_patch_position_bias. It then
 * row-shards the GEMM output and ends the patch and output lifetimes; the order matters because
 * each free-region search and the shard window must see every allocation made before it.
 */
#include "ipu/runtime/tool/patch_embedding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/runtime/tool/settings.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::tool {
namespace {

using compiler::BlockPlacement;
using compiler::Schedule;

// The add kernel splits a block's 32-bit words over this many workers.
constexpr std::uint32_t kAddWorkers = 6;
// Bias blocks are 8-aligned, like every block the GEMM planner places.
constexpr std::uint32_t kBiasAlignment = 8;
// Row shards start 32-aligned, above every home of the window.
constexpr std::uint32_t kShardAlignment = 32;

// Rounds x up to a multiple of `to`, which must be nonzero: round_up(588, 64) is 640, and
// round_up(640, 64) stays 640.
constexpr std::uint64_t round_up(std::uint64_t x, std::uint64_t to) noexcept { return (x + to - 1) / to * to; }

// One in-place add of a bias block into a GEMM output block.
compiler::KernelCommand bias_add_command(const BlockPlacement& output, compiler::TensorId bias, std::uint32_t bytes) {
  // The caller passes rows * columns * 2 bytes of f16 data, so each 32-bit word holds two half
  // values.
  const std::uint32_t words = bytes / 4;
  compiler::KernelCommand c;
  c.inputs = {output.tensor, bias};
  // Total words, the share of each worker and the remainder: for example, 100 words give 16 per
  // worker with 4 left over.
  c.args = {words, words / kAddWorkers, words % kAddWorkers};
  c.key.shape = {output.rows, output.columns};
  c.key.kernel = "add_f16";
  c.key.role = "patch-position-bias";
  // The output block is also the first input, so the kernel writes the sum over the GEMM result in
  // place on that block's tile.
  c.alignment = 4;
  c.worker_count = kAddWorkers;
  c.output = output.tensor;
  c.metadata = {{"label", "patch bias and learned position"},
                {"row_start", std::to_string(output.row_start)},
                {"column_start", std::to_string(output.column_start)}};
  c.tile = output.tile;
  return c;
}

// Where the row shards may start: above every home in the planners' window.
std::uint32_t row_shard_window_start(const Schedule& schedule) {
  // `top` is the highest end of any home allocation starting inside the window. For example, a
  // home ending at 1000 makes the shards start at 1024.
  std::uint64_t top = 0;
  for (const compiler::Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && a.address >= kPlannerWindowStart) top = std::max(top, std::uint64_t{a.address} + a.bytes);
  }
  // With no home in the window, the shards may start at the window's start.
  if (top == 0) return kPlannerWindowStart;
  // Above the window the transition fails with its own message.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(round_up(top, kShardAlignment), 0xFFFFFFE0u));
}

}  // namespace

// Fails if patch_size squared times num_channels overflows or exceeds 0xFFFF. For example, patch
// 14 with 3 channels gives 588 patch values and inner = 640. Rows is batch times sequence length,
// and flattened_rows rejects products above u16.
Result<EncoderSizes, DynError> encoder_sizes(const models::SiglipWeights& weights, const EnvView& env) {
  const models::SiglipVisionConfig& config = weights.config();
  EncoderSizes s;
  s.sequence_length = IPU_TRY(checked_cast<std::uint16_t>(weights.sequence_length()));
  s.batch = IPU_TRY(batch_size(env));
  s.rows = IPU_TRY(flattened_rows(s.batch, s.sequence_length));
  std::uint64_t values = 0;
  if (!checked_mul<std::uint64_t>(config.patch_size, config.patch_size, values) ||
      !checked_mul<std::uint64_t>(values, config.num_channels, values) || values > 0xFFFF)
    return unexpected(DynError(ConversionError{}));
  s.patch_values = values;
  // The inner dimension is padded to a multiple of 64 to match the GEMM's inner block of 64; the
  // cast fails when rounding passes 65535.
  s.inner = IPU_TRY(checked_cast<std::uint16_t>(round_up(values, 64)));
  s.hidden = IPU_TRY(checked_cast<std::uint16_t>(config.hidden_size));
  return s;
}

// Checks that `pixels` holds at least one channel-major image of num_channels planes of image_size
// squared values; any extra values are never read.
Result<PatchMatrixSource, DynError> PatchMatrixSource::over(std::span<const float> pixels,
                                                            const models::SiglipVisionConfig& config) {
  std::uint64_t plane = 0;
  std::uint64_t needed = 0;
  const bool fits = checked_mul<std::uint64_t>(config.image_size, config.image_size, plane) &&
                    checked_mul<std::uint64_t>(plane, config.num_channels, needed);
  // When the product overflows, the message shows "2^64 or more" instead of a number.
  if (!fits || pixels.size() < needed) {
    return unexpected(DynError::format(
        "reference tensor pixel_values holds {} values, fewer than the {} of one image ({} channels of {}x{} pixels)",
        pixels.size(), fits ? fmt::to_string(needed) : std::string("2^64 or more"), config.num_channels,
        config.image_size, config.image_size));
  }
  // A zero patch size would make the divisions below divide by zero, and a patch larger than the
  // image leaves a zero-sized grid.
  if (config.patch_size == 0 || config.image_size < config.patch_size) {
    return unexpected(DynError::format("SigLIP image of {} pixels holds no patch of {} pixels", config.image_size,
                                       config.patch_size));
  }
  PatchMatrixSource s;
  s.pixels_ = pixels;
  s.image_size_ = config.image_size;
  s.patch_size_ = config.patch_size;
  // Integer division drops any partial patch at the right and bottom edges: image 224 with patch
  // 14 gives a 16x16 grid and a sequence of 256.
  s.grid_ = config.image_size / config.patch_size;
  s.sequence_ = s.grid_ * s.grid_;
  s.patch_area_ = config.patch_size * config.patch_size;
  s.values_ = s.patch_area_ * config.num_channels;
  return s;
}

// Maps a GEMM row to a patch and a column to one pixel of that patch; columns past values_ are the
// zero padding up to inner. Worked example with patch 14, grid 16 and image 224: row 17 gives py 1
// and px 1, and column 200 gives channel 1, dy 0 and dx 4. The pixel read is at 1*50176 + 14*224 +
// 18 = 53330.
float PatchMatrixSource::operator()(std::uint16_t row, std::uint16_t column) const noexcept {
  if (column >= values_) return 0.0f;
  // Rows wrap at the sequence length, so every batch entry reads the same first image.
  const std::size_t p = row % sequence_;
  const std::size_t py = p / grid_;
  const std::size_t px = p % grid_;
  const std::size_t channel = column / patch_area_;
  const std::size_t q = column % patch_area_;
  const std::size_t dy = q / patch_size_;
  const std::size_t dx = q % patch_size_;
  return pixels_[channel * image_size_ * image_size_ + (py * patch_size_ + dy) * image_size_ + px * patch_size_ + dx];
}

Result<std::vector<BlockPlacement>, DynError> append_patch_position_bias(Schedule& schedule,
                                                                         std::span<const BlockPlacement> output_blocks) {
  // New tensor ids start one past the largest id already allocated, and at 1 for an empty
  // schedule.
  compiler::TensorId next = 1;
  for (const compiler::Allocation& a : schedule.allocations) next = std::max(next, a.tensor + 1);
  // The phase count before the add phase is appended; it becomes the add phase's operation_id,
  // which is its index.
  const std::uint64_t phases = schedule.phases.size();
  const compiler::AllocationConstraint constraint{kPlannerWindowStart, kPlannerWindowEnd, kBiasAlignment,
                                                  compiler::MemoryPlacement::Low};
  std::vector<BlockPlacement> bias_blocks;
  bias_blocks.reserve(output_blocks.size());
  compiler::ComputePhase phase;
  phase.commands.reserve(output_blocks.size());
  for (const BlockPlacement& output : output_blocks) {
    // One f16 value per element; the checked cast fails when the block exceeds 4 GiB.
    const std::uint32_t bytes = IPU_TRY(checked_cast<std::uint32_t>(std::uint64_t{output.rows} * output.columns * 2));
    const std::uint32_t address =
        IPU_TRY(compiler::find_free_region(schedule.allocations, output.tile, bytes, 0, phases, constraint));
    // The bias block copies the output's tile, rows, columns and offsets, so the host fills it
    // with the same slice of the bias matrix.
    BlockPlacement bias = output;
    bias.tensor = next;
    bias.address = address;
    schedule.allocations.push_back(
        {compiler::AllocationKind::home(), next, 0, phases, address, bytes, output.tile});
    phase.commands.push_back(bias_add_command(output, next, bytes));
    bias_blocks.push_back(bias);
    ++next;
  }
  phase.operation_id = phases;
  schedule.phases.emplace_back(std::move(phase));
  return bias_blocks;
}

// Plans a rows x inner x hidden f16 GEMM with 64-wide inner and column blocks and at most
// row_block rows per row block. Only the patches are a per-invocation input; the weight and bias
// are pushed once.
Result<PatchEmbedding, DynError> append_patch_embedding(const models::SiglipWeights& weights,
                                                        const models::TensorArchive& reference,
                                                        const EncoderSizes& sizes, std::uint16_t row_block,
                                                        HostTensorSet& host) {
  compiler::BlockedGemmSpec spec;
  spec.window_start = kPlannerWindowStart;
  spec.window_end = kPlannerWindowEnd;
  spec.rows = sizes.rows;
  spec.inner = sizes.inner;
  spec.columns = sizes.hidden;
  spec.column_block = 64;
  spec.inner_block = 64;
  spec.max_row_block_rows = row_block;
  spec.tiles = kGraphTiles;
  spec.data_type = compiler::GemmDataType::f16();
  spec.profile_metadata = true;
  compiler::BlockedGemmPlan plan = IPU_TRY(compiler::plan_blocked_gemm(spec));
  Schedule& schedule = plan.schedule;

  const models::F32Values pixels = IPU_TRY(reference.tensor_f32_values("pixel_values"));
  const PatchMatrixSource patches = IPU_TRY(PatchMatrixSource::over(pixels.values(), weights.config()));
  const models::F32Values weight = IPU_TRY(weights.tensor_f32_values("vision_model.embeddings.patch_embedding.weight"));
  const models::F32Values bias = IPU_TRY(weights.tensor_f32_values("vision_model.embeddings.patch_embedding.bias"));
  const models::F32Values position =
      IPU_TRY(weights.tensor_f32_values("vision_model.embeddings.position_embedding.weight"));

  // The patches, per invocation, in the A16 block layout of the GEMM's left
  // operand; the weight, read transposed from the checkpoint's [hidden, K]
  // with zero rows past K, in the weight layout.
  IPU_TRY_VOID(host.push_input(block_binding_typed("patches", sizes.rows, sizes.inner, plan.left_blocks, "f16", 2),
                               blocked_matrix_f16(plan.left_blocks, 1, patches)));
  // When sizes comes from encoder_sizes, patch_values is at most 0xFFFF, so this cast keeps the
  // value whole.
  const auto k = static_cast<std::uint16_t>(sizes.patch_values);
  IPU_TRY_VOID(host.push(block_binding_typed("patch_weight", sizes.inner, sizes.hidden, plan.right_blocks, "f16", 2),
                         blocked_matrix_f16(plan.right_blocks, 4,
                                            LinearWeightSource(weight.values(), sizes.hidden, k,
                                                               LinearWeightSource::Padding::Inner))));
  // The weight blocks stay resident from phase 0 instead of being loaded for each use.
  IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, 0, plan.right_blocks));

  // Must run after the GEMM plan and weight residency, so the bias regions are found around those
  // allocations.
  const std::vector<BlockPlacement> bias_blocks = IPU_TRY(append_patch_position_bias(schedule, plan.output_blocks));
  IPU_TRY_VOID(host.push(block_binding_typed("position_bias", sizes.rows, sizes.hidden, bias_blocks, "f16", 2),
                         blocked_matrix_f16(bias_blocks, 7,
                                            PositionBiasSource(position.values(), bias.values(),
                                                               sizes.sequence_length, sizes.hidden))));
  IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, 0, bias_blocks));

  // Computed only after the bias homes exist, so the shards start above them as well.
  const compiler::RowShardWindow window{row_shard_window_start(schedule), kPlannerWindowEnd, sizes.hidden};
  PatchEmbedding embedding;
  embedding.shards = IPU_TRY(compiler::append_c16_to_a16_row_shards(schedule, plan.output_blocks, window));
  // The patches and raw GEMM output are not needed once the shards hold the result; the weight and
  // bias blocks keep their lifetimes.
  std::vector<compiler::TensorId> ended = compiler::tensor_ids(plan.left_blocks);
  for (const BlockPlacement& b : plan.output_blocks) ended.push_back(b.tensor);
  IPU_TRY_VOID(compiler::end_tensor_lifetimes(schedule, std::span<const compiler::TensorId>(ended)));
  embedding.schedule = std::move(schedule);
  return embedding;
}

}  // namespace ipu::runtime::tool
