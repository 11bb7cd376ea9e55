/*
 * Appends the SigLIP post LayerNorm and the MAP head to a compiler schedule and pushes their
 * checkpoint weights as host tensors. Every linear layer goes through one helper, which appends an
 * FP16 GEMM with 64-column blocks and pushes a row slice of a checkpoint matrix plus its matching
 * bias slice. The MAP head repeats the probe into kProbeRows query rows and takes Q from it. K and
 * V come from the token rows through one stacked projection. After flash attention, the output
 * projection, a LayerNorm and a GeLU MLP follow, closed by a residual add. The two plain entry
 * points wrap the policy versions with a contiguous memory policy over one window.
 */
#include "ipu/runtime/siglip/map_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {
namespace {

using compiler::BlockPlacement;
using compiler::MemoryPolicy;
using compiler::RowShardWindow;
using compiler::Schedule;

// The head's query side: the probe repeated in this many rows, which is also
// the row block of every query-side GEMM and the attention's query block.
constexpr std::uint16_t kProbeRows = 12;

// Every GEMM of the head: FP16 with 64-column output and inner blocks and
// detailed profile data.
compiler::BlockedGemmSpec f16_gemm_spec(std::uint32_t window_start, std::uint32_t window_end, std::uint16_t rows,
                                        std::uint16_t inner, std::uint16_t columns, std::uint16_t row_block,
                                        std::uint16_t tiles) {
  // The 64-column output blocks match the bias width of 64 that the callers pass to push_c16_bias.
  return {.window_start = window_start,
          .window_end = window_end,
          .rows = rows,
          .inner = inner,
          .columns = columns,
          .column_block = 64,
          .inner_block = 64,
          .max_row_block_rows = row_block,
          .tiles = tiles,
          .data_type = compiler::GemmDataType::f16(),
          .profile_metadata = true};
}

// Ends tensor lifetimes; nothing appended afterwards may read the given tensors.
template <class Tensors>
Result<void, DynError> end(Schedule& schedule, const Tensors& tensors) {
  IPU_TRY_VOID(compiler::end_tensor_lifetimes(schedule, tensors));
  return {};
}

// Loads by full checkpoint name, not by a layer-scoped suffix.
Result<models::F32Values, DynError> model_tensor(const models::SiglipWeights& weights, std::string_view name) {
  return IPU_TRY(weights.tensor_f32_values(name));
}

// The head's linears all run in one window and policy with 64-column blocks.
struct HeadContext {
  Schedule& schedule;
  const models::SiglipWeights& weights;
  const MemoryPolicy& policy;
  HostTensorSet& host;
  std::uint16_t tiles = 0;
  std::uint32_t window_start = 0;
  std::uint32_t window_end = 0;
  // The hidden width, which is both the inner dimension and the source width of every linear built
  // through linear().
  std::uint16_t d = 0;

  RowShardWindow shard_window() const { return {window_start, window_end, d}; }

  // source_rows and source_row_offset select a row slice of the checkpoint matrix and its bias;
  // inner and source width are both d.
  Result<std::vector<BlockPlacement>, DynError> linear(std::span<const RowShardPlacement> input, std::uint16_t rows,
                                                       std::uint16_t columns, std::uint16_t source_rows,
                                                       std::uint16_t source_row_offset, std::span<const float> weight,
                                                       std::span<const float> bias, std::string_view stage,
                                                       std::uint16_t row_block) const {
    return append_a16_linear_c16_with_memory_policy(schedule, input, rows, d, columns, d, source_rows,
                                                    source_row_offset, weight, bias, stage, row_block, tiles,
                                                    window_start, window_end, policy, host);
  }

  // The C16 blocks as row shards of their own row blocks; ends the blocks.
  Result<std::vector<RowShardPlacement>, DynError> to_row_shards(std::span<const BlockPlacement> blocks) const {
    // The conversion uses the blocks' own row blocks, so no reblocking is needed; the blocks end
    // after conversion.
    std::vector<RowShardPlacement> shards =
        IPU_TRY(compiler::append_c16_to_a16_row_shards(schedule, blocks, shard_window()));
    IPU_TRY_VOID(end(schedule, blocks));
    return shards;
  }
};

// Q from the probe, K and V from the tokens, and the attention over them;
// returns the attention output as row shards and fills the plan.
Result<std::vector<RowShardPlacement>, DynError> append_map_attention(const HeadContext& c,
                                                                      std::span<const RowShardPlacement> input,
                                                                      std::uint16_t rows, std::uint16_t row_block_rows,
                                                                      compiler::FlashAttentionPlan& plan) {
  const std::uint16_t d = c.d;
  // Twice the hidden width must fit 16 bits, because K and V share one GEMM.
  const std::uint16_t d2 = IPU_TRY(checked_cast<std::uint16_t>(2u * d));
  const models::F32Values probe = IPU_TRY(model_tensor(c.weights, "vision_model.head.probe"));
  std::vector<float> probe_rows;
  probe_rows.reserve(std::size_t{kProbeRows} * probe.size());
  // kProbeRows copies of the probe, one after another; for a probe of 1152 values that is 13824
  // floats.
  for (std::uint16_t r = 0; r < kProbeRows; ++r) probe_rows.insert(probe_rows.end(), probe.values().begin(), probe.values().end());
  // The probe rows live in the resident arena as one row block of kProbeRows rows.
  const std::vector<RowShardPlacement> p = IPU_TRY(append_host_a16_matrix_in_arenas(
      c.schedule, "map.probe", probe_rows, kProbeRows, d, kProbeRows, c.policy.resident, c.host));

  const models::F32Values in_weight = IPU_TRY(model_tensor(c.weights, "vision_model.head.attention.in_proj_weight"));
  const models::F32Values in_bias = IPU_TRY(model_tensor(c.weights, "vision_model.head.attention.in_proj_bias"));
  // Rows 0 to d-1 of the stacked projection give the queries.
  const std::vector<BlockPlacement> query_blocks = IPU_TRY(
      c.linear(p, kProbeRows, d, d, 0, in_weight.values(), in_bias.values(), "map.query", kProbeRows));
  // The probe is read only by the query GEMM.
  IPU_TRY_VOID(end(c.schedule, p));
  const std::vector<RowShardPlacement> q = IPU_TRY(c.to_row_shards(query_blocks));

  // Rows D..3D-1 of the stacked projection: keys, then values.
  const std::vector<BlockPlacement> kv_blocks = IPU_TRY(
      c.linear(input, rows, d2, d2, d, in_weight.values(), in_bias.values(), "map.key_value", row_block_rows));
  std::vector<BlockPlacement> parts[2];
  for (const BlockPlacement& b : kv_blocks) {
    // A block whose start column is at or past d is a value block. For example, with d = 768 and
    // 64-column blocks, start 832 and block 13 become start 64 and block 1.
    const unsigned part = b.column_start >= d ? 1 : 0;
    BlockPlacement rebased = b;
    rebased.column_start = static_cast<std::uint16_t>(b.column_start - part * d);
    rebased.block_column = static_cast<std::uint16_t>(b.block_column - part * d / b.columns);
    parts[part].push_back(rebased);
  }
  const std::vector<RowShardPlacement> k =
      IPU_TRY(compiler::append_c16_to_a16_row_shards(c.schedule, parts[0], c.shard_window()));
  const std::vector<RowShardPlacement> v =
      IPU_TRY(compiler::append_c16_to_a16_row_shards(c.schedule, parts[1], c.shard_window()));
  IPU_TRY_VOID(end(c.schedule, kv_blocks));
  // The token rows are last read by the K/V GEMM, so they end here.
  IPU_TRY_VOID(end(c.schedule, input));

  compiler::FlashAttentionConfig config;
  config.arena_start = c.window_start;
  config.arena_end = c.window_end;
  // A single query set of kProbeRows rows attends over all token rows.
  config.batch = 1;
  config.query_rows = kProbeRows;
  config.key_rows = rows;
  config.hidden_size = d;
  config.heads = IPU_TRY(checked_cast<std::uint16_t>(c.weights.config().num_attention_heads));
  config.query_block_rows = kProbeRows;
  config.key_block_rows = 0;
  config.tiles = c.tiles;
  const std::uint64_t first = c.schedule.phases.size();
  plan = IPU_TRY(compiler::append_flash_attention_from_a16_qkv_in_arenas(c.schedule, q, k, v, config, c.policy.transient));
  log_attention_blocking("map", plan);
  specialize_attention_phases(c.schedule.phases, first, plan);
  // Q, K and V end after attention reads them, before its output is converted.
  IPU_TRY_VOID(end(c.schedule, std::array<std::span<const RowShardPlacement>, 3>{q, k, v}));
  return IPU_TRY(compiler::append_flash_attention_to_a16_row_shards_in_arenas(c.schedule, plan, c.policy.transient));
}

}  // namespace

// ---------------------------------------------------------------------------
// The linear layer

Result<std::vector<BlockPlacement>, DynError> append_a16_linear_c16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input_shards, std::uint16_t rows, std::uint16_t inner,
    std::uint16_t columns, std::uint16_t source_columns, std::uint16_t source_rows, std::uint16_t source_row_offset,
    std::span<const float> weight, std::span<const float> bias, std::string_view stage, std::uint16_t row_block_rows,
    std::uint16_t tiles, std::uint32_t window_start, std::uint32_t window_end, const MemoryPolicy& policy,
    HostTensorSet& host) {
  // The slice is bounds-checked before use. For K/V, the offset is d and the row count is 2d, so
  // the weight needs at least 3d rows and the bias at least 3d entries.
  const std::size_t used_rows = std::size_t{source_row_offset} + source_rows;
  if (weight.size() < used_rows * source_columns || bias.size() < used_rows)
    return unexpected(DynError::format("{} weight or bias is smaller than its declared slice", stage));

  const compiler::BlockedGemmSpec spec = f16_gemm_spec(window_start, window_end, rows, inner, columns, row_block_rows, tiles);
  const compiler::AppendedBlockedGemm gemm = IPU_TRY(compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, {input_shards.begin(), input_shards.end()}, spec, policy));

  // The used rows of the checkpoint matrix, read transposed; zero beyond
  // them and beyond its columns.
  const LinearWeightSource source(weight.subspan(std::size_t{source_row_offset} * source_columns,
                                                 std::size_t{source_rows} * source_columns),
                                  source_rows, source_columns, LinearWeightSource::Padding::Both);
  IPU_TRY_VOID(push_gemm_weight(schedule, host, fmt::format("{}.weight", stage), inner, columns, gemm.right_blocks,
                                spec.data_type, schedule.phases.size(), source));
  // The weight blocks are resident from allocation 0, the schedule's first.
  IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, 0, gemm.right_blocks));

  const std::vector<BlockPlacement> bias_rows =
      IPU_TRY(compiler::append_bias_f16_c16_in_arenas(schedule, gemm.output_blocks, policy.resident));
  // Only the selected bias slice is pushed; columns past its end, up to the padded width, get bias
  // 0.
  IPU_TRY_VOID(siglip_detail::push_c16_bias(schedule, host, fmt::format("{}.bias", stage), bias_rows, 64,
                                            bias.subspan(source_row_offset, source_rows), 0));
  // The caller owns these blocks and ends them after converting them.
  return gemm.output_blocks;
}

// ---------------------------------------------------------------------------
// Post LayerNorm

Result<std::vector<RowShardPlacement>, DynError> append_siglip_post_layer_norm_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input_shards, const models::SiglipWeights& weights,
    const MemoryPolicy& policy, HostTensorSet& host) {
  // A hidden size above 65535 returns the conversion error.
  const std::uint16_t d = IPU_TRY(checked_cast<std::uint16_t>(weights.config().hidden_size));
  if (policy.transient.empty())
    return unexpected(DynError::message("SigLIP post LayerNorm requires a transient memory arena"));
  // Taken before the norm so its affine shards are resident from their allocation.
  const std::uint64_t a = schedule.allocations.size();
  // The window spans every transient arena.
  compiler::AffineLayerNormConfig config{std::numeric_limits<std::uint32_t>::max(), 0, weights.config().layer_norm_eps};
  // The window is folded from a start at the 32-bit maximum and an end at 0. Arenas [100, 200) and
  // [300, 400) give [100, 400), which includes the gap between them.
  for (const compiler::MemoryArena& arena : policy.transient) {
    config.window_start = std::min(config.window_start, arena.base);
    config.window_end = std::max(config.window_end, arena.limit);
  }
  const compiler::AppendedAffineLayerNorm norm =
      IPU_TRY(compiler::append_affine_layer_norm_f16_with_memory_policy(schedule, input_shards, config, policy));
  const models::F32Values scale = IPU_TRY(model_tensor(weights, "vision_model.post_layernorm.weight"));
  const models::F32Values bias = IPU_TRY(model_tensor(weights, "vision_model.post_layernorm.bias"));
  IPU_TRY_VOID(push_named_layer_norm_affine(schedule, host, "post_layernorm.affine", d, norm.affine_shards,
                                            scale.values(), bias.values(), a));
  // The encoder output ends here; only the normalized shards are returned.
  IPU_TRY_VOID(end(schedule, input_shards));
  return norm.output_shards;
}

Result<std::vector<RowShardPlacement>, DynError> append_siglip_post_layer_norm(
    Schedule& schedule, std::span<const RowShardPlacement> input_shards, const models::SiglipWeights& weights,
    std::uint32_t window_start, std::uint32_t window_end, HostTensorSet& host) {
  // The policy is built from the single window.
  const MemoryPolicy policy = MemoryPolicy::contiguous(window_start, window_end);
  return append_siglip_post_layer_norm_with_memory_policy(schedule, input_shards, weights, policy, host);
}

// ---------------------------------------------------------------------------
// MAP head

Result<SiglipMapHead, DynError> append_siglip_map_head_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input_shards, const models::SiglipWeights& weights,
    std::uint16_t rows, std::uint16_t row_block_rows, std::uint16_t tiles, std::uint32_t window_start,
    std::uint32_t window_end, const MemoryPolicy& policy, HostTensorSet& host) {
  const models::SiglipVisionConfig& config = weights.config();
  const std::uint16_t d = IPU_TRY(checked_cast<std::uint16_t>(config.hidden_size));
  // The padded MLP width; above 65535 it returns the conversion error.
  const std::uint16_t ipad = IPU_TRY(checked_cast<std::uint16_t>(siglip_detail::round_up_64(config.intermediate_size)));
  const auto intermediate = static_cast<std::uint16_t>(config.intermediate_size);  // at most ipad
  // Both attention and the GeLU stage allocate from the transient arenas.
  if (policy.transient.empty()) return unexpected(DynError::message("SigLIP MAP head requires a transient memory arena"));
  const HeadContext c{schedule, weights, policy, host, tiles, window_start, window_end, d};

  SiglipMapHead head;
  const std::vector<RowShardPlacement> att = IPU_TRY(append_map_attention(c, input_shards, rows, row_block_rows, head.attention_plan));

  const models::F32Values out_weight = IPU_TRY(model_tensor(weights, "vision_model.head.attention.out_proj.weight"));
  const models::F32Values out_bias = IPU_TRY(model_tensor(weights, "vision_model.head.attention.out_proj.bias"));
  // The attention output is projected as kProbeRows rows through rows 0 to d-1 of the output
  // matrix.
  const std::vector<BlockPlacement> projected = IPU_TRY(
      c.linear(att, kProbeRows, d, d, 0, out_weight.values(), out_bias.values(), "map.attention_output", kProbeRows));
  IPU_TRY_VOID(end(schedule, att));
  // h is both the LayerNorm input and the residual of the closing add, so it lives until the end.
  const std::vector<RowShardPlacement> h = IPU_TRY(c.to_row_shards(projected));

  const std::uint64_t a = schedule.allocations.size();
  const compiler::AppendedAffineLayerNorm norm = IPU_TRY(compiler::append_affine_layer_norm_f16_with_memory_policy(
      schedule, h, {window_start, window_end, config.layer_norm_eps}, policy));
  const models::F32Values norm_scale = IPU_TRY(model_tensor(weights, "vision_model.head.layernorm.weight"));
  const models::F32Values norm_bias = IPU_TRY(model_tensor(weights, "vision_model.head.layernorm.bias"));
  IPU_TRY_VOID(push_named_layer_norm_affine(schedule, host, "map.layernorm", d, norm.affine_shards, norm_scale.values(),
                                            norm_bias.values(), a));

  const models::F32Values fc1 = IPU_TRY(model_tensor(weights, "vision_model.head.mlp.fc1.weight"));
  const models::F32Values fc1_bias = IPU_TRY(model_tensor(weights, "vision_model.head.mlp.fc1.bias"));
  // The GEMM is ipad columns wide while the checkpoint holds intermediate rows; bias columns past
  // intermediate read 0.
  const std::vector<BlockPlacement> up = IPU_TRY(
      c.linear(norm.output_shards, kProbeRows, ipad, intermediate, 0, fc1.values(), fc1_bias.values(), "map.mlp_up", kProbeRows));
  IPU_TRY_VOID(end(schedule, norm.output_shards));
  // The GeLU is applied while converting to A16 blocks in the transient arenas; the up output then
  // ends.
  const std::vector<BlockPlacement> g =
      IPU_TRY(compiler::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, up, policy.transient));
  IPU_TRY_VOID(end(schedule, up));

  // The down GEMM runs over the probe rows as one row block, with ipad inner columns.
  const compiler::BlockedGemmSpec spec = f16_gemm_spec(window_start, window_end, kProbeRows, ipad, d, kProbeRows, tiles);
  const compiler::AppendedBlockedGemm down =
      IPU_TRY(compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, g, spec, policy));
  const models::F32Values fc2 = IPU_TRY(model_tensor(weights, "vision_model.head.mlp.fc2.weight"));
  // fc2 has d rows of intermediate values; the GEMM's inner dimension is the padded ipad.
  IPU_TRY_VOID(push_gemm_weight(schedule, host, "map.mlp_down.weight", ipad, d, down.right_blocks, spec.data_type,
                                schedule.phases.size(),
                                LinearWeightSource(fc2.values(), d, intermediate, LinearWeightSource::Padding::Inner)));
  // As with the other head weights, residency starts at allocation 0.
  IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, 0, down.right_blocks));
  IPU_TRY_VOID(end(schedule, g));
  const std::vector<BlockPlacement> down_bias_rows =
      IPU_TRY(compiler::append_bias_f16_c16_in_arenas(schedule, down.output_blocks, policy.resident));
  const models::F32Values fc2_bias = IPU_TRY(model_tensor(weights, "vision_model.head.mlp.fc2.bias"));
  // The bias width of 64 matches the down GEMM's 64-column output blocks.
  IPU_TRY_VOID(siglip_detail::push_c16_bias(schedule, host, "map.mlp_down.bias", down_bias_rows, 64, fc2_bias.values(), 0));

  const std::vector<RowShardPlacement> m = IPU_TRY(c.to_row_shards(down.output_blocks));
  // The MLP output m is added to h in place, giving the head's output shards.
  head.output_shards = IPU_TRY(compiler::append_add_f16_row_shards_in_place(schedule, m, h));
  IPU_TRY_VOID(end(schedule, h));
  return head;
}

// The policy is built from the single window, as in the post LayerNorm wrapper.
Result<SiglipMapHead, DynError> append_siglip_map_head(Schedule& schedule, std::span<const RowShardPlacement> input_shards,
                                                       const models::SiglipWeights& weights, std::uint16_t rows,
                                                       std::uint16_t row_block_rows, std::uint16_t tiles,
                                                       std::uint32_t window_start, std::uint32_t window_end,
                                                       HostTensorSet& host) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(window_start, window_end);
  return append_siglip_map_head_with_memory_policy(schedule, input_shards, weights, rows, row_block_rows, tiles,
                                                   window_start, window_end, policy, host);
}

}  // namespace ipu::runtime
