// Makes the simulated device reachable by device path: after this call a
// path beginning "sim:" selects a simulated device running the echo
// executor over the application being run, and the choice logs the warning
// "using simulated IPU device".
//
// A program links the simulation in with the `ipu-sim-link` object library,
// whose static initialiser makes this call; product code never includes
// this header.
#pragma once

namespace ipu::sim {

void register_simulated_device();

}  // namespace ipu::sim
