// The kernel models at the encoder's block sizes: a GEMM block of the
// so400m layer GEMMs (61 rows, inner block 64, 64 or 128 output columns, FP16
// and native FP8), a LayerNorm over a 61 x 1152 shard and a block softmax of
// the so400m attention (9 query rows, 96 key columns). Counters give the
// rate in GEMM FLOPs (2 per multiply-add) or values per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "ipu/kernel_models/kernels.hpp"

namespace {

using namespace ipu::kernel_models;

struct Tile {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(TileMemory::kSize, 0x3C);  // FP16 1.0-ish, FP8 normal
  TileMemory memory{bytes};
};

void BM_GemmModel(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0)), columns = static_cast<std::uint32_t>(state.range(1));
  const bool fp8 = state.range(2) != 0;
  Tile tile;
  const std::string name = fmt::format("gemm_{}_accumulate_rows_{}_inner_64_output_{}", fp8 ? "f8" : "f16", rows, columns);
  const KernelModel model = find_kernel(name, {}).value();
  const std::vector<std::uint32_t> operands = {0x88000, 0x90000, 0};
  for (auto _ : state) {
    auto ran = model.run(tile.memory, 0x80000, operands);
    if (!ran) state.SkipWithError(ran.error().to_string().c_str());
  }
  state.counters["flops"] = benchmark::Counter(2.0 * rows * 64 * columns * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GemmModel)->ArgsProduct({{61}, {64, 128}, {0, 1}})->ArgNames({"rows", "output", "fp8"});

void BM_LayerNormModel(benchmark::State& state) {
  Tile tile;
  const std::vector<std::uint32_t> operands = {0x88000, 0x50000, 61, 1152, 1074};
  for (auto _ : state) {
    auto ran = run_kernel("layer_norm_affine_f16", {}, tile.memory, 0xA0000, operands);
    if (!ran) state.SkipWithError(ran.error().to_string().c_str());
  }
  state.counters["values"] = benchmark::Counter(61.0 * 1152 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayerNormModel);

void BM_SoftmaxModel(benchmark::State& state) {
  Tile tile;
  const KernelModel model =
      find_kernel("attention_softmax_large_query_large_key_f16_q9_9_k91_92", KernelConstants{72, 80, 96}).value();
  const std::vector<std::uint32_t> operands = {0x80000, 0x80000};
  for (auto _ : state) {
    auto ran = model.run(tile.memory, 0x89000, operands);
    if (!ran) state.SkipWithError(ran.error().to_string().c_str());
  }
  state.counters["values"] = benchmark::Counter(9.0 * 92 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoftmaxModel);

}  // namespace

BENCHMARK_MAIN();
