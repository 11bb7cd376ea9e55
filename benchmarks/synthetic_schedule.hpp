// A synthetic full-size schedule shared by the benchmarks of the schedule
// model and of transient relocation.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu/compiler/schedule.hpp"

namespace vantor_bench {

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint64_t kPhases = 3000;
constexpr std::uint32_t kSlots = 48;  // transient address slots per tile

// `count` allocations spread evenly over the tiles, valid (no overlaps): per
// tile, transient tensors take turns in 48 slots of 8 KiB at 0x58000 with
// phase ranges that follow one another, every 16th allocation is a
// permanent weight in high memory, and one in ten transient tensors has a
// view (HomeAlias) over half of its bytes.
inline ipu::compiler::Schedule synthetic_schedule(std::size_t count) {
  ipu::compiler::Schedule s;
  s.tiles = kTiles;
  s.phases.resize(kPhases);
  s.allocations.reserve(count);
  const std::size_t per_tile = count / kTiles;
  const std::size_t rounds = (per_tile + kSlots - 1) / kSlots;
  const std::uint64_t span = kPhases / (rounds + 1);
  std::vector<std::uint32_t> weight_top(kTiles, 0xE8000);
  for (std::size_t k = 0; k < count; ++k) {
    const auto tile = static_cast<std::uint16_t>(k % kTiles);
    const std::size_t local = k / kTiles;
    ipu::compiler::Allocation a;
    a.tensor = k / 8 + 1;  // a tensor spans eight tiles
    a.tile = tile;
    if (local % 16 == 15) {
      a.bytes = 0x200;
      weight_top[tile] -= a.bytes;
      a.address = weight_top[tile];
      a.start = 0;
      a.end = ipu::compiler::kOpenEnd;
    } else {
      const std::size_t slot = local % kSlots;
      const std::size_t round = local / kSlots;
      a.address = 0x58000 + static_cast<std::uint32_t>(slot) * 0x2000;
      a.bytes = 0x1000 + static_cast<std::uint32_t>(k % 7) * 0x200;
      a.start = round * span;
      a.end = a.start + span;
      if (local % 10 == 3) {
        // A view of the first half, as in-place outputs and sliced inputs are.
        s.allocations.push_back(a);
        ipu::compiler::Allocation view = a;
        view.kind = ipu::compiler::AllocationKind::home_alias(a.tensor);
        view.tensor = a.tensor + (ipu::compiler::TensorId{1} << 40);
        view.bytes = a.bytes / 2;
        view.start = a.start + 1;
        a = view;
      }
    }
    s.allocations.push_back(a);
  }
  return s;
}

}  // namespace vantor_bench
