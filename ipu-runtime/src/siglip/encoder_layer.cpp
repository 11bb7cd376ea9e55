/*
 * Appends one SigLIP encoder layer to a compiler schedule and registers its constant weights,
 * biases and LayerNorm affines as host tensors. The entry function fills a Layer with the call's
 * sizes and tuning and checks them. It then runs five stages in a fixed order: LayerNorm 1 with
 * the fused Q/K/V GEMM, flash attention, the attention output projection, the fused residual add
 * with LayerNorm 2, the MLP up GEMM and GeLU, and finally the MLP down GEMM with the closing
 * residual add. Each stage consumes the previous stage's row shards or blocks and ends the
 * lifetimes of tensors it no longer reads. The phase count taken before each stage gives the
 * result's profile ranges.
 */
#include "ipu/runtime/siglip/encoder_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/runtime/gemm_blocking.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {
namespace {

using compiler::AppendedBlockedGemm;
using compiler::BlockedGemmSpec;
using compiler::BlockPlacement;
using compiler::GemmKind;
using compiler::RowShardWindow;
using siglip_detail::kLogTarget;
using siglip_detail::kWindowEnd;
using siglip_detail::kWindowStart;

// One tile receives at most its 32 KiB exchange window per exchange phase.
// When moving the GeLU blocks from the MLP up GEMM's row blocks to the down
// GEMM's could need more, both GEMMs take one shared row block instead.
constexpr std::uint32_t kExchangeWindowBytes = 0x8000;

// What the stages of one layer share.
struct Layer {
  compiler::Schedule& schedule;
  HostTensorSet& host;
  const models::SiglipWeights& weights;
  const compiler::MemoryPolicy& policy;
  const SiglipEncoderTuning& tuning;
  // Layer number passed to weights.layer_name, so every checkpoint lookup of tensor() is scoped to
  // this layer.
  std::size_t index = 0;
  std::string prefix;  // "encoder_layer_NN"
  // Must be nonzero, and batch times seq must equal rows; check_sizes enforces both.
  std::uint16_t batch = 0;
  // Stays 0 until check_sizes reads the sequence length from the weights; attention uses it as its
  // key rows.
  std::uint16_t seq = 0;
  std::uint16_t rows = 0;
  // The hidden width; check_sizes rejects any value other than the model's hidden size.
  std::uint16_t d = 0;
  // The caller's row block: F8 GEMMs use it as is, and it is the fallback when the tuning sets no
  // GEMM row block.
  std::uint16_t row_block_rows = 0;
  std::uint16_t tiles = 0;
  std::uint16_t rb0 = 0;  // row block of the non-automatic GEMMs
  // Set from tuning.row_gemm_inner_block_columns, or 64 when that is 0; per-GEMM tuning fields
  // override it.
  std::uint16_t rin = 0;  // inner block of the GEMMs that read row shards
  // True only when the tuning asks for automatic row blocks and fixes no gemm_row_block_rows.
  bool automatic = false;  // the builder chooses the QKV and MLP row blocks
  // Forwarded as profile_metadata in every GEMM spec built by gemm_spec.
  bool profile = false;
  // When set, the LayerNorm 2 output and the GeLU blocks keep their lifetimes, because the result
  // exposes them.
  bool diagnostics = false;

  // The index the next allocation will get. Stages read it before appending a norm or GEMM so
  // residency can start at that operation's own allocations.
  std::uint64_t allocations() const { return schedule.allocations.size(); }
  std::uint64_t phases() const { return schedule.phases.size(); }
  std::span<const compiler::MemoryArena> transient() const { return policy.transient; }

  // Resolves the layer-scoped name first, then loads the FP32 values; an error from either step is
  // returned.
  Result<models::F32Values, DynError> tensor(std::string_view suffix) const {
    const std::string name = IPU_TRY(weights.layer_name(index, suffix));
    return IPU_TRY(weights.tensor_f32_values(name));
  }

  // Only the per-GEMM shape varies; the window, row count, tiles and profile flag come from the
  // layer. The chosen row block goes in as max_row_block_rows.
  BlockedGemmSpec gemm_spec(std::uint16_t inner, std::uint16_t columns, std::uint16_t column_block,
                            std::uint16_t inner_block, std::uint16_t max_rows, compiler::GemmDataType type) const {
    return {.window_start = kWindowStart,
            .window_end = kWindowEnd,
            .rows = rows,
            .inner = inner,
            .columns = columns,
            .column_block = column_block,
            .inner_block = inner_block,
            .max_row_block_rows = max_rows,
            .tiles = tiles,
            .data_type = type,
            .profile_metadata = profile};
  }

  // After this, operations appended later must not read these tensors, so each stage calls it only
  // after their last reader.
  template <class Tensors>
  Result<void, DynError> end(const Tensors& tensors) const {
    IPU_TRY_VOID(compiler::end_tensor_lifetimes(schedule, tensors));
    return {};
  }
  template <class Tensors>
  Result<void, DynError> resident_from(std::uint64_t first_allocation, const Tensors& tensors) const {
    IPU_TRY_VOID(compiler::make_tensors_resident_since(schedule, first_allocation, tensors));
    return {};
  }

  // Row shards of the C16 blocks at `shard_rows` rows: the plain transition
  // when that is the GEMM's row block, else a reblocking through the
  // transient arenas.
  Result<std::vector<RowShardPlacement>, DynError> to_row_shards(std::span<const BlockPlacement> blocks,
                                                                 std::uint16_t row_block,
                                                                 std::uint16_t shard_rows) const {
    // Equal heights need no staging, so the plain transition in the shared window is used.
    if (row_block == shard_rows)
      return IPU_TRY(compiler::append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{kWindowStart, kWindowEnd, d}));
    return IPU_TRY(compiler::append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, d, shard_rows, transient()));
  }

  // Pushes a constant bias of the GEMM's output blocks: appends the bias add
  // and pushes the rows, resident from the allocation count before the add.
  Result<void, DynError> bias(std::string_view what, const AppendedBlockedGemm& gemm, std::uint16_t width,
                              std::span<const float> values) const {
    // Taken before the bias add so the bias rows it allocates fall inside the resident range.
    const std::uint64_t a = allocations();
    const std::vector<BlockPlacement> rows_placed =
        IPU_TRY(compiler::append_bias_f16_c16_in_arenas(schedule, gemm.output_blocks, policy.resident));
    // The host tensor name takes the form prefix.what.bias, for example encoder_layer_03.qkv.bias.
    return siglip_detail::push_c16_bias(schedule, host, fmt::format("{}.{}.bias", prefix, what), rows_placed, width,
                                        values, a);
  }

  void stage_event(std::string_view stage) const {
    IPU_INFO(kLogTarget, "planning SigLIP encoder stage", {"stage", stage});
  }
};

void blocking_event(std::string_view operation, std::uint16_t row_block, std::uint16_t output_columns) {
  IPU_INFO(kLogTarget, "selected SigLIP GEMM blocking", {"operation", operation}, {"row_block_rows", row_block},
           {"output_block_columns", output_columns});
}

void placement_event(std::string_view message, std::uint16_t source_rows, std::uint16_t destination_rows) {
  IPU_INFO(kLogTarget, message, {"source_row_block_rows", source_rows},
           {"destination_row_block_rows", destination_rows});
}

// Converts a chooser's empty optional into an error that carries the given message.
template <class T>
Result<T, DynError> required(std::optional<T> value, const char* failure) {
  if (!value) return unexpected(DynError::message(failure));
  return *value;
}

// A 0 in the tuning means unset: either(0, 64) is 64, while either(32, 64) is 32.
std::uint16_t either(std::uint16_t value, std::uint16_t fallback) { return value != 0 ? value : fallback; }

// LayerNorm 1, the fused Q/K/V GEMM with its bias, and the three row-shard
// lists Q, K, V.
Result<std::array<std::vector<RowShardPlacement>, 3>, DynError> append_norm1_qkv(Layer& l,
                                                                                  std::span<const RowShardPlacement> input,
                                                                                  const SiglipLinearPrecision& precision) {
  const std::uint16_t d = l.d;
  // 3D must fit 16 bits: D = 1152 gives 3456, while any D above 21845 returns the conversion
  // error.
  const std::uint16_t d3 = IPU_TRY(checked_cast<std::uint16_t>(3u * d));
  const std::uint16_t qkv_in = either(l.tuning.qkv_inner_block_columns, l.rin);

  // Counts allocations before LayerNorm 1, so its affine shards are resident from their own
  // allocation.
  std::uint64_t a = l.allocations();
  const compiler::AppendedAffineLayerNorm ln1 = IPU_TRY(compiler::append_affine_layer_norm_f16_with_memory_policy(
      l.schedule, input, {kWindowStart, kWindowEnd, l.weights.config().layer_norm_eps}, l.policy));
  IPU_TRY_VOID(push_layer_norm_affine(l.schedule, l.host, l.weights, l.index, "layer_norm1", d, ln1.affine_shards, a));

  const models::F32Values q = IPU_TRY(l.tensor("self_attn.q_proj.weight"));
  const models::F32Values k = IPU_TRY(l.tensor("self_attn.k_proj.weight"));
  const models::F32Values v = IPU_TRY(l.tensor("self_attn.v_proj.weight"));
  const std::array<std::span<const float>, 3> qkv{q.values(), k.values(), v.values()};
  // One data type is chosen for the three matrices together, since they share one GEMM.
  const compiler::GemmDataType dt = precision.gemm_data_type(std::span<const std::span<const float>>(qkv));

  // F8 keeps the caller's row block; every other kind is replaced inside the branch below.
  std::uint16_t rb = l.row_block_rows;
  std::uint16_t capacity = 0;
  if (dt.kind != GemmKind::F8) {
    if (l.policy.transient.empty())
      return unexpected(DynError::message("SigLIP encoder requires a transient memory arena"));
    // The FP16 rows of the Q/K/V output that fit the preferred arena. D is
    // tested before it divides.
    const compiler::MemoryArena& preferred = l.policy.transient.front();
    // Rows of D two-byte values that fit the first transient arena. For example, a 0x20000-byte
    // arena with D = 1152 gives 131072 / 2304 = 56 rows.
    const std::uint32_t fitting = d == 0 ? 0 : (preferred.limit - preferred.base) / (2u * d);
    // A count above 65535 is rejected rather than narrowed into the 16-bit capacity.
    if (d == 0 || fitting > 0xFFFF)
      return unexpected(DynError::message("preferred transient arena cannot hold one QKV row"));
    capacity = static_cast<std::uint16_t>(fitting);
    rb = l.rb0;
    // The first automatic choice assumes 64-column output blocks, because the output block width
    // is not yet known.
    if (l.automatic) {
      rb = IPU_TRY(required(compiler::choose_gemm_row_block_for_shape_max_rows(l.rows, d, qkv_in, d3, 64, l.tiles,
                                                                               dt.kind, capacity),
                            "QKV GEMM has no row blocking whose output fits the preferred transient arena"));
    }
  }
  // Tuning overrides apply in order: the QKV-specific width, then the general GEMM width, and then
  // the chooser's own pick.
  const std::uint16_t oc = IPU_TRY(choose_gemm_output_block_columns(
      l.rows, rb, qkv_in, d3, l.tiles, dt, either(l.tuning.qkv_output_block_columns, l.tuning.gemm_output_block_columns)));
  // Second pass: the row block is chosen again for the output width just selected, under the same
  // arena capacity.
  if (l.automatic && dt.kind != GemmKind::F8) {
    rb = IPU_TRY(required(
        compiler::choose_gemm_row_block_for_shape_max_rows(l.rows, d, qkv_in, d3, oc, l.tiles, dt.kind, capacity),
        "QKV GEMM has no row blocking for its selected output blocks"));
  }
  blocking_event("qkv", rb, oc);

  // Reset so that the weight blocks become resident from the GEMM's first allocation.
  a = l.allocations();
  // The phase index where the GEMM starts, passed to push_gemm_weight.
  const std::uint64_t first = l.phases();
  const AppendedBlockedGemm gemm = IPU_TRY(compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      l.schedule, ln1.output_shards, l.gemm_spec(d, d3, oc, qkv_in, rb, dt), l.policy));
  // All three checkpoint matrices are pushed as the one weight of a D x 3D GEMM, named
  // prefix.qkv.weight.
  IPU_TRY_VOID(push_gemm_weight(l.schedule, l.host, fmt::format("{}.qkv.weight", l.prefix), d, d3, gemm.right_blocks,
                                dt, first, QkvWeightSource(qkv, d)));
  IPU_TRY_VOID(l.resident_from(a, gemm.right_blocks));
  // LayerNorm 1's output is read only by this GEMM.
  IPU_TRY_VOID(l.end(ln1.output_shards));

  {
    const models::F32Values qb = IPU_TRY(l.tensor("self_attn.q_proj.bias"));
    const models::F32Values kb = IPU_TRY(l.tensor("self_attn.k_proj.bias"));
    const models::F32Values vb = IPU_TRY(l.tensor("self_attn.v_proj.bias"));
    // Each bias fills its D columns; a shorter one reads 0 past its end.
    std::vector<float> biases(std::size_t{3} * d, 0.0f);
    // part is the offset in D columns. With D = 4, K's bias fills columns 4 to 7, and entries
    // beyond D are never copied.
    for (std::size_t part = 0; const models::F32Values* b : {&qb, &kb, &vb}) {
      std::copy_n(b->values().begin(), std::min<std::size_t>(b->size(), d), biases.begin() + part++ * d);
    }
    // The bias width is the output block width oc, which matches the blocks it is added to.
    IPU_TRY_VOID(l.bias("qkv", gemm, oc, biases));
  }

  // One shard height for Q, K and V, so that three copies fit at once.
  const std::uint16_t preferred = l.tuning.automatic_gemm_row_blocks ? rb : l.row_block_rows;
  // The chooser must fit three copies in the transient arenas at once, because Q, K and V are all
  // live together in attention.
  const std::uint16_t dst =
      IPU_TRY(required(compiler::choose_row_shard_rows_for_copies_in_arenas(l.schedule, l.rows, d, preferred, 3,
                                                                            l.transient()),
                       "QKV has no feasible shared A16 row-shard placement"));
  placement_event("selected shared QKV row-shard placement", rb, dst);

  std::array<std::vector<RowShardPlacement>, 3> parts;
  for (unsigned i = 0; i < 3; ++i) {
    // The output blocks of columns [iD, (i + 1)D), rebased to the part.
    std::vector<BlockPlacement> blocks;
    for (const BlockPlacement& b : gemm.output_blocks) {
      // A block goes to the part that holds its start column.
      if (b.column_start < i * d || b.column_start >= (i + 1) * d) continue;
      BlockPlacement part = b;
      part.column_start = static_cast<std::uint16_t>(b.column_start - i * d);
      // Block indices are rebased by whole parts. For example, with D = 1152, 64-column blocks and
      // i = 1, the shift is 1152 / 64 = 18, so block 20 becomes 2.
      part.block_column = static_cast<std::uint16_t>(b.block_column - i * d / b.columns);
      blocks.push_back(part);
    }
    parts[i] = IPU_TRY(l.to_row_shards(blocks, rb, dst));
  }
  // The QKV output is ended only after all three parts have been converted from it.
  IPU_TRY_VOID(l.end(gemm.output_blocks));
  return parts;
}

// Flash attention from Q, K and V to its A16 output row shards.
Result<std::vector<RowShardPlacement>, DynError> append_attention(Layer& l,
                                                                  const std::array<std::vector<RowShardPlacement>, 3>& qkv,
                                                                  compiler::FlashAttentionPlan& plan) {
  // A head count above 65535 returns the conversion error.
  const std::uint16_t heads = IPU_TRY(checked_cast<std::uint16_t>(l.weights.config().num_attention_heads));
  compiler::FlashAttentionConfig config;
  config.arena_start = kWindowStart;
  config.arena_end = kWindowEnd;
  config.batch = l.batch;
  config.query_rows = 0;
  // Attention runs over each sequence of the batch, so keys span seq rows instead of the full row
  // count.
  config.key_rows = l.seq;
  config.hidden_size = l.d;
  config.heads = heads;
  config.query_block_rows = l.tuning.attention_query_block_rows;
  config.key_block_rows = l.tuning.attention_key_block_rows;
  config.tiles = l.tiles;
  // Phases appended from here on belong to attention; specialize_attention_phases receives this
  // start index.
  const std::uint64_t first = l.phases();
  plan = IPU_TRY(
      compiler::append_flash_attention_from_a16_qkv_in_arenas(l.schedule, qkv[0], qkv[1], qkv[2], config, l.transient()));
  log_attention_blocking("encoder", plan);
  specialize_attention_phases(l.schedule.phases, first, plan);
  // Q, K and V end once attention has read them, before the output conversion allocates.
  IPU_TRY_VOID(l.end(qkv));
  return IPU_TRY(compiler::append_flash_attention_to_a16_row_shards_in_arenas(l.schedule, plan, l.transient()));
}

// The attention output projection and its bias; returns the projection as
// row shards (h) and the attention residual (res) at the same shard height.
struct ProjectedAttention {
  std::vector<RowShardPlacement> h;
  std::vector<RowShardPlacement> residual;
};
Result<ProjectedAttention, DynError> append_attention_output(Layer& l, std::span<const RowShardPlacement> input,
                                                             const std::vector<RowShardPlacement>& att,
                                                             const SiglipLinearPrecision& precision) {
  const std::uint16_t d = l.d;
  const models::F32Values w = IPU_TRY(l.tensor("self_attn.out_proj.weight"));
  const compiler::GemmDataType dt = precision.gemm_data_type(w.values());
  const std::uint16_t in = either(l.tuning.attention_output_inner_block_columns, l.rin);
  // This GEMM has no automatic choice: F8 uses the caller's row block and every other kind uses
  // rb0.
  const std::uint16_t rb = dt.kind == GemmKind::F8 ? l.row_block_rows : l.rb0;
  const std::uint16_t oc = IPU_TRY(choose_gemm_output_block_columns(
      l.rows, rb, in, d, l.tiles, dt,
      either(l.tuning.attention_output_block_columns, l.tuning.gemm_output_block_columns)));

  const std::uint64_t a = l.allocations();
  const std::uint64_t first = l.phases();
  const AppendedBlockedGemm gemm = IPU_TRY(compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      l.schedule, att, l.gemm_spec(d, d, oc, in, rb, dt), l.policy));
  IPU_TRY_VOID(push_gemm_weight(l.schedule, l.host, fmt::format("{}.attention_output.weight", l.prefix), d, d,
                                gemm.right_blocks, dt, first, LinearWeightSource(w.values(), d, d)));
  IPU_TRY_VOID(l.resident_from(a, gemm.right_blocks));
  // The attention output is ended after its only reader, the projection GEMM.
  IPU_TRY_VOID(l.end(att));
  {
    const models::F32Values b = IPU_TRY(l.tensor("self_attn.out_proj.bias"));
    IPU_TRY_VOID(l.bias("attention_output", gemm, oc, b.values()));
  }

  // The residual and the projection meet in the fused LayerNorm 2, shard by
  // shard on one tile: one height that fits both copies.
  std::uint16_t source_rows = 1;
  for (const RowShardPlacement& s : input) source_rows = std::max(source_rows, s.rows);
  // Two copies (residual and projection) must fit, because LayerNorm 2 pairs them shard by shard.
  const std::uint16_t shard_rows = IPU_TRY(
      required(compiler::choose_row_shard_rows_for_copies_in_arenas(l.schedule, l.rows, d, source_rows, 2, l.transient()),
               "attention residual has no feasible row-shard placement"));
  ProjectedAttention out;
  // When the height changes, the residual is reblocked and the original input is ended. Otherwise
  // the input shards themselves become the residual, and LayerNorm 2's stage ends them.
  if (shard_rows != source_rows) {
    out.residual =
        IPU_TRY(compiler::append_a16_to_a16_row_shards_reblocked_in_arenas(l.schedule, input, shard_rows, l.transient()));
    IPU_TRY_VOID(l.end(input));
  } else {
    out.residual.assign(input.begin(), input.end());
  }
  placement_event("selected attention residual row-shard placement", source_rows, shard_rows);
  // The projection is converted to the same height, so both share one shard layout.
  out.h = IPU_TRY(l.to_row_shards(gemm.output_blocks, rb, shard_rows));
  IPU_TRY_VOID(l.end(gemm.output_blocks));
  return out;
}

// What the MLP up stage leaves for the down stage.
struct MlpUp {
  // The LayerNorm 2 output, returned in the result as norm2_shards.
  std::vector<RowShardPlacement> norm2;
  // The down GEMM's A16 input; the up stage checks they are non-empty and share one column width.
  std::vector<BlockPlacement> gelu;
  std::uint16_t ipad = 0;  // the intermediate size rounded up to 64
  // Loaded here because its data type is chosen together with the up GEMM's; the down stage reads
  // its values for the weight.
  std::optional<models::F32Values> fc2;
  // Chosen here together with the up row block, so the GeLU reblocking cost can be judged.
  std::uint16_t down_row_block = 0;
  compiler::GemmDataType down_type;
};

// The residual add fused with LayerNorm 2 (h += res), the MLP up GEMM with
// its bias and the GeLU, with the MLP row blocks chosen together.
Result<MlpUp, DynError> append_norm2_mlp_up(Layer& l, ProjectedAttention& projected,
                                            const SiglipEncoderPrecision& precision) {
  const std::uint16_t d = l.d;
  std::uint64_t a = l.allocations();
  const compiler::AppendedAffineLayerNorm ln2 = IPU_TRY(compiler::append_add_affine_layer_norm_f16_with_memory_policy(
      l.schedule, projected.h, projected.residual, {kWindowStart, kWindowEnd, l.weights.config().layer_norm_eps},
      l.policy));
  // Only the residual ends here: h, which the fused add updated, is still the residual for the
  // down stage.
  IPU_TRY_VOID(l.end(projected.residual));
  IPU_TRY_VOID(push_layer_norm_affine(l.schedule, l.host, l.weights, l.index, "layer_norm2", d, ln2.affine_shards, a));

  MlpUp out;
  // The intermediate size padded to 64. For example, 4304 gives 4352, and a padded size above
  // 65535 returns the conversion error.
  out.ipad = IPU_TRY(checked_cast<std::uint16_t>(siglip_detail::round_up_64(l.weights.config().intermediate_size)));
  const std::uint16_t ipad = out.ipad;
  const models::F32Values fc1 = IPU_TRY(l.tensor("mlp.fc1.weight"));
  out.fc2.emplace(IPU_TRY(l.tensor("mlp.fc2.weight")));
  const compiler::GemmDataType dtu = precision.mlp_up.gemm_data_type(fc1.values());
  const compiler::GemmDataType dtd = precision.mlp_down.gemm_data_type(out.fc2->values());
  const std::uint16_t upin = either(l.tuning.mlp_up_inner_block_columns, l.rin);
  // Automatic choice is skipped for F8 up GEMMs, which keep the caller's row block.
  const bool choose = l.automatic && dtu.kind != GemmKind::F8;

  std::uint16_t rbu = dtu.kind == GemmKind::F8 ? l.row_block_rows : l.rb0;
  if (choose) {
    // First guess with 64-column output blocks, used only to pick the output width.
    rbu = IPU_TRY(required(compiler::choose_gemm_row_block_for(l.rows, upin, ipad, 64, l.tiles, dtu.kind),
                           "MLP-up GEMM shape has no feasible row blocking"));
  }
  const std::uint16_t ocu = IPU_TRY(choose_gemm_output_block_columns(
      l.rows, rbu, upin, ipad, l.tiles, dtu, either(l.tuning.mlp_up_output_block_columns, l.tuning.gemm_output_block_columns)));
  // rb0 serves as the default for every data type; F8 with automatic blocking revisits it after
  // the GeLU.
  std::uint16_t rbd = l.rb0;
  if (choose) {
    // The up row block is chosen again for the selected width. The down GEMM's inner block is that
    // same width, because the GeLU blocks keep it.
    rbu = IPU_TRY(required(compiler::choose_gemm_row_block_for_shape(l.rows, d, upin, ipad, ocu, l.tiles, dtu.kind),
                           "MLP-up GEMM has no row blocking for its selected output blocks"));
    rbd = IPU_TRY(required(compiler::choose_gemm_row_block_for_shape(l.rows, ipad, ocu, d, 64, l.tiles, dtd.kind),
                           "MLP-down GEMM shape has no feasible row blocking"));
    // The GeLU blocks move from the up GEMM's row blocks to the down GEMM's;
    // when that needs more than one exchange window per phase, both GEMMs
    // take one row block.
    if (a16_reblock_staging_upper_bound(l.rows, rbu, rbd, ocu, ipad, l.tiles) > kExchangeWindowBytes) {
      // Taken only when the staging bound exceeds one 32 KiB exchange window.
      const std::uint16_t shared = IPU_TRY(required(
          choose_shared_gemm_row_block(l.rows, l.tiles, d, upin, ipad, ocu, dtu, ipad, ocu, d, dtd),
          "MLP GEMMs have no feasible shared row blocking"));
      rbu = shared;
      rbd = shared;
    }
  }
  blocking_event("mlp_up", rbu, ocu);

  a = l.allocations();
  const std::uint64_t first = l.phases();
  const AppendedBlockedGemm up = IPU_TRY(compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      l.schedule, ln2.output_shards, l.gemm_spec(d, ipad, ocu, upin, rbu, dtu), l.policy));
  // The unchecked narrowing fits: ipad passed the checked cast and is at least this size.
  const auto intermediate = static_cast<std::uint16_t>(l.weights.config().intermediate_size);  // at most ipad
  // The checkpoint matrix has intermediate rows of D values, while the GEMM's output runs to the
  // padded ipad columns.
  IPU_TRY_VOID(push_gemm_weight(l.schedule, l.host, fmt::format("{}.mlp_up.weight", l.prefix), d, ipad,
                                up.right_blocks, dtu, first,
                                LinearWeightSource(fc1.values(), intermediate, d, LinearWeightSource::Padding::Output)));
  IPU_TRY_VOID(l.resident_from(a, up.right_blocks));
  // In diagnostics mode the LayerNorm 2 output outlives the GEMM so the result can expose it.
  if (!l.diagnostics) IPU_TRY_VOID(l.end(ln2.output_shards));
  {
    const models::F32Values b = IPU_TRY(l.tensor("mlp.fc1.bias"));
    IPU_TRY_VOID(l.bias("mlp_up", up, ocu, b.values()));
  }

  out.norm2 = ln2.output_shards;
  // The GeLU is applied while converting the C16 output blocks to A16 blocks in the transient
  // arenas.
  out.gelu = IPU_TRY(compiler::append_c16_to_a16_blocks_gelu_f16_in_arenas(l.schedule, up.output_blocks, l.transient()));
  if (out.gelu.empty()) return unexpected(DynError::message("MLP GeLU produced no input blocks"));
  // The down GEMM reads these blocks directly, so their width becomes its inner block.
  const std::uint16_t gw = out.gelu.front().columns;
  if (std::any_of(out.gelu.begin(), out.gelu.end(), [gw](const BlockPlacement& b) { return b.columns != gw; }))
    return unexpected(DynError::message("MLP GeLU blocks have inconsistent column widths"));
  // F8 up GEMMs skipped the joint choice, so the down row block is chosen now, with the real GeLU
  // width.
  if (l.automatic && dtu.kind == GemmKind::F8) {
    rbd = IPU_TRY(required(compiler::choose_gemm_row_block_for_shape(l.rows, ipad, gw, d, 64, l.tiles, dtd.kind),
                           "MLP-down GEMM shape has no feasible row blocking"));
  }
  IPU_INFO(kLogTarget, "selected SigLIP GEMM blocking", {"operation", "mlp_down"}, {"row_block_rows", rbd},
           {"inner_block_columns", gw});
  // The up output is no longer needed once the GeLU has produced its blocks.
  IPU_TRY_VOID(l.end(up.output_blocks));
  out.down_row_block = rbd;
  out.down_type = dtd;
  return out;
}

// The MLP down GEMM with its bias and the closing residual add (m += h);
// returns the layer output.
Result<std::vector<RowShardPlacement>, DynError> append_mlp_down(Layer& l, const MlpUp& mlp,
                                                                 const std::vector<RowShardPlacement>& h) {
  const std::uint16_t d = l.d;
  const std::uint16_t ipad = mlp.ipad;
  // front() is valid because the up stage returns an error on empty GeLU output.
  const std::uint16_t gw = mlp.gelu.front().columns;
  const std::uint16_t ocd = IPU_TRY(choose_gemm_output_block_columns(
      l.rows, mlp.down_row_block, gw, d, l.tiles, mlp.down_type,
      either(l.tuning.mlp_down_output_block_columns, l.tuning.gemm_output_block_columns)));
  std::uint64_t a = l.allocations();
  const std::uint64_t first = l.phases();
  // The input is the GeLU blocks themselves, with no row-shard conversion first.
  const AppendedBlockedGemm down = IPU_TRY(compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      l.schedule, mlp.gelu, l.gemm_spec(ipad, d, ocd, gw, mlp.down_row_block, mlp.down_type), l.policy));
  const auto intermediate = static_cast<std::uint16_t>(l.weights.config().intermediate_size);
  IPU_TRY_VOID(push_gemm_weight(l.schedule, l.host, fmt::format("{}.mlp_down.weight", l.prefix), ipad, d,
                                down.right_blocks, mlp.down_type, first,
                                LinearWeightSource(mlp.fc2->values(), d, intermediate, LinearWeightSource::Padding::Inner)));
  IPU_TRY_VOID(l.resident_from(a, down.right_blocks));
  // In diagnostics mode the GeLU blocks stay alive for the result's gelu_blocks.
  if (!l.diagnostics) IPU_TRY_VOID(l.end(mlp.gelu));
  {
    const models::F32Values b = IPU_TRY(l.tensor("mlp.fc2.bias"));
    IPU_TRY_VOID(l.bias("mlp_down", down, ocd, b.values()));
  }

  if (h.empty()) return unexpected(DynError::message("attention residual has no row shards"));
  std::uint16_t h_rows = 0;
  // The down output is converted at the tallest residual shard height, so the in-place add can
  // pair shards with h.
  for (const RowShardPlacement& s : h) h_rows = std::max(h_rows, s.rows);
  const std::vector<RowShardPlacement> m = IPU_TRY(l.to_row_shards(down.output_blocks, mlp.down_row_block, h_rows));
  IPU_TRY_VOID(l.end(down.output_blocks));
  // The addition is appended in place and produces the layer's output shards.
  std::vector<RowShardPlacement> out = IPU_TRY(compiler::append_add_f16_row_shards_in_place(l.schedule, m, h));
  IPU_TRY_VOID(l.end(h));
  return out;
}

// The checked sizes of the call.
Result<void, DynError> check_sizes(Layer& l, std::uint16_t columns) {
  // A sequence length above 65535 returns the conversion error.
  l.seq = IPU_TRY(checked_cast<std::uint16_t>(l.weights.sequence_length()));
  // The product is taken in 32 bits, so it cannot wrap. For example, batch 2 with seq 729 requires
  // rows = 1458.
  if (l.batch == 0 || std::uint32_t{l.batch} * l.seq != l.rows)
    return unexpected(DynError::message("SigLIP encoder rows must equal batch size times sequence length"));
  // The weight sources read D x D matrices: a different width would read
  // outside the checkpoint's.
  if (columns != l.weights.config().hidden_size) {
    return unexpected(DynError::format("SigLIP encoder columns {} differ from the model hidden size {}", columns,
                                       l.weights.config().hidden_size));
  }
  return {};
}

}  // namespace

Result<SiglipEncoderLayer, DynError> append_siglip_encoder_layer_batched_with_precision(
    compiler::Schedule& schedule, std::span<const RowShardPlacement> input_shards, const models::SiglipWeights& weights,
    std::size_t layer, std::uint16_t batch, std::uint16_t rows, std::uint16_t columns, std::uint16_t row_block_rows,
    std::uint16_t tiles, const compiler::MemoryPolicy& policy, const SiglipEncoderPrecision& precision,
    const SiglipEncoderTuning& tuning, bool profile, bool diagnostics, HostTensorSet& host) {
  // An invalid memory policy fails before anything is appended.
  IPU_TRY_VOID(policy.validate());
  const log::Span span(log::Level::Info, kLogTarget, "siglip_encoder_layer", {{"layer", layer}});

  // seq starts at 0 and is filled by check_sizes before any stage runs.
  Layer l{.schedule = schedule,
          .host = host,
          .weights = weights,
          .policy = policy,
          .tuning = tuning,
          .index = layer,
          .prefix = fmt::format("encoder_layer_{:02}", layer),
          .batch = batch,
          .seq = 0,
          .rows = rows,
          .d = columns,
          .row_block_rows = row_block_rows,
          .tiles = tiles,
          .rb0 = either(tuning.gemm_row_block_rows, row_block_rows),
          .rin = either(tuning.row_gemm_inner_block_columns, 64),
          .automatic = tuning.automatic_gemm_row_blocks && tuning.gemm_row_block_rows == 0,
          .profile = profile,
          .diagnostics = diagnostics};
  IPU_TRY_VOID(check_sizes(l, columns));

  // Six phase marks bound five stages: stage i covers phases s[i] up to s[i + 1].
  std::array<std::size_t, 6> s{};
  s[0] = l.phases();
  l.stage_event("norm1_qkv");
  const auto qkv = IPU_TRY(append_norm1_qkv(l, input_shards, precision.qkv));

  l.stage_event("attention");
  s[1] = l.phases();
  // Created before attention so the stage can write the plan straight into the result.
  SiglipEncoderLayer result;
  const std::vector<RowShardPlacement> att = IPU_TRY(append_attention(l, qkv, result.attention_plan));

  l.stage_event("attention_output");
  s[2] = l.phases();
  // The layer input is passed again as the attention residual; LayerNorm 1 read it without ending
  // it.
  ProjectedAttention projected = IPU_TRY(append_attention_output(l, input_shards, att, precision.attention_output));

  l.stage_event("norm2_mlp");
  s[3] = l.phases();
  MlpUp mlp = IPU_TRY(append_norm2_mlp_up(l, projected, precision));

  // No stage event is logged here; the down stage is still timed, from s[4] to s[5].
  s[4] = l.phases();
  result.output_shards = IPU_TRY(append_mlp_down(l, mlp, projected.h));
  IPU_INFO(kLogTarget, "planned SigLIP encoder layer", {"stage", "complete"});
  s[5] = l.phases();

  // These are only meaningful in diagnostics mode; otherwise the stages have already ended their
  // lifetimes.
  result.norm2_shards = std::move(mlp.norm2);
  result.gelu_blocks = std::move(mlp.gelu);
  constexpr std::array<std::string_view, 5> kStages = {"norm1_qkv", "attention", "attention_output", "norm2_mlp_up",
                                                       "mlp_down"};
  // Each profile entry is named prefix.stage, for example encoder_layer_00.attention, and spans
  // phases [s[i], s[i + 1]).
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    result.profile_stages.push_back({fmt::format("{}.{}", l.prefix, kStages[i]), s[i], s[i + 1]});
  }
  return result;
}

}  // namespace ipu::runtime
