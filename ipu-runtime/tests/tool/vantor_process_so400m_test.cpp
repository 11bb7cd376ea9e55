// The built vantor program on the so400m shape, on the simulated device, as
// a user runs it: the generated so400m checkpoint the benchmarks share and
// the reference generator's archive for it, all 1472 tiles, 16 heads over
// 729 tokens. The whole model (27 layers, the post LayerNorm and the pooling
// head, default FP8-expanded weights) must pass its pooled-output cosine;
// encoder prefixes and the head alone are checked against their own
// reference tensors with FP16 weights. A broken attention must stop a run,
// in the layers and in the head.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../../../benchmarks/so400m_model.hpp"
#include "ipu/models/safetensors.hpp"
#include "tool_test_util.hpp"
#include "vantor_process.hpp"
#include "vantor_process_checks.hpp"

namespace ipu::runtime::tool::testing {
namespace {

namespace fs = std::filesystem;

constexpr float kDefaultLimit = 0.2f;  // IPU_F16_MAX_ERROR unset

struct So400mCase {
  std::string name;
  Environment settings;
  std::string_view results_event;
  std::string_view error_field;  // of the results event
  std::string_view stop;         // the threshold stop's text before the error
  std::optional<float> limit;    // IPU_F16_MAX_ERROR; unset: the default
  bool fails = false;            // stops at the threshold
};

// The distance from |value| to the next larger FP16 value (normal range).
float f16_spacing(float value) { return std::ldexp(1.0f, std::ilogb(value) - 10); }

Environment so400m_environment(const TempDir& dir, const fs::path& model, const fs::path& reference) {
  return {{"POPLAR_SDK_ENABLED", kStandinSdkFolder.string()},
          {"IPU_KERNEL_CACHE", (dir / "kernel-cache").string()},
          {"TMPDIR", dir.path().string()},
          {"IPU_LOG_FORMAT", "json"},
          {"IPU_SIGLIP_MODEL", model.string()},
          {"IPU_SIGLIP_REFERENCE", reference.string()},
          {"IPU_DEVICE", "sim:so400m"},
          {"IPU_CONFIG", (kStandinSdkFolder / "device-config.ipucfg").string()}};
}

fs::path so400m_reference(const TempDir& dir) {
  const fs::path reference = dir / "reference.safetensors";
  EXPECT_TRUE(models::write_reference_archive(reference, models::so400m_siglip_config(), 0, 1));
  const auto outputs = models::write_reference_outputs(vantor_bench::ensure_model(), reference);
  EXPECT_TRUE(outputs) << outputs.error().to_string();
  return reference;
}

// The README's so400m run: every layer and the head, with the default
// settings, passes with the default cosine. Scores scaled by 1/head_dim in
// every attention stop a whole-model run at the same threshold; that run
// takes a model of the so400m width with four layers (the generated weights
// of a layer index are the same at every depth) and its own reference: the
// cosine verdict, the fault and the shared template body of the middle
// layers are those of the whole model, at a fraction of its build.
TEST(VantorProcessSo400m, TheWholeModelPassesAndABrokenAttentionStopsIt) {
  TempDir dir;
  constexpr double kDefaultCosine = 0.995;
  models::SiglipVisionConfig four_layers = models::so400m_siglip_config();
  four_layers.num_hidden_layers = 4;
  const fs::path short_model = dir / "four-layers";
  ASSERT_TRUE(models::write_siglip_model(short_model, four_layers, 0));
  const fs::path short_reference = dir / "four-layers-reference.safetensors";
  ASSERT_TRUE(models::write_reference_archive(short_reference, four_layers, 0, 1));
  const auto short_outputs = models::write_reference_outputs(short_model, short_reference);
  ASSERT_TRUE(short_outputs) << short_outputs.error().to_string();

  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "scores scaled by 1/head_dim, four layers" : "default settings, 27 layers");
    const std::size_t layers = fault ? 4 : 27;
    Environment environment = fault ? so400m_environment(dir, short_model, short_reference)
                                    : so400m_environment(dir, vantor_bench::ensure_model(), so400m_reference(dir));
    environment["IPU_SIGLIP_LAYER_COUNT"] = std::to_string(layers);
    environment["IPU_SIGLIP_FULL_MODEL"] = "";
    if (fault) environment["IPU_SIM_FAULT"] = "score-scale:head_dim";
    const ToolRun run = run_vantor(environment);

    const Event* completed = find_event(run.events, "simulated device ran the application to completion");
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->fields.at("tiles"), 1472);
    const Event* results = find_event(run.events, "SigLIP verification results");
    ASSERT_NE(results, nullptr);
    const double cosine = results->fields.at("cosine_similarity").get<double>();
    if (fault) {
      EXPECT_LT(cosine, 0.9);
      EXPECT_EQ(run.process.err,
                fmt::format("vantor: error: \"pooler output cosine {} is below {}\"\n", cosine, kDefaultCosine));
    } else {
      expect_success(run);
      EXPECT_GE(cosine, kDefaultCosine);
      const Event* passed = find_event(run.events, "SigLIP encoder prefix passed against Hugging Face");
      ASSERT_NE(passed, nullptr);
      EXPECT_EQ(passed->fields.at("full_model"), true);
      EXPECT_EQ(passed->fields.at("layer_count"), layers);
    }
  }
}

TEST(VantorProcessSo400m, EncoderPrefixesAndTheHeadRunOnTheSimulatedDeviceAtFullWidth) {
  TempDir dir;
  const fs::path model = vantor_bench::ensure_model();
  const fs::path reference = so400m_reference(dir);

  // Sixteen layers take the residual stream to 132 (the generated weights
  // grow activations as trained checkpoints do), where neighbouring FP16
  // values lie 0.125 apart: the default 0.2 is under two spacings of the
  // largest value, less than FP16 resolves after that many layers. The
  // stream is stored as FP16, each of a layer's two additions rounding its
  // sum by up to half a spacing and the later layers carrying those
  // roundings on, so the limit is one spacing at the largest reference
  // value per layer. A broken attention still stops the run far above it.
  constexpr int kDeepLayers = 16;
  const std::vector<float> deepest = models::TensorArchive::open(reference)
                                         .value()
                                         .tensor_f32(fmt::format("encoder_layer_{:02}", kDeepLayers - 1))
                                         .value();
  float largest = 0.0f;
  for (const float v : deepest) largest = std::max(largest, std::fabs(v));
  EXPECT_GT(largest, 100.0f);
  const float deep_limit = kDeepLayers * f16_spacing(largest);
  const Environment deep{{"IPU_SIGLIP_LAYER_COUNT", std::to_string(kDeepLayers)}};
  Environment deep_scores_over_head_dim = deep;
  deep_scores_over_head_dim["IPU_SIM_FAULT"] = "score-scale:head_dim";

  const std::vector<So400mCase> cases = {
      {"the first two encoder layers", {{"IPU_SIGLIP_LAYER_COUNT", "2"}}, "SigLIP verification results", "layer_error",
       "encoder layer max error", {}},
      {"sixteen encoder layers", deep, "SigLIP verification results", "layer_error", "encoder layer max error",
       deep_limit},
      {"sixteen encoder layers with the scores scaled by 1/head_dim", deep_scores_over_head_dim,
       "SigLIP verification results", "layer_error", "encoder layer max error", deep_limit, true},
      {"the pooling head alone", {{"IPU_SIGLIP_MAP_ONLY", ""}}, "SigLIP MAP verification result", "error",
       "MAP max error", {}},
      {"the pooling head with a uniform softmax", {{"IPU_SIGLIP_MAP_ONLY", ""}, {"IPU_SIM_FAULT", "softmax-uniform"}},
       "SigLIP MAP verification result", "error", "MAP max error", {}, true},
  };
  for (const So400mCase& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment = so400m_environment(dir, model, reference);
    environment["IPU_SIGLIP_WEIGHT_STORAGE"] = "f16";
    for (const auto& [name, value] : c.settings) environment[name] = value;
    if (c.limit) environment["IPU_F16_MAX_ERROR"] = fmt::format("{}", *c.limit);
    const ToolRun run = run_vantor(environment);

    const Event* completed = find_event(run.events, "simulated device ran the application to completion");
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->fields.at("tiles"), 1472);
    EXPECT_GT(completed->fields.at("exchange_cycles").get<std::uint64_t>(), 0u);
    const Event* results = find_event(run.events, c.results_event);
    ASSERT_NE(results, nullptr);
    const float limit = c.limit.value_or(kDefaultLimit);
    EXPECT_FLOAT_EQ(results->fields.at("limit").get<float>(), limit);
    const float error = results->fields.at(std::string(c.error_field)).get<float>();
    if (c.fails) {
      EXPECT_EQ(run.process.err, fmt::format("vantor: error: \"{} {} exceeds {}\"\n", c.stop, error, limit));
      expect_stop(run, c.stop);
    } else {
      expect_success(run);
      EXPECT_LE(error, limit);
    }
  }
}

}  // namespace
}  // namespace ipu::runtime::tool::testing
