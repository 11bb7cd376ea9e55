// The tool's whole encoder graph at the so400m shape, as `vantor` builds it
// in encoder mode with the full model: the patch embedding, 27 encoder layers
// with the residual fusion, template records and profile regions, then the
// post LayerNorm, the MAP head, the attention variant consolidation, kernel
// objects (through the stand-in SDK; the cache is warm after the first run)
// and the packed input. Then the two whole-schedule passes packaging starts
// with: the allocation proof and the per-tile lowering on the C600 tiles.
//
// Reported: the wall time of each stage, the time of each layer (read from
// the arrival of the per-layer event, so that a cost per layer that grows
// with the schedule shows), the peak resident memory of the process, and the
// graph's size: phases, compute commands, transfers, allocations, constant
// and input bytes, and the template records. The generated model folder is
// the one the other benchmarks share (so400m_model.hpp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/tool/encoder_graph.hpp"
#include "ipu/runtime/tool/graph_assembly.hpp"
#include "ipu/support/log.hpp"
#include "so400m_model.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;
using Clock = std::chrono::steady_clock;
using vantor_bench::must;

// When each per-layer event arrived, after the event that follows the patch
// embedding.
struct LayerClock {
  std::mutex mutex;
  Clock::time_point embedded;
  std::vector<Clock::time_point> layers;
};

LayerClock& layer_clock() {
  static LayerClock clock;
  static const bool installed = [] {
    log::Subscriber s;
    s.sink = [](std::string_view line) {
      const Clock::time_point now = Clock::now();
      const std::lock_guard lock(layer_clock().mutex);
      if (line.find("configured encoder tile-memory policy") != std::string_view::npos) layer_clock().embedded = now;
      if (line.find("accumulated SigLIP compiler state") != std::string_view::npos) layer_clock().layers.push_back(now);
    };
    return log::install(std::move(s));
  }();
  (void)installed;
  return clock;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_So400mEncoderGraph(benchmark::State& state) {
  const models::SiglipWeights weights = must(models::SiglipWeights::open(vantor_bench::ensure_model()));
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("vantor-bench-graph-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  must(models::write_reference_archive(scratch / "reference.safetensors", weights.config(), 3, 1));
  const models::TensorArchive reference = must(models::TensorArchive::open(scratch / "reference.safetensors"));
  // A kernel cache shared between runs: the objects come from it after the
  // first run, as they do for the tool.
  const MapEnv env{{"IPU_SIGLIP_LAYER_COUNT", "27"},
                   {"IPU_SIGLIP_FULL_MODEL", ""},
                   {"POPLAR_SDK_ENABLED", VANTOR_STANDIN_SDK_DIR},
                   {"IPU_KERNEL_CACHE", (std::filesystem::temp_directory_path() / "vantor-bench-graph-kernels").string()},
                   {"TMPDIR", scratch.string()}};
  LayerClock& clock = layer_clock();

  for (auto _ : state) {
    clock.layers.clear();
    const Clock::time_point t0 = Clock::now();
    tool::EncoderGraph graph = must(tool::build_encoder_graph(weights, reference, std::nullopt, env));
    const Clock::time_point t1 = Clock::now();
    state.counters["peak_rss_after_build_mib"] = vantor_bench::peak_rss_mib();
    tool::EncoderBuild build = must(tool::finish_encoder_graph(std::move(graph), weights, env));
    const Clock::time_point t2 = Clock::now();
    state.counters["peak_rss_after_head_mib"] = vantor_bench::peak_rss_mib();
    const compiler::Schedule& schedule = build.packaging.graph.schedule;
    must(schedule.validate_allocations());
    const Clock::time_point t3 = Clock::now();
    state.counters["peak_rss_after_validate_mib"] = vantor_bench::peak_rss_mib();
    const auto programs = must(compiler::lower_tile_programs(schedule, exchange::Topology::c600()));
    const Clock::time_point t4 = Clock::now();
    benchmark::DoNotOptimize(programs.data());

    std::vector<double> per_layer;
    Clock::time_point previous = clock.embedded;
    for (const Clock::time_point t : clock.layers) {
      per_layer.push_back(seconds(t - previous));
      previous = t;
    }
    std::vector<double> sorted = per_layer;
    std::sort(sorted.begin(), sorted.end());
    state.counters["embedding_s"] = seconds(clock.embedded - t0);
    state.counters["layers_s"] = seconds(previous - clock.embedded);
    state.counters["build_s"] = seconds(t1 - t0);
    state.counters["head_kernels_packing_s"] = seconds(t2 - t1);
    state.counters["validate_allocations_s"] = seconds(t3 - t2);
    state.counters["lower_tile_programs_s"] = seconds(t4 - t3);
    state.counters["layer_first_s"] = per_layer.front();
    state.counters["layer_median_s"] = sorted[sorted.size() / 2];
    state.counters["layer_last_s"] = per_layer.back();
    state.counters["layer_max_s"] = sorted.back();
    std::fprintf(stderr, "seconds per layer:");
    for (const double s : per_layer) std::fprintf(stderr, " %.2f", s);
    std::fprintf(stderr, "\n");

    std::uint64_t commands = 0;
    std::uint64_t transfers = 0;
    for (const auto& phase : schedule.phases) {
      if (const auto* c = phase.compute()) commands += c->commands.size();
      if (const auto* e = phase.exchange()) transfers += e->transfers.size();
    }
    std::uint64_t constant_bytes = 0;
    std::uint64_t input_bytes = 0;
    for (const auto& b : build.packaging.graph.resident_bindings) constant_bytes += binding_bytes(b);
    for (const auto& b : build.packaging.graph.input_bindings) input_bytes += binding_bytes(b);
    state.counters["phases"] = static_cast<double>(schedule.phases.size());
    state.counters["compute_commands"] = static_cast<double>(commands);
    state.counters["transfers"] = static_cast<double>(transfers);
    state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
    state.counters["constant_bytes"] = static_cast<double>(constant_bytes);
    state.counters["input_bytes"] = static_cast<double>(input_bytes);
    state.counters["kernel_objects"] = static_cast<double>(build.packaging.objects.size());
    state.counters["template_records"] = static_cast<double>(build.template_records.size());
    std::string records;
    for (const auto& r : build.template_records) records += " " + std::to_string(r.ranges.size());
    state.SetLabel("layers per template record:" + records);
  }
  state.counters["peak_rss_mib"] = vantor_bench::peak_rss_mib();
  std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_So400mEncoderGraph)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
