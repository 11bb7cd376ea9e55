/*
 * Loads a SigLIP vision model folder and checks that its tensor archive holds every tensor the
 * config implies, under the expected name and shape. open reads config.json, opens
 * model.safetensors and hands both to from_parts, which runs validate before returning, so any
 * object either produces has passed these checks. open then logs the defaulted config keys and a
 * summary. validate tests the dimensions and any products that could overflow before it compares
 * shapes through require_shape, and it stops at the first failure. The tensor accessors forward to
 * the archive.
 */
#include "ipu/models/siglip_weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::models {
namespace {

// The per-layer tensors in checking order, with their shapes in terms of the
// hidden width D and the MLP width I.
enum class Dim { D, I };
// rank says how many of dims apply; rank-1 entries leave the second one value-initialized and
// unused.
struct LayerTensor {
  std::string_view suffix;
  std::array<Dim, 2> dims;
  std::size_t rank;
};
// Each encoder layer is checked in this order, so the first mismatching tensor in it is the one
// reported.
constexpr std::array<LayerTensor, 16> kLayerTensors = {{
    {"layer_norm1.weight", {Dim::D}, 1},
    {"layer_norm1.bias", {Dim::D}, 1},
    {"layer_norm2.weight", {Dim::D}, 1},
    {"layer_norm2.bias", {Dim::D}, 1},
    {"self_attn.q_proj.weight", {Dim::D, Dim::D}, 2},
    {"self_attn.q_proj.bias", {Dim::D}, 1},
    {"self_attn.k_proj.weight", {Dim::D, Dim::D}, 2},
    {"self_attn.k_proj.bias", {Dim::D}, 1},
    {"self_attn.v_proj.weight", {Dim::D, Dim::D}, 2},
    {"self_attn.v_proj.bias", {Dim::D}, 1},
    {"self_attn.out_proj.weight", {Dim::D, Dim::D}, 2},
    {"self_attn.out_proj.bias", {Dim::D}, 1},
    {"mlp.fc1.weight", {Dim::I, Dim::D}, 2},
    {"mlp.fc1.bias", {Dim::I}, 1},
    {"mlp.fc2.weight", {Dim::D, Dim::I}, 2},
    {"mlp.fc2.bias", {Dim::D}, 1},
}};

// Formats a shape as, for example, [2, 3]; an empty shape gives [].
std::string shape_text(std::span<const std::size_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

Result<SiglipWeights, ModelError> SiglipWeights::open(const std::filesystem::path& folder) {
  const SiglipConfigFile file = IPU_TRY(read_siglip_config(folder / "config.json"));
  TensorArchive archive = IPU_TRY(TensorArchive::open(folder / "model.safetensors"));
  SiglipWeights weights = IPU_TRY(from_parts(file.vision_config, std::move(archive)));
  const auto& c = weights.config_;
  if (!file.defaulted_keys.empty()) {
    // One field per defaulted key, named by the key, holding the value used.
    std::vector<log::Field> used;
    // Only num_channels and layer_norm_eps can be defaulted by the config reader; any other key
    // adds no field.
    for (const std::string& key : file.defaulted_keys) {
      if (key == "num_channels") used.emplace_back(key, c.num_channels);
      if (key == "layer_norm_eps") used.emplace_back(key, c.layer_norm_eps);
    }
    log::emit(log::Level::Info, "ipu_models", "using Hugging Face defaults for missing SigLIP vision config keys",
              std::move(used));
  }
  IPU_INFO("ipu_models", "loaded SigLIP vision weight index", {"image_size", c.image_size},
           {"patch_size", c.patch_size}, {"sequence_length", weights.sequence_length()},
           {"hidden_size", c.hidden_size}, {"layers", c.num_hidden_layers}, {"heads", c.num_attention_heads});
  return weights;
}

Result<SiglipWeights, ModelError> SiglipWeights::from_parts(SiglipVisionConfig config, TensorArchive archive) {
  SiglipWeights weights(config, std::move(archive));
  IPU_TRY_VOID(weights.validate());
  return weights;
}

Result<void, ModelError> SiglipWeights::validate() const {
  const auto& c = config_;
  // Zero sizes are rejected before any division or product. For example, hidden_size 64 with 6
  // heads fails because 64 % 6 is 4. intermediate_size may be zero here, and num_channels is
  // checked later.
  if (c.image_size == 0 || c.patch_size == 0 || c.hidden_size == 0 || c.num_hidden_layers == 0 ||
      c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0) {
    return unexpected(ModelError::invalid(
        "vision dimensions and layer counts must be positive and heads must divide hidden size"));
  }
  const std::size_t d = c.hidden_size;
  const std::size_t inter = c.intermediate_size;
  const std::size_t p = c.patch_size;
  // The grid truncates: image_size 16 with patch_size 5 gives 3, so 9 positions are expected.
  const std::size_t grid = patch_grid();
  // The initializer list lives until the end of the call it is passed to, so viewing it as a span
  // is valid there.
  auto require = [&](std::string_view name, std::initializer_list<std::size_t> dims) {
    return require_shape(name, std::span<const std::size_t>(dims.begin(), dims.size()));
  };

  IPU_TRY_VOID(require("vision_model.embeddings.patch_embedding.weight", {d, c.num_channels, p, p}));
  IPU_TRY_VOID(require("vision_model.embeddings.patch_embedding.bias", {d}));
  std::size_t positions = 0;
  if (!checked_mul(grid, grid, positions))
    return unexpected(ModelError::invalid(fmt::format("patch grid {} x {} overflows", grid, grid)));
  IPU_TRY_VOID(require("vision_model.embeddings.position_embedding.weight", {positions, d}));
  // P x P x Ch is zero exactly when Ch is (P is not zero here), whatever the
  // size of P; only a non-zero product can overflow.
  if (c.num_channels == 0) return unexpected(ModelError::invalid("patch projection is empty"));
  std::size_t patch_inner = 0;
  // patch_inner serves as both input and output of the second product; together the two checks
  // require P x P x Ch to fit in size_t.
  if (!checked_mul(p, p, patch_inner) || !checked_mul(patch_inner, c.num_channels, patch_inner))
    return unexpected(
        ModelError::invalid(fmt::format("patch projection {} x {} x {} overflows", p, p, c.num_channels)));

  // For layer 2, the query weight is looked up as
  // vision_model.encoder.layers.2.self_attn.q_proj.weight and must be [D, D].
  for (std::size_t layer = 0; layer < c.num_hidden_layers; ++layer) {
    const std::string prefix = fmt::format("vision_model.encoder.layers.{}", layer);
    for (const LayerTensor& t : kLayerTensors) {
      std::array<std::size_t, 2> dims{};
      for (std::size_t k = 0; k < t.rank; ++k) dims[k] = t.dims[k] == Dim::D ? d : inter;
      IPU_TRY_VOID(require_shape(fmt::format("{}.{}", prefix, t.suffix), std::span(dims.data(), t.rank)));
    }
  }

  std::size_t fused = 0;
  // The head's in_proj tensors stack the query, key and value projections, hence 3 x D rows.
  if (!checked_mul(std::size_t{3}, d, fused))
    return unexpected(ModelError::invalid(fmt::format("fused attention width 3 x {} overflows", d)));
  IPU_TRY_VOID(require("vision_model.post_layernorm.weight", {d}));
  IPU_TRY_VOID(require("vision_model.post_layernorm.bias", {d}));
  IPU_TRY_VOID(require("vision_model.head.probe", {1, 1, d}));
  IPU_TRY_VOID(require("vision_model.head.attention.in_proj_weight", {fused, d}));
  IPU_TRY_VOID(require("vision_model.head.attention.in_proj_bias", {fused}));
  IPU_TRY_VOID(require("vision_model.head.attention.out_proj.weight", {d, d}));
  IPU_TRY_VOID(require("vision_model.head.attention.out_proj.bias", {d}));
  IPU_TRY_VOID(require("vision_model.head.layernorm.weight", {d}));
  IPU_TRY_VOID(require("vision_model.head.layernorm.bias", {d}));
  IPU_TRY_VOID(require("vision_model.head.mlp.fc1.weight", {inter, d}));
  IPU_TRY_VOID(require("vision_model.head.mlp.fc1.bias", {inter}));
  IPU_TRY_VOID(require("vision_model.head.mlp.fc2.weight", {d, inter}));
  IPU_TRY_VOID(require("vision_model.head.mlp.fc2.bias", {d}));
  return {};
}

Result<void, ModelError> SiglipWeights::require_shape(std::string_view name,
                                                      std::span<const std::size_t> expected) const {
  // A missing tensor fails inside tensor_shape. The four-iterator std::equal also fails on a rank
  // difference, such as [64] against [1, 64].
  const std::vector<std::size_t> actual = IPU_TRY(archive_.tensor_shape(name));
  if (!std::equal(actual.begin(), actual.end(), expected.begin(), expected.end())) {
    return unexpected(ModelError::invalid(
        fmt::format("{} has shape {}, expected {}", name, shape_text(actual), shape_text(expected))));
  }
  return {};
}

Result<std::string, ModelError> SiglipWeights::layer_name(std::size_t layer, std::string_view suffix) const {
  // Rejects layers at or past num_hidden_layers before forming the name.
  if (layer >= config_.num_hidden_layers)
    return unexpected(ModelError::invalid(
        fmt::format("encoder layer {} is outside 0..{}", layer, config_.num_hidden_layers)));
  return fmt::format("vision_model.encoder.layers.{}.{}", layer, suffix);
}

std::size_t SiglipWeights::patch_grid() const noexcept {
  // The zero check lets this run on an unvalidated config without dividing by zero.
  return config_.patch_size == 0 ? 0 : config_.image_size / config_.patch_size;
}

// For image_size 224 and patch_size 14, the grid is 16 and the length 256.
std::size_t SiglipWeights::sequence_length() const noexcept {
  const std::size_t grid = patch_grid();
  std::size_t n = 0;
  // A validated model has a grid whose square fits; saturate otherwise.
  return checked_mul(grid, grid, n) ? n : static_cast<std::size_t>(-1);
}

// Both readers forward to the archive; the _values form may return values borrowed from its
// storage rather than a copy.
Result<std::vector<float>, ModelError> SiglipWeights::tensor_f32(std::string_view name) const {
  return archive_.tensor_f32(name);
}

Result<F32Values, ModelError> SiglipWeights::tensor_f32_values(std::string_view name) const {
  return archive_.tensor_f32_values(name);
}

}  // namespace ipu::models
