// Planning and appending the four GEMMs of one SigLIP encoder layer (batch 1,
// 729 tokens, hidden 1152, intermediate 4304 padded to 4352) into a
// 1472-tile schedule, with the counts each produces; settling the rotations
// that the layer's repeats share.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/repeated_gemm_rotations.hpp"
#include "../ipu-compiler/tests/gemm_fixture.hpp"

namespace {

using namespace ipu::compiler;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kRows = 729;

MemoryPolicy policy() { return ipu::compiler::testing::ipu21_policy(); }

BlockedGemmSpec spec_of(std::uint16_t inner, std::uint16_t columns, GemmDataType type = GemmDataType::f16()) {
  return ipu::compiler::testing::encoder_gemm_spec(kRows, inner, columns, type, kTiles);
}

// A host holding `columns`-wide activations as A16 row shards of 27 rows.
Schedule sharded_host(std::uint16_t columns, std::vector<RowShardPlacement>& shards) {
  Schedule host;
  host.tiles = kTiles;
  host.phases.emplace_back(ExchangePhase{});
  shards.clear();
  TensorId id = 1;
  for (std::uint16_t start = 0; start < kRows; start = static_cast<std::uint16_t>(start + 27), ++id) {
    const auto tile = static_cast<std::uint16_t>((id * 53) % kTiles);
    shards.push_back({id, 0x58000, tile, start, 27, columns});
    host.allocations.push_back({AllocationKind::home(), id, 0, kOpenEnd, 0x58000, 27u * columns * 2u, tile});
  }
  return host;
}

void count(benchmark::State& state, const Schedule& s, std::size_t phases, std::size_t allocations) {
  std::size_t commands = 0, transfers = 0;
  for (std::size_t p = phases; p < s.phases.size(); ++p) {
    if (const auto* c = s.phases[p].compute()) commands += c->commands.size();
    if (const auto* e = s.phases[p].exchange()) transfers += e->transfers.size();
  }
  state.counters["phases"] = static_cast<double>(s.phases.size() - phases);
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["allocations"] = static_cast<double>(s.allocations.size() - allocations);
}

// One row-sharded GEMM appended to a fresh host per iteration.
void BM_AppendRowShardedGemm(benchmark::State& state) {
  const auto inner = static_cast<std::uint16_t>(state.range(0));
  const auto columns = static_cast<std::uint16_t>(state.range(1));
  const BlockedGemmSpec spec = spec_of(inner, columns);
  std::vector<RowShardPlacement> shards;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule host = sharded_host(inner, shards);
    const MemoryPolicy p = policy();
    state.ResumeTiming();
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec, p);
    if (!appended) {
      state.SkipWithError(appended.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    count(state, host, 1, shards.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendRowShardedGemm)
    ->ArgNames({"inner", "columns"})
    ->Args({1152, 3456})  // fused Q/K/V
    ->Args({1152, 1152})  // attention output
    ->Args({1152, 4352})  // MLP up
    ->Unit(benchmark::kMillisecond);

// The MLP down GEMM, fed by the MLP up output blocks.
void BM_AppendMlpDownFromBlocks(benchmark::State& state) {
  std::vector<RowShardPlacement> shards;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule host = sharded_host(1152, shards);
    const MemoryPolicy p = policy();
    auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec_of(1152, 4352), p);
    if (!up) {
      state.SkipWithError(up.error().to_string().c_str());
      return;
    }
    const std::size_t phases = host.phases.size(), allocations = host.allocations.size();
    state.ResumeTiming();
    auto down = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(host, up->output_blocks,
                                                                          spec_of(4352, 1152), p);
    if (!down) {
      state.SkipWithError(down.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    count(state, host, phases, allocations);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendMlpDownFromBlocks)->Unit(benchmark::kMillisecond);

// The four GEMMs of a layer, fused Q/K/V, attention output, MLP up and MLP
// down (fed by the up GEMM's output blocks), appended in turn to `host`.
bool append_layer_gemms(Schedule& host, const std::vector<RowShardPlacement>& shards, const MemoryPolicy& p,
                        GemmDataType type) {
  if (!append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec_of(1152, 3456, type), p)) return false;
  if (!append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec_of(1152, 1152, type), p)) return false;
  auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(host, shards, spec_of(1152, 4352, type), p);
  return up.has_value() &&
         append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(host, up->output_blocks, spec_of(4352, 1152, type), p)
             .has_value();
}

// All four GEMMs of a layer appended in turn to one growing schedule.
void BM_AppendLayerGemms(benchmark::State& state) {
  std::vector<RowShardPlacement> shards;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule host = sharded_host(1152, shards);
    const MemoryPolicy p = policy();
    state.ResumeTiming();
    if (!append_layer_gemms(host, shards, p, GemmDataType::f16())) {
      state.SkipWithError("layer GEMMs failed");
      return;
    }
    state.PauseTiming();
    count(state, host, 1, shards.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendLayerGemms)->Unit(benchmark::kMillisecond);

// The first layer's four GEMMs (FP8 weights expanded on the tile, as the
// encoder's layers run by default) appended with repeated rotations, then
// their four footprints settled jointly for 25 more copies over 1472 tiles:
// the cost paid once per run of equal layers.
void BM_SettleRepeatedLayerRotations(benchmark::State& state) {
  constexpr GemmDataType kExpanded{GemmKind::F16F8W, 0, 0};
  std::vector<RowShardPlacement> shards;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule host = sharded_host(1152, shards);
    MemoryPolicy p = policy();
    auto rotations = std::make_shared<RepeatedGemmRotations>();
    p.repeated_rotations = rotations;
    if (!append_layer_gemms(host, shards, p, kExpanded)) {
      state.SkipWithError("layer GEMMs failed");
      return;
    }
    const std::vector<std::uint64_t> occupied = resident_tile_load(host, p);
    state.ResumeTiming();
    rotations->settle(occupied, 25);
  }
}
BENCHMARK(BM_SettleRepeatedLayerRotations)->Unit(benchmark::kMillisecond);

// The plan alone, without a host.
void BM_PlanBlockedGemm(benchmark::State& state) {
  const BlockedGemmSpec spec = spec_of(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  for (auto _ : state) {
    auto plan = plan_blocked_gemm(spec);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanBlockedGemm)->ArgNames({"inner", "columns"})->Args({1152, 4352})->Args({4352, 1152})->Unit(benchmark::kMillisecond);

// The rotation search over 1472 tiles, weights on every tile, uneven host.
void BM_TileRotation(benchmark::State& state) {
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> occupied(kTiles), weights(kTiles);
  for (auto& v : occupied) v = 0x40000 + random() % 0x1000;
  for (auto& v : weights) v = 8192 * (1 + random() % 3);
  for (auto _ : state) benchmark::DoNotOptimize(choose_gemm_tile_rotation(occupied, weights));
}
BENCHMARK(BM_TileRotation)->Unit(benchmark::kMicrosecond);

// The same with every rotation tied on peak: only the correlations decide.
void BM_TileRotationTiedPeaks(benchmark::State& state) {
  std::mt19937_64 random(2);
  std::vector<std::uint64_t> occupied(kTiles), weights(kTiles);
  for (auto& v : occupied) v = random() % 2;
  occupied[0] = 1u << 30;  // the peak, whatever the rotation
  for (auto& v : weights) v = 8192 * (1 + random() % 3);
  for (auto _ : state) benchmark::DoNotOptimize(choose_gemm_tile_rotation(occupied, weights));
}
BENCHMARK(BM_TileRotationTiedPeaks)->Unit(benchmark::kMicrosecond);

// Host data on 27 tiles only (the first layer's input shards).
void BM_TileRotationFewHostTiles(benchmark::State& state) {
  std::mt19937_64 random(3);
  std::vector<std::uint64_t> occupied(kTiles, 0), weights(kTiles);
  for (std::size_t i = 0; i < 27; ++i) occupied[(i * 53) % kTiles] = 62208;
  for (auto& v : weights) v = 8192 * (1 + random() % 3);
  for (auto _ : state) benchmark::DoNotOptimize(choose_gemm_tile_rotation(occupied, weights));
}
BENCHMARK(BM_TileRotationFewHostTiles)->Unit(benchmark::kMicrosecond);

// For comparison: every rotation, every tile, 128-bit squares.
void BM_TileRotationByDefinition(benchmark::State& state) {
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> occ(kTiles), w(kTiles);
  for (auto& v : occ) v = 0x40000 + random() % 0x1000;
  for (auto& v : w) v = 8192 * (1 + random() % 3);
  for (auto _ : state) {
    std::size_t best = 0;
    std::uint64_t best_peak = 0;
    unsigned __int128 best_spread = 0;
    for (std::size_t r = 0; r < kTiles; ++r) {
      std::uint64_t peak = 0;
      unsigned __int128 spread = 0;
      for (std::size_t t = 0; t < kTiles; ++t) {
        const std::uint64_t load = occ[t] + w[(t + kTiles - r) % kTiles];
        peak = std::max(peak, load);
        spread += static_cast<unsigned __int128>(load) * load;
      }
      if (r == 0 || peak < best_peak || (peak == best_peak && spread < best_spread)) {
        best = r;
        best_peak = peak;
        best_spread = spread;
      }
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_TileRotationByDefinition)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
