// The SigLIP vision configuration, read from the "vision_config" object of a
// model folder's "config.json".
//
// The reader is strict about what it uses and lenient about the rest: each of
// the eight keys may appear once and, in the object form, is required except
// `num_channels` and `layer_norm_eps`, which published checkpoints routinely
// leave out and which then take the Hugging Face model defaults (3 and 1e-6;
// the record lists which ones did); the seven sizes are
// non-negative JSON integers, unknown keys (in the root and in
// "vision_config") are skipped whatever their value, nothing but white space
// may follow the root value. Both records also accept the positional form (a
// JSON array of their fields in declaration order). Every failure is a
// `ModelError::Json` whose message ends with the line and column.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/models/model_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::models {

struct SiglipVisionConfig {
  std::size_t hidden_size = 0;          // width D of every token vector
  std::size_t image_size = 0;           // side of the square input image in pixels
  std::size_t intermediate_size = 0;    // width I of the MLP hidden layer
  float layer_norm_eps = 0.0f;          // LayerNorm epsilon
  std::size_t num_attention_heads = 0;  // divides hidden_size
  std::size_t num_channels = 0;         // colour channels of the input image
  std::size_t num_hidden_layers = 0;    // encoder layers
  std::size_t patch_size = 0;           // side of a square patch in pixels
  bool operator==(const SiglipVisionConfig&) const = default;
};

// The Hugging Face SigLIP defaults of the two keys the object form may omit.
inline constexpr std::size_t kDefaultNumChannels = 3;
inline constexpr float kDefaultLayerNormEps = 1e-6f;

// The root object of "config.json".
struct SiglipConfigFile {
  SiglipVisionConfig vision_config;
  // Keys absent from an object "vision_config" that took their default, in
  // declaration order ("layer_norm_eps", "num_channels"); empty otherwise.
  std::vector<std::string> defaulted_keys;
  bool operator==(const SiglipConfigFile&) const = default;
};

// Parses the text of a "config.json".
Result<SiglipConfigFile, ModelError> parse_siglip_config(std::string_view text);

// Reads and parses a "config.json" file: `Io` when it cannot be read, `Json`
// (naming the file) when it does not parse.
Result<SiglipConfigFile, ModelError> read_siglip_config(const std::filesystem::path& file);

}  // namespace ipu::models
