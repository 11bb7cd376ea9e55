// The fast weight paths against the plain ones: column runs copied straight
// from the checkpoint against element-by-element reads, blocks encoded in
// parallel against one thread, scales found while encoding against the scale
// pass, and bytes written straight into the host tensor set.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ipu/compiler/gemm.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "test_values.hpp"

namespace ipu::runtime {
namespace {

using compiler::GemmKind;
using testing::kInf;
using testing::kNaN;

// outputs x inputs values of mixed magnitudes with the awkward ones sprinkled
// in: NaN, infinities, -0, subnormal-range and saturating values.
std::vector<float> weight(std::uint16_t outputs, std::uint16_t inputs, float magnitude) {
  // Widening `outputs` to `std::size_t` first keeps the product from being computed in `int`.
  std::vector<float> w(std::size_t{outputs} * inputs);
  // `(i * 37) % 101` runs over 0..100, so each value lies in [-magnitude, magnitude]; for i = 1
  // and magnitude 3 it gives 3 * (37 - 50) / 50 = -0.78.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = magnitude * (static_cast<float>((i * 37) % 101) - 50.0f) / 50.0f;
  const std::array<float, 6> special = {kNaN, kInf, -kInf, -0.0f, 1e-6f, 1e6f};
  // Each special value goes at index `(k * 613 + 5)` modulo the size, which is 5, 618, 207, 820,
  // 409 and 1022 for a 32 x 32 matrix. A later special would overwrite an earlier one that lands
  // on the same index.
  for (std::size_t k = 0; k < special.size(); ++k) w[(k * 613 + 5) % w.size()] = special[k];
  return w;
}

// A grid of rows_per x columns_per blocks over a rows x columns matrix.
std::vector<BlockPlacement> grid(std::uint16_t rows, std::uint16_t columns, std::uint16_t rows_per,
                                 std::uint16_t columns_per) {
  // Blocks are listed column block by column block, with the row blocks inner. For example,
  // grid(64, 64, 32, 32) gives (r0,c0), (r32,c0), (r0,c32), (r32,c32).
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t c = 0; c < columns; c = static_cast<std::uint16_t>(c + columns_per))
    for (std::uint16_t r = 0; r < rows; r = static_cast<std::uint16_t>(r + rows_per))
      blocks.push_back({.row_start = r, .rows = rows_per, .column_start = c, .columns = columns_per});
  return blocks;
}

// One weight source under test, with the logical size its blocks are laid over and a label for the
// trace.
struct SourceCase {
  const char* what;
  std::uint16_t rows, columns;  // the logical matrix
  LinearWeightSource source;
};

TEST(WeightEncodingTest, ColumnRunsGiveTheBytesOfElementReads) {
  // The three magnitudes differ, so the cases produce different block scales. `tall` and `wide`
  // are 40 on one side and are padded out to the 64 x 64 logical matrix.
  const std::vector<float> square = weight(64, 64, 3.0f), tall = weight(40, 64, 100.0f), wide = weight(64, 40, 0.01f);
  const std::vector<SourceCase> cases = {
      {"plain", 64, 64, LinearWeightSource(square, 64, 64)},
      {"outputs padded", 64, 64, LinearWeightSource(tall, 40, 64, LinearWeightSource::Padding::Output)},
      {"inputs padded", 64, 64, LinearWeightSource(wide, 64, 40, LinearWeightSource::Padding::Inner)},
  };
  for (const SourceCase& c : cases) {
    // The same source seen only as an element source (no column runs).
    const auto elements = [&](std::uint16_t r, std::uint16_t col) { return c.source(r, col); };
    // These assertions pin down which path each call takes. `c.source` is read by column runs and
    // `elements` only element by element, so every pair of calls below compares the two paths.
    static_assert(ColumnRunSource<const LinearWeightSource&>);
    static_assert(!ColumnRunSource<decltype(elements)>);
    // The same bytes must come out for each of these layout kinds.
    for (const std::uint8_t kind : {1, 3, 4, 5, 7}) {
      SCOPED_TRACE(std::string(c.what) + " kind " + std::to_string(kind));
      // Over the 64 x 64 matrix this makes four 32 x 32 blocks.
      const auto blocks = grid(c.rows, c.columns, 32, 32);
      // The scales from element reads are the reference that every later comparison uses.
      const std::vector<std::int8_t> scales = gemm_weight_block_scales(std::span<const BlockPlacement>(blocks), elements);
      EXPECT_EQ(gemm_weight_block_scales(std::span<const BlockPlacement>(blocks), c.source), scales);
      EXPECT_EQ(blocked_matrix_f8_f143_by_block(blocks, kind, scales, c.source),
                blocked_matrix_f8_f143_by_block(blocks, kind, scales, elements));
      EXPECT_EQ(blocked_matrix_f16(blocks, kind, c.source), blocked_matrix_f16(blocks, kind, elements));

      // Scales found while encoding: the scale rule, then the same bytes.
      std::vector<std::int8_t> own(blocks.size(), 99);
      // F8 output is one byte per element, so the buffer holds 64 * 64 = 4096 bytes.
      std::vector<std::uint8_t> bytes(std::size_t{c.rows} * c.columns);
      write_blocked_matrix_f8_f143_own_scales(blocks, kind, c.source, std::span<std::int8_t>(own),
                                              std::span<std::uint8_t>(bytes));
      EXPECT_EQ(own, scales);
      // Checking against the element-read bytes, not the column-run ones, ties the own-scale
      // writer to the plain path.
      EXPECT_EQ(bytes, blocked_matrix_f8_f143_by_block(blocks, kind, scales, elements));
    }
  }
}

TEST(WeightEncodingTest, FusedQkvColumnRunsGiveTheBytesOfElementReads) {
  // Distinct magnitudes give each of the three parts its own scales.
  const std::vector<float> q = weight(32, 32, 1.0f), k = weight(32, 32, 8.0f), v = weight(32, 32, 0.125f);
  const QkvWeightSource source({q, k, v}, 32);
  const auto elements = [&](std::uint16_t r, std::uint16_t c) { return source(r, c); };
  // The 96 columns are three times the 32 of each part. 48-column blocks give two 32 x 48 blocks
  // whose width is not a multiple of 32.
  const auto blocks = grid(32, 96, 32, 48);
  const auto scales = gemm_weight_block_scales(std::span<const BlockPlacement>(blocks), elements);
  EXPECT_EQ(gemm_weight_block_scales(std::span<const BlockPlacement>(blocks), source), scales);
  for (const std::uint8_t kind : {4, 5}) {
    EXPECT_EQ(blocked_matrix_f8_f143_by_block(blocks, kind, scales, source),
              blocked_matrix_f8_f143_by_block(blocks, kind, scales, elements));
    EXPECT_EQ(blocked_matrix_f16(blocks, kind, source), blocked_matrix_f16(blocks, kind, elements));
  }
}

// A 24 x 128 by 128 x 128 GEMM on 16 tiles.
compiler::BlockedGemmPlan sixteen_tile_gemm_plan(GemmKind kind) {
  // The plan must succeed, since `.value()` is taken on the result unchecked.
  compiler::BlockedGemmSpec spec;
  // The window spans 0xE8000 - 0x88000 = 0x60000 bytes.
  spec.window_start = 0x88000;
  spec.window_end = 0xE8000;
  spec.rows = 24;
  spec.inner = 128;
  spec.columns = 128;
  spec.column_block = 32;
  spec.inner_block = 32;
  // With 24 rows, a cap of 12 forces at least two row blocks.
  spec.max_row_block_rows = 12;
  spec.tiles = 16;
  spec.data_type = {kind, 0, 0};
  return compiler::plan_blocked_gemm(spec).value();
}

// Every kernel command's metadata, which holds the weight blocks' scales.
std::vector<std::map<std::string, std::string>> command_metadata(const compiler::Schedule& s) {
  // Entries follow phase order and then command order, so the comparison also checks order.
  // Copying into `std::map` compares by key and value.
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& phase : s.phases)
    if (const auto* compute = phase.compute())
      for (const auto& c : compute->commands) out.emplace_back(c.metadata.begin(), c.metadata.end());
  return out;
}

TEST(WeightEncodingTest, PushedWeightsDoNotDependOnTheThreadCount) {
  const std::vector<float> w = weight(128, 128, 20.0f);
  for (const GemmKind kind : {GemmKind::F16, GemmKind::F16F8W, GemmKind::F8}) {
    std::vector<std::uint8_t> first_bytes;
    std::vector<std::map<std::string, std::string>> first_metadata;
    // One thread comes first, so its bytes and metadata become the reference for 3 and 8 threads.
    for (const std::size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " on " + std::to_string(threads) + " threads");
      // The cap holds only while `limit` lives, which is this iteration.
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      // A fresh plan and host are made each time, because the push writes block scales into the
      // schedule's command metadata. Reusing them would carry over an earlier run's edits.
      compiler::BlockedGemmPlan plan = sixteen_tile_gemm_plan(kind);
      // More than four blocks leaves work that can be split across threads.
      ASSERT_GT(plan.right_blocks.size(), 4u);
      HostTensorSet host;
      ASSERT_TRUE(push_gemm_weight(plan.schedule, host, "w", 128, 128, plan.right_blocks, {kind, 0, 0}, 0,
                                   LinearWeightSource(w, 128, 128))
                      .has_value());
      if (threads == 1) {
        first_bytes = host.constant_bytes();
        first_metadata = command_metadata(plan.schedule);
        // The one-thread bytes are those of element-by-element reads.
        const auto elements = [&](std::uint16_t r, std::uint16_t c) { return w[std::size_t{c} * 128 + r]; };
        const std::span<const BlockPlacement> blocks(plan.right_blocks);
        // F16F8W and F16 use layout 4, and only F8 uses layout 5.
        const std::uint8_t layout = kind == GemmKind::F8 ? 5 : 4;
        // F16 is compared against plain half encoding. Both FP8-weight kinds are compared against
        // scaled F8 encoding with scales from element reads.
        EXPECT_EQ(first_bytes, kind == GemmKind::F16
                                   ? blocked_matrix_f16(blocks, layout, elements)
                                   : blocked_matrix_f8_f143_by_block(blocks, layout,
                                                                     gemm_weight_block_scales(blocks, elements),
                                                                     elements));
      } else {
        EXPECT_EQ(host.constant_bytes(), first_bytes);
        EXPECT_EQ(command_metadata(plan.schedule), first_metadata);
      }
    }
  }
}

TEST(WeightEncodingTest, FailedWrittenPushKeepsTheSetAsItWas) {
  HostTensorSet host;
  package::Binding first{"first", "f16", {1, 1}, {{0, 6, 0, 0x90000}}};
  // The first tensor's six bytes become the set's state that a failed push must leave as it is.
  ASSERT_TRUE(host.push(first, {1, 2, 3, 4, 5, 6}).has_value());
  host.reserve(0, 1 << 20);

  // The byte count is checked before anything is written.
  bool called = false;
  package::Binding four{"four", "f16", {1, 1}, {{0, 4, 0, 0x90000}}};
  // Five data bytes against a four-byte binding fail before the fill callback is run.
  auto mismatch = host.push_written(four, 5, [&](std::span<std::uint8_t>) { called = true; });
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "host tensor four has 4 binding bytes but 5 data bytes");
  EXPECT_FALSE(called);

  // A failing fill drops what it wrote.
  auto failed = host.push_written(four, 4, [](std::span<std::uint8_t> out) -> Result<void, DynError> {
    std::fill(out.begin(), out.end(), std::uint8_t{0xEE});
    return unexpected(DynError::message("edit failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "edit failed");
  EXPECT_EQ(host.constant_bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(host.constant_bindings().size(), 1u);

  // A good one lands after the first tensor.
  ASSERT_TRUE(host.push_written(four, 4, [](std::span<std::uint8_t> out) {
                    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(10 + i);
                  }).has_value());
  // The four new bytes are appended after the first tensor's six.
  EXPECT_EQ(host.constant_bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 10, 11, 12, 13}));
  ASSERT_EQ(host.constant_bindings().size(), 2u);
  EXPECT_EQ(host.constant_bindings()[1].name, "four");
}

TEST(WeightEncodingTest, FailedScaleEditKeepsEarlierWeightBytes) {
  const std::vector<float> w = weight(128, 128, 1.0f);
  compiler::BlockedGemmPlan plan = sixteen_tile_gemm_plan(GemmKind::F16F8W);
  HostTensorSet host;
  // Push "a" at phase 0 succeeds and gives the state the failed push must keep.
  ASSERT_TRUE(push_gemm_weight(plan.schedule, host, "a", 128, 128, plan.right_blocks, {GemmKind::F16F8W, 0, 0}, 0,
                               LinearWeightSource(w, 128, 128))
                  .has_value());
  const std::vector<std::uint8_t> before = host.constant_bytes();
  // Past the GEMM's phases there is no expansion command to take the scales.
  auto pushed = push_gemm_weight(plan.schedule, host, "b", 128, 128, plan.right_blocks, {GemmKind::F16F8W, 0, 0},
                                 plan.schedule.phases.size(), LinearWeightSource(w, 128, 128));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().to_string(), "invalid graph: some FP8 weight blocks have no expansion command");
  // Neither "b"'s encoded weight bytes nor its binding are left behind.
  EXPECT_EQ(host.constant_bytes(), before);
  EXPECT_EQ(host.constant_bindings().size(), 1u);
}

}  // namespace
}  // namespace ipu::runtime
