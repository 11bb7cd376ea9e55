// The complete reference archive of a generated model: every tensor the
// checker verifies, under its name and shape, readable by the project's own
// archive reader; and the statistics that make the generated weights useful
// to a numeric check (peaked attention whose faults move the outputs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipu/models/siglip_generator.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "reference_outputs_fixture.hpp"

namespace ipu::models {
namespace {

TEST(ReferenceOutputsTest, TinyArchiveHoldsEveryVerifiedTensor) {
  const testing::GeneratedReference generated("tiny", tiny_siglip_config());
  auto archive = TensorArchive::open(generated.archive());
  ASSERT_TRUE(archive.has_value()) << archive.error().to_string();

  const std::vector<std::pair<std::string, std::vector<std::size_t>>> expected = {
      {"pixel_values", {1, 3, 16, 16}},          {"encoder_layer_00", {1, 16, 64}},
      {"encoder_layer_01", {1, 16, 64}},         {"encoder_layer_02", {1, 16, 64}},
      {"encoder_layer_00_norm2", {1, 16, 64}},   {"encoder_layer_00_mlp_gelu", {1, 16, 100}},
      {"post_layernorm", {1, 16, 64}},           {"pooler_output", {1, 64}},
  };
  EXPECT_EQ(archive->index().entries().size(), expected.size());
  for (const auto& [name, shape] : expected) {
    EXPECT_EQ(archive->tensor_shape(name).value(), shape) << name;
    EXPECT_TRUE(archive->tensor_f32(name).has_value()) << name;
  }
  // The image is the one the generator wrote: completing the archive keeps it.
  const std::filesystem::path pixels_only = generated.folder() / "pixels.safetensors";
  ASSERT_TRUE(write_reference_archive(pixels_only, tiny_siglip_config(), 1, 1).has_value());
  EXPECT_EQ(archive->tensor_f32("pixel_values").value(),
            TensorArchive::open(pixels_only).value().tensor_f32("pixel_values").value());
}

TEST(ReferenceOutputsTest, TinyAttentionIsPeakedAndItsFaultsShow) {
  const testing::GeneratedReference generated("tiny-stats", tiny_siglip_config());
  const nlohmann::json stats = generated.statistics();
  ASSERT_EQ(stats["layers"].size(), 3u);
  for (const auto& layer : stats["layers"]) {
    EXPECT_LT(layer["attention_entropy_ratio"].get<double>(), 0.6) << layer.dump();
  }
  EXPECT_LT(stats["head"]["attention_entropy_ratio"].get<double>(), 0.6);
  // Each attention fault moves the pooled output far below the checker's
  // 0.995 cosine.
  for (const char* fault : {"uniform_attention", "scores_scaled_by_inverse_head_dim", "head_query_key_swapped"}) {
    EXPECT_LT(stats[fault]["pooler_output_cosine"].get<double>(), 0.9) << fault;
  }
}

TEST(ReferenceOutputsTest, GeneratorFailureLeavesTheArchiveAlone) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vantor-reference-failure-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  const std::filesystem::path archive = root / "reference.safetensors";
  ASSERT_TRUE(write_reference_archive(archive, tiny_siglip_config(), 1, 1).has_value());
  std::ifstream before_file(archive, std::ios::binary);
  const std::string before{std::istreambuf_iterator<char>(before_file), {}};
  // No model folder there: the generator fails, naming the missing file.
  auto completed = write_reference_outputs(root / "no-model", archive);
  ASSERT_FALSE(completed.has_value());
  EXPECT_NE(completed.error().to_string().find("failed with exit status 1"), std::string::npos)
      << completed.error().to_string();
  std::ifstream after_file(archive, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after_file), {}), before);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ipu::models
