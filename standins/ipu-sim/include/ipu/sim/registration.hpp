// Makes the simulated device reachable by device path: after this call a
// path beginning "sim:" selects a simulated device over the application
// being run, and the choice logs the warning "using simulated IPU device".
// The device runs the application's tile programs (the program executor);
// a path beginning "sim:echo" runs the echo executor instead, which only
// moves the host transfers.
//
// IPU_SIM_FAULT, when set, makes the program executor inject the faults it
// names (parse_injected_faults); a test-only switch, logged as a warning.
//
// A program links the simulation in with the `ipu-sim-link` object library,
// whose static initialiser makes this call; product code never includes
// this header.
#pragma once

#include <memory>
#include <string_view>

#include "ipu/driver/error.hpp"
#include "ipu/package/application.hpp"
#include "ipu/sim/executor.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::sim {

inline constexpr std::string_view kEchoPrefix = "sim:echo";
inline constexpr std::string_view kInjectedFaultsVariable = "IPU_SIM_FAULT";

// The executor a "sim:" path selects; a malformed IPU_SIM_FAULT is an
// `Invalid` error naming the fault.
Result<std::unique_ptr<TileExecutor>, driver::DriverError> executor_for_path(std::string_view path,
                                                                             const package::Application& application,
                                                                             const EnvView& env);

void register_simulated_device();

}  // namespace ipu::sim
