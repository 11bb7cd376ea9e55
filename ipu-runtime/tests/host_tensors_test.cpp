/*
 * Tests the host tensor helpers. HostTensorSet keeps input and constant bindings in two groups,
 * each with one concatenated byte buffer, and refuses any push whose byte count differs from its
 * slices' total, leaving the set as it was. The builders on top of it are checked for the bindings
 * and bytes they push and the schedule edits they make: row-shard bindings, SigLIP precision
 * choice of GEMM data types and FP8 scales, FP16 or block-scaled FP8 GEMM weights with their scale
 * metadata, padded checkpoint weight sources, LayerNorm scale and bias with residency, and host
 * A16 matrices sharded over tiles in 16-column panels.
 */
#include "ipu/runtime/host_tensors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "host_test_util.hpp"
#include "ipu/exchange/topology.hpp"
#include "test_values.hpp"

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::BlockedGemmPlan;
using compiler::BlockedGemmSpec;
using compiler::GemmKind;
using compiler::kOpenEnd;
using compiler::MemoryArena;
using compiler::MemoryPlacement;
using compiler::Schedule;
using testing::decode_f143;
using testing::f143_close;
using testing::f16_at;
using testing::kInf;
using testing::kNaN;

package::Binding binding_of(std::string name, std::vector<std::uint64_t> lengths) {
  package::Binding b{std::move(name), "f16", {1, 1}, {}};
  // Slices follow each other from offset 0 with the given lengths, all on one tile and address, so
  // only their total matters to the size checks; {4, 2} gives slices at 0 and 4, 6 bytes in all.
  std::uint64_t offset = 0;
  for (const auto n : lengths) {
    b.slices.push_back({offset, n, 0, 0x90000});
    offset += n;
  }
  return b;
}

// --- HostTensorSet ---------------------------------------------------------

TEST(HostTensorSetTest, PushesAppendToTheirGroupOrFailUnchanged) {
  // Inputs and constants are kept apart: each group has its own binding list and one concatenated
  // byte buffer.
  HostTensorSet set;
  ASSERT_TRUE(set.push_input(binding_of("patches", {4, 2}), {1, 2, 3, 4, 5, 6}).has_value());
  ASSERT_TRUE(set.push(binding_of("w0", {2}), {7, 8}).has_value());
  ASSERT_TRUE(set.push(binding_of("w1", {1, 2}), {9, 10, 11}).has_value());

  struct Case {
    const char* what;
    bool input;
    std::vector<std::uint64_t> lengths;
    std::size_t bytes;
    const char* error;
  };
  // Each case has a byte count that differs from its slices' total, too few or too many, for
  // either group, including a binding with no slices at all.
  const Case cases[] = {
      {"two 1024-byte slices, 2046 bytes", false, {1024, 1024}, 2046,
       "host tensor t has 2048 binding bytes but 2046 data bytes"},
      {"one 2048-byte slice, 2046 input bytes", true, {2048}, 2046,
       "host tensor t has 2048 binding bytes but 2046 data bytes"},
      {"more data than slices", false, {2}, 3, "host tensor t has 2 binding bytes but 3 data bytes"},
      {"no slices, some data", true, {}, 1, "host tensor t has 0 binding bytes but 1 data bytes"},
  };
  // Snapshots taken after the good pushes; every failing push below must leave all four unchanged.
  const auto before_inputs = set.input_bindings();
  const auto before_input_bytes = set.input_bytes();
  const auto before_constants = set.constant_bindings();
  const auto before_constant_bytes = set.constant_bytes();
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes, 0xAB);
    auto pushed = c.input ? set.push_input(binding_of("t", c.lengths), bytes) : set.push(binding_of("t", c.lengths), bytes);
    ASSERT_FALSE(pushed.has_value()) << c.what;
    EXPECT_EQ(pushed.error().to_string(), c.error) << c.what;
    EXPECT_EQ(set.input_bindings(), before_inputs) << c.what;
    EXPECT_EQ(set.input_bytes(), before_input_bytes) << c.what;
    EXPECT_EQ(set.constant_bindings(), before_constants) << c.what;
    EXPECT_EQ(set.constant_bytes(), before_constant_bytes) << c.what;
  }

  // The good pushes stand: one 6-byte input, and the two constants' bytes joined in push order.
  ASSERT_EQ(set.input_bindings().size(), 1u);
  EXPECT_EQ(set.input_bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(set.constant_bindings().size(), 2u);
  EXPECT_EQ(set.constant_bindings()[1].name, "w1");
  EXPECT_EQ(set.constant_bytes(), (std::vector<std::uint8_t>{7, 8, 9, 10, 11}));
  // An empty tensor is a valid push.
  EXPECT_TRUE(set.push(binding_of("empty", {}), {}).has_value());

  // into_parts consumes the set; the constant count includes the empty push.
  HostTensorSet::Parts parts = std::move(set).into_parts();
  EXPECT_EQ(parts.constant_bindings.size(), 3u);
  EXPECT_EQ(parts.input_bytes.size(), 6u);
}

TEST(RowShardBindingTest, SlicesFollowTheShards) {
  const exchange::Topology topology = exchange::Topology::c600();
  // Fields as used here: tensor, address, tile, first row, row count, columns. The first shard
  // covers rows 0 to 11, the second rows 12 to 22.
  const std::vector<RowShardPlacement> shards = {{5, 0x90000, 3, 0, 12, 64}, {6, 0x88000, 1471, 12, 11, 64}};
  const package::Binding b = row_shard_binding("hidden", 23, 64, shards);
  EXPECT_EQ(b.name, "hidden");
  EXPECT_EQ(b.element_type, "f16");
  EXPECT_EQ(b.shape, (std::vector<std::uint32_t>{23, 64}));
  ASSERT_EQ(b.slices.size(), 2u);
  // Each slice takes rows x columns x 2 bytes at the running offset, on the topology entry for the
  // shard's tile and at its address: 12 x 64 x 2 = 1,536 bytes, then 11 x 64 x 2 = 1,408.
  EXPECT_EQ(b.slices[0], (package::BindingSlice{0, 12 * 64 * 2, topology[3], 0x90000}));
  EXPECT_EQ(b.slices[1], (package::BindingSlice{12 * 64 * 2, 11 * 64 * 2, topology[1471], 0x88000}));
}

// --- Precision ----------------------------------------------------------------

TEST(SiglipLinearPrecisionTest, GemmDataTypes) {
  // NaN and infinities are ignored when the largest magnitude is found, so `unit` counts as 1 and
  // `big` as 480.
  const std::vector<float> unit = {0.25f, -1.0f, 0.5f, kNaN};
  const std::vector<float> big = {480.0f, -kInf, 3.0f};
  const std::vector<float> zero = {0.0f, -0.0f};
  const std::vector<float> tiny = {1e-30f};
  struct Case {
    const char* what;
    SiglipLinearPrecision precision;
    const std::vector<float>* values;
    compiler::GemmDataType type;
  };
  // FP8 scales follow ceil(log2(max / 240)): 1 gives -7 and 480 gives 1; an all-zero vector gives
  // 0 and 1e-30 is clamped to -32. The expanded kind puts its scale in the second field, while
  // native keeps its given activation scale there and puts the weight scale third.
  const Case cases[] = {
      {"F16 carries no scales", SiglipLinearPrecision::f16(), &big, {GemmKind::F16, 0, 0}},
      {"expanded, largest finite 1", SiglipLinearPrecision::f143_expanded(), &unit, {GemmKind::F16F8W, -7, 0}},
      {"expanded, largest finite 480", SiglipLinearPrecision::f143_expanded(), &big, {GemmKind::F16F8W, 1, 0}},
      {"expanded, all zero", SiglipLinearPrecision::f143_expanded(), &zero, {GemmKind::F16F8W, 0, 0}},
      {"expanded, clamped", SiglipLinearPrecision::f143_expanded(), &tiny, {GemmKind::F16F8W, -32, 0}},
      {"native keeps its activation scale", SiglipLinearPrecision::f143_native(-3), &unit, {GemmKind::F8, -3, -7}},
      {"native, largest finite 480", SiglipLinearPrecision::f143_native(5), &big, {GemmKind::F8, 5, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.precision.gemm_data_type(*c.values), c.type) << c.what;
  }
  // Several matrices share one scale; the expanded kind also copies it into
  // the weight scale.
  const std::vector<std::span<const float>> qkv = {unit, zero, big};
  // With several matrices the scale comes from the largest value across all of them: 480 among
  // unit, zero and big gives 1, while unit and zero alone give -7.
  EXPECT_EQ(SiglipLinearPrecision::f143_expanded().gemm_data_type(qkv),
            (compiler::GemmDataType{GemmKind::F16F8W, 1, 1}));
  EXPECT_EQ(SiglipLinearPrecision::f143_native(2).gemm_data_type(qkv), (compiler::GemmDataType{GemmKind::F8, 2, 1}));
  EXPECT_EQ(SiglipLinearPrecision::f16().gemm_data_type(qkv), compiler::GemmDataType::f16());
  const std::vector<std::span<const float>> small = {unit, zero};
  EXPECT_EQ(SiglipLinearPrecision::f143_expanded().gemm_data_type(small),
            (compiler::GemmDataType{GemmKind::F16F8W, -7, -7}));
}

TEST(SiglipLinearPrecisionTest, DebugForms) {
  EXPECT_EQ(SiglipLinearPrecision::f16().debug(), "F16");
  EXPECT_EQ(SiglipLinearPrecision::f143_expanded().debug(), "F143Expanded");
  EXPECT_EQ(SiglipLinearPrecision::f143_native(-3).debug(), "F143Native { activation_scale: -3 }");
  // The encoder precision lists its four linear precisions in the order qkv, attention_output,
  // mlp_up, mlp_down.
  const SiglipEncoderPrecision p{SiglipLinearPrecision::f16(), SiglipLinearPrecision::f143_expanded(),
                                 SiglipLinearPrecision::f143_native(0), SiglipLinearPrecision::f16()};
  EXPECT_EQ(p.debug(),
            "SiglipEncoderPrecision { qkv: F16, attention_output: F143Expanded, mlp_up: F143Native { activation_scale: "
            "0 }, mlp_down: F16 }");
}

// --- GEMM weights -------------------------------------------------------------

// A 24 x 64 by 64 x 64 GEMM on 4 tiles: four 32 x 32 weight blocks.
BlockedGemmPlan four_tile_gemm_plan(GemmKind kind, std::int8_t activation_scale = 0) {
  // Rows are split into blocks of at most 12; the 64 x 64 weight is split into 32-wide column and
  // inner blocks, giving four right blocks on the four tiles.
  BlockedGemmSpec spec;
  spec.window_start = 0x88000;
  spec.window_end = 0xE8000;
  spec.rows = 24;
  spec.inner = 64;
  spec.columns = 64;
  spec.column_block = 32;
  spec.inner_block = 32;
  spec.max_row_block_rows = 12;
  spec.tiles = 4;
  spec.data_type = {kind, activation_scale, 0};
  spec.profile_metadata = true;
  return compiler::plan_blocked_gemm(spec).value();
}

// The value the weight bytes hold at element `i` of block `b`, by the block
// layout of `kind`.
struct StoredElement {
  // `row` is the inner (input) index and `column` the output index of the whole weight.
  std::uint16_t row, column;
};
// Converts block-local coordinates to whole-matrix ones by adding the block's start row and
// column.
StoredElement stored_at(std::uint8_t kind, const BlockPlacement& b, std::size_t i) {
  const BlockCoordinate rc = block_coordinates(kind, b.rows, b.columns, static_cast<std::uint16_t>(i));
  return {static_cast<std::uint16_t>(b.row_start + rc.row), static_cast<std::uint16_t>(b.column_start + rc.column)};
}

// The checkpoint weight W[out][in] = (out - 2 * in) / 8 for 64 x 64 with
// block (inner 32.., output 32..) scaled up, so that blocks get different
// scales.
std::vector<float> checkpoint_weight(std::uint16_t outputs, std::uint16_t inputs) {
  // Row-major [outputs][inputs]. Unscaled values are multiples of 1/8 between -15.75 and 7.875,
  // and the scaled block holds integers (o - 2i) x 8 up to 752 in magnitude, so every value is
  // exact in FP16.
  std::vector<float> w(std::size_t{outputs} * inputs);
  for (unsigned o = 0; o < outputs; ++o)
    for (unsigned i = 0; i < inputs; ++i) {
      const float v = (static_cast<float>(o) - 2.0f * static_cast<float>(i)) / 8.0f;
      w[std::size_t{o} * inputs + i] = (o >= 32 && i >= 32) ? v * 64.0f : v;
    }
  return w;
}

// Scale exponents found in the expansion commands, by weight tensor.
std::map<compiler::TensorId, std::string> expansion_scales(const Schedule& s) {
  // Keyed by each expand command's first input, the weight tensor; a later command for the same
  // tensor overwrites the earlier entry.
  std::map<compiler::TensorId, std::string> out;
  for (const auto& phase : s.phases)
    if (const auto* compute = phase.compute())
      for (const auto& c : compute->commands)
        if (c.key.kernel == "expand_f8_f143_to_f16") out[c.inputs[0]] = c.metadata.at("f143_scale");
  return out;
}

TEST(PushGemmWeightTest, EncodingsByDataType) {
  const std::vector<float> w = checkpoint_weight(64, 64);
  struct Case {
    const char* what;
    GemmKind kind;
    std::uint8_t layout;
    const char* element_type;
    std::size_t element_bytes;
    std::int8_t activation_scale;
  };
  // Layout 4 for FP16 and expanded FP8, layout 5 for native FP8, which also carries activation
  // scale 3.
  const Case cases[] = {
      {"FP16", GemmKind::F16, 4, "f16", 2, 0},
      {"FP8 expanded", GemmKind::F16F8W, 4, "f8-f143-block-scaled", 1, 0},
      {"FP8 native", GemmKind::F8, 5, "f8-f143-block-scaled", 1, 3},
  };
  for (const Case& c : cases) {
    BlockedGemmPlan plan = four_tile_gemm_plan(c.kind, c.activation_scale);
    HostTensorSet host;
    const compiler::GemmDataType type{c.kind, c.activation_scale, 0};
    auto pushed = push_gemm_weight(plan.schedule, host, "layer.weight", 64, 64, plan.right_blocks, type, 0,
                                   LinearWeightSource(w, 64, 64));
    ASSERT_TRUE(pushed.has_value()) << c.what << ": " << pushed.error().to_string();
    ASSERT_EQ(host.constant_bindings().size(), 1u);
    const package::Binding& b = host.constant_bindings()[0];
    // The binding must match block_binding_typed for the same blocks, element type and element
    // size.
    EXPECT_EQ(b, block_binding_typed("layer.weight", 64, 64, plan.right_blocks, c.element_type, c.element_bytes))
        << c.what;
    const auto& bytes = host.constant_bytes();
    ASSERT_EQ(bytes.size(), 64u * 64u * c.element_bytes) << c.what;

    std::size_t offset = 0;
    for (std::size_t k = 0; k < plan.right_blocks.size(); ++k) {
      const BlockPlacement& block = plan.right_blocks[k];
      // Largest magnitudes: 62 / 8 (inputs and outputs below 32), 126 / 8
      // (inputs from 32), 63 / 8 (outputs from 32), 94 * 8 (both from 32).
      const bool high_in = block.row_start >= 32, high_out = block.column_start >= 32;
      // Scale is ceil(log2(max / 240)): the block with both halves high peaks at 94 x 8 = 752,
      // giving 2; 126 / 8 gives -3; 62 / 8 and 63 / 8 give -4.
      const int s = high_in && high_out ? 2 : (high_in ? -3 : -4);
      if (c.kind == GemmKind::F16F8W) {
        EXPECT_EQ(expansion_scales(plan.schedule).at(block.tensor), std::to_string(s)) << c.what;
      }
      for (std::size_t i = 0; i < std::size_t{block.rows} * block.columns; ++i) {
        const StoredElement e = stored_at(c.layout, block, i);
        // The checkpoint is [output][input], so element (row, column) reads w[column x 64 + row].
        const float x = w[std::size_t{e.column} * 64 + e.row];
        if (c.element_bytes == 2) {
          // FP16 compares exactly because every checkpoint value here is exact in FP16.
          ASSERT_EQ(f16_at(std::span<const std::uint8_t>(bytes).subspan(offset), i), x) << c.what << " block " << k << " element " << i;
        } else {
          const float decoded = std::ldexp(decode_f143(bytes[offset + i]), s);
          ASSERT_TRUE(f143_close(decoded, x, s)) << c.what << " block " << k << " element " << i << ": " << decoded
                                                 << " for " << x;
        }
      }
      offset += std::size_t{block.rows} * block.columns * c.element_bytes;
    }
    if (c.kind == GemmKind::F8) {
      // Each native GEMM command carries the data type's activation scale and
      // its own weight block's scale, and their sum as its scale argument.
      std::map<compiler::TensorId, int> block_scale;
      for (const BlockPlacement& block : plan.right_blocks) {
        const bool high_in = block.row_start >= 32, high_out = block.column_start >= 32;
        block_scale[block.tensor] = high_in && high_out ? 2 : (high_in ? -3 : -4);
      }
      std::size_t found = 0;
      for (const auto& phase : plan.schedule.phases)
        if (const auto* compute = phase.compute())
          for (const auto& cmd : compute->commands)
            if (cmd.key.kernel.rfind("gemm_f8_", 0) == 0) {
              ++found;
              const int s = block_scale.at(cmd.inputs[1]);
              EXPECT_EQ(cmd.metadata.at("f143_weight_scale"), std::to_string(s));
              EXPECT_EQ(cmd.metadata.at("f143_input_scale"), "3");
              // The argument keeps only the low 6 bits of the summed scale: for a block of scale
              // -4, -1 & 0x3F = 63.
              EXPECT_EQ(cmd.args[0], static_cast<std::uint32_t>(s + 3) & 0x3F);
            }
      // At least one native GEMM command per weight block must have been found and checked.
      EXPECT_GE(found, plan.right_blocks.size());
    }
  }
}

TEST(PushGemmWeightTest, AllZeroWeightHasZeroScalesAndBytes) {
  const std::vector<float> w(64 * 64, 0.0f);
  for (const GemmKind kind : {GemmKind::F16F8W, GemmKind::F8}) {
    BlockedGemmPlan plan = four_tile_gemm_plan(kind);
    HostTensorSet host;
    ASSERT_TRUE(push_gemm_weight(plan.schedule, host, "zero", 64, 64, plan.right_blocks, {kind, 0, 0}, 0,
                                 LinearWeightSource(w, 64, 64))
                    .has_value());
    // Every byte is zero: zero values encode as byte 0 and each block's scale is 0.
    EXPECT_EQ(host.constant_bytes(), std::vector<std::uint8_t>(64 * 64, 0));
    LinearWeightSource source(w, 64, 64);
    // gemm_weight_block_scales returns one scale per block, in block order.
    EXPECT_EQ(gemm_weight_block_scales(std::span<const BlockPlacement>(plan.right_blocks), source),
              std::vector<std::int8_t>(4, 0));
    if (kind == GemmKind::F16F8W) {
      for (const auto& [tensor, scale] : expansion_scales(plan.schedule)) EXPECT_EQ(scale, "0") << tensor;
    }
  }
}

TEST(PushGemmWeightTest, BlockScalesSkipNonFiniteValues) {
  std::vector<float> w(64 * 64, 0.5f);
  // W[0][0], W[0][1] and W[1][0] all lie in the block whose inputs and outputs are below 32.
  w[0] = kNaN;    // W[0][0]: block (0, 0)
  w[1] = kInf;    // W[0][1]
  w[64] = 3.0f;   // W[1][0]
  const std::vector<BlockPlacement> blocks = four_tile_gemm_plan(GemmKind::F16F8W).right_blocks;
  LinearWeightSource source(w, 64, 64);
  const auto scales = gemm_weight_block_scales(std::span<const BlockPlacement>(blocks), source);
  ASSERT_EQ(scales.size(), 4u);
  // With the non-finite values skipped, the first block's scale comes from 3 and every other
  // block's from 0.5.
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const bool first = blocks[k].row_start == 0 && blocks[k].column_start == 0;
    EXPECT_EQ(scales[k], first ? -6 : -8) << k;  // ceil(log2(3 / 240)) = -6; ceil(log2(0.5 / 240)) = -8
  }
}

TEST(PushGemmWeightTest, FailuresPushNothing) {
  const std::vector<float> w = checkpoint_weight(64, 64);
  {
    BlockedGemmPlan plan = four_tile_gemm_plan(GemmKind::F16);
    HostTensorSet host;
    // F32 is not one of the three weight encodings, so the call fails before anything is pushed.
    auto pushed = push_gemm_weight(plan.schedule, host, "w", 64, 64, plan.right_blocks, compiler::GemmDataType::f32(),
                                   0, LinearWeightSource(w, 64, 64));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().to_string(), "SigLIP weight serialization does not support this GEMM data type");
    EXPECT_TRUE(host.constant_bindings().empty());
  }
  {
    // A first phase past the GEMM's expansions: the scale edit fails.
    BlockedGemmPlan plan = four_tile_gemm_plan(GemmKind::F16F8W);
    HostTensorSet host;
    // With the first phase set to the phase count, no expansion command is found; the failure is a
    // CompileError and neither a binding nor bytes are written, so the scale edit precedes the
    // push.
    auto pushed = push_gemm_weight(plan.schedule, host, "w", 64, 64, plan.right_blocks, {GemmKind::F16F8W, 0, 0},
                                   plan.schedule.phases.size(), LinearWeightSource(w, 64, 64));
    ASSERT_FALSE(pushed.has_value());
    ASSERT_NE(pushed.error().get<compiler::CompileError>(), nullptr);
    EXPECT_EQ(pushed.error().to_string(), "invalid graph: some FP8 weight blocks have no expansion command");
    EXPECT_TRUE(host.constant_bindings().empty());
    EXPECT_TRUE(host.constant_bytes().empty());
  }
  {
    // A product scale outside the hardware range for the native GEMM.
    std::vector<float> large(64 * 64, 30000.0f);
    // 30000 needs weight scale ceil(log2(30000 / 240)) = ceil(log2(125)) = 7; with activation
    // scale 25 the product scale is 32, which is rejected.
    BlockedGemmPlan plan = four_tile_gemm_plan(GemmKind::F8, 25);
    HostTensorSet host;
    auto pushed = push_gemm_weight(plan.schedule, host, "w", 64, 64, plan.right_blocks, {GemmKind::F8, 25, 0}, 0,
                                   LinearWeightSource(large, 64, 64));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().to_string(), "invalid graph: native FP8 product scale 32 is outside the hardware range");
    EXPECT_TRUE(host.constant_bindings().empty());
  }
}

TEST(WeightSourcesTest, PaddingAndFusedColumns) {
  // W is [3 outputs, 2 inputs].
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  // LinearWeightSource(w, outputs, inputs) is called with (input, output) and reads w[output x
  // inputs + input]: (0, 2) reads W[2][0] = 5.
  const LinearWeightSource plain(w, 3, 2);
  EXPECT_EQ(plain(0, 0), 1.0f);
  EXPECT_EQ(plain(1, 0), 2.0f);
  EXPECT_EQ(plain(0, 2), 5.0f);
  // Inner padding lets the row run past the 2 inputs and returns zero there, up to row 63 here.
  const LinearWeightSource inner(w, 3, 2, LinearWeightSource::Padding::Inner);
  EXPECT_EQ(inner(1, 2), 6.0f);
  EXPECT_EQ(inner(2, 2), 0.0f);
  EXPECT_EQ(inner(63, 0), 0.0f);
  // Output padding returns zero for columns past the 3 outputs.
  const LinearWeightSource output(w, 3, 2, LinearWeightSource::Padding::Output);
  EXPECT_EQ(output(1, 3), 0.0f);
  EXPECT_EQ(output(0, 63), 0.0f);

  const std::vector<float> q = {1, 2, 3, 4}, k = {5, 6, 7, 8}, v = {9, 10, 11, 12};
  // With hidden size 2, column c reads matrix c / 2 at output c % 2: column 5 is W_v row 1, and
  // input 1 gives 12.
  const QkvWeightSource qkv({q, k, v}, 2);
  EXPECT_EQ(qkv(0, 0), 1.0f);
  EXPECT_EQ(qkv(1, 0), 2.0f);  // W_q[0][1]
  EXPECT_EQ(qkv(0, 1), 3.0f);  // W_q[1][0]
  EXPECT_EQ(qkv(1, 3), 8.0f);  // W_k[1][1]
  EXPECT_EQ(qkv(0, 4), 9.0f);  // W_v[0][0]
  EXPECT_EQ(qkv(1, 5), 12.0f);
}

TEST(WeightSourcesDeathTest, ReadsOutsideTheCheckpointStop) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  // Without padding, row 2 is past the two inputs.
  EXPECT_DEATH((void)LinearWeightSource(w, 3, 2)(2, 0), "outside the checkpoint matrix");
  // Inner padding still stops at column 3, past the three outputs, and Output padding still stops
  // at row 2.
  EXPECT_DEATH((void)LinearWeightSource(w, 3, 2, LinearWeightSource::Padding::Inner)(0, 3),
               "outside the checkpoint matrix");
  EXPECT_DEATH((void)LinearWeightSource(w, 3, 2, LinearWeightSource::Padding::Output)(2, 0),
               "outside the checkpoint matrix");
  const std::vector<float> q = {1, 2, 3, 4};
  // Columns end at 3 x 2 = 6.
  EXPECT_DEATH((void)QkvWeightSource({q, q, q}, 2)(0, 6), "outside the three matrices");
  // Six values for a 2 x 2 shape abort at construction.
  EXPECT_DEATH((void)LinearWeightSource(w, 2, 2), "differs from its shape");
}

// --- LayerNorm parameters -----------------------------------------------------

// A schedule of 4 tiles whose two affine rows (tensors 7 and 8) were homed by
// a planner from phase 3 on.
Schedule affine_schedule() {
  // Allocation fields: kind, tensor, first phase, last phase, address, bytes, tile. Tensor 1 takes
  // 256 bytes on tile 0; affine rows 7 and 8 take 32 bytes each, 16 FP16 values, on tile 2.
  Schedule s;
  s.tiles = 4;
  s.allocations.push_back({AllocationKind::home(), 1, 0, kOpenEnd, 0x88000, 256, 0});
  s.allocations.push_back({AllocationKind::home(), 7, 3, kOpenEnd, 0x90000, 32, 2});
  s.allocations.push_back({AllocationKind::home(), 8, 3, kOpenEnd, 0x90020, 32, 2});
  return s;
}

TEST(LayerNormAffineTest, PushesScaleThenBiasAndMakesThemResident) {
  Schedule s = affine_schedule();
  HostTensorSet host;
  // One row per shard: tensor 7 holds row 0 (scale) and tensor 8 row 1 (bias), at the addresses of
  // their allocations.
  const std::vector<RowShardPlacement> shards = {{7, 0x90000, 2, 0, 1, 16}, {8, 0x90020, 2, 1, 1, 16}};
  std::vector<float> scale(16), bias(16);
  for (int i = 0; i < 16; ++i) {
    // Scales are quarters and biases integers, all exact in FP16 apart from the deliberate tie
    // below.
    scale[i] = 1.0f + static_cast<float>(i) / 4.0f;
    bias[i] = -static_cast<float>(i);
  }
  scale[3] = 1.0f + 0x1p-11f;  // ties to even: 1.0
  // Residency starts at allocation index 1, so entries 1 and 2 (tensors 7 and 8) must become
  // permanent.
  ASSERT_TRUE(push_named_layer_norm_affine(s, host, "norm.affine", 16, shards, scale, bias, 1).has_value());
  ASSERT_EQ(host.constant_bindings().size(), 1u);
  EXPECT_EQ(host.constant_bindings()[0], row_shard_binding("norm.affine", 2, 16, shards));
  const auto& bytes = host.constant_bytes();
  // 2 rows x 16 values x 2 bytes = 64 bytes.
  ASSERT_EQ(bytes.size(), 64u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(f16_at(bytes, i), i == 3 ? 1.0f : scale[i]) << i;
    EXPECT_EQ(f16_at(bytes, 16 + i), bias[i]) << i;
  }
  EXPECT_TRUE(s.allocations[1].permanent());
  EXPECT_TRUE(s.allocations[2].permanent());
}

TEST(LayerNormAffineTest, Failures) {
  const std::vector<float> sixteen(16, 1.0f), fifteen(15, 1.0f);
  struct Case {
    const char* what;
    std::vector<RowShardPlacement> shards;
    const std::vector<float>* scale;
    const std::vector<float>* bias;
    std::uint64_t resident_from;
    const char* error;
    bool pushed;  // the tensor was pushed before the failure
  };
  // The first three cases fail before anything is pushed; the narrow shard fails at the size
  // check, with 2 x 8 x 2 = 32 binding bytes for 2 x 16 x 2 = 64 data bytes. The last two fail at
  // the residency step after the push, so their binding stays; resident_from 4 is past the three
  // allocations.
  const Case cases[] = {
      {"short scale", {{7, 0x90000, 2, 0, 1, 16}}, &fifteen, &sixteen, 1,
       "norm.affine affine dimensions do not match 16 columns", false},
      {"short bias", {{7, 0x90000, 2, 0, 1, 16}}, &sixteen, &fifteen, 1,
       "norm.affine affine dimensions do not match 16 columns", false},
      {"a shard covering rows 0 to 2", {{7, 0x90000, 2, 0, 3, 16}}, &sixteen, &sixteen, 1,
       "layer norm affine row 2 is outside scale/bias", false},
      {"shard narrower than the columns", {{7, 0x90000, 2, 0, 2, 8}}, &sixteen, &sixteen, 1,
       "host tensor norm.affine has 32 binding bytes but 64 data bytes", false},
      {"unknown tensor", {{9, 0x90000, 2, 0, 1, 16}}, &sixteen, &sixteen, 1,
       "invalid graph: cannot retain unknown tensor 9", true},
      {"resident start past the list", {{7, 0x90000, 2, 0, 1, 16}}, &sixteen, &sixteen, 4,
       "invalid graph: resident allocation start is out of range", true},
  };
  for (const Case& c : cases) {
    Schedule s = affine_schedule();
    HostTensorSet host;
    auto r = push_named_layer_norm_affine(s, host, "norm.affine", 16, c.shards, *c.scale, *c.bias, c.resident_from);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    EXPECT_EQ(host.constant_bindings().size(), c.pushed ? 1u : 0u) << c.what;
  }
}

// --- Host A16 matrices --------------------------------------------------------

const std::vector<MemoryArena> kArena = {{0x88000, 0xE8000, MemoryPlacement::Low}};

TEST(HostA16MatrixTest, BalancedShardsOnLeastLoadedTiles) {
  Schedule s;
  s.tiles = 1472;
  HostTensorSet host;
  // 729 rows capped at 12 need ceil(729 / 12) = 61 shards; 61 x 12 = 732 is three rows too many,
  // so there are 58 shards of 12 and 3 of 11.
  const std::vector<float> data(std::size_t{729} * 1152, 0.5f);
  auto shards = append_host_a16_matrix_in_arenas(s, "hidden", data, 729, 1152, 12, kArena, host);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 61u);
  unsigned row = 0;
  for (std::size_t k = 0; k < shards->size(); ++k) {
    const RowShardPlacement& sh = (*shards)[k];
    EXPECT_EQ(sh.rows, k < 58 ? 12 : 11) << k;
    EXPECT_EQ(sh.row_start, row) << k;
    EXPECT_EQ(sh.tensor, k + 1) << k;  // the first id of an empty schedule is 1
    EXPECT_EQ(sh.tile, k) << k;        // every tile is empty: the lowest unused one
    // Low placement puts every shard at the bottom of the arena.
    EXPECT_EQ(sh.address, 0x88000u) << k;
    EXPECT_EQ(sh.columns, 1152);
    // Each shard gets a home allocation from phase 0 with an open end, sized rows x 1152 x 2
    // bytes.
    EXPECT_EQ(s.allocations[k], (Allocation{AllocationKind::home(), sh.tensor, 0, kOpenEnd, 0x88000,
                                            std::uint32_t{sh.rows} * 1152 * 2, sh.tile}));
    row += sh.rows;
  }
  EXPECT_EQ(row, 729u);
  ASSERT_EQ(host.input_bindings().size(), 1u);
  EXPECT_EQ(host.input_bindings()[0].slices.size(), 61u);
  EXPECT_EQ(host.input_bytes().size(), std::size_t{729} * 1152 * 2);
  EXPECT_TRUE(host.constant_bindings().empty());
}

TEST(HostA16MatrixTest, TileChoiceByLoadAndRoom) {
  // Tile 0 holds 1000 resident bytes; tile 1 is empty but its arena is taken
  // by a transient tensor (no resident load); tiles 2 and 3 are empty.
  Schedule s;
  s.tiles = 4;
  // Tile 0's 1000 bytes sit at 0x80000, below the arena; tile 1's transient tensor fills the whole
  // arena (0x60000 bytes) in phases 5 to 9, so no shard fits there.
  s.allocations.push_back({AllocationKind::home(), 40, 0, kOpenEnd, 0x80000, 1000, 0});
  s.allocations.push_back({AllocationKind::home(), 41, 5, 9, 0x88000, 0x60000, 1});
  s.phases.resize(10);
  HostTensorSet host;
  // Four shards of 16 x 64 values, 2048 bytes each.
  const std::vector<float> data(64 * 64, 1.0f);
  // 64 rows in shards of 16 give four shards of 16 x 64 x 2 = 2048 bytes.
  auto shards = append_host_a16_matrix_in_arenas(s, "m", data, 64, 64, 16, kArena, host);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  std::vector<std::uint16_t> tiles;
  for (const auto& sh : *shards) tiles.push_back(sh.tile);
  // Tile 2, tile 3, then tile 0 (1000 bytes) before tiles 2 and 3 (2048).
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{2, 3, 0, 2}));
  // New tensor ids start after the highest existing one, 41.
  EXPECT_EQ((*shards)[0].tensor, 42u);
  EXPECT_EQ((*shards)[3].address, 0x88000u + 2048);  // after the first shard on tile 2
}

TEST(HostA16MatrixTest, A16ByteOrder) {
  // 3 rows x 32 columns in shards of at most 2 rows: 2 rows then 1 row.
  Schedule s;
  s.tiles = 2;
  HostTensorSet host;
  std::vector<float> data(3 * 32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  // This variant takes one window instead of an arena list; shards hold at most 2 rows.
  auto shards = append_host_a16_matrix(s, "m", data, 3, 32, 2, 0x88000, 0xE8000, host);
  ASSERT_TRUE(shards.has_value()) << shards.error().to_string();
  ASSERT_EQ(shards->size(), 2u);
  EXPECT_EQ((*shards)[0].rows, 2);
  EXPECT_EQ((*shards)[1].rows, 1);
  // The single arena is placed High: the shard sits at the top of the window.
  EXPECT_EQ((*shards)[0].address, 0xE8000u - 2 * 32 * 2);
  const auto& bytes = host.input_bytes();
  ASSERT_EQ(bytes.size(), 3u * 32 * 2);
  // Shard 0's bytes are columns 0 to 15 of row 0, then of row 1, then columns 16 to 31 of both;
  // element 16 is row 1, column 0, value 32.
  std::vector<float> expected;
  for (unsigned panel = 0; panel < 2; ++panel)  // shard 0: rows 0 and 1
    for (unsigned r = 0; r < 2; ++r)
      for (unsigned m = 0; m < 16; ++m) expected.push_back(static_cast<float>(r * 32 + panel * 16 + m));
  for (unsigned panel = 0; panel < 2; ++panel)  // shard 1: row 2
    for (unsigned m = 0; m < 16; ++m) expected.push_back(static_cast<float>(2 * 32 + panel * 16 + m));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f16_at(bytes, i), expected[i]) << i;
}

TEST(HostA16MatrixTest, A16ByteOrderOfEveryShardSize) {
  // Each shard's bytes: its 16-column panels left to right, in each panel
  // the shard's rows in turn, 16 values per row. A shard may hold more than
  // 65,535 values (12 rows of 5,504 columns: a 12-row probe of a wide model).
  struct Case {
    const char* what;
    std::uint16_t rows, columns, shard_rows;
    std::size_t shards;
  };
  const Case cases[] = {
      {"two shards of 2 and 1 rows", 3, 32, 2, 2},
      {"balanced 13 and 12 rows", 25, 48, 13, 2},
      {"one shard of 66,048 values", 12, 5504, 12, 1},
      {"two shards of 61 x 1152 = 70,272 values", 122, 1152, 61, 2},
  };
  for (const Case& c : cases) {
    Schedule s;
    s.tiles = 2;
    HostTensorSet host;
    std::vector<float> data(std::size_t{c.rows} * c.columns);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 2039);  // exact in FP16
    // Shard sizes follow from rows and cap: 25 rows at 13 give 13 and 12, and 12 x 5504 = 66,048
    // values stay in one shard.
    auto shards = append_host_a16_matrix(s, "m", data, c.rows, c.columns, c.shard_rows, 0x88000, 0xE8000, host);
    ASSERT_TRUE(shards.has_value()) << c.what << ": " << shards.error().to_string();
    ASSERT_EQ(shards->size(), c.shards) << c.what;
    const auto& bytes = host.input_bytes();
    ASSERT_EQ(bytes.size(), data.size() * 2) << c.what;
    std::size_t i = 0;
    // Walks the expected order, shard by shard, then panels, then the shard's rows, then 16
    // values, comparing each with the row-major source.
    for (const RowShardPlacement& shard : *shards)
      for (unsigned panel = 0; panel < c.columns / 16u; ++panel)
        for (unsigned r = shard.row_start; r < unsigned{shard.row_start} + shard.rows; ++r)
          for (unsigned m = 0; m < 16; ++m, ++i)
            ASSERT_EQ(f16_at(bytes, i), data[std::size_t{r} * c.columns + panel * 16 + m])
                << c.what << ": element " << i;
    // The input binding must match row_shard_binding for the returned shards.
    EXPECT_EQ(host.input_bindings()[0], row_shard_binding("m", c.rows, c.columns, *shards)) << c.what;
  }
}

TEST(HostA16MatrixTest, FailuresChangeNothing) {
  const std::vector<float> data(64 * 64, 1.0f);
  const std::vector<float> wide(64 * 1000, 1.0f);
  const std::vector<MemoryArena> none;
  const std::vector<MemoryArena> small = {{0x88000, 0x88000 + 1024, MemoryPlacement::Low}};
  const char* const dims = "host A16 matrix has incompatible dimensions or data";
  struct Case {
    const char* what;
    const std::vector<float>* data;
    std::uint16_t rows, columns, shard_rows;
    const std::vector<MemoryArena>* arenas;
    const char* error;
  };
  // Unlike the widths that pass elsewhere, 1000 is not a multiple of the 16-column panel; 63 x 64
  // values are expected but 64 x 64 are given; the small arena has 1024 bytes, less than one
  // 2048-byte shard.
  const Case cases[] = {
      {"1000 columns", &wide, 64, 1000, 16, &kArena, dims},
      {"no rows", &data, 0, 64, 16, &kArena, dims},
      {"no columns", &data, 64, 0, 16, &kArena, dims},
      {"zero shard rows", &data, 64, 64, 0, &kArena, dims},
      {"no arena", &data, 64, 64, 16, &none, dims},
      {"data of another size", &data, 63, 64, 16, &kArena, dims},
      {"no tile has room", &data, 64, 64, 16, &small, "no tile can hold 2048 bytes for host matrix m"},
  };
  for (const Case& c : cases) {
    Schedule s;
    s.tiles = 4;
    // A prior allocation on tile 1 must remain the only one after every failure.
    s.allocations.push_back({AllocationKind::home(), 3, 0, kOpenEnd, 0x80000, 64, 1});
    HostTensorSet host;
    auto r = append_host_a16_matrix_in_arenas(s, "m", *c.data, c.rows, c.columns, c.shard_rows, *c.arenas, host);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    EXPECT_EQ(s.allocations.size(), 1u) << c.what;
    EXPECT_TRUE(host.input_bindings().empty()) << c.what;
  }
  // The last shard does not fit after the first three did: nothing is kept.
  Schedule s;
  s.tiles = 1;
  HostTensorSet host;
  // One tile with room for exactly three 2048-byte shards: the first three are placed, the fourth
  // fails, and their allocations and bytes are rolled back.
  const std::vector<MemoryArena> three = {{0x88000, 0x88000 + 3 * 2048, MemoryPlacement::Low}};
  auto r = append_host_a16_matrix_in_arenas(s, "m", data, 64, 64, 16, three, host);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no tile can hold 2048 bytes for host matrix m");
  EXPECT_TRUE(s.allocations.empty());
  EXPECT_TRUE(host.input_bytes().empty());
}

}  // namespace
}  // namespace ipu::runtime
