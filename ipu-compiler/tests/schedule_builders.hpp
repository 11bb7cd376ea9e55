// Allocation and phase builders shared by the schedule, memory and lowering tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler::testing {

// An allocation of any kind, live from phase `start` to `end`.
inline Allocation make(AllocationKind kind, TensorId tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t bytes, std::uint64_t start, std::uint64_t end = kOpenEnd) {
  return Allocation{kind, tensor, start, end, address, bytes, tile};
}

// A tensor's home, by default held for the whole schedule.
inline Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes = 0x100,
                       std::uint64_t start = 0, std::uint64_t end = kOpenEnd) {
  return make(AllocationKind::home(), tensor, tile, address, bytes, start, end);
}

inline Phase exchange_phase(std::vector<ExchangeTransfer> transfers) { return ExchangePhase{std::move(transfers)}; }

inline Phase compute_phase(std::uint64_t operation_id = 0, std::vector<KernelCommand> commands = {}) {
  return ComputePhase{std::move(commands), operation_id};
}

}  // namespace ipu::compiler::testing
