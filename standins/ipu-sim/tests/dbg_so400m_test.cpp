/*
 * Times one packaged run of an encoder built from models::SiglipWeights on the simulated device,
 * and prints wall time and memory for each stage. The layer count comes from the LAYERS
 * environment variable, or 27 when it is unset, and all four linear precisions use f143_expanded.
 * The test builds and compiles the encoder, packages it for one repeat, and runs it once with a
 * packed input. It then prints the run's figures, the violation count, the first violation and the
 * start of any output error. It asserts only that packaging succeeded.
 */
#include <gtest/gtest.h>
#include <chrono>
#include "../../../benchmarks/so400m_model.hpp"
#include "packaged_run_fixture.hpp"
namespace ipu::sim {
TEST(DbgSo400m, Time) {
  auto t0 = std::chrono::steady_clock::now();
  // Each lap reads VmRSS and VmHWM from /proc/self/status, which are in kB, and prints them
  // divided by 1024 as MB. It then resets t0, so each time shown covers that stage alone.
  auto lap = [&](const char* what) { auto t = std::chrono::steady_clock::now(); std::FILE* f = std::fopen("/proc/self/status", "r"); char line[256]; long rss = 0, hwm = 0; while (std::fgets(line, sizeof line, f)) { std::sscanf(line, "VmRSS: %ld", &rss); std::sscanf(line, "VmHWM: %ld", &hwm); } std::fclose(f); std::printf("%s: %.1f s rss %ld MB hwm %ld MB\n", what, std::chrono::duration<double>(t - t0).count(), rss / 1024, hwm / 1024); std::fflush(stdout); t0 = t; };
  const models::SiglipWeights weights = models::SiglipWeights::open(vantor_bench::ensure_model()).value();
  const std::size_t layers = std::getenv("LAYERS") ? std::atoi(std::getenv("LAYERS")) : 27;
  runtime::testing::BuiltEncoder encoder = runtime::testing::build_encoder(weights, layers, {runtime::SiglipLinearPrecision::f143_expanded(), runtime::SiglipLinearPrecision::f143_expanded(), runtime::SiglipLinearPrecision::f143_expanded(), runtime::SiglipLinearPrecision::f143_expanded()}, false);
  lap("build+compile");
  // Profile metadata is dropped across every phase before packaging.
  encoder.graph.schedule.discard_profile_metadata(0, encoder.graph.schedule.phases.size());
  auto app = runtime::package_graph_repeated_with_templates(encoder.graph, encoder.objects, encoder.templates, 1);
  ASSERT_TRUE(app) << app.error().to_string();
  lap("package");
  auto input = testing::packed_input(encoder, 1);
  auto run = testing::run_on_device(*app, input);
  lap("device run");
  const auto& f = run.figures;
  std::printf("ok=%d completed=%d tiles %u ex %lu comp %lu host %lu cycles %lu flops %lu calls %lu viol %zu\n", (int)run.output.has_value(), run.completed, f.tiles, f.exchange_phases, f.compute_phases, f.host_phases, f.exchange_cycles, f.flops, f.kernel_calls, run.violations.size());
  if (!run.violations.empty()) std::printf("  %s\n", run.violations[0].c_str());
  if (!run.output) std::printf("  %s\n", run.output.error().to_string().substr(0, 300).c_str());
}
}
