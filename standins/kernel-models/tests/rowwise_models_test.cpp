// The row-wise operations and layout transitions built by the real
// planners, run through the kernel models: LayerNorm plain and fused with a
// residual, the residual add across tiles, and the C16-to-A16 transitions
// and A16 reblocking, which move values without arithmetic and so must
// reproduce them exactly.
#include <gtest/gtest.h>

#include <cmath>

#include "ipu/compiler/rowwise.hpp"
#include "model_fixture.hpp"

namespace ipu::kernel_models {
namespace {

using testing::Graph;
using testing::Matrix;

// LayerNorm in double of each row, with the epsilon the kernels get.
Matrix layer_norm(const Matrix& x, const Matrix& scale, const Matrix& bias, float epsilon) {
  Matrix y = x;
  // The epsilon is passed through layer_norm_fixed_point_epsilon and scaled by 2^-30, so the
  // reference uses the rounded value the kernels receive rather than 1e-6 itself.
  const double eps = compiler::layer_norm_fixed_point_epsilon(epsilon) * 0x1p-30;
  for (std::size_t r = 0; r < x.rows; ++r) {
    // Accumulated in double; the variance divides by the column count, not by columns - 1.
    double mean = 0, variance = 0;
    for (std::size_t j = 0; j < x.columns; ++j) mean += x.at(r, j);
    mean /= static_cast<double>(x.columns);
    for (std::size_t j = 0; j < x.columns; ++j) variance += (x.at(r, j) - mean) * (x.at(r, j) - mean);
    variance /= static_cast<double>(x.columns);
    for (std::size_t j = 0; j < x.columns; ++j)
      y.at(r, j) = static_cast<float>((x.at(r, j) - mean) / std::sqrt(variance + eps) * scale.at(0, j) + bias.at(0, j));
  }
  return y;
}

// Half an FP16 step of the expected value, with room for FP32 arithmetic.
auto f16_tolerance(const Matrix& expected) {
  // Captures expected by reference, so the matrix must outlive the returned lambda. An expected
  // value of 4.0 allows 4 · 2^-10 + 1e-4 ≈ 0.0040.
  return [&expected](std::size_t i) { return std::ldexp(std::fabs(expected.values[i]), -10) + 1e-4f; };
}

TEST(RowwiseModelsTest, LayerNormPlainAndFusedWithItsResidual) {
  // Both paths share the setup; SCOPED_TRACE tags failures with the path that produced them.
  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "fused" : "plain");
    Graph g(16);
    Matrix x = testing::random_matrix(24, 64, 1, 3.0f);
    // Adding r to row r separates the row means, and the round trip through FP16 keeps every input
    // exactly representable.
    for (std::size_t r = 0; r < 24; ++r)  // rows with their own mean
      for (std::size_t j = 0; j < 64; ++j) x.at(r, j) = f16_to_f32(f32_to_f16(x.at(r, j) + static_cast<float>(r)));
    const Matrix residual = testing::random_matrix(24, 64, 2);
    Matrix scale = testing::random_matrix(1, 64, 3, 0.3f), bias = testing::random_matrix(1, 64, 4);
    // The scale is moved near 1 and rounded to FP16, so the reference uses the same values the
    // kernels can hold.
    for (float& v : scale.values) v = f16_to_f32(f32_to_f16(1.0f + v));
    const auto input = g.host_matrix("x", x, 8);
    // Only the fused path gets residual shards, colocated with the input; the plain path passes an
    // empty list.
    const std::vector<compiler::RowShardPlacement> residual_shards =
        fused ? g.colocated_shards("residual", residual, input) : std::vector<compiler::RowShardPlacement>{};
    // Counted before the norm is appended, so allocations from this index onward are the ones the
    // norm adds; the push receives it as resident_from.
    const std::size_t resident_from = g.schedule.allocations.size();
    const compiler::AffineLayerNormConfig config{0x88000, 0xE8000, 1e-6f};
    auto norm = fused ? compiler::append_add_affine_layer_norm_f16_with_memory_policy(g.schedule, input,
                                                                                      residual_shards, config, g.policy)
                      : compiler::append_affine_layer_norm_f16_with_memory_policy(g.schedule, input, config, g.policy);
    ASSERT_TRUE(norm.has_value()) << norm.error().to_string();
    auto pushed = runtime::push_named_layer_norm_affine(g.schedule, g.host, "ln", 64, norm->affine_shards,
                                                        scale.values, bias.values, resident_from);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
    ScheduleExecutor executor = g.run();

    // In plain mode sum stays x, so one reference call covers both paths.
    Matrix sum = x;
    if (fused) {
      for (std::size_t i = 0; i < sum.values.size(); ++i)
        sum.values[i] = f16_to_f32(f32_to_f16(x.values[i] + residual.values[i]));
      // The residual stream the next add reads is the stored sum.
      const Matrix stored = Graph::read_shards(executor, input, 24, 64);
      // Zero tolerance: the stored residual must equal the FP16-rounded sum bit for bit.
      testing::expect_close(stored, sum, [](std::size_t) { return 0.0f; }, "residual sum kept in place");
    }
    const Matrix expected = layer_norm(sum, scale, bias, 1e-6f);
    const Matrix y = Graph::read_shards(executor, norm->output_shards, 24, 64);
    testing::expect_close(y, expected, f16_tolerance(expected), "normalised rows");
  }
}

TEST(RowwiseModelsTest, ResidualAddAcrossTiles) {
  Graph g(16);
  const Matrix a = testing::random_matrix(36, 32, 5), b = testing::random_matrix(36, 32, 6);
  const auto destination = g.host_matrix("a", a, 12);
  const auto source = g.host_matrix("b", b, 12);
  bool remote = false;
  // Pairs shards by index and looks for any pair on different tiles, so the add has to move data
  // between tiles.
  for (std::size_t i = 0; i < destination.size(); ++i) remote |= destination[i].tile != source[i].tile;
  ASSERT_TRUE(remote) << "the fixture should move some shard";
  // The result replaces destination, which is why it is read back from destination.
  auto added = compiler::append_add_f16_row_shards_in_place(g.schedule, destination, source);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ScheduleExecutor executor = g.run();
  Matrix expected = a;
  // The reference sums in float without FP16 rounding; f16_tolerance covers the rounding of the
  // result.
  for (std::size_t i = 0; i < expected.values.size(); ++i) expected.values[i] += b.values[i];
  const Matrix y = Graph::read_shards(executor, destination, 36, 32);
  testing::expect_close(y, expected, f16_tolerance(expected), "sum");
}

struct TransitionCase {
  const char* what;
  int kind;  // 0 same rows, 1 C16 reblocked, 2 A16 reblocked
  std::uint16_t shard_rows;
};

TEST(RowwiseModelsTest, TransitionsAndReblockingMoveValuesExactly) {
  const TransitionCase cases[] = {
      {"C16 blocks to shards of their own rows", 0, 16},
      {"C16 blocks reblocked to 24-row shards", 1, 24},
      {"C16 blocks reblocked to uneven shards", 1, 10},
      {"A16 shards reblocked to 24 rows", 2, 24},
      {"A16 shards reblocked to uneven shards", 2, 10},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g(16);
    const Matrix m = testing::random_matrix(48, 128, 7);
    Result<std::vector<compiler::RowShardPlacement>, compiler::CompileError> shards =
        std::vector<compiler::RowShardPlacement>{};
    // Kind 2 starts from row shards already in memory; kinds 0 and 1 start from C16 blocks of the
    // same matrix.
    if (c.kind == 2) {
      const auto input = g.host_matrix("m", m, 16);
      shards = compiler::append_a16_to_a16_row_shards_reblocked_in_arenas(g.schedule, input, c.shard_rows,
                                                                         g.policy.transient);
    } else {
      const auto blocks = g.c16_blocks("m", m, 16, 64);
      shards = c.kind == 0 ? compiler::append_c16_to_a16_row_shards(g.schedule, blocks,
                                                                    compiler::RowShardWindow{0x88000, 0xE8000, 128})
                           : compiler::append_c16_to_a16_row_shards_reblocked_in_arenas(
                                 g.schedule, blocks, 128, c.shard_rows, g.policy.transient);
    }
    ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
    ScheduleExecutor executor = g.run();
    const Matrix y = Graph::read_shards(executor, *shards, 48, 128);
    // Zero tolerance, because these paths only move values and must reproduce them exactly.
    testing::expect_close(y, m, [](std::size_t) { return 0.0f; }, c.what);
  }
}

}  // namespace
}  // namespace ipu::kernel_models
