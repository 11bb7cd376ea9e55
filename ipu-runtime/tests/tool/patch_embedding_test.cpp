// The start of the encoder graph: its sizes and their limits, the patch
// matrix read from the reference image, the patch bias with the position
// embedding, and the patch embedding's refusal of a too-short image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder_graph_fixture.hpp"
#include "ipu/runtime/tool/patch_embedding.hpp"
#include "tool_test_util.hpp"

namespace ipu::runtime::tool {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::BlockPlacement;
using compiler::Schedule;
using testing::iota;

// The generator's tiny model with patch 14, as so400m has it: 3 x 14 x 14 =
// 588 patch values, padded to 640; image 56, so 16 patches.
models::SiglipVisionConfig patch14_config() {
  models::SiglipVisionConfig c = models::tiny_siglip_config();
  c.image_size = 56;
  c.patch_size = 14;
  c.num_hidden_layers = 1;
  return c;
}

const models::SiglipWeights& patch14_weights() {
  static const auto model = std::make_unique<runtime::testing::GeneratedModel>(patch14_config(), "siglip-patch14");
  return model->weights();
}

TEST(EncoderSizes, SizesAndLimits) {
  struct Case {
    const char* what;
    const models::SiglipWeights* weights;
    const char* batch;  // IPU_SIGLIP_BATCH_SIZE, or null
    EncoderSizes expected;
    const char* error;  // or null
  };
  const auto& tiny = runtime::testing::tiny_weights();
  const Case cases[] = {
      {"tiny", &tiny, nullptr, {16, 1, 16, 64, 64, 48}, nullptr},
      {"tiny, two images", &tiny, "2", {16, 2, 32, 64, 64, 48}, nullptr},
      {"patch 14: 588 values padded to 640", &patch14_weights(), nullptr, {16, 1, 16, 64, 640, 588}, nullptr},
      {"batch beyond 16 bits", &tiny, "70000", {}, "SigLIP batch size exceeds u16"},
      {"4096 tiny images are 65536 rows", &tiny, "4096", {}, "SigLIP flattened row count exceeds u16"},
      {"4095 tiny images still fit", &tiny, "4095", {16, 4095, 65520, 64, 64, 48}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapEnv env;
    if (c.batch != nullptr) env.set("IPU_SIGLIP_BATCH_SIZE", c.batch);
    const auto sizes = encoder_sizes(*c.weights, env);
    if (c.error != nullptr) {
      ASSERT_FALSE(sizes.has_value());
      EXPECT_EQ(sizes.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(sizes.has_value()) << sizes.error().to_string();
      EXPECT_EQ(*sizes, c.expected);
    }
  }
}

TEST(PatchMatrixSource, ReadsEachPatchPixelOfTheReferenceImage) {
  // Pixel i holds the value i, so each element shows which pixel it read.
  const std::vector<float> pixels = iota(3 * 18 * 18);
  models::SiglipVisionConfig uneven = models::tiny_siglip_config();
  uneven.image_size = 18;  // 4 patches of 4 per side; the last 2 pixels of each row and column are dropped
  struct Case {
    const char* what;
    const models::SiglipVisionConfig config;
    std::uint16_t row;
    std::uint16_t column;
    float pixel;
  };
  const models::SiglipVisionConfig tiny = models::tiny_siglip_config();
  const Case cases[] = {
      // Patch 5 is (1, 1); column 17 is channel 1, (dy, dx) = (0, 1):
      // 256 + (4 + 0) x 16 + (4 + 1).
      {"row 5, column 17", tiny, 5, 17, 325.0f},
      {"first element", tiny, 0, 0, 0.0f},
      {"last patch value: last pixel of the image", tiny, 15, 47, 767.0f},
      {"second image of a batch: the same patch", tiny, 5 + 16, 17, 325.0f},
      {"padding column 48", tiny, 5, 48, 0.0f},
      {"padding column 63", tiny, 15, 63, 0.0f},
      // Rows of the image are 18 pixels long although patches cover 16.
      {"uneven image, patch 15, channel 0, (3, 3)", uneven, 15, 15, 15.0f * 18 + 15},
      {"uneven image, patch 1, channel 2, (0, 0)", uneven, 1, 32, 2.0f * 324 + 4},
  };
  for (const Case& c : cases) {
    const auto source = PatchMatrixSource::over(pixels, c.config);
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    EXPECT_EQ((*source)(c.row, c.column), c.pixel) << c.what;
  }
}

TEST(PatchMatrixSource, NeedsOneWholeImage) {
  const models::SiglipVisionConfig tiny = models::tiny_siglip_config();
  for (const std::size_t n : {std::size_t{768}, std::size_t{768 + 1}, std::size_t{2 * 768}}) {
    EXPECT_TRUE(PatchMatrixSource::over(iota(n), tiny).has_value()) << n;
  }
  for (const std::size_t n : {std::size_t{0}, std::size_t{767}}) {
    const auto source = PatchMatrixSource::over(iota(n), tiny);
    ASSERT_FALSE(source.has_value()) << n;
    EXPECT_EQ(source.error().to_string(),
              "reference tensor pixel_values holds " + std::to_string(n) +
                  " values, fewer than the 768 of one image (3 channels of 16x16 pixels)");
  }
}

TEST(PositionBiasSource, AddsThePatchBiasToThePositionOfEachImage) {
  // Two positions of three columns.
  const std::vector<float> position{1, 2, 3, 10, 20, 30};
  const std::vector<float> bias{0.5f, 0.25f, -1};
  const PositionBiasSource source(position, bias, 2, 3);
  EXPECT_EQ(source(0, 0), 1.5f);
  EXPECT_EQ(source(1, 2), 29.0f);
  // Rows 2 and 3 are the second image's positions 0 and 1.
  EXPECT_EQ(source(2, 1), source(0, 1));
  EXPECT_EQ(source(3, 2), source(1, 2));
}

TEST(AppendPatchPositionBias, AddsABiasBlockInPlaceOnEachOutputTile) {
  Schedule schedule;
  schedule.tiles = 8;
  schedule.phases.resize(3);  // the GEMM's phases
  // Tile 3: an output block at 0x90000 and something live in phase 1 at the
  // bottom of the window; tile 5: one output block, nothing else.
  const BlockPlacement a{40, 0x90000, 3, 0, 0, 0, 16, 0, 64};
  const BlockPlacement b{41, 0x90800, 3, 0, 1, 0, 16, 64, 64};
  const BlockPlacement c{12, 0x88000, 5, 1, 0, 16, 12, 0, 64};
  schedule.allocations = {
      {AllocationKind::home(), a.tensor, 0, compiler::kOpenEnd, a.address, 2048, 3},
      {AllocationKind::home(), b.tensor, 0, compiler::kOpenEnd, b.address, 2048, 3},
      {AllocationKind::home(), c.tensor, 0, compiler::kOpenEnd, c.address, 1536, 5},
      {AllocationKind::home(), 7, 1, 2, 0x88000, 0x14, 3},
  };
  const std::vector<BlockPlacement> outputs{a, b, c};
  const auto bias = append_patch_position_bias(schedule, outputs);
  ASSERT_TRUE(bias.has_value()) << bias.error().to_string();

  // New ids above every allocated one; the lowest free 8-aligned address on
  // the tile over the phases so far, after the earlier bias blocks.
  ASSERT_EQ(bias->size(), 3u);
  EXPECT_EQ((*bias)[0], (BlockPlacement{42, 0x88018, 3, 0, 0, 0, 16, 0, 64}));
  EXPECT_EQ((*bias)[1], (BlockPlacement{43, 0x88818, 3, 0, 1, 0, 16, 64, 64}));
  EXPECT_EQ((*bias)[2], (BlockPlacement{44, 0x88600, 5, 1, 0, 16, 12, 0, 64}));
  ASSERT_EQ(schedule.allocations.size(), 7u);
  EXPECT_EQ(schedule.allocations[4], (Allocation{AllocationKind::home(), 42, 0, 3, 0x88018, 2048, 3}));
  EXPECT_EQ(schedule.allocations[6], (Allocation{AllocationKind::home(), 44, 0, 3, 0x88600, 1536, 5}));

  ASSERT_EQ(schedule.phases.size(), 4u);
  const compiler::ComputePhase* phase = schedule.phases[3].compute();
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->operation_id, 3u);
  ASSERT_EQ(phase->commands.size(), 3u);
  // 16 x 64 halves are 512 words: 85 per worker, 2 left over.
  compiler::KernelCommand expected;
  expected.inputs = {40, 42};
  expected.args = {512, 85, 2};
  expected.key = {{16, 64}, "add_f16", "patch-position-bias"};
  expected.alignment = 4;
  expected.worker_count = 6;
  expected.output = 40;
  expected.metadata = {{"label", "patch bias and learned position"}, {"row_start", "0"}, {"column_start", "0"}};
  expected.tile = 3;
  EXPECT_EQ(phase->commands[0], expected);
  // 12 x 64 halves: 384 words, 64 per worker, none left.
  EXPECT_EQ(phase->commands[2].args, (std::vector<std::uint32_t>{384, 64, 0}));
  EXPECT_EQ(phase->commands[2].inputs, (std::vector<compiler::TensorId>{12, 44}));
  EXPECT_EQ(phase->commands[2].metadata.at("row_start"), "16");
}

TEST(AppendPatchEmbedding, ATooShortImagePushesNothing) {
  const auto& weights = runtime::testing::tiny_weights();
  elf::test::TempDir dir;
  const EncoderSizes sizes = encoder_sizes(weights, MapEnv{}).value();
  struct Case {
    std::size_t pixels;
    bool accepted;
  };
  for (const Case c : {Case{767, false}, Case{768, true}, Case{1000, true}}) {
    SCOPED_TRACE(c.pixels);
    const std::filesystem::path file = dir / ("reference-" + std::to_string(c.pixels) + ".safetensors");
    testing::write_archive(file, {{"pixel_values", {c.pixels}, iota(c.pixels)}});
    const models::TensorArchive reference = models::TensorArchive::open(file).value();
    HostTensorSet host;
    const auto embedding = append_patch_embedding(weights, reference, sizes, 16, host);
    if (c.accepted) {
      ASSERT_TRUE(embedding.has_value()) << embedding.error().to_string();
      EXPECT_EQ(tool::testing::names_of(host.input_bindings()), (std::vector<std::string>{"patches"}));
      EXPECT_EQ(tool::testing::names_of(host.constant_bindings()),
                (std::vector<std::string>{"patch_weight", "position_bias"}));
      EXPECT_EQ(host.input_bytes().size(), 16u * 64u * 2u);
    } else {
      ASSERT_FALSE(embedding.has_value());
      EXPECT_NE(embedding.error().to_string().find("pixel_values holds 767 values, fewer than the 768"),
                std::string::npos)
          << embedding.error().to_string();
      EXPECT_TRUE(host.input_bindings().empty());
      EXPECT_TRUE(host.constant_bindings().empty());
    }
  }
}

}  // namespace
}  // namespace ipu::runtime::tool
