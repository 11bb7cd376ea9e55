// The built vantor program run as a user runs it, on a generated tiny model
// (3 layers) and its reference archive (every reference tensor computed by
// the reference generator), with the stand-in SDK: exit status, the one
// line on standard error, the JSON events, and the files read back with the
// Cap'n Proto tool. Device runs use the simulated device.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipu/models/siglip_generator.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/support/half.hpp"
#include "model_variants.hpp"
#include "tool_test_util.hpp"
#include "vantor_process.hpp"
#include "vantor_process_checks.hpp"

namespace ipu::runtime::tool::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSimDeviceConfig = kStandinSdkFolder / "device-config.ipucfg";

constexpr std::string_view kBuiltEvent = "SigLIP executable built without device execution";
constexpr std::string_view kMapBuiltEvent = "SigLIP MAP executable built without device execution";
constexpr std::string_view kResultsEvent = "SigLIP verification results";
constexpr std::string_view kMapResultEvent = "SigLIP MAP verification result";

class VantorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const models::SiglipVisionConfig config = models::tiny_siglip_config();
    ASSERT_EQ(config.num_hidden_layers, 3u);
    auto model = models::write_siglip_model(model_, config, 11);
    ASSERT_TRUE(model) << model.error().to_string();
    auto archive = models::write_reference_archive(reference_, config, 11, 1);
    ASSERT_TRUE(archive) << archive.error().to_string();
    auto outputs = models::write_reference_outputs(model_, reference_, statistics_);
    ASSERT_TRUE(outputs) << outputs.error().to_string();
  }

  // The stand-in SDK, a kernel cache of this test's own, JSON events, the
  // generated model and reference; then `settings` (an empty value is a
  // set switch).
  Environment env(const Environment& settings = {}) const {
    Environment e{{"POPLAR_SDK_ENABLED", kStandinSdkFolder.string()},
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
    return run_vantor(environment, options);
  }

  fs::path path(std::string_view name) const { return dir_ / name; }

  TempDir dir_;
  fs::path model_ = dir_ / "model";
  fs::path reference_ = dir_ / "reference.safetensors";
  // The reference generator's statistics: how far broken attention moves
  // the outputs of this model.
  fs::path statistics_ = dir_ / "statistics.json";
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
    EXPECT_EQ(package_binding_names(package, "outputs"), c.outputs);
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
    const std::vector<std::string> outputs = package_binding_names(package_json(path("app.pkg")), "outputs");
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

constexpr std::string_view kCompletedEvent = "simulated device ran the application to completion";
constexpr float kDefaultLimit = 0.2f;      // IPU_F16_MAX_ERROR unset
constexpr float kDefaultCosine = 0.995f;   // IPU_SIGLIP_MIN_COSINE unset

// The storage of the encoder's linear weights.
enum class Weights : std::uint8_t { F16, F143Expanded, F143Native };

std::string_view weights_name(Weights w) {
  switch (w) {
    case Weights::F16: return "f16";
    case Weights::F143Expanded: return "f143-expanded";
    case Weights::F143Native: return "f143-native";
  }
  return "?";
}

// The settings that store the linears' weights as `w`; native FP8 also
// quantises each linear's input with `activation_scale`.
void set_weights(Environment& e, Weights w, int activation_scale) {
  if (w != Weights::F143Native) {
    e["IPU_SIGLIP_WEIGHT_STORAGE"] = w == Weights::F16 ? "f16" : "f143";
    return;
  }
  for (const char* linear : {"QKV", "ATTENTION_OUTPUT", "MLP_UP", "MLP_DOWN"}) {
    e[fmt::format("IPU_SIGLIP_{}_PRECISION", linear)] = "f143-native";
    e[fmt::format("IPU_SIGLIP_{}_ACTIVATION_SCALE", linear)] = std::to_string(activation_scale);
  }
}

SiglipLinearPrecision linear_precision(Weights w, int activation_scale) {
  switch (w) {
    case Weights::F16: return SiglipLinearPrecision::f16();
    case Weights::F143Expanded: return SiglipLinearPrecision::f143_expanded();
    case Weights::F143Native: return SiglipLinearPrecision::f143_native(static_cast<std::int8_t>(activation_scale));
  }
  return SiglipLinearPrecision::f16();
}

// The largest magnitude over the named tensors of a reference archive, and
// the largest elementwise difference between two archives over them.
float largest_magnitude(const models::TensorArchive& a, const std::vector<std::string>& names) {
  float largest = 0.0f;
  for (const std::string& name : names) {
    const std::vector<float> values = a.tensor_f32(name).value();
    for (const float v : values) largest = std::max(largest, std::fabs(v));
  }
  return largest;
}

float largest_difference(const models::TensorArchive& a, const models::TensorArchive& b,
                         const std::vector<std::string>& names) {
  float largest = 0.0f;
  for (const std::string& name : names) {
    const std::vector<float> x = a.tensor_f32(name).value(), y = b.tensor_f32(name).value();
    EXPECT_EQ(x.size(), y.size()) << name;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) largest = std::max(largest, std::fabs(x[i] - y[i]));
  }
  return largest;
}

double cosine_between(const models::TensorArchive& a, const models::TensorArchive& b, const std::string& name) {
  const std::vector<float> x = a.tensor_f32(name).value(), y = b.tensor_f32(name).value();
  double dot = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    dot += double{x[i]} * y[i];
    xx += double{x[i]} * x[i];
    yy += double{y[i]} * y[i];
  }
  return dot / std::sqrt(xx * yy);
}

// What one run on the simulated device compares.
struct RunShape {
  std::string name;
  Environment settings;
  std::vector<std::string> checked;  // reference tensors held to IPU_F16_MAX_ERROR
  std::vector<std::string> stages;   // of the "SigLIP invocation error" events
  bool head = false;                 // the pooled output's cosine decides
};

const std::vector<RunShape>& encoder_shapes() {
  static const std::vector<RunShape> shapes = {
      {"one layer with its diagnostic outputs", {},
       {"encoder_layer_00_norm2", "encoder_layer_00_mlp_gelu", "encoder_layer_00"}, {"norm2", "mlp_gelu", "output"},
       false},
      {"three layers", {{"IPU_SIGLIP_LAYER_COUNT", "3"}}, {"encoder_layer_02"}, {"output"}, false},
      {"the full model with the head", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}}, {},
       {"output"}, true},
      {"two images", {{"IPU_SIGLIP_BATCH_SIZE", "2"}}, {"encoder_layer_00"}, {"output"}, false},
      {"two invocations", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_INVOCATIONS", "2"}}, {"encoder_layer_02"},
       {"output", "output"}, false},
  };
  return shapes;
}

// Where a case's model and reference come from.
enum class Model : std::uint8_t {
  Generated,   // the generated model and its reference
  Fp8Rounded,  // its encoder weights rounded as the device stores FP8 weights, and the reference of that model
};

// How a case's threshold is set: IPU_F16_MAX_ERROR, or IPU_SIGLIP_MIN_COSINE
// when the pooled output's cosine decides. The weight shift is how far
// rounding the encoder's weights to FP8 (as the device stores them) moves the
// float model's outputs, measured by the reference generator on the
// FP8-rounded model: its largest elementwise difference e, and its pooled
// output's cosine deficit d (1 - cosine). The device, whose own arithmetic
// the default thresholds hold, may be that much further from the reference.
// Native FP8 also rounds each linear's input to FP8, with the weights'
// 3-bit mantissas; to first order a product's error is the sum of the two
// operands' (dw x + w dx), so the shift may be twice as large, and the
// deficit, which grows with the square of a small error, four times.
enum class Limit : std::uint8_t {
  Default,                 // unset: 0.2 and 0.995
  Fp8WeightShift,          // 0.2 + e
  Fp8WeightAndInputShift,  // 0.2 + 2 e, or 0.995 - 4 d
};

struct PassCase {
  std::string name;
  RunShape shape;
  Weights weights = Weights::F16;
  Model model = Model::Generated;
  Limit limit = Limit::Default;
  std::string_view results_event = kResultsEvent;
  std::string same_errors_as;  // a case whose results event must carry the same errors
};

// Every encoder shape with each weight storage, against the generated
// model's reference: FP16 weights with the default thresholds; FP8 weights
// without the head with a limit from a rule (Limit), since rounding weights
// to 3-bit mantissas moves outputs of up to 14 by tenths. That this is the
// rounding and nothing else the two cases on the FP8-rounded model show: FP8
// and FP16 storage of weights that FP8 holds exactly give the same errors,
// within the default limit.
std::vector<PassCase> pass_cases() {
  std::vector<PassCase> cases;
  const auto add = [&](std::string name, RunShape shape, Weights weights, Model model, Limit limit) -> PassCase& {
    return cases.emplace_back(PassCase{std::move(name), std::move(shape), weights, model, limit, kResultsEvent, ""});
  };
  for (const RunShape& shape : encoder_shapes()) {
    for (const Weights w : {Weights::F16, Weights::F143Expanded, Weights::F143Native}) {
      // Expanded FP8 weights keep the pooled output's cosine within the
      // default for this model (the FP8-rounded float model's own deficit is
      // 0.004 of the 0.005 the default allows); native FP8 does not.
      Limit limit = Limit::Default;
      if (w == Weights::F143Expanded && !shape.head) limit = Limit::Fp8WeightShift;
      if (w == Weights::F143Native) limit = Limit::Fp8WeightAndInputShift;
      add(fmt::format("{}, {}", shape.name, weights_name(w)), shape, w, Model::Generated, limit);
    }
  }
  const RunShape& one_layer = encoder_shapes().front();
  add("FP8-rounded weights stored as f16", one_layer, Weights::F16, Model::Fp8Rounded, Limit::Default);
  add("FP8-rounded weights stored as f143-expanded", one_layer, Weights::F143Expanded, Model::Fp8Rounded,
      Limit::Default)
      .same_errors_as = "FP8-rounded weights stored as f16";
  add("MAP head only", {"MAP head only", {{"IPU_SIGLIP_MAP_ONLY", ""}}, {"pooler_output"}, {}, false}, Weights::F16,
      Model::Generated, Limit::Default)
      .results_event = kMapResultEvent;
  add("post LayerNorm only",
      {"post LayerNorm only", {{"IPU_SIGLIP_MAP_ONLY", ""}, {"IPU_SIGLIP_POST_NORM_ONLY", ""}}, {"post_layernorm"}, {},
       false},
      Weights::F16, Model::Generated, Limit::Default)
      .results_event = kMapResultEvent;
  add("three layers, profiled",
      {"profiled", {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_PROFILE_AGGREGATE", ""}}, {"encoder_layer_02"}, {"output"},
       false},
      Weights::F16, Model::Generated, Limit::Default);
  return cases;
}

// The generated model with its encoder weights rounded to FP8, and its own
// reference for the same image.
struct Fp8RoundedModel {
  fs::path model;
  fs::path reference;
};

class VantorProcessComputes : public VantorProcess {
 protected:
  Fp8RoundedModel fp8_rounded_model() const {
    Fp8RoundedModel m{path("fp8-model"), path("fp8-reference.safetensors")};
    write_model_variant(model_, m.model, [](ReferenceTensor& t) {
      if (is_encoder_linear_weight(t.name)) round_to_fp8_blocks(t);
    });
    EXPECT_TRUE(models::write_reference_archive(m.reference, models::tiny_siglip_config(), 11, 1));
    auto outputs = models::write_reference_outputs(m.model, m.reference);
    EXPECT_TRUE(outputs) << outputs.error().to_string();
    return m;
  }

  // The IPU_SIM_FAULT text that flips the sign of the largest-magnitude weight
  // of binding `weight` (FP16): the bit sits in the value's high byte. The
  // binding's bytes are read from the packed input of a build-only run
  // (per-invocation inputs, then each constant binding in package order).
  std::string sign_flip_of_largest(const Environment& settings, const std::string& weight, float& value) const {
    Environment build = settings;
    build["IPU_SIGLIP_BUILD_ONLY"] = "";
    build["IPU_SIGLIP_PACKAGE_OUTPUT"] = path("weights.pkg").string();
    build["IPU_SIGLIP_INPUT_OUTPUT"] = path("weights.bin").string();
    expect_success(vantor(env(build)));
    const nlohmann::json package = package_json(path("weights.pkg"));
    const std::vector<std::uint8_t> input = file_bytes(path("weights.bin"));
    std::uint64_t start = host_bytes(package, "inputs");
    EXPECT_EQ(input.size(), start + host_bytes(package, "resident"));
    for (const auto& binding : package.at("resident")) {
      nlohmann::json one = nlohmann::json::object();
      one["resident"] = nlohmann::json::array({binding});
      const std::uint64_t bytes = host_bytes(one, "resident");
      if (binding.at("name") != weight) {
        start += bytes;
        continue;
      }
      EXPECT_EQ(binding.at("elementType"), "f16");
      const std::span<const std::uint8_t> values = std::span(input).subspan(start, bytes);
      std::size_t largest = 0;
      for (std::size_t i = 0; i < bytes / 2; ++i) {
        if (std::fabs(runtime::testing::f16_at(values, i)) > std::fabs(runtime::testing::f16_at(values, largest)))
          largest = i;
      }
      value = runtime::testing::f16_at(values, largest);
      return fmt::format("weight-byte:{}:{}:0x80", weight, 2 * largest + 1);
    }
    ADD_FAILURE() << "no constant binding " << weight;
    return {};
  }
};

// The verification passes, through the built tool on the simulated device,
// for every shape of run and weight storage.
TEST_F(VantorProcessComputes, SimulatedRunsPassTheVerification) {
  const Fp8RoundedModel rounded = fp8_rounded_model();
  const models::TensorArchive reference = models::TensorArchive::open(reference_).value();
  const models::TensorArchive rounded_reference = models::TensorArchive::open(rounded.reference).value();
  // Native FP8 quantises each linear's input with one scale: the block-scale
  // rule applied to the largest value the reference holds (14.3 here, above
  // every LayerNorm and GeLU output), so that x * 2^-scale stays within
  // FP8's 240 (-4: 14.3 x 16 = 229).
  std::vector<std::string> all_layers;
  for (int layer = 0; layer < 3; ++layer) all_layers.push_back(fmt::format("encoder_layer_{:02}", layer));
  const int activation_scale = f143_scale_of_max(largest_magnitude(reference, all_layers));
  EXPECT_EQ(activation_scale, -4);

  std::map<std::string, nlohmann::json> results;
  for (const PassCase& c : pass_cases()) {
    SCOPED_TRACE(c.name);
    Environment settings = c.shape.settings;
    set_weights(settings, c.weights, activation_scale);
    std::optional<float> limit, min_cosine;
    if (c.limit != Limit::Default) {
      const float factor = c.limit == Limit::Fp8WeightShift ? 1.0f : 2.0f;
      if (c.shape.head) {
        const double deficit = 1.0 - cosine_between(rounded_reference, reference, "pooler_output");
        min_cosine = kDefaultCosine - static_cast<float>(factor * factor * deficit);
        settings["IPU_SIGLIP_MIN_COSINE"] = fmt::format("{}", *min_cosine);
      } else {
        limit = kDefaultLimit + factor * largest_difference(rounded_reference, reference, c.shape.checked);
        settings["IPU_F16_MAX_ERROR"] = fmt::format("{}", *limit);
      }
    }
    if (c.model == Model::Fp8Rounded) {
      settings["IPU_SIGLIP_MODEL"] = rounded.model.string();
      settings["IPU_SIGLIP_REFERENCE"] = rounded.reference.string();
    }
    if (settings.contains("IPU_PROFILE_AGGREGATE")) settings["IPU_PROFILE_OUTPUT"] = path("cycles.capnp").string();
    fs::remove(path("cycles.capnp"));
    const ToolRun run = vantor(device_env("sim:0", settings));
    expect_device_run(run, {c.name, settings, c.results_event, "", c.shape.stages}, path("cycles.capnp"), "sim:0");
    expect_success(run);
    EXPECT_NE(find_event(run.events, kCompletedEvent), nullptr);
    if (c.results_event == kResultsEvent) {
      // The linears stored their weights as the case asked.
      const Event* policy = find_event(run.events, "configured encoder tile-memory policy");
      ASSERT_NE(policy, nullptr);
      const std::string precision = policy->fields.at("precision");
      EXPECT_NE(precision.find("mlp_down: " + linear_precision(c.weights, activation_scale).debug()), std::string::npos)
          << precision;
    }
    const Event* result = find_event(run.events, c.results_event);
    ASSERT_NE(result, nullptr);
    EXPECT_FLOAT_EQ(result->fields.at("limit").get<float>(), limit.value_or(kDefaultLimit));
    results[c.name] = result->fields;
    if (c.results_event == kMapResultEvent) {
      EXPECT_EQ(run.last_tool_event(), kMapResultEvent);
      continue;
    }
    EXPECT_EQ(run.last_tool_event(), kPassedEvent);
    const Event* passed = find_event(run.events, kPassedEvent);
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->fields.at("full_model"), c.shape.head);
    if (c.shape.head) {
      EXPECT_GE(passed->fields.at("cosine_similarity").get<double>(), min_cosine.value_or(kDefaultCosine));
    }
    if (!c.same_errors_as.empty()) {
      ASSERT_TRUE(results.contains(c.same_errors_as));
      EXPECT_EQ(results.at(c.name), results.at(c.same_errors_as));
    }
  }
}

// ---- Runs that must fail -------------------------------------------------------

// How a faulty run must end.
enum class Stop : std::uint8_t { Norm2, MlpGelu, EncoderLayer, PooledCosine, Timetable };

// The tool's threshold stop for the errors of `results` (the fields of its
// results event), exactly as it words it.
std::string threshold_stop(Stop stop, const nlohmann::json& results) {
  const auto error = [&](const char* field) { return results.at(field).get<float>(); };
  switch (stop) {
    case Stop::Norm2: return fmt::format("norm2 max error {} exceeds {}", error("norm2_error"), kDefaultLimit);
    case Stop::MlpGelu: return fmt::format("MLP GeLU max error {} exceeds {}", error("mlp_gelu_error"), kDefaultLimit);
    case Stop::EncoderLayer:
      return fmt::format("encoder layer max error {} exceeds {}", error("layer_error"), kDefaultLimit);
    case Stop::PooledCosine:
      return fmt::format("pooler output cosine {} is below {}", results.at("cosine_similarity").get<double>(),
                         kDefaultCosine);
    case Stop::Timetable: break;
  }
  return {};
}

struct FaultCase {
  std::string name;
  Environment settings;  // the run (FP16 weights, which pass without the fault) and the fault
  Stop stop;
  // Results fields that stay within the limit: the fault lies after them.
  std::vector<std::string> unchanged;
  // The entry of the reference generator's statistics that computes the
  // same fault in float: the run's pooled cosine must be its.
  std::string predicted;
  bool head_query_key_swapped = false;  // the model folder with the head's projections exchanged
  std::string_view witness;  // an event the fault's injection logs
};

// The run fails for the right reason when the application or the device is
// broken, each with the default thresholds: a threshold stop whose error
// the fault explains, or the timetable violation.
TEST_F(VantorProcessComputes, SimulatedRunsWithAFaultStopForTheirReason) {
  const Environment one_layer{{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}};
  const Environment full_model{
      {"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}, {"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", ""}};
  const auto with = [](Environment e, std::string fault) {
    e["IPU_SIM_FAULT"] = std::move(fault);
    return e;
  };
  // The corrupted byte: the sign of the largest weight (1.56) of layer 0's
  // MLP-down projection, which adds straight into the residual stream; the
  // flip moves one column of every token by twice the weight times the GeLU
  // output (up to 3.6), where a flip in the other linears of the layer
  // moves the pooled output too little for its cosine to notice.
  float weight = 0.0f;
  const std::string flip = sign_flip_of_largest(one_layer, "encoder_layer_00.mlp_down.weight", weight);
  const std::vector<float> model_weight =
      models::TensorArchive::open(model_ / "model.safetensors")
          .value()
          .tensor_f32("vision_model.encoder.layers.0.mlp.fc2.weight")
          .value();
  float largest = 0.0f;
  for (const float w : model_weight) largest = std::max(largest, std::fabs(w));
  EXPECT_EQ(std::fabs(weight), f16_to_f32(f32_to_f16(largest)));
  EXPECT_GT(std::fabs(weight), 1.0f);

  const std::vector<FaultCase> cases = {
      {"one weight byte corrupted before it is loaded", with(one_layer, flip), Stop::EncoderLayer,
       {"norm2_error", "mlp_gelu_error"}, "", false, "simulated device corrupts a landed byte"},
      {"one exchange receive a cycle late", with(one_layer, "receive:5:1"), Stop::Timetable, {}, "", false, ""},
      {"two columns swapped in the attention's PV output layout", with(one_layer, "columns:attention_pv:2:3"),
       Stop::Norm2, {}, "", false, ""},
      {"the softmax replaced by a uniform average", with(full_model, "softmax-uniform"), Stop::PooledCosine, {},
       "uniform_attention", false, ""},
      {"the scores scaled by 1/head_dim", with(full_model, "score-scale:head_dim"), Stop::PooledCosine, {},
       "scores_scaled_by_inverse_head_dim", false, ""},
      {"the head's query and key projections swapped", full_model, Stop::PooledCosine, {}, "head_query_key_swapped",
       true, ""},
  };
  const nlohmann::json statistics = nlohmann::json::parse(std::ifstream(statistics_));
  const fs::path swapped = path("head-swapped-model");
  write_model_variant(model_, swapped, swap_head_query_and_key);

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Environment settings = c.settings;
    if (c.head_query_key_swapped) settings["IPU_SIGLIP_MODEL"] = swapped.string();
    const ToolRun run = vantor(device_env("sim:0", settings));
    if (settings.contains("IPU_SIM_FAULT")) {
      const Event* injected = find_event(run.events, "simulated device injects faults");
      ASSERT_NE(injected, nullptr);
      EXPECT_EQ(injected->level, "WARN");
      EXPECT_EQ(injected->fields.at("faults"), settings.at("IPU_SIM_FAULT"));
    }
    if (!c.witness.empty()) {
      EXPECT_NE(find_event(run.events, c.witness), nullptr) << c.witness;
    }
    if (c.stop == Stop::Timetable) {
      // The violation names the receiving tile; the device's diagnostics in
      // the stop show that tile trapped with an exchange conflict; nothing
      // was compared.
      const Event* violation = find_event(run.events, "simulated device protocol violation");
      ASSERT_NE(violation, nullptr);
      const std::string text = violation->fields.at("violation");
      constexpr std::string_view kPrefix = "timetable violation in exchange 5: tile ";
      ASSERT_TRUE(text.starts_with(kPrefix)) << text;
      const std::string tile = text.substr(kPrefix.size(), text.find(' ', kPrefix.size()) - kPrefix.size());
      expect_stop(run, "device timeout: host call graph phase ");
      EXPECT_NE(run.process.err.find(fmt::format("supervisor_exceptions=[\\\"{}:TEXCPT_EXCONF@", tile)),
                std::string::npos)
          << run.process.err.substr(0, 400);
      EXPECT_EQ(find_event(run.events, kResultsEvent), nullptr);
      continue;
    }
    const Event* results = find_event(run.events, kResultsEvent);
    ASSERT_NE(results, nullptr);
    expect_stop(run, threshold_stop(c.stop, results->fields));
    EXPECT_EQ(run.process.err, fmt::format("vantor: error: \"{}\"\n", threshold_stop(c.stop, results->fields)));
    for (const std::string& field : c.unchanged) {
      EXPECT_LE(results->fields.at(field).get<float>(), kDefaultLimit) << field;
    }
    if (!c.predicted.empty()) {
      const double predicted = statistics.at(c.predicted).at("pooler_output_cosine").get<double>();
      EXPECT_NEAR(results->fields.at("cosine_similarity").get<double>(), predicted, 0.005);
    }
  }
}
}  // namespace
}  // namespace ipu::runtime::tool::testing
