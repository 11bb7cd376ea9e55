/*
 * Times SHA-256 over constant buffers and FP32-to-FP16 conversion over normally distributed
 * floats, each reporting bytes per second.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ipu/support/half.hpp"
#include "ipu/support/sha256.hpp"

namespace {

void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(ipu::Sha256::digest(data));
  // Bytes counted are the buffer length per iteration, so the 64 << 20 argument counts 67,108,864
  // bytes each time.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(64 << 20);

void BM_F32ToF16(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> in(static_cast<std::size_t>(state.range(0)));
  for (auto& v : in) v = dist(rng);
  std::vector<std::uint16_t> out(in.size());
  for (auto _ : state) {
    ipu::f32_to_f16(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes at four per float, so 1 << 20 values report 4 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_F32ToF16)->Arg(1 << 20);

}  // namespace
