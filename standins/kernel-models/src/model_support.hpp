// What every kernel model shares: the call it runs, checked typed access to
// tile memory, FP16 rounding, the C16 column permutation and the FP8 "143"
// decoding.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/kernel_models/kernels.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/support/half.hpp"

namespace ipu::kernel_models::detail {

enum Family : unsigned {
  Gemm,
  ExpandF8,
  CopyU64,
  ReblockA16,
  ReblockC16,
  RelayoutC16,
  QuantizeA16,
  QuantizeReblockA16,
  AddF16,
  AddBiasC16,
  LayerNorm,
  AddLayerNorm,
  GeluC16,
  PackQuery,
  PackKey,
  PackValue,
  UnpackHead,
  Softmax,
  Merge,
  ToF16,
};

// GEMM element formats (KernelModel::Parameters::variant for Gemm).
enum GemmFormat : unsigned {
  GemmF16 = 0,  // left A16 FP16, right kind 4 FP16
  GemmF8 = 1,   // left A32 FP8, right kind 5 FP8, product scale argument
};

// Merge positions (variant for Merge).
enum MergePosition : unsigned { Single = 0, Initial = 1, Middle = 2, Final = 3 };

// One call of one model.
struct Call {
  std::string_view kernel;
  TileMemory memory;
  std::uint32_t output;
  std::span<const std::uint32_t> inputs;
  std::span<const std::uint32_t> args;
  const KernelConstants& constants;
  const KernelModel::Parameters& p;

  KernelError error(std::string detail) const { return KernelError::call(kernel, std::move(detail)); }

  Result<std::span<std::uint8_t>, KernelError> bytes(std::uint32_t address, std::uint64_t size) const {
    return memory.range(kernel, address, size);
  }

  // `count` FP16 values at `address`, widened to float.
  Result<std::vector<float>, KernelError> load_f16(std::uint32_t address, std::size_t count) const {
    const std::span<std::uint8_t> raw = IPU_TRY(bytes(address, std::uint64_t{count} * 2));
    std::vector<std::uint16_t> halves(count);
    std::memcpy(halves.data(), raw.data(), raw.size());
    std::vector<float> out(count);
    f16_to_f32(halves, out);
    return out;
  }
  // Stores values as FP16, rounded to nearest, ties to even.
  Result<void, KernelError> store_f16(std::uint32_t address, std::span<const float> values) const {
    const std::span<std::uint8_t> raw = IPU_TRY(bytes(address, std::uint64_t{values.size()} * 2));
    std::vector<std::uint16_t> halves(values.size());
    f32_to_f16(values, halves);
    std::memcpy(raw.data(), halves.data(), raw.size());
    return {};
  }
  Result<std::vector<float>, KernelError> load_f32(std::uint32_t address, std::size_t count) const {
    const std::span<std::uint8_t> raw = IPU_TRY(bytes(address, std::uint64_t{count} * 4));
    std::vector<float> out(count);
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
  }
  Result<void, KernelError> store_f32(std::uint32_t address, std::span<const float> values) const {
    const std::span<std::uint8_t> raw = IPU_TRY(bytes(address, std::uint64_t{values.size()} * 4));
    std::memcpy(raw.data(), values.data(), raw.size());
    return {};
  }
};

// Rounds to FP16 and back: what a value stored as FP16 and read again holds.
inline float round_f16(float v) noexcept { return f16_to_f32(f32_to_f16(v)); }

// Storage column c of a C16 panel holds logical column kPermuted[c];
// logical column j sits in storage column kStorage[j].
inline constexpr std::array<std::uint16_t, 16> kPermuted = [] {
  std::array<std::uint16_t, 16> t{};
  for (std::uint16_t c = 0; c < 16; ++c) t[c] = runtime::permuted_column(c);
  return t;
}();
inline constexpr std::array<std::uint16_t, 16> kStorage = [] {
  std::array<std::uint16_t, 16> t{};
  for (std::uint16_t c = 0; c < 16; ++c) t[kPermuted[c]] = c;
  return t;
}();

// Element offsets inside the layouts (in elements, not bytes).
// A16 (and A32 with w = 32): panels of w columns, R rows each, row-major.
inline std::size_t panel_offset(std::size_t row, std::size_t column, std::size_t rows, std::size_t width = 16) {
  return (column / width * rows + row) * width + column % width;
}
// C16: A16 panels with the columns permuted inside each panel.
inline std::size_t c16_offset(std::size_t row, std::size_t column, std::size_t rows) {
  return (column / 16 * rows + row) * 16 + kStorage[column % 16];
}
// Weight kinds 4 (h = 16) and 5 (h = 32) of an R-row block: groups of h rows
// by 16 columns, column-major inside a group, storage columns permuted;
// groups run down the rows, then across the 16-column panels.
inline std::size_t weight_offset(std::size_t row, std::size_t column, std::size_t rows, std::size_t h) {
  const std::size_t group = column / 16 * (rows / h) + row / h;
  return (group * 16 + kStorage[column % 16]) * h + row % h;
}

// Worker-split arguments [n, n / 6, n mod 6] (or n / 6 in the low 16 bits of
// the second word, as the row-wise kernels pack it) must describe n.
inline bool splits_over_workers(std::uint32_t n, std::uint32_t per_worker, std::uint32_t remainder) {
  return remainder < 6 && std::uint64_t{per_worker} * 6 + remainder == n;
}

// The word count of the element-wise kernels' arguments [words, words / 6,
// words mod 6].
inline Result<std::uint32_t, KernelError> worker_words(const Call& call) {
  const std::uint32_t words = call.args[0];
  if (!splits_over_workers(words, call.args[1], call.args[2])) {
    return unexpected(call.error(fmt::format("argument words {}, {}, {} do not split {} words over 6 workers", words,
                                             call.args[1], call.args[2], words)));
  }
  return words;
}

// A six-bit two's complement power-of-two scale field.
inline int six_bit_scale(std::uint32_t field) {
  return field >= 32 ? static_cast<int>(field) - 64 : static_cast<int>(field);
}

Result<void, KernelError> run_gemm(const Call& call);
Result<void, KernelError> run_expand_f8(const Call& call);
Result<void, KernelError> run_copy_u64(const Call& call);
Result<void, KernelError> run_reblock(const Call& call);
Result<void, KernelError> run_relayout(const Call& call);
Result<void, KernelError> run_quantize(const Call& call);
Result<void, KernelError> run_quantize_reblock(const Call& call);
Result<void, KernelError> run_add(const Call& call);
Result<void, KernelError> run_add_bias(const Call& call);
Result<void, KernelError> run_layer_norm(const Call& call);
Result<void, KernelError> run_gelu(const Call& call);
Result<void, KernelError> run_pack(const Call& call);
Result<void, KernelError> run_unpack(const Call& call);
Result<void, KernelError> run_softmax(const Call& call);
Result<void, KernelError> run_merge(const Call& call);
Result<void, KernelError> run_to_f16(const Call& call);

}  // namespace ipu::kernel_models::detail
