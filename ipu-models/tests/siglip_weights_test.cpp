/*
 * Tests `SiglipWeights::open` on model folders generated by `write_siglip_model`. The checks cover
 * reading the config, validating tensor shapes against it, the info events logged, deterministic
 * generation, dtype checks deferred to reads, and the order in which failures are found. The
 * fixture keeps one temporary root, and each test writes into its own named subfolder. `model`
 * writes tensors for one config and then overwrites `config.json` with another, so the mismatch
 * cases can pair any stored shapes with any declared config.
 */
#include "ipu/models/siglip_weights.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ipu/models/siglip_generator.hpp"
#include "ipu/support/testing/events.hpp"

namespace ipu::models {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes so two generated archives can be compared byte for byte.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SiglipWeightsTest : public ::testing::Test {
 protected:
  fs::path root_ = fs::path(::testing::TempDir()) / "siglip_weights_test";
  void SetUp() override { fs::create_directories(root_); }

  // A generated model folder for `tensors_for`, whose config.json then says `config`.
  fs::path model(const std::string& name, const SiglipVisionConfig& tensors_for, const SiglipVisionConfig& config) {
    const fs::path folder = root_ / name;
    // `EXPECT` rather than `ASSERT` is used because this helper returns a value, and gtest's fatal
    // assertions only work in void functions.
    EXPECT_TRUE(write_siglip_model(folder, tensors_for, 7).has_value());
    // `trunc` replaces the `config.json` the generator just wrote with the config under test.
    std::ofstream(folder / "config.json", std::ios::trunc) << siglip_config_json(config);
    return folder;
  }
};

TEST_F(SiglipWeightsTest, OpensAGeneratedTinyModel) {
  const fs::path folder = root_ / "tiny";
  ASSERT_TRUE(write_siglip_model(folder, tiny_siglip_config(), 1).has_value());
  auto weights = SiglipWeights::open(folder);
  ASSERT_TRUE(weights.has_value()) << weights.error().to_string();
  EXPECT_EQ(weights->config(), tiny_siglip_config());
  // The patch grid is image/patch = 16/4 = 4, and the sequence length is 4 × 4 = 16 positions.
  EXPECT_EQ(weights->patch_grid(), 4u);
  EXPECT_EQ(weights->sequence_length(), 16u);
  EXPECT_EQ(weights->layer_name(1, "mlp.fc1.weight").value(), "vision_model.encoder.layers.1.mlp.fc1.weight");
  // Layer indices must be below `num_hidden_layers`, which is 3 here, so index 3 is rejected.
  EXPECT_EQ(weights->layer_name(3, "mlp.fc1.weight").error().to_string(),
            "invalid SigLIP model: encoder layer 3 is outside 0..3");

  const auto fc1 = weights->tensor_f32("vision_model.encoder.layers.2.mlp.fc1.weight").value();
  // The fc1 weight is intermediate × hidden = 100 × 64 values.
  ASSERT_EQ(fc1.size(), 100u * 64u);
  // Weights follow N(0, 1 / fan-in): the spread of a trained linear layer,
  // not a constant or a narrow band.
  double sum = 0, squares = 0;
  // Squares accumulate in double to keep 6400 float additions from losing precision.
  for (float v : fc1) sum += v, squares += double{v} * v;
  // The standard deviation is computed as sqrt(E[x²] − mean²).
  const double mean = sum / fc1.size(), deviation = std::sqrt(squares / fc1.size() - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.01);
  // The fan-in is hidden size 64, so the expected deviation is sqrt(1/64) = 0.125.
  EXPECT_NEAR(deviation, 0.125, 0.01);
  // LayerNorm weights are never zero (nor negative): every norm of the model.
  for (const TensorShape& t : siglip_tensor_shapes(tiny_siglip_config())) {
    // This picks out LayerNorm scale tensors: names containing "norm" and ending in ".weight".
    if (t.name.find("norm") == std::string::npos || !t.name.ends_with(".weight")) continue;
    const std::vector<float> values = weights->tensor_f32(t.name).value();
    for (float v : values) ASSERT_GT(v, 0.0f) << t.name;
  }

  // Every generated name is one the reader checks, and none is missing.
  const auto& entries = weights->archive().index().entries();
  // The archive holds 16 entries outside the encoder layers plus 16 per layer, and the tiny model
  // has 3 layers, giving 64 in all.
  EXPECT_EQ(entries.size(), 16u + 3u * 16u);
  for (const TensorShape& t : siglip_tensor_shapes(tiny_siglip_config())) {
    EXPECT_TRUE(weights->require_shape(t.name, t.shape).has_value()) << t.name;
  }
}

TEST_F(SiglipWeightsTest, OpeningLogsTheWeightIndex) {
  // Captures events at info level and above, one JSON object per line.
  log::testing::EventCapture events("info", log::Format::Json);
  const fs::path folder = root_ / "logged";
  ASSERT_TRUE(write_siglip_model(folder, tiny_siglip_config(), 3).has_value());
  ASSERT_TRUE(SiglipWeights::open(folder).has_value());
  std::vector<std::string> lines = events.lines();
  // A successful open emits exactly one event.
  ASSERT_EQ(lines.size(), 1u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["level"], "INFO");
  EXPECT_EQ(event["target"], "ipu_models");
  EXPECT_EQ(event["fields"], nlohmann::json::parse(R"({"message": "loaded SigLIP vision weight index",
      "image_size": 16, "patch_size": 4, "sequence_length": 16, "hidden_size": 64, "layers": 3, "heads": 2})"));

  // A failed open logs nothing.
  std::ofstream(folder / "config.json", std::ios::trunc) << "{}";
  ASSERT_FALSE(SiglipWeights::open(folder).has_value());
  // The count stays at 1, so the failed open with an empty config logged nothing.
  EXPECT_EQ(events.lines().size(), 1u);

  // A config shaped like a published checkpoint's (no `num_channels`, no
  // `layer_norm_eps`) opens with the model defaults, named in an event before
  // the index event.
  std::ofstream(folder / "config.json", std::ios::trunc)
      << R"({"vision_config": {"hidden_size": 64, "image_size": 16, "intermediate_size": 100,
          "model_type": "siglip_vision_model", "num_attention_heads": 2, "num_hidden_layers": 3, "patch_size": 4}})";
  auto published = SiglipWeights::open(folder);
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  // Opening with the defaults equals the tiny config, so the tiny config itself uses 3 channels
  // and eps 1e-6.
  EXPECT_EQ(published->config(), tiny_siglip_config());
  lines = events.lines();
  // The three lines are the first open's index event, then the defaults event, then this open's
  // index event.
  ASSERT_EQ(lines.size(), 3u);
  const auto defaults = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(defaults["level"], "INFO");
  EXPECT_EQ(defaults["target"], "ipu_models");
  EXPECT_EQ(defaults["fields"]["message"], "using Hugging Face defaults for missing SigLIP vision config keys");
  EXPECT_EQ(defaults["fields"]["num_channels"], 3);
  EXPECT_NEAR(defaults["fields"]["layer_norm_eps"].get<double>(), 1e-6, 1e-12);
  // The fields are the message plus exactly the two keys that were defaulted.
  EXPECT_EQ(defaults["fields"].size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["fields"]["message"], "loaded SigLIP vision weight index");
}

TEST_F(SiglipWeightsTest, GenerationIsDeterministicFromTheSeed) {
  const SiglipVisionConfig c = tiny_siglip_config();
  ASSERT_TRUE(write_siglip_model(root_ / "a", c, 42).has_value());
  ASSERT_TRUE(write_siglip_model(root_ / "b", c, 42).has_value());
  ASSERT_TRUE(write_siglip_model(root_ / "c", c, 43).has_value());
  // The same seed yields identical archive bytes, and a different seed changes them.
  EXPECT_EQ(read_bytes(root_ / "a" / "model.safetensors"), read_bytes(root_ / "b" / "model.safetensors"));
  EXPECT_NE(read_bytes(root_ / "a" / "model.safetensors"), read_bytes(root_ / "c" / "model.safetensors"));

  ASSERT_TRUE(write_reference_archive(root_ / "ref.safetensors", c, 42, 2).has_value());
  auto reference = TensorArchive::open(root_ / "ref.safetensors");
  ASSERT_TRUE(reference.has_value());
  // The shape is batch 2 × channels 3 × 16 × 16 pixels.
  EXPECT_EQ(reference->tensor_shape("pixel_values").value(), (std::vector<std::size_t>{2, 3, 16, 16}));
  const std::vector<float> pixels = reference->tensor_f32("pixel_values").value();
  for (float v : pixels) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
}

// `tensors_for` shapes the stored weights, and `config` is what `config.json` declares. An empty
// `error` means the open must succeed.
struct ValidationCase {
  const char* what;
  SiglipVisionConfig tensors_for;
  SiglipVisionConfig config;
  std::string error;  // empty: opens
};

TEST_F(SiglipWeightsTest, ValidationReportsTheFirstFailure) {
  const SiglipVisionConfig tiny = tiny_siglip_config();
  // Copies the tiny config and applies one edit to it.
  auto with = [&](auto edit) {
    SiglipVisionConfig c = tiny;
    edit(c);
    return c;
  };
  const std::string dims = "invalid SigLIP model: vision dimensions and layer counts must be positive and heads must divide hidden size";
  const auto no_channels = with([](auto& c) { c.num_channels = 0; });
  const auto patch_one = with([](auto& c) { c.patch_size = 1; });
  // A patch side of 2^32 makes P × P overflow 64 bits, while zero channels make the patch
  // projection empty.
  const auto huge_patch = with([](auto& c) {
    c.num_channels = 0;
    c.patch_size = std::size_t{1} << 32;
    c.image_size = std::size_t{1} << 32;
  });
  // An image of 19 with patch 4 gives grid floor(19/4) = 4, so the tiny tensors still fit. Extra
  // layers in the file are ignored, but a missing layer 3 fails on its first tensor. In the
  // overflow case, image 2^33 with patch 1 makes the grid 2^33, whose square 2^66 exceeds 64 bits.
  const ValidationCase cases[] = {
      {"heads do not divide hidden", tiny, with([](auto& c) { c.num_attention_heads = 3; }), dims},
      {"zero image", tiny, with([](auto& c) { c.image_size = 0; }), dims},
      {"zero patch", tiny, with([](auto& c) { c.patch_size = 0; }), dims},
      {"zero hidden", tiny, with([](auto& c) { c.hidden_size = 0; }), dims},
      {"zero layers", tiny, with([](auto& c) { c.num_hidden_layers = 0; }), dims},
      {"zero heads", tiny, with([](auto& c) { c.num_attention_heads = 0; }), dims},
      {"zero channels against a 3-channel patch weight", tiny, no_channels,
       "invalid SigLIP model: vision_model.embeddings.patch_embedding.weight has shape [64, 3, 4, 4], expected [64, 0, 4, 4]"},
      {"zero channels with an empty patch weight", no_channels, no_channels, "invalid SigLIP model: patch projection is empty"},
      {"image not a multiple of the patch drops the remainder", tiny, with([](auto& c) { c.image_size = 19; }), ""},
      {"more layers in the file than configured", tiny, with([](auto& c) { c.num_hidden_layers = 2; }), ""},
      {"fewer layers in the file than configured", tiny, with([](auto& c) { c.num_hidden_layers = 4; }),
       "SafeTensors error: tensor `vision_model.encoder.layers.3.layer_norm1.weight` not found in "},
      {"wider MLP than stored", tiny, with([](auto& c) { c.intermediate_size = 128; }),
       "invalid SigLIP model: vision_model.encoder.layers.0.mlp.fc1.weight has shape [100, 64], expected [128, 64]"},
      {"patch grid squared overflows", patch_one, with([](auto& c) {
         c.patch_size = 1;
         c.image_size = std::size_t{1} << 33;
       }),
       "invalid SigLIP model: patch grid 8589934592 x 8589934592 overflows"},
      // P x P alone passes 64 bits, but with no channels the projection is
      // empty, not an overflow.
      {"zero channels with a patch side of 2^32", huge_patch, huge_patch,
       "invalid SigLIP model: patch projection is empty"},
  };
  // Each case gets its own numbered folder, so no case reuses another's files.
  int n = 0;
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = model("validation_" + std::to_string(n++), c.tensors_for, c.config);
    auto weights = SiglipWeights::open(folder);
    if (c.error.empty()) {
      EXPECT_TRUE(weights.has_value()) << weights.error().to_string();
    } else {
      ASSERT_FALSE(weights.has_value());
      // Only the prefix is compared, so a message ending in a file path still matches.
      EXPECT_EQ(weights.error().to_string().substr(0, c.error.size()), c.error);
    }
  }
  // This pins the length of the dimensions message's detail at 85 characters.
  EXPECT_EQ(dims.size() - std::string("invalid SigLIP model: ").size(), 85u);
}

TEST_F(SiglipWeightsTest, StoredTypeIsCheckedOnReadNotAtOpen) {
  // The tiny model with its post LayerNorm weight stored as F16.
  const fs::path folder = root_ / "f16";
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << siglip_config_json(tiny_siglip_config());
  std::vector<TensorSource> tensors;
  for (const TensorShape& t : siglip_tensor_shapes(tiny_siglip_config())) {
    // Only the post LayerNorm weight is declared F16; every other tensor stays F32.
    const bool half = t.name == "vision_model.post_layernorm.weight";
    tensors.push_back({t.name, half ? SafeTensorsDtype::F16 : SafeTensorsDtype::F32, t.shape,
                       [](std::span<std::byte> out) { std::memset(out.data(), 0, out.size()); }});
  }
  ASSERT_TRUE(write_safetensors(folder / "model.safetensors", tensors).has_value());
  auto weights = SiglipWeights::open(folder);
  ASSERT_TRUE(weights.has_value()) << weights.error().to_string();
  // Open succeeded with the F16 tensor present, so the dtype is checked only when the tensor is
  // read as F32.
  EXPECT_EQ(weights->tensor_f32("vision_model.post_layernorm.weight").error().to_string(),
            "invalid SigLIP model: vision_model.post_layernorm.weight has F16 data, expected F32");
}

TEST_F(SiglipWeightsTest, FailuresFollowTheOrderOfTheSteps) {
  const fs::path folder = root_ / "order";
  fs::create_directories(folder);
  // Neither file: the configuration is reported first.
  EXPECT_EQ(SiglipWeights::open(folder).error().kind(), ModelError::Kind::Io);
  // A bad configuration is reported before the missing weights.
  std::ofstream(folder / "config.json") << "{\"vision_config\": []}";
  // An empty array as `vision_config` is a parse error, reported before the absent weights are
  // noticed.
  EXPECT_EQ(SiglipWeights::open(folder).error().kind(), ModelError::Kind::Json);
  std::ofstream(folder / "config.json", std::ios::trunc) << siglip_config_json(tiny_siglip_config());
  auto missing = SiglipWeights::open(folder);
  EXPECT_EQ(missing.error().kind(), ModelError::Kind::Io);
  // With a valid config, the missing weights give an `Io` error that names `model.safetensors`.
  EXPECT_NE(missing.error().to_string().find("model.safetensors"), std::string::npos);
}

}  // namespace
}  // namespace ipu::models
