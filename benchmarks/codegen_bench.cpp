// Tile code generation at full size: the per-tile exchange-plan stage and the
// program emitter for all 1472 tiles of the lowering benchmark's 3000-phase
// schedule (serially and on the pool), the exchange-plan stage for one
// lowered so400m encoder layer, and static-template planning of one tile
// running 27 repeated layers. Peak heap use is measured by counting this
// program's allocations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "heap_peak.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "ipu/support/parallel.hpp"
#include "model_schedule.hpp"
#include "so400m_layers.hpp"

namespace {

using namespace ipu::runtime;
using namespace ipu::runtime::static_codegen;
using ipu::compiler::ComputeStep;
using ipu::compiler::ExchangeStep;
using ipu::compiler::LoweredTileProgram;
using ipu::compiler::LoweredTileStep;
using packaging::TileExchangePlans;
using vantor_bench::PeakScope;

std::size_t exchange_steps(const LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::count_if(program.steps.begin(), program.steps.end(), [](const auto& s) {
    return std::holds_alternative<ExchangeStep>(s);
  }));
}

// The lowered 3000-phase schedule, its exchange plans and the symbol map of
// a measuring emission (every symbol at the entry stub).
struct Prepared {
  std::vector<LoweredTileProgram> programs;
  std::vector<TileExchangePlans> plans;
  SymbolMap symbols;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    const auto schedule = vantor_bench::model_schedule(3000);
    out.programs = *ipu::compiler::lower_tile_programs(schedule, ipu::exchange::Topology::c600());
    out.plans = *ipu::parallel_map(out.programs.size(), [&](std::size_t t) {
      return packaging::plan_tile_exchanges(out.programs[t], {}, exchange_steps(out.programs[t]), 0, 1);
    });
    for (const auto name : {kWorkerBarrierSymbol, kCompleteSymbol, kHostRunSymbol, kRepeatCallSymbol,
                            kExchangeComputeRunSymbol}) {
      out.symbols.emplace(std::string(name), 0x4C010);
    }
    for (const auto& program : out.programs) {
      for (const auto& step : program.steps) {
        if (const auto* c = std::get_if<ComputeStep>(&step)) out.symbols.emplace(kernel_symbol(c->command->key.kernel), 0x4C010);
      }
    }
    return out;
  }();
  return p;
}

// Times the exchange-plan stage of every tile of `programs` on the pool.
// Counters: the largest and the mean plan-region end over the tiles, and the
// distinct plans of all tiles.
void plan_all_tiles(benchmark::State& state, const std::vector<LoweredTileProgram>& programs) {
  std::uint32_t largest_end = 0;
  std::uint64_t end_sum = 0;
  std::size_t plans = 0;
  for (auto _ : state) {
    auto result = ipu::parallel_map(programs.size(), [&](std::size_t t) {
      return packaging::plan_tile_exchanges(programs[t], {}, exchange_steps(programs[t]), 0, 1);
    });
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    largest_end = 0;
    end_sum = 0;
    plans = 0;
    for (const auto& tile : *result) {
      largest_end = std::max(largest_end, tile.plan_end);
      end_sum += tile.plan_end;
      plans += tile.plans.size();
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["largest_plan_end"] = largest_end;
  state.counters["mean_plan_end"] = programs.empty() ? 0.0 : static_cast<double>(end_sum) / programs.size();
  state.counters["distinct_plans"] = static_cast<double>(plans);
}

void BM_PlanTileExchanges(benchmark::State& state) { plan_all_tiles(state, prepared().programs); }
BENCHMARK(BM_PlanTileExchanges)->Unit(benchmark::kMillisecond);

// Encoder layer 0 of the so400m encoder after its host-placed input, with the
// tool's default precision (every linear FP8, expanded on the device),
// lowered for the C600 tiles. Built on first use only: it holds a gigabyte
// or two.
const std::vector<LoweredTileProgram>& so400m_layer_programs() {
  static const std::vector<LoweredTileProgram> programs = [] {
    namespace so400m = vantor_bench::so400m;
    const SiglipLinearPrecision f8 = SiglipLinearPrecision::f143_expanded();
    so400m::Grown g = so400m::host_input();
    so400m::append_layer(g, false, {f8, f8, f8, f8});
    return vantor_bench::must(ipu::compiler::lower_tile_programs(g.schedule, ipu::exchange::Topology::c600()));
  }();
  return programs;
}

void BM_PlanTileExchangesSo400mLayer(benchmark::State& state) {
  const std::vector<LoweredTileProgram>& programs = so400m_layer_programs();
  plan_all_tiles(state, programs);
  std::size_t steps = 0;
  for (const LoweredTileProgram& program : programs) steps += exchange_steps(program);
  state.counters["exchange_steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_PlanTileExchangesSo400mLayer)->Unit(benchmark::kMillisecond);

// Arg 0: one tile after another on the calling thread; 1: on the pool.
void BM_EmitAllTiles(benchmark::State& state) {
  const Prepared& p = prepared();
  const bool pooled = state.range(0) != 0;
  const HostPhaseLists host;
  const auto emit_tile = [&](std::size_t t) {
    const TileExchangePlans& plans = p.plans[t];
    return emit(p.programs[t], p.symbols, plans.plan_addresses, plans.runs, plans.templates, host, nullptr, 0, 1);
  };
  std::size_t peak = 0, bytes = 0, largest = 0;
  for (auto _ : state) {
    PeakScope scope;
    std::vector<std::vector<std::uint8_t>> programs;
    if (pooled) {
      auto all = ipu::parallel_map(p.programs.size(), emit_tile);
      if (!all) {
        state.SkipWithError(all.error().to_string().c_str());
        break;
      }
      programs = std::move(*all);
    } else {
      programs.reserve(p.programs.size());
      for (std::size_t t = 0; t < p.programs.size(); ++t) {
        auto program = emit_tile(t);
        if (!program) {
          state.SkipWithError(program.error().to_string().c_str());
          return;
        }
        programs.push_back(std::move(*program));
      }
    }
    peak = std::max(peak, scope.peak());
    bytes = largest = 0;
    for (const auto& program : programs) {
      bytes += program.size();
      largest = std::max(largest, program.size());
    }
    benchmark::DoNotOptimize(programs);
  }
  state.counters["program_bytes"] = static_cast<double>(bytes);
  state.counters["largest_program_bytes"] = static_cast<double>(largest);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_EmitAllTiles)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One tile running 27 encoder-like layers of 110 phases: exchanges whose
// sender reads a buffer that moves with the layer (and every tenth exchange
// differing otherwise too), then a GEMM call on per-layer weights at
// unrelated addresses and an add.
// The per-step inputs are what the exchange-plan stage hands the planner.
struct LayeredTile {
  LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::vector<std::uint32_t>> launch_words;
  std::vector<std::optional<SenderPatch>> sender_patches;
  std::vector<StaticTemplateRegion> regions;
};

// A fixed pseudo-random scatter (splitmix64's finaliser).
std::uint32_t scatter(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>(x ^ (x >> 31));
}

LayeredTile layered_tile(std::uint32_t layers, std::uint32_t phases) {
  LayeredTile t;
  StaticTemplateRegion region{"siglip_encoder_layer_0", {}};
  std::uint64_t phase = 0;
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    const std::uint64_t start = phase;
    for (std::uint32_t q = 0; q < phases; ++q, ++phase) {
      if (q % 2 == 0) {
        const std::uint32_t sender = 0x78000001 | (0x88000 + 0x40 * q + 0x3000 * (layer % 3)) << 3;
        std::vector<std::uint32_t> words{0x41800003, 0x10000000 | q, sender, 0x20000000 | q, 0x20000001};
        if (q % 20 == 0) words.push_back(0x21000000 | layer);
        words.push_back(0x43A00000);
        std::vector<std::uint32_t> launch = words;
        launch[2] = sender & 0x7FE00007;
        const std::uint32_t plan = 0x58000 + 0x20 * q;
        t.plan_addresses.push_back(plan);
        t.launch_words.push_back(std::move(launch));
        t.sender_patches.push_back(SenderPatch{plan + 8, sender, 2});
        t.program.steps.push_back(ExchangeStep{phase, 0, std::make_shared<const std::vector<std::uint32_t>>(words)});
        continue;
      }
      for (std::uint32_t call = 0; call < 2; ++call) {
        auto command = std::make_unique<ipu::compiler::LoweredComputeCommand>();
        command->phase = phase;
        command->key.kernel = call == 0 ? "gemm_f16_accumulate_small_rows_rows_61_inner_64_output_64" : "add_f16";
        command->output_address = 0x90000 + 0x800 * (layer % 2);
        // Weights lie wherever each layer's were placed: no column of them
        // is another shifted by a constant.
        const std::uint32_t weights = 0x60000 + 8 * (scatter(layer * 1000 + q) % 0x4000);
        command->input_addresses = {weights, 0xA0000 + 0x100 * q};
        command->args = call == 0 ? std::vector<std::uint32_t>{12, layer % 4} : std::vector<std::uint32_t>{64};
        command->inputs.assign(2, 1);
        t.program.steps.push_back(ComputeStep{std::move(command)});
      }
    }
    region.phase_ranges.push_back({start, phase});
  }
  t.regions.push_back(std::move(region));
  return t;
}

void BM_PlanStaticTemplates(benchmark::State& state) {
  const auto layers = static_cast<std::uint32_t>(state.range(0));
  const LayeredTile t = layered_tile(layers, 110);
  const std::vector<std::span<const std::uint32_t>> launch(t.launch_words.begin(), t.launch_words.end());
  std::size_t record_words = 0, patch_words = 0, columns = 0, body_steps = 0, peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto plans = plan_static_templates(t.program, t.plan_addresses, launch, t.sender_patches, t.regions, 0, true);
    if (!plans) {
      state.SkipWithError(plans.error().to_string().c_str());
      break;
    }
    peak = std::max(peak, scope.peak());
    const StaticTemplatePlan& plan = plans->plans.front();
    columns = plan.record_length();
    body_steps = plan.steps.size();
    record_words = plan.shared_words.size() + plan.records.size() * columns;
    const auto ranges = template_patch_ranges(static_cast<std::uint32_t>(columns), plan.record_split);
    patch_words = 0;
    for (std::size_t list = 1; list < plan.patches.size(); ++list) {
      for (const auto& range : ranges) {
        patch_words += template_patch_storage_words_range(range.start, range.end, plan.patches[list]);
      }
    }
    benchmark::DoNotOptimize(plans);
  }
  state.counters["record_columns"] = static_cast<double>(columns);
  state.counters["record_words"] = static_cast<double>(record_words);
  state.counters["patch_words"] = static_cast<double>(patch_words);
  state.counters["body_steps"] = static_cast<double>(body_steps);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_PlanStaticTemplates)->ArgName("instances")->Arg(27)->Unit(benchmark::kMillisecond);

}  // namespace
