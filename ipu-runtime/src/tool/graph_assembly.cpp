/*
 * Assembles SigLIP device graphs for packaging: a graph holding only the post layer norm and MAP
 * head, fed from a reference encoder output, and the tail of an encoder graph that can add the
 * post layer norm and MAP head. Both paths follow the same steps in order. They append the graph
 * pieces, collect the attention plans and consolidate one attention kernel variant, then rename
 * the GEMM row commands and compile the kernel objects. Finally they pack the host data with the
 * schedule and the output bindings. The HostTensorSet filled while appending is consumed by
 * packaging_input, so packaging always comes last.
 */
#include "ipu/runtime/tool/graph_assembly.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "ipu/runtime/tool/output_files.hpp"
#include "ipu/runtime/tool/settings.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::tool {
namespace {

using compiler::FlashAttentionPlan;
using compiler::RowShardPlacement;

// The MAP head pools into this many identical rows: every GEMM row block
// needs at least 12.
constexpr std::uint16_t kMapRows = 12;

// The MLP width padded to whole 64-column blocks; above 65535 the conversion
// failure.
Result<std::uint16_t, DynError> padded_intermediate(std::uint64_t intermediate) {
  // Widths from 65473 to 65535 pass this check but round up to 65536 and fail the checked cast
  // below. For example, 4304 rounds to (4304 + 63) / 64 * 64 = 4352.
  if (intermediate > 0xFFFF) return unexpected(DynError(ConversionError{}));
  return IPU_TRY(checked_cast<std::uint16_t>((intermediate + 63) / 64 * 64));
}

// Names the GEMM row commands of every phase and compiles the kernels the
// graph calls for its attention plans.
Result<std::vector<std::vector<std::uint8_t>>, DynError> compile_graph_kernels(
    compiler::Schedule& schedule, std::span<const FlashAttentionPlan* const> plans,
    const AttentionKernelVariant& variant, const EnvView& env) {
  // Renames the kernels in place over every phase. compile_objects builds its GEMM kernels from
  // these specialized names, so the renaming must come before it.
  specialize_gemm_row_operations(schedule.phases, 0, schedule.phases.size());
  // Stops the build with an error when plans disagree, before compile_objects reaches its own
  // check, which treats a mismatch as a broken invariant.
  const std::vector<AttentionKernelShape> shapes = IPU_TRY(agreeing_attention_shapes(plans));
  return compile_objects(schedule.phases, shapes, variant, env);
}

// The host data and the executable graph: reads the invocation count, packs
// the input, and hands the schedule and the bindings over.
Result<PackagingInput, DynError> packaging_input(compiler::Schedule schedule, HostTensorSet host,
                                                 std::vector<std::vector<std::uint8_t>> objects,
                                                 std::uint32_t invocations,
                                                 std::vector<package::Binding> output_bindings) {
  PackagingInput out;
  out.invocations = invocations;
  // Packing reads the host's input and constant bytes, so it must run before into_parts consumes
  // the host on the next line. The input is repeated once per invocation, followed by the
  // constants.
  out.packed_input = IPU_TRY(pack_input(host, invocations));
  HostTensorSet::Parts parts = std::move(host).into_parts();
  out.graph.schedule = std::move(schedule);
  // The constant tensors become resident bindings, and the per-invocation tensors become input
  // bindings.
  out.graph.resident_bindings = std::move(parts.constant_bindings);
  out.graph.input_bindings = std::move(parts.input_bindings);
  out.graph.output_bindings = std::move(output_bindings);
  out.objects = std::move(objects);
  return out;
}

}  // namespace

Result<std::vector<AttentionKernelShape>, DynError> agreeing_attention_shapes(
    std::span<const FlashAttentionPlan* const> plans) {
  std::vector<AttentionKernelShape> shapes;
  shapes.reserve(plans.size());
  // Each new shape is compared with the first one, so a mismatch reports the first plan's values
  // beside the disagreeing plan's. An empty span returns an empty list.
  for (const FlashAttentionPlan* plan : plans) {
    shapes.push_back(attention_kernel_shape(*plan));
    const AttentionKernelShape& a = shapes.front();
    const AttentionKernelShape& b = shapes.back();
    if (!(a == b)) {
      return unexpected(DynError::format(
          "attention plans need different kernels: head dimension {} and {}, padded head dimension {} and {}, "
          "key block columns {} and {}",
          a.head_dimension, b.head_dimension, a.padded_head_dimension, b.padded_head_dimension, a.key_block_columns,
          b.key_block_columns));
    }
  }
  return shapes;
}

Result<MapOnlyBuild, DynError> build_map_only_graph(const models::SiglipWeights& weights,
                                                    const models::TensorArchive& reference, const EnvView& env) {
  const models::SiglipVisionConfig& config = weights.config();
  // Both sizes must fit in 16 bits, or the checked cast fails the build here.
  const std::uint16_t seq = IPU_TRY(checked_cast<std::uint16_t>(weights.sequence_length()));
  const std::uint16_t hidden = IPU_TRY(checked_cast<std::uint16_t>(config.hidden_size));
  // Picks a row block for an F16 GEMM whose input has seq rows and hidden columns, with 64 in both
  // block-size slots, across kGraphTiles tiles. nullopt means no block fits, and the build stops
  // with that error.
  const std::optional<std::uint16_t> row_block =
      compiler::choose_gemm_row_block_for_shape(seq, hidden, 64, hidden, 64, kGraphTiles, compiler::GemmKind::F16);
  if (!row_block) {
    return unexpected(DynError::format("no GEMM row block fits the MAP head input of {} rows and {} columns", seq,
                                       hidden));
  }
  compiler::Schedule schedule;
  schedule.tiles = kGraphTiles;
  HostTensorSet host;

  // The input is the reference output of the model's last encoder layer.
  if (config.num_hidden_layers == 0) return unexpected(DynError::message("SigLIP model has no encoder layer"));
  const std::vector<float> x = IPU_TRY(reference.tensor_f32(encoder_layer_name(config.num_hidden_layers - 1)));
  // Lays the reference activations out as row shards of the chosen block. The post layer norm then
  // reads those shards.
  const std::vector<RowShardPlacement> shards = IPU_TRY(append_host_a16_matrix(
      schedule, "map.input", x, seq, hidden, *row_block, kPlannerWindowStart, kPlannerWindowEnd, host));
  std::vector<RowShardPlacement> post = IPU_TRY(
      append_siglip_post_layer_norm(schedule, shards, weights, kPlannerWindowStart, kPlannerWindowEnd, host));

  MapOnlyBuild out;
  out.output.hidden = hidden;
  FlashAttentionPlan plan;
  // With post_norm_only the graph stops after the post layer norm and returns all seq rows.
  // Otherwise the MAP head pools them into kMapRows rows.
  if (post_norm_only(env)) {
    // The plan is not part of the graph: it only fixes the attention kernels
    // that are compiled.
    const std::uint16_t heads = IPU_TRY(checked_cast<std::uint16_t>(config.num_attention_heads));
    plan = IPU_TRY(compiler::plan_flash_attention(
        {kPlannerWindowStart, kPlannerWindowEnd, 1, kMapRows, seq, hidden, heads, kMapRows, 0, kGraphTiles}));
    out.output.post_norm_only = true;
    out.output.rows = seq;
    out.output.shards = std::move(post);
  } else {
    SiglipMapHead head = IPU_TRY(append_siglip_map_head(schedule, post, weights, seq, *row_block, kGraphTiles,
                                                        kPlannerWindowStart, kPlannerWindowEnd, host));
    plan = std::move(head.attention_plan);
    out.output.rows = kMapRows;
    out.output.shards = std::move(head.output_shards);
  }
  // With one plan the agreement check always passes. The consolidated variant is the one
  // compile_graph_kernels builds.
  const std::array<const FlashAttentionPlan*, 1> plans{&plan};
  out.attention_variant = IPU_TRY(consolidate_attention_kernel_variants(schedule, plans));
  std::vector<std::vector<std::uint8_t>> objects =
      IPU_TRY(compile_graph_kernels(schedule, plans, out.attention_variant, env));

  const std::uint32_t invocations = IPU_TRY(tool::invocations(env));
  std::vector<package::Binding> outputs;
  // The output name follows the branch taken: post_layernorm for seq rows, or pooler_output for
  // kMapRows rows.
  outputs.push_back(row_shard_binding(out.output.post_norm_only ? "post_layernorm" : "pooler_output",
                                      out.output.rows, hidden, out.output.shards));
  out.packaging =
      IPU_TRY(packaging_input(std::move(schedule), std::move(host), std::move(objects), invocations, std::move(outputs)));
  return out;
}

Result<EncoderBuild, DynError> finish_encoder_graph(EncoderGraph g, const models::SiglipWeights& weights,
                                                    const EnvView& env) {
  const models::SiglipVisionConfig& config = weights.config();
  const EncoderSizes& sizes = g.sizes;
  const std::uint32_t layer_count = g.layers.layer_count;
  const SiglipEncoderLayer& last = g.last_layer;

  EncoderBuild out;
  EncoderOutputs& outputs = out.outputs;
  outputs.rows = sizes.rows;
  outputs.hidden = sizes.hidden;
  outputs.batch = sizes.batch;
  outputs.layer_count = layer_count;
  outputs.intermediate_size = config.intermediate_size;
  // Fails the build when the MLP width cannot be padded within 16 bits.
  outputs.padded_intermediate = IPU_TRY(padded_intermediate(config.intermediate_size));

  // Holds pointers: to the last layer's plan, and in full-model mode to the plan inside head. head
  // stays alive until this function returns.
  std::vector<const FlashAttentionPlan*> plans{&last.attention_plan};
  std::vector<RowShardPlacement> post;
  std::optional<SiglipMapHead> head;
  std::string final_name;
  std::string tail_name;
  outputs.full_model = full_model(env);
  if (outputs.full_model) {
    // Full-model mode appends the post layer norm and MAP head to the last layer. It needs every
    // encoder layer present and a batch of exactly 1.
    if (layer_count != config.num_hidden_layers)
      return unexpected(DynError::message("full-model execution requires every encoder layer"));
    if (sizes.batch != 1) return unexpected(DynError::message("batched MAP-head execution is not implemented"));
    post = IPU_TRY(append_siglip_post_layer_norm_with_memory_policy(g.schedule, last.output_shards, weights, g.policy,
                                                                    g.host));
    head = IPU_TRY(append_siglip_map_head_with_memory_policy(g.schedule, post, weights, sizes.rows, g.row_block,
                                                             kGraphTiles, kPlannerWindowStart, kPlannerWindowEnd,
                                                             g.policy, g.host));
    final_name = "pooler_output";
    outputs.final_rows = kMapRows;
    outputs.final_shards = head->output_shards;
    plans.push_back(&head->attention_plan);
    tail_name = "post_norm_map_head";
  } else {
    // Without the head, the graph's result is the last encoder layer's output, named after that
    // layer.
    final_name = encoder_layer_name(layer_count - 1);
    outputs.final_rows = sizes.rows;
    outputs.final_shards = last.output_shards;
    tail_name = "output";
  }
  out.attention_variant = IPU_TRY(consolidate_attention_kernel_variants(g.schedule, plans));

  const std::uint64_t phases = g.schedule.phases.size();
  // Adds a region for the phases no earlier region covers. For example, regions ending at phase
  // 120 in a 130-phase schedule gain {tail_name, 120, 130}. With no regions, the tail covers
  // phases 0 to the end.
  const std::uint64_t covered = g.profile_regions.empty() ? 0 : g.profile_regions.back().end_phase;
  if (covered < phases) g.profile_regions.push_back({tail_name, covered, phases});

  std::vector<std::vector<std::uint8_t>> objects =
      IPU_TRY(compile_graph_kernels(g.schedule, plans, out.attention_variant, env));

  const std::uint32_t invocations = IPU_TRY(tool::invocations(env));
  std::vector<package::Binding> bindings;
  // The layer_norm2 and mlp_gelu diagnostic outputs are bound only for a single layer at batch 1.
  // The GELU blocks use the padded MLP width.
  if (layer_count == 1 && sizes.batch == 1) {
    bindings.push_back(row_shard_binding("layer_norm2", sizes.rows, sizes.hidden, last.norm2_shards));
    bindings.push_back(
        block_binding_typed("mlp_gelu", sizes.rows, outputs.padded_intermediate, last.gelu_blocks, "f16", 2));
    outputs.diagnostics = EncoderOutputs::Diagnostics{last.norm2_shards, last.gelu_blocks};
  }
  // The post-layernorm boundary is exposed only when the head exists and diagnostic boundaries are
  // requested.
  if (outputs.full_model && diagnostic_boundaries(env)) {
    bindings.push_back(row_shard_binding("post_layernorm", sizes.rows, sizes.hidden, post));
    outputs.post_layernorm_output = true;
  }
  // The final output is always bound, after any diagnostic bindings.
  bindings.push_back(row_shard_binding(final_name, outputs.final_rows, sizes.hidden, outputs.final_shards));

  // The regions are derived before the records are moved out on the next line.
  out.template_regions = template_regions(g.template_records);
  out.template_records = std::move(g.template_records);
  out.profile_regions = std::move(g.profile_regions);
  out.facts = {config.image_size,       config.patch_size,  weights.patch_grid(),
               sizes.batch,             sizes.sequence_length, sizes.rows,
               sizes.inner,             sizes.hidden,       outputs.padded_intermediate,
               g.row_block,             layer_count,        invocations,
               outputs.full_model};
  out.packaging = IPU_TRY(packaging_input(std::move(g.schedule), std::move(g.host), std::move(objects), invocations,
                                          std::move(bindings)));
  return out;
}

}  // namespace ipu::runtime::tool
