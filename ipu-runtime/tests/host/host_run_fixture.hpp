// Shared by the host-run tests: runs on a simulated device, each on its own
// thread (the run blocks every signal on its thread for good), and the
// expected texts of the run diagnostics for the echo applications.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipu/runtime/host/host_run.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/simulated_device.hpp"

namespace ipu::runtime::test {

// N invocations of I bytes, then R resident bytes; every byte tells its
// invocation and position apart.
inline std::vector<std::uint8_t> packed_input(std::uint32_t invocations, std::uint32_t per_invocation,
                                              std::uint32_t resident) {
  std::vector<std::uint8_t> input;
  for (std::uint32_t i = 0; i < invocations; ++i)
    for (std::uint32_t b = 0; b < per_invocation; ++b) input.push_back(static_cast<std::uint8_t>(b * 3 + i * 101 + 1));
  for (std::uint32_t b = 0; b < resident; ++b) input.push_back(static_cast<std::uint8_t>(b * 7 + 200));
  return input;
}

struct HostRun {
  explicit HostRun(const package::Application& app) : application(&app) {}

  const package::Application* application;
  std::vector<std::uint8_t> bootloader = sim::bootloader_elf();
  std::vector<std::uint8_t> configuration = sim::simulated_configuration_image();
  std::vector<std::uint8_t> input;
  HostRunOptions options;
};

// Runs on its own thread, as the tool's device thread would.
inline Result<std::vector<std::uint8_t>, DynError> run_on_thread(sim::SimulatedDevice& device, const HostRun& run) {
  std::optional<Result<std::vector<std::uint8_t>, DynError>> result;
  std::thread thread([&] {
    result.emplace(run_host_with_ports(device, *run.application, run.bootloader, run.configuration, "sim:test",
                                       run.input, run.options));
  });
  thread.join();
  return std::move(*result);
}

// The supervisor summary of `tiles` tiles that all run (state 1), with
// zero milestones.
inline std::string all_running_summary(std::uint32_t tiles) {
  std::vector<std::string> active;
  for (std::uint32_t t = 0; t < tiles; ++t) active.push_back(fmt::format(R"("{}:[1, 0, 0, 0, 0, 0, 0]/[]")", t));
  std::vector<std::string> milestones;
  for (std::uint32_t t = 0; t < std::min(tiles, 8u); ++t) milestones.push_back(fmt::format(R"("{}:0x0")", t));
  std::vector<std::uint32_t> ids;
  for (std::uint32_t t = 0; t < std::min(tiles, 8u); ++t) ids.push_back(t);
  return fmt::format("0=0 [], 1={} [{}], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[{}], "
                     "milestones=[{}]",
                     tiles, fmt::join(ids, ", "), fmt::join(active, ", "), fmt::join(milestones, ", "));
}

}  // namespace ipu::runtime::test
