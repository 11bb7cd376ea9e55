// The encoder graph of the tool's default mode: the patch embedding
// (patch_embedding.hpp) and the encoder layers on one schedule, under the
// IPU21 tile-memory policy.
//
// Layer by layer, each layer's closing residual add is fused into the next
// layer's first LayerNorm (the last layer keeps its own), GEMM row commands
// get their block shape in their names, profile metadata is dropped unless it
// is asked for, and the layer's phase fingerprints decide which static
// template record it joins (template_records.hpp). The profile regions name
// the embedding and each layer's five stages, in phase order.
//
// Settings are read when the step that needs them runs: the batch size and
// the region orders first, the row block override next, and the layer
// settings once the patch embedding is built.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "ipu/runtime/siglip/encoder_layer.hpp"
#include "ipu/runtime/tool/patch_embedding.hpp"
#include "ipu/runtime/tool/settings.hpp"
#include "ipu/runtime/tool/template_records.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

// The policy's allocatable range: from the end of the exchange window to the
// top of tile memory.
inline constexpr std::uint32_t kPolicyStart = 0x58000;
inline constexpr std::uint32_t kPolicyEnd = 0xE8000;

// Reads IPU_SIGLIP_RESIDENT_ORDER and IPU_SIGLIP_TRANSIENT_ORDER and builds
// the IPU21 policy over [0x58000, 0xE8000); an empty or repeating order fails
// with the policy's CompileError.
Result<compiler::MemoryPolicy, DynError> encoder_memory_policy(const EnvView& env = process_env());

// The row block of every GEMM of the graph: IPU_SIGLIP_ROW_BLOCK_ROWS when
// set (not validated here), else the cheapest for the patch-embedding GEMM.
// Fails when no row block fits that GEMM, even with the override set.
Result<std::uint16_t, DynError> encoder_row_block(const EncoderSizes& sizes, const EnvView& env = process_env());

// The built encoder graph, before the head and kernel compilation.
struct EncoderGraph {
  compiler::Schedule schedule;
  HostTensorSet host;
  compiler::MemoryPolicy policy;
  EncoderSizes sizes;
  std::uint16_t row_block = 0;
  LayerSettings layers;  // layer count, precisions, tuning
  bool retain_metadata = false;
  SiglipEncoderLayer last_layer;
  std::vector<TemplateRecord> template_records;
  std::vector<ProfileRegion> profile_regions;  // "embedding", then five per layer
};

// Builds the patch embedding and the configured number of encoder layers.
// `profiling` is the cycle-profile granularity when profiling is on: phase
// and step profiles keep the commands' metadata, as the
// IPU_SIGLIP_RETAIN_PROFILE_METADATA switch does. Logs "configured encoder
// tile-memory policy" once and "accumulated SigLIP compiler state" per layer.
// Every error of a setting, the model, a planner or a builder is returned;
// nothing is rolled back.
Result<EncoderGraph, DynError> build_encoder_graph(const models::SiglipWeights& weights,
                                                   const models::TensorArchive& reference,
                                                   std::optional<ProfileGranularity> profiling,
                                                   const EnvView& env = process_env());

}  // namespace ipu::runtime::tool
