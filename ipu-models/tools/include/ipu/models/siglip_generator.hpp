// Synthetic SigLIP model folders and reference archives, deterministic from a
// seed, with weights whose statistics resemble a trained model's. Real checkpoints cannot be fetched where this project is built and
// tested, so every test and benchmark that needs a model generates one: a
// "config.json" with the vision configuration and a "model.safetensors" of
// float32 tensors holding every tensor the model readers check, plus a
// reference archive holding the input "pixel_values".
//
// Values depend only on (seed, tensor name, element index), never on thread
// timing: the same arguments give byte-identical files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/models/model_error.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_config.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::models {

// Hidden 64, 2 heads, image 16, patch 4, 3 channels, intermediate 100,
// 3 layers, eps 1e-6: small enough for unit tests, shaped to fit the planners.
SiglipVisionConfig tiny_siglip_config();
// so400m, patch 14, 384 pixels: hidden 1152, intermediate 4304, 16 heads,
// 27 layers, 3 channels, eps 1e-6.
SiglipVisionConfig so400m_siglip_config();

// One tensor to write: its bytes are produced by `fill` into a buffer of
// exactly product(shape) x element size bytes.
struct TensorSource {
  std::string name;
  SafeTensorsDtype dtype = SafeTensorsDtype::F32;
  std::vector<std::size_t> shape;
  std::function<void(std::span<std::byte>)> fill;
};

// Writes a safetensors file: tensors in ascending name order, header padded
// with blanks to a multiple of 8 bytes. The file is written under a temporary
// name beside `file` and renamed into place only when complete.
Result<void, ModelError> write_safetensors(const std::filesystem::path& file, std::span<const TensorSource> tensors);

// The text of a "config.json" holding `config` as its "vision_config".
std::string siglip_config_json(const SiglipVisionConfig& config);

// Name and shape of every tensor of a model folder for `config`, in name order.
struct TensorShape {
  std::string name;
  std::vector<std::size_t> shape;
};
std::vector<TensorShape> siglip_tensor_shapes(const SiglipVisionConfig& config);

// The version of the generated values: raised whenever the tensors written
// for a (config, seed) change, so that folders cached between runs (the
// shared so400m folder of the tests and benchmarks) are written anew.
inline constexpr int kSiglipGeneratorVersion = 2;

// Writes "config.json" and "model.safetensors" into `folder` (created when
// missing).
Result<void, ModelError> write_siglip_model(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                                            std::uint64_t seed);

// What the generated weights aim for: the statistics of a trained SigLIP that
// matter to a numeric check (peaked attention, activations growing to a few
// hundred, realistic biases and position embeddings, LayerNorm weights never
// zero), as a text for a program's help.
std::string_view generated_weight_statistics();

// Writes a reference archive holding "pixel_values" of shape
// [batch, channels, image, image] with values in [-1, 1] (the input only; see
// write_reference_outputs for the expected outputs).
Result<void, ModelError> write_reference_archive(const std::filesystem::path& file, const SiglipVisionConfig& config,
                                                 std::uint64_t seed, std::size_t batch);

// The reference generator: siglip_reference.py beside this library's
// sources, run by the Python 3 interpreter that has Debian's numpy.
std::filesystem::path reference_generator_script();

// Completes a reference archive of one image ("pixel_values" of shape
// [1, C, H, W]) with the expected outputs of the model in `model_folder`, as
// the reference generator computes them from the public definition of the
// SigLIP vision model: "encoder_layer_XX" for every layer,
// "encoder_layer_00_norm2", "encoder_layer_00_mlp_gelu", "post_layernorm"
// and "pooler_output". The archive is replaced only when the generator
// succeeds. A non-empty `statistics` path receives the generator's JSON
// statistics of the weights' effect (attention entropy and largest
// activation per layer, output cosines under broken attention).
Result<void, DynError> write_reference_outputs(const std::filesystem::path& model_folder,
                                               const std::filesystem::path& archive,
                                               const std::filesystem::path& statistics = {});

}  // namespace ipu::models
