// The built vantor program on the so400m shape, on the simulated device, as
// a user runs it: the generated so400m checkpoint the benchmarks share and
// the reference generator's archive for it. The tool builds the pooling head
// only over every layer, which does not package at full size yet, so the
// runs are the first two encoder layers and the head alone (its input the
// reference's post LayerNorm): all 1472 tiles, 16 heads over 729 tokens,
// FP16 weights, the default threshold. A uniform softmax in the head must
// stop the run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "../../../benchmarks/so400m_model.hpp"
#include "tool_test_util.hpp"
#include "vantor_process.hpp"
#include "vantor_process_checks.hpp"

namespace ipu::runtime::tool::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kStandinSdkDir = VANTOR_STANDIN_SDK_DIR;

struct So400mCase {
  std::string name;
  Environment settings;
  std::string_view results_event;
  std::string_view error_field;  // of the results event
  bool fails = false;            // stops at the threshold
};

TEST(VantorSo400m, FirstLayersAndTheHeadRunOnTheSimulatedDeviceAtFullWidth) {
  TempDir dir;
  const fs::path model = vantor_bench::ensure_model();
  const fs::path reference = dir / "reference.safetensors";
  ASSERT_TRUE(models::write_reference_archive(reference, models::so400m_siglip_config(), 0, 1));
  const auto outputs = models::write_reference_outputs(model, reference);
  ASSERT_TRUE(outputs) << outputs.error().to_string();

  const std::vector<So400mCase> cases = {
      {"the first two encoder layers", {{"IPU_SIGLIP_LAYER_COUNT", "2"}}, "SigLIP verification results", "layer_error"},
      {"the pooling head alone", {{"IPU_SIGLIP_MAP_ONLY", ""}}, "SigLIP MAP verification result", "error"},
      {"the pooling head with a uniform softmax", {{"IPU_SIGLIP_MAP_ONLY", ""}, {"IPU_SIM_FAULT", "softmax-uniform"}},
       "SigLIP MAP verification result", "error", true},
  };
  for (const So400mCase& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment{{"POPLAR_SDK_ENABLED", kStandinSdkDir.string()},
                            {"IPU_KERNEL_CACHE", (dir / "kernel-cache").string()},
                            {"TMPDIR", dir.path().string()},
                            {"IPU_LOG_FORMAT", "json"},
                            {"IPU_SIGLIP_MODEL", model.string()},
                            {"IPU_SIGLIP_REFERENCE", reference.string()},
                            {"IPU_SIGLIP_WEIGHT_STORAGE", "f16"},
                            {"IPU_DEVICE", "sim:so400m"},
                            {"IPU_CONFIG", (kStandinSdkDir / "device-config.ipucfg").string()}};
    for (const auto& [name, value] : c.settings) environment[name] = value;
    const ToolRun run = run_vantor(environment);

    const Event* completed = find_event(run.events, "simulated device ran the application to completion");
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->fields.at("tiles"), 1472);
    EXPECT_GT(completed->fields.at("exchange_cycles").get<std::uint64_t>(), 0u);
    const Event* results = find_event(run.events, c.results_event);
    ASSERT_NE(results, nullptr);
    const float error = results->fields.at(std::string(c.error_field)).get<float>();
    if (c.fails) {
      EXPECT_EQ(run.process.err, fmt::format("vantor: error: \"MAP max error {} exceeds 0.2\"\n", error));
      expect_stop(run, "MAP max error");
    } else {
      expect_success(run);
      EXPECT_LE(error, 0.2f);
    }
  }
}

}  // namespace
}  // namespace ipu::runtime::tool::testing
