// Shared by the device-client tests: a simulated device with the echo
// executor, opened and configured through the product's own Device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/simulated_device.hpp"

namespace ipu::driver::test {

using sim::simulated_configuration_image;

// A simulated device for `application` and the Device opened on it.
struct SimRig {
  explicit SimRig(const package::Application& application, sim::SimKnobs knobs = {}, sim::EchoOptions echo = {})
      : sim(std::make_unique<sim::EchoExecutor>(application, echo), std::move(knobs)) {}
  SimRig(std::unique_ptr<sim::TileExecutor> executor, sim::SimKnobs knobs)
      : sim(std::move(executor), std::move(knobs)) {}

  // Opens and initialises the device and replays the simulated
  // configuration; fails the test on any error.
  const Device& open() {
    auto opened = Device::open(sim, "sim:test");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    device.emplace(std::move(*opened));
    const auto initialized = device->initialize();
    EXPECT_TRUE(initialized.has_value()) << (initialized ? "" : initialized.error().to_string());
    const auto replayed = device->replay_configuration(simulated_configuration_image());
    EXPECT_TRUE(replayed.has_value()) << (replayed ? "" : replayed.error().to_string());
    return *device;
  }

  sim::SimulatedDevice sim;
  std::optional<Device> device;
};

}  // namespace ipu::driver::test
