// The device client on the simulated device: a full-size (1472-tile) load,
// and the host-exchange session's throughput with acknowledgements that
// cost no time. Both figures include the simulated device's own work (frame
// checks, sparse tile memory, chunk moves), which a real device does in
// hardware.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/driver/session.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/simulated_device.hpp"

namespace {

using namespace ipu;

sim::SimKnobs instant() {
  sim::SimKnobs knobs;
  knobs.latency = std::chrono::nanoseconds(0);
  return knobs;
}

// Every tile image of `image_kib` KiB (frames of distinct data per tile are
// not needed: the loader frames and copies each tile on its own).
void BM_LoadFullDevice(benchmark::State& state) {
  const auto image_bytes = static_cast<std::uint32_t>(state.range(0) * 1024);
  const package::Application app = sim::echo_application({.tiles = 1472, .image_bytes = image_bytes - 16});
  const std::vector<std::uint8_t> bootloader = sim::bootloader_elf(4096);
  const std::vector<std::uint8_t> config = sim::simulated_configuration_image();
  std::uint64_t loaded_bytes = 0;
  for (const package::TileImage& tile : app.tiles) loaded_bytes += app.tile_image(tile.physical_tile).value().size();

  for (auto _ : state) {
    state.PauseTiming();
    auto device = std::make_unique<sim::SimulatedDevice>(std::make_unique<sim::EchoExecutor>(app), instant());
    state.ResumeTiming();
    {
      const driver::Device opened = driver::Device::open(*device, "sim:bench").value();
      if (!opened.initialize() || !opened.replay_configuration(config)) state.SkipWithError("device set-up failed");
      const driver::Loader loader = driver::Loader::create(opened, bootloader).value();
      const auto loaded = loader.load(app, 23);
      if (!loaded) state.SkipWithError(loaded.error().to_string().c_str());
    }
    state.PauseTiming();
    device.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(loaded_bytes) * state.iterations());
  state.counters["tiles"] = 1472;
}
BENCHMARK(BM_LoadFullDevice)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "graph" invocation of `chunks` input and `chunks` output transfers of
// 4096 bytes: 4 x chunks phases.
void BM_SessionThroughput(benchmark::State& state) {
  const auto chunks = static_cast<std::uint32_t>(state.range(0));
  const package::Application app =
      sim::echo_application({.input_bytes = chunks * 4096, .invocations = 1u << 20});
  sim::SimulatedDevice device(std::make_unique<sim::EchoExecutor>(app), instant());
  const driver::Device opened = driver::Device::open(device, "sim:bench").value();
  if (!opened.initialize() || !opened.replay_configuration(sim::simulated_configuration_image()) ||
      !driver::Loader::create(opened, sim::bootloader_elf()).value().load(app, 23)) {
    state.SkipWithError("load failed");
    return;
  }
  driver::HostSession session = driver::HostSession::create(opened, app.host_exchange).value();
  if (!session.start()) {
    state.SkipWithError("session start failed");
    return;
  }
  const std::vector<std::uint8_t> input(std::size_t{chunks} * 4096, 0x5A);
  const std::uint32_t phases = app.host_exchange.calls.back().phases;
  for (auto _ : state) {
    auto ran = session.invoke_streaming_deferred("graph", input);
    if (!ran) {
      state.SkipWithError(ran.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(session.collect(*ran));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * input.size()) * state.iterations());
  state.counters["phases"] = phases;
  state.counters["time_per_phase"] = benchmark::Counter(
      static_cast<double>(phases) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SessionThroughput)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
