// A generated model folder with its complete reference archive and the
// reference generator's statistics, in a temporary folder removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipu/models/siglip_generator.hpp"

namespace ipu::models::testing {

// Files are written in order: the model, the pixel archive, then the reference outputs, which read
// both and add statistics.json.
class GeneratedReference {
 public:
  GeneratedReference(const std::string& name, const SiglipVisionConfig& config, std::uint64_t seed = 1)
      : root_(std::filesystem::temp_directory_path() /
              ("vantor-reference-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_);
    auto model = write_siglip_model(folder(), config, seed);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function;
    // construction continues after a failure.
    EXPECT_TRUE(model.has_value()) << model.error().to_string();
    auto pixels = write_reference_archive(archive(), config, seed, 1);
    EXPECT_TRUE(pixels.has_value()) << pixels.error().to_string();
    auto outputs = write_reference_outputs(folder(), archive(), root_ / "statistics.json");
    EXPECT_TRUE(outputs.has_value()) << outputs.error().to_string();
  }
  ~GeneratedReference() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  GeneratedReference(const GeneratedReference&) = delete;
  GeneratedReference& operator=(const GeneratedReference&) = delete;

  std::filesystem::path folder() const { return root_ / "model"; }
  std::filesystem::path archive() const { return root_ / "reference.safetensors"; }
  nlohmann::json statistics() const {
    std::ifstream in(root_ / "statistics.json");
    // With exceptions disabled, a missing or malformed file yields a discarded value instead of
    // throwing.
    return nlohmann::json::parse(in, nullptr, false);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace ipu::models::testing
