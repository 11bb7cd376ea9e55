// From a generated model folder to host tensors: a host matrix as the layer
// input, LayerNorm parameters and three GEMM weights in the three encodings,
// each read back from the pushed bytes and compared with the checkpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_test_util.hpp"
#include "ipu/compiler/gemm_row_block.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/runtime/gemm_blocking.hpp"
#include "ipu/runtime/host_tensors.hpp"

namespace ipu::runtime {
namespace {

using compiler::AppendedBlockedGemm;
using compiler::BlockedGemmSpec;
using compiler::GemmDataType;
using compiler::MemoryPolicy;
using compiler::Schedule;
using testing::decode_f143;
using testing::f143_close;
using testing::f16_at;

// Tile count given to the schedule in SetUp and to every GEMM spec built by `gemm`, so shard
// placement and GEMM blocking agree on it.
constexpr std::uint16_t kTiles = 16;

// Each test starts from a freshly generated tiny SigLIP model on disk, its opened weights, one
// memory policy and an empty schedule and host tensor set. The helpers below read `weights_`,
// `policy_` and `schedule_`, so they are only usable after SetUp has succeeded.
class HostTensorsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique, so concurrent test processes and
    // the two tests here never write into or delete each other's model files.
    folder_ = std::filesystem::temp_directory_path() /
              ("vantor-host-tensors-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A fatal assertion in SetUp makes gtest skip the test body, so a model that cannot be written
    // or opened fails before any helper dereferences `weights_`.
    ASSERT_TRUE(models::write_siglip_model(folder_, models::tiny_siglip_config(), 7).has_value());
    auto opened = models::SiglipWeights::open(folder_);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    weights_.emplace(std::move(*opened));
    constexpr std::array<std::uint8_t, 3> resident{2, 0, 1}, transient{0, 1, 2};
    policy_ = MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient).value();
    schedule_.tiles = kTiles;
  }
  // The weights are released before their folder is deleted; the error_code overload of remove_all
  // reports failure without throwing, and that error is dropped so cleanup never fails a test.
  void TearDown() override {
    weights_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Looks up one layer's checkpoint tensor by suffix and returns it as f32 in the checkpoint's
  // [outputs][inputs] order, which the index arithmetic in the tests relies on.
  std::vector<float> tensor(std::size_t layer, const std::string& suffix) const {
    return weights_->tensor_f32(weights_->layer_name(layer, suffix).value()).value();
  }

  // Appends a GEMM with A16 input and returns it with its first phase.
  std::pair<AppendedBlockedGemm, std::uint64_t> gemm(const std::vector<RowShardPlacement>& input, std::uint16_t inner,
                                                     std::uint16_t columns, GemmDataType type) {
    // Rows are fixed at 16, the sequence length the test asserts, with an inner block of 64; the
    // row block is chosen first because the output block width is derived from it.
    const std::uint16_t rows = 16;
    const auto row_block =
        compiler::choose_gemm_row_block_for_shape(rows, inner, 64, columns, 64, kTiles, type.kind).value();
    const std::uint16_t width = choose_gemm_output_block_columns(rows, row_block, 64, columns, kTiles, type, 0).value();
    BlockedGemmSpec spec;
    spec.window_start = 0x88000;
    spec.window_end = 0xE8000;
    spec.rows = rows;
    spec.inner = inner;
    spec.columns = columns;
    spec.column_block = width;
    spec.inner_block = 64;
    spec.max_row_block_rows = row_block;
    spec.tiles = kTiles;
    spec.data_type = type;
    // The phase count before appending is the index of the GEMM's first phase; push_gemm_weight
    // searches from there for the commands whose scales it sets, so a later index makes it fail.
    const std::uint64_t first_phase = schedule_.phases.size();
    auto appended = compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule_, input, spec, policy_);
    // EXPECT rather than ASSERT because this helper returns a value; the compiler's error text is
    // attached to the failure.
    EXPECT_TRUE(appended.has_value()) << appended.error().to_string();
    return {std::move(*appended), first_phase};
  }

  std::filesystem::path folder_;
  std::optional<models::SiglipWeights> weights_;
  MemoryPolicy policy_;
  Schedule schedule_;
  HostTensorSet host_;
};

// Checks the bytes of a pushed weight block by block against `expected`
// (logical [inner, output]); FP8 blocks are decoded with the scale of the
// block's expected values.
void expect_weight_bytes(std::span<const std::uint8_t> bytes, const std::vector<BlockPlacement>& blocks,
                         std::uint8_t kind, std::size_t element_bytes,
                         const std::function<float(std::uint16_t, std::uint16_t)>& expected) {
  // Blocks lie back to back in `blocks` order, so `offset` advances by rows x columns x
  // element_bytes per block; the final check rejects both missing and trailing bytes.
  std::size_t offset = 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const BlockPlacement& b = blocks[k];
    const std::size_t n = std::size_t{b.rows} * b.columns;
    // The block's expected values are gathered in plain row-major order only to derive its FP8
    // scale, which does not depend on order; the stored order is handled in the next loop.
    std::vector<float> values;
    for (std::size_t i = 0; i < n; ++i)
      values.push_back(expected(static_cast<std::uint16_t>(b.row_start + i / b.columns),
                                static_cast<std::uint16_t>(b.column_start + i % b.columns)));
    const int s = f143_scale(values);
    for (std::size_t i = 0; i < n; ++i) {
      // block_coordinates maps the i-th stored element to its (row, column) inside the block for
      // layout `kind`, so the expected value is looked up at that logical position.
      const BlockCoordinate rc = block_coordinates(kind, b.rows, b.columns, static_cast<std::uint16_t>(i));
      const float x = expected(static_cast<std::uint16_t>(b.row_start + rc.row),
                               static_cast<std::uint16_t>(b.column_start + rc.column));
      if (element_bytes == 2) {
        // FP16 bytes must equal the expected value after rounding through f32_to_f16, exactly.
        ASSERT_EQ(f16_at(bytes.subspan(offset), i), f16_to_f32(f32_to_f16(x))) << "block " << k << " element " << i;
      } else {
        // The FP8 byte is decoded and multiplied by 2^s, then compared within a tolerance tied to
        // the block scale; an exact zero must also be stored as byte 0.
        const float decoded = std::ldexp(decode_f143(bytes[offset + i]), s);
        ASSERT_TRUE(f143_close(decoded, x, s)) << "block " << k << " element " << i << ": " << decoded << " for " << x;
        if (x == 0.0f) {
          ASSERT_EQ(bytes[offset + i], 0) << "block " << k << " element " << i;
        }
      }
    }
    offset += n * element_bytes;
  }
  EXPECT_EQ(offset, bytes.size());
}

TEST_F(HostTensorsModelTest, PushesTheWeightsOfOneLayer) {
  // The sequence length must be 16 because the `gemm` helper always builds 16-row GEMMs.
  const std::uint16_t rows = 16, hidden = 64, inner = 128;  // intermediate 100 padded to 128
  ASSERT_EQ(weights_->sequence_length(), rows);

  // The layer input as a host matrix of A16 row shards.
  std::vector<float> input(std::size_t{rows} * hidden);
  // Input values cycle through i % 29 and span -1 to 2.5 in steps of 1/8, all exact in FP16.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 29) / 8.0f - 1.0f;
  // A cap of 12 rows per shard splits the 16 rows into ceil(16 / 12) = 2 shards, which the next
  // assertion checks; the shards go into the policy's transient arenas.
  auto shards = append_host_a16_matrix_in_arenas(schedule_, "hidden", input, rows, hidden, 12, policy_.transient, host_);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 2u);

  // LayerNorm 1 and its parameters.
  std::uint64_t first_allocation = schedule_.allocations.size();
  // Allocations from `first_allocation` on belong to this layer norm; push_layer_norm_affine
  // receives that index so its affine rows become permanent, which the loop below checks.
  auto norm = compiler::append_affine_layer_norm_f16_with_memory_policy(
      schedule_, *shards, {0x88000, 0xE8000, weights_->config().layer_norm_eps}, policy_);
  ASSERT_TRUE(norm.has_value()) << norm.error().to_string();
  // Pushes layer 0's scale and bias into the two affine shards as one binding, named
  // "encoder_layer_00.layer_norm1.affine" in the name check below.
  ASSERT_TRUE(push_layer_norm_affine(schedule_, host_, *weights_, 0, "layer_norm1", hidden, norm->affine_shards,
                                     first_allocation)
                  .has_value());
  for (const auto& a : schedule_.allocations) {
    if (a.tensor == norm->affine_shards[0].tensor || a.tensor == norm->affine_shards[1].tensor) {
      EXPECT_TRUE(a.permanent());
    }
  }

  // QKV as FP8 expanded to FP16.
  const std::vector<float> q = tensor(0, "self_attn.q_proj.weight"), k = tensor(0, "self_attn.k_proj.weight"),
                           v = tensor(0, "self_attn.v_proj.weight");
  const std::array<std::span<const float>, 3> qkv_weights{q, k, v};
  // Q, K and V take one data type computed over all three matrices, so one FP8 scale covers the
  // fused weight; the kind must be FP16 activations with FP8 weights.
  const GemmDataType qkv_type = SiglipLinearPrecision::f143_expanded().gemm_data_type(qkv_weights);
  EXPECT_EQ(qkv_type.kind, compiler::GemmKind::F16F8W);
  first_allocation = schedule_.allocations.size();
  // The three projections are fused into one GEMM of 3 x 64 = 192 output columns; QkvWeightSource
  // serves output column c from matrix c / 64.
  auto [qkv, qkv_phase] = gemm(norm->output_shards, hidden, 3 * hidden, qkv_type);
  ASSERT_TRUE(push_gemm_weight(schedule_, host_, "encoder_layer_00.qkv.weight", hidden, 3 * hidden, qkv.right_blocks,
                               qkv_type, qkv_phase, QkvWeightSource(qkv_weights, hidden))
                  .has_value());
  // After the push, the QKV weight blocks are made resident from `first_allocation` on.
  ASSERT_TRUE(compiler::make_tensors_resident_since(schedule_, first_allocation, qkv.right_blocks).has_value());

  // MLP up as native FP8, output columns past 100 zero.
  const std::vector<float> up = tensor(0, "mlp.fc1.weight");
  // Native FP8 with activation scale 0; the weight scale comes from the up-projection values.
  const GemmDataType up_type = SiglipLinearPrecision::f143_native(0).gemm_data_type(up);
  auto [mlp_up, up_phase] = gemm(norm->output_shards, hidden, inner, up_type);
  // The checkpoint holds 100 outputs by 64 inputs; Output padding makes GEMM columns 100 to 127
  // read as zero.
  ASSERT_TRUE(push_gemm_weight(schedule_, host_, "encoder_layer_00.mlp_up.weight", hidden, inner, mlp_up.right_blocks,
                               up_type, up_phase,
                               LinearWeightSource(up, 100, hidden, LinearWeightSource::Padding::Output))
                  .has_value());

  // MLP down as FP16 over a second host matrix, inner rows past 100 zero.
  std::vector<float> activations(std::size_t{rows} * inner, 0.25f);
  // A second host input, uniform 0.25, of 16 x 128 values with at most 16 rows per shard, feeds
  // the down projection.
  auto wide = append_host_a16_matrix_in_arenas(schedule_, "intermediate", activations, rows, inner, 16,
                                               policy_.transient, host_);
  ASSERT_TRUE(wide.has_value()) << wide.error().to_string();
  const std::vector<float> down = tensor(0, "mlp.fc2.weight");
  auto [mlp_down, down_phase] = gemm(*wide, inner, hidden, GemmDataType::f16());
  // The checkpoint holds 64 outputs by 100 inputs; Inner padding makes GEMM rows 100 to 127 read
  // as zero.
  ASSERT_TRUE(push_gemm_weight(schedule_, host_, "encoder_layer_00.mlp_down.weight", inner, hidden,
                               mlp_down.right_blocks, GemmDataType::f16(), down_phase,
                               LinearWeightSource(down, hidden, 100, LinearWeightSource::Padding::Inner))
                  .has_value());

  // The host tensors, in push order, with their bytes back to back.
  std::vector<std::string> names;
  std::uint64_t total = 0;
  // Comparing the sum of the binding sizes with the constant buffer shows the four tensors sit
  // back to back, with no gap or extra byte.
  for (const auto& b : host_.constant_bindings()) {
    names.push_back(b.name);
    total += binding_bytes(b);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"encoder_layer_00.layer_norm1.affine", "encoder_layer_00.qkv.weight",
                                             "encoder_layer_00.mlp_up.weight", "encoder_layer_00.mlp_down.weight"}));
  EXPECT_EQ(total, host_.constant_bytes().size());
  ASSERT_EQ(host_.input_bindings().size(), 2u);
  // Two input matrices: 16 x 64 plus 16 x 128 FP16 values, 6,144 bytes.
  EXPECT_EQ(host_.input_bytes().size(), (std::size_t{rows} * hidden + std::size_t{rows} * inner) * 2);

  const std::span<const std::uint8_t> bytes(host_.constant_bytes());
  std::size_t at = 0;
  const std::vector<float> scale = tensor(0, "layer_norm1.weight"), bias = tensor(0, "layer_norm1.bias");
  // The affine binding holds two FP16 rows, scale then bias, so it spans 2 x 64 x 2 = 256 bytes
  // before the QKV weight.
  for (std::size_t i = 0; i < hidden; ++i) {
    EXPECT_EQ(f16_at(bytes, i), f16_to_f32(f32_to_f16(scale[i]))) << i;
    EXPECT_EQ(f16_at(bytes, hidden + i), f16_to_f32(f32_to_f16(bias[i]))) << i;
  }
  at += 4 * hidden;

  // FP8 stores one byte per element: 64 x 192 = 12,288 bytes.
  const std::size_t qkv_bytes = std::size_t{hidden} * 3 * hidden;
  // Layout 4 for the expanded kind. GEMM row r is the input index, and column c selects matrix c /
  // 64 and its output row c % 64 in that [output][input] matrix.
  expect_weight_bytes(bytes.subspan(at, qkv_bytes), qkv.right_blocks, 4, 1, [&](std::uint16_t r, std::uint16_t c) {
    return qkv_weights[c / hidden][static_cast<std::size_t>(c % hidden) * hidden + r];
  });
  at += qkv_bytes;
  const std::size_t up_bytes = std::size_t{hidden} * inner;
  // Layout 5 for native FP8, 64 x 128 bytes; columns past the 100 real outputs are expected to be
  // zero.
  expect_weight_bytes(bytes.subspan(at, up_bytes), mlp_up.right_blocks, 5, 1, [&](std::uint16_t r, std::uint16_t c) {
    return c < 100 ? up[std::size_t{c} * hidden + r] : 0.0f;
  });
  at += up_bytes;
  // The rest of the buffer goes to the FP16 down weight, so any trailing byte fails the size
  // check; the checkpoint row stride is its 100 inputs.
  expect_weight_bytes(bytes.subspan(at), mlp_down.right_blocks, 4, 2, [&](std::uint16_t r, std::uint16_t c) {
    return r < 100 ? down[std::size_t{c} * 100 + r] : 0.0f;
  });

  // Everything placed so far is physically possible.
  EXPECT_TRUE(schedule_.validate_allocations().has_value());
}

TEST_F(HostTensorsModelTest, MissingLayerIsTheModelError) {
  const std::vector<RowShardPlacement> shards = {{1, 0x90000, 0, 0, 1, 64}, {2, 0x90080, 0, 1, 1, 64}};
  // Layer 3 fails, and the error must carry a ModelError.
  auto pushed = push_layer_norm_affine(schedule_, host_, *weights_, 3, "layer_norm1", 64, shards, 0);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_NE(pushed.error().get<models::ModelError>(), nullptr);
  // An unknown parameter name fails as a SafeTensors model error, and neither failed call leaves a
  // constant binding behind.
  auto unknown = push_layer_norm_affine(schedule_, host_, *weights_, 0, "layer_norm3", 64, shards, 0);
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(unknown.error().get<models::ModelError>(), nullptr);
  EXPECT_EQ(unknown.error().get<models::ModelError>()->kind(), models::ModelError::Kind::SafeTensors);
  EXPECT_TRUE(host_.constant_bindings().empty());
}

}  // namespace
}  // namespace ipu::runtime
