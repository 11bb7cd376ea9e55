// Lowering benchmarks: one GEMM-gather-shaped exchange phase, and the
// per-tile lowering of a whole 1472-tile schedule. Peak heap use is measured
// by counting this program's allocations.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "heap_peak.hpp"
#include "ipu/compiler/lowering.hpp"
#include "model_schedule.hpp"

namespace {

using namespace ipu::compiler;
using vantor_bench::add_gather_phase;
using vantor_bench::model_schedule;
using vantor_bench::PeakScope;

void BM_LowerGatherPhase(benchmark::State& state) {
  const auto groups = static_cast<std::uint32_t>(state.range(0));
  Schedule s;
  s.tiles = 1472;
  add_gather_phase(s, groups, 1, 0);
  const auto topology = ipu::exchange::Topology::c600();
  // The allocation index is built once, outside the loop, so each iteration times only the
  // exchange lowering.
  const AllocationIndex index(s.allocations);
  std::size_t peak = 0;
  for (auto _ : state) {
    // PeakScope resets the shared peak to the bytes live now, so scope.peak() counts only heap
    // growth during this lowering; the largest over iterations is reported.
    PeakScope scope;
    auto lowered = lower_exchanges_with_index(s, topology, index);
    if (!lowered) state.SkipWithError(lowered.error().to_string().c_str());
    benchmark::DoNotOptimize(lowered);
    peak = std::max(peak, scope.peak());
  }
  // add_gather_phase skips a destination equal to its source or one whose 32 KiB window is full,
  // so this count can fall below groups * 16.
  state.counters["transfers"] = static_cast<double>(s.phases[0].exchange()->transfers.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_LowerGatherPhase)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_LowerTilePrograms(benchmark::State& state) {
  // Even phases gather 8 blocks; odd phases run one command on every fourth tile, 368 commands
  // each.
  const Schedule s = model_schedule(static_cast<std::uint32_t>(state.range(0)));
  const auto topology = ipu::exchange::Topology::c600();
  std::size_t peak = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto programs = lower_tile_programs(s, topology);
    if (!programs) {
      state.SkipWithError(programs.error().to_string().c_str());
      // Breaking rather than returning still sets the counters below.
      break;
    }
    steps = 0;
    for (const LoweredTileProgram& p : *programs) steps += p.steps.size();
    peak = std::max(peak, scope.peak());
    benchmark::DoNotOptimize(programs);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  // peak_heap_bytes can be set against steps * step_bytes.
  state.counters["step_bytes"] = static_cast<double>(sizeof(LoweredTileStep));
}
BENCHMARK(BM_LowerTilePrograms)->Arg(750)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
