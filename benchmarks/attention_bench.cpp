// Planning and composing a full-size SigLIP attention, and a GEMM-output
// transition followed by a LayerNorm: time per operation, with the size of
// what each appends as counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "../ipu-compiler/tests/planner_fixture.hpp"

namespace {

using namespace ipu::compiler;
using ipu::compiler::testing::siglip_attention_config;

struct Counts {
  double phases = 0, commands = 0, transfers = 0, allocations = 0;
};

// Counts only what lies past `first_phase` and `first_allocation`, so whatever the caller's
// schedule already held is left out. Both must be at most the matching sizes, or the unsigned
// subtraction wraps.
Counts count(const Schedule& schedule, std::size_t first_phase = 0, std::size_t first_allocation = 0) {
  Counts c;
  c.phases = static_cast<double>(schedule.phases.size() - first_phase);
  c.allocations = static_cast<double>(schedule.allocations.size() - first_allocation);
  for (std::size_t p = first_phase; p < schedule.phases.size(); ++p) {
    // Commands are summed only over phases whose `compute()` yields a pointer, and transfers only
    // over those whose `exchange()` does.
    if (const auto* compute = schedule.phases[p].compute()) c.commands += static_cast<double>(compute->commands.size());
    if (const auto* exchange = schedule.phases[p].exchange()) {
      c.transfers += static_cast<double>(exchange->transfers.size());
    }
  }
  return c;
}

// Called once after the timing loop, so the counters show the last successful iteration (or zeros
// if the first one failed).
void report(benchmark::State& state, const Counts& c) {
  state.counters["phases"] = c.phases;
  state.counters["commands"] = c.commands;
  state.counters["transfers"] = c.transfers;
  state.counters["allocations"] = c.allocations;
}

// `SkipWithError` marks the run as failed but does not leave the loop, so each caller breaks right
// after checking.
void check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void BM_PlanSiglipAttention(benchmark::State& state) {
  Counts counts;
  for (auto _ : state) {
    auto plan = plan_flash_attention(siglip_attention_config());
    check(plan.has_value(), state, "planning failed");
    if (!plan.has_value()) break;
    // The plan's schedule starts empty, so everything in it is counted from phase 0 and allocation
    // 0.
    counts = count(plan->schedule);
    benchmark::DoNotOptimize(plan);
  }
  report(state, counts);
}
BENCHMARK(BM_PlanSiglipAttention)->Unit(benchmark::kMillisecond);

// A host holding Q, K and V as 9-row shards on three tile ranges.
Schedule qkv_host(std::vector<RowShardPlacement>& q, std::vector<RowShardPlacement>& k,
                  std::vector<RowShardPlacement>& v) {
  Schedule host;
  host.tiles = 1472;
  // An empty compute phase comes first, which is why the compose benchmark counts from phase 1.
  host.phases.emplace_back(ComputePhase{});
  // Adds 81 shards of 9 rows each (rows 9*i, 729 rows in all) on consecutive tiles from `tile`.
  // Each shard's home allocation is 9 x 1152 x 2 = 20736 bytes.
  auto add = [&host](std::vector<RowShardPlacement>& out, TensorId first, std::uint16_t tile, std::uint32_t address) {
    for (std::uint16_t i = 0; i < 81; ++i) {
      out.push_back(RowShardPlacement{first + i, address, static_cast<std::uint16_t>(tile + i),
                                      static_cast<std::uint16_t>(9 * i), 9, 1152});
      host.allocations.push_back(Allocation{AllocationKind::home(), first + i, 0, kOpenEnd, address, 20736,
                                            static_cast<std::uint16_t>(tile + i)});
    }
  };
  // Q sits on tiles 0–80, K on 81–161 and V on 162–242. The id ranges 1, 1000 and 2000 never
  // overlap, and Q and K share an address only on different tiles.
  add(q, 1, 0, 0x60000);
  add(k, 1000, 81, 0x60000);
  add(v, 2000, 162, 0x66000);
  return host;
}

void BM_ComposeSiglipAttention(benchmark::State& state) {
  const MemoryArena arenas[] = {{0x58000, 0x80000, MemoryPlacement::High},
                                {0x80000, 0x88000, MemoryPlacement::Low},
                                {0x88000, 0xE8000, MemoryPlacement::Low}};
  Counts counts;
  for (auto _ : state) {
    // Building the host is left out of the timing. `first_allocation` is taken after it, so the
    // counts cover only what attention and the gather append.
    state.PauseTiming();
    std::vector<RowShardPlacement> q, k, v;
    Schedule host = qkv_host(q, k, v);
    const std::size_t first_allocation = host.allocations.size();
    state.ResumeTiming();
    auto plan = append_flash_attention_from_a16_qkv_in_arenas(host, q, k, v, siglip_attention_config(), arenas);
    check(plan.has_value(), state, "composition failed");
    if (!plan.has_value()) break;
    // The gather is appended to the same host, driven by the composed plan and the same arenas.
    auto shards = append_flash_attention_to_a16_row_shards_in_arenas(host, *plan, arenas);
    check(shards.has_value(), state, "gather failed");
    if (!shards.has_value()) break;
    counts = count(host, 1, first_allocation);
    benchmark::DoNotOptimize(shards);
  }
  report(state, counts);
}
BENCHMARK(BM_ComposeSiglipAttention)->Unit(benchmark::kMillisecond);

// The C16 output of a 729 x 1152 GEMM, then its transition to row shards and
// a LayerNorm.
void BM_TransitionAndLayerNorm(benchmark::State& state) {
  const std::uint8_t resident[] = {2, 0, 1};
  const std::uint8_t transient[] = {0, 1, 2};
  const MemoryPolicy policy = *MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient);
  Counts counts;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule;
    schedule.tiles = 1472;
    // Allocations made by the fixture are left out of the counts. Phases are counted from 0,
    // though, so any phases the fixture adds are counted as well.
    const std::vector<BlockPlacement> blocks = ipu::compiler::testing::siglip_gemm_output(schedule);
    const std::size_t first_allocation = schedule.allocations.size();
    state.ResumeTiming();
    // The row-shard window and the LayerNorm config span the same range, 0x88000 to 0xE8000.
    auto shards = append_c16_to_a16_row_shards(schedule, blocks, RowShardWindow{0x88000, 0xE8000, 1152});
    check(shards.has_value(), state, "transition failed");
    if (!shards.has_value()) break;
    auto normalised = append_affine_layer_norm_f16_with_memory_policy(
        schedule, *shards, AffineLayerNormConfig{0x88000, 0xE8000, 1e-6F}, policy);
    check(normalised.has_value(), state, "LayerNorm failed");
    if (!normalised.has_value()) break;
    counts = count(schedule, 0, first_allocation);
    benchmark::DoNotOptimize(normalised);
  }
  report(state, counts);
}
// Microseconds, since this run is far shorter than the attention benchmarks.
BENCHMARK(BM_TransitionAndLayerNorm)->Unit(benchmark::kMicrosecond);

}  // namespace
