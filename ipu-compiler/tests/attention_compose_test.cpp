/*
 * Checks how FlashAttention joins a host schedule built from row shards. compose_siglip places Q,
 * K and V shards, appends the attention from them in the kTransient arenas, ends the lifetimes of
 * Q, K and V, and then appends the gather back to row shards, recording the phase count before the
 * gather. Its results are checked for phase layout, tensor renumbering, placement, pack and unpack
 * commands, and validation and lowering. Separate tests check append_attention_pack_phase,
 * relocate_appended_attention and the gather on hand-made plans and hosts. The last tests fix the
 * error texts for inputs that are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "planner_fixture.hpp"
#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/lifetimes.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/topology.hpp"

namespace ipu::compiler {
namespace {

using ipu::compiler::testing::error_text;
using ipu::compiler::testing::siglip_attention_config;

// The tool's transient arenas.
const MemoryArena kTransient[] = {{0x58000, 0x80000, MemoryPlacement::High},
                                  {0x80000, 0x88000, MemoryPlacement::Low},
                                  {0x88000, 0xE8000, MemoryPlacement::Low}};

// Validation and lowering of a composed host schedule, one program per tile.
void expect_lowers_on_every_tile(const Schedule& host) {
  // Validation runs first, so that an overlap is reported as such rather than as a lowering error;
  // on failure the ASSERTs return from this helper only.
  const auto valid = host.validate_allocations();
  ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
  const auto programs = lower_tile_programs(host, exchange::Topology::c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  EXPECT_EQ(programs->size(), host.tiles);
}

// Row shards of `rows_each` rows over `total` rows, shard i on tile
// first_tile + i, held by the host from phase 0 on.
std::vector<RowShardPlacement> add_shards(Schedule& host, TensorId first_tensor, std::uint16_t total,
                                          std::uint16_t rows_each, std::uint16_t columns, std::uint16_t first_tile,
                                          std::uint32_t address) {
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t r = 0, i = 0; r < total; r += rows_each, ++i) {
    // The last shard takes the remaining rows when rows_each does not divide total.
    const auto rows = static_cast<std::uint16_t>(std::min<int>(rows_each, total - r));
    const RowShardPlacement shard{first_tensor + i, address, static_cast<std::uint16_t>(first_tile + i), r, rows,
                                  columns};
    // Each shard is a Home allocation at the same address on its own tile, open-ended, two bytes
    // per element.
    host.allocations.push_back(Allocation{AllocationKind::home(), shard.tensor, 0, kOpenEnd, shard.address,
                                          2U * rows * columns, shard.tile});
    shards.push_back(shard);
  }
  return shards;
}

struct Composed {
  Schedule host;
  FlashAttentionPlan plan;
  std::vector<RowShardPlacement> query, key, value, output;
  std::uint64_t phases_before_gather = 0;
};

// Q, K and V as 9-row shards (the query blocks of one image) on three tile
// ranges, attention, end of the Q/K/V lifetimes, gather.
Composed compose_siglip(std::uint16_t batch) {
  Composed c;
  c.host.tiles = 1472;
  c.host.phases.emplace_back(ComputePhase{{}, 0});
  // For one image: count = 81 shards, Q on tiles 0..80, K on 81..161, V on 162..242.
  const std::uint16_t rows = 729 * batch;
  const std::uint16_t count = rows / 9;
  c.query = add_shards(c.host, 1, rows, 9, 1152, 0, 0x60000);
  c.key = add_shards(c.host, 1000, rows, 9, 1152, count, 0x60000);
  c.value = add_shards(c.host, 2000, rows, 9, 1152, 2 * count % 1472, 0x66000);
  auto plan = append_flash_attention_from_a16_qkv_in_arenas(c.host, c.query, c.key, c.value,
                                                            siglip_attention_config(batch), kTransient);
  EXPECT_TRUE(plan.has_value()) << error_text(plan);
  // On failure the partly built result is returned, and the callers' size ASSERTs stop there.
  if (!plan.has_value()) return c;
  c.plan = std::move(*plan);
  std::vector<RowShardPlacement> qkv = c.query;
  qkv.insert(qkv.end(), c.key.begin(), c.key.end());
  qkv.insert(qkv.end(), c.value.begin(), c.value.end());
  // The Q/K/V lifetimes are ended between the attention and the gather, so the gather can place
  // its shards in their space.
  EXPECT_TRUE(end_tensor_lifetimes(c.host, qkv).has_value());
  c.phases_before_gather = c.host.phases.size();
  auto gathered = append_flash_attention_to_a16_row_shards_in_arenas(c.host, c.plan, kTransient);
  EXPECT_TRUE(gathered.has_value()) << error_text(gathered);
  if (gathered.has_value()) c.output = std::move(*gathered);
  return c;
}

TEST(FlashAttentionComposition, SiglipSingleImage) {
  Composed c = compose_siglip(1);
  ASSERT_EQ(c.output.size(), 81U);
  // 1 host phase, 6 pack phases, 17 attention phases, one gather pass.
  EXPECT_EQ(c.phases_before_gather, 1U + 6U + 17U);
  // 26 phases in all; phase 0 is the empty host phase with operation id 0.
  ASSERT_EQ(c.host.phases.size(), 1U + 6U + 17U + 2U);
  // Exchange and compute pairs, then the conversion at 23 and the gather pair.
  for (std::uint64_t p : {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 24}) {
    ASSERT_TRUE(c.host.phases[p].is_exchange()) << p;
    // Each compute phase's operation id equals its phase index.
    ASSERT_EQ(c.host.phases[p + 1].compute()->operation_id, p + 1) << p;
  }
  ASSERT_EQ(c.host.phases[23].compute()->operation_id, 23U);
  // The plan's own schedule comes back empty: its phases and allocations now live in the host.
  EXPECT_TRUE(c.plan.schedule.phases.empty());
  EXPECT_TRUE(c.plan.schedule.allocations.empty());
  EXPECT_TRUE(c.host.peak_sram.empty());

  // The returned plan is renumbered above the host's ids (largest 2080).
  EXPECT_EQ(c.plan.tasks[0].query_tensor, 2081U);
  // Relocation: score buffers from the bottom of the interleaved element,
  // everything else top-down in ordinary low memory.
  EXPECT_EQ(c.plan.tasks[0].score_address, 0x80000U);
  EXPECT_EQ(c.plan.key_value_blocks[0].key_address, 0x80000U - 15360U);
  EXPECT_LT(c.plan.tasks[0].output_address, 0x80000U);
  EXPECT_GE(c.plan.tasks[0].output_address, 0x58000U);

  // Gathered shards: 9 x 1152 on tiles 0..80, one pass.
  for (std::uint16_t g = 0; g < 81; ++g) {
    EXPECT_EQ(c.output[g].tile, g);
    EXPECT_EQ(c.output[g].row_start, 9 * g);
    EXPECT_EQ(c.output[g].rows, 9);
    EXPECT_EQ(c.output[g].columns, 1152);
  }
  const auto& gather_exchange = *c.host.phases[24].exchange();
  const auto& unpack = c.host.phases[25].compute()->commands;
  // 1152 / 72 = 16 heads per 81-row shard: 16 unpack commands per shard against 15 transfers.
  EXPECT_EQ(gather_exchange.transfers.size(), 81U * 15U);
  ASSERT_EQ(unpack.size(), 81U * 16U);
  EXPECT_EQ(unpack[3].key.kernel, "attention_unpack_head_f16");
  // 216 = 3 × 72 is head 3's column offset; 9 is the row count.
  EXPECT_EQ(unpack[3].args, (std::vector<std::uint32_t>{9, 216}));
  EXPECT_EQ(unpack[3].key.role, "head-3-rows-0");
  // Tasks run head-major, 81 query blocks per head, so task 3 × 81 is head 3, block 0.
  EXPECT_EQ(unpack[3].inputs[0], c.plan.tasks[3 * 81].output_tensor);
  // Its output gives the command the shard's address and occupies no phase.
  for (const auto& a : c.host.allocations) {
    if (a.tensor == unpack[3].output) {
      // Start and end are both 25, an empty phase range; 20736 = 2 × 9 × 1152 bytes.
      EXPECT_EQ(a, (Allocation{AllocationKind::home(), a.tensor, 25, 25, c.output[0].address, 20736, 0}));
    }
  }
  // Head 3 of query block 0 arrives in its slot of tile 0's window.
  bool staged = false;
  for (const auto& a : c.host.allocations) {
    if (a.tensor == c.plan.tasks[3 * 81].output_tensor && a.kind.is_exchange_staging()) {
      // Each head slice is 2 × 9 × 72 = 1296 bytes, so head 3 takes the slot at 3 × 1296 and lives
      // for phases 24..25.
      EXPECT_EQ(a, (Allocation{AllocationKind::exchange_staging(24), a.tensor, 24, 25, 0x50000 + 3 * 1296, 1296, 0}));
      staged = true;
    }
  }
  EXPECT_TRUE(staged);
  expect_lowers_on_every_tile(c.host);
}

TEST(FlashAttentionComposition, SiglipTwoImages) {
  Composed c = compose_siglip(2);
  // 1312 = 2 images × 16 heads × 41 blocks, and 729 = 32 × 18 + 9 × 17.
  ASSERT_EQ(c.plan.tasks.size(), 1312U);  // 41 query blocks of 18 or 17 rows per head
  ASSERT_EQ(c.output.size(), 82U);
  // Shard 41 starts at row 729, so no output shard crosses the image boundary.
  EXPECT_EQ(c.output[41].row_start, 729);
  EXPECT_EQ(c.output[81].row_start + c.output[81].rows, 1458);
  expect_lowers_on_every_tile(c.host);
}

TEST(FlashAttentionComposition, PackStepsCopyEachHeadSlice) {
  Composed c = compose_siglip(1);
  // Query pack (phases 1, 2): task 243 (head 3, rows 0..9) reads its head slice
  // of shard 0: panels 13.., column 8, 1440 bytes from 3744 into the shard.
  const auto& commands = c.host.phases[2].compute()->commands;
  // One pack command per task: 16 heads × 81 blocks.
  ASSERT_EQ(commands.size(), 1296U);
  const KernelCommand& command = commands[243];
  EXPECT_EQ(command.key.kernel, "attention_pack_query_f16");
  EXPECT_EQ(command.args, (std::vector<std::uint32_t>{9, 8, 0, 9, 9}));
  EXPECT_EQ(command.key.shape, (std::vector<std::uint64_t>{9, 0, 9, 9, 72}));
  EXPECT_EQ(command.key.role, "head-3-rows-0..9");
  EXPECT_EQ(command.output, c.plan.tasks[243].query_tensor);
  EXPECT_EQ(command.tile, 243);
  const Allocation* view = nullptr;
  for (const auto& a : c.host.allocations) {
    if (a.tensor == command.inputs[0]) view = &a;
  }
  ASSERT_NE(view, nullptr);
  // 216 = 13 × 16 + 8 gives panel 13 and column 8. With 288 = 32 bytes × 9 rows, the offset is 13
  // × 288 = 3744 and the size 5 × 288 = 1440 (columns 208..287). The view is an alias of shard
  // tensor 1, live over phases 1..3.
  EXPECT_EQ(*view, (Allocation{AllocationKind::home_alias(1), command.inputs[0], 1, 3, 0x60000 + 3744, 1440, 0}));
  // The key pack of block 0 (92 rows) draws from eleven 9-row shards.
  std::size_t pieces = 0;
  for (const auto& k : c.host.phases[4].compute()->commands) {
    if (k.output == c.plan.key_value_blocks[0].key_tensor) ++pieces;
  }
  // Rows 0..91 span shards 0 through 10, since shard 10 covers rows 90..98.
  EXPECT_EQ(pieces, 11U);
}

TEST(FlashAttentionComposition, GatheredShardsAvoidUnreadTaskOutputs) {
  // One small attention in a single Low arena: without the outputs kept
  // through the gather, shard 0 would take the arena bottom on tile 0 while
  // task 0's output there is still to be read.
  FlashAttentionConfig config = siglip_attention_config(1);
  // A small configuration: 24 key rows, 2 heads of 32, 8 tiles, 12-row query blocks, in one Low
  // arena.
  config.key_rows = 24;
  config.hidden_size = 64;
  config.heads = 2;
  config.tiles = 8;
  config.query_block_rows = 12;
  Schedule host;
  host.tiles = 8;
  const MemoryArena arena[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};
  auto q = add_shards(host, 1, 24, 12, 64, 0, 0x60000);
  auto k = add_shards(host, 10, 24, 12, 64, 2, 0x60000);
  auto v = add_shards(host, 20, 24, 12, 64, 4, 0x60000);
  auto plan = append_flash_attention_from_a16_qkv_in_arenas(host, q, k, v, config, arena);
  ASSERT_TRUE(plan.has_value()) << error_text(plan);
  const std::uint64_t gather_start = host.phases.size();
  auto shards = append_flash_attention_to_a16_row_shards_in_arenas(host, *plan, arena);
  ASSERT_TRUE(shards.has_value()) << error_text(shards);
  ASSERT_EQ(host.phases.size(), gather_start + 2);
  for (const auto& task : plan->tasks) {
    for (const auto& a : host.allocations) {
      if (a.tensor == task.output_tensor && a.kind.is_home()) {
        // Each task output's Home stays live to the end of the gather pair, two phases after it
        // starts.
        EXPECT_EQ(a.end, gather_start + 2);
      }
    }
    for (const auto& shard : *shards) {
      if (shard.tile != task.tile) continue;
      const std::uint32_t shard_end = shard.address + 2U * shard.rows * shard.columns;
      const std::uint32_t output_end = task.output_address + 2U * task.query_rows * plan->head_dimension;
      EXPECT_TRUE(shard_end <= task.output_address || output_end <= shard.address)
          << "shard on tile " << shard.tile << " overlaps the output of the task there";
    }
  }
  // The whole host must also validate, so the shards clash with nothing else live.
  ASSERT_TRUE(host.validate_allocations().has_value()) << host.validate_allocations().error().to_string();
}

// A hand-made plan of one task for the pack step.
FlashAttentionPlan one_task_plan(std::uint16_t head, std::uint16_t row_start, std::uint16_t rows,
                                 std::uint16_t tile) {
  FlashAttentionPlan plan;
  plan.head_dimension = 72;
  plan.padded_head_dimension = 80;
  AttentionTaskPlacement task{};
  task.query_tensor = 500;
  task.head = head;
  task.query_row_start = row_start;
  task.query_rows = rows;
  task.tile = tile;
  plan.tasks.push_back(task);
  return plan;
}

TEST(AttentionPack, QueryBlockFromTwoShards) {
  Schedule host;
  host.tiles = 16;
  const std::vector<RowShardPlacement> shards = {{1, 0x60000, 5, 0, 12, 1152}, {2, 0x60000, 7, 12, 12, 1152}};
  const FlashAttentionPlan plan = one_task_plan(3, 9, 9, 5);
  TensorId next = 100;
  // Task on tile 5 wants head 3, rows 9..18: rows 9..12 come from shard 1 on tile 5 and rows
  // 12..18 from shard 2 on tile 7.
  ASSERT_TRUE(append_attention_pack_phase(host, next, shards, plan, AttentionPackTarget::Query).has_value());
  // Two tensor ids are taken from next, one of them the alias 101 of shard 2.
  EXPECT_EQ(next, 102U);
  ASSERT_EQ(host.phases.size(), 2U);
  const auto& commands = host.phases[1].compute()->commands;
  ASSERT_EQ(commands.size(), 2U);
  // The third argument is destination row × 1024 + source row: 0 × 1024 + 9 copies rows 9..12 of
  // the local shard to block rows 0..3.
  EXPECT_EQ(commands[0].args, (std::vector<std::uint32_t>{12, 8, 0 * 1024 + 9, 3, 9}));
  EXPECT_EQ(commands[0].key.role, "head-3-rows-9..12");
  EXPECT_EQ(commands[1].args, (std::vector<std::uint32_t>{12, 8, 3 * 1024 + 0, 6, 9}));
  EXPECT_EQ(commands[1].key.role, "head-3-rows-12..18");
  EXPECT_EQ(commands[1].metadata, (std::map<std::string, std::string>{
                                      {"row_start", "12"}, {"rows", "6"}, {"destination_row_start", "3"},
                                      {"head", "3"}}));
  // Only the shard on another tile is sent, into the window's first slot.
  const auto& transfers = host.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 1U);
  // 1920 = 5 panels × 32 bytes × 12 rows, sent from the alias on tile 7 to tile 5 into 0x50000.
  EXPECT_EQ(transfers[0], (ExchangeTransfer{0x50000, 101, 1920, 7, 5}));
  // The alias starts 13 panels into shard 2, at 32 × 12 × 13, and lives over phases 0..2 on tile
  // 7.
  EXPECT_EQ(host.allocations[1], (Allocation{AllocationKind::home_alias(2), 101, 0, 2, 0x60000 + 32 * 12 * 13, 1920, 7}));
}

TEST(AttentionPack, SourceRowsMustFillTheBlockExactly) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> shards;
    std::string error;
  };
  // The rows must be covered exactly once. Rows 0..18 and 9..18 count 18 rows. Rows 9..15 and
  // 9..12 count 9 rows but leave 15..18 uncovered. In the adjacent case only the second shard
  // contributes, 9 rows.
  const Case cases[] = {
      {"one covering shard", {{1, 0x60000, 5, 0, 18, 1152}}, "ok"},
      {"rows missing", {{1, 0x60000, 5, 0, 12, 1152}},
       "invalid graph: attention rows 9..18 have only 3 source rows"},
      {"two shards cover the block", {{1, 0x60000, 5, 0, 18, 1152}, {2, 0x60000, 6, 9, 9, 1152}},
       "invalid graph: attention rows 9..18 have only 18 source rows"},
      // Six rows twice and three missing: the count matches, the rows do not.
      {"overlap hides a gap", {{1, 0x60000, 5, 9, 6, 1152}, {2, 0x60000, 6, 9, 3, 1152}},
       "invalid graph: attention rows 9..18 have only 9 source rows"},
      {"two adjacent shards", {{1, 0x60000, 5, 0, 9, 1152}, {2, 0x60000, 6, 9, 9, 1152}}, "ok"},
  };
  for (const auto& c : cases) {
    Schedule host;
    host.tiles = 16;
    TensorId next = 100;
    EXPECT_EQ(error_text(append_attention_pack_phase(host, next, c.shards, one_task_plan(3, 9, 9, 5),
                                                     AttentionPackTarget::Query)),
              c.error)
        << c.name;
  }
  Schedule host;
  host.tiles = 16;
  TensorId next = 100;
  const std::vector<RowShardPlacement> tall = {{1, 0x60000, 5, 0, 1100, 64}};
  // Block row 1030 lies past 1023, which 10 bits cannot hold.
  FlashAttentionPlan far = one_task_plan(0, 1030, 9, 5);
  far.head_dimension = 8;
  far.padded_head_dimension = 16;
  EXPECT_EQ(error_text(append_attention_pack_phase(host, next, tall, far, AttentionPackTarget::Query)),
            "invalid graph: attention pack block-local row offset exceeds 10-bit ABI");
  // A shard on tile 6 needs a transfer; 5 panels × 32 bytes × 120 rows = 19200 bytes.
  const std::vector<RowShardPlacement> wide = {{1, 0x60000, 6, 0, 120, 1152}};
  EXPECT_EQ(error_text(append_attention_pack_phase(host, next, wide, one_task_plan(3, 9, 9, 5),
                                                   AttentionPackTarget::Query)),
            "invalid graph: attention source shard is 19200 bytes, larger than one exchange transfer");
}

TEST(AttentionRelocation, ScoreBuffersGoToTheInterleavedElementFirst) {
  Schedule host;
  host.tiles = 1472;
  FlashAttentionConfig config = siglip_attention_config(1);
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value());
  // Something live from the host's end on at the bottom of the interleaved
  // element pushes the score buffer up.
  host.allocations.push_back(Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0x80000, 0x100, 0});
  ASSERT_TRUE(relocate_appended_attention(host, *plan, kTransient).has_value());
  // Only tile 0 is occupied, so task 0 moves up by 0x100 while task 1 keeps 0x80000.
  EXPECT_EQ(plan->tasks[0].score_address, 0x80100U);
  EXPECT_EQ(plan->tasks[1].score_address, 0x80000U);
  EXPECT_TRUE(plan->schedule.peak_sram.empty());
  // The largest buffers (key and value blocks) take the top of ordinary low
  // memory first.
  EXPECT_EQ(plan->key_value_blocks[0].key_address, 0x80000U - 15360U);
  // The value block sits directly below the key block.
  EXPECT_EQ(plan->key_value_blocks[0].value_address, 0x80000U - 2U * 15360U);
  for (const auto& a : plan->schedule.allocations) {
    // The accumulator allocation in the plan's schedule follows the address in its task.
    if (a.tensor == plan->tasks[0].accumulator_tensor) {
      EXPECT_EQ(a.address, plan->tasks[0].accumulator_address);
    }
  }
  // An empty arena list is refused.
  EXPECT_EQ(error_text(relocate_appended_attention(host, *plan, {})),
            "SRAM allocation failed: attention relocation requires an SRAM arena");
}

TEST(AttentionRelocation, ScoreBuffersAvoidLiveInterleavedDataOutsideTheArenas) {
  // Arenas that leave out the interleaved element (the MAP head's window):
  // what the host keeps live there must still push the score buffers aside.
  FlashAttentionConfig config = siglip_attention_config(1);
  config.key_rows = 24;
  config.hidden_size = 64;
  config.heads = 2;
  config.tiles = 8;
  config.query_block_rows = 12;
  const MemoryArena high[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};
  struct Case {
    const char* name;
    std::uint16_t host_tiles;
    std::string error;
  };
  const Case cases[] = {
      {"host of the plan's tiles", 8, "ok"},
      {"host of more tiles", 16, "ok"},
      {"host of fewer tiles", 4, "invalid graph: composed schedules have different tile counts"},
  };
  for (const auto& c : cases) {
    Schedule host;
    host.tiles = c.host_tiles;
    // Each host tile up to 8 keeps 0x200 bytes live at 0x80000, outside the only arena.
    for (std::uint16_t t = 0; t < std::min<std::uint16_t>(c.host_tiles, 8); ++t) {
      host.allocations.push_back(Allocation{AllocationKind::home(), 1U + t, 0, kOpenEnd, 0x80000, 0x200, t});
    }
    auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan.has_value());
    const auto relocated = relocate_appended_attention(host, *plan, high);
    ASSERT_EQ(relocated.has_value() ? std::string("ok") : relocated.error().to_string(), c.error) << c.name;
    if (!relocated.has_value()) continue;
    // Every task's score buffer starts just above the 0x200 bytes held on its tile.
    for (const auto& task : plan->tasks) EXPECT_EQ(task.score_address, 0x80200U) << c.name;
  }
}

TEST(FlashAttentionComposition, RejectsMismatchedShards) {
  Schedule host;
  host.tiles = 1472;
  auto q = add_shards(host, 1, 729, 9, 1152, 0, 0x60000);
  auto k = add_shards(host, 1000, 729, 9, 1152, 100, 0x60000);
  auto v = add_shards(host, 2000, 729, 9, 1152, 200, 0x66000);
  auto short_keys = k;
  short_keys.pop_back();
  auto short_values = v;
  short_values.pop_back();
  auto shifted_values = v;
  shifted_values[3].rows = 8;
  auto narrow_queries = q;
  narrow_queries[0].columns = 1136;
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> q, k, v;
    std::string error;
  };
  const Case cases[] = {
      {"no queries", {}, k, v,
       "invalid graph: row-sharded FlashAttention composition requires matching non-empty Q/K/V shards"},
      {"values missing", q, k, short_values,
       "invalid graph: row-sharded FlashAttention composition requires matching non-empty Q/K/V shards"},
      {"key rows short", q, short_keys, short_values,
       "invalid graph: row-sharded query layout does not match the attention configuration"},
      {"query columns", narrow_queries, k, v,
       "invalid graph: row-sharded query layout does not match the attention configuration"},
      {"value rows differ", q, k, shifted_values,
       "invalid graph: row-sharded K/V layouts do not match the attention configuration"},
  };
  for (const auto& c : cases) {
    // Each case runs on its own deep copy, so a refused append cannot affect the next case.
    Schedule copy = host.deep_copy();
    EXPECT_EQ(error_text(append_flash_attention_from_a16_qkv_in_arenas(copy, c.q, c.k, c.v, siglip_attention_config(1),
                                                                       kTransient)),
              c.error)
        << c.name;
  }
}

TEST(AttentionGather, RejectsIncompleteOrOversizedPlans) {
  const MemoryArena arena[] = {{0x88000, 0xE8000, MemoryPlacement::Low}};
  const MemoryArena unaligned[] = {{0x88004, 0xE8000, MemoryPlacement::Low}};
  FlashAttentionPlan plan;
  plan.head_dimension = 64;
  // Three tasks of 12 rows on tiles 0..2, with head dimension 64.
  for (std::uint16_t j = 0; j < 3; ++j) {
    AttentionTaskPlacement task{};
    task.output_tensor = 10 + j;
    task.query_row_start = 12 * j;
    task.query_rows = 12;
    task.tile = j;
    plan.tasks.push_back(task);
  }
  Schedule host;
  host.tiles = 2;
  // The host's 2 tiles are too few for these tasks.
  EXPECT_EQ(error_text(append_flash_attention_to_a16_row_shards_in_arenas(host, plan, arena)),
            "invalid graph: attention output needs more row-shard destination tiles");
  host.tiles = 8;
  // An arena starting at 0x88004 counts as unaligned, and an empty plan gives the same message.
  EXPECT_EQ(error_text(append_flash_attention_to_a16_row_shards_in_arenas(host, plan, unaligned)),
            "invalid graph: attention output gather requires tasks and an aligned SRAM arena");
  EXPECT_EQ(error_text(append_flash_attention_to_a16_row_shards_in_arenas(host, FlashAttentionPlan{}, arena)),
            "invalid graph: attention output gather requires tasks and an aligned SRAM arena");
  // One task of head 1 alone leaves the head coverage incomplete.
  FlashAttentionPlan missing_head = one_task_plan(1, 0, 12, 0);
  EXPECT_EQ(error_text(append_flash_attention_to_a16_row_shards_in_arenas(host, missing_head, arena)),
            "invalid graph: attention output has incomplete head coverage");
  // A plan without a head dimension has empty slices (no pass size to divide
  // by): its empty shards are refused by the placement, not by a crash.
  FlashAttentionPlan flat = one_task_plan(0, 0, 12, 0);
  flat.head_dimension = 0;
  Schedule flat_host;
  flat_host.tiles = 8;
  EXPECT_EQ(error_text(append_flash_attention_to_a16_row_shards_in_arenas(flat_host, flat, arena)),
            "SRAM allocation failed: invalid SRAM arena allocation");
  FlashAttentionPlan tall = one_task_plan(0, 0, 300, 0);
  // 2 × 300 × 72 = 43200 bytes.
  EXPECT_EQ(error_text(append_flash_attention_to_a16_row_shards_in_arenas(host, tall, arena)),
            "invalid graph: one attention head row shard is 43200 bytes, larger than the exchange window");
  // None of the refused gathers left a phase in the host.
  EXPECT_TRUE(host.phases.empty());
}

}  // namespace
}  // namespace ipu::compiler
