// The flash-attention kernels around the QK and PV products (which are GEMM
// models): packing a head's rows out of A16 shards into the query buffer and
// the key and value blocks, the block softmax, the FP32 merge of the blocks,
// the FP16 conversion of a task's result and its unpacking into an A16 shard.
#include <algorithm>
#include <cmath>

#include "model_support.hpp"

namespace ipu::kernel_models::detail {
namespace {

// Reads the FP16 bits of element `index` through memcpy, so the span needs no 2-byte alignment.
// There is no bounds check; callers range-check the span first.
std::uint16_t half_at(std::span<const std::uint8_t> bytes, std::size_t index) {
  std::uint16_t h;
  std::memcpy(&h, bytes.data() + 2 * index, 2);
  return h;
}
void set_half(std::span<std::uint8_t> bytes, std::size_t index, std::uint16_t h) {
  std::memcpy(bytes.data() + 2 * index, &h, 2);
}

// Rounds up to a multiple of 16: pad16(70) is 80, and pad16(64) stays 64.
std::size_t pad16(std::size_t n) { return (n + 15) / 16 * 16; }

}  // namespace

Result<void, KernelError> run_pack(const Call& call) {
  const std::size_t hd = call.constants.head_dimension, pd = call.constants.padded_head_dimension;
  const std::size_t pkr = call.constants.key_block_columns;
  const std::size_t shard_rows = call.args[0], offset = call.args[1];
  // args[2] packs the source row in its low 10 bits and the target row above them, so 0xC05 gives
  // source row 5 and target row 3.
  const std::size_t source_row = call.args[2] & 0x3FF, target_row = call.args[2] >> 10;
  const std::size_t rows = call.args[3], destination_rows = call.args[4];
  const bool query = call.p.family == PackQuery;
  // A query buffer holds exactly destination_rows rows, so the last check below can only fail for
  // key and value blocks, which hold pkr rows.
  const std::size_t capacity = query ? destination_rows : pkr;
  if (offset >= 16 || rows == 0 || source_row + rows > shard_rows || target_row + rows > destination_rows ||
      destination_rows > capacity) {
    return unexpected(call.error(fmt::format(
        "arguments {}, {}, 0x{:x}, {}, {} do not copy rows of a head slice into a {}-row destination", shard_rows,
        offset, call.args[2], rows, destination_rows, capacity)));
  }
  // The shard stores the head from column `offset` on, padded to 16. With hd 64 and offset 8 that
  // is 80 columns, and the whole span is range-checked before any read.
  const std::size_t slice_columns = pad16(hd + offset);
  const std::span<std::uint8_t> slice = IPU_TRY(call.bytes(call.inputs[0], slice_columns * shard_rows * 2));
  // Query: an A16 block of the task's rows over pd columns. Key: the kind-4
  // block of the pd x pkr matrix K^T (the right operand of QK). Value: the
  // kind-4 block of the pkr x pd matrix V (the right operand of PV).
  auto offset_of = [&](std::size_t row, std::size_t d) {
    switch (call.p.family) {
      case PackQuery: return panel_offset(row, d, destination_rows);
      case PackKey: return weight_offset(d, row, pd, 16);
      default: return weight_offset(row, d, pkr, 16);
    }
  };
  // Checks the full capacity x pd destination, not just the rows written.
  const std::span<std::uint8_t> out = IPU_TRY(call.bytes(call.output, capacity * pd * 2));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t d = 0; d < pd; ++d) {
      // Columns from hd up to pd are written as zero, not copied, so the padding never carries
      // neighbouring data.
      const std::uint16_t h = d < hd ? half_at(slice, panel_offset(source_row + i, offset + d, shard_rows)) : 0;
      set_half(out, offset_of(target_row + i, d), h);
    }
  // Key and value blocks: the rows past the block's keys are zero, so that
  // the products over all pkr key columns see nothing there.
  if (!query) {
    for (std::size_t row = destination_rows; row < pkr; ++row)
      for (std::size_t d = 0; d < pd; ++d) set_half(out, offset_of(row, d), 0);
  }
  return {};
}

Result<void, KernelError> run_unpack(const Call& call) {
  const std::size_t hd = call.constants.head_dimension;
  const std::size_t rows = call.args[0], first_column = call.args[1];
  // Rejected before rows - 1 is computed below, where 0 would wrap.
  if (rows == 0) return unexpected(call.error("has no rows"));
  const std::span<std::uint8_t> in = IPU_TRY(call.bytes(call.inputs[0], rows * hd * 2));
  // The output range is sized by the panel offset of the last row's last written column,
  // first_column + hd - 1.
  const std::size_t last = panel_offset(rows - 1, first_column + hd - 1, rows);
  const std::span<std::uint8_t> out = IPU_TRY(call.bytes(call.output, (last + 1) * 2));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t d = 0; d < hd; ++d) set_half(out, panel_offset(r, first_column + d, rows), half_at(in, r * hd + d));
  return {};
}

Result<void, KernelError> run_softmax(const Call& call) {
  const std::size_t rows = call.p.rows, keys = call.p.key_rows, pkr = call.constants.key_block_columns;
  const std::vector<float> scores = IPU_TRY(call.load_f16(call.inputs[0], rows * pkr));
  // For example, head dimension 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(call.constants.head_dimension));
  std::vector<float> probabilities(rows * pkr, 0.0f), scaled(keys);
  std::vector<float> statistics(2 * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    float max = -INFINITY;
    // Scales each of the first `keys` scores into `scaled` while tracking the row maximum. Columns
    // from keys up to pkr are never read. With keys 0, max stays -INFINITY and sum stays 0.
    for (std::size_t j = 0; j < keys; ++j) max = std::max(max, scaled[j] = scores[c16_offset(r, j, rows)] * scale);
    float sum = 0.0f;
    for (std::size_t j = 0; j < keys; ++j) {
      // Rounding to FP16 before adding makes sum the total of the probabilities actually stored.
      const float p = round_f16(std::exp(scaled[j] - max));
      probabilities[panel_offset(r, j, rows)] = p;
      sum += p;
    }
    statistics[2 * r] = max;
    statistics[2 * r + 1] = sum;
  }
  IPU_TRY_VOID(call.store_f16(call.output, probabilities));
  // The FP32 (max, sum) pairs go directly after the rows * pkr FP16 probabilities. run_merge reads
  // them at the same offset from its second input.
  return call.store_f32(static_cast<std::uint32_t>(call.output + rows * pkr * 2), statistics);
}

Result<void, KernelError> run_merge(const Call& call) {
  const std::size_t rows = call.p.rows, hd = call.constants.head_dimension, pd = call.constants.padded_head_dimension;
  const std::size_t pkr = call.constants.key_block_columns, stride = hd + 2;
  const std::vector<float> block = IPU_TRY(call.load_f16(call.inputs[0], rows * pd));
  const std::vector<float> statistics =
      IPU_TRY(call.load_f32(static_cast<std::uint32_t>(call.inputs[1] + rows * pkr * 2), 2 * rows));
  const auto position = static_cast<MergePosition>(call.p.variant);
  const bool first = position == Single || position == Initial;
  // Accumulator rows have stride hd + 2: hd values, then the running max and sum. A first block
  // starts from zeros, while later blocks continue the output's accumulator.
  std::vector<float> acc = first ? std::vector<float>(rows * stride) : IPU_TRY(call.load_f32(call.output, rows * stride));
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = acc.data() + r * stride;
    const float block_max = statistics[2 * r], block_sum = statistics[2 * r + 1];
    if (first) {
      for (std::size_t d = 0; d < hd; ++d) row[d] = block[c16_offset(r, d, rows)];
      row[hd] = block_max;
      row[hd + 1] = block_sum;
    } else {
      // Both sides are rescaled to the larger max. With an old max of 2 and a block max of 3, old
      // values are weighted by e^-1 (about 0.37) and the block by 1.
      const float max = std::max(row[hd], block_max);
      const float old_weight = std::exp(row[hd] - max), new_weight = std::exp(block_max - max);
      for (std::size_t d = 0; d < hd; ++d) row[d] = row[d] * old_weight + block[c16_offset(r, d, rows)] * new_weight;
      row[hd] = max;
      row[hd + 1] = row[hd + 1] * old_weight + block_sum * new_weight;
    }
    // Only the last or only block divides by the accumulated sum.
    if (position == Single || position == Final) {
      const float inverse = 1.0f / row[hd + 1];
      for (std::size_t d = 0; d < hd; ++d) row[d] *= inverse;
    }
  }
  return call.store_f32(call.output, acc);
}

Result<void, KernelError> run_to_f16(const Call& call) {
  const std::size_t hd = call.constants.head_dimension, words = call.args[0];
  // Twice `words` is the value count. With hd 64, 96 words give 192 values, which is 3 rows; a
  // count that does not fill whole rows is rejected.
  if (words == 0 || (2 * words) % hd != 0) {
    return unexpected(call.error(fmt::format("argument {} is not a whole number of {}-value rows", words, hd)));
  }
  const std::size_t rows = 2 * words / hd, stride = hd + 2;
  const std::vector<float> acc = IPU_TRY(call.load_f32(call.inputs[0], rows * stride));
  std::vector<float> out(rows * hd);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t d = 0; d < hd; ++d) out[r * hd + d] = acc[r * stride + d];
  return call.store_f16(call.output, out);
}

}  // namespace ipu::kernel_models::detail
