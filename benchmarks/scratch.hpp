// The scratch folder of a benchmark program (generated models, reference
// archives, kernel caches, output files) and the main that removes it once
// the benchmarks have run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantor_bench {

// "<prefix>-<pid>" in the temporary folder, created when missing: a folder
// no other run of the program shares.
inline std::filesystem::path make_scratch_folder(std::string_view prefix) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return folder;
}

// Runs the benchmarks the command line selects, then removes `folder` and
// everything in it.
inline int run_benchmarks_then_remove(int argc, char** argv, const std::filesystem::path& folder) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

}  // namespace vantor_bench
