// GEMMs built by the real planners on small shapes, run through the kernel
// models and compared with a plain float product: every data type (FP16,
// FP16 with FP8 weights, native FP8 with block scales) with its bias, from
// A16 row shards that match the row blocks (copied or quantised whole) and
// that do not (reblocked), the plain blocked plan over several waves with
// two store pieces per block, and the MLP chain through GeLU into a GEMM
// that reads distributed A16 blocks.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>

#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/kernel_models/kernels.hpp"
#include "gemm_fixture.hpp"
#include "model_fixture.hpp"

namespace ipu::kernel_models {
namespace {

using compiler::BlockedGemmSpec;
using compiler::GemmDataType;
using compiler::GemmKind;
using runtime::SiglipLinearPrecision;
using testing::Graph;
using testing::Matrix;

// What an FP8 byte of x * 2^-scale gives back.
float through_f143(float x, int scale) {
  return f143_to_f32(runtime::f32_to_f143(x * std::ldexp(1.0f, -scale))) * std::ldexp(1.0f, scale);
}

// The weight as the device holds it: each block quantised with its own scale.
Matrix quantised_weight(const Matrix& w, const std::vector<compiler::BlockPlacement>& blocks) {
  auto source = testing::source_of(w);
  const std::vector<std::int8_t> scales = runtime::gemm_weight_block_scales(std::span(blocks), source);
  Matrix q = w;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (unsigned r = 0; r < blocks[b].rows; ++r)
      for (unsigned c = 0; c < blocks[b].columns; ++c) {
        float& v = q.at(blocks[b].row_start + r, blocks[b].column_start + c);
        v = through_f143(v, scales[b]);
      }
  return q;
}

// The tests' GEMM spec with its own block sizes and profile metadata.
BlockedGemmSpec spec_for(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t column_block,
                         std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type) {
  BlockedGemmSpec spec = compiler::testing::gemm_spec(rows, inner, columns, row_block, tiles, type);
  spec.column_block = column_block;
  spec.inner_block = inner_block;
  spec.profile_metadata = true;
  return spec;
}

// Tolerance of an element: FP16 rounding of each inner block's partial sum
// and of the result, on the scale of the products' magnitudes.
auto gemm_tolerance(const Matrix& magnitudes, const Matrix& bias, std::size_t inner_blocks) {
  return [&magnitudes, &bias, inner_blocks](std::size_t i) {
    const float scale = magnitudes.values[i] + std::fabs(bias.values[i % bias.columns]);
    return std::ldexp(scale, -10) * static_cast<float>(inner_blocks + 2) + 1e-6f;
  };
}

struct A16GemmCase {
  const char* what;
  SiglipLinearPrecision precision;
  std::uint16_t shard_rows;  // 12 = the row block: copied or quantised whole; 8: reblocked
};

TEST(GemmModelsTest, A16InputGemmsOfEveryDataTypeMatchAFloatProduct) {
  const A16GemmCase cases[] = {
      {"FP16, whole row blocks", SiglipLinearPrecision::f16(), 12},
      {"FP16, reblocked rows", SiglipLinearPrecision::f16(), 8},
      {"FP8 weights expanded, whole row blocks", SiglipLinearPrecision::f143_expanded(), 12},
      {"FP8 weights expanded, reblocked rows", SiglipLinearPrecision::f143_expanded(), 8},
      {"native FP8, quantised whole", SiglipLinearPrecision::f143_native(-5), 12},
      {"native FP8, quantised while reblocked", SiglipLinearPrecision::f143_native(-5), 8},
  };
  for (const A16GemmCase& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g(16);
    const Matrix x = testing::random_matrix(24, 64, 1);
    const Matrix w = testing::random_matrix(64, 128, 2, 0.125f);
    const Matrix bias = testing::random_matrix(1, 128, 3);
    const auto shards = g.host_matrix("x", x, c.shard_rows);
    const GemmDataType type = c.precision.gemm_data_type(std::span<const float>(w.values));
    const std::uint64_t first_phase = g.schedule.phases.size();
    auto gemm = compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        g.schedule, shards, spec_for(24, 64, 128, 64, 32, 12, 16, type), g.policy);
    ASSERT_TRUE(gemm.has_value()) << gemm.error().to_string();
    auto pushed = runtime::push_gemm_weight(g.schedule, g.host, "w", 64, 128, gemm->right_blocks, type, first_phase,
                                            testing::source_of(w));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
    auto bias_rows = compiler::append_bias_f16_c16_in_arenas(g.schedule, gemm->output_blocks, g.policy.resident);
    ASSERT_TRUE(bias_rows.has_value()) << bias_rows.error().to_string();
    g.host_blocks("b", *bias_rows, 7, bias);

    ScheduleExecutor executor = g.run();
    const Matrix y = Graph::read_blocks(executor, gemm->output_blocks, 7, 24, 128);

    Matrix xq = x;
    if (type.kind == GemmKind::F8)
      for (float& v : xq.values) v = through_f143(v, type.activation_scale);
    const Matrix wq = type.kind == GemmKind::F16 ? w : quantised_weight(w, gemm->right_blocks);
    Matrix expected = testing::product(xq, wq);
    for (std::size_t i = 0; i < expected.values.size(); ++i) expected.values[i] += bias.values[i % 128];
    const Matrix magnitudes = testing::magnitude_product(xq, wq);
    testing::expect_close(y, expected, gemm_tolerance(magnitudes, bias, 2), c.what);
  }
}

TEST(GemmModelsTest, PlainPlanOverSeveralWavesWithTwoStorePieces) {
  // 130 rows in two row blocks of 65 and 128-column output blocks: each
  // accumulator (65 x 256 bytes) leaves in two pieces; four output blocks on
  // three tiles take two waves; two inner blocks accumulate.
  Graph g(3);
  const Matrix x = testing::random_matrix(130, 64, 4);
  const Matrix w = testing::random_matrix(64, 256, 5, 0.125f);
  auto plan = compiler::plan_blocked_gemm(spec_for(130, 64, 256, 128, 32, 65, 3, GemmDataType::f16()));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  g.schedule = std::move(plan->schedule);
  g.host_blocks("x", plan->left_blocks, 1, x);
  g.host_blocks("w", plan->right_blocks, 4, w);
  ScheduleExecutor executor = g.run();
  const Matrix y = Graph::read_blocks(executor, plan->output_blocks, 7, 130, 256);
  const Matrix no_bias{1, 256, std::vector<float>(256, 0.0f)};
  testing::expect_close(y, testing::product(x, w), gemm_tolerance(testing::magnitude_product(x, w), no_bias, 2),
                        "plain plan");
}

TEST(GemmModelsTest, MlpThroughGeluIntoADistributedA16Gemm) {
  Graph g(16);
  const Matrix x = testing::random_matrix(24, 64, 6);
  const Matrix up = testing::random_matrix(64, 128, 7, 0.125f), up_bias = testing::random_matrix(1, 128, 8, 0.5f);
  const Matrix down = testing::random_matrix(128, 64, 9, 0.1f), down_bias = testing::random_matrix(1, 64, 10, 0.5f);
  const auto shards = g.host_matrix("x", x, 12);

  auto up_gemm = compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      g.schedule, shards, spec_for(24, 64, 128, 64, 64, 12, 16, GemmDataType::f16()), g.policy);
  ASSERT_TRUE(up_gemm.has_value()) << up_gemm.error().to_string();
  g.host_blocks("up", up_gemm->right_blocks, 4, up);
  auto up_bias_rows = compiler::append_bias_f16_c16_in_arenas(g.schedule, up_gemm->output_blocks, g.policy.resident);
  ASSERT_TRUE(up_bias_rows.has_value());
  g.host_blocks("up_bias", *up_bias_rows, 7, up_bias);
  auto gelu = compiler::append_c16_to_a16_blocks_gelu_f16_in_arenas(g.schedule, up_gemm->output_blocks,
                                                                     g.policy.transient);
  ASSERT_TRUE(gelu.has_value()) << gelu.error().to_string();
  // One row block of 24 rows over GeLU blocks of 12: every left block is
  // reblocked from two sources.
  auto down_gemm = compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      g.schedule, *gelu, spec_for(24, 128, 64, 64, 64, 24, 16, GemmDataType::f16()), g.policy);
  ASSERT_TRUE(down_gemm.has_value()) << down_gemm.error().to_string();
  g.host_blocks("down", down_gemm->right_blocks, 4, down);
  auto down_bias_rows =
      compiler::append_bias_f16_c16_in_arenas(g.schedule, down_gemm->output_blocks, g.policy.resident);
  ASSERT_TRUE(down_bias_rows.has_value());
  g.host_blocks("down_bias", *down_bias_rows, 7, down_bias);

  ScheduleExecutor executor = g.run();

  Matrix hidden = testing::product(x, up);
  for (std::size_t i = 0; i < hidden.values.size(); ++i) hidden.values[i] += up_bias.values[i % 128];
  Matrix expected_gelu = hidden;
  for (float& v : expected_gelu.values) v = testing::gelu_tanh(v);
  const Matrix actual_gelu = Graph::read_blocks(executor, *gelu, 1, 24, 128);
  const Matrix magnitudes = testing::magnitude_product(x, up);
  testing::expect_close(actual_gelu, expected_gelu, gemm_tolerance(magnitudes, up_bias, 1), "GeLU output");

  // The down projection of what the GeLU stored.
  Matrix expected = testing::product(actual_gelu, down);
  for (std::size_t i = 0; i < expected.values.size(); ++i) expected.values[i] += down_bias.values[i % 64];
  const Matrix y = Graph::read_blocks(executor, down_gemm->output_blocks, 7, 24, 64);
  testing::expect_close(y, expected, gemm_tolerance(testing::magnitude_product(actual_gelu, down), down_bias, 2),
                        "down projection");
}

TEST(GemmModelsTest, ResultsDoNotDependOnTheThreadCount) {
  auto run_with = [](std::size_t threads) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Graph g(16);
    const Matrix x = testing::random_matrix(24, 64, 11);
    const auto shards = g.host_matrix("x", x, 8);
    auto gemm = compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        g.schedule, shards, spec_for(24, 64, 128, 64, 32, 12, 16, GemmDataType::f16()), g.policy);
    g.host_blocks("w", gemm->right_blocks, 4, testing::random_matrix(64, 128, 12));
    ScheduleExecutor executor = g.run();
    std::vector<std::uint8_t> all;
    for (std::uint16_t t = 0; t < executor.tiles(); ++t) {
      const std::vector<std::uint8_t> bytes = executor.read(t, TileMemory::kBase, TileMemory::kSize).value();
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  };
  EXPECT_TRUE(run_with(1) == run_with(8));
}

}  // namespace
}  // namespace ipu::kernel_models
