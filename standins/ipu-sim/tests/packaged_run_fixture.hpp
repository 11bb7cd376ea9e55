// Real packages on the simulated device: a graph the builders made, its
// kernels compiled from the device sources through the stand-in SDK,
// packaged by the packaging driver and run by the host run on a simulated
// device whose tiles execute it; beside it the same graph on the schedule
// executor (the oracle).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ipu/kernel_models/schedule_executor.hpp"
#include "ipu/runtime/host/host_run.hpp"
#include "ipu/runtime/packaging/package.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/program_executor.hpp"
#include "ipu/sim/simulated_device.hpp"
#include "packaging/encoder_graph.hpp"

namespace ipu::sim::testing {

struct DeviceRun {
  Result<std::vector<std::uint8_t>, DynError> output = std::vector<std::uint8_t>{};
  std::vector<std::string> violations;
  RunFigures figures;
  bool completed = false;
};

// The host's packed input: `invocations` copies of the inputs, then the
// constants.
inline std::vector<std::uint8_t> packed_input(const runtime::testing::BuiltEncoder& encoder,
                                              std::uint32_t invocations) {
  std::vector<std::uint8_t> input;
  for (std::uint32_t i = 0; i < invocations; ++i)
    input.insert(input.end(), encoder.input_bytes.begin(), encoder.input_bytes.end());
  input.insert(input.end(), encoder.constant_bytes.begin(), encoder.constant_bytes.end());
  return input;
}

// Runs the application through the host run on a simulated device that
// executes it, on a thread of its own (the run blocks every signal on its
// thread for good).
inline DeviceRun run_on_device(const package::Application& application, std::span<const std::uint8_t> input,
                               ProgramExecutorOptions options = {}) {
  DeviceRun run;
  auto executor = std::make_unique<ProgramExecutor>(application, std::move(options));
  ProgramExecutor* seen = executor.get();
  SimulatedDevice device(std::move(executor));
  std::thread thread([&] {
    run.output = runtime::run_host_with_ports(device, application, bootloader_elf(), simulated_configuration_image(),
                                              "sim:test", input, {});
  });
  thread.join();
  run.violations = device.violations();
  run.figures = seen->figures();
  run.completed = seen->completed();
  return run;
}

// The graph on the schedule executor: its outputs, bindings packed back to
// back, once.
inline std::vector<std::uint8_t> oracle_outputs(const runtime::testing::BuiltEncoder& encoder) {
  const auto& shape = encoder.attention[0];
  auto oracle = kernel_models::ScheduleExecutor::create(
      encoder.graph.schedule, {shape.head_dimension, shape.padded_head_dimension, shape.key_block_columns});
  EXPECT_TRUE(oracle) << oracle.error().to_string();
  if (!oracle) return {};
  auto load = [&](const std::vector<package::Binding>& bindings, const std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    for (const package::Binding& binding : bindings) {
      const std::size_t size = runtime::binding_bytes(binding);
      EXPECT_TRUE(oracle->load(binding, std::span(bytes).subspan(offset, size)));
      offset += size;
    }
  };
  load(encoder.graph.input_bindings, encoder.input_bytes);
  load(encoder.graph.resident_bindings, encoder.constant_bytes);
  const auto ran = oracle->run();
  EXPECT_TRUE(ran) << ran.error().to_string();
  std::vector<std::uint8_t> out;
  for (const package::Binding& binding : encoder.graph.output_bindings) {
    const std::vector<std::uint8_t> bytes = oracle->read(binding).value();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace ipu::sim::testing
