// The vantor program itself, build-only, on the so400m shape: the main job
// of the README, run as a child process the way a user runs it (stand-in
// SDK, 27 layers and the head, writing the package, the packed input and
// the memory profile), with a cold kernel cache (emptied before the run)
// and then a warm one (left by the cold run).
//
// Reported per run: the wall time, the child's peak resident memory, and
// the time of each stage read from the timestamps of the events the tool
// logs: model open (until the weight index is loaded), graph (patch
// embedding, layers and head, until the toolchain's first event), kernels
// (until the last kernel object is compiled; from the cache it takes
// milliseconds and is counted with the memory profile), memory profile
// (until it is written), packaging (until the application is assembled),
// files (package and packed input, until the build-only event) and exit
// (the process's own teardown), each also as a share of the wall time.
//
// VANTOR_BENCH_RUN_LAYERS (default: every layer) builds fewer layers,
// without the head; VANTOR_BENCH_RUN_NO_HEAD leaves the head out of a
// build of every layer. The model folder is the one the other benchmarks share
// (so400m_model.hpp).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.hpp"
#include "so400m_model.hpp"
#include "vantor_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ipu::runtime::tool::testing;
using SystemClock = std::chrono::system_clock;

const fs::path& scratch() {
  static const fs::path folder = vantor_bench::make_scratch_folder("vantor-bench-run");
  return folder;
}

std::uint64_t layer_count() {
  if (const char* layers = std::getenv("VANTOR_BENCH_RUN_LAYERS")) return std::stoull(layers);
  return ipu::models::so400m_siglip_config().num_hidden_layers;
}

Environment tool_environment() {
  static const fs::path reference = [] {
    const fs::path file = scratch() / "reference.safetensors";
    vantor_bench::must(ipu::models::write_reference_archive(file, ipu::models::so400m_siglip_config(), 0, 1));
    return file;
  }();
  const std::uint64_t layers = layer_count();
  Environment env{{"POPLAR_SDK_ENABLED", VANTOR_STANDIN_SDK_DIR},
                  {"IPU_KERNEL_CACHE", (scratch() / "kernel-cache").string()},
                  {"TMPDIR", scratch().string()},
                  {"IPU_LOG_FORMAT", "json"},
                  {"IPU_SIGLIP_MODEL", vantor_bench::ensure_model().string()},
                  {"IPU_SIGLIP_REFERENCE", reference.string()},
                  {"IPU_SIGLIP_LAYER_COUNT", std::to_string(layers)},
                  {"IPU_SIGLIP_BUILD_ONLY", ""},
                  {"IPU_SIGLIP_PACKAGE_OUTPUT", (scratch() / "app.pkg").string()},
                  {"IPU_SIGLIP_INPUT_OUTPUT", (scratch() / "input.bin").string()},
                  {"IPU_MEMORY_PROFILE_OUTPUT", (scratch() / "memory.capnp").string()}};
  if (layers == ipu::models::so400m_siglip_config().num_hidden_layers && std::getenv("VANTOR_BENCH_RUN_NO_HEAD") == nullptr)
    env["IPU_SIGLIP_FULL_MODEL"] = "";
  return env;
}

// An event timestamp ("2026-01-02T03:04:05.123456Z") as a time point.
std::optional<SystemClock::time_point> parse_timestamp(const std::string& text) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return SystemClock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

struct Stage {
  const char* name;
  double seconds = 0.0;
};

// The stage ends, in order, from the events; nullopt when one is missing.
std::optional<std::vector<Stage>> stages(const std::vector<Event>& events, SystemClock::time_point start,
                                         SystemClock::time_point end) {
  std::optional<SystemClock::time_point> loaded, toolchain, compiled, memory, packaged, built;
  for (const Event& e : events) {
    const std::optional<SystemClock::time_point> t = parse_timestamp(e.timestamp);
    if (!t) return std::nullopt;
    if (e.message == "loaded SigLIP vision weight index" && !loaded) loaded = t;
    if (e.target == "ipu_elf" && !toolchain) toolchain = t;
    if (e.message == "kernel artifact created") compiled = t;
    if (e.message == "wrote SigLIP allocator memory profile") memory = t;
    if (e.message == "packaged static executable graph") packaged = t;
    if (e.message == "SigLIP executable built without device execution") built = t;
  }
  if (!loaded || !toolchain || !memory || !packaged || !built) return std::nullopt;
  if (!compiled) compiled = toolchain;
  const auto seconds = [](SystemClock::time_point a, SystemClock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  return std::vector<Stage>{{"model_open", seconds(start, *loaded)},  {"graph", seconds(*loaded, *toolchain)},
                            {"kernels", seconds(*toolchain, *compiled)}, {"memory_profile", seconds(*compiled, *memory)},
                            {"packaging", seconds(*memory, *packaged)},  {"files", seconds(*packaged, *built)},
                            {"exit", seconds(*built, end)}};
}

void BM_VantorBuildOnly(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  const Environment env = tool_environment();
  for (auto _ : state) {
    if (!warm) fs::remove_all(scratch() / "kernel-cache");
    const SystemClock::time_point start = SystemClock::now();
    const ChildResult run = run_child(kVantor, {}, env);
    const SystemClock::time_point end = SystemClock::now();
    if (run.exit_status != 0) {
      // Where it stopped: the last event, the peak memory, the signal (9:
      // the kernel's out-of-memory killer, on a machine that is short).
      const std::vector<Event> events = parse_events(run.out);
      const std::string last = events.empty() ? "none" : events.back().timestamp + " " + events.back().message;
      state.SkipWithError(("vantor failed: " + run.failure + run.err + " signal " + std::to_string(run.signal) +
                           ", peak " + std::to_string(run.peak_rss_bytes >> 20) + " MiB, last event: " + last)
                              .c_str());
      break;
    }
    const double wall = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(wall);
    state.counters["peak_rss_GiB"] = static_cast<double>(run.peak_rss_bytes) / (1u << 30);
    state.counters["package_MiB"] = static_cast<double>(fs::file_size(scratch() / "app.pkg")) / (1u << 20);
    state.counters["memory_profile_MiB"] = static_cast<double>(fs::file_size(scratch() / "memory.capnp")) / (1u << 20);
    const std::optional<std::vector<Stage>> times = stages(parse_events(run.out), start, end);
    if (!times) {
      state.SkipWithError("a stage event is missing from the tool's output");
      break;
    }
    for (const Stage& s : *times) {
      state.counters[std::string(s.name) + "_s"] = s.seconds;
      state.counters[std::string(s.name) + "_pct"] = 100.0 * s.seconds / wall;
    }
  }
}
// Cold first: the warm run reads the cache the cold run filled.
BENCHMARK(BM_VantorBuildOnly)->ArgName("warm")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return vantor_bench::run_benchmarks_then_remove(argc, argv, scratch()); }
