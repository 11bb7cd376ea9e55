// The schedule model at full-model scale: a synthetic 1472-tile schedule with
// about a million allocations and 3000 phases, and a quarter of that size to
// show how the costs grow with the allocation count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ipu/compiler/allocation_index.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "synthetic_schedule.hpp"

namespace {

using namespace ipu::compiler;

using vantor_bench::kPhases;
using vantor_bench::kTiles;
// Each call generates a new schedule of `count` allocations, always outside the timed loop of
// every benchmark below.
Schedule synthetic(std::size_t count) { return vantor_bench::synthetic_schedule(count); }

void BM_ValidateAllocations(benchmark::State& state) {
  const Schedule s = synthetic(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = s.validate_allocations();
    // A failed validation marks the benchmark as errored but the loop keeps running, so the timing
    // still covers the failing path.
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Items are allocations, so the reported rate is allocations validated per second, comparable
  // across the 250k and 1M sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateAllocations)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AllocationIndexBuild(benchmark::State& state) {
  const Schedule s = synthetic(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The index is rebuilt from the full allocation list each iteration; the single query keeps
    // the build from being optimised away.
    AllocationIndex index(s.allocations);
    benchmark::DoNotOptimize(index.first(1, 0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AllocationIndexBuild)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EndTensorLifetimes(benchmark::State& state) {
  Schedule s = synthetic(static_cast<std::size_t>(state.range(0)));
  // The tensors of one operation: 200 ids near the end of the list.
  std::vector<TensorId> ids;
  const TensorId last = s.allocations.back().tensor;
  // Takes the 200 ids just below the last allocation's tensor, excluding that tensor: for last =
  // 1000 this is 800 to 999. It needs the last id to be at least 200.
  for (TensorId t = last - 200; t < last; ++t) ids.push_back(t);
  for (auto _ : state) {
    auto r = end_tensor_lifetimes(s, ids);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EndTensorLifetimes)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OccupiedAllCold(benchmark::State& state) {
  const Schedule s = synthetic(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The policy is built inside the loop, so each occupied_all call pays for scanning the whole
    // schedule from nothing.
    const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0xE8000);  // fresh cache
    benchmark::DoNotOptimize(policy.occupied_all(s, 0x58000, 0xE8000));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OccupiedAllCold)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One GEMM's worth (about 3000 allocations) appended between calls.
void BM_OccupiedAllIncremental(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kStep = 3000;
  const Schedule full = synthetic(n);
  // The appended tail is at most half the schedule or 100 steps: for 1,000,000 the base is
  // 700,000; for 250,000 the base is 125,000.
  const std::size_t base = n - std::min(n / 2, 100 * kStep);
  Schedule s = full.deep_copy();
  s.allocations.resize(base);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x58000, 0xE8000);
  // Primes the reused policy on the base prefix before any timed call.
  benchmark::DoNotOptimize(policy.occupied_all(s, 0x58000, 0xE8000));
  for (auto _ : state) {
    // Resets before an append would run past `full`: at 250,000 the size reaches 248,000 after 41
    // steps, and 251,000 would overflow.
    if (s.allocations.size() + kStep > n) {
      state.PauseTiming();
      s.allocations.resize(base);
      s = s.deep_copy();  // a new instance: rebuilt cold, outside the timing
      benchmark::DoNotOptimize(policy.occupied_all(s, 0x58000, 0xE8000));
      state.ResumeTiming();
    }
    const std::size_t from = s.allocations.size();
    // Copies the next kStep allocations of `full`, so `s` always stays a prefix of it.
    s.allocations.insert(s.allocations.end(), full.allocations.begin() + static_cast<std::ptrdiff_t>(from),
                         full.allocations.begin() + static_cast<std::ptrdiff_t>(from + kStep));
    benchmark::DoNotOptimize(policy.occupied_all(s, 0x58000, 0xE8000));
  }
}
BENCHMARK(BM_OccupiedAllIncremental)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2000 searches on random tiles and phase ranges.
void BM_FindFreeRegion2000(benchmark::State& state) {
  const Schedule s = synthetic(static_cast<std::size_t>(state.range(0)));
  // A fixed seed gives the same 2000 requests on every run, so results compare across sizes.
  std::mt19937 rng(5);
  // Phases stop 10 short of kPhases, which keeps each request's end phase p + 4 inside the
  // schedule.
  std::uniform_int_distribution<int> tile(0, kTiles - 1), phase(0, kPhases - 10);
  std::vector<std::pair<std::uint16_t, std::uint64_t>> requests;
  for (int i = 0; i < 2000; ++i) requests.emplace_back(static_cast<std::uint16_t>(tile(rng)), phase(rng));
  const AllocationConstraint constraint{0x58000, 0xE8000, 32, MemoryPlacement::Low};
  for (auto _ : state) {
    for (const auto& [t, p] : requests) {
      benchmark::DoNotOptimize(find_free_region(s.allocations, t, 0x800, p, p + 4, constraint));
    }
  }
  // Items are searches, 2000 per iteration.
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_FindFreeRegion2000)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
