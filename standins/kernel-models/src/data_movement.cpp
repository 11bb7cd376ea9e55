// Kernels that move activations between layouts without arithmetic beyond
// format conversion: the 64-bit copy, the A16 and C16 row reblocking, the
// C16-to-A16 relayout, the FP8 quantisation of A16 activations into A32
// blocks and the expansion of FP8 weights to FP16.
#include <cmath>

#include "model_support.hpp"

namespace ipu::kernel_models::detail {
namespace {

// The reblock argument words: bits 0-9 describe the source (panel height,
// first row), bits 10-19 the destination; the third word's low ten bits are
// the row count.
struct ReblockWords {
  // Heights and first rows are panel rows of 32 bytes each; every field holds ten bits, so each is
  // at most 1023.
  std::uint32_t source_height, target_height, source_row, target_row, rows;
};

// Decodes the first three argument words and rejects bits set above bit 19 in the first two, a
// zero height or row count, and a row range that runs past either panel. Example: first 0x2008
// gives source and target height 8, second 0x0C03 gives source and target row 3, and with 5 rows 3
// + 5 = 8 fits, while 6 rows fail. Bits 10-31 of the third word are left to the callers.
Result<ReblockWords, KernelError> reblock_words(const Call& call) {
  const std::uint32_t first = call.args[0], second = call.args[1], third = call.args[2];
  const ReblockWords w{first & 0x3FF, (first >> 10) & 0x3FF, second & 0x3FF, (second >> 10) & 0x3FF, third & 0x3FF};
  if ((first >> 20) != 0 || (second >> 20) != 0 || w.source_height == 0 || w.target_height == 0 || w.rows == 0 ||
      w.source_row + w.rows > w.source_height || w.target_row + w.rows > w.target_height) {
    return unexpected(call.error(fmt::format(
        "arguments 0x{:x}, 0x{:x}, 0x{:x} do not describe {} rows of a {}-row source panel into a {}-row target panel",
        first, second, third, w.rows, w.source_height, w.target_height)));
  }
  return w;
}

// Bytes of the span holding rows [first, first + rows) of `panels` panels of
// `height` rows, 32 bytes per panel row.
std::uint64_t span_bytes(std::uint64_t panels, std::uint64_t height, std::uint64_t first, std::uint64_t rows) {
  // Every panel before the last counts at full height, because the callers address row `first + i`
  // of panel p at p * height. Example: 2 panels of height 8, first row 3, 5 rows gives (8 + 3 + 5)
  // * 32 = 512 bytes. A zero panel count would wrap around, so callers reject it first.
  return ((panels - 1) * height + first + rows) * 32;
}

}  // namespace

// Both ranges are checked before anything is written, so a failed check leaves the output
// untouched. memmove keeps overlapping ranges correct.
Result<void, KernelError> run_copy_u64(const Call& call) {
  const std::uint32_t words = IPU_TRY(worker_words(call));
  const std::span<std::uint8_t> from = IPU_TRY(call.bytes(call.inputs[0], std::uint64_t{words} * 8));
  const std::span<std::uint8_t> to = IPU_TRY(call.bytes(call.output, std::uint64_t{words} * 8));
  std::memmove(to.data(), from.data(), from.size());
  return {};
}

Result<void, KernelError> run_reblock(const Call& call) {
  const ReblockWords w = IPU_TRY(reblock_words(call));
  // The panel count sits in bits 16-31 of the third word. Bits 10-15 must be zero because
  // reblock_words only reads the row count from bits 0-9.
  const std::uint32_t panels = call.args[2] >> 16;
  if ((call.args[2] & 0xFC00) != 0 || panels == 0) {
    return unexpected(call.error(fmt::format("third argument 0x{:x} holds no panel count", call.args[2])));
  }
  const std::span<std::uint8_t> from =
      IPU_TRY(call.bytes(call.inputs[0], span_bytes(panels, w.source_height, w.source_row, w.rows)));
  const std::span<std::uint8_t> to =
      IPU_TRY(call.bytes(call.output, span_bytes(panels, w.target_height, w.target_row, w.rows)));
  // A16 rows (16 FP16 values) are copied unchanged. A C16 row is un-permuted: logical column j is
  // read from storage column kStorage[j], so the destination row is in A16 order.
  const bool c16 = call.p.family == ReblockC16;
  for (std::size_t p = 0; p < panels; ++p)
    for (std::size_t i = 0; i < w.rows; ++i) {
      const std::uint8_t* s = from.data() + 32 * (p * w.source_height + w.source_row + i);
      std::uint8_t* d = to.data() + 32 * (p * w.target_height + w.target_row + i);
      if (!c16) {
        std::memmove(d, s, 32);
      } else {
        for (std::size_t j = 0; j < 16; ++j) std::memcpy(d + 2 * j, s + 2 * kStorage[j], 2);
      }
    }
  return {};
}

// Relayouts rows * panels whole 32-byte rows from C16 to A16 order in one pass, with no row
// window.
Result<void, KernelError> run_relayout(const Call& call) {
  const std::size_t rows = call.args[0], panels = call.args[1];
  if (rows == 0 || panels == 0) return unexpected(call.error("has no rows or panels"));
  const std::span<std::uint8_t> from = IPU_TRY(call.bytes(call.inputs[0], rows * panels * 32));
  const std::span<std::uint8_t> to = IPU_TRY(call.bytes(call.output, rows * panels * 32));
  // The permutation reads halves that an in-place write would already have overwritten, so the
  // source is first copied when output and input share memory.
  std::vector<std::uint8_t> copy(from.begin(), from.end());
  for (std::size_t row = 0; row < rows * panels; ++row)
    for (std::size_t j = 0; j < 16; ++j) std::memcpy(to.data() + 32 * row + 2 * j, copy.data() + 32 * row + 2 * kStorage[j], 2);
  return {};
}

// Rows may be any non-zero count, but columns must fill whole 32-column A32 panels. The scale is
// one byte.
Result<void, KernelError> run_quantize(const Call& call) {
  const std::size_t rows = call.args[0], columns = call.args[1];
  if (rows == 0 || columns == 0 || columns % 32 != 0 || call.args[2] > 0xFF) {
    return unexpected(call.error(fmt::format("arguments {}, {}, {} are no A32 block and scale byte", rows, columns,
                                             call.args[2])));
  }
  // The scale byte is read as signed 8-bit and the values are multiplied by 2 to its negation.
  // Example: 0xFE is -2, so the factor is 4. Input is read in A16 order; output is one FP8 byte
  // per element in A32 order.
  const float factor = std::ldexp(1.0f, -static_cast<std::int8_t>(static_cast<std::uint8_t>(call.args[2])));
  const std::vector<float> in = IPU_TRY(call.load_f16(call.inputs[0], rows * columns));
  const std::span<std::uint8_t> out = IPU_TRY(call.bytes(call.output, rows * columns));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c)
      out[panel_offset(r, c, rows, 32)] = runtime::f32_to_f143(in[panel_offset(r, c, rows)] * factor);
  return {};
}

Result<void, KernelError> run_quantize_reblock(const Call& call) {
  const ReblockWords w = IPU_TRY(reblock_words(call));
  // The six-bit two's complement scale sits in bits 10-15 of the third word. Example: field 0x3E
  // is -2, giving a factor of 4.
  const std::uint32_t field = (call.args[2] >> 10) & 0x3F;
  const int scale = six_bit_scale(field);
  const std::size_t panels = call.args[2] >> 16;  // of 32 columns
  if (panels == 0) return unexpected(call.error(fmt::format("third argument 0x{:x} holds no panel count", call.args[2])));
  // The panel count counts 32-column output panels, so the A16 source spans twice as many
  // 16-column panels. The byte span is halved to give a count of FP16 values.
  const std::size_t halves = span_bytes(2 * panels, w.source_height, w.source_row, w.rows) / 2;
  const std::vector<float> in = IPU_TRY(call.load_f16(call.inputs[0], halves));
  const std::span<std::uint8_t> out =
      IPU_TRY(call.bytes(call.output, span_bytes(panels, w.target_height, w.target_row, w.rows)));
  const float factor = std::ldexp(1.0f, -scale);
  for (std::size_t i = 0; i < w.rows; ++i)
    for (std::size_t c = 0; c < 32 * panels; ++c)
      out[panel_offset(w.target_row + i, c, w.target_height, 32)] =
          runtime::f32_to_f143(in[panel_offset(w.source_row + i, c, w.source_height)] * factor);
  return {};
}

// The element count must be a whole multiple of 256. The scale byte, read as signed, multiplies by
// 2^s. That is the opposite sign to run_quantize, so expanding with the same byte undoes its
// factor.
Result<void, KernelError> run_expand_f8(const Call& call) {
  const std::size_t count = call.args[0];
  if (count == 0 || count % 256 != 0 || call.args[1] > 0xFF) {
    return unexpected(call.error(fmt::format("arguments {}, {} are no weight block size and scale byte", count,
                                             call.args[1])));
  }
  const float factor = std::ldexp(1.0f, static_cast<std::int8_t>(static_cast<std::uint8_t>(call.args[1])));
  const std::span<std::uint8_t> in = IPU_TRY(call.bytes(call.inputs[0], count));
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = f143_to_f32(in[i]) * factor;
  // store_f16 rounds each scaled value to the nearest FP16, with ties to even.
  return call.store_f16(call.output, out);
}

}  // namespace ipu::kernel_models::detail
