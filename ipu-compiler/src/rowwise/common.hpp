// Helpers shared by the planners that append phases to a host schedule: new
// tensor ids, phase pairs and arena checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../internal.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler::detail {

// Appends an exchange phase and the compute phase that reads what it brought;
// the compute phase's operation id is its own index.
inline void push_exchange_and_compute(Schedule& schedule, std::vector<ExchangeTransfer> transfers,
                                      std::vector<KernelCommand> commands) {
  schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
  const std::uint64_t index = schedule.phases.size();
  schedule.phases.emplace_back(ComputePhase{std::move(commands), index});
}

// Every arena starts on an 8-byte boundary below its limit.
inline bool arenas_aligned(std::span<const MemoryArena> arenas) {
  return std::all_of(arenas.begin(), arenas.end(),
                     [](const MemoryArena& a) { return a.base % 8 == 0 && a.base < a.limit; });
}

}  // namespace ipu::compiler::detail
