// Choosing the driver port by device path. The real port serves every path
// unless a registered factory claims the path's prefix (for example "sim:",
// which a simulated device registers). Choosing a registered port logs that
// factory's warning event with the field `path`: a program never reaches a
// stand-in without saying so.
//
// Factories are registered before any device is opened: from a static
// initialiser linked into the program, or by an explicit call at start-up.
// Registration and lookup run on one thread; there is no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipu/driver/error.hpp"
#include "ipu/driver/port.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/result.hpp"

namespace ipu::driver {

// Makes a port for the device path. The application is the one about to be
// run, for ports that stand in for the device itself.
using PortFactory =
    std::function<Result<std::unique_ptr<DriverPort>, DriverError>(std::string_view path,
                                                                    const package::Application& application)>;

// Registers a factory for paths beginning with `prefix` (not empty). A
// later registration of the same prefix replaces the earlier one.
void register_port_factory(std::string prefix, std::string warning, PortFactory factory);

// The port for a device path: the factory whose prefix is the longest one
// the path begins with (logging its warning), else the real port.
Result<std::unique_ptr<DriverPort>, DriverError> select_driver_port(std::string_view path,
                                                                    const package::Application& application);

}  // namespace ipu::driver
