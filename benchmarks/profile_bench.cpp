// Profiles at full size: the allocator memory profile of a planner-built
// so400m-shaped graph, the profile plan (lowering, records, flags, buffers
// and binding for 1472 tiles) per mode, and the decoding of a full result.
//
// The graph is built once by the real planners (an input GEMM, then per layer
// GEMM up, relayout, GEMM down, relayout and LayerNorm at 729 tokens, hidden
// 1152, intermediate 4352). VANTOR_BENCH_PROFILE_LAYERS sets the layer count;
// the default 5 gives about a million allocations, as many as the whole
// encoder graph has, and about 600 phases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../ipu-runtime/tests/profile/planner_graph.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/package/file.hpp"
#include "ipu/runtime/profile/memory_profile.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "heap_peak.hpp"

namespace {

using namespace ipu::runtime;
namespace package = ipu::package;
using vantor_bench::PeakScope;

std::uint16_t layer_count() {
  if (const char* v = std::getenv("VANTOR_BENCH_PROFILE_LAYERS")) return static_cast<std::uint16_t>(std::atoi(v));
  return 5;
}

const test::PlannerGraph& graph() {
  static const test::PlannerGraph built = [] {
    auto g = test::planner_graph(test::so400m_shape(layer_count()));
    if (!g) {
      std::fprintf(stderr, "cannot build the planner graph: %s\n", g.error().to_string().c_str());
      std::abort();
    }
    return std::move(g).value();
  }();
  return built;
}

void graph_counters(benchmark::State& state) {
  const auto& s = graph().graph.schedule;
  state.counters["layers"] = static_cast<double>(graph().layers.size());
  state.counters["phases"] = static_cast<double>(s.phases.size());
  state.counters["allocations"] = static_cast<double>(s.allocations.size());
  std::size_t commands = 0;
  std::size_t transfers = 0;
  for (const auto& p : s.phases) {
    if (const auto* c = p.compute()) commands += c->commands.size();
    if (const auto* e = p.exchange()) transfers += e->transfers.size();
  }
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["transfers"] = static_cast<double>(transfers);
}

void BM_AllocatorMemoryProfile(benchmark::State& state) {
  (void)graph();  // built outside the measured scope
  std::size_t peak = 0;
  std::size_t regions = 0;
  std::uintmax_t file_bytes = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto profile = allocator_memory_profile(graph().graph);
    if (!profile) {
      state.SkipWithError(profile.error().to_string().c_str());
      break;
    }
    peak = std::max(peak, scope.peak());
    state.PauseTiming();
    regions = 0;
    for (const auto& tile : profile->tiles) regions += tile.regions.size();
    const auto path = std::filesystem::temp_directory_path() / ("vantor-bench-memory-" + std::to_string(::getpid()));
    auto file = ipu::package::File::create(path.string());
    if (file && profile->write(std::move(file).value())) file_bytes = std::filesystem::file_size(path);
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  graph_counters(state);
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
}
BENCHMARK(BM_AllocatorMemoryProfile)->Unit(benchmark::kMillisecond)->Iterations(2);

ProfileOptions options_of(std::int64_t mode) {
  std::vector<ProfileRegion> regions{{"input", 0, graph().layers.front().start}};
  for (std::size_t i = 0; i < graph().layers.size(); ++i) {
    regions.push_back({"layer_" + std::to_string(i), graph().layers[i].start, graph().layers[i].end});
  }
  if (mode == 3) return ProfileOptions{ProfileOptions::Regions{std::move(regions)}};
  return ProfileOptions{
      ProfileOptions::Granularity{static_cast<ProfileGranularity::Value>(mode), std::move(regions)}};
}

// Lowering alone: what packaging without profiling does as well.
void BM_LowerTilePrograms(benchmark::State& state) {
  (void)graph();
  const auto topology = ipu::exchange::Topology::c600();
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto programs = ipu::compiler::lower_tile_programs(graph().graph.schedule, topology);
    if (!programs) {
      state.SkipWithError(programs.error().to_string().c_str());
      break;
    }
    peak = std::max(peak, scope.peak());
    benchmark::DoNotOptimize(programs);
  }
  graph_counters(state);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_LowerTilePrograms)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole profile plan (lowering, graph copy, records, flags, buffers and
// binding) per mode: 0 Graph, 1 Phase, 2 Step, 3 regions only.
void BM_PrepareProfiledPackage(benchmark::State& state) {
  const ProfileOptions options = options_of(state.range(0));
  const std::vector<StaticTemplateRegion> templates{{"siglip_encoder_layer_0", graph().layers}};
  std::size_t peak = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto prepared = prepare_profiled_package(graph().graph, options, templates);
    if (!prepared) {
      state.SkipWithError(prepared.error().to_string().c_str());
      break;
    }
    peak = std::max(peak, scope.peak());
    records = 0;
    for (const auto& tile : prepared->layout.tiles) records += tile.steps.size();
    benchmark::DoNotOptimize(prepared);
  }
  graph_counters(state);
  state.counters["records"] = static_cast<double>(records);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_PrepareProfiledPackage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(2);

// Decoding a Step-granularity result of 1472 tiles: copying the records
// (argument 0) or taking them over (argument 1). Freeing is not timed.
void BM_ProfileDecode(benchmark::State& state) {
  static const ProfileLayout layout = [] {
    auto prepared = prepare_profiled_package(graph().graph, options_of(2), {});
    if (!prepared) std::abort();
    return std::move(prepared->layout);
  }();
  std::uint64_t bytes = layout.output_offset;
  for (const auto& tile : layout.tiles) bytes += 4 * tile.steps.size() + 4;
  const std::vector<std::uint8_t> result(bytes, 0x5A);
  std::size_t samples = 0;
  for (auto _ : state) {
    ProfileLayout copy;
    if (state.range(0) == 1) {
      state.PauseTiming();
      copy = layout;
      state.ResumeTiming();
    }
    auto report = state.range(0) == 0 ? layout.decode(result, 1500000000) : std::move(copy).decode(result, 1500000000);
    if (!report) {
      state.SkipWithError(report.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(report);
    state.PauseTiming();  // freeing the report and the emptied copy is not decoding
    samples = 0;
    for (const auto& tile : report->tiles) samples += tile.samples.size();
    report = package::ProfileReport{};
    copy = ProfileLayout{};
    state.ResumeTiming();
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProfileDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
