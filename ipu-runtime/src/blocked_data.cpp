#include "ipu/runtime/blocked_data.hpp"

#include <fmt/format.h>

#include "ipu/exchange/topology.hpp"
#include "ipu/support/invariant.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ipu::runtime {

namespace detail {

// The element loops below run over every weight byte: they are built for
// AVX2 too (no FMA, so no product is fused and the results stay those of the
// plain build) and the processor's own variant is chosen at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define IPU_ELEMENT_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define IPU_ELEMENT_LOOP
#endif

void blocked_data_invariant(const char* what) noexcept { ipu::broken_invariant(what); }

void encode_f16(const float* in, std::size_t n, std::uint8_t* out) noexcept {
  // The bulk conversion (F16C where the processor has it) in chunks, whose
  // halves are then stored little-endian.
  constexpr std::size_t kChunk = 512;
  std::uint16_t halves[kChunk];
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t m = std::min(kChunk, n - at);
    f32_to_f16(std::span<const float>(in + at, m), std::span<std::uint16_t>(halves, m));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + 2 * at, halves, 2 * m);
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        out[2 * (at + i)] = static_cast<std::uint8_t>(halves[i] & 0xFFu);
        out[2 * (at + i) + 1] = static_cast<std::uint8_t>(halves[i] >> 8);
      }
    }
  }
}

IPU_ELEMENT_LOOP void encode_f143(const float* in, std::size_t n, float factor, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_f143(in[i] * factor);
}

IPU_ELEMENT_LOOP float largest_finite_magnitude(const float* values, std::size_t n) noexcept {
  // On the bit patterns: a finite magnitude is below the infinity pattern,
  // and non-negative floats order as their patterns do (as signed 32-bit
  // integers too, which every vector unit compares); this loop vectorises.
  std::int32_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto magnitude = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(values[i]) & 0x7FFFFFFFu);
    const std::int32_t finite = magnitude < 0x7F800000 ? magnitude : 0;
    largest = finite > largest ? finite : largest;
  }
  return std::bit_cast<float>(largest);
}

void check_block_shape(std::uint8_t kind, std::uint16_t rows, std::uint16_t columns) noexcept {
  if (kind > 7) blocked_data_invariant("layout kind above 7");
  if (std::uint32_t{rows} * columns > 0xFFFFu) blocked_data_invariant("block of more than 65535 elements");
  const unsigned width = kind <= 2 ? (8u << kind) : 16u;
  if (columns % width != 0) blocked_data_invariant("block columns not a multiple of the panel width");
  if (kind >= 3 && kind <= 5 && rows % (8u << (kind - 3)) != 0)
    blocked_data_invariant("block rows not a multiple of the group height");
}

}  // namespace detail

BlockCoordinate block_coordinates(std::uint8_t kind, std::uint16_t block_rows, std::uint16_t /*block_columns*/,
                                  std::uint16_t index) {
  const std::uint32_t i = index;
  const std::uint32_t rows = block_rows;
  if (kind <= 2) {
    const std::uint32_t w = 8u << kind;
    if (rows == 0) detail::blocked_data_invariant("block of 0 rows");
    const std::uint32_t q = i / (rows * w);
    const std::uint32_t r = i % (rows * w);
    return {static_cast<std::uint16_t>(r / w), static_cast<std::uint16_t>(q * w + r % w)};
  }
  if (kind <= 5) {
    const std::uint32_t h = 8u << (kind - 3);
    const std::uint32_t n = rows / h;
    if (n == 0) detail::blocked_data_invariant("block rows below the group height");
    const std::uint32_t g = i / (16u * h);
    const std::uint32_t u = i % (16u * h);
    return {static_cast<std::uint16_t>((g % n) * h + u % h),
            static_cast<std::uint16_t>((g / n) * 16u + permuted_column(static_cast<std::uint16_t>(u / h)))};
  }
  if (kind <= 7) {
    if (rows == 0) detail::blocked_data_invariant("block of 0 rows");
    const std::uint32_t q = i / (16u * rows);
    const std::uint32_t r = i % (16u * rows);
    return {static_cast<std::uint16_t>(r / 16u),
            static_cast<std::uint16_t>(16u * q + permuted_column(static_cast<std::uint16_t>(r % 16u)))};
  }
  detail::blocked_data_invariant("layout kind above 7");
}

std::int8_t f143_scale_of_max(float max_magnitude) noexcept {
  if (!(max_magnitude > 0.0f) || !std::isfinite(max_magnitude)) return 0;
  // log2 of a tiny quotient can be -infinity (the quotient underflows to 0):
  // clamp in floating point before converting, so no infinity is converted.
  float exponent = std::ceil(std::log2(max_magnitude / 240.0f));
  if (!(exponent >= -32.0f)) exponent = -32.0f;
  if (exponent > 31.0f) exponent = 31.0f;
  return static_cast<std::int8_t>(exponent);
}

std::int8_t f143_scale(std::span<const float> values) noexcept {
  return f143_scale_of_max(detail::largest_finite_magnitude(values.data(), values.size()));
}

package::Binding block_binding_typed(std::string name, std::uint16_t rows, std::uint16_t columns,
                                     std::span<const BlockPlacement> blocks, std::string element_type,
                                     std::size_t element_bytes) {
  static const exchange::Topology topology = exchange::Topology::c600();
  package::Binding binding;
  binding.name = std::move(name);
  binding.element_type = std::move(element_type);
  binding.shape = {rows, columns};
  binding.slices.reserve(blocks.size());
  std::uint64_t offset = 0;
  for (const BlockPlacement& b : blocks) {
    if (b.tile >= topology.size()) detail::blocked_data_invariant("block on a tile outside the C600 topology");
    const std::uint64_t length = std::uint64_t{element_bytes} * b.columns * b.rows;
    binding.slices.push_back(package::BindingSlice{
        .host_offset = offset, .length = length, .tile = topology[b.tile], .tile_address = b.address});
    offset += length;
  }
  return binding;
}

}  // namespace ipu::runtime
