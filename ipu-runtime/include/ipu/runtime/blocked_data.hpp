// Host data in device block layouts. A GEMM or row-wise operation reads each
// operand as blocks, one block per tile, whose elements stand in one of eight
// fixed orders (layout kinds 0 to 7). These functions turn values from an
// element source (a callable giving the float at a (row, column) of the whole
// logical matrix) into the exact bytes of the blocks, as IEEE binary16 or as
// the 8-bit "143" float with one power-of-two scale per block.
//
// Layout kinds, for a block of R rows (element index i in storage order):
//   0, 1, 2  panels of w = 8, 16, 32 columns, each R x w row-major, panels
//            left to right
//   3, 4, 5  groups of h = 8, 16, 32 rows by 16 columns, column-major inside
//            a group, storage columns permuted; groups run down the rows
//            first, then across 16-column panels
//   6, 7     panels of 16 columns, each R x 16 row-major with storage
//            columns permuted
// The permutation maps storage column c (bits c0..c3) to logical column
// c0 + 2*c2 + 4*c3 + 8*c1: 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15.
// The project uses kind 1 (A16 activations), 4 (FP16 and expanded-FP8
// weights), 5 (native FP8 weights) and 7 (C16 outputs and biases).
//
// FP8 "143": sign bit, 4-bit exponent with bias 8, 3-bit mantissa; 0x80 is
// the only NaN, there is no infinity or negative zero, the largest magnitude
// is 240, the smallest normal 2^-7 and the smallest subnormal 2^-10.
//
// The encoders trust their callers (the planners and builders): a block that
// breaks the layout's shape rules or a scale list of the wrong length is a
// broken internal invariant and stops the process.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ipu/compiler/blocks.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/half.hpp"

namespace ipu::runtime {

using compiler::BlockPlacement;

struct BlockCoordinate {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  bool operator==(const BlockCoordinate&) const = default;
};

// The position inside a block of R = `block_rows` rows of the element at
// storage index `index`. `block_columns` is accepted and not used.
BlockCoordinate block_coordinates(std::uint8_t kind, std::uint16_t block_rows, std::uint16_t block_columns,
                                  std::uint16_t index);

// The logical column of storage column c (0..15) inside a 16-column panel.
constexpr std::uint16_t permuted_column(std::uint16_t c) noexcept {
  return static_cast<std::uint16_t>((c & 1u) + 2u * ((c >> 2) & 1u) + 4u * ((c >> 3) & 1u) + 8u * ((c >> 1) & 1u));
}

// Encodes one (already scaled) value as FP8 143: NaN gives 0x80; zero and
// values that round to zero give 0x00; magnitudes from 240 up (infinity
// included) saturate to 0x7F / 0xFF; everything else rounds to nearest, ties
// to even.
namespace detail {
// a when c holds, else b, without a branch.
constexpr std::uint32_t select(bool c, std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
  return (a & mask) | (b & ~mask);
}
}  // namespace detail

constexpr std::uint8_t f32_to_f143(float value) noexcept {
  // Both rounding paths are computed and the result selected with masks, not
  // branches, so that loops over many values are vectorised.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 24) & 0x80u;
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  // |v| >= 2^-7: round the 23-bit mantissa to 3 bits, ties to even; a carry
  // moves into the exponent, as it should. The exponent is rebiased from
  // 127 to 8 (only meaningful on this path).
  const std::uint32_t rounded = magnitude + 0x7FFFFu + ((magnitude >> 20) & 1u);
  const std::uint32_t normal = ((rounded >> 20) - (119u << 3)) & 0xFFu;
  // |v| < 2^-7: steps of 2^-10. |v| * 1024 is exact and below 8 here, and
  // adding 2^23 rounds it to an integer, ties to even. (The top bit is
  // cleared only so that other magnitudes stay finite; they are not used.)
  const float scaled = std::bit_cast<float>(magnitude & 0x3FFFFFFFu) * 1024.0f;
  const std::uint32_t steps = std::bit_cast<std::uint32_t>(scaled + 0x1p23f) - 0x4B000000u;
  const std::uint32_t subnormal = detail::select(steps < 8u, steps, 8u);
  std::uint32_t code = detail::select(magnitude < 0x3C000000u, subnormal, normal);
  code = detail::select(magnitude >= 0x43700000u, 0x7Fu, code);      // |v| >= 240, infinity too: saturate
  std::uint32_t byte = detail::select(code == 0, 0u, sign | code);   // there is no negative zero
  byte = detail::select(magnitude > 0x7F800000u, 0x80u, byte);       // NaN
  return static_cast<std::uint8_t>(byte);
}

// The block scale of a set of values: 0 when the largest finite magnitude is
// 0 (or there is none), else ceil(log2(max / 240)) in 32-bit floats, clamped
// to -32..31. NaN and infinite values are skipped.
std::int8_t f143_scale(std::span<const float> values) noexcept;
// The same rule from the largest finite magnitude.
std::int8_t f143_scale_of_max(float max_magnitude) noexcept;

namespace detail {

[[noreturn]] void blocked_data_invariant(const char* what) noexcept;

// Checks a block against its layout's shape rules.
void check_block_shape(std::uint8_t kind, std::uint16_t rows, std::uint16_t columns) noexcept;

// Calls f(row, column) for every element of a rows x columns block in the
// storage order of `kind` (block-local positions).
template <class F>
void for_each_in_storage_order(std::uint8_t kind, std::uint16_t rows, std::uint16_t columns, F&& f) {
  check_block_shape(kind, rows, columns);
  if (kind <= 2) {
    const unsigned w = 8u << kind;
    for (unsigned q = 0; q < columns / w; ++q)
      for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < w; ++c) f(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(q * w + c));
  } else if (kind <= 5) {
    const unsigned h = 8u << (kind - 3);
    for (unsigned panel = 0; panel < columns / 16u; ++panel)
      for (unsigned group = 0; group < rows / h; ++group)
        for (unsigned c = 0; c < 16; ++c) {
          const auto column = static_cast<std::uint16_t>(panel * 16u + permuted_column(static_cast<std::uint16_t>(c)));
          for (unsigned r = 0; r < h; ++r) f(static_cast<std::uint16_t>(group * h + r), column);
        }
  } else {
    for (unsigned q = 0; q < columns / 16u; ++q)
      for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < 16; ++c)
          f(static_cast<std::uint16_t>(r),
            static_cast<std::uint16_t>(q * 16u + permuted_column(static_cast<std::uint16_t>(c))));
  }
}

// out[2i], out[2i + 1] = little-endian binary16 of in[i], for i < n.
void encode_f16(const float* in, std::size_t n, std::uint8_t* out) noexcept;
// out[i] = FP8 143 of in[i] * factor, for i < n.
void encode_f143(const float* in, std::size_t n, float factor, std::uint8_t* out) noexcept;

inline std::size_t total_elements(std::span<const BlockPlacement> blocks) noexcept {
  std::size_t n = 0;
  for (const BlockPlacement& b : blocks) n += std::size_t{b.rows} * b.columns;
  return n;
}

}  // namespace detail

// An element source: the float at (row, column) of the whole logical matrix.
template <class S>
concept ElementSource = std::invocable<S&, std::uint16_t, std::uint16_t> &&
                        std::convertible_to<std::invoke_result_t<S&, std::uint16_t, std::uint16_t>, float>;

// An element source that also hands out runs of a logical column: when
// column_run(row, column, n) is not null it points at n floats equal to the
// values at (row, column) .. (row + n - 1, column); null means that run has
// no contiguous storage (padding, an edge), and the caller reads it element
// by element. Such a source only reads immutable data, so the encoders may
// call it from several threads at once.
template <class S>
concept ColumnRunSource =
    ElementSource<S> && requires(const std::remove_cvref_t<S>& s, std::uint16_t r, std::uint16_t c, std::uint16_t n) {
      { s.column_run(r, c, n) } -> std::same_as<const float*>;
    };

namespace detail {

// The largest finite |x| of n values (0 when there is none); NaN and
// infinite values are skipped.
float largest_finite_magnitude(const float* values, std::size_t n) noexcept;

// Fills `out` with the block's rows x columns values in the storage order of
// `kind`. Column-run sources in the column-major kinds 3 to 5 are copied run
// by run (each group column is h consecutive rows of one logical column).
template <class Source>
void gather_block(std::uint8_t kind, const BlockPlacement& b, Source& source, float* out) {
  if constexpr (ColumnRunSource<Source>) {
    if (kind >= 3 && kind <= 5) {
      check_block_shape(kind, b.rows, b.columns);
      const unsigned h = 8u << (kind - 3);
      for (unsigned panel = 0; panel < b.columns / 16u; ++panel)
        for (unsigned group = 0; group < b.rows / h; ++group)
          for (unsigned c = 0; c < 16; ++c) {
            const auto column = static_cast<std::uint16_t>(b.column_start + panel * 16u +
                                                           permuted_column(static_cast<std::uint16_t>(c)));
            const auto row = static_cast<std::uint16_t>(b.row_start + group * h);
            if (const float* run = source.column_run(row, column, static_cast<std::uint16_t>(h))) {
              std::memcpy(out, run, h * sizeof(float));
            } else {
              for (unsigned r = 0; r < h; ++r)
                out[r] = static_cast<float>(source(static_cast<std::uint16_t>(row + r), column));
            }
            out += h;
          }
      return;
    }
  }
  detail::for_each_in_storage_order(kind, b.rows, b.columns, [&](std::uint16_t r, std::uint16_t c) {
    *out++ = static_cast<float>(
        source(static_cast<std::uint16_t>(b.row_start + r), static_cast<std::uint16_t>(b.column_start + c)));
  });
}

// Asks the cache for the values of a block of a column-run source: each
// block column is a short run of its own checkpoint row, a pattern that no
// hardware prefetcher follows, so the next block is fetched while this one is
// encoded.
template <class Source>
void prefetch_block(const BlockPlacement& b, Source& source) {
  if constexpr (ColumnRunSource<Source>) {
    for (unsigned c = 0; c < b.columns; ++c) {
      const float* run = source.column_run(b.row_start, static_cast<std::uint16_t>(b.column_start + c), b.rows);
      if (run == nullptr) continue;
      for (unsigned r = 0; r < b.rows; r += 16) __builtin_prefetch(run + r);
      __builtin_prefetch(run + b.rows - 1);
    }
  }
}

// Runs encode(k, values, out) for every block k with the block's gathered
// values and its own output bytes (element_bytes per element, blocks back to
// back). Blocks of a column-run source are encoded in parallel on the pool;
// each writes only its own precomputed range, so the bytes do not depend on
// the thread count.
template <class Source, class Encode>
void encode_blocks(std::span<const BlockPlacement> blocks, std::uint8_t kind, Source& source,
                   std::size_t element_bytes, std::span<std::uint8_t> out, Encode&& encode) {
  std::vector<std::size_t> offsets(blocks.size() + 1, 0);
  for (std::size_t k = 0; k < blocks.size(); ++k)
    offsets[k + 1] = offsets[k] + std::size_t{blocks[k].rows} * blocks[k].columns * element_bytes;
  if (out.size() != offsets.back()) blocked_data_invariant("output size differs from the blocks' size");
  auto run = [&](std::size_t begin, std::size_t end) {
    std::vector<float> gathered;
    for (std::size_t k = begin; k < end; ++k) {
      const BlockPlacement& b = blocks[k];
      if (k + 1 < end) prefetch_block(blocks[k + 1], source);
      gathered.resize(std::size_t{b.rows} * b.columns);
      gather_block(kind, b, source, gathered.data());
      encode(k, std::span<const float>(gathered), out.data() + offsets[k]);
    }
  };
  if constexpr (ColumnRunSource<Source>) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
  } else {
    run(0, blocks.size());
  }
}

}  // namespace detail

// Writes the FP16 bytes (little-endian binary16, round to nearest even) of
// all the blocks into `out`, block after block, each in the storage order of
// `kind`. `out` must be exactly 2 bytes per element of the blocks long.
template <ElementSource Source>
void write_blocked_matrix_f16(std::span<const BlockPlacement> blocks, std::uint8_t kind, Source&& source,
                              std::span<std::uint8_t> out) {
  detail::encode_blocks(blocks, kind, source, 2, out, [](std::size_t, std::span<const float> values, std::uint8_t* to) {
    detail::encode_f16(values.data(), values.size(), to);
  });
}

// The FP16 bytes of all the blocks, as write_blocked_matrix_f16 writes them.
template <ElementSource Source>
std::vector<std::uint8_t> blocked_matrix_f16(std::span<const BlockPlacement> blocks, std::uint8_t kind,
                                             Source&& source) {
  std::vector<std::uint8_t> out(detail::total_elements(blocks) * 2);
  write_blocked_matrix_f16(blocks, kind, source, std::span<std::uint8_t>(out));
  return out;
}

// Writes the FP8 143 bytes of all the blocks into `out`; block k holds
// x * 2^-scales[k]. `scales` must hold one scale per block and `out` be
// exactly one byte per element of the blocks long.
template <ElementSource Source>
void write_blocked_matrix_f8_f143_by_block(std::span<const BlockPlacement> blocks, std::uint8_t kind,
                                           std::span<const std::int8_t> scales, Source&& source,
                                           std::span<std::uint8_t> out) {
  if (scales.size() != blocks.size()) detail::blocked_data_invariant("FP8 block scale count differs from block count");
  detail::encode_blocks(blocks, kind, source, 1, out, [&](std::size_t k, std::span<const float> values, std::uint8_t* to) {
    const float factor = std::ldexp(1.0f, -scales[k]);  // exact for scales in -32..31
    detail::encode_f143(values.data(), values.size(), factor, to);
  });
}

// Writes the FP8 143 bytes of all the blocks into `out` as
// write_blocked_matrix_f8_f143_by_block does, with each block's scale taken
// from its own values by the block scale rule (f143_scale); the scales are
// stored in `scales`, which must hold one per block.
template <ElementSource Source>
void write_blocked_matrix_f8_f143_own_scales(std::span<const BlockPlacement> blocks, std::uint8_t kind,
                                             Source&& source, std::span<std::int8_t> scales,
                                             std::span<std::uint8_t> out) {
  if (scales.size() != blocks.size()) detail::blocked_data_invariant("FP8 block scale count differs from block count");
  detail::encode_blocks(blocks, kind, source, 1, out, [&](std::size_t k, std::span<const float> values, std::uint8_t* to) {
    const std::int8_t scale = f143_scale_of_max(detail::largest_finite_magnitude(values.data(), values.size()));
    scales[k] = scale;
    detail::encode_f143(values.data(), values.size(), std::ldexp(1.0f, -scale), to);
  });
}

// The FP8 143 bytes of all the blocks, as write_blocked_matrix_f8_f143_by_block
// writes them.
template <ElementSource Source>
std::vector<std::uint8_t> blocked_matrix_f8_f143_by_block(std::span<const BlockPlacement> blocks, std::uint8_t kind,
                                                          std::span<const std::int8_t> scales, Source&& source) {
  if (scales.size() != blocks.size()) detail::blocked_data_invariant("FP8 block scale count differs from block count");
  std::vector<std::uint8_t> out(detail::total_elements(blocks));
  write_blocked_matrix_f8_f143_by_block(blocks, kind, scales, source, std::span<std::uint8_t>(out));
  return out;
}

// The package binding of a blocked tensor of `rows` x `columns` elements:
// shape [rows, columns] and one slice per block, in block order, back to back
// from host offset 0, each element_bytes x block rows x block columns long,
// at the block's address on the C600 physical tile of its logical tile. With
// the same blocks and element size the slices cover the encoders' bytes
// exactly. Element types: "f16" (2 bytes) and "f8-f143-block-scaled" (1 byte).
package::Binding block_binding_typed(std::string name, std::uint16_t rows, std::uint16_t columns,
                                     std::span<const BlockPlacement> blocks, std::string element_type,
                                     std::size_t element_bytes);

}  // namespace ipu::runtime
