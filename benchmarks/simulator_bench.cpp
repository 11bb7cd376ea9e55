// The simulated device running packaged encoders with the program executor:
// the tiny model (three layers and the head, templates) through the whole
// host run, and the so400m shape with VANTOR_BENCH_SIM_LAYERS layers (3 when
// unset; 27 is the full encoder) and the head, the device run alone timed
// (FP8 weights expanded on the device, or with VANTOR_BENCH_SIM_NATIVE_FP8
// native FP8 GEMMs).
// The graph is built, its kernels compiled through the stand-in SDK and
// packaged once, outside the timing. Counters: what the device executed
// (exchange phases and cycles, host phases, FLOPs) and the simulator's rate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "ipu/runtime/host/host_run.hpp"
#include "ipu/runtime/packaging/package.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/program_executor.hpp"
#include "ipu/sim/simulated_device.hpp"
#include "packaging/encoder_graph.hpp"
#include "so400m_model.hpp"

namespace {

using namespace ipu;
using runtime::testing::BuiltEncoder;

struct Packaged {
  package::Application application;
  std::vector<std::uint8_t> input;
};

Packaged package_encoder(BuiltEncoder encoder) {
  Packaged out;
  // As the tool builds it when it does not profile: without the planners'
  // profile metadata.
  encoder.graph.schedule.discard_profile_metadata(0, encoder.graph.schedule.phases.size());
  out.application = vantor_bench::must(
      runtime::package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 1));
  out.input = encoder.input_bytes;
  out.input.insert(out.input.end(), encoder.constant_bytes.begin(), encoder.constant_bytes.end());
  return out;
}

// One host run on a fresh simulated device, on a thread of its own (the run
// blocks every signal on its thread for good).
sim::RunFigures run_once(benchmark::State& state, const Packaged& p) {
  auto executor = std::make_unique<sim::ProgramExecutor>(p.application);
  const sim::ProgramExecutor* seen = executor.get();
  sim::SimulatedDevice device(std::move(executor));
  std::thread thread([&] {
    const auto output = runtime::run_host_with_ports(device, p.application, sim::bootloader_elf(),
                                                     sim::simulated_configuration_image(), "sim:bench", p.input, {});
    if (!output) state.SkipWithError(output.error().to_string().c_str());
  });
  thread.join();
  return seen->figures();
}

void report(benchmark::State& state, const sim::RunFigures& f) {
  state.counters["exchange_phases"] = static_cast<double>(f.exchange_phases);
  state.counters["exchange_cycles"] = static_cast<double>(f.exchange_cycles);
  state.counters["host_phases"] = static_cast<double>(f.host_phases);
  state.counters["gflop"] = static_cast<double>(f.flops) / 1e9;
  state.counters["flop_rate"] =
      benchmark::Counter(static_cast<double>(f.flops) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = vantor_bench::peak_rss_mib();
}

void BM_TinyEncoderOnSimulatedDevice(benchmark::State& state) {
  static const Packaged p = package_encoder(runtime::testing::build_encoder(runtime::testing::tiny_weights(), 3));
  sim::RunFigures f;
  for (auto _ : state) f = run_once(state, p);
  report(state, f);
}
BENCHMARK(BM_TinyEncoderOnSimulatedDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_So400mEncoderOnSimulatedDevice(benchmark::State& state) {
  const char* layers_text = std::getenv("VANTOR_BENCH_SIM_LAYERS");
  const std::size_t layers = layers_text ? std::strtoul(layers_text, nullptr, 10) : 3;
  static const Packaged p = [&] {
    const models::SiglipWeights weights = vantor_bench::must(models::SiglipWeights::open(vantor_bench::ensure_model()));
    // VANTOR_BENCH_SIM_NATIVE_FP8 set: native FP8 GEMMs (activation scale 0)
    // instead of FP8 weights expanded to FP16, the tool's default.
    const auto f143 = std::getenv("VANTOR_BENCH_SIM_NATIVE_FP8") ? runtime::SiglipLinearPrecision::f143_native(0)
                                                                : runtime::SiglipLinearPrecision::f143_expanded();
    return package_encoder(runtime::testing::build_encoder(weights, layers, {f143, f143, f143, f143}, false));
  }();
  sim::RunFigures f;
  for (auto _ : state) f = run_once(state, p);
  report(state, f);
  state.counters["layers"] = static_cast<double>(layers);
}
BENCHMARK(BM_So400mEncoderOnSimulatedDevice)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
