// Package writing at full-device scale: 1472 tiles, about 60 MiB of segment
// data, part compressible and part random. Reports wall time and, for the
// writer, the peak resident set during the write (VmHWM reset first).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "ipu/package/application.hpp"
#include "ipu/package/digest.hpp"

namespace {

using namespace ipu::package;

constexpr std::uint32_t kTiles = 1472;
constexpr std::size_t kCodeBytes = 16 * 1024;    // repetitive, compresses well
constexpr std::size_t kDataBytes = 20 * 1024;    // random weights, incompressible
constexpr std::size_t kSparseBytes = 6 * 1024;   // mostly zero with a few words

// Built once in a function-local static and shared by all three benchmarks, so generating about 60
// MiB of tile data is never timed; the fixed seed 42 gives the same contents on every run.
const Application& device_application() {
  static const Application app = [] {
    Application a;
    std::mt19937_64 rng(42);
    for (std::uint32_t t = 0; t < kTiles; ++t) {
      std::vector<std::uint8_t> code(kCodeBytes);
      // The pattern repeats every 61 bytes and shifts by tile, e.g. tile 0 starts 0, 7, 14, so the
      // block compresses well.
      for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>((i * 7 + t) % 61);
      std::vector<std::uint8_t> data(kDataBytes);
      // Each 64-bit draw fills eight bytes, low byte first; kDataBytes (20480) is a multiple of 8,
      // so i + b stays in range.
      for (std::size_t i = 0; i < data.size(); i += 8) {
        const std::uint64_t v = rng();
        for (int b = 0; b < 8; ++b) data[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
      std::vector<std::uint8_t> sparse(kSparseBytes, 0);
      // Only the bytes at 0, 512, …, 5632 (12 of 6144) become nonzero.
      for (std::size_t i = 0; i < sparse.size(); i += 512) sparse[i] = static_cast<std::uint8_t>(rng());
      // Every tile's blobs differ, so none is deduplicated away.
      for (auto* bytes : {&code, &sparse}) {
        (*bytes)[0] = static_cast<std::uint8_t>(t);
        (*bytes)[1] = static_cast<std::uint8_t>(t >> 8);
      }

      TileImage tile;
      tile.physical_tile = t;
      tile.entry_address = 0x4C010;
      tile.completion_address = 0x58000;
      // Segments are laid out upward from here: code at 0x4C000, data at 0x50000, sparse at
      // 0x55000, ending at 0x56800, below the completion address.
      std::uint32_t address = 0x4C000;
      for (auto* bytes : {&code, &data, &sparse}) {
        // The size is read before the move, since the moved-from vector can no longer be relied on
        // for it.
        const auto size = static_cast<std::uint32_t>(bytes->size());
        const std::uint64_t index = a.add_blob(std::move(*bytes));
        tile.segments.push_back({index, 0, address, size, size, segment_flags::kCode});
        // Rounds up to the next 4 KiB boundary, e.g. 16384 stays 0x4000 and 6144 becomes 0x2000.
        address += (size + 0xFFF) & ~0xFFFu;
      }
      a.tiles.push_back(std::move(tile));
    }
    a.entry_points.push_back({"graph", 0, 1});
    return a;
  }();
  return app;
}

// With the sizes above this is 1472 × 42 KiB = 61824 KiB, about 60.4 MiB, when every blob is kept.
std::size_t segment_bytes(const Application& app) {
  std::size_t total = 0;
  for (const Blob& blob : app.blobs) total += blob.bytes.size();
  return total;
}

// Peak resident set since the last reset, in KiB (0 when unavailable).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   123456 kB"; std::stol skips the leading spaces and stops at "
    // kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
// On Linux, writing 5 to clear_refs resets VmHWM to the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_WritePackage(benchmark::State& state) {
  const Application& app = device_application();
  // Arg: worker threads for blob compression (0: the pool's default).
  std::optional<tbb::global_control> threads;
  // The limit holds while the optional lives, so it covers every iteration and ends when the
  // function returns.
  if (state.range(0) > 0)
    threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  // The process id keeps concurrent runs apart; each iteration overwrites the same file.
  const std::string path = (std::filesystem::temp_directory_path() / ("vantor-bench-" + std::to_string(::getpid()) + ".ipupkg")).string();
  long peak_extra = 0;
  for (auto _ : state) {
    // The /proc reads and the reset are excluded from the timing.
    state.PauseTiming();
    const long before = current_rss_kib();
    reset_peak_rss();
    state.ResumeTiming();
    auto file = File::create(path);
    if (!file) state.SkipWithError(file.error().to_string().c_str());
    const auto written = app.write(std::move(file).value());
    if (!written) state.SkipWithError(written.error().to_string().c_str());
    state.PauseTiming();
    // Growth of the peak over the resident set before the write, e.g. 200000 KiB before and 260000
    // KiB peak give 60000 KiB; the largest over all iterations is kept.
    peak_extra = std::max(peak_extra, peak_rss_kib() - before);
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  state.counters["segment_MiB"] = static_cast<double>(segment_bytes(app)) / (1 << 20);
  state.counters["peak_extra_MiB"] = static_cast<double>(peak_extra) / 1024;
  // Throughput is measured against the uncompressed segment bytes, not the file size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_bytes(app)));
  std::filesystem::remove(path);
}
// Real time is used because compression runs on worker threads; Arg(1) pins the pool to one
// thread.
BENCHMARK(BM_WritePackage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Digest(benchmark::State& state) {
  const Application& app = device_application();
  // DoNotOptimize keeps the digest from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(build_digest(app));
  state.counters["tiles"] = kTiles;
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMicrosecond);

void BM_Validate(benchmark::State& state) {
  const Application& app = device_application();
  for (auto _ : state) benchmark::DoNotOptimize(app.validate().has_value());
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);

}  // namespace
