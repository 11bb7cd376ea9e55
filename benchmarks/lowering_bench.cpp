// Lowering benchmarks: one GEMM-gather-shaped exchange phase, and the
// per-tile lowering of a whole 1472-tile schedule. Peak heap use is measured
// by counting this program's allocations.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "peak_heap.hpp"

namespace {

using namespace ipu::compiler;
using vantor_bench::PeakScope;

Allocation home_of(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return Allocation{AllocationKind::home(), tensor, 0, kOpenEnd, address, bytes, tile};
}

// A GEMM gather: `groups` blocks of 16 KiB, each multicast from its home tile
// to 16 tiles, every tile receiving at most two blocks (32 KiB window).
void add_gather_phase(Schedule& s, std::uint32_t groups, TensorId first_tensor, std::uint32_t rotate) {
  constexpr std::uint32_t kBytes = 16384;
  ExchangePhase phase;
  std::map<std::uint16_t, std::uint32_t> window;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const TensorId tensor = first_tensor + g;
    const auto source = static_cast<std::uint16_t>((g * 23 + rotate) % 1472);
    s.allocations.push_back(home_of(tensor, source, 0x88000 + (g % 4) * kBytes, kBytes));
    for (std::uint32_t j = 0; j < 16; ++j) {
      const auto d = static_cast<std::uint16_t>((g * 16 + j * 7 + rotate) % 1472);
      if (d == source) continue;
      auto [it, _] = window.try_emplace(d, 0x50000);
      if (it->second + kBytes > 0x58000) continue;
      phase.transfers.push_back(ExchangeTransfer{it->second, tensor, kBytes, source, d});
      it->second += kBytes;
    }
  }
  s.phases.push_back(std::move(phase));
}

void BM_LowerGatherPhase(benchmark::State& state) {
  const auto groups = static_cast<std::uint32_t>(state.range(0));
  Schedule s;
  s.tiles = 1472;
  add_gather_phase(s, groups, 1, 0);
  const auto topology = ipu::exchange::Topology::c600();
  const AllocationIndex index(s.allocations);
  std::size_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto lowered = lower_exchanges_with_index(s, topology, index);
    if (!lowered) state.SkipWithError(lowered.error().to_string().c_str());
    benchmark::DoNotOptimize(lowered);
    peak = std::max(peak, scope.peak());
  }
  state.counters["transfers"] = static_cast<double>(s.phases[0].exchange()->transfers.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_LowerGatherPhase)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

// A model-sized schedule: alternating exchange and compute phases; each
// compute phase runs one command on every fourth tile.
Schedule model_schedule(std::uint32_t phases) {
  Schedule s;
  s.tiles = 1472;
  TensorId next = 1;
  for (std::uint16_t t = 0; t < 1472; t += 4) {
    s.allocations.push_back(home_of(100000 + t, t, 0x60000, 0x1000));
    s.allocations.push_back(home_of(200000 + t, t, 0x61000, 0x1000));
  }
  for (std::uint32_t p = 0; p < phases; ++p) {
    if (p % 2 == 0) {
      add_gather_phase(s, 8, next, p * 37);
      next += 8;
      continue;
    }
    ComputePhase compute;
    compute.operation_id = p;
    for (std::uint16_t t = 0; t < 1472; t += 4) {
      KernelCommand c;
      c.inputs = {100000u + t, 100000u + t};
      c.args = {64, 12};
      c.key = SpecializationKey{{12, 64}, "add_f16", "row-sharded-residual"};
      c.alignment = 4;
      c.worker_count = 6;
      c.output = 200000u + t;
      c.tile = t;
      compute.commands.push_back(std::move(c));
    }
    s.phases.push_back(std::move(compute));
  }
  return s;
}

void BM_LowerTilePrograms(benchmark::State& state) {
  const Schedule s = model_schedule(static_cast<std::uint32_t>(state.range(0)));
  const auto topology = ipu::exchange::Topology::c600();
  std::size_t peak = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto programs = lower_tile_programs(s, topology);
    if (!programs) {
      state.SkipWithError(programs.error().to_string().c_str());
      break;
    }
    steps = 0;
    for (const LoweredTileProgram& p : *programs) steps += p.steps.size();
    peak = std::max(peak, scope.peak());
    benchmark::DoNotOptimize(programs);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["step_bytes"] = static_cast<double>(sizeof(LoweredTileStep));
}
BENCHMARK(BM_LowerTilePrograms)->Arg(750)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
