// The values of every generated tensor, chosen so that a generated model
// behaves like a trained SigLIP where that matters to a numeric check:
// attention rows that are peaked rather than uniform, a residual stream that
// grows with depth to values in the hundreds (a few outlier channels, as in
// trained checkpoints), biases and position embeddings of realistic size,
// LayerNorm weights that are never zero.
//
// A value depends only on (seed, tensor name, element index) and the model's
// shape, never on thread timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "ipu/models/siglip_config.hpp"

namespace ipu::models::generated {

// Element i of tensor `name` (row-major over `shape`).
using ValueOf = std::function<float(std::size_t)>;

ValueOf tensor_values(std::uint64_t seed, const SiglipVisionConfig& config, std::string_view name,
                      std::span<const std::size_t> shape);

// Pixel values uniform in [-1, 1].
ValueOf pixel_values(std::uint64_t seed);

}  // namespace ipu::models::generated
