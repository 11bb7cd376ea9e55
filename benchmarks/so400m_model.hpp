// The generated full-size so400m model folder the model, host-tensor and
// SigLIP builder benchmarks read, the peak resident memory they report, and
// their way of stopping on an error.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ipu/models/siglip_generator.hpp"
#include "ipu/support/result.hpp"

namespace vantor_bench {

// VANTOR_BENCH_MODEL_DIR, or "vantor-bench-so400m-v<generator version>" in
// the temporary folder (a folder of older generated values is not reused).
inline std::filesystem::path model_folder() {
  if (const char* dir = std::getenv("VANTOR_BENCH_MODEL_DIR")) return dir;
  return std::filesystem::temp_directory_path() /
         ("vantor-bench-so400m-v" + std::to_string(ipu::models::kSiglipGeneratorVersion));
}

// Generates the so400m folder (seed 0) when it is not there yet.
inline const std::filesystem::path& ensure_model() {
  static const std::filesystem::path folder = [] {
    const auto f = model_folder();
    if (!std::filesystem::exists(f / "model.safetensors") || !std::filesystem::exists(f / "config.json")) {
      auto written = ipu::models::write_siglip_model(f, ipu::models::so400m_siglip_config(), 0);
      if (!written) {
        std::fprintf(stderr, "cannot generate %s: %s\n", f.c_str(), written.error().to_string().c_str());
        std::abort();
      }
    }
    return f;
  }();
  return folder;
}

// The value of a result that must hold one; an error is printed and stops
// the benchmark.
template <class T, class E>
T must(ipu::Result<T, E> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(r).value();
}

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace vantor_bench
