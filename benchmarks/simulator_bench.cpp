// The simulated device running packaged encoders with the program executor:
// the tiny model (its three layers and the head) and the so400m shape with
// VANTOR_BENCH_SIM_LAYERS layers (3 when unset; 27 is the full encoder, the
// only count that takes the head as well, as in the tool), each through the
// whole host run. The weights are FP8 expanded to FP16 on the device, the
// tool's default, or, with VANTOR_BENCH_SIM_NATIVE_FP8 set, the so400m
// GEMMs run native FP8 (activation scale 0).
//
// Both graphs are built as `vantor` builds them in encoder mode without
// profiling: the tool's own graph, head, kernel and packaging functions on a
// fixed environment (the model folder, a reference archive with the input
// pixels, the layer count, the stand-in SDK and a kernel cache of this
// program's own). That is done once, outside the timing.
//
// Counters: what the device executed (exchange phases and cycles, host
// phases, FLOPs), the simulator's rate, the wall time of the device run
// alone (the host run, without setting up the executor and the device) and
// the peak memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/host/host_run.hpp"
#include "ipu/runtime/tool/run.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/program_executor.hpp"
#include "ipu/sim/simulated_device.hpp"
#include "scratch.hpp"
#include "so400m_model.hpp"
#include "tool_encoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ipu;
using vantor_bench::must;

// This program's folder for the tiny model, the reference archives, the
// kernel cache and the SDK's temporary files; removed when it ends.
const fs::path& scratch() {
  static const fs::path folder = vantor_bench::make_scratch_folder("vantor-bench-simulator");
  return folder;
}

struct Packaged {
  package::Application application;
  std::vector<std::uint8_t> input;
};

// The encoder of the model in `model` with `layers` layers, packaged by the
// tool's own function as the tool packages it without profiling (no profile
// metadata, one template region per template record). `native_fp8`: every
// encoder GEMM native FP8 with activation scale 0.
Packaged tool_package(const fs::path& model, std::uint64_t layers, bool native_fp8) {
  runtime::tool::EncoderBuild build = vantor_bench::tool_encoder_build(model, layers, native_fp8, scratch());
  runtime::tool::PackagedApplication packaged = must(runtime::tool::package_encoder(build, std::nullopt));
  return Packaged{std::move(packaged.application), std::move(build.packaging.packed_input)};
}

struct Run {
  sim::RunFigures figures;
  double device_run_seconds = 0.0;
};

// One host run on a fresh simulated device, on a thread of its own (the run
// blocks every signal on its thread for good). A failed run stops the
// benchmark with its error.
Run run_once(benchmark::State& state, const Packaged& p) {
  auto executor = std::make_unique<sim::ProgramExecutor>(p.application);
  const sim::ProgramExecutor* seen = executor.get();
  sim::SimulatedDevice device(std::move(executor));
  std::optional<std::string> failure;
  Run out;
  std::thread thread([&] {
    const auto start = std::chrono::steady_clock::now();
    const auto output = runtime::run_host_with_ports(device, p.application, sim::bootloader_elf(),
                                                     sim::simulated_configuration_image(), "sim:bench", p.input, {});
    out.device_run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!output) failure = output.error().to_string();
  });
  thread.join();
  if (failure) state.SkipWithError(failure->c_str());
  out.figures = seen->figures();
  return out;
}

// Runs the package once per iteration and reports the last run's figures
// and the mean device-run time.
void run_and_report(benchmark::State& state, const Packaged& p) {
  Run last;
  double device_run_seconds = 0.0;
  for (auto _ : state) {
    last = run_once(state, p);
    device_run_seconds += last.device_run_seconds;
  }
  const sim::RunFigures& f = last.figures;
  state.counters["exchange_phases"] = static_cast<double>(f.exchange_phases);
  state.counters["exchange_cycles"] = static_cast<double>(f.exchange_cycles);
  state.counters["host_phases"] = static_cast<double>(f.host_phases);
  state.counters["gflop"] = static_cast<double>(f.flops) / 1e9;
  state.counters["flop_rate"] =
      benchmark::Counter(static_cast<double>(f.flops) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["device_run_s"] = benchmark::Counter(device_run_seconds, benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_mib"] = vantor_bench::peak_rss_mib();
}

void BM_TinyEncoderOnSimulatedDevice(benchmark::State& state) {
  static const Packaged p = [] {
    const fs::path model = scratch() / "tiny";
    must(models::write_siglip_model(model, models::tiny_siglip_config(), 11));
    return tool_package(model, models::tiny_siglip_config().num_hidden_layers, false);
  }();
  run_and_report(state, p);
}
BENCHMARK(BM_TinyEncoderOnSimulatedDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_So400mEncoderOnSimulatedDevice(benchmark::State& state) {
  const char* layers_text = std::getenv("VANTOR_BENCH_SIM_LAYERS");
  const std::uint64_t layers = layers_text ? std::strtoull(layers_text, nullptr, 10) : 3;
  static const Packaged p =
      tool_package(vantor_bench::ensure_model(), layers, std::getenv("VANTOR_BENCH_SIM_NATIVE_FP8") != nullptr);
  run_and_report(state, p);
  state.counters["layers"] = static_cast<double>(layers);
}
BENCHMARK(BM_So400mEncoderOnSimulatedDevice)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return vantor_bench::run_benchmarks_then_remove(argc, argv, scratch()); }
