// The host run: runs a packaged application on an IPU from start to finish
// and returns its outputs. It blocks every signal on the calling thread
// (for good), opens and initialises the device, replays the configuration
// image, loads the bootloader and the tile images, applies the
// application's configuration writes, starts the host-exchange session,
// runs "initialize" once on the resident bytes and "graph" once per
// invocation on its slice of the input, then hands the device its final
// acknowledgements and checks the runtime-completion word.
//
// Input: N invocations of I bytes, then R resident bytes. Output: N
// invocations of the graph call's O output bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/driver/port.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/host/options.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// Runs on the driver port the device path selects: the real Linux driver,
// unless a registered port claims the path (a simulated device for paths
// beginning "sim:", when one is linked in).
Result<std::vector<std::uint8_t>, DynError> run_host_with_options(const package::Application& application,
                                                                 std::span<const std::uint8_t> bootloader_elf,
                                                                 std::span<const std::uint8_t> configuration_image,
                                                                 std::string_view device_path,
                                                                 std::span<const std::uint8_t> input,
                                                                 const HostRunOptions& options);

// The same run on a given port.
Result<std::vector<std::uint8_t>, DynError> run_host_with_ports(driver::DriverPort& port,
                                                               const package::Application& application,
                                                               std::span<const std::uint8_t> bootloader_elf,
                                                               std::span<const std::uint8_t> configuration_image,
                                                               std::string_view device_path,
                                                               std::span<const std::uint8_t> input,
                                                               const HostRunOptions& options);

// The bytes a binding list occupies: per binding the largest host offset +
// length over its slices, summed.
Result<std::uint64_t, DynError> bindings_size(std::span<const package::Binding> bindings);

// The leading part of `bytes` a call with these slices consumes: up to the
// largest buffer_offset + length.
Result<std::span<const std::uint8_t>, DynError> call_input(std::span<const package::HostSlice> slices,
                                                           std::span<const std::uint8_t> bytes);

}  // namespace ipu::runtime
