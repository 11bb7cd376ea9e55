// An opened SigLIP model folder: the vision configuration of "config.json"
// and the mapped "model.safetensors", with the shape of every tensor the
// encoder layers, the post LayerNorm and the MAP head read checked at open,
// so that a broken checkpoint fails before any graph is built.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/models/model_error.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_config.hpp"
#include "ipu/support/result.hpp"

namespace ipu::models {

class SiglipWeights {
 public:
  // Reads "config.json", maps "model.safetensors", validates, and logs
  // "loaded SigLIP vision weight index" under the target "ipu_models".
  static Result<SiglipWeights, ModelError> open(const std::filesystem::path& folder);
  // The dimension checks and the shape of every tensor the graph reads; the
  // first failure is returned.
  Result<void, ModelError> validate() const;
  // `Invalid` "{} has shape {}, expected {}" on a mismatch; a missing tensor
  // passes the archive's `SafeTensors` error through.
  Result<void, ModelError> require_shape(std::string_view name, std::span<const std::size_t> expected) const;
  // "vision_model.encoder.layers.{layer}.{suffix}"; `Invalid` for a layer
  // outside 0..num_hidden_layers.
  Result<std::string, ModelError> layer_name(std::size_t layer, std::string_view suffix) const;

  // Patches along one side of the image (image_size / patch_size, the
  // remainder dropped); 0 when the patch size is 0.
  std::size_t patch_grid() const noexcept;
  // Patch tokens per image: patch_grid squared (no class token).
  std::size_t sequence_length() const noexcept;

  Result<std::vector<float>, ModelError> tensor_f32(std::string_view name) const;
  // The same values read in place from the mapped weights where they are
  // aligned (TensorArchive::tensor_f32_values); they live as long as this.
  Result<F32Values, ModelError> tensor_f32_values(std::string_view name) const;

  const SiglipVisionConfig& config() const noexcept { return config_; }
  const TensorArchive& archive() const noexcept { return archive_; }

 private:
  // Validates a read configuration and archive.
  static Result<SiglipWeights, ModelError> from_parts(SiglipVisionConfig config, TensorArchive archive);
  SiglipWeights(SiglipVisionConfig config, TensorArchive archive)
      : config_(config), archive_(std::move(archive)) {}

  SiglipVisionConfig config_;
  TensorArchive archive_;
};

}  // namespace ipu::models
