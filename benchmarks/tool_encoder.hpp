// The encoder graph of a model folder as `vantor` builds it in encoder mode
// without profiling: the tool's own graph, head and kernel functions on a
// fixed environment (a reference archive with the input pixels, the layer
// count, the stand-in SDK, a kernel cache in the benchmark's scratch
// folder). Benchmarks that package or run the encoder start from it, so
// they measure the graph the tool makes rather than a copy of its assembly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/tool/encoder_graph.hpp"
#include "ipu/runtime/tool/graph_assembly.hpp"
#include "ipu/support/env.hpp"
#include "so400m_model.hpp"

namespace vantor_bench {

// The encoder of the model in `model` with `layers` layers; the post
// LayerNorm and the MAP head too when `layers` is the model's layer count
// (the tool takes them only after every layer). `native_fp8`: every encoder
// GEMM native FP8 with activation scale 0, else the tool's default weights.
// `scratch` receives the reference archive, the kernel cache and the SDK's
// temporary files.
inline ipu::runtime::tool::EncoderBuild tool_encoder_build(const std::filesystem::path& model, std::uint64_t layers,
                                                           bool native_fp8, const std::filesystem::path& scratch) {
  using namespace ipu;
  const models::SiglipWeights weights = must(models::SiglipWeights::open(model));
  const std::filesystem::path reference_file = scratch / (model.filename().string() + "-reference.safetensors");
  must(models::write_reference_archive(reference_file, weights.config(), 0, 1));
  const models::TensorArchive reference = must(models::TensorArchive::open(reference_file));

  MapEnv env{{"POPLAR_SDK_ENABLED", VANTOR_STANDIN_SDK_DIR},
             {"IPU_KERNEL_CACHE", (scratch / "kernel-cache").string()},
             {"TMPDIR", scratch.string()},
             {"IPU_SIGLIP_LAYER_COUNT", std::to_string(layers)}};
  if (layers == weights.config().num_hidden_layers) env.set("IPU_SIGLIP_FULL_MODEL", "");
  if (native_fp8) {
    for (const char* linear :
         {"IPU_SIGLIP_QKV", "IPU_SIGLIP_ATTENTION_OUTPUT", "IPU_SIGLIP_MLP_UP", "IPU_SIGLIP_MLP_DOWN"}) {
      env.set(std::string(linear) + "_PRECISION", "f143-native");
      env.set(std::string(linear) + "_ACTIVATION_SCALE", "0");
    }
  }
  runtime::tool::EncoderGraph graph = must(runtime::tool::build_encoder_graph(weights, reference, std::nullopt, env));
  return must(runtime::tool::finish_encoder_graph(std::move(graph), weights, env));
}

}  // namespace vantor_bench
