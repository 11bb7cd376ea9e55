// Model folders that differ from a generated one in one deliberate way, for
// the process tests: the encoder's linear weights rounded to FP8 as the
// device stores them, or the pooling head's query and key projections
// trading places. Each is the same config.json with a rewritten
// model.safetensors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "../host_test_util.hpp"
#include "ipu/models/safetensors.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "tool_test_util.hpp"

namespace ipu::runtime::tool::testing {

// Copies the model folder `from` to `to`, passing every tensor through
// `change` (its name and values, row-major in its shape) on the way.
inline void write_model_variant(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::function<void(ReferenceTensor&)>& change) {
  std::filesystem::create_directories(to);
  std::filesystem::copy_file(from / "config.json", to / "config.json",
                             std::filesystem::copy_options::overwrite_existing);
  const auto archive = models::TensorArchive::open(from / "model.safetensors");
  ASSERT_TRUE(archive) << archive.error().to_string();
  std::vector<ReferenceTensor> tensors;
  for (const auto& [name, entry] : archive->index().entries()) {
    tensors.push_back({name, entry.shape, archive->tensor_f32(name).value()});
    change(tensors.back());
  }
  write_archive(to / "model.safetensors", tensors);
}

// Whether `name` is the weight of one of an encoder layer's four linears
// (the query, key, value and output projections and the two MLP layers).
inline bool is_encoder_linear_weight(std::string_view name) {
  if (!name.starts_with("vision_model.encoder.layers.") || !name.ends_with(".weight")) return false;
  return name.find("_proj.weight") != std::string_view::npos || name.find(".mlp.fc") != std::string_view::npos;
}

// The weight [out, in] rounded as the device stores an FP8 weight: the GEMM
// reads it as the [in, out] matrix in 64 x 64 blocks from (0, 0) (the block
// shape of every encoder GEMM of the tiny model, whose hidden size is 64),
// each block with its own scale by the block-scale rule and each value
// rounded to FP8 143 under it.
inline void round_to_fp8_blocks(ReferenceTensor& weight) {
  constexpr std::size_t kBlock = 64;
  const std::size_t out = weight.shape.at(0), in = weight.shape.at(1);
  for (std::size_t o0 = 0; o0 < out; o0 += kBlock) {
    for (std::size_t i0 = 0; i0 < in; i0 += kBlock) {
      const std::size_t o1 = std::min(out, o0 + kBlock), i1 = std::min(in, i0 + kBlock);
      float largest = 0.0f;
      for (std::size_t o = o0; o < o1; ++o)
        for (std::size_t i = i0; i < i1; ++i) largest = std::max(largest, std::fabs(weight.values[o * in + i]));
      const int scale = f143_scale_of_max(largest);
      for (std::size_t o = o0; o < o1; ++o) {
        for (std::size_t i = i0; i < i1; ++i) {
          float& w = weight.values[o * in + i];
          w = std::ldexp(runtime::testing::decode_f143(f32_to_f143(std::ldexp(w, -scale))), scale);
        }
      }
    }
  }
}

// The pooling head's stacked in-projection with its query rows (0..D-1) and
// key rows (D..2D-1) exchanged, weights and biases alike: the head then
// projects the probe with the key weights and the tokens with the query
// weights.
inline void swap_head_query_and_key(ReferenceTensor& tensor) {
  if (tensor.name != "vision_model.head.attention.in_proj_weight" &&
      tensor.name != "vision_model.head.attention.in_proj_bias") {
    return;
  }
  const std::size_t part = tensor.values.size() / 3;  // D rows of D, or D biases
  std::swap_ranges(tensor.values.begin(), tensor.values.begin() + static_cast<std::ptrdiff_t>(part),
                   tensor.values.begin() + static_cast<std::ptrdiff_t>(part));
}

}  // namespace ipu::runtime::tool::testing
