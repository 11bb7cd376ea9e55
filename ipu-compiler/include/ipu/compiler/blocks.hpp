// Placement records shared by the GEMM, attention, row-wise and transition
// planners and by the encoder builders that fill them with host data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ipu/compiler/tensor_id.hpp"

namespace ipu::compiler {

// One block of a blocked matrix on one tile.
struct BlockPlacement {
  TensorId tensor = 0;
  std::uint32_t address = 0;       // home address on `tile`
  std::uint16_t tile = 0;          // home tile (logical)
  std::uint16_t block_row = 0;     // left: row block; right: inner block; output: row block
  std::uint16_t block_column = 0;  // left: inner block; right: column block; output: column block
  std::uint16_t row_start = 0;     // first matrix row covered
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;  // first matrix column covered
  std::uint16_t columns = 0;
  bool operator==(const BlockPlacement&) const = default;
};

// One A16 row shard: a band of whole rows, all columns, on one tile. Occupies
// rows x columns x 2 bytes; `rows` is also its panel height.
struct RowShardPlacement {
  TensorId tensor = 0;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;  // a multiple of 16
  bool operator==(const RowShardPlacement&) const = default;
};

// One source part of a reblocking.
struct ReblockSource {
  enum Layout : std::uint8_t { A16 = 0, C16 = 1 };

  TensorId tensor = 0;
  std::uint32_t address = 0;  // where the part starts on `tile`
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;  // also the panel height of the stored part
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  std::uint8_t layout = A16;
  bool operator==(const ReblockSource&) const = default;
};

// The rows of one source that fall into one destination.
template <class Source>
struct RowPiece {
  const Source* source = nullptr;
  std::uint16_t source_offset = 0;  // first covered row, from the source's row_start
  std::uint16_t target_offset = 0;  // the same row, from the destination's row_start
  std::uint16_t rows = 0;
};

// The piece of source rows [s, s + r) inside destination rows [d, d + h), if
// they overlap. Sums are taken in 16-bit arithmetic, as the row counts are.
template <class Source>
std::optional<RowPiece<Source>> row_piece(const Source& source, std::uint16_t s, std::uint16_t r, std::uint16_t d,
                                          std::uint16_t h) {
  const std::uint16_t lo = std::max(s, d);
  const std::uint16_t hi = std::min(static_cast<std::uint16_t>(s + r), static_cast<std::uint16_t>(d + h));
  if (lo >= hi) return std::nullopt;
  return RowPiece<Source>{&source, static_cast<std::uint16_t>(lo - s), static_cast<std::uint16_t>(lo - d),
                          static_cast<std::uint16_t>(hi - lo)};
}

// The placement options of a same-rows C16 to A16 transition.
struct RowShardWindow {
  std::uint32_t start = 0;  // a multiple of 8
  std::uint32_t end = 0;    // exclusive; above start
  std::uint16_t columns = 0;
};

}  // namespace ipu::compiler
