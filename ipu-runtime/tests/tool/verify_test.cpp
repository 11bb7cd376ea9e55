/*
 * Tests the tool's verification helpers end to end on small hand-built data. The serializers lay a
 * row-major FP32 reference out the way the device returns it: 16-column blocks of row shards, or
 * zero-padded MLP GeLU panels. The comparisons read FP16 device bytes against FP32 references. The
 * MAP and encoder verifications split a runtime output into invocations, serialize each reference
 * into the matching layout and compare every stage. Fixtures write a SafeTensors archive into a
 * temporary directory and build device bytes from the references themselves with chosen errors
 * added. Error texts and logged events are matched exactly, so any message change must be mirrored
 * here.
 */
#include "ipu/runtime/tool/verify.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ipu/support/testing/events.hpp"
#include "../test_values.hpp"
#include "tool_test_util.hpp"

namespace ipu::runtime::tool {
namespace {

using runtime::testing::kInf;
using runtime::testing::kNaN;
using testing::f16_bytes;
using testing::iota;
using testing::ReferenceTensor;
using testing::TempDir;
using testing::write_archive;

// first, first + 1, ..., first + n - 1 appended to `out`.
void append_run(std::vector<float>& out, float first, int n) {
  // A count of zero or less appends nothing.
  for (int i = 0; i < n; ++i) out.push_back(first + static_cast<float>(i));
}

// Builds a row-shard placement from its first row, row count and column count, so the tables below
// stay one line per shard.
RowShardPlacement shard(std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns) {
  RowShardPlacement s;
  s.row_start = row_start;
  s.rows = rows;
  s.columns = columns;
  return s;
}

// Builds a block placement from its row range and column range, in that argument order.
BlockPlacement block(std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns) {
  BlockPlacement b;
  b.row_start = row_start;
  b.rows = rows;
  b.column_start = column_start;
  b.columns = columns;
  return b;
}

// Within each whole 16-column block, a shard's rows are emitted one after another, and blocks
// follow in column order. Empty shards add nothing, as do shards narrower than 16 columns and the
// leftover columns past the last whole block.
TEST(SerializeA16RowShards, ShardsGiveSixteenColumnBlocksRowByRow) {
  // A 3 x 32 matrix holding 0..95 row-major.
  const std::vector<float> values = iota(96);
  const std::vector<RowShardPlacement> shards = {
      shard(0, 2, 32),  // block 0: rows 0, 1 columns 0..15; block 1: rows 0, 1 columns 16..31
      shard(0, 1, 15),  // fewer than 16 columns: nothing
      shard(2, 0, 32),  // no rows: nothing
      shard(2, 1, 20),  // one whole block (columns 0..15 of row 2); columns 16..19 are not returned
  };
  // Row r of the 32-column matrix starts at 32 * r. So shard 0 gives rows 0 and 1 of columns 0..15
  // (runs starting at 0 and 32), then of columns 16..31 (16 and 48). The last shard gives row 2's
  // first block, starting at 64.
  std::vector<float> expected;
  append_run(expected, 0, 16);
  append_run(expected, 32, 16);
  append_run(expected, 16, 16);
  append_run(expected, 48, 16);
  append_run(expected, 64, 16);
  EXPECT_EQ(*serialize_a16_row_shards(values, 3, 32, shards), expected);
}

// The row count is the square of the patch-grid side (image size over patch size), and the column
// count is the hidden size.
TEST(SerializeA16RowShards, MatchesTheHostRowShardBytesOfTheTinyModel) {
  const models::SiglipVisionConfig tiny = models::tiny_siglip_config();
  const auto side = static_cast<std::uint16_t>(tiny.image_size / tiny.patch_size);
  testing::expect_serialization_matches_host_shards(static_cast<std::uint16_t>(side * side),
                                                    static_cast<std::uint16_t>(tiny.hidden_size), 12);
}

// A span of 95 values against 3 * 32 = 96 is refused with the sizes in the text. A shard whose
// rows run to row 3 of a 3-row matrix, or one 48 columns wide in a 32-column matrix, is refused
// too.
TEST(SerializeA16RowShards, RejectsAMatrixOfTheWrongSizeAndShardsOutsideIt) {
  const std::vector<float> values = iota(96);
  EXPECT_EQ(serialize_a16_row_shards(std::span(values).first(95), 3, 32, {}).error().to_string(),
            "assertion failed: values.len() == rows * columns (95 != 3 * 32)");
  const RowShardPlacement past_the_rows[] = {shard(2, 2, 32)};
  EXPECT_FALSE(serialize_a16_row_shards(values, 3, 32, past_the_rows));
  const RowShardPlacement too_wide[] = {shard(0, 1, 48)};
  EXPECT_FALSE(serialize_a16_row_shards(values, 3, 32, too_wide));
}

// Each 3-value row is widened to 16 columns, with zeros in columns 3..15. The two blocks are
// emitted in the order given, so row 1 (4, 5, 6) comes before row 0.
TEST(SerializeMlpGeluBlocks, RowsAreWidenedWithZerosAndReadInBlockOrder) {
  // 2 x 3 reference, padded to 16 columns; kind 1 stores a 16-wide panel row-major.
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  const BlockPlacement blocks[] = {block(1, 1, 0, 16), block(0, 1, 0, 16)};
  std::vector<float> expected(32, 0.0f);
  expected[0] = 4, expected[1] = 5, expected[2] = 6;     // row 1 first: the blocks' order
  expected[16] = 1, expected[17] = 2, expected[18] = 3;  // then row 0
  EXPECT_EQ(*serialize_mlp_gelu_blocks(values, 2, 3, 16, blocks), expected);

  // Two 16-column panels of one block: panel 0 for every row, then panel 1.
  const std::vector<float> wide = iota(2 * 20);
  const BlockPlacement one[] = {block(0, 2, 0, 32)};
  std::vector<float> panels;
  append_run(panels, 0, 16);
  append_run(panels, 20, 16);
  append_run(panels, 16, 4);
  panels.insert(panels.end(), 12, 0.0f);
  append_run(panels, 36, 4);
  panels.insert(panels.end(), 12, 0.0f);
  EXPECT_EQ(*serialize_mlp_gelu_blocks(wide, 2, 20, 32, one), panels);

  // A padded width below the real column count (16 < 20) is refused. So is a span of 39 values for
  // 2 x 20, and a block whose rows run past the second row.
  EXPECT_EQ(serialize_mlp_gelu_blocks(wide, 2, 20, 16, one).error().to_string(),
            "assertion failed: padded_columns >= columns");
  EXPECT_FALSE(serialize_mlp_gelu_blocks(std::span(wide).first(39), 2, 20, 32, one));
  const BlockPlacement outside[] = {block(1, 2, 0, 16)};
  EXPECT_FALSE(serialize_mlp_gelu_blocks(wide, 2, 20, 32, outside));
}

// The result fields read, in order: max error, worst index, worst observed, worst expected,
// observed minimum and observed maximum, as the diagnostics event below names them. Only the first
// 2 * n bytes are read, so the infinity in the extra bytes never reaches the finiteness check. A
// tie keeps the earlier index. With no error, the worst triple stays at its starting zeros while
// the minimum and maximum still track the data. The fourth case measures the FP16-representable
// value against FP32 0.1, not against 0.1 rounded to FP16. An empty reference yields a default
// result even with a stray byte.
TEST(CompareLinearF16, HandWorkedComparisons) {
  struct Case {
    const char* what;
    std::vector<float> observed;  // encoded as FP16 device bytes
    std::vector<std::uint8_t> extra;
    std::vector<float> expected;
    F16Comparison result;
  };
  const Case cases[] = {
      {"one element off; bytes past 2n ignored, an infinity included",
       {1.0f, 2.5f, -3.0f},
       {0x00, 0x7C},
       {1.0f, 2.0f, -3.0f},
       {0.5f, 1, 2.5f, 2.0f, -3.0f, 2.5f}},
      {"equal errors keep the first", {1.0f, -1.0f}, {}, {0.0f, 0.0f}, {1.0f, 0, 1.0f, 0.0f, -1.0f, 1.0f}},
      {"no error reports the initial worst triple", {0.5f, 0.25f}, {}, {0.5f, 0.25f}, {0.0f, 0, 0.0f, 0.0f, 0.25f, 0.5f}},
      {"error measured against the FP32 value", {0.0999755859375f}, {}, {0.1f},
       {0.1f - 0.0999755859375f, 0, 0.0999755859375f, 0.1f, 0.0999755859375f, 0.0999755859375f}},
      {"nothing compared", {}, {0xFF}, {}, {}},
  };
  // The device bytes are the FP16 encoding of the observed values, followed by the case's extra
  // bytes.
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = f16_bytes(c.observed);
    bytes.insert(bytes.end(), c.extra.begin(), c.extra.end());
    auto r = compare_linear_f16(bytes, c.expected);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.result) << c.what;
  }
}

// Any NaN or infinity among the compared device values stops the comparison. Three bytes are fewer
// than the 2 * 2 needed for two values.
TEST(CompareLinearF16, StopsOnNonFiniteDeviceValuesAndShortOutputs) {
  const std::vector<float> expected = {1.0f, 2.0f};
  for (const float bad : {kNaN, kInf, -kInf}) {
    const std::vector<float> observed = {1.0f, bad};
    EXPECT_EQ(compare_linear_f16(f16_bytes(observed), expected).error().to_string(),
              "assertion failed: observed.is_finite()");
  }
  const std::vector<std::uint8_t> three_bytes = {0, 0x3C, 0};
  EXPECT_EQ(compare_linear_f16(three_bytes, expected).error().to_string(),
            "assertion failed: actual.len() >= expected.len() * 2");
}

// Returns the max error and logs one diagnostics event with the worst element's index and values
// and the observed range. Here the error is 0.5 at index 1.
TEST(VerifyLinearF16, ReportsItsDiagnosticsEvent) {
  log::testing::EventCapture events;
  const std::vector<float> observed = {1.0f, 2.5f, -3.0f};
  const std::vector<float> expected = {1.0f, 2.0f, -3.0f};
  EXPECT_EQ(*verify_linear_f16(f16_bytes(observed), expected), 0.5f);
  EXPECT_EQ(events.named("FP16 comparison diagnostics"),
            std::vector<std::string>{"FP16 comparison diagnostics worst_index=1 worst_observed=2.5 worst_expected=2 "
                                     "observed_min=-3 observed_max=2.5"});
}

// Worked values against (1, 1): (2, 2) gives 4 / (sqrt 8 * sqrt 2) = 1. (1, 0) gives 1 / sqrt 2,
// and (-1, 1) gives 0. A zero vector fails the norm check, a NaN fails the finiteness check, and
// one FP16 value (2 bytes) is shorter than the 4 bytes two references need.
TEST(CosineSimilarity, HandWorkedValuesAndItsChecks) {
  const std::vector<float> e = {1.0f, 1.0f};
  EXPECT_DOUBLE_EQ(*cosine_similarity(f16_bytes(std::vector<float>{2.0f, 2.0f}), e), 1.0);
  EXPECT_DOUBLE_EQ(*cosine_similarity(f16_bytes(std::vector<float>{1.0f, 0.0f}), e), 1.0 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(*cosine_similarity(f16_bytes(std::vector<float>{-1.0f, 1.0f}), e), 0.0);
  EXPECT_EQ(cosine_similarity(f16_bytes(std::vector<float>{0.0f, 0.0f}), e).error().to_string(),
            "assertion failed: actual_norm > 0.0 && expected_norm > 0.0");
  EXPECT_EQ(cosine_similarity(f16_bytes(std::vector<float>{kNaN, 0.0f}), e).error().to_string(),
            "assertion failed: actual.is_finite()");
  EXPECT_EQ(cosine_similarity(f16_bytes(std::vector<float>{1.0f}), e).error().to_string(),
            "assertion failed: actual.len() >= expected.len() * 2");
}

// Twelve bytes over three invocations give three 4-byte slices that point into the input rather
// than copies. The slice size is the integer quotient: 11 / 2 = 5 leaves 10 of 11 bytes, and 2 / 3
// = 0 leaves 0 of 2. Both mismatches are refused, as are an empty output and a count of zero.
TEST(SplitInvocations, CutsWholeEqualSlicesOrStops) {
  const std::vector<std::uint8_t> twelve(12);
  const auto slices = *split_invocations(twelve, 3);
  ASSERT_EQ(slices.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slices[i].data(), twelve.data() + 4 * i);
    EXPECT_EQ(slices[i].size(), 4u);
  }
  EXPECT_EQ(split_invocations(std::span(twelve).first(11), 2).error().to_string(),
            "runtime returned a partial invocation output: 11 bytes, expected 10 (2 invocations of 5 bytes)");
  EXPECT_EQ(split_invocations(std::span(twelve).first(2), 3).error().to_string(),
            "runtime returned a partial invocation output: 2 bytes, expected 0 (3 invocations of 0 bytes)");
  EXPECT_FALSE(split_invocations({}, 1));
  EXPECT_FALSE(split_invocations(twelve, 0));
}

// Observed 100 against a NaN reference gives a NaN error, which never wins the largest-error
// comparison, so max_error stays 0. The reader reports the first non-finite value and its flat
// index. A count of 3 returns three back-to-back copies of the tensor. Layer names are zero-padded
// to two digits.
TEST(ReferenceValues, NonFiniteValuesStopWhenReadNamingTensorAndIndex) {
  // The comparison itself cannot see a NaN reference: its error is NaN and
  // never the largest. So the read must catch it.
  const std::vector<float> nan_expected = {1.0f, kNaN};
  EXPECT_EQ(compare_linear_f16(f16_bytes(std::vector<float>{1.0f, 100.0f}), nan_expected)->max_error, 0.0f);

  TempDir dir;
  write_archive(dir / "ref.safetensors", {{"pooler_output", {1, 4}, {0.5f, 1.0f, kNaN, 2.0f}},
                                          {"post_layernorm", {2, 2}, {0.0f, -kInf, 1.0f, 1.0f}},
                                          {"encoder_layer_02", {1, 2}, {0.25f, -0.5f}}});
  const auto archive = *models::TensorArchive::open(dir / "ref.safetensors");
  const std::string file = (dir / "ref.safetensors").string();
  EXPECT_EQ(read_reference(archive, "pooler_output").error().to_string(),
            "reference tensor pooler_output in " + file + " has non-finite value nan at index 2");
  EXPECT_EQ(read_reference(archive, "post_layernorm").error().to_string(),
            "reference tensor post_layernorm in " + file + " has non-finite value -inf at index 1");
  EXPECT_EQ(*read_reference(archive, encoder_layer_name(2), 3),
            (std::vector<float>{0.25f, -0.5f, 0.25f, -0.5f, 0.25f, -0.5f}));
  EXPECT_EQ(read_reference(archive, "encoder_layer_26").error().to_string(),
            "SafeTensors error: tensor `encoder_layer_26` not found in " + file);
  EXPECT_EQ(encoder_layer_name(0), "encoder_layer_00");
  EXPECT_EQ(encoder_layer_name(26), "encoder_layer_26");
}

// A 12 x 16 MAP output in one shard: every row is the pooled vector.
class MapVerification : public ::testing::Test {
 protected:
  // pooled_ (-4..11) is initialised before SetUp runs. post_layernorm (-8..23 over 2 x 16) serves
  // only the post-norm test. All 12 output rows sit in one shard of the full 16 columns.
  void SetUp() override {
    write_archive(dir_ / "ref.safetensors",
                  {{"pooler_output", {1, 16}, pooled_}, {"post_layernorm", {2, 16}, iota(32, -8.0f)}});
    archive_.emplace(*models::TensorArchive::open(dir_ / "ref.safetensors"));
    output_.rows = 12;
    output_.hidden = 16;
    output_.shards = {shard(0, 12, 16)};
  }

  // Two invocations: the first exact, the second 0.25 off at row 5, column 3.
  std::vector<std::uint8_t> device_output() const {
    // Row 5, column 3 is flat index 83, and the pooled value there is -1. -0.75 is exact in FP16,
    // so the second invocation's error is exactly 0.25.
    std::vector<float> rows;
    for (int r = 0; r < 12; ++r) rows.insert(rows.end(), pooled_.begin(), pooled_.end());
    std::vector<std::uint8_t> bytes = f16_bytes(rows);
    rows[5 * 16 + 3] += 0.25f;
    const std::vector<std::uint8_t> second = f16_bytes(rows);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
  }

  TempDir dir_;
  std::vector<float> pooled_ = iota(16, -4.0f);
  std::optional<models::TensorArchive> archive_;
  MapOutput output_;
};

// An error equal to the limit passes. Each invocation logs its own diagnostics event. The result
// event is logged even when the check then fails. A NaN limit is refused, not accepted. An
// unparsable limit is reported under the variable's name.
TEST_F(MapVerification, LimitEqualToTheErrorPassesAndTheResultComesBeforeTheStop) {
  const std::vector<std::uint8_t> output = device_output();
  const auto invocations = *split_invocations(output, 2);
  log::testing::EventCapture events;
  EXPECT_TRUE(verify_map_only(*archive_, output_, invocations, MapEnv{{"IPU_F16_MAX_ERROR", "0.25"}}));
  EXPECT_EQ(events.named("FP16 comparison diagnostics").size(), 2u);
  EXPECT_EQ(events.named("SigLIP MAP verification result"),
            std::vector<std::string>{"SigLIP MAP verification result error=0.25 limit=0.25"});

  events.clear();
  EXPECT_EQ(verify_map_only(*archive_, output_, invocations, MapEnv{{"IPU_F16_MAX_ERROR", "0.125"}}).error().to_string(),
            "MAP max error 0.25 exceeds 0.125");
  EXPECT_EQ(events.named("SigLIP MAP verification result"),
            std::vector<std::string>{"SigLIP MAP verification result error=0.25 limit=0.125"});

  EXPECT_EQ(verify_map_only(*archive_, output_, invocations, MapEnv{{"IPU_F16_MAX_ERROR", "NaN"}}).error().to_string(),
            "MAP max error 0.25 exceeds nan");
  EXPECT_EQ(verify_map_only(*archive_, output_, invocations, MapEnv{{"IPU_F16_MAX_ERROR", "x"}}).error().to_string(),
            "IPU_F16_MAX_ERROR: invalid float literal");
}

// With post_norm_only, the two output rows are compared against post_layernorm, so its exact bytes
// pass at limit 0. Without it, the same bytes are compared against the pooled vector and fail.
TEST_F(MapVerification, PostNormOnlyComparesThePostLayerNormRows) {
  output_.post_norm_only = true;
  output_.rows = 2;
  output_.shards = {shard(0, 2, 16)};
  const std::vector<std::uint8_t> exact = f16_bytes(iota(32, -8.0f));
  const InvocationBytes one[] = {exact};
  EXPECT_TRUE(verify_map_only(*archive_, output_, one, MapEnv{{"IPU_F16_MAX_ERROR", "0"}}));
  // The pooled output would not match these bytes.
  output_.post_norm_only = false;
  output_.rows = 2;
  EXPECT_FALSE(verify_map_only(*archive_, output_, one, MapEnv{{"IPU_F16_MAX_ERROR", "0"}}));
}

// One layer, batch 1, 16 rows of hidden 16 and an MLP of 20 columns padded
// to 32: the device returns "layer_norm2" (one shard), "mlp_gelu" (two
// 16-column blocks) and the layer output (two shards of 8 rows).
class EncoderVerification : public ::testing::Test {
 protected:
  // Values cycle through 13 steps from -0.75. With power-of-two steps, every value is exact in
  // FP16, so an untouched invocation compares with zero error.
  static std::vector<float> values(std::size_t n, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 13) * step - 0.75f;
    return v;
  }

  // Reference tensors carry a batch dimension of 1 and layer 0's names. The GeLU blocks cover both
  // 16-column panels of the 32 padded columns.
  void SetUp() override {
    write_archive(dir_ / "ref.safetensors", {{"encoder_layer_00_norm2", {1, 16, 16}, norm2_},
                                             {"encoder_layer_00_mlp_gelu", {1, 16, 20}, gelu_},
                                             {"encoder_layer_00", {1, 16, 16}, layer_},
                                             {"pooler_output", {1, 16}, values(16, 0.25f)}});
    archive_.emplace(*models::TensorArchive::open(dir_ / "ref.safetensors"));
    outputs_.rows = 16;
    outputs_.hidden = 16;
    outputs_.intermediate_size = 20;
    outputs_.padded_intermediate = 32;
    outputs_.diagnostics = EncoderOutputs::Diagnostics{{shard(0, 16, 16)}, {block(0, 16, 0, 16), block(0, 16, 16, 16)}};
    outputs_.final_rows = 16;
    outputs_.final_shards = {shard(0, 8, 16), shard(8, 8, 16)};
  }

  // The three outputs of one invocation, exact except for the errors added
  // at one element of each.
  std::vector<std::uint8_t> invocation(float norm2_error, float gelu_error, float layer_error) const {
    // Serializing the references with the same placements the verifier reads guarantees matching
    // layouts. Sizes: norm2 is 256 values (512 bytes), GeLU is 16 x 32 = 512 values (1024 bytes)
    // and the layer output is 256 values (512 bytes), concatenated in that order. Indices 7, 300
    // and 200 each fall inside their own stage.
    std::vector<float> norm2 = *serialize_a16_row_shards(norm2_, 16, 16, outputs_.diagnostics->norm2_shards);
    std::vector<float> gelu = *serialize_mlp_gelu_blocks(gelu_, 16, 20, 32, outputs_.diagnostics->mlp_gelu_blocks);
    std::vector<float> layer = *serialize_a16_row_shards(layer_, 16, 16, outputs_.final_shards);
    norm2[7] += norm2_error;
    gelu[300] += gelu_error;
    layer[200] += layer_error;
    std::vector<float> all = norm2;
    all.insert(all.end(), gelu.begin(), gelu.end());
    all.insert(all.end(), layer.begin(), layer.end());
    return f16_bytes(all);
  }

  TempDir dir_;
  std::vector<float> norm2_ = values(256, 0.125f);
  std::vector<float> gelu_ = values(320, 0.0625f);
  std::vector<float> layer_ = values(256, 0.5f);
  std::optional<models::TensorArchive> archive_;
  EncoderOutputs outputs_;
};

// Each stage's error is the maximum over invocations: norm2 0.125 from invocation 0, GeLU 0.25 and
// output 0.5 from invocation 1. Events come grouped by stage, then by invocation. The output error
// equals the 0.5 limit, so the run passes. No cosine is computed outside full-model runs.
TEST_F(EncoderVerification, EachStageIsMeasuredAtItsOwnOffsetOverEveryInvocation) {
  std::vector<std::uint8_t> output = invocation(0.125f, 0.0f, 0.0f);
  const std::vector<std::uint8_t> second = invocation(0.0f, 0.25f, 0.5f);
  output.insert(output.end(), second.begin(), second.end());
  const auto invocations = *split_invocations(output, 2);
  log::testing::EventCapture events;

  const auto results = verify_encoder(*archive_, outputs_, invocations, MapEnv{{"IPU_F16_MAX_ERROR", "0.5"}});
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_EQ(*results, (EncoderResults{0.125f, 0.25f, 0.5f, std::nullopt}));
  EXPECT_EQ(events.named("SigLIP invocation error"),
            (std::vector<std::string>{"SigLIP invocation error invocation=0 error=0.125 stage=\"norm2\"",
                                      "SigLIP invocation error invocation=1 error=0 stage=\"norm2\"",
                                      "SigLIP invocation error invocation=0 error=0 stage=\"mlp_gelu\"",
                                      "SigLIP invocation error invocation=1 error=0.25 stage=\"mlp_gelu\"",
                                      "SigLIP invocation error invocation=0 error=0 stage=\"output\"",
                                      "SigLIP invocation error invocation=1 error=0.5 stage=\"output\""}));
  EXPECT_EQ(events.named("SigLIP verification results"),
            std::vector<std::string>{
                "SigLIP verification results norm2_error=0.125 mlp_gelu_error=0.25 layer_error=0.5 limit=0.5"});
}

// Stages are checked in order norm2, MLP GeLU, layer output, and only the first one over the limit
// is reported. The results event is logged exactly once before that stop.
TEST_F(EncoderVerification, ThresholdsAreCheckedInOrderAfterTheResultsEvent) {
  struct Case {
    const char* what;
    float norm2, gelu, layer;
    std::string stop;
  };
  const Case cases[] = {
      {"every stage over: norm2 first", 1.0f, 1.0f, 1.0f, "norm2 max error 1 exceeds 0.5"},
      {"MLP GeLU before the layer", 0.0f, 0.75f, 1.0f, "MLP GeLU max error 0.75 exceeds 0.5"},
      {"layer output", 0.0f, 0.0f, 0.75f, "encoder layer max error 0.75 exceeds 0.5"},
  };
  log::testing::EventCapture events;
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> output = invocation(c.norm2, c.gelu, c.layer);
    const InvocationBytes one[] = {output};
    events.clear();
    const auto r = verify_encoder(*archive_, outputs_, one, MapEnv{{"IPU_F16_MAX_ERROR", "0.5"}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.stop) << c.what;
    EXPECT_EQ(events.named("SigLIP verification results").size(), 1u) << c.what;
  }
}

// 511 bytes is one short of norm2's 512. 512 + 1024 + 511 leaves the layer output one byte short,
// which trips the comparison's length check. A layer count of 2 makes the verifier read
// encoder_layer_01, which the archive lacks.
TEST_F(EncoderVerification, ShortInvocationsAndMissingReferencesStop) {
  const std::vector<std::uint8_t> output = invocation(0, 0, 0);
  const InvocationBytes short_norm2[] = {std::span(output).first(511)};
  EXPECT_EQ(verify_encoder(*archive_, outputs_, short_norm2, MapEnv{}).error().to_string(),
            "assertion failed: invocation.len() >= norm2_bytes (511 < 512)");
  const InvocationBytes short_output[] = {std::span(output).first(512 + 1024 + 511)};
  EXPECT_EQ(verify_encoder(*archive_, outputs_, short_output, MapEnv{}).error().to_string(),
            "assertion failed: actual.len() >= expected.len() * 2");
  outputs_.layer_count = 2;
  const InvocationBytes one[] = {output};
  EXPECT_EQ(verify_encoder(*archive_, outputs_, one, MapEnv{}).error().to_string(),
            "SafeTensors error: tensor `encoder_layer_01` not found in " + (dir_ / "ref.safetensors").string());
}

// Without diagnostics, no norm2 or GeLU error exists, and the results event omits those fields.
// The pooled rows are 1.5 times the reference: the max error exceeds 0.01, yet the run passes on a
// cosine of 1. The archive lacks encoder_layer_26, yet the run still succeeds at a layer count of
// 27.
TEST_F(EncoderVerification, FullModelChecksTheCosineAndNotTheLayerError) {
  // 16 rows of post-LayerNorm activations come first; the pooled output
  // (12 rows) follows them.
  outputs_.diagnostics.reset();
  outputs_.full_model = true;
  outputs_.post_layernorm_output = true;
  outputs_.layer_count = 27;
  outputs_.final_rows = 12;
  outputs_.final_shards = {shard(0, 12, 16)};
  const std::vector<float> pooled = values(16, 0.25f);
  std::vector<float> all(256, 100.0f);  // post_layernorm: not compared
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 16; ++c) all.push_back(pooled[c] * 1.5f);  // same direction, far off in value
  const std::vector<std::uint8_t> output = f16_bytes(all);
  const InvocationBytes one[] = {output};
  log::testing::EventCapture events;
  const auto r = verify_encoder(*archive_, outputs_, one, MapEnv{{"IPU_F16_MAX_ERROR", "0.01"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_GT(r->layer_error, 0.01f);
  ASSERT_TRUE(r->cosine_similarity);
  EXPECT_NEAR(*r->cosine_similarity, 1.0, 1e-12);
  EXPECT_FALSE(r->norm2_error);
  EXPECT_FALSE(r->mlp_gelu_error);
  ASSERT_EQ(events.named("SigLIP verification results").size(), 1u);
  EXPECT_EQ(events.named("SigLIP verification results")[0].find("norm2_error"), std::string::npos);

  // Flip the sign of half the row: the cosine drops below the minimum.
  std::vector<float> flipped = all;
  // Negating every second pooled value from index 256 on flips the even columns of each row. Only
  // the message's prefix and limit are matched, because the exact cosine is not pinned.
  for (std::size_t i = 256; i < flipped.size(); i += 2) flipped[i] = -flipped[i];
  const std::vector<std::uint8_t> bad = f16_bytes(flipped);
  const InvocationBytes worse[] = {bad};
  const auto stop = verify_encoder(*archive_, outputs_, worse, MapEnv{{"IPU_SIGLIP_MIN_COSINE", "0.9"}});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().to_string().rfind("pooler output cosine ", 0), 0u) << stop.error().to_string();
  EXPECT_NE(stop.error().to_string().find(" is below 0.9"), std::string::npos);
}

// discarded_pixels is derived, not passed: 384 - 27 * 14 = 6. The layer error and cosine come from
// the results, and the absent norm2 and GeLU errors add no fields.
TEST(EncoderSuccess, ReportsEveryFieldInOrder) {
  log::testing::EventCapture events;
  EncoderRunFacts facts{384, 14, 27, 1, 729, 729, 640, 1152, 4352, 24, 27, 2, true};
  report_encoder_success(facts, EncoderResults{std::nullopt, std::nullopt, 0.5f, 0.999});
  EXPECT_EQ(events.named("SigLIP encoder prefix passed against Hugging Face"),
            std::vector<std::string>{
                "SigLIP encoder prefix passed against Hugging Face image_size=384 patch_size=14 patch_grid=27 "
                "discarded_pixels=6 batch_size=1 sequence_length=729 rows=729 inner=640 columns=1152 "
                "intermediate_columns=4352 row_block_dimension=24 layer_count=27 invocations=2 layer_error=0.5 "
                "cosine_similarity=0.999 full_model=true"});
}

}  // namespace
}  // namespace ipu::runtime::tool
