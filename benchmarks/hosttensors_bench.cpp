// Host tensors at full size: every linear weight of the 27 encoder layers of
// a generated so400m model (about 1.7 GB of float32) read from the model
// folder and pushed as FP8 143 host tensors over the blocks the GEMM planner
// chooses for one image (729 rows on 1472 tiles), with the per-block scales
// written into the GEMMs' commands. And the placement of the 729 x 1152
// layer input as A16 row shards over 1472 tiles.
//
// The model folder is generated once under the temporary folder (or where
// VANTOR_BENCH_MODEL_DIR points) and reused by later runs; the models
// benchmark uses the same folder. Run one benchmark per process
// (--benchmark_filter) for a meaningful peak_rss_mib. With VANTOR_BENCH_DIGEST
// set the weight benchmark prints the SHA-256 of the pushed bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "encoder_host_graph.hpp"
#include "so400m_model.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/gemm_blocking.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/sha256.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;
using compiler::GemmDataType;
using compiler::GemmKind;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kRows = 729;

using vantor_bench::ensure_model;
using vantor_bench::model_folder;
using vantor_bench::peak_rss_mib;

using vantor_bench::must;

using testing::PlannedLinear;

PlannedLinear plan_linear(std::uint16_t inner, std::uint16_t inner_block, std::uint16_t columns, GemmDataType type) {
  return testing::plan_encoder_linear(kRows, inner, inner_block, columns, type);
}

// Reads and pushes every encoder linear weight of the model as FP8, expanded
// (native:0) or native (native:1), into a fresh host tensor set. With
// in_place:1 the weights are read in place from the mapping and the set's
// constant bytes are reserved up front; threads:N limits the pool to N
// threads (0: all).
void BM_PushEncoderLinearsF8(benchmark::State& state) {
  const GemmKind kind = state.range(0) == 0 ? GemmKind::F16F8W : GemmKind::F8;
  const bool in_place = state.range(1) != 0;
  const auto threads = static_cast<std::size_t>(state.range(2));
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  const auto weights = models::SiglipWeights::open(ensure_model()).value();
  const auto& config = weights.config();
  const auto d = static_cast<std::uint16_t>(config.hidden_size);
  const auto i = static_cast<std::uint16_t>(config.intermediate_size);
  const auto ipad = static_cast<std::uint16_t>((i + 63) / 64 * 64);
  const GemmDataType type{kind, 0, 0};
  PlannedLinear qkv = plan_linear(d, 64, static_cast<std::uint16_t>(3 * d), type);
  PlannedLinear out = plan_linear(d, 64, d, type);
  PlannedLinear up = plan_linear(d, 64, ipad, type);
  PlannedLinear down = plan_linear(ipad, up.plan.right_blocks[0].columns, d, type);
  const std::size_t layer_bytes = std::size_t{d} * (3 * d + d + ipad) + std::size_t{ipad} * d;

  // The weights as the push reads them: a copy (tensor_f32) or in place.
  struct Weight {
    std::vector<float> copy;
    std::optional<models::F32Values> view;
    std::span<const float> values() const { return view ? view->values() : std::span<const float>(copy); }
  };
  auto read = [&](std::size_t layer, const char* suffix) {
    const std::string name = weights.layer_name(layer, suffix).value();
    Weight w;
    if (in_place) {
      w.view.emplace(weights.tensor_f32_values(name).value());
    } else {
      w.copy = weights.tensor_f32(name).value();
    }
    return w;
  };

  std::size_t pushed = 0;
  for (auto _ : state) {
    HostTensorSet host;
    if (in_place) host.reserve(0, layer_bytes * config.num_hidden_layers);
    for (std::size_t layer = 0; layer < config.num_hidden_layers; ++layer) {
      const auto name = [&](const char* what) { return fmt::format("encoder_layer_{:02}.{}.weight", layer, what); };
      {
        const Weight q = read(layer, "self_attn.q_proj.weight"), k = read(layer, "self_attn.k_proj.weight"),
                     v = read(layer, "self_attn.v_proj.weight");
        const std::array<std::span<const float>, 3> parts{q.values(), k.values(), v.values()};
        must(push_gemm_weight(qkv.plan.schedule, host, name("qkv"), qkv.inner, qkv.columns, qkv.plan.right_blocks,
                              type, 0, QkvWeightSource(parts, d)));
      }
      const Weight o = read(layer, "self_attn.out_proj.weight");
      must(push_gemm_weight(out.plan.schedule, host, name("attention_output"), d, d, out.plan.right_blocks, type, 0,
                            LinearWeightSource(o.values(), d, d)));
      const Weight fc1 = read(layer, "mlp.fc1.weight");
      must(push_gemm_weight(up.plan.schedule, host, name("mlp_up"), d, ipad, up.plan.right_blocks, type, 0,
                            LinearWeightSource(fc1.values(), i, d, LinearWeightSource::Padding::Output)));
      const Weight fc2 = read(layer, "mlp.fc2.weight");
      must(push_gemm_weight(down.plan.schedule, host, name("mlp_down"), ipad, d, down.plan.right_blocks, type, 0,
                            LinearWeightSource(fc2.values(), d, i, LinearWeightSource::Padding::Inner)));
    }
    pushed += host.constant_bytes().size();
    // With VANTOR_BENCH_DIGEST set, the digest of the bytes, to compare
    // builds and thread counts.
    if (std::getenv("VANTOR_BENCH_DIGEST") != nullptr)
      std::fprintf(stderr, "constant bytes sha256 %s\n", to_hex(Sha256::digest(host.constant_bytes())).c_str());
    benchmark::DoNotOptimize(host.constant_bytes().data());
  }
  // Float32 bytes read from the model per iteration.
  const std::size_t per_layer = (4 * std::size_t{d} * d + 2 * std::size_t{d} * i) * 4;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_layer * config.num_hidden_layers));
  state.counters["constant_mib"] =
      static_cast<double>(pushed) / static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PushEncoderLinearsF8)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->ArgNames({"native", "in_place", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The layer input of one image placed as A16 row shards of 12 rows.
void BM_AppendHostA16Matrix(benchmark::State& state) {
  const std::vector<float> data(std::size_t{kRows} * 1152, 0.5f);
  const std::vector<compiler::MemoryArena> arenas = {{0x88000, 0xE8000, compiler::MemoryPlacement::Low}};
  for (auto _ : state) {
    compiler::Schedule schedule;
    schedule.tiles = kTiles;
    HostTensorSet host;
    auto shards = must(append_host_a16_matrix_in_arenas(schedule, "hidden", data, kRows, 1152, 12, arenas, host));
    benchmark::DoNotOptimize(shards.data());
  }
}
BENCHMARK(BM_AppendHostA16Matrix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
