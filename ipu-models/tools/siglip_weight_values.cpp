#include "siglip_weight_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace ipu::models::generated {
namespace {

// ------------------------------------------------------------------ random values

std::uint64_t mix64(std::uint64_t x) {
  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The random stream of one tensor: element i draws from bits(i) only.
struct Stream {
  std::uint64_t key;

  Stream(std::uint64_t seed, std::string_view name) : key(mix64(seed ^ name_hash(name))) {}

  std::uint64_t bits(std::size_t i) const { return mix64(key + i * 0xD1B54A32D192ED03ull); }
  // Uniform in [0, 1).
  float uniform(std::size_t i) const { return static_cast<float>(bits(i) >> 40) * 0x1p-24f; }
  // Standard normal (Box-Muller over the two halves of one draw).
  float normal(std::size_t i) const {
    const std::uint64_t b = bits(i);
    const float u1 = (static_cast<float>(b >> 40) + 0.5f) * 0x1p-24f;  // (0, 1)
    const float u2 = static_cast<float>(b & 0xFFFFFFu) * 0x1p-24f;
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(2.0f * std::numbers::pi_v<float> * u2);
  }
};

// ------------------------------------------------------------------ the aimed statistics
//
// Gains are standard deviations of a layer's output per unit of input
// (weights drawn N(0, gain^2 / fan_in)). They are tuned so that, for the tiny
// and the so400m shapes:
// - attention logits spread by about 2 to 3 units: the query and key
//   projections have gain 1.5 and share a part of their rows (keys lean
//   towards their own token), and the head's projections are independent;
// - each residual branch adds about 0.5 x (1 + layer / 4) of spread, so the
//   residual stream grows from about 1 to about 14 (root mean square) over 27
//   layers;
// - a few outlier channels (one per 384 hidden units, at least one) get MLP
//   output rows of 8 times the gain and reach a few hundred by the last
//   so400m layers, as in trained checkpoints; every LayerNorm gives them a
//   small weight.

constexpr const char* kAimed =
    "Generated weights aim at the statistics of a trained SigLIP (per layer index, the\n"
    "same for every shape):\n"
    "  attention  logits spread by 2 to 3 units, so rows are peaked: mean row entropy\n"
    "             about 0.3 of the uniform maximum in the first layers and 0.65 in the\n"
    "             last so400m layers; replacing attention by a plain average, scaling\n"
    "             the scores by 1/head_dim or swapping the head's query and key moves\n"
    "             the pooled output far below a cosine of 0.995\n"
    "  residual   each branch adds about 0.5 x (1 + layer / 4) of spread; one outlier\n"
    "             channel per 384 hidden units (at least one) grows 8 times faster, so\n"
    "             activations reach about 240 by the last so400m layer (root mean\n"
    "             square about 14)\n"
    "  biases     0.05 to 0.3; position embeddings smooth over the patch grid,\n"
    "             amplitude 0.4\n"
    "  LayerNorm  weights log-normal around 1 (0.05 on the outlier channels), never\n"
    "             zero\n";

constexpr float kQueryKeyGain = 1.5f;
constexpr float kKeySharesQuery = 0.3f;  // fraction of a key row's variance shared with the query row
constexpr float kHeadQueryKeyGain = 1.6f;
constexpr float kBranchGain = 0.5f;
constexpr float kBranchGrowthLayers = 4.0f;
constexpr float kOutlierGain = 8.0f;
constexpr std::size_t kHiddenPerOutlier = 384;

float branch_gain(std::size_t layer) {
  return kBranchGain * (1.0f + static_cast<float>(layer) / kBranchGrowthLayers);
}

std::size_t fan_in(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t k = 1; k < shape.size(); ++k) n *= shape[k];
  return std::max<std::size_t>(n, 1);
}

// The outlier channels of a model: distinct, drawn from the seed.
std::vector<std::size_t> outlier_channels(std::uint64_t seed, std::size_t hidden) {
  std::vector<std::size_t> channels;
  if (hidden == 0) return channels;
  const std::size_t count = std::min(hidden, std::max<std::size_t>(1, hidden / kHiddenPerOutlier));
  const Stream stream(seed, "outlier channels");
  for (std::size_t i = 0; channels.size() < count; ++i) {
    const std::size_t c = stream.bits(i) % hidden;
    if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
  }
  return channels;
}

ValueOf normal(Stream s, float mean, float deviation) {
  return [s, mean, deviation](std::size_t i) { return mean + deviation * s.normal(i); };
}

ValueOf weight(Stream s, float gain, std::span<const std::size_t> shape) {
  return normal(s, 0.0f, gain / std::sqrt(static_cast<float>(fan_in(shape))));
}

// Log-normal around 1 (never zero), small on the outlier channels.
ValueOf layer_norm_weight(Stream s, std::vector<std::size_t> outliers) {
  return [s, outliers = std::move(outliers)](std::size_t i) {
    if (std::find(outliers.begin(), outliers.end(), i) != outliers.end()) return 0.05f;
    return std::exp(0.2f * s.normal(i));
  };
}

// A learned-looking position embedding: every channel a plane wave over the
// patch grid (its own direction, frequency and phase), plus a little noise,
// so that neighbouring patches have similar embeddings.
ValueOf position_embedding(std::uint64_t seed, std::string_view name, const SiglipVisionConfig& config) {
  const Stream s(seed, name);
  // Built with append: GCC 12 reports a false array-bounds overflow for
  // `std::string(name) + " waves"` when it inlines the operator.
  std::string waves_name(name);
  waves_name.append(" waves");
  const Stream waves(seed, waves_name);
  const std::size_t hidden = std::max<std::size_t>(config.hidden_size, 1);
  const std::size_t grid = std::max<std::size_t>(config.patch_size == 0 ? 1 : config.image_size / config.patch_size, 1);
  return [s, waves, hidden, grid](std::size_t i) {
    const std::size_t position = i / hidden, channel = i % hidden;
    const float x = static_cast<float>(position % grid) / static_cast<float>(grid);
    const float y = static_cast<float>(position / grid) / static_cast<float>(grid);
    const float fx = 3.0f * waves.uniform(3 * channel) - 1.5f;  // cycles over the grid
    const float fy = 3.0f * waves.uniform(3 * channel + 1) - 1.5f;
    const float phase = waves.uniform(3 * channel + 2);
    const float angle = 2.0f * std::numbers::pi_v<float> * (fx * x + fy * y + phase);
    return 0.4f * std::sin(angle) + 0.02f * s.normal(i);
  };
}

// "vision_model.encoder.layers.{}.{}" split into the layer index and the
// suffix; false for any other name.
bool layer_tensor(std::string_view name, std::size_t& layer, std::string_view& suffix) {
  constexpr std::string_view prefix = "vision_model.encoder.layers.";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const auto parsed = std::from_chars(name.data(), name.data() + dot, layer);
  if (parsed.ec != std::errc() || parsed.ptr != name.data() + dot) return false;
  suffix = name.substr(dot + 1);
  return true;
}

ValueOf layer_values(std::uint64_t seed, const SiglipVisionConfig& config, std::string_view name,
                     std::span<const std::size_t> shape, std::size_t layer, std::string_view suffix) {
  const Stream s(seed, name);
  const float branch = branch_gain(layer);
  if (suffix.ends_with("norm1.weight") || suffix.ends_with("norm2.weight"))
    return layer_norm_weight(s, outlier_channels(seed, config.hidden_size));
  if (suffix.ends_with("norm1.bias") || suffix.ends_with("norm2.bias")) return normal(s, 0.0f, 0.1f);
  if (suffix == "self_attn.q_proj.weight") return weight(s, kQueryKeyGain, shape);
  if (suffix == "self_attn.k_proj.weight") {
    // Part of every key row repeats the query row of the same index, so that
    // a token's key leans towards its own query: attention has structure
    // beyond chance alignment, as trained heads do.
    const Stream query(seed, fmt::format("vision_model.encoder.layers.{}.self_attn.q_proj.weight", layer));
    const float deviation = kQueryKeyGain / std::sqrt(static_cast<float>(fan_in(shape)));
    const float shared = std::sqrt(kKeySharesQuery), own = std::sqrt(1.0f - kKeySharesQuery);
    return [s, query, deviation, shared, own](std::size_t i) {
      return deviation * (shared * query.normal(i) + own * s.normal(i));
    };
  }
  if (suffix == "self_attn.q_proj.bias" || suffix == "self_attn.k_proj.bias") return normal(s, 0.0f, 0.3f);
  if (suffix == "self_attn.v_proj.weight") return weight(s, 1.0f, shape);
  if (suffix == "self_attn.out_proj.weight") return weight(s, branch, shape);
  if (suffix == "mlp.fc1.weight") return weight(s, 1.0f, shape);
  if (suffix == "mlp.fc1.bias") return normal(s, -0.1f, 0.2f);
  if (suffix == "mlp.fc2.weight") {
    // GeLU of N(0, 1) has RMS 0.65; the rows of the outlier channels are
    // scaled up, so those channels grow much faster than the others.
    const float deviation = branch / 0.65f / std::sqrt(static_cast<float>(fan_in(shape)));
    const std::vector<std::size_t> outliers = outlier_channels(seed, config.hidden_size);
    const std::size_t row_length = fan_in(shape);
    // Columns come in pairs of opposite sign: the positive mean of the GeLU
    // outputs then cancels instead of adding one vector shared by every
    // token, which layer after layer would make all tokens alike and their
    // attention uniform.
    return [s, deviation, outliers, row_length](std::size_t i) {
      const bool outlier = std::find(outliers.begin(), outliers.end(), i / row_length) != outliers.end();
      const std::size_t column = i % row_length;
      const bool second = column % 2 == 1;
      const float z = second ? -s.normal(i - 1) : s.normal(i);
      return (outlier ? kOutlierGain : 1.0f) * deviation * z;
    };
  }
  return normal(s, 0.0f, 0.05f);  // the remaining biases
}

}  // namespace

ValueOf pixel_values(std::uint64_t seed) {
  const Stream s(seed, "pixel_values");
  return [s](std::size_t i) { return 2.0f * s.uniform(i) - 1.0f; };
}

ValueOf tensor_values(std::uint64_t seed, const SiglipVisionConfig& config, std::string_view name,
                      std::span<const std::size_t> shape) {
  std::size_t layer = 0;
  std::string_view suffix;
  if (layer_tensor(name, layer, suffix)) return layer_values(seed, config, name, shape, layer, suffix);

  const Stream s(seed, name);
  const std::size_t d = config.hidden_size;
  if (name == "vision_model.embeddings.patch_embedding.weight") return weight(s, 1.7f, shape);  // pixels have RMS 0.58
  if (name == "vision_model.embeddings.patch_embedding.bias") return normal(s, 0.0f, 0.1f);
  if (name == "vision_model.embeddings.position_embedding.weight") return position_embedding(seed, name, config);
  if (name == "vision_model.post_layernorm.weight") return layer_norm_weight(s, outlier_channels(seed, d));
  if (name == "vision_model.head.layernorm.weight") return layer_norm_weight(s, {});
  if (name == "vision_model.head.probe") return normal(s, 0.0f, 1.0f);
  if (name == "vision_model.head.attention.in_proj_weight") {
    // Query and key rows independent (so that swapping them changes the
    // pooled output), with a gain that spreads the probe's logits.
    const float qk = kHeadQueryKeyGain / std::sqrt(static_cast<float>(std::max<std::size_t>(d, 1)));
    const float v = 1.0f / std::sqrt(static_cast<float>(std::max<std::size_t>(d, 1)));
    const std::size_t value_rows_start = 2 * d * d;
    return [s, qk, v, value_rows_start](std::size_t i) { return (i < value_rows_start ? qk : v) * s.normal(i); };
  }
  if (name == "vision_model.head.attention.out_proj.weight") return weight(s, 1.0f, shape);
  if (name == "vision_model.head.mlp.fc1.weight") return weight(s, 1.0f, shape);
  if (name == "vision_model.head.mlp.fc1.bias") return normal(s, -0.1f, 0.2f);
  if (name == "vision_model.head.mlp.fc2.weight") return weight(s, 1.0f / 0.65f, shape);
  if (name.ends_with("layernorm.bias")) return normal(s, 0.0f, 0.1f);
  return normal(s, 0.0f, 0.05f);  // the remaining biases
}

}  // namespace ipu::models::generated

namespace ipu::models {

std::string_view generated_weight_statistics() { return generated::kAimed; }

}  // namespace ipu::models
