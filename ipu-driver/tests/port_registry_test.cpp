/*
 * Checks how select_driver_port picks a port factory by path prefix. The first test registers the
 * simulated device and checks two things: "sim:0" reaches a SimulatedDevice and logs a warning,
 * while nearby paths get a non-simulated port and log nothing. The second test registers two
 * factories with nested prefixes and checks that the longer matching prefix's factory runs and its
 * error comes back unchanged.
 */
#include <gtest/gtest.h>

#include "ipu/driver/port_registry.hpp"
#include "ipu/sim/registration.hpp"
#include "ipu/support/testing/events.hpp"
#include "sim_fixture.hpp"

namespace ipu::driver {
namespace {

TEST(PortRegistry, SimPathsReachTheSimulationAndSaySo) {
  sim::register_simulated_device();
  const package::Application app = sim::echo_application({});
  log::testing::EventCapture events("debug");

  const auto simulated = select_driver_port("sim:0", app);
  ASSERT_TRUE(simulated.has_value());
  EXPECT_NE(dynamic_cast<sim::SimulatedDevice*>(simulated->get()), nullptr);
  EXPECT_TRUE(events.has("WARN ipu_driver: using simulated IPU device", "path=\"sim:0\""));

  events.clear();
  // None of these starts with "sim:": one has no colon, and one has it only after "/dev/".
  for (const char* path : {"/dev/ipu0", "sim", "/dev/sim:0"}) {
    const auto real = select_driver_port(path, app);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(dynamic_cast<sim::SimulatedDevice*>(real->get()), nullptr) << path;
  }
  // The capture was cleared after the simulated case, so any line here came from these three
  // paths.
  EXPECT_TRUE(events.lines().empty());
}

TEST(PortRegistry, TheLongestRegisteredPrefixWins) {
  const package::Application app = sim::echo_application({});
  int chosen = 0;
  const auto factory = [&chosen](int id) {
    return [&chosen, id](std::string_view, const package::Application&)
               -> Result<std::unique_ptr<DriverPort>, DriverError> {
      chosen = id;
      return unexpected(DriverError::invalid("test port"));
    };
  };
  register_port_factory("test:", "test port a", factory(1));
  register_port_factory("test:long:", "test port b", factory(2));
  // "test:long:x" matches both prefixes, so factory 2, the longer one, must be the one that runs.
  EXPECT_EQ(select_driver_port("test:long:x", app).error().to_string(), "invalid device data: test port");
  EXPECT_EQ(chosen, 2);
  // "test:x" matches only "test:", so factory 1 runs and sets chosen to 1.
  EXPECT_FALSE(select_driver_port("test:x", app).has_value());
  EXPECT_EQ(chosen, 1);
}

}  // namespace
}  // namespace ipu::driver
