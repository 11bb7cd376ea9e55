/*
 * Exercises the row-wise planners: the in-place residual add of row shards, the fixed-point
 * LayerNorm epsilon, affine LayerNorm alone and fused with a residual add, and the blocked
 * C16-to-A16 GeLU. Each test homes its inputs in a Schedule, calls one append function, then reads
 * back what it appended: the new phases, the kernel commands and the new allocations. In every
 * case here the compute phase's operation_id equals its index in schedule.phases. Failures are
 * compared as error text, and the tests check that they leave the phases or allocations as they
 * were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "planner_fixture.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::error_text;
using ipu::compiler::testing::schedule_with_shards;

// Each case pairs one destination shard with one source shard, read as tensor, address, tile,
// row_start, rows, columns. args holds half the element count, then that value divided by six and
// its remainder: 6 x 64 gives 192, 32, 0; 1 x 10 gives 5, 0, 5; 64 x 256 gives 8192, 1365, 2.
TEST(ResidualAdd, AddsEachSourceShardInPlace) {
  struct Case {
    const char* name;
    RowShardPlacement destination, source;
    std::vector<std::uint32_t> args;
    std::size_t transfers;
    std::string error;
  };
  // Shards on one tile need no exchange; a source on tile 4 for a destination on tile 3 takes one
  // transfer of its whole 2 x 64 x 256 = 32768 bytes, and one row more (65) is refused.
  const Case cases[] = {
      {"same tile", {1, 0x60000, 3, 0, 6, 64}, {2, 0x70000, 3, 0, 6, 64}, {192, 32, 0}, 0, "ok"},
      {"one row of ten columns", {1, 0x60000, 3, 0, 1, 10}, {2, 0x70000, 3, 0, 1, 10}, {5, 0, 5}, 0, "ok"},
      {"window-sized source", {1, 0x60000, 3, 0, 64, 256}, {2, 0x70000, 4, 0, 64, 256}, {8192, 1365, 2}, 1, "ok"},
      {"source beyond the window", {1, 0x60000, 3, 0, 65, 256}, {2, 0x70000, 4, 0, 65, 256}, {}, 0,
       "invalid graph: row-sharded add source exceeds the exchange window"},
      {"odd columns", {1, 0x60000, 3, 0, 6, 33}, {2, 0x70000, 3, 0, 6, 33}, {}, 0,
       "invalid graph: row-sharded add inputs have incompatible columns"},
      {"other columns", {1, 0x60000, 3, 0, 6, 64}, {2, 0x70000, 3, 0, 6, 32}, {}, 0,
       "invalid graph: row-sharded add inputs have incompatible columns"},
      {"other rows", {1, 0x60000, 3, 0, 6, 64}, {2, 0x70000, 3, 6, 6, 64}, {}, 0,
       "invalid graph: row-sharded add source is missing"},
  };
  for (const auto& c : cases) {
    Schedule schedule = schedule_with_shards(8, {c.destination, c.source});
    auto result = append_add_f16_row_shards_in_place(schedule, {&c.destination, 1}, {&c.source, 1});
    ASSERT_EQ(error_text(result), c.error) << c.name;
    // A rejected add must not leave a half-built phase behind.
    if (!result.has_value()) {
      EXPECT_TRUE(schedule.phases.empty()) << c.name;
      continue;
    }
    // The result is the destination shard itself because the sum overwrites it, so the allocation
    // count stays at the two homes.
    EXPECT_EQ(*result, std::vector<RowShardPlacement>{c.destination});
    // An exchange phase precedes the compute phase even when it carries no transfers.
    ASSERT_EQ(schedule.phases.size(), 2U);
    const auto& transfers = schedule.phases[0].exchange()->transfers;
    ASSERT_EQ(transfers.size(), c.transfers) << c.name;
    if (c.transfers == 1) {
      // Read as staging address, tensor, bytes, source tile, destination tile: tensor 2 moves
      // 32768 bytes from tile 4 to tile 3 through 0x50000.
      EXPECT_EQ(transfers[0], (ExchangeTransfer{0x50000, 2, 32768, 4, 3}));
    }
    const auto& compute = *schedule.phases[1].compute();
    EXPECT_EQ(compute.operation_id, 1U);
    const auto& command = compute.commands.at(0);
    EXPECT_EQ(command.args, c.args) << c.name;
    EXPECT_EQ(command.key.kernel, "add_f16");
    EXPECT_EQ(command.key.role, "row-sharded-residual");
    // The destination is both the first input and the output, which is what makes the add in
    // place.
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{1, 2}));
    EXPECT_EQ(command.output, 1U);
    EXPECT_EQ(command.alignment, 4U);
    EXPECT_EQ(command.metadata.at("label"), "row-sharded residual add");
    EXPECT_EQ(schedule.allocations.size(), 2U);
  }
  // A source list that does not match the destination list gets its own message.
  Schedule schedule = schedule_with_shards(8, {});
  const RowShardPlacement one{1, 0x60000, 3, 0, 6, 64};
  EXPECT_EQ(error_text(append_add_f16_row_shards_in_place(schedule, {&one, 1}, {})),
            "invalid graph: row-sharded add requires matching non-empty inputs");
}

// The cases pin the conversion to epsilon times 2^30 rounded to nearest: 1e-6 gives 1073.7, so
// 1074, and 0.001 gives 1073741.8, so 1073742. Zero, negatives and NaN give 0, and 4.0 would be
// 2^32, so it saturates at 0xFFFFFFFF.
TEST(LayerNormEpsilon, FixedPointConversion) {
  struct Case {
    float epsilon;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {1e-6F, 1074}, {1e-5F, 10737}, {0.0F, 0}, {-1e-6F, 0}, {0.001F, 1073742},
      {4.0F, 0xFFFFFFFFU}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {1.5F / 1073741824.0F, 2},  // halves round away from zero
  };
  for (const auto& c : cases) EXPECT_EQ(layer_norm_fixed_point_epsilon(c.epsilon), c.expected) << c.epsilon;
}

// A function-local static builds the policy on first call, so every LayerNorm test shares one
// object.
const MemoryPolicy& policy() {
  static const MemoryPolicy p = [] {
    const std::uint8_t resident[] = {2, 0, 1};
    const std::uint8_t transient[] = {0, 1, 2};
    return *MemoryPolicy::ipu21(0x58000, 0xE8000, resident, transient);
  }();
  return p;
}

// Window 0x88000..0xE8000 and epsilon 1e-6, which the conversion turns into the 1074 seen in the
// command args.
const AffineLayerNormConfig kConfig{0x88000, 0xE8000, 1e-6F};

TEST(AffineLayerNorm, ShardsOnOneTileNeedNoTransfers) {
  const std::vector<RowShardPlacement> input = {{5, 0x60000, 7, 0, 12, 64}, {6, 0x61000, 7, 12, 12, 64}};
  Schedule schedule = schedule_with_shards(16, input);
  // An existing compute phase at index 0 pushes the appended exchange and compute phases to
  // indices 1 and 2, and the operation id moves with them; the exchange phase stays empty because
  // every shard is on tile 7.
  schedule.phases.emplace_back(ComputePhase{{}, 0});
  auto result = append_affine_layer_norm_f16_with_memory_policy(schedule, input, kConfig, policy());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->affine_shards.size(), 2U);
  const auto& scale = result->affine_shards[0];
  const auto& bias = result->affine_shards[1];
  // Resident memory is filled from the top of ordinary high memory.
  EXPECT_EQ(scale, (RowShardPlacement{7, 0xE8000 - 256, 7, 0, 1, 64}));
  // Scale and bias are one 64-column row each, 128 bytes, stacked just under 0xE8000 on the
  // shards' own tile 7.
  EXPECT_EQ(bias, (RowShardPlacement{8, 0xE8000 - 128, 7, 1, 1, 64}));
  ASSERT_EQ(result->output_shards.size(), 2U);
  // New tensor ids follow the inputs 5 and 6: 7 and 8 for the parameters, 9 and 10 for the outputs
  // in input order.
  EXPECT_EQ(result->output_shards[0].tensor, 9U);
  EXPECT_EQ(result->output_shards[1].tensor, 10U);
  EXPECT_EQ(result->output_shards[1].row_start, 12);
  EXPECT_TRUE(schedule.phases[1].exchange()->transfers.empty());
  const auto& commands = schedule.phases[2].compute()->commands;
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(schedule.phases[2].compute()->operation_id, 2U);
  EXPECT_EQ(commands[0].key.kernel, "layer_norm_affine_f16");
  EXPECT_EQ(commands[0].key.role, "normalize");
  EXPECT_EQ(commands[0].inputs, (std::vector<TensorId>{5, 7}));
  // The args are the shard's rows, its columns and the fixed-point epsilon.
  EXPECT_EQ(commands[0].args, (std::vector<std::uint32_t>{12, 64, 1074}));
  EXPECT_EQ(commands[0].output, 9U);
  EXPECT_EQ(commands[0].alignment, 8U);
  EXPECT_EQ(commands[0].metadata, (std::map<std::string, std::string>{
                                      {"label", "affine LayerNorm"}, {"row_start", "0"}, {"rows", "12"},
                                      {"columns", "64"}}));
  // Parameters are permanent; outputs live from the compute phase on.
  EXPECT_EQ(schedule.allocations[2], (Allocation{AllocationKind::home(), 7, 0, kOpenEnd, 0xE8000 - 256, 128, 7}));
  // allocations[4] is the first output, after the two inputs and the two parameters; it starts at
  // phase 2, the compute phase.
  EXPECT_EQ(schedule.allocations[4].start, 2U);
  EXPECT_EQ(schedule.allocations[4].end, kOpenEnd);
  // Transient outputs go to ordinary low memory, top-down, apart.
  EXPECT_EQ(result->output_shards[0].address, 0x80000U - 1536U);
  // Each 12 x 64 FP16 output takes 1536 bytes, so the two sit back to back below 0x80000.
  EXPECT_EQ(result->output_shards[1].address, 0x80000U - 3072U);
  EXPECT_TRUE(schedule.validate_allocations().has_value());
}

TEST(AffineLayerNorm, ParametersGoToTheLeastLoadedTile) {
  const std::vector<RowShardPlacement> input = {{5, 0x60000, 9, 0, 12, 64}, {6, 0x60000, 3, 12, 12, 64}};
  // Equal resident loads: the lower tile wins.
  Schedule even = schedule_with_shards(16, input);
  auto result = append_affine_layer_norm_f16_with_memory_policy(even, input, kConfig, policy());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // With no earlier phase the exchange is phases[0]. Tiles 3 and 9 carry equal loads, so tile 3
  // keeps the parameters and both 128-byte rows go to tile 9, staged back to back from 0x50000.
  EXPECT_EQ(result->affine_shards[0].tile, 3);
  const auto& transfers = even.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[0], (ExchangeTransfer{0x50000, 7, 128, 3, 9}));
  EXPECT_EQ(transfers[1], (ExchangeTransfer{0x50000 + 128, 8, 128, 3, 9}));

  // More resident data on tile 3 moves the parameters to tile 9.
  Schedule loaded = schedule_with_shards(16, input);
  // A 64-byte permanent home on tile 3 is enough to tip the choice to tile 9.
  loaded.allocations.push_back(Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0xE0000, 64, 3});
  auto moved = append_affine_layer_norm_f16_with_memory_policy(loaded, input, kConfig, policy());
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->affine_shards[0].tile, 9);
}

TEST(AffineLayerNorm, FusedWithAResidualAdd) {
  const std::vector<RowShardPlacement> input = {{5, 0x60000, 2, 0, 12, 64}};
  const std::vector<RowShardPlacement> residual = {{6, 0x62000, 2, 0, 12, 64}};
  Schedule schedule = schedule_with_shards(8, {input[0], residual[0]});
  auto result = append_add_affine_layer_norm_f16_with_memory_policy(schedule, input, residual, kConfig, policy());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // With no earlier phase the fused compute is phases[1]; its inputs are the shard, the residual
  // and tensor 7, the first parameter created.
  const auto& command = schedule.phases[1].compute()->commands.at(0);
  EXPECT_EQ(command.key.kernel, "add_layer_norm_affine_f16");
  EXPECT_EQ(command.key.role, "add-and-normalize");
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{5, 6, 7}));
  EXPECT_EQ(command.metadata.at("label"), "fused residual add and LayerNorm");

  // A residual on another tile, of another width, or absent all fail with this one message; these
  // calls reuse the schedule the successful call already extended.
  const std::string mismatch = "invalid graph: fused residual LayerNorm requires matching colocated row shards";
  const std::vector<RowShardPlacement> elsewhere = {{6, 0x62000, 3, 0, 12, 64}};
  const std::vector<RowShardPlacement> narrower = {{6, 0x62000, 2, 0, 12, 32}};
  EXPECT_EQ(error_text(append_add_affine_layer_norm_f16_with_memory_policy(schedule, input, elsewhere, kConfig,
                                                                           policy())),
            mismatch);
  EXPECT_EQ(error_text(append_add_affine_layer_norm_f16_with_memory_policy(schedule, input, narrower, kConfig,
                                                                           policy())),
            mismatch);
  EXPECT_EQ(error_text(append_add_affine_layer_norm_f16_with_memory_policy(schedule, input, {}, kConfig, policy())),
            mismatch);
}

TEST(AffineLayerNorm, RejectsIncompatibleInput) {
  const std::string incompatible =
      "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    AffineLayerNormConfig config;
    std::string error;
  };
  const RowShardPlacement good{5, 0x60000, 2, 0, 12, 64};
  // Builds a two-shard input of good followed by an edited copy, so a single bad shard among good
  // ones must be enough to fail.
  auto with = [good](auto edit) {
    RowShardPlacement s = good;
    edit(s);
    return std::vector<RowShardPlacement>{good, s};
  };
  // 24 columns fill no whole 16-column panel; tile 8 is outside the 8-tile schedule; 0x60004 and
  // 0x88004 break alignment; an equal start and end leave no window. 0.001 converts above, yet is
  // refused here, as are zero and infinity.
  const Case cases[] = {
      {"no input", {}, kConfig, incompatible},
      {"columns not panels", {{5, 0x60000, 2, 0, 12, 24}}, kConfig, incompatible},
      {"mixed columns", with([](RowShardPlacement& s) { s.columns = 128; }), kConfig, incompatible},
      {"tile outside", with([](RowShardPlacement& s) { s.tile = 8; }), kConfig, incompatible},
      {"unaligned shard", with([](RowShardPlacement& s) { s.address += 4; }), kConfig, incompatible},
      {"unaligned window", {good}, {0x88004, 0xE8000, 1e-6F}, incompatible},
      {"empty window", {good}, {0x88000, 0x88000, 1e-6F}, incompatible},
      {"zero epsilon", {good}, {0x88000, 0xE8000, 0.0F}, incompatible},
      {"epsilon too large", {good}, {0x88000, 0xE8000, 0.001F}, incompatible},
      {"infinite epsilon", {good}, {0x88000, 0xE8000, std::numeric_limits<float>::infinity()}, incompatible},
  };
  for (const auto& c : cases) {
    Schedule schedule = schedule_with_shards(8, {good});
    EXPECT_EQ(error_text(append_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.config, policy())),
              c.error)
        << c.name;
    // A rejection adds no allocation beyond the homed good shard.
    EXPECT_EQ(schedule.allocations.size(), 1U) << c.name;
  }
  // A contiguous policy with an empty range fails during allocation, so the message is an SRAM
  // error rather than an invalid graph.
  Schedule schedule = schedule_with_shards(8, {good});
  EXPECT_EQ(error_text(append_affine_layer_norm_f16_with_memory_policy(schedule, {&good, 1}, kConfig,
                                                                       MemoryPolicy::contiguous(0x88000, 0x88000))),
            "SRAM allocation failed: invalid tile-memory policy");
}

TEST(BlockedGelu, WritesA16BlocksBesideTheSource) {
  // BlockPlacement reads tensor, address, tile, row block, column block, row_start, rows,
  // column_start, columns; each 24 x 64 block takes 3072 bytes.
  const std::vector<BlockPlacement> blocks = {{4, 0x88000, 2, 0, 0, 0, 24, 0, 64}, {5, 0x88000, 3, 0, 1, 0, 24, 64, 64}};
  Schedule schedule;
  schedule.tiles = 8;
  for (const auto& b : blocks) {
    schedule.allocations.push_back(Allocation{AllocationKind::home(), b.tensor, 0, kOpenEnd, b.address, 3072, b.tile});
  }
  // With this exchange phase already present, the GeLU adds only a compute phase, which lands at
  // index 1.
  schedule.phases.emplace_back(ExchangePhase{});
  const MemoryArena arenas[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};
  auto result = append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, arenas);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->size(), 2U);
  // Each output sits directly above its source in the Low arena on the source's tile, under the
  // next free tensor id.
  EXPECT_EQ((*result)[1], (BlockPlacement{7, 0x88000 + 3072, 3, 0, 1, 0, 24, 64, 64}));
  ASSERT_EQ(schedule.phases.size(), 2U);
  const auto& compute = *schedule.phases[1].compute();
  EXPECT_EQ(compute.operation_id, 1U);
  const auto& command = compute.commands[0];
  EXPECT_EQ(command.key.kernel, "gelu_f16_c16_to_a16");
  EXPECT_EQ(command.key.role, "blocked-gelu");
  EXPECT_EQ(command.args, (std::vector<std::uint32_t>{24, 0x40004, 0}));
  // The source tensor is listed twice as input.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{4, 4}));
  EXPECT_EQ(command.metadata, (std::map<std::string, std::string>{
                                  {"label", "blocked GeLU"}, {"row_start", "0"}, {"column_start", "0"}}));
  // The output's home opens at phase 1, the compute phase, and stays open.
  EXPECT_EQ(schedule.allocations[2], (Allocation{AllocationKind::home(), 6, 1, kOpenEnd, 0x88000 + 3072, 3072, 2}));
  EXPECT_TRUE(schedule.validate_allocations().has_value());

  const std::string invalid =
      "invalid graph: blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM";
  // A 24-column block, an empty arena list and a block on tile 8 of 8 are each refused, and none
  // adds a phase.
  const BlockPlacement narrow{4, 0x88000, 2, 0, 0, 0, 24, 0, 24};
  EXPECT_EQ(error_text(append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, {&narrow, 1}, arenas)), invalid);
  EXPECT_EQ(error_text(append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, {})), invalid);
  const BlockPlacement outside{4, 0x88000, 8, 0, 0, 0, 24, 0, 64};
  EXPECT_EQ(error_text(append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, {&outside, 1}, arenas)),
            "invalid graph: GeLU block 4 is on tile 8, outside the 8-tile schedule");
  EXPECT_EQ(schedule.phases.size(), 2U);
}

}  // namespace
}  // namespace ipu::compiler

namespace ipu::compiler {
namespace {

TEST(AffineLayerNorm, SendsTheParametersOncePerTile) {
  // Two shards on tile 9, one on tile 3 (the parameter tile): tile 9 receives
  // scale and bias once, and both of its commands read them there.
  const std::vector<RowShardPlacement> input = {
      {5, 0x60000, 3, 0, 12, 64}, {6, 0x60000, 9, 12, 12, 64}, {7, 0x61000, 9, 24, 12, 64}};
  // With no earlier phase the exchange is phases[0] and the compute is phases[1].
  Schedule schedule = schedule_with_shards(16, input);
  auto result = append_affine_layer_norm_f16_with_memory_policy(schedule, input, kConfig, policy());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->affine_shards[0].tile, 3);
  const auto& transfers = schedule.phases[0].exchange()->transfers;
  // Two transfers, scale and bias, serve both shards on tile 9; the shard on tile 3 reads the
  // parameters where they live.
  ASSERT_EQ(transfers.size(), 2U);
  EXPECT_EQ(transfers[0].destination, 9);
  EXPECT_EQ(transfers[1].destination, 9);
  // One command per shard, all in one compute phase.
  EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 3U);
  ASSERT_TRUE(schedule.validate_allocations().has_value());
}

}  // namespace
}  // namespace ipu::compiler
