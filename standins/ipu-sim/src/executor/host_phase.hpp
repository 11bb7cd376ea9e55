// One host phase of the simulated device: the transfer of one chunk between
// a host page and tile memory, performed at the phase's first GS2
// handshake. The tiles that take part run their phase programs (through
// `quarn_static_host_run`): the run table entry says where the tile's packet
// descriptor words are and how many, the runtime copies them into the
// exchange window, and the program sends them. The host answers what the
// packets ask: a host-to-tile packet's bytes land in the tile's window, a
// tile-to-host packet's data words go to the host page. README.md ("Host
// phases") gives the rules.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ipu/sim/executor.hpp"

namespace ipu::sim::detail {

// A tile that takes part in the phase.
struct HostPhaseTile {
  std::uint32_t physical = 0;
  std::span<std::uint8_t> memory;
  std::uint32_t program = 0;      // the phase's host program
  std::uint32_t table_entry = 0;  // its 12-byte run table entry
  std::uint32_t staging = 0;      // the tile's host staging address
};

struct HostPhaseOutcome {
  std::vector<std::string> violations;
  std::uint64_t bytes = 0;  // bytes moved between host and tiles
  bool to_tile = false;     // host bytes were read
};

// Called with each range of a tile's memory that host bytes reached where
// they stay: a packet's bytes in the window when the tile has no staged
// copy, else the staged copy's destination.
using LandedBytes = std::function<void(const HostPhaseTile&, std::uint32_t address, std::uint64_t length)>;

// Performs the phase. `ordinal` names it in messages. The caller has
// checked the handshake's fence.
HostPhaseOutcome run_host_phase(std::span<HostPhaseTile> tiles, DeviceAccess& device, std::uint64_t ordinal,
                                const LandedBytes& landed = {});

// The program of a tile that takes no part in a host phase.
bool is_idle_host_program(std::span<const std::uint8_t> memory, std::uint32_t address);

}  // namespace ipu::sim::detail
