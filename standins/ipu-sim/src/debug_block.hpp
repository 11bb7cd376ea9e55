// One tile's debug block as the simulated device keeps it: the seven
// contexts, the host's stop requests and the debug instruction in flight.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "ipu/sim/executor.hpp"
#include "ipu/sim/simulated_device.hpp"

namespace ipu::sim {

struct SimulatedDevice::DebugBlock {
  // What a debug instruction sequence has selected so far.
  enum class Pending : std::uint8_t { None, Status, Pc, Address, Word };

  std::array<ContextState, kContexts> contexts{};
  std::array<bool, kContexts> debug_stopped{};  // stopped on the host's request
  std::uint32_t stop_request = 0;
  std::uint32_t instruction_context = 0;
  std::uint32_t data = 0;
  std::uint32_t status = 0;
  std::chrono::nanoseconds busy_until{0};
  // The host's register order: command 6, then the context, then the
  // instruction; data holds the address before a memory read.
  bool armed = false;
  bool context_set = false;
  bool data_set = false;
  Pending pending = Pending::None;
  std::uint32_t address = 0;
  std::uint32_t result = 0;

  std::uint32_t context_status() const {
    std::uint32_t word = 0;
    for (std::uint32_t c = 0; c < kContexts; ++c) {
      const bool stopped = contexts[c].stopped || debug_stopped[c];
      word |= (contexts[c].active ? 1u : 0u) << (2 * c) | (stopped ? 1u : 0u) << (2 * c + 1);
    }
    return word;
  }
};

}  // namespace ipu::sim
