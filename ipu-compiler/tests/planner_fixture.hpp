// Small helpers shared by the attention and row-wise planner tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler::testing {

// "ok", or the error's message: lets a table compare outcomes as text.
template <class T>
std::string error_text(const Result<T, CompileError>& result) {
  return result.has_value() ? std::string("ok") : result.error().to_string();
}

// SigLIP's attention (729 keys, 1152 wide, 16 heads) for `batch` images on
// 1472 tiles, in the arena 0x88000..0xE8000.
inline FlashAttentionConfig siglip_attention_config(std::uint16_t batch = 1) {
  FlashAttentionConfig config;
  config.arena_start = 0x88000;
  config.arena_end = 0xE8000;
  config.batch = batch;
  config.query_rows = 0;
  config.key_rows = 729;
  config.hidden_size = 1152;
  config.heads = 16;
  config.tiles = 1472;
  return config;
}

// A schedule of `tiles` tiles holding the given row shards as open homes.
inline Schedule schedule_with_shards(std::uint16_t tiles, const std::vector<RowShardPlacement>& shards) {
  Schedule schedule;
  schedule.tiles = tiles;
  for (const auto& s : shards) {
    schedule.allocations.push_back(
        Allocation{AllocationKind::home(), s.tensor, 0, kOpenEnd, s.address, 2U * s.rows * s.columns, s.tile});
  }
  return schedule;
}

// The C16 output of a 729 x 1152 GEMM: 12 row blocks (nine of 61 rows, three
// of 60) by 18 column blocks of 64, block b on tile 100 + b.
inline std::vector<BlockPlacement> siglip_gemm_output(Schedule& schedule) {
  std::vector<BlockPlacement> blocks;
  std::uint16_t row = 0;
  for (std::uint16_t r = 0; r < 12; ++r) {
    const std::uint16_t rows = r < 9 ? 61 : 60;
    for (std::uint16_t c = 0; c < 18; ++c) {
      const auto b = static_cast<std::uint16_t>(r * 18 + c);
      blocks.push_back(BlockPlacement{TensorId{1} + b, 0x88000, static_cast<std::uint16_t>(100 + b), r, c, row, rows,
                                      static_cast<std::uint16_t>(64 * c), 64});
      schedule.allocations.push_back(
          Allocation{AllocationKind::home(), TensorId{1} + b, 0, kOpenEnd, 0x88000, 2U * rows * 64U,
                     static_cast<std::uint16_t>(100 + b)});
    }
    row += rows;
  }
  return blocks;
}

}  // namespace ipu::compiler::testing
