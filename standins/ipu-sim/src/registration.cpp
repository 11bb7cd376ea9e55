#include "ipu/sim/registration.hpp"

#include <memory>

#include "ipu/driver/port_registry.hpp"
#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/simulated_device.hpp"

namespace ipu::sim {

void register_simulated_device() {
  driver::register_port_factory(
      "sim:", "using simulated IPU device",
      [](std::string_view, const package::Application& application)
          -> Result<std::unique_ptr<driver::DriverPort>, driver::DriverError> {
        return std::make_unique<SimulatedDevice>(std::make_unique<EchoExecutor>(application));
      });
}

}  // namespace ipu::sim
