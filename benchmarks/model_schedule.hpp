// A model-sized 1472-tile schedule of alternating exchange and compute
// phases, shared by the lowering and code-generation benchmarks.
#pragma once

#include <cstdint>
#include <map>

#include "ipu/compiler/schedule.hpp"

namespace vantor_bench {

using ipu::compiler::Allocation;
using ipu::compiler::AllocationKind;
using ipu::compiler::ComputePhase;
using ipu::compiler::ExchangePhase;
using ipu::compiler::ExchangeTransfer;
using ipu::compiler::KernelCommand;
using ipu::compiler::Schedule;
using ipu::compiler::SpecializationKey;
using ipu::compiler::TensorId;

inline Allocation home_of(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return Allocation{AllocationKind::home(), tensor, 0, ipu::compiler::kOpenEnd, address, bytes, tile};
}

// A GEMM gather: `groups` blocks of 16 KiB, each multicast from its home tile
// to 16 tiles, every tile receiving at most two blocks (32 KiB window).
inline void add_gather_phase(Schedule& s, std::uint32_t groups, TensorId first_tensor, std::uint32_t rotate) {
  constexpr std::uint32_t kBytes = 16384;
  ExchangePhase phase;
  std::map<std::uint16_t, std::uint32_t> window;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const TensorId tensor = first_tensor + g;
    const auto source = static_cast<std::uint16_t>((g * 23 + rotate) % 1472);
    s.allocations.push_back(home_of(tensor, source, 0x88000 + (g % 4) * kBytes, kBytes));
    for (std::uint32_t j = 0; j < 16; ++j) {
      const auto d = static_cast<std::uint16_t>((g * 16 + j * 7 + rotate) % 1472);
      if (d == source) continue;
      auto [it, _] = window.try_emplace(d, 0x50000);
      if (it->second + kBytes > 0x58000) continue;
      phase.transfers.push_back(ExchangeTransfer{it->second, tensor, kBytes, source, d});
      it->second += kBytes;
    }
  }
  s.phases.push_back(std::move(phase));
}

// Alternating exchange and compute phases; each compute phase runs one
// command on every fourth tile.
inline Schedule model_schedule(std::uint32_t phases) {
  Schedule s;
  s.tiles = 1472;
  TensorId next = 1;
  for (std::uint16_t t = 0; t < 1472; t += 4) {
    s.allocations.push_back(home_of(100000 + t, t, 0x60000, 0x1000));
    s.allocations.push_back(home_of(200000 + t, t, 0x61000, 0x1000));
  }
  for (std::uint32_t p = 0; p < phases; ++p) {
    if (p % 2 == 0) {
      add_gather_phase(s, 8, next, p * 37);
      next += 8;
      continue;
    }
    ComputePhase compute;
    compute.operation_id = p;
    for (std::uint16_t t = 0; t < 1472; t += 4) {
      KernelCommand c;
      c.inputs = {100000u + t, 100000u + t};
      c.args = {64, 12};
      c.key = SpecializationKey{{12, 64}, "add_f16", "row-sharded-residual"};
      c.alignment = 4;
      c.worker_count = 6;
      c.output = 200000u + t;
      c.tile = t;
      compute.commands.push_back(std::move(c));
    }
    s.phases.push_back(std::move(compute));
  }
  return s;
}

}  // namespace vantor_bench
