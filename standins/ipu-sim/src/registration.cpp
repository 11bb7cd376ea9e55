/*
 * Registers the "sim:" driver port factory and decides, for each port path, which tile executor
 * the simulated device gets. A path starting with the echo prefix gets an echo executor. Any other
 * path gets a program executor whose options may carry injected faults. Those faults are read from
 * the process environment, parsed, and checked against the application before the device is built.
 * A fault setting that fails to parse or does not fit becomes an invalid-argument driver error, so
 * the port open fails instead of running without the faults.
 */
#include "ipu/sim/registration.hpp"

#include <memory>

#include "ipu/driver/port_registry.hpp"
#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/program_executor.hpp"
#include "ipu/sim/simulated_device.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/log.hpp"

namespace ipu::sim {

namespace {

// If the variable is unset or empty, the options keep their defaults with no faults. Otherwise the
// text is parsed, then checked against the application, and either failure is returned as an
// invalid driver error. Only a set that passes both steps is logged and stored.
Result<ProgramExecutorOptions, driver::DriverError> options_from(const EnvView& env,
                                                                 const package::Application& application) {
  ProgramExecutorOptions options;
  const std::optional<std::string> faults = env.raw(kInjectedFaultsVariable);
  if (!faults || faults->empty()) return options;
  auto parsed = parse_injected_faults(*faults);
  if (!parsed) return unexpected(driver::DriverError::invalid(parsed.error()));
  if (auto fits = check_injected_faults(*parsed, application); !fits)
    return unexpected(driver::DriverError::invalid(fits.error()));
  IPU_WARN("ipu_sim", "simulated device injects faults", {"faults", *faults});
  options.faults = std::move(*parsed);
  return options;
}

}  // namespace

Result<std::unique_ptr<TileExecutor>, driver::DriverError> executor_for_path(std::string_view path,
                                                                             const package::Application& application,
                                                                             const EnvView& env) {
  // The echo check comes first, so an echo path never reads the fault variable and cannot fail on
  // it.
  if (path.starts_with(kEchoPrefix)) return std::unique_ptr<TileExecutor>(std::make_unique<EchoExecutor>(application));
  ProgramExecutorOptions options = IPU_TRY(options_from(env, application));
  return std::unique_ptr<TileExecutor>(std::make_unique<ProgramExecutor>(application, std::move(options)));
}

void register_simulated_device() {
  driver::register_port_factory(
      "sim:", "using simulated IPU device",
      [](std::string_view path, const package::Application& application)
          -> Result<std::unique_ptr<driver::DriverPort>, driver::DriverError> {
        // The environment is read each time a port is created, not once at registration, so a
        // fault setting changed between opens applies to the later open.
        std::unique_ptr<TileExecutor> executor = IPU_TRY(executor_for_path(path, application, process_env()));
        return std::make_unique<SimulatedDevice>(std::move(executor));
      });
}

}  // namespace ipu::sim
