// The SigLIP graph builders at the so400m shape (729 tokens of 1152 columns
// on 1472 tiles): appending one encoder layer (as layer 0, or after `before`
// layers already in the schedule with the residual deferral between them, to
// see whether the cost per layer stays flat as the schedule grows),
// appending the post LayerNorm with the MAP head, and building the whole
// graph. Only the appends are timed; the schedule they grow is rebuilt
// outside the timing.
//
// Counters per appended part: phases, compute commands, transfers,
// allocations, and the constant bytes pushed. The generated model folder is
// the one the other benchmarks share (so400m_model.hpp). Run one benchmark per
// process for a meaningful peak_rss_mib.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/siglip/encoder_layer.hpp"
#include "ipu/runtime/siglip/map_head.hpp"
#include "so400m_layers.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;

using vantor_bench::must;
using namespace vantor_bench::so400m;

struct Counts {
  std::size_t phases = 0, commands = 0, transfers = 0, allocations = 0, constant_bytes = 0;
};
Counts count(const compiler::Schedule& s, const HostTensorSet& host) {
  Counts c;
  c.phases = s.phases.size();
  for (const compiler::Phase& phase : s.phases) {
    if (const auto* compute = phase.compute()) c.commands += compute->commands.size();
    if (const auto* exchange = phase.exchange()) c.transfers += exchange->transfers.size();
  }
  c.allocations = s.allocations.size();
  c.constant_bytes = host.constant_bytes().size();
  return c;
}

void report(benchmark::State& state, const Counts& before, const Counts& after) {
  state.counters["phases"] = static_cast<double>(after.phases - before.phases);
  state.counters["compute_commands"] = static_cast<double>(after.commands - before.commands);
  state.counters["transfers"] = static_cast<double>(after.transfers - before.transfers);
  state.counters["allocations"] = static_cast<double>(after.allocations - before.allocations);
  state.counters["constant_mib"] = static_cast<double>(after.constant_bytes - before.constant_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = vantor_bench::peak_rss_mib();
}

// Times `append` on a schedule that `prepare` grows outside the timing, and
// reports what it added. The grown graph is freed outside the timing too:
// freeing millions of commands and allocations takes longer the more layers
// it holds, and is no part of appending.
template <class Prepare, class Append>
void time_append(benchmark::State& state, Prepare&& prepare, Append&& append) {
  Counts was, now;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Grown> g(prepare());
    was = count(g->schedule, g->host);
    state.ResumeTiming();
    append(*g);
    state.PauseTiming();
    now = count(g->schedule, g->host);
    g.reset();
    state.ResumeTiming();
  }
  report(state, was, now);
}

// One F16 encoder layer with automatic row blocks appended after `before`
// layers.
void BM_AppendSo400mEncoderLayer(benchmark::State& state) {
  const auto before = static_cast<std::size_t>(state.range(0));
  time_append(
      state,
      [before] {
        Grown g = host_input();
        for (std::size_t i = 0; i < before; ++i) append_layer(g, true);
        return g;
      },
      [](Grown& g) { benchmark::DoNotOptimize(append_layer(g, false).output_shards.data()); });
}
BENCHMARK(BM_AppendSo400mEncoderLayer)
    ->Arg(0)
    ->Arg(4)
    ->Arg(8)
    ->Arg(12)
    ->Arg(16)
    ->Arg(20)
    ->ArgName("before")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The whole encoder graph as the tool builds it by default (FP8 weights
// expanded on the device, which lets all 27 layers stay resident): every
// layer with the residual deferral between them, then the post LayerNorm and
// the MAP head. Counters: the first and the last layer's time, which stay
// close when appending costs the same whatever the schedule holds.
void BM_BuildSo400mEncoderGraph(benchmark::State& state) {
  const SiglipLinearPrecision f8 = SiglipLinearPrecision::f143_expanded();
  const SiglipEncoderPrecision precision{f8, f8, f8, f8};
  const std::size_t layers = weights().config().num_hidden_layers;
  double first_ms = 0, last_ms = 0;
  time_append(state, host_input, [&](Grown& g) {
    for (std::size_t i = 0; i < layers; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(append_layer(g, i + 1 < layers, precision).output_shards.data());
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (i == 0) first_ms = ms;
      last_ms = ms;
    }
    const auto post =
        must(append_siglip_post_layer_norm_with_memory_policy(g.schedule, g.input, weights(), g.policy, g.host));
    const SiglipMapHead head = must(append_siglip_map_head_with_memory_policy(
        g.schedule, post, weights(), kRows, row_block(), kTiles, 0x88000, 0xE8000, g.policy, g.host));
    benchmark::DoNotOptimize(head.output_shards.data());
  });
  state.counters["first_layer_ms"] = first_ms;
  state.counters["last_layer_ms"] = last_ms;
}
BENCHMARK(BM_BuildSo400mEncoderGraph)->Unit(benchmark::kMillisecond)->Iterations(1);

// The post LayerNorm and the MAP head after one layer.
void BM_AppendSo400mPostNormAndMapHead(benchmark::State& state) {
  time_append(
      state,
      [] {
        Grown g = host_input();
        append_layer(g, false);
        return g;
      },
      [](Grown& g) {
        const auto post =
            must(append_siglip_post_layer_norm_with_memory_policy(g.schedule, g.input, weights(), g.policy, g.host));
        const SiglipMapHead head = must(append_siglip_map_head_with_memory_policy(
            g.schedule, post, weights(), kRows, row_block(), kTiles, 0x88000, 0xE8000, g.policy, g.host));
        benchmark::DoNotOptimize(head.output_shards.data());
      });
}
BENCHMARK(BM_AppendSo400mPostNormAndMapHead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
