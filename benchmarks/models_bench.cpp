// Model import at full size: generating a so400m model folder (about 1.7 GB
// of float32), opening it and encoding every linear weight into FP8 143
// blocks.
// The folder is generated once under the temporary folder (or where
// VANTOR_BENCH_MODEL_DIR points) and reused by later runs.
//
// Weight blocks here are a stand-in for the GEMM planners' choice: kind-4
// blocks of up to 256 inner rows by 128 output columns covering the logical
// [input, output] matrix, each with its own scale.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu/models/siglip_generator.hpp"
#include "so400m_model.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/parallel.hpp"

namespace {

using namespace ipu::models;
using ipu::runtime::BlockPlacement;

using vantor_bench::ensure_model;
using vantor_bench::model_folder;
using vantor_bench::peak_rss_mib;

// The linear weights of the model: name, output features, input features.
struct Linear {
  std::string name;
  std::uint16_t outputs;
  std::uint16_t inputs;
};

std::vector<Linear> linear_weights(const SiglipWeights& w) {
  const auto& c = w.config();
  const auto d = static_cast<std::uint16_t>(c.hidden_size);
  const auto i = static_cast<std::uint16_t>(c.intermediate_size);
  std::vector<Linear> out;
  for (std::size_t layer = 0; layer < c.num_hidden_layers; ++layer) {
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"})
      out.push_back({w.layer_name(layer, std::string("self_attn.") + p + ".weight").value(), d, d});
    out.push_back({w.layer_name(layer, "mlp.fc1.weight").value(), i, d});
    out.push_back({w.layer_name(layer, "mlp.fc2.weight").value(), d, i});
  }
  out.push_back({"vision_model.head.attention.in_proj_weight", static_cast<std::uint16_t>(3 * d), d});
  out.push_back({"vision_model.head.attention.out_proj.weight", d, d});
  out.push_back({"vision_model.head.mlp.fc1.weight", i, d});
  out.push_back({"vision_model.head.mlp.fc2.weight", d, i});
  return out;
}

std::vector<BlockPlacement> weight_blocks(std::uint16_t rows, std::uint16_t columns) {
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t c0 = 0; c0 < columns; c0 = static_cast<std::uint16_t>(c0 + 128))
    for (std::uint16_t r0 = 0; r0 < rows; r0 = static_cast<std::uint16_t>(r0 + 256))
      blocks.push_back({.row_start = r0,
                        .rows = static_cast<std::uint16_t>(std::min(256, rows - r0)),
                        .column_start = c0,
                        .columns = static_cast<std::uint16_t>(std::min(128, columns - c0))});
  return blocks;
}

// Reads one linear weight and encodes it block by block: per-block scales
// from the block's own values, then the FP8 bytes. Returns the byte count.
std::size_t encode_linear(const SiglipWeights& w, const Linear& l) {
  const std::vector<float> values = w.tensor_f32(l.name).value();
  // The checkpoint stores [output, input]; the logical matrix is [input, output].
  auto source = [&](std::uint16_t r, std::uint16_t c) { return values[std::size_t{c} * l.inputs + r]; };
  const auto blocks = weight_blocks(l.inputs, l.outputs);
  std::vector<std::int8_t> scales;
  scales.reserve(blocks.size());
  for (const BlockPlacement& b : blocks) {
    float largest = 0;
    for (std::uint16_t c = 0; c < b.columns; ++c)
      for (std::uint16_t r = 0; r < b.rows; ++r) {
        const float a = std::fabs(source(static_cast<std::uint16_t>(b.row_start + r), static_cast<std::uint16_t>(b.column_start + c)));
        if (std::isfinite(a) && a > largest) largest = a;
      }
    scales.push_back(ipu::runtime::f143_scale_of_max(largest));
  }
  const auto bytes = ipu::runtime::blocked_matrix_f8_f143_by_block(blocks, 4, scales, source);
  benchmark::DoNotOptimize(bytes.data());
  return bytes.size();
}

// Encoding alone, from memory: one MLP-up weight (4304 x 1152 stored,
// logical 1152 x 4304), FP8 with per-block scales or FP16. runs:0 reads
// through a plain lambda (element by element, one thread), runs:1 through
// LinearWeightSource (column runs, blocks in parallel).
void BM_EncodeMlpUpInMemory(benchmark::State& state) {
  const bool fp8 = state.range(0) == 8;
  const bool runs = state.range(1) != 0;
  const std::uint16_t inputs = 1152, outputs = 4304;
  std::vector<float> values(std::size_t{inputs} * outputs);
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k % 997) / 997.0f - 0.5f;
  auto lambda = [&](std::uint16_t r, std::uint16_t c) { return values[std::size_t{c} * inputs + r]; };
  const ipu::runtime::LinearWeightSource linear(values, outputs, inputs);
  const auto blocks = weight_blocks(inputs, outputs);
  const std::vector<std::int8_t> scales(blocks.size(), -8);
  auto encode = [&](auto& source) {
    return fp8 ? ipu::runtime::blocked_matrix_f8_f143_by_block(blocks, 4, scales, source)
               : ipu::runtime::blocked_matrix_f16(blocks, 4, source);
  };
  for (auto _ : state) {
    const auto bytes = runs ? encode(linear) : encode(lambda);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * 4));
}
BENCHMARK(BM_EncodeMlpUpInMemory)->ArgsProduct({{8, 16}, {0, 1}})->ArgNames({"bits", "runs"})->Unit(benchmark::kMillisecond);

// Writing a whole so400m folder (about 1.7 GB): the values are drawn on the
// pool, so the time is mostly the file system's.
void BM_GenerateSo400m(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "vantor-bench-generate-so400m";
  for (auto _ : state) {
    auto written = write_siglip_model(folder, so400m_siglip_config(), 0);
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
  std::filesystem::remove_all(folder);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_GenerateSo400m)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_OpenSo400m(benchmark::State& state) {
  const auto& folder = ensure_model();
  for (auto _ : state) {
    auto weights = SiglipWeights::open(folder);
    if (!weights) state.SkipWithError(weights.error().to_string().c_str());
    benchmark::DoNotOptimize(weights);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_OpenSo400m)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAllTensorsF32(benchmark::State& state) {
  const auto& folder = ensure_model();
  const auto weights = SiglipWeights::open(folder).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& [name, entry] : weights.archive().index().entries()) {
      const auto values = weights.tensor_f32(name).value();
      benchmark::DoNotOptimize(values.data());
      bytes += values.size() * 4;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ReadAllTensorsF32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Opening plus encoding every linear weight to FP8 blocks, one thread.
void BM_OpenAndEncodeLinearsF8(benchmark::State& state) {
  const auto& folder = ensure_model();
  std::size_t encoded = 0;
  for (auto _ : state) {
    const auto weights = SiglipWeights::open(folder).value();
    for (const Linear& l : linear_weights(weights)) encoded += encode_linear(weights, l);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(encoded * 4));  // float32 bytes read
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_OpenAndEncodeLinearsF8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same with the weights encoded on the data-parallel pool.
void BM_OpenAndEncodeLinearsF8Parallel(benchmark::State& state) {
  const auto& folder = ensure_model();
  std::size_t encoded = 0;
  for (auto _ : state) {
    const auto weights = SiglipWeights::open(folder).value();
    const auto linears = linear_weights(weights);
    const auto sizes = ipu::parallel_map(linears.size(), [&](std::size_t k) -> ipu::Result<std::size_t, int> {
                         return encode_linear(weights, linears[k]);
                       }).value();
    for (const std::size_t s : sizes) encoded += s;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(encoded * 4));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_OpenAndEncodeLinearsF8Parallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
