// The tool's graphs up to packaging, in both modes: the schedule, the kernel
// objects it calls, its host bindings and the packed input, and what the
// verification of the device's outputs needs to know about them.
//
// MAP-head-only mode: the last encoder layer's reference output becomes a
// per-invocation input of the post LayerNorm and the MAP head (or of the post
// LayerNorm alone), all placed in the fixed window [0x88000, 0xE8000).
//
// Encoder mode: the encoder graph (encoder_graph.hpp), then the post
// LayerNorm and the MAP head for the full model, the one attention kernel
// family of the graph, the tail profile region and the kernel objects.
//
// In both modes the per-invocation outputs are, in order: "layer_norm2" and
// "mlp_gelu" (encoder mode with one layer and one image), "post_layernorm"
// (full model with IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES), then the final output.
// The packed input is the inputs' bytes once per invocation, then the
// constants' bytes once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/runtime/tool/encoder_graph.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"
#include "ipu/runtime/tool/template_records.hpp"
#include "ipu/runtime/tool/verify.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

// What packaging, the output files and the device run take from a graph.
struct PackagingInput {
  // The schedule; no initial buffers or diagnostic bindings; the constants
  // as resident bindings, the inputs and the outputs in push / output order.
  ExecutableGraph graph;
  std::vector<std::vector<std::uint8_t>> objects;  // kernel object contents, link order
  std::vector<std::uint8_t> packed_input;          // the device run's input bytes
  std::uint32_t invocations = 1;                   // IPU_SIGLIP_INVOCATIONS, unchecked (packaging rejects 0)
};

// The MAP-head-only graph.
struct MapOnlyBuild {
  PackagingInput packaging;
  MapOutput output;  // for verify_map_only
  AttentionKernelVariant attention_variant;
};

// Builds the MAP-head-only graph: reads the reference "encoder_layer_NN" of
// the model's last layer as input, IPU_SIGLIP_POST_NORM_ONLY, compiles the
// kernels (POPLAR_SDK_ENABLED) and reads IPU_SIGLIP_INVOCATIONS. Every error
// is returned: sizes above 65535 (conversion failure), no row block, a
// missing reference tensor, a builder, planner, compilation or packing error.
Result<MapOnlyBuild, DynError> build_map_only_graph(const models::SiglipWeights& weights,
                                                    const models::TensorArchive& reference,
                                                    const EnvView& env = process_env());

// The encoder-mode graph.
struct EncoderBuild {
  PackagingInput packaging;
  std::vector<StaticTemplateRegion> template_regions;  // one per template record
  std::vector<ProfileRegion> profile_regions;          // partition the phases
  std::vector<TemplateRecord> template_records;
  AttentionKernelVariant attention_variant;
  EncoderOutputs outputs;  // for verify_encoder
  EncoderRunFacts facts;   // for the build-only and success events
};

// Completes the encoder graph: reads IPU_SIGLIP_FULL_MODEL (and then appends
// the post LayerNorm and the MAP head), consolidates the attention kernel
// variants, closes the profile regions with "post_norm_map_head" or
// "output", names the remaining GEMM row commands, compiles the kernels, reads
// IPU_SIGLIP_INVOCATIONS and IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES and binds the
// outputs. Fails with "full-model execution requires every encoder layer",
// "batched MAP-head execution is not implemented", the conversion failure
// for a padded intermediate size above 65535, or any called component's
// error.
Result<EncoderBuild, DynError> finish_encoder_graph(EncoderGraph graph, const models::SiglipWeights& weights,
                                                    const EnvView& env = process_env());

// The attention shapes the kernels are compiled for, one per plan. Fails,
// naming both, when two plans need different kernels (head dimension, padded
// head dimension or key block columns), which one compiled family cannot
// serve.
Result<std::vector<AttentionKernelShape>, DynError> agreeing_attention_shapes(
    std::span<const compiler::FlashAttentionPlan* const> plans);

}  // namespace ipu::runtime::tool
