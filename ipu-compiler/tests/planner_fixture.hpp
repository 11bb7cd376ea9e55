// Small helpers shared by the attention and row-wise planner tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace ipu::compiler::testing
