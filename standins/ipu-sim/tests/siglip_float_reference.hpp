// What a Hugging Face SigLIP vision model computes from a layer input on,
// in double precision, written from the model's public definition (not from
// this project's builders): pre-LN encoder layers (attention with softmax
// over the keys and scale head_dim^-0.5, tanh-approximated GeLU), the post
// LayerNorm and the attention-pooling head, whose probe token's output is
// the pooled output.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/models/siglip_weights.hpp"

namespace ipu::sim::testing {

class SiglipFloatReference {
 public:
  explicit SiglipFloatReference(const models::SiglipWeights& weights) : w_(weights) {}

  // x: rows x D, row-major. Returns the pooled output (D values).
  std::vector<double> pooled(std::vector<double> x, std::size_t rows, std::size_t layers) const {
    const std::size_t d = w_.config().hidden_size;
    for (std::size_t i = 0; i < layers; ++i) {
      const std::string p = fmt::format("vision_model.encoder.layers.{}.", i);
      std::vector<double> a = layer_norm(x, d, p + "layer_norm1");
      const std::vector<double> q = linear(a, p + "self_attn.q_proj", d);
      const std::vector<double> k = linear(a, p + "self_attn.k_proj", d);
      const std::vector<double> v = linear(a, p + "self_attn.v_proj", d);
      add(x, linear(attention(q, k, v, rows, rows), p + "self_attn.out_proj", d));
      a = layer_norm(x, d, p + "layer_norm2");
      add(x, linear(gelu(linear(a, p + "mlp.fc1", d)), p + "mlp.fc2", w_.config().intermediate_size));
    }
    const std::vector<double> post = layer_norm(x, d, "vision_model.post_layernorm");
    // The head: the probe attends over the tokens through the stacked
    // in-projection (query, key and value rows).
    const std::vector<double> probe = tensor("vision_model.head.probe");
    const std::vector<double> in_w = tensor("vision_model.head.attention.in_proj_weight");
    const std::vector<double> in_b = tensor("vision_model.head.attention.in_proj_bias");
    auto projection = [&](const std::vector<double>& in, std::size_t part) {
      const std::vector<double> weight(in_w.begin() + part * d * d, in_w.begin() + (part + 1) * d * d);
      const std::vector<double> bias(in_b.begin() + part * d, in_b.begin() + (part + 1) * d);
      return product(in, weight, bias, d);
    };
    const std::vector<double> q = projection(probe, 0), k = projection(post, 1), v = projection(post, 2);
    std::vector<double> h = linear(attention(q, k, v, 1, rows), "vision_model.head.attention.out_proj", d);
    const std::vector<double> n = layer_norm(h, d, "vision_model.head.layernorm");
    add(h, linear(gelu(linear(n, "vision_model.head.mlp.fc1", d)), "vision_model.head.mlp.fc2",
                  w_.config().intermediate_size));
    return h;
  }

 private:
  std::vector<double> tensor(const std::string& name) const {
    const std::vector<float> values = w_.tensor_f32(name).value();
    return {values.begin(), values.end()};
  }

  // in (n x k) times weight^T (weight: out x k) plus bias.
  static std::vector<double> product(const std::vector<double>& in, const std::vector<double>& weight,
                                     const std::vector<double>& bias, std::size_t k) {
    const std::size_t n = in.size() / k, out = bias.size();
    std::vector<double> y(n * out);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t o = 0; o < out; ++o) {
        double sum = bias[o];
        for (std::size_t i = 0; i < k; ++i) sum += in[r * k + i] * weight[o * k + i];
        y[r * out + o] = sum;
      }
    return y;
  }

  std::vector<double> linear(const std::vector<double>& in, const std::string& name, std::size_t k) const {
    return product(in, tensor(name + ".weight"), tensor(name + ".bias"), k);
  }

  std::vector<double> layer_norm(const std::vector<double>& x, std::size_t d, const std::string& name) const {
    const std::vector<double> scale = tensor(name + ".weight"), bias = tensor(name + ".bias");
    const double eps = w_.config().layer_norm_eps;
    std::vector<double> y(x.size());
    for (std::size_t r = 0; r < x.size() / d; ++r) {
      double mean = 0, variance = 0;
      for (std::size_t c = 0; c < d; ++c) mean += x[r * d + c];
      mean /= static_cast<double>(d);
      for (std::size_t c = 0; c < d; ++c) variance += (x[r * d + c] - mean) * (x[r * d + c] - mean);
      variance /= static_cast<double>(d);
      for (std::size_t c = 0; c < d; ++c)
        y[r * d + c] = (x[r * d + c] - mean) / std::sqrt(variance + eps) * scale[c] + bias[c];
    }
    return y;
  }

  // Multi-head scaled dot-product attention of `queries` query rows over
  // `keys` key rows.
  std::vector<double> attention(const std::vector<double>& q, const std::vector<double>& k,
                                const std::vector<double>& v, std::size_t queries, std::size_t keys) const {
    const std::size_t d = w_.config().hidden_size, heads = w_.config().num_attention_heads, hd = d / heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    std::vector<double> out(queries * d, 0.0), p(keys);
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < queries; ++i) {
        double largest = -INFINITY, sum = 0;
        for (std::size_t j = 0; j < keys; ++j) {
          double s = 0;
          for (std::size_t c = 0; c < hd; ++c) s += q[i * d + h * hd + c] * k[j * d + h * hd + c];
          p[j] = s * scale;
          largest = std::max(largest, p[j]);
        }
        for (std::size_t j = 0; j < keys; ++j) sum += p[j] = std::exp(p[j] - largest);
        for (std::size_t j = 0; j < keys; ++j)
          for (std::size_t c = 0; c < hd; ++c) out[i * d + h * hd + c] += p[j] / sum * v[j * d + h * hd + c];
      }
    return out;
  }

  static std::vector<double> gelu(std::vector<double> x) {
    for (double& v : x) v = 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    return x;
  }

  static void add(std::vector<double>& x, const std::vector<double>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
  }

  const models::SiglipWeights& w_;
};

}  // namespace ipu::sim::testing
