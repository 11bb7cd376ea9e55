// Packaging toolkit at full size.
//
// Host layout and host plans: the linear weights of the 27 encoder layers of
// so400m in the default FP8 storage (about 1e5 host transfers of at most one
// 4096-byte page), bound at the weight blocks the GEMM planner chooses for
// one image on 1472 tiles, plus the A16 layer input and output. Counters:
// host transfers, host-plan entries stored (active phases) against the
// entries a list per host phase would hold, and peak heap.
//
// Relocation: the schedule model's synthetic schedule of about 1e6
// allocations over 1472 tiles and 3000 phases, whose transient tensors in
// low memory stand in the way of every tile's measured executables.
#include <benchmark/benchmark.h>

#include <vector>

#include "encoder_host_graph.hpp"
#include "heap_peak.hpp"
#include "synthetic_schedule.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/runtime/packaging/transient_relocation.hpp"
#include "ipu/support/parallel.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;
using vantor_bench::PeakScope;

constexpr std::uint32_t kPlanEnd = 0x5A010;

const ExecutableGraph& so400m_constants() {
  static const ExecutableGraph graph = testing::encoder_host_graph(models::so400m_siglip_config(), 0);
  return graph;
}

template <class T>
T must(Result<T, DynError> r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().to_string().c_str());
  return r ? std::move(r).value() : T{};
}

void BM_StaticHostLayoutSo400m(benchmark::State& state) {
  const ExecutableGraph& graph = so400m_constants();
  for (auto _ : state) {
    StaticHostLayout layout = must(build_static_host_layout(graph, 1), state);
    benchmark::DoNotOptimize(layout);
  }
  // One more pass, counting the heap.
  PeakScope scope;
  const StaticHostLayout layout = must(build_static_host_layout(graph, 1), state);
  state.counters["held_mib"] = static_cast<double>(scope.live()) / (1024.0 * 1024.0);
  state.counters["peak_heap_mib"] = static_cast<double>(scope.peak()) / (1024.0 * 1024.0);
  state.counters["host_transfers"] = static_cast<double>(
      layout.resident_transfers.size() + layout.input_transfers.size() + layout.output_transfers.size());
}
BENCHMARK(BM_StaticHostLayoutSo400m)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-tile host-plan step for every tile on the pool, as packaging runs
// it, then (assemble:1) for every tile the emitter's host phase runs and the
// plans written into a buffer over the tile's plans, as assembly does.
struct HostPlanPass {
  std::size_t stored = 0;   // active phases held over all tiles
  std::size_t records = 0;  // host phase call records over all tiles
  std::size_t held = 0;     // heap bytes the plans hold
};

Result<HostPlanPass, DynError> host_plan_pass(const StaticHostLayout& layout, const exchange::Topology& topology,
                                              bool assemble, const PeakScope* scope) {
  HostPlanPass pass;
  const HostPhases phases = IPU_TRY(HostPhases::index(layout));
  const std::vector<TileHostPlans> plans = IPU_TRY(parallel_map(topology.size(), [&](std::size_t t) {
    return build_tile_host_plans(static_cast<std::uint16_t>(t), topology, kPlanEnd, phases);
  }));
  if (scope != nullptr) pass.held = scope->live();
  for (const TileHostPlans& p : plans) pass.stored += p.active.size();
  if (!assemble) return pass;
  const std::vector<std::size_t> records =
      IPU_TRY(parallel_map(plans.size(), [&](std::size_t t) -> Result<std::size_t, DynError> {
        const TileHostPlans& p = plans[t];
        const HostPhaseLists lists = IPU_TRY(host_phase_lists(p, phases));
        std::vector<RegionBuffer> regions = {{p.start, std::vector<std::uint8_t>(p.end - p.start, 0)}};
        IPU_TRY_VOID(write_static_host_plans(p, phases, regions));
        return lists.prologue.size() + lists.per_invocation.size() + lists.epilogue.size();
      }));
  for (const std::size_t n : records) pass.records += n;
  return pass;
}

void BM_HostPlansSo400m(benchmark::State& state) {
  const bool assemble = state.range(0) != 0;
  const StaticHostLayout layout = build_static_host_layout(so400m_constants(), 1).value();
  const exchange::Topology topology = exchange::Topology::c600();
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(host_plan_pass(layout, topology, assemble, nullptr), state));
  }
  // One more pass, counting the heap.
  PeakScope scope;
  const HostPlanPass pass = must(host_plan_pass(layout, topology, assemble, &scope), state);
  const std::size_t phases =
      layout.resident_transfers.size() + layout.input_transfers.size() + layout.output_transfers.size();
  state.counters["host_phases"] = static_cast<double>(phases);
  state.counters["stored_entries"] = static_cast<double>(pass.stored);
  state.counters["per_phase_entries"] = static_cast<double>(phases * topology.size());
  state.counters["held_mib"] = static_cast<double>(pass.held) / (1024.0 * 1024.0);
  state.counters["peak_heap_mib"] = static_cast<double>(scope.peak()) / (1024.0 * 1024.0);
  if (assemble) state.counters["call_records"] = static_cast<double>(pass.records);
}
BENCHMARK(BM_HostPlansSo400m)->Arg(0)->Arg(1)->ArgName("assemble")->Unit(benchmark::kMillisecond)->UseRealTime();

// --- relocation -------------------------------------------------------------

// The schedule model's synthetic full-size schedule (transient tensors
// taking turns in 8 KiB slots from 0x58000 up, permanent weights at the top,
// views over half of one transient tensor in ten), with each tile's input
// slice in the first tensor of the slot at 0x60000. The measured
// executables [0x60000, 0x70000) cover eight slots on every tile.
ExecutableGraph relocation_graph(std::size_t count) {
  ExecutableGraph graph;
  graph.schedule = vantor_bench::synthetic_schedule(count);
  const exchange::Topology topology = exchange::Topology::c600();
  for (std::uint16_t t = 0; t < vantor_bench::kTiles; ++t) {
    graph.input_bindings.push_back({"input", "f16", {1}, {{0, 0x100, topology[t], 0x60000}}});
  }
  return graph;
}

void BM_RelocateTransientsFullSize(benchmark::State& state) {
  const ExecutableGraph graph = relocation_graph(static_cast<std::size_t>(state.range(0)));
  if (auto valid = graph.schedule.validate_allocations(); !valid) {
    state.SkipWithError(valid.error().to_string().c_str());
    return;
  }
  const exchange::Topology topology = exchange::Topology::c600();
  const std::vector<ExecutablePlacement> measured(vantor_bench::kTiles, {{0x60000, 0x64000}, {0x64000, 0x70000}});
  std::size_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ExecutableGraph copy = graph.clone();
    state.ResumeTiming();
    moved = must(relocate_transient_allocations_for_executables(copy, topology, measured), state);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocations"] = static_cast<double>(graph.schedule.allocations.size());
  state.counters["moved"] = static_cast<double>(moved);
}
BENCHMARK(BM_RelocateTransientsFullSize)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
