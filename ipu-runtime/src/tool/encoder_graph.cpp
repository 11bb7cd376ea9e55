#include "ipu/runtime/tool/encoder_graph.hpp"

#include <string>
#include <utility>

#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/repeated_gemm_rotations.hpp"
#include "ipu/runtime/siglip/residual_fusion.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"
#include "ipu/support/log.hpp"

namespace ipu::runtime::tool {
namespace {

constexpr std::string_view kTarget = "vantor";

struct ScheduleCounts {
  std::uint64_t compute_commands = 0;
  std::uint64_t transfers = 0;
};

ScheduleCounts count_schedule(const compiler::Schedule& schedule) {
  ScheduleCounts counts;
  for (const compiler::Phase& phase : schedule.phases) {
    if (const compiler::ComputePhase* c = phase.compute()) counts.compute_commands += c->commands.size();
    if (const compiler::ExchangePhase* e = phase.exchange()) counts.transfers += e->transfers.size();
  }
  return counts;
}

void log_layer_settings(const compiler::MemoryPolicy& policy, const LayerSettings& s) {
  IPU_INFO(kTarget, "configured encoder tile-memory policy", {"transient", compiler::debug(policy.transient)},
           {"resident", compiler::debug(policy.resident)}, {"weight_storage", std::string(debug_text(s.weight_storage))},
           {"precision", s.precision.debug()}, {"resident_f16_layers", s.resident_f16_layers},
           {"tuning", s.tuning.debug()});
}

void log_layer_state(std::size_t layer, const compiler::Schedule& schedule, const HostTensorSet& host) {
  if (!log::enabled(kTarget, log::Level::Info)) return;
  const ScheduleCounts counts = count_schedule(schedule);
  log::emit(log::Level::Info, kTarget, "accumulated SigLIP compiler state",
            {{"layer", layer},
             {"phases", schedule.phases.size()},
             {"compute_commands", counts.compute_commands},
             {"transfers", counts.transfers},
             {"allocations", schedule.allocations.size()},
             {"host_bindings", host.input_bindings().size()},
             {"host_bytes", host.input_bytes().size()}});
}

// Appends the configured layers to the graph, fusing each closing residual
// add into the next layer's first LayerNorm, and records each layer's
// template shape and profile stages.
Result<void, DynError> append_encoder_layers(EncoderGraph& g, const models::SiglipWeights& weights,
                                             std::vector<compiler::RowShardPlacement> input) {
  const std::uint32_t count = g.layers.layer_count;
  const bool diagnostics = count == 1 && g.sizes.batch == 1;
  std::optional<DeferredResidual> pending;
  std::vector<LayerTemplate> templates;
  templates.reserve(count);
  compiler::Schedule& schedule = g.schedule;
  // Layers of one precision share their shape: their GEMMs keep the tile
  // rotations settled on the first of them, so that the later ones repeat it
  // exactly and share its code as one template. Each run of equal-precision
  // layers settles rotations of its own: a footprint the runs have in
  // common (a linear whose precision the runs share) is planned afresh for
  // the second run's copies.
  for (std::uint32_t i = 0; i < count; ++i) {
    const SiglipEncoderPrecision precision = g.layers.layer_precision(i);
    const std::uint64_t start = schedule.phases.size();
    const bool first_of_run = i == 0 || g.layers.layer_precision(i - 1) != precision;
    if (first_of_run) g.policy.repeated_rotations = std::make_shared<compiler::RepeatedGemmRotations>();
    SiglipEncoderLayer layer = IPU_TRY(append_siglip_encoder_layer_batched_with_precision(
        schedule, input, weights, i, g.sizes.batch, g.sizes.rows, g.sizes.hidden, g.row_block, kGraphTiles, g.policy,
        precision, g.layers.tuning, g.retain_metadata, diagnostics && i + 1 == count, g.host));
    if (first_of_run) {
      std::uint32_t repeats = 0;  // the later layers of this run
      while (i + 1 + repeats < count && g.layers.layer_precision(i + 1 + repeats) == precision) ++repeats;
      g.policy.repeated_rotations->settle(compiler::resident_tile_load(schedule, g.policy), repeats);
    }
    if (pending) IPU_TRY_VOID(fuse_deferred_residual_into_layer_norm(schedule, start, *pending));
    pending.reset();
    if (i + 1 < count) {
      pending = IPU_TRY(defer_terminal_residual_add(schedule));
      if (pending) {
        // The add's exchange and compute phases are gone from the end of the
        // last stage; the next layer's first stage runs the fused add.
        if (layer.profile_stages.empty()) return unexpected(DynError::message("encoder layer has profile stages"));
        layer.profile_stages.back().end_phase -= 2;
      }
    }
    for (const SiglipProfileStage& stage : layer.profile_stages)
      g.profile_regions.push_back({stage.name, stage.start_phase, stage.end_phase});
    input = layer.output_shards;

    const std::uint64_t end = schedule.phases.size();
    specialize_gemm_row_operations(schedule.phases, start, end);
    if (!g.retain_metadata) schedule.discard_profile_metadata(start, end);
    templates.push_back({precision, phase_fingerprints(schedule.phases, start, end), {start, end}});
    log_layer_state(i, schedule, g.host);
    g.last_layer = std::move(layer);
  }
  // The post LayerNorm and the head repeat nothing: their GEMMs turn
  // towards the least-loaded tiles, even where a footprint equals a layer's.
  g.policy.repeated_rotations.reset();
  g.template_records = group_template_records(templates);
  return {};
}

}  // namespace

Result<compiler::MemoryPolicy, DynError> encoder_memory_policy(const EnvView& env) {
  const RegionOrders orders = IPU_TRY(region_orders(env));
  return IPU_TRY(compiler::MemoryPolicy::ipu21(kPolicyStart, kPolicyEnd, orders.resident, orders.transient));
}

Result<std::uint16_t, DynError> encoder_row_block(const EncoderSizes& sizes, const EnvView& env) {
  const std::optional<std::uint16_t> chosen = compiler::choose_gemm_row_block_for_shape(
      sizes.rows, sizes.inner, 64, sizes.hidden, 64, kGraphTiles, compiler::GemmKind::F16);
  if (!chosen) {
    return unexpected(DynError::format("no GEMM row block fits the patch embedding of {} rows, inner {}, {} columns",
                                       sizes.rows, sizes.inner, sizes.hidden));
  }
  return IPU_TRY(row_block_override(env)).value_or(*chosen);
}

Result<EncoderGraph, DynError> build_encoder_graph(const models::SiglipWeights& weights,
                                                   const models::TensorArchive& reference,
                                                   std::optional<ProfileGranularity> profiling, const EnvView& env) {
  EncoderGraph g;
  g.sizes = IPU_TRY(encoder_sizes(weights, env));
  g.policy = IPU_TRY(encoder_memory_policy(env));
  g.row_block = IPU_TRY(encoder_row_block(g.sizes, env));
  PatchEmbedding embedding = IPU_TRY(append_patch_embedding(weights, reference, g.sizes, g.row_block, g.host));
  g.schedule = std::move(embedding.schedule);
  g.profile_regions.push_back({"embedding", 0, g.schedule.phases.size()});

  g.layers = IPU_TRY(layer_settings(weights.config().num_hidden_layers, env));
  log_layer_settings(g.policy, g.layers);
  g.retain_metadata = retain_profile_metadata(env) || (profiling && *profiling != ProfileGranularity::Graph);
  IPU_TRY_VOID(append_encoder_layers(g, weights, std::move(embedding.shards)));
  return g;
}

}  // namespace ipu::runtime::tool
