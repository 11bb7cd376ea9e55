// Packaging of the full so400m encoder: the generated checkpoint (27 layers
// and the head, or VANTOR_BENCH_LAYERS layers without the head; the tool's
// default FP8 weight storage, batch 1) built by the tool's own graph, head
// and kernel functions (tool_encoder.hpp), and packaged by the tool's
// packaging entry, with its template regions and the kernel objects the
// stand-in SDK compiles from device/.
//
// Only packaging is timed; the graph (about a minute) and the kernels are
// built once. Counters: wall time per step group (from the driver's trace events;
// summed over both attempts when the relocation retry runs, with the tensors
// it moved) and the resident memory at its end,
// distinct preliminary and final links (from the linker's events), host
// transfers, written package size and blob count, kernel objects, the
// largest template record set and the most template storage on one tile,
// and, in a separate counting pass, the heap held after each step group and
// its peak.
//
// Beside it, the same graph packaged plain and with the tool's three cycle
// profiles (`BM_PackageSo400mProfiled`, argument 0 plain, 1 one record per
// profile region (the tool's graph granularity), 2 phase, 3 step, each record
// annotated with its region), reporting the wall time, the step groups, the
// profile records summed over tiles (and the most on one tile), the bytes of
// the profile binding, the resident memory before packaging and its peak
// during it, and, in a separate counting pass, the peak heap. The profile
// regions are the tool's. The graph is built once, as for an unprofiled
// run: its commands carry no detailed profile metadata (the tool keeps it
// for phase and step profiles), so their records are as short as they get.
//
// Memory: the 27-layer graph holds about 11 GB, and a profiled packaging
// works on a copy of it beside the lowered programs and the records: at one
// and two layers each more layer raised the peak resident memory by about
// 0.5 GB plain, 0.8 GB with region records, 0.9 GB at phase and 1.3 GB at
// step granularity, so phase and step profiles of all 27 layers do not fit
// 23 GB and region records barely would. Every case releases its package,
// records and events (and hands the memory back) before the next begins; run
// the profiled cases with VANTOR_BENCH_LAYERS=3 or 9, e.g.
// VANTOR_BENCH_LAYERS=3 vantor-bench-package-driver
// --benchmark_filter=BM_PackageSo400mProfiled.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heap_peak.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/runtime/packaging/host_layout.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "ipu/runtime/tool/run.hpp"
#include "ipu/support/log.hpp"
#include "scratch.hpp"
#include "so400m_model.hpp"
#include "tool_encoder.hpp"

namespace {

using namespace ipu;
using namespace ipu::runtime;
using vantor_bench::must;
using tool::PackagingInput;

// This program's folder for the reference archive, the kernel cache and the
// SDK's temporary files; removed when it ends.
const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = vantor_bench::make_scratch_folder("vantor-bench-package-driver");
  return folder;
}

// The encoder as the tool builds it (27 layers and the head, or
// VANTOR_BENCH_LAYERS layers without the head), built once.
const tool::EncoderBuild& input() {
  static const tool::EncoderBuild in = [] {
    const std::filesystem::path model = vantor_bench::ensure_model();
    const char* count = std::getenv("VANTOR_BENCH_LAYERS");
    const std::uint64_t layers = count != nullptr
                                     ? std::stoull(count)
                                     : must(models::SiglipWeights::open(model)).config().num_hidden_layers;
    return vantor_bench::tool_encoder_build(model, layers, false, scratch());
  }();
  return in;
}

// A memory figure of the process from /proc/self/status ("VmRSS:" the
// resident memory now, "VmHWM:" its peak since the last reset), in MiB.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}
double resident_mib() { return status_mib("VmRSS:"); }

// Hands freed memory back to the system and starts the peak resident memory
// afresh from what is resident now.
void reset_peak_resident() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The driver's step timings and the linker's events, as JSON objects, each
// with the resident memory when it was logged.
std::vector<nlohmann::json>& events() {
  static std::vector<nlohmann::json> captured;
  static std::mutex mutex;
  static const bool installed = [] {
    log::Subscriber s;
    s.filter = *log::Filter::parse("warn,ipu_runtime::packaging=trace,ipu_elf=info");
    s.format = log::Format::Json;
    s.sink = [](std::string_view line) {
      nlohmann::json event = nlohmann::json::parse(line);
      event["rss_mib"] = resident_mib();
      // Heap figures mean something only while a PeakScope counts.
      event["heap_live_mib"] = static_cast<double>(vantor_bench::g_live.load()) / (1024.0 * 1024.0);
      event["heap_peak_mib"] = static_cast<double>(vantor_bench::g_peak.load()) / (1024.0 * 1024.0);
      const std::lock_guard lock(mutex);
      captured.push_back(std::move(event));
    };
    return log::install(std::move(s));
  }();
  (void)installed;
  return captured;
}

void report_events(benchmark::State& state) {
  std::size_t preliminary = 0, final_links = 0, relocated = 0;
  for (const nlohmann::json& e : events()) {
    const auto& f = e["fields"];
    if (f["message"] == "timed packaging steps") {
      // A retried packaging runs steps 1 to 13 twice: their times add up.
      state.counters["ms_steps_" + f["steps"].get<std::string>()] += f["milliseconds"].get<double>();
      state.counters["rss_mib_steps_" + f["steps"].get<std::string>()] = e["rss_mib"].get<double>();
    } else if (f["message"] == "relocated transient tensors for measured executable images") {
      relocated = f["moved"].get<std::size_t>();
    } else if (f["message"] == "linking tile image") {
      // Preliminary links are based at the entry stub, final ones at a region.
      (f["base"] == "0x4c010" ? preliminary : final_links) += 1;
    } else if (f["message"] == "largest static template record set") {
      state.counters["largest_record_instances"] = f["instances"].get<double>();
      state.counters["largest_record_words"] = f["record_words"].get<double>();
      state.counters["largest_record_changed_words"] = f["adjacent_changed_words"].get<double>();
    } else if (f["message"] == "packaged static executable graph") {
      state.counters["max_program_bytes"] = f["max_program_bytes"].get<double>();
    }
  }
  state.counters["relocated_tensors"] = static_cast<double>(relocated);
  state.counters["preliminary_links"] = static_cast<double>(preliminary);
  state.counters["final_links"] = static_cast<double>(final_links);
}

// Stops the benchmark on a failed packaging, after printing the packaging
// events so far: they say how far it got and what it placed.
void packaging_failed(benchmark::State& state, const DynError& error) {
  for (const nlohmann::json& e : events()) {
    if (e["target"] != "ipu_elf") std::fprintf(stderr, "%s\n", e.dump().c_str());
  }
  report_events(state);
  state.SkipWithError(error.to_string().c_str());
}

void BM_PackageSo400mWithTemplates(benchmark::State& state) {
  const tool::EncoderBuild& in = input();
  const PackagingInput& p = in.packaging;
  std::size_t object_bytes = 0;
  for (const auto& o : p.objects) object_bytes += o.size();
  package::Application app;
  for (auto _ : state) {
    events().clear();
    auto packaged = tool::package_encoder(in, std::nullopt);
    if (!packaged) return packaging_failed(state, packaged.error());
    app = std::move(packaged->application);
  }
  report_events(state);

  const StaticHostLayout layout = must(build_static_host_layout(p.graph, p.invocations));
  state.counters["host_transfers"] = static_cast<double>(
      layout.resident_transfers.size() + layout.input_transfers.size() + layout.output_transfers.size());
  state.counters["template_regions"] = static_cast<double>(in.template_regions.size());
  state.counters["kernel_objects"] = static_cast<double>(p.objects.size());
  state.counters["kernel_object_kib"] = static_cast<double>(object_bytes) / 1024.0;
  state.counters["blobs"] = static_cast<double>(app.blobs.size());
  std::uint64_t storage = 0;  // the most template storage on one tile
  for (const package::TileImage& tile : app.tiles) {
    std::uint64_t bytes = 0;
    for (const auto& segment : tile.segments) bytes += segment.flags == package::segment_flags::kTemplate ? segment.memory_size : 0;
    storage = std::max(storage, bytes);
  }
  state.counters["max_template_storage_kib"] = static_cast<double>(storage) / 1024.0;
  const auto path = std::filesystem::temp_directory_path() / ("vantor-bench-package-" + std::to_string(::getpid()));
  must(app.write(must(package::File::create(path.string()))));
  state.counters["package_mib"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  std::filesystem::remove(path);

  // A second packaging, counting the heap: its peak, and the heap held and
  // the peak so far at the end of each step group.
  app = package::Application();
  events().clear();
  vantor_bench::PeakScope scope;
  const double base = static_cast<double>(vantor_bench::g_live.load()) / (1024.0 * 1024.0);
  app = must(tool::package_encoder(in, std::nullopt)).application;
  state.counters["peak_heap_mib"] = static_cast<double>(scope.peak()) / (1024.0 * 1024.0);
  for (const nlohmann::json& e : events()) {
    if (e["fields"]["message"] != "timed packaging steps") continue;
    const std::string steps = e["fields"]["steps"].get<std::string>();
    state.counters["heap_mib_steps_" + steps] = e["heap_live_mib"].get<double>() - base;
    state.counters["peak_heap_mib_steps_" + steps] = e["heap_peak_mib"].get<double>() - base;
  }
  state.counters["peak_rss_mib"] = vantor_bench::peak_rss_mib();
}
BENCHMARK(BM_PackageSo400mWithTemplates)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The packagings BM_PackageSo400mProfiled compares, by argument.
enum class Profiling : std::uint8_t { None, Regions, Phase, Step };
constexpr std::array<const char*, 4> kProfilingNames{"plain", "regions", "phase", "step"};

// The graph packaged as the tool packages it with `profiling`: "regions" is
// what the tool's graph granularity packages; a plain package has no layout.
Result<tool::PackagedApplication, DynError> package_with(const tool::EncoderBuild& in, Profiling profiling) {
  constexpr std::array<ProfileGranularity, 4> kGranularity{ProfileGranularity::Graph, ProfileGranularity::Graph,
                                                           ProfileGranularity::Phase, ProfileGranularity::Step};
  if (profiling == Profiling::None) return tool::package_encoder(in, std::nullopt);
  return tool::package_encoder(in, tool::Profiling{{}, kGranularity[static_cast<std::size_t>(profiling)]});
}

void BM_PackageSo400mProfiled(benchmark::State& state) {
  const auto profiling = static_cast<Profiling>(state.range(0));
  state.SetLabel(kProfilingNames[static_cast<std::size_t>(state.range(0))]);
  const tool::EncoderBuild& in = input();
  events().clear();
  reset_peak_resident();
  const double resident_before = resident_mib();
  std::optional<tool::PackagedApplication> packaged;  // released only after the timing
  for (auto _ : state) {
    auto result = package_with(in, profiling);
    if (!result) return packaging_failed(state, result.error());
    packaged = std::move(result).value();
  }
  state.counters["rss_mib_before"] = resident_before;
  state.counters["peak_rss_mib"] = status_mib("VmHWM:");
  report_events(state);
  std::size_t records = 0, most_records = 0, buffer_bytes = 0;
  if (packaged->layout) {
    for (const ProfileTileLayout& tile : packaged->layout->tiles) {
      records += tile.steps.size();
      most_records = std::max(most_records, tile.steps.size());
    }
  }
  for (const package::Binding& binding : packaged->application.outputs) {
    if (binding.name != "runtime-profile") continue;
    for (const package::BindingSlice& slice : binding.slices) buffer_bytes += slice.length;
  }
  state.counters["profile_records"] = static_cast<double>(records);
  state.counters["max_tile_profile_records"] = static_cast<double>(most_records);
  state.counters["profile_buffer_kib"] = static_cast<double>(buffer_bytes) / 1024.0;

  // A second packaging, counting the heap, once the first is released.
  packaged.reset();
  events().clear();
  malloc_trim(0);
  {
    const vantor_bench::PeakScope scope;
    auto counted = package_with(in, profiling);
    if (!counted) return packaging_failed(state, counted.error());
    state.counters["peak_heap_mib"] = static_cast<double>(scope.peak()) / (1024.0 * 1024.0);
  }
  events().clear();
  malloc_trim(0);
}
BENCHMARK(BM_PackageSo400mProfiled)
    ->ArgName("profile")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vantor_bench::run_benchmarks_then_remove(argc, argv, scratch()); }
