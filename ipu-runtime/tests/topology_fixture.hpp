// The C600 topology the runtime tests place their tiles on, shared by the packaging and profile fixtures.
#pragma once

#include <cstdint>

#include "ipu/exchange/topology.hpp"

namespace ipu::runtime::testing {

inline const exchange::Topology& c600() {
  static const exchange::Topology topology = exchange::Topology::c600();
  return topology;
}

// The physical tile of logical tile `logical`.
inline std::uint32_t physical(std::uint16_t logical) { return c600()[logical]; }

}  // namespace ipu::runtime::testing
