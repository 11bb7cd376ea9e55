// The row-wise FP16 kernels: element-wise add, C16 bias add, affine
// LayerNorm (optionally fused with a residual add) and tanh GeLU. Arithmetic
// in FP32 from the FP16 operands; every stored value is rounded to FP16.
#include <cmath>

#include "model_support.hpp"

namespace ipu::kernel_models::detail {
namespace {

// The row-wise block arguments [rows, panels << 16 | rows / 6, rows mod 6].
struct RowBlock {
  std::size_t rows, panels;
};

Result<RowBlock, KernelError> row_block(const Call& call) {
  const std::uint32_t rows = call.args[0], panels = call.args[1] >> 16;
  if (rows == 0 || panels == 0 || !splits_over_workers(rows, call.args[1] & 0xFFFF, call.args[2])) {
    return unexpected(call.error(fmt::format("arguments {}, 0x{:x}, {} describe no block of rows split over 6 workers",
                                             rows, call.args[1], call.args[2])));
  }
  return RowBlock{rows, panels};
}

float gelu_tanh(float x) {
  constexpr float kSqrtTwoOverPi = 0.7978845608028654f;
  return 0.5f * x * (1.0f + std::tanh(kSqrtTwoOverPi * (x + 0.044715f * x * x * x)));
}

}  // namespace

Result<void, KernelError> run_add(const Call& call) {
  const std::uint32_t words = IPU_TRY(worker_words(call));
  const std::size_t n = std::size_t{words} * 2;
  std::vector<float> a = IPU_TRY(call.load_f16(call.inputs[0], n));
  const std::vector<float> b = IPU_TRY(call.load_f16(call.inputs[1], n));
  for (std::size_t i = 0; i < n; ++i) a[i] += b[i];
  return call.store_f16(call.output, a);
}

Result<void, KernelError> run_add_bias(const Call& call) {
  const RowBlock block = IPU_TRY(row_block(call));
  const std::size_t n = block.rows * block.panels * 16;
  std::vector<float> values = IPU_TRY(call.load_f16(call.inputs[0], n));
  const std::vector<float> bias = IPU_TRY(call.load_f16(call.inputs[1], block.panels * 16));
  // The block and the bias row share the C16 column order: add in storage order.
  for (std::size_t p = 0; p < block.panels; ++p)
    for (std::size_t r = 0; r < block.rows; ++r)
      for (std::size_t c = 0; c < 16; ++c) values[(p * block.rows + r) * 16 + c] += bias[p * 16 + c];
  return call.store_f16(call.output, values);
}

Result<void, KernelError> run_layer_norm(const Call& call) {
  const bool fused = call.p.family == AddLayerNorm;
  const std::size_t rows = call.args[0], columns = call.args[1];
  const std::uint32_t epsilon_fixed = call.args[2];
  if (rows == 0 || columns == 0 || columns % 16 != 0 || epsilon_fixed == 0) {
    return unexpected(call.error(fmt::format("arguments {}, {}, {} are no A16 shard and epsilon", rows, columns,
                                             epsilon_fixed)));
  }
  const std::uint32_t affine = call.inputs[fused ? 2 : 1];
  std::vector<float> x = IPU_TRY(call.load_f16(call.inputs[0], rows * columns));
  if (fused) {
    // The residual sum is kept: it is stored in place of the input, rounded
    // to FP16, and normalised from there.
    const std::vector<float> residual = IPU_TRY(call.load_f16(call.inputs[1], rows * columns));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = round_f16(x[i] + residual[i]);
    IPU_TRY_VOID(call.store_f16(call.inputs[0], x));
  }
  const std::vector<float> parameters = IPU_TRY(call.load_f16(affine, 2 * columns));  // scale row, then bias row
  const float epsilon = static_cast<float>(epsilon_fixed) * 0x1p-30f;
  std::vector<float> row(columns), out(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < columns; ++j) sum += row[j] = x[panel_offset(r, j, rows)];
    const float mean = sum / static_cast<float>(columns);
    float squares = 0.0f;
    for (std::size_t j = 0; j < columns; ++j) squares += (row[j] - mean) * (row[j] - mean);
    const float inverse = 1.0f / std::sqrt(squares / static_cast<float>(columns) + epsilon);
    for (std::size_t j = 0; j < columns; ++j)
      out[panel_offset(r, j, rows)] = (row[j] - mean) * inverse * parameters[j] + parameters[columns + j];
  }
  return call.store_f16(call.output, out);
}

Result<void, KernelError> run_gelu(const Call& call) {
  const RowBlock block = IPU_TRY(row_block(call));
  const std::vector<float> in = IPU_TRY(call.load_f16(call.inputs[0], block.rows * block.panels * 16));
  std::vector<float> out(in.size());
  for (std::size_t r = 0; r < block.rows; ++r)
    for (std::size_t j = 0; j < block.panels * 16; ++j)
      out[panel_offset(r, j, block.rows)] = gelu_tanh(in[c16_offset(r, j, block.rows)]);
  return call.store_f16(call.output, out);
}

}  // namespace ipu::kernel_models::detail
