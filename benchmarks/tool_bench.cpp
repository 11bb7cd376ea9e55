// The tool's own work around a device run at the so400m shape: the final
// layer output (729 x 1152) reordered into the device's row-shard order and
// compared in FP16, and an output file of package size written through a
// flushed temporary and a rename.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/tool/output_files.hpp"
#include "ipu/runtime/tool/verify.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;

constexpr std::uint16_t kRows = 729;
constexpr std::uint16_t kHidden = 1152;

struct LayerOutput {
  std::vector<float> reference;
  std::vector<compiler::RowShardPlacement> shards;
  std::vector<std::uint8_t> device_bytes;  // the reference as the device returns it
};

const LayerOutput& layer_output() {
  static const LayerOutput out = [] {
    LayerOutput o;
    o.reference.resize(std::size_t{kRows} * kHidden);
    for (std::size_t i = 0; i < o.reference.size(); ++i)
      o.reference[i] = static_cast<float>((i * 2654435761u) % 4093) / 512.0f - 4.0f;
    compiler::Schedule schedule;
    schedule.tiles = 1472;
    HostTensorSet host;
    o.shards = *append_host_a16_matrix(schedule, "out", o.reference, kRows, kHidden, 24, 0x88000, 0xE8000, host);
    o.device_bytes = host.input_bytes();
    return o;
  }();
  return out;
}

void BM_SerializeA16RowShards(benchmark::State& state) {
  const LayerOutput& o = layer_output();
  for (auto _ : state) {
    auto reordered = tool::serialize_a16_row_shards(o.reference, kRows, kHidden, o.shards);
    benchmark::DoNotOptimize(reordered);
  }
  state.SetItemsProcessed(state.iterations() * o.reference.size());
}
BENCHMARK(BM_SerializeA16RowShards)->Unit(benchmark::kMillisecond);

void BM_CompareLinearF16(benchmark::State& state) {
  const LayerOutput& o = layer_output();
  const std::vector<float> reordered = *tool::serialize_a16_row_shards(o.reference, kRows, kHidden, o.shards);
  for (auto _ : state) {
    auto c = tool::compare_linear_f16(o.device_bytes, reordered);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * reordered.size());
}
BENCHMARK(BM_CompareLinearF16)->Unit(benchmark::kMillisecond);

// Writes `range(0)` MiB to a file in the temporary folder, replacing the
// previous iteration's file (the package's path through the helper).
void BM_WriteOutputFile(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)) << 20, 0x5A);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vantor-bench-output-" + std::to_string(::getpid()));
  for (auto _ : state) {
    if (!tool::write_packed_input_file(path, bytes)) state.SkipWithError("write failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_WriteOutputFile)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
