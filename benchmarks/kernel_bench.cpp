// Device-kernel compilation and tile-image linking at the so400m shape,
// through the stand-in SDK: compile_objects with a cold and a warm kernel
// cache (tool runs counted), and the 1472 final links of one packaging run
// with the objects parsed once against parsed on every link.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "ipu/elf/linker.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"
#include "ipu/support/log.hpp"
#include "kernel_fixture.hpp"
#include "so400m_model.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;
using namespace ipu::runtime::testing;

constexpr std::size_t kTiles = 1472;

// Counts the toolchain's "compiling kernel" events (each is one popc and two
// pop-objdump runs) at the tool's default level.
std::atomic<std::uint64_t> g_compilations{0};
void count_compilations() {
  static const bool installed = [] {
    log::Subscriber s;
    s.sink = [](std::string_view line) {
      if (line.find("compiling kernel") != std::string_view::npos) ++g_compilations;
    };
    return log::install(std::move(s));
  }();
  (void)installed;
}

const GraphKernels& so400m_kernels() {
  static const GraphKernels kernels = graph_kernels(kSo400mShape);
  return kernels;
}

MapEnv standin_cache_env(const fs::path& folder) {
  return MapEnv{{"POPLAR_SDK_ENABLED", kStandinSdk.string()},
                {"IPU_KERNEL_CACHE", (folder / "cache").string()},
                {"TMPDIR", folder.string()}};
}

void BM_CompileObjectsSo400m(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  count_compilations();
  const GraphKernels& graph = so400m_kernels();
  elf::test::TempDir dir;
  std::size_t iteration = 0;
  const MapEnv warm_env = standin_cache_env(dir / "warm");
  if (warm && !compile_objects(graph.phases, std::vector{graph.attention}, graph.variant, warm_env)) {
    state.SkipWithError("warming the cache failed");
    return;
  }
  std::uint64_t compilations = 0;
  std::size_t objects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const MapEnv cold_env = standin_cache_env(dir / ("cold-" + std::to_string(iteration++)));
    const std::uint64_t before = g_compilations.load();
    state.ResumeTiming();
    auto compiled = compile_objects(graph.phases, std::vector{graph.attention}, graph.variant, warm ? warm_env : cold_env);
    if (!compiled) {
      state.SkipWithError(compiled.error().to_string().c_str());
      return;
    }
    compilations += g_compilations.load() - before;
    objects = compiled->size();
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["tool_runs"] = benchmark::Counter(static_cast<double>(3 * compilations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CompileObjectsSo400m)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The so400m objects and per-tile link requests of one final-link stage:
// every tile retains its kernels and the runtime routines and has its own
// executable regions.
struct LinkStage {
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<elf::LinkOptions> requests;
};

const LinkStage& link_stage() {
  static const LinkStage stage = [] {
    count_compilations();
    LinkStage s;
    const GraphKernels& graph = so400m_kernels();
    static const elf::test::TempDir dir;
    s.objects = compile_objects(graph.phases, std::vector{graph.attention}, graph.variant, standin_cache_env(dir.path()))
                    .value();
    std::vector<std::string> all = quarn_names(graph.phases);
    all.insert(all.end(), kRuntimeRoutines.begin(), kRuntimeRoutines.end());
    std::vector<std::string> gemms_only;
    for (const auto& name : all) {
      if (!name.starts_with("quarn_attention_")) gemms_only.push_back(name);
    }
    for (std::size_t t = 0; t < kTiles; ++t) {
      elf::LinkOptions o;
      o.entry = "quarn_static_start";
      o.retained = t % 3 == 0 ? gemms_only : all;
      const auto high = static_cast<std::uint32_t>(0x60000 + 0x4000 * (t % 4));
      o.regions = {{0x4C018, 0x50000}, {high, 0x80000}};
      s.requests.push_back(std::move(o));
    }
    return s;
  }();
  return stage;
}

// Runs every link request of the stage through `link_one` once per
// iteration; `prepare` runs first in each iteration (parsing, when parsing
// once) and is timed with the links.
template <class Prepare, class LinkOne>
void run_final_links(benchmark::State& state, Prepare&& prepare, LinkOne&& link_one) {
  const LinkStage& stage = link_stage();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto prepared = prepare(stage);
    if (!prepared) {
      state.SkipWithError(prepared.error().to_string().c_str());
      return;
    }
    bytes = 0;
    for (const auto& request : stage.requests) {
      auto image = link_one(stage, *prepared, request);
      if (!image) {
        state.SkipWithError(image.error().to_string().c_str());
        return;
      }
      bytes += image->bytes.size();
    }
  }
  state.counters["links"] = static_cast<double>(kTiles);
  state.counters["image_bytes_per_link"] = static_cast<double>(bytes) / kTiles;
  state.counters["peak_rss_mib"] = vantor_bench::peak_rss_mib();
}

void BM_FinalLinksParseOnce(benchmark::State& state) {
  run_final_links(
      state, [](const LinkStage& stage) { return elf::LinkInputs::parse(stage.objects); },
      [](const LinkStage&, const elf::LinkInputs& inputs, const elf::LinkOptions& request) {
        return elf::link(inputs, request);
      });
}
BENCHMARK(BM_FinalLinksParseOnce)->Unit(benchmark::kMillisecond);

void BM_FinalLinksParsePerLink(benchmark::State& state) {
  run_final_links(
      state, [](const LinkStage&) { return Result<bool, elf::ElfError>(true); },
      [](const LinkStage& stage, bool, const elf::LinkOptions& request) { return elf::link(stage.objects, request); });
}
BENCHMARK(BM_FinalLinksParsePerLink)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
