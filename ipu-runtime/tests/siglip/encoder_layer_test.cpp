// One encoder layer of the tiny model (16 tokens, hidden 64, 2 heads,
// intermediate 100 padded to 128) on the 1472 tiles of the chip: the checks
// made before anything is appended, the MLP's padding and the bias bindings
// read back from the pushed bytes, the lifetimes the layer leaves, its events
// and stages, and the FP8 precisions through the whole lowering.
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/siglip/encoder_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipu/support/testing/events.hpp"
#include "siglip_fixture.hpp"

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using compiler::kOpenEnd;
using compiler::MemoryPolicy;
using compiler::Schedule;
using compiler::TensorId;
using exchange::kC600Tiles;
using testing::kTinyHidden;
using testing::tiny_weights;

// Tokens per image of the tiny model; a layer's rows must be batch times 16, the rule the rejected
// cases test.
constexpr std::uint16_t kSequence = 16;

// The default tuning in these tests: GEMM row blocks are chosen automatically and every other
// field keeps its default.
SiglipEncoderTuning automatic() {
  SiglipEncoderTuning t;
  t.automatic_gemm_row_blocks = true;
  return t;
}

// Reads one float32 tensor of a layer from the tiny checkpoint; both lookups are unwrapped with
// value(), so the test relies on the name being present.
std::vector<float> layer_tensor(std::size_t layer, std::string_view suffix) {
  const auto& w = tiny_weights();
  return w.tensor_f32(w.layer_name(layer, suffix).value()).value();
}

// A schedule holding one host-placed layer input of `batch` images.
class EncoderLayerTest : public ::testing::Test {
 protected:
  // Must run before append. It sets the rows from the batch, the row block the fixture picks for
  // those rows on the chip's tiles, and the host-placed input shards. Tests that loop reset
  // schedule_ and host_ first, so each iteration starts from an empty schedule.
  void start(std::uint16_t batch = 1) {
    rows_ = static_cast<std::uint16_t>(batch * kSequence);
    row_block_ = testing::default_row_block(tiny_weights(), rows_, kC600Tiles);
    schedule_.tiles = kC600Tiles;
    input_ = testing::host_input(schedule_, host_, rows_, kTinyHidden, row_block_);
  }

  Result<SiglipEncoderLayer, DynError> append(const SiglipEncoderPrecision& precision = {},
                                              const SiglipEncoderTuning& tuning = automatic(),
                                              bool diagnostics = false) {
    // Always appends layer 0 for one image with the fixture's rows, row block, policy and host
    // set; only precision, tuning and diagnostics vary by test.
    return append_siglip_encoder_layer_batched_with_precision(schedule_, input_, tiny_weights(), 0, 1, rows_,
                                                              kTinyHidden, row_block_, kC600Tiles, policy_, precision,
                                                              tuning, true, diagnostics, host_);
  }

  // The Home allocations of a tensor.
  std::vector<Allocation> homes(TensorId tensor) const {
    std::vector<Allocation> found;
    // A linear scan that keeps the schedule's order and skips every allocation not of Home kind.
    for (const Allocation& a : schedule_.allocations)
      if (a.tensor == tensor && a.kind.is_home()) found.push_back(a);
    return found;
  }

  // schedule_ and host_ collect what the layer appends; the rejection test compares both before
  // and after a failed call.
  Schedule schedule_;
  HostTensorSet host_;
  MemoryPolicy policy_ = testing::encoder_policy();
  std::vector<compiler::RowShardPlacement> input_;
  // Zero until start() runs.
  std::uint16_t rows_ = 0;
  std::uint16_t row_block_ = 0;
};

// An argument set that must fail with exactly message; policy_without_transient clears the
// policy's transient arenas.
struct Rejected {
  const char* what;
  std::uint16_t batch;
  std::uint16_t rows;
  std::uint16_t columns;
  bool policy_without_transient;
  const char* message;
};

// Each case snapshots the schedule with deep_copy and counts the constant bindings, then checks
// that the failed call changed neither, so these checks run before anything is appended.
TEST_F(EncoderLayerTest, RejectsSizesAndPolicyBeforeAppendingAnything) {
  start();
  const char* rows_message = "SigLIP encoder rows must equal batch size times sequence length";
  // Batch 0 with 0 rows satisfies rows = batch times 16 yet is still rejected with the rows
  // message. Columns must equal the hidden size 64, so both 0 and 128 fail.
  const Rejected cases[] = {
      {"two images of 16 tokens are 32 rows, not 31", 2, 31, kTinyHidden, false, rows_message},
      {"no images", 0, 0, kTinyHidden, false, rows_message},
      {"one image with a row too many", 1, 17, kTinyHidden, false, rows_message},
      {"no columns", 1, 16, 0, false, "SigLIP encoder columns 0 differ from the model hidden size 64"},
      {"columns other than the hidden size", 1, 16, 128, false,
       "SigLIP encoder columns 128 differ from the model hidden size 64"},
      {"a policy without transient arenas", 1, 16, kTinyHidden, true,
       "SRAM allocation failed: invalid tile-memory policy"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryPolicy policy = testing::encoder_policy();
    // Clearing only the transient arenas leaves the rest of the encoder policy as the other cases
    // use it.
    if (c.policy_without_transient) policy.transient.clear();
    const Schedule before = schedule_.deep_copy();
    const std::size_t constants = host_.constant_bindings().size();
    auto layer = append_siglip_encoder_layer_batched_with_precision(schedule_, input_, tiny_weights(), 0, c.batch,
                                                                    c.rows, c.columns, row_block_, kC600Tiles, policy,
                                                                    {}, automatic(), true, false, host_);
    ASSERT_FALSE(layer.has_value());
    EXPECT_EQ(layer.error().to_string(), c.message);
    EXPECT_TRUE(schedule_.same_contents(before));
    EXPECT_EQ(host_.constant_bindings().size(), constants);
  }
}

TEST_F(EncoderLayerTest, LayerOutsideTheModelFailsAtItsFirstTensor) {
  start();
  auto layer = append_siglip_encoder_layer_batched_with_precision(schedule_, input_, tiny_weights(), 3, 1, rows_,
                                                                  kTinyHidden, row_block_, kC600Tiles, policy_, {},
                                                                  automatic(), true, false, host_);
  ASSERT_FALSE(layer.has_value());
  // The error keeps its ModelError type, which get<> finds inside the DynError.
  EXPECT_EQ(layer.error().to_string(), "invalid SigLIP model: encoder layer 3 is outside 0..3");
  ASSERT_NE(layer.error().get<models::ModelError>(), nullptr);
}

// Expected values go through f32_to_f16 and back because the bound weights hold FP16. fc1 [100,
// 64] is transposed into up [64, 128], so up[k][n] = fc1[n][k], and fc2 [64, 100] into down [128,
// 64], so down[k][n] = fc2[n][k].
TEST_F(EncoderLayerTest, MlpWeightsAndBiasesArePaddedWithZeros) {
  start();
  ASSERT_TRUE(append().has_value());
  const std::vector<float> fc1 = layer_tensor(0, "mlp.fc1.weight");  // [100, 64]
  const std::vector<float> fc1_bias = layer_tensor(0, "mlp.fc1.bias");
  const std::vector<float> fc2 = layer_tensor(0, "mlp.fc2.weight");  // [64, 100]

  // Up: [64, 128] in one inner block of 64 rows and column blocks of the
  // chosen width; columns 100..127 are zero.
  const auto up = testing::constant(host_, "encoder_layer_00.mlp_up.weight");
  ASSERT_NE(up.binding, nullptr);
  EXPECT_EQ(up.binding->shape, (std::vector<std::uint32_t>{64, 128}));
  // A slice's byte length over 2 bytes per FP16 value and 64 rows gives the column-block width: a
  // slice of 8192 bytes is 64 columns wide.
  const auto up_width = static_cast<std::uint16_t>(up.binding->slices[0].length / 2 / 64);
  const std::vector<float> w1 = testing::dense_from_blocks(up.bytes, 64, 128, 64, up_width, 4);
  for (std::size_t k = 0; k < 64; ++k)
    for (std::size_t n = 0; n < 128; ++n)
      ASSERT_EQ(w1[k * 128 + n], n < 100 ? f16_to_f32(f32_to_f16(fc1[n * 64 + k])) : 0.0f) << k << ", " << n;

  // Its bias rows: shape [bias rows, width], column n = fc1.bias[n] or 0.
  const auto up_bias = testing::constant(host_, "encoder_layer_00.mlp_up.bias");
  ASSERT_NE(up_bias.binding, nullptr);
  // One bias row per column block: with a width of 32 the shape is [4, 32].
  EXPECT_EQ(up_bias.binding->shape, (std::vector<std::uint32_t>{128u / up_width, up_width}));
  const std::vector<float> b1 = testing::dense_from_blocks(up_bias.bytes, 1, 128, 1, up_width, 7);
  for (std::size_t n = 0; n < 128; ++n) EXPECT_EQ(b1[n], n < 100 ? f16_to_f32(f32_to_f16(fc1_bias[n])) : 0.0f) << n;

  // Down: [128, 64], inner blocks of the up width; rows 100..127 are zero.
  const auto down = testing::constant(host_, "encoder_layer_00.mlp_down.weight");
  ASSERT_NE(down.binding, nullptr);
  EXPECT_EQ(down.binding->shape, (std::vector<std::uint32_t>{128, 64}));
  // Down's inner blocks are up_width rows, so its block width is the slice length over 2 bytes and
  // up_width rows.
  const auto down_width = static_cast<std::uint16_t>(down.binding->slices[0].length / 2 / up_width);
  const std::vector<float> w2 = testing::dense_from_blocks(down.bytes, 128, 64, up_width, down_width, 4);
  for (std::size_t k = 0; k < 128; ++k)
    for (std::size_t n = 0; n < 64; ++n)
      ASSERT_EQ(w2[k * 64 + n], k < 100 ? f16_to_f32(f32_to_f16(fc2[n * 100 + k])) : 0.0f) << k << ", " << n;
}

TEST_F(EncoderLayerTest, BiasBindingsAreShapedByTheOutputBlockWidth) {
  // Each bias row is as wide as the GEMM's output blocks; the binding's shape
  // must describe the same bytes as its slices.
  for (const std::uint16_t width : {32, 64}) {
    SCOPED_TRACE(width);
    schedule_ = Schedule();
    host_ = HostTensorSet();
    start();
    SiglipEncoderTuning tuning = automatic();
    tuning.qkv_output_block_columns = width;
    tuning.attention_output_block_columns = width;
    tuning.mlp_up_output_block_columns = width;
    tuning.mlp_down_output_block_columns = width;
    auto layer = append({}, tuning);
    ASSERT_TRUE(layer.has_value()) << layer.error().to_string();
    const std::vector<float> out_bias = layer_tensor(0, "self_attn.out_proj.bias");
    for (const char* what : {"qkv", "attention_output", "mlp_up", "mlp_down"}) {
      SCOPED_TRACE(what);
      const auto bias = testing::constant(host_, fmt::format("encoder_layer_00.{}.bias", what));
      ASSERT_NE(bias.binding, nullptr);
      ASSERT_EQ(bias.binding->shape.size(), 2u);
      EXPECT_EQ(bias.binding->shape[1], width);
      EXPECT_EQ(bias.binding->shape[0], bias.binding->slices.size());
      // The shape must account for every byte: rows times width times 2 bytes of FP16.
      EXPECT_EQ(std::uint64_t{bias.binding->shape[0]} * bias.binding->shape[1] * 2, bias.bytes.size());
      for (const auto& slice : bias.binding->slices) EXPECT_EQ(slice.length, 2u * width);
    }
    const auto projection = testing::constant(host_, "encoder_layer_00.attention_output.bias");
    // The attention_output bias holds the out_proj bias, read back across width-wide blocks and
    // compared after FP16 rounding.
    const std::vector<float> values = testing::dense_from_blocks(projection.bytes, 1, 64, 1, width, 7);
    for (std::size_t n = 0; n < 64; ++n) EXPECT_EQ(values[n], f16_to_f32(f32_to_f16(out_bias[n]))) << n;
  }
}

TEST_F(EncoderLayerTest, DiagnosticsKeepNorm2AndGeluLive) {
  for (const bool diagnostics : {false, true}) {
    SCOPED_TRACE(diagnostics);
    schedule_ = Schedule();
    host_ = HostTensorSet();
    start();
    const std::vector<compiler::RowShardPlacement> input = input_;
    auto layer = append({}, automatic(), diagnostics);
    ASSERT_TRUE(layer.has_value()) << layer.error().to_string();
    const auto& stages = layer->profile_stages;
    // Index 3 is norm2_mlp_up and index 4 is mlp_down, by the names EventsAndStagesFollowTheLayer
    // checks.
    ASSERT_EQ(stages.size(), 5u);
    // Filled either way; open to the end only with diagnostics, otherwise
    // ended inside the MLP stages.
    ASSERT_FALSE(layer->norm2_shards.empty());
    ASSERT_FALSE(layer->gelu_blocks.empty());
    // Without diagnostics a tensor must end within (start_phase, end_phase] of the given stage, so
    // LayerNorm 2 shards are freed inside norm2_mlp_up and GELU blocks inside mlp_down; with
    // diagnostics they stay open to kOpenEnd.
    auto expect_end = [&](TensorId tensor, std::size_t stage) {
      for (const Allocation& a : homes(tensor)) {
        if (diagnostics) {
          EXPECT_EQ(a.end, kOpenEnd) << tensor;
        } else {
          EXPECT_GT(a.end, stages[stage].start_phase) << tensor;
          EXPECT_LE(a.end, stages[stage].end_phase) << tensor;
        }
      }
    };
    for (const auto& s : layer->norm2_shards) expect_end(s.tensor, 3);
    for (const auto& b : layer->gelu_blocks) expect_end(b.tensor, 4);
    // The output stays live; the input, read unchanged as the attention
    // residual, ends with the LayerNorm 2 add (an exchange and a compute
    // phase at the start of its stage).
    for (const auto& s : layer->output_shards)
      for (const Allocation& a : homes(s.tensor)) EXPECT_EQ(a.end, kOpenEnd);
    // If stage 3 starts at phase 40, the input's Home allocations end at phase 42.
    for (const auto& s : input)
      for (const Allocation& a : homes(s.tensor)) EXPECT_EQ(a.end, stages[3].start_phase + 2);
  }
}

TEST_F(EncoderLayerTest, EventsAndStagesFollowTheLayer) {
  start();
  log::testing::EventCapture capture("info", log::Format::Json);
  // The phase count before the append; the first stage must start here.
  const std::size_t first = schedule_.phases.size();
  auto layer = append();
  ASSERT_TRUE(layer.has_value()) << layer.error().to_string();

  // Four planning-stage events against five profile stages: the profile splits norm2_mlp into
  // norm2_mlp_up and mlp_down.
  const auto stages = capture.with_message("planning SigLIP encoder stage");
  std::vector<std::string> names;
  for (const auto& e : stages) names.push_back(e["fields"]["stage"]);
  EXPECT_EQ(names, (std::vector<std::string>{"norm1_qkv", "attention", "attention_output", "norm2_mlp"}));
  const auto blocking = capture.with_message("selected SigLIP GEMM blocking");
  // Three GEMM blocking events, for qkv, mlp_up and mlp_down; none is expected for the attention
  // output.
  ASSERT_EQ(blocking.size(), 3u);
  EXPECT_EQ(blocking[0]["fields"]["operation"], "qkv");
  EXPECT_TRUE(blocking[0]["fields"].contains("output_block_columns"));
  EXPECT_EQ(blocking[1]["fields"]["operation"], "mlp_up");
  EXPECT_EQ(blocking[2]["fields"]["operation"], "mlp_down");
  EXPECT_TRUE(blocking[2]["fields"].contains("inner_block_columns"));
  EXPECT_EQ(capture.with_message("selected shared QKV row-shard placement").size(), 1u);
  EXPECT_EQ(capture.with_message("selected attention residual row-shard placement").size(), 1u);
  const auto attention = capture.with_message("planned SigLIP attention blocking");
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0]["fields"]["stage"], "encoder");
  const auto done = capture.with_message("planned SigLIP encoder layer");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["fields"]["stage"], "complete");
  EXPECT_EQ(done[0]["target"], "ipu_runtime::siglip");
  // The completion event is logged inside a span that carries the layer index.
  EXPECT_EQ(done[0]["spans"], nlohmann::ordered_json::parse(R"([{"name": "siglip_encoder_layer", "layer": 0}])"));

  const std::vector<std::string> expected = {"encoder_layer_00.norm1_qkv", "encoder_layer_00.attention",
                                             "encoder_layer_00.attention_output", "encoder_layer_00.norm2_mlp_up",
                                             "encoder_layer_00.mlp_down"};
  ASSERT_EQ(layer->profile_stages.size(), expected.size());
  std::size_t at = first;
  // Each stage starts where the previous one ended and is at least one phase long, and the last
  // ends at the schedule's phase count. The five stages therefore cover every appended phase
  // without a gap or overlap.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SiglipProfileStage& s = layer->profile_stages[i];
    EXPECT_EQ(s.name, expected[i]);
    EXPECT_EQ(s.start_phase, at);
    EXPECT_GT(s.end_phase, s.start_phase) << s.name;
    at = s.end_phase;
  }
  EXPECT_EQ(at, schedule_.phases.size());
}

struct PrecisionCase {
  const char* what;
  SiglipEncoderPrecision precision;
  const char* weight_type;     // of the four linear weights
  const char* marker_kernel;   // a kernel only that precision uses
};

// Both FP8 modes bind all four linear weights with the same block-scaled element type; they differ
// in which kernels appear, and each layer must still lower.
TEST_F(EncoderLayerTest, Fp8PrecisionsBuildLowerableLayers) {
  const auto expanded = SiglipLinearPrecision::f143_expanded();
  const auto native = SiglipLinearPrecision::f143_native(0);
  const PrecisionCase cases[] = {
      {"FP8 weights expanded on the tiles", {expanded, expanded, expanded, expanded}, "f8-f143-block-scaled",
       "expand_f8_f143_to_f16"},
      {"native FP8 GEMMs", {native, native, native, native}, "f8-f143-block-scaled", "gemm_f8_"},
  };
  for (const PrecisionCase& c : cases) {
    SCOPED_TRACE(c.what);
    schedule_ = Schedule();
    host_ = HostTensorSet();
    start();
    auto layer = append(c.precision);
    ASSERT_TRUE(layer.has_value()) << layer.error().to_string();
    for (const char* what : {"qkv", "attention_output", "mlp_up", "mlp_down"}) {
      const auto weight = testing::constant(host_, fmt::format("encoder_layer_00.{}.weight", what));
      ASSERT_NE(weight.binding, nullptr);
      EXPECT_EQ(weight.binding->element_type, c.weight_type) << what;
    }
    bool marked = false;
    // Scans every compute command for a kernel name beginning with the case's marker; the || skips
    // the test once one is found.
    for (const auto& phase : schedule_.phases)
      if (const auto* compute = phase.compute())
        for (const auto& command : compute->commands) marked = marked || command.key.kernel.starts_with(c.marker_kernel);
    EXPECT_TRUE(marked);
    testing::expect_lowerable(schedule_);
  }
}

}  // namespace
}  // namespace ipu::runtime
