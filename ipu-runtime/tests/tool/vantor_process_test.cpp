// The built vantor program run as a user runs it, on a generated tiny model
// (3 layers) and its reference archive (every reference tensor computed by
// the reference generator), with the stand-in SDK: exit status, the one
// line on standard error, the JSON events, and the files read back with the
// Cap'n Proto tool. Device runs use the simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ipu/models/siglip_generator.hpp"
#include "tool_test_util.hpp"
#include "vantor_process.hpp"

namespace ipu::runtime::tool::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kStandinSdkDir = VANTOR_STANDIN_SDK_DIR;
const fs::path kSimDeviceConfig = kStandinSdkDir / "device-config.ipucfg";

constexpr std::string_view kBuiltEvent = "SigLIP executable built without device execution";
constexpr std::string_view kMapBuiltEvent = "SigLIP MAP executable built without device execution";
constexpr std::string_view kPassedEvent = "SigLIP encoder prefix passed against Hugging Face";
constexpr std::string_view kResultsEvent = "SigLIP verification results";
constexpr std::string_view kMapResultEvent = "SigLIP MAP verification result";

struct ToolRun {
  ChildResult process;
  std::vector<Event> events;

  // The message of the last event the tool itself logged.
  std::string last_tool_event() const {
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->target == "vantor") return e->message;
    return {};
  }
};

// The stop of a failed run: exit status 1 (no signal, no abort) and one
// line on standard error, "vantor: error: " and the error's debug form,
// which contains `text`.
void expect_stop(const ToolRun& run, std::string_view text) {
  EXPECT_EQ(run.process.signal, 0);
  EXPECT_EQ(run.process.exit_status, 1);
  const std::string& err = run.process.err;
  EXPECT_TRUE(err.starts_with("vantor: error: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_NE(err.find(text), std::string::npos) << "expected \"" << text << "\" in " << err;
}

void expect_success(const ToolRun& run) {
  EXPECT_EQ(run.process.signal, 0);
  EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
  EXPECT_EQ(run.process.err, "");
}

class VantorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const models::SiglipVisionConfig config = models::tiny_siglip_config();
    ASSERT_EQ(config.num_hidden_layers, 3u);
    auto model = models::write_siglip_model(model_, config, 11);
    ASSERT_TRUE(model) << model.error().to_string();
    auto archive = models::write_reference_archive(reference_, config, 11, 1);
    ASSERT_TRUE(archive) << archive.error().to_string();
    auto outputs = models::write_reference_outputs(model_, reference_);
    ASSERT_TRUE(outputs) << outputs.error().to_string();
  }

  // The stand-in SDK, a kernel cache of this test's own, JSON events, the
  // generated model and reference; then `settings` (an empty value is a
  // set switch).
  Environment env(const Environment& settings = {}) const {
    Environment e{{"POPLAR_SDK_ENABLED", kStandinSdkDir.string()},
                  {"IPU_KERNEL_CACHE", (dir_ / "kernel-cache").string()},
                  {"TMPDIR", dir_.path().string()},
                  {"IPU_LOG_FORMAT", "json"},
                  {"IPU_SIGLIP_MODEL", model_.string()},
                  {"IPU_SIGLIP_REFERENCE", reference_.string()}};
    for (const auto& [name, value] : settings) e[name] = value;
    return e;
  }

  // The environment of a run on the simulated device.
  Environment device_env(std::string_view device, Environment settings = {}) const {
    settings.emplace("IPU_DEVICE", std::string(device));
    settings.emplace("IPU_CONFIG", kSimDeviceConfig.string());
    return env(settings);
  }

  ToolRun vantor(const Environment& environment, const ChildOptions& options = {}) const {
    ToolRun run{run_child(kVantor, {}, environment, options), {}};
    EXPECT_EQ(run.process.failure, "");
    std::vector<std::string> other_lines;
    run.events = parse_events(run.process.out, &other_lines);
    EXPECT_TRUE(other_lines.empty()) << "standard output that is not an event: " << other_lines.front();
    return run;
  }

  fs::path path(std::string_view name) const { return dir_ / name; }

  TempDir dir_;
  fs::path model_ = dir_ / "model";
  fs::path reference_ = dir_ / "reference.safetensors";
};

// ---- Build-only runs --------------------------------------------------------

struct BuildCase {
  std::string name;
  Environment settings;
  std::string_view final_event;
  std::vector<std::string> outputs;  // the package's output bindings, in order
  std::uint64_t invocations = 1;
};

TEST_F(VantorProcess, BuildOnlyRunsWriteTheirFilesAndStopBeforeTheDevice) {
  const std::vector<BuildCase> cases = {
      {"three layers", {{"IPU_SIGLIP_LAYER_COUNT", "3"}}, kBuiltEvent, {"encoder_layer_02", "runtime-completion"}},
      {"one layer, one image: the diagnostic outputs first",
       {},
       kBuiltEvent,
       {"layer_norm2", "mlp_gelu", "encoder_layer_00", "runtime-completion"}},
      {"one layer, two images: no diagnostic outputs",
       {{"IPU_SIGLIP_BATCH_SIZE", "2"}},
       kBuiltEvent,
       {"encoder_layer_00", "runtime-completion"}},
      {"full model", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}}, kBuiltEvent,
       {"pooler_output", "runtime-completion"}},
      {"full model with diagnostic boundaries",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}, {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""}},
       kBuiltEvent,
       {"post_layernorm", "pooler_output", "runtime-completion"}},
      {"diagnostic boundaries without the head add nothing",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""}},
       kBuiltEvent,
       {"encoder_layer_02", "runtime-completion"}},
      {"two invocations", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_INVOCATIONS", "2"}}, kBuiltEvent,
       {"encoder_layer_02", "runtime-completion"}, 2},
      {"MAP head only", {{"IPU_SIGLIP_MAP_ONLY", ""}}, kMapBuiltEvent, {"pooler_output", "runtime-completion"}},
      {"post LayerNorm only",
       {{"IPU_SIGLIP_MAP_ONLY", ""}, {"IPU_SIGLIP_POST_NORM_ONLY", ""}},
       kMapBuiltEvent,
       {"post_layernorm", "runtime-completion"}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = path(c.name);
    fs::create_directory(out);
    Environment settings = c.settings;
    settings["IPU_SIGLIP_BUILD_ONLY"] = "";
    settings["IPU_SIGLIP_PACKAGE_OUTPUT"] = (out / "app.pkg").string();
    settings["IPU_SIGLIP_INPUT_OUTPUT"] = (out / "input.bin").string();
    settings["IPU_MEMORY_PROFILE_OUTPUT"] = (out / "memory.capnp").string();
    const ToolRun run = vantor(env(settings));  // no IPU_CONFIG: a build-only run never reads it
    expect_success(run);
    EXPECT_EQ(run.last_tool_event(), c.final_event);
    EXPECT_EQ(capnp_decode_status(out / "app.pkg", "package.capnp", "Application"), 0);
    EXPECT_EQ(capnp_decode_status(out / "memory.capnp", "memory_profile.capnp", "MemoryProfile"), 0);
    const Event* memory = find_event(run.events, "wrote SigLIP allocator memory profile");
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->fields.at("tiles"), 1472);
    EXPECT_EQ(memory->fields.at("path"), (out / "memory.capnp").string());
    EXPECT_EQ(find_event(run.events, "using simulated IPU device"), nullptr);

    // The packed input is what the device run would receive: N invocations
    // of the input bindings' bytes, then the resident bytes once.
    const nlohmann::json package = package_json(out / "app.pkg");
    ASSERT_FALSE(package.is_discarded());
    EXPECT_EQ(binding_names(package, "outputs"), c.outputs);
    EXPECT_EQ(graph_invocations(package), c.invocations);
    const std::vector<std::uint8_t> input = file_bytes(out / "input.bin");
    const std::uint64_t per = host_bytes(package, "inputs");
    ASSERT_EQ(input.size(), c.invocations * per + host_bytes(package, "resident"));
    for (std::uint64_t i = 1; i < c.invocations; ++i)
      EXPECT_TRUE(std::equal(input.begin(), input.begin() + per, input.begin() + i * per));
    if (c.final_event == kBuiltEvent) {
      EXPECT_EQ(find_event(run.events, kBuiltEvent)->fields.at("layer_count"),
                c.settings.contains("IPU_SIGLIP_LAYER_COUNT") ? 3 : 1);
    }
  }
}

// The closing check of the packaging driver: the whole tiny model packaged,
// and the same settings give the same bytes.
TEST_F(VantorProcess, ASecondBuildWritesIdenticalFiles) {
  std::vector<std::vector<std::uint8_t>> files[2];
  for (int k = 0; k < 2; ++k) {
    const fs::path out = path("build-" + std::to_string(k));
    fs::create_directory(out);
    const ToolRun run = vantor(env({{"IPU_SIGLIP_LAYER_COUNT", "3"},
                                {"IPU_SIGLIP_BUILD_ONLY", ""},
                                {"IPU_SIGLIP_PACKAGE_OUTPUT", (out / "app.pkg").string()},
                                {"IPU_SIGLIP_INPUT_OUTPUT", (out / "input.bin").string()},
                                {"IPU_MEMORY_PROFILE_OUTPUT", (out / "memory.capnp").string()}}));
    expect_success(run);
    EXPECT_EQ(capnp_decode_status(out / "app.pkg", "package.capnp", "Application"), 0);
    for (const char* name : {"app.pkg", "input.bin", "memory.capnp"}) files[k].push_back(file_bytes(out / name));
  }
  ASSERT_FALSE(files[0][0].empty());
  for (std::size_t f = 0; f < files[0].size(); ++f) EXPECT_TRUE(files[0][f] == files[1][f]) << "file " << f;
}

TEST_F(VantorProcess, ProfiledBuildsPackageWithTheirGranularity) {
  struct Case {
    Environment settings;
    std::string granularity;
  };
  const std::vector<Case> cases = {
      {{{"IPU_PROFILE_AGGREGATE", ""}}, "Graph"},
      {{}, "Phase"},
      {{{"IPU_PROFILE_GRANULARITY", "step"}}, "Step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granularity);
    Environment settings = c.settings;
    settings["IPU_SIGLIP_LAYER_COUNT"] = "3";
    settings["IPU_SIGLIP_BUILD_ONLY"] = "";
    settings["IPU_PROFILE_OUTPUT"] = path("cycles.capnp").string();
    settings["IPU_SIGLIP_PACKAGE_OUTPUT"] = path("app.pkg").string();
    const ToolRun run = vantor(env(settings));
    expect_success(run);
    const Event* enabled = find_event(run.events, "enabled SigLIP profiling");
    ASSERT_NE(enabled, nullptr);
    EXPECT_EQ(enabled->fields.at("granularity"), c.granularity);
    // "embedding" and five stages per layer; the last layer's closing add
    // is its own, so no tail region is left.
    EXPECT_EQ(enabled->fields.at("regions"), 1 + 5 * 3);
    const std::vector<std::string> outputs = binding_names(package_json(path("app.pkg")), "outputs");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "runtime-profile"), outputs.end());
    // No device run, so no cycle profile.
    EXPECT_FALSE(fs::exists(path("cycles.capnp")));
  }
}

// ---- Stops ------------------------------------------------------------------

struct StopCase {
  std::string name;
  Environment settings;
  std::vector<std::string> unset;
  std::string message;
  std::vector<std::string> written;  // files that must exist after the stop
  std::vector<std::string> absent;   // files that must not
};

TEST_F(VantorProcess, FailuresStopWithOneLineNamingTheError) {
  const std::string memory = path("memory.capnp").string();
  const std::string package = path("app.pkg").string();
  const std::vector<StopCase> cases = {
      {"profiling needs one invocation: before packaging, after the memory profile",
       {{"IPU_PROFILE_OUTPUT", path("cycles").string()},
        {"IPU_SIGLIP_INVOCATIONS", "2"},
        {"IPU_MEMORY_PROFILE_OUTPUT", memory},
        {"IPU_SIGLIP_PACKAGE_OUTPUT", package}},
       {},
       "semantic profiling currently requires one invocation",
       {memory},
       {package}},
      {"no invocation", {{"IPU_SIGLIP_INVOCATIONS", "0"}}, {}, "graph invocation count must be nonzero", {}, {}},
      {"more invocations than the machine can hold",
       {{"IPU_SIGLIP_INVOCATIONS", "4294967295"}, {"IPU_SIGLIP_PACKAGE_OUTPUT", package}},
       {},
       "IPU_SIGLIP_INVOCATIONS=4294967295 needs a packed input",
       {},
       {package}},
      {"full model without every layer",
       {{"IPU_SIGLIP_LAYER_COUNT", "2"}, {"IPU_SIGLIP_FULL_MODEL", ""}},
       {},
       "full-model execution requires every encoder layer",
       {},
       {}},
      {"full model with two images",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}, {"IPU_SIGLIP_BATCH_SIZE", "2"}},
       {},
       "batched MAP-head execution is not implemented",
       {},
       {}},
      {"more layers than the model has",
       {{"IPU_SIGLIP_LAYER_COUNT", "4"}},
       {},
       "layer_count <= num_hidden_layers",
       {},
       {}},
      {"batch above 16 bits", {{"IPU_SIGLIP_BATCH_SIZE", "70000"}}, {}, "SigLIP batch size exceeds u16", {}, {}},
      {"a profile granularity that does not exist",
       {{"IPU_PROFILE_OUTPUT", path("cycles").string()}, {"IPU_PROFILE_GRANULARITY", "tile"}},
       {},
       "IPU_PROFILE_GRANULARITY must be graph, phase, or step",
       {},
       {}},
      {"no SDK", {}, {"POPLAR_SDK_ENABLED"}, "POPLAR_SDK_ENABLED must be set", {}, {}},
      {"no model folder", {{"IPU_SIGLIP_MODEL", path("nowhere").string()}}, {}, "Io(\"", {}, {}},
      {"device run without a configuration image: the package stays",
       {{"IPU_SIGLIP_PACKAGE_OUTPUT", package}},
       {},
       "IPU_CONFIG must be set",
       {package},
       {}},
      {"an unreadable configuration image",
       {{"IPU_CONFIG", path("missing.ipucfg").string()}, {"IPU_DEVICE", "sim:echo"}},
       {},
       "cannot read the device configuration image (IPU_CONFIG): I/O error: " + path("missing.ipucfg").string(),
       {},
       {}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"memory.capnp", "app.pkg", "cycles"}) fs::remove(path(file));
    Environment environment = env(c.settings);
    for (const std::string& name : c.unset) environment.erase(name);
    const ToolRun run = vantor(environment);
    expect_stop(run, c.message);
    for (const std::string& file : c.written) EXPECT_TRUE(fs::exists(file)) << file;
    for (const std::string& file : c.absent) EXPECT_FALSE(fs::exists(file)) << file;
  }
}

// The default device path reaches the real driver, never the simulation.
TEST_F(VantorProcess, AnyOtherDevicePathReachesTheRealDriver) {
  const ToolRun run = vantor(device_env(path("ipu0").string()));
  expect_stop(run, "open IPU device");
  EXPECT_EQ(find_event(run.events, "using simulated IPU device"), nullptr);
  const Event* opening = find_event(run.events, "opening IPU device");
  ASSERT_NE(opening, nullptr);
  EXPECT_EQ(opening->fields.at("path"), path("ipu0").string());
}

// A writer that fails after the package file was opened (a file-size limit
// makes the write fail with EFBIG, as a full disk would) leaves the package
// of an earlier run as it was and no temporary behind.
TEST_F(VantorProcess, AFailedPackageWriteKeepsTheEarlierPackage) {
  const fs::path out = path("out");
  fs::create_directory(out);
  const fs::path package = out / "app.pkg";
  const ToolRun first = vantor(env(
      {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_BUILD_ONLY", ""}, {"IPU_SIGLIP_PACKAGE_OUTPUT", package.string()}}));
  expect_success(first);
  const std::vector<std::uint8_t> earlier = file_bytes(package);
  ASSERT_GT(earlier.size(), 64u * 1024);

  // One layer makes another package, so an overwrite would show.
  ChildOptions limited;
  limited.file_size_limit = 64 * 1024;
  const ToolRun second = vantor(env({{"IPU_SIGLIP_BUILD_ONLY", ""}, {"IPU_SIGLIP_PACKAGE_OUTPUT", package.string()}}),
                            limited);
  expect_stop(second, "cannot write " + package.string());
  EXPECT_TRUE(file_bytes(package) == earlier);
  EXPECT_EQ(TempDir::names_in(out), std::vector<std::string>{"app.pkg"});
  EXPECT_EQ(find_event(second.events, kBuiltEvent), nullptr);
}

// ---- Runs on the simulated device ---------------------------------------------

struct DeviceCase {
  std::string name;
  Environment settings;
  std::string_view results_event;
  std::string stop;  // the threshold stop while the device does not compute
  std::vector<std::string> stages;  // of the "SigLIP invocation error" events, in order
};

const std::vector<DeviceCase>& device_cases() {
  static const std::vector<DeviceCase> cases = {
      {"three layers", {{"IPU_SIGLIP_LAYER_COUNT", "3"}}, kResultsEvent, "encoder layer max error", {"output"}},
      {"one layer with its diagnostic outputs", {}, kResultsEvent, "norm2 max error", {"norm2", "mlp_gelu", "output"}},
      {"two invocations",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_INVOCATIONS", "2"}},
       kResultsEvent,
       "encoder layer max error",
       {"output", "output"}},
      {"two images", {{"IPU_SIGLIP_BATCH_SIZE", "2"}}, kResultsEvent, "encoder layer max error", {"output"}},
      {"MAP head only", {{"IPU_SIGLIP_MAP_ONLY", ""}}, kMapResultEvent, "MAP max error", {}},
      {"post LayerNorm only",
       {{"IPU_SIGLIP_MAP_ONLY", ""}, {"IPU_SIGLIP_POST_NORM_ONLY", ""}},
       kMapResultEvent,
       "MAP max error",
       {}},
      {"profiled", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_PROFILE_AGGREGATE", ""}}, kResultsEvent,
       "encoder layer max error", {"output"}},
  };
  return cases;
}

std::vector<std::string> invocation_stages(const ToolRun& run) {
  std::vector<std::string> stages;
  for (const Event& e : run.events)
    if (e.message == "SigLIP invocation error") stages.push_back(e.fields.at("stage").get<std::string>());
  return stages;
}

// What every simulated run shows: the simulation was chosen (and said so),
// the application was loaded, the host run returned its outputs and they
// were compared; a profiled run wrote its cycle profile first.
void expect_device_run(const ToolRun& run, const DeviceCase& c, const fs::path& cycles, std::string_view device) {
  const Event* simulated = find_event(run.events, "using simulated IPU device");
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->level, "WARN");
  EXPECT_EQ(simulated->fields.at("path"), device);
  EXPECT_NE(find_event(run.events, "application loaded and initial synchronization completed"), nullptr);
  EXPECT_GE(event_count(run.events, "FP16 comparison diagnostics"), 1u);
  EXPECT_EQ(invocation_stages(run), c.stages);
  const long results = event_index(run.events, c.results_event);
  ASSERT_GE(results, 0);
  if (c.settings.contains("IPU_PROFILE_AGGREGATE")) {
    const long wrote = event_index(run.events, "wrote semantic SigLIP cycle profile");
    ASSERT_GE(wrote, 0);
    EXPECT_LT(wrote, results);
    EXPECT_EQ(run.events[static_cast<std::size_t>(wrote)].fields.at("clock_hz"), 1500000000);
    EXPECT_EQ(capnp_decode_status(cycles, "profile.capnp", "Profile"), 0);
  }
}

// The echo executor moves the host transfers but computes nothing, so
// every run loads and completes and then stops cleanly at its first
// threshold, after the results event.
TEST_F(VantorProcess, SimulatedRunsThatDoNotComputeStopAtTheirThreshold) {
  for (const DeviceCase& c : device_cases()) {
    SCOPED_TRACE(c.name);
    Environment settings = c.settings;
    if (c.settings.contains("IPU_PROFILE_AGGREGATE")) settings["IPU_PROFILE_OUTPUT"] = path("cycles.capnp").string();
    fs::remove(path("cycles.capnp"));
    const ToolRun run = vantor(device_env("sim:echo", settings));
    expect_device_run(run, c, path("cycles.capnp"), "sim:echo");
    expect_stop(run, c.stop);
    EXPECT_EQ(run.last_tool_event(), c.results_event);
  }
}

// With the program executor the simulated device runs the tile programs
// and computes, and the same runs pass with the default thresholds. The
// reference is computed from the model's f32 weights, so the linears use
// FP16 weights here: FP8 weights alone move the outputs of the tiny model
// by 0.3 to 0.9, beyond the 0.2 limit (the full model passes on its cosine
// with FP8 weights too).
#if __has_include("ipu/sim/program_executor.hpp")
constexpr bool kSimulatedDeviceComputes = true;
#else
constexpr bool kSimulatedDeviceComputes = false;
#endif

TEST_F(VantorProcess, SimulatedRunsThatComputePass) {
  if (!kSimulatedDeviceComputes) GTEST_SKIP() << "the simulated device has no program executor yet";
  for (const DeviceCase& c : device_cases()) {
    SCOPED_TRACE(c.name);
    Environment settings = c.settings;
    settings["IPU_SIGLIP_WEIGHT_STORAGE"] = "f16";
    if (c.settings.contains("IPU_PROFILE_AGGREGATE")) settings["IPU_PROFILE_OUTPUT"] = path("cycles.capnp").string();
    fs::remove(path("cycles.capnp"));
    const ToolRun run = vantor(device_env("sim:0", settings));
    expect_device_run(run, c, path("cycles.capnp"), "sim:0");
    expect_success(run);
    if (c.results_event == kMapResultEvent) {
      EXPECT_EQ(run.last_tool_event(), kMapResultEvent);
    } else {
      EXPECT_EQ(run.last_tool_event(), kPassedEvent);
    }
  }
}

// The default FP8 weights: the cosine of the pooled output decides.
TEST_F(VantorProcess, TheFullModelPassesOnItsCosineWhenTheDeviceComputes) {
  if (!kSimulatedDeviceComputes) GTEST_SKIP() << "the simulated device has no program executor yet";
  const ToolRun run = vantor(device_env("sim:0", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}}));
  expect_success(run);
  const Event* passed = find_event(run.events, kPassedEvent);
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->fields.at("full_model"), true);
  EXPECT_GE(passed->fields.at("cosine_similarity").get<double>(), 0.995);
}

}  // namespace
}  // namespace ipu::runtime::tool::testing
