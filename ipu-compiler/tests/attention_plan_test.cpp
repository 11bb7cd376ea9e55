/*
 * Exercises plan_flash_attention, which splits batched multi-head attention into per-tile query
 * tasks and key/value blocks and returns a schedule of exchange and compute phases that ends in
 * one conversion phase. The SigLIP test pins every derived figure for the default fixture config:
 * block sizes, buffer addresses, tensor ids, kernel choices and transfers. Later tests vary batch,
 * rows, heads and block sizes to check automatic query blocking, tile placement, reuse of exchange
 * slots and the exact error text of each rejected config. The last two tests cover the cursor
 * helper allocate and remap_attention_tensors, including what each leaves changed when it
 * overflows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "planner_fixture.hpp"

namespace ipu::compiler {
namespace {

using testing::error_text;
using testing::siglip_attention_config;

// Returns the first home allocation of tensor on tile, or nullptr; the pointer aims into
// schedule.allocations and is valid only while that vector is unchanged.
const Allocation* find_home(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  for (const auto& a : schedule.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.kind.is_home()) return &a;
  }
  return nullptr;
}

TEST(FlashAttentionPlan, SiglipSingleImage) {
  auto result = plan_flash_attention(siglip_attention_config());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const FlashAttentionPlan& plan = *result;
  // The SigLIP row of AutomaticQueryBlocking has 1152 hidden over 16 heads, hence 72; the padded
  // 80 is what the QK shape and the block bytes below use.
  EXPECT_EQ(plan.head_dimension, 72);
  EXPECT_EQ(plan.padded_head_dimension, 80);
  // 81 blocks of 9 rows cover 729 query rows per head, and 16 heads × 81 = 1296 tasks, placed one
  // per tile from tile 0.
  EXPECT_EQ(plan.query_block_rows, 9);
  // 729 key rows split as 92 + 7 × 91, and the 92-row block is padded to 96 columns.
  EXPECT_EQ(plan.key_block_rows, 92);
  EXPECT_EQ(plan.key_block_columns, 96);
  ASSERT_EQ(plan.tasks.size(), 1296U);
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    ASSERT_EQ(plan.tasks[i].tile, i);
    ASSERT_EQ(plan.tasks[i].query_rows, 9);
  }
  // Task index is 81 × head + block, so task 248 is head 3's sixth block, starting at row 5 × 9 =
  // 45.
  EXPECT_EQ(plan.tasks[81 * 3 + 5].head, 3);
  EXPECT_EQ(plan.tasks[81 * 3 + 5].query_row_start, 45);

  // Task 0's buffers.
  const auto& task = plan.tasks[0];
  // The addresses chain by the sizes checked below: 0x88000 + 1440 = 0x885A0, + 2664 = 0x89008, +
  // 1800 = 0x89710, and + 1296 reaches 0x89C20, where the key block starts; the score buffer sits
  // apart at 0x80000.
  EXPECT_EQ(task.query_address, 0x88000U);
  EXPECT_EQ(task.accumulator_address, 0x885A0U);
  EXPECT_EQ(task.score_address, 0x80000U);
  EXPECT_EQ(task.probability_address, 0x89008U);
  EXPECT_EQ(task.output_address, 0x89710U);
  // Ids 0 to 4 are task 0's query, accumulator, score, probability and output, matching the
  // address gaps above; for example 1440 = 9 × 80 × 2 and 1296 = 9 × 72 × 2.
  const std::vector<std::pair<TensorId, std::uint32_t>> sizes = {
      {0, 1440}, {1, 2664}, {2, 1728}, {3, 1800}, {4, 1296}};
  for (const auto& [tensor, bytes] : sizes) {
    const Allocation* a = find_home(plan.schedule, tensor, 0);
    ASSERT_NE(a, nullptr) << tensor;
    EXPECT_EQ(a->bytes, bytes) << tensor;
    // Every buffer spans phases 0 to 17 except the output, which is first written by the
    // conversion in phase 16.
    EXPECT_EQ(a->start, tensor == 4 ? 16U : 0U);
    EXPECT_EQ(a->end, 17U);
  }

  // Key blocks: 92, then seven of 91 rows; block k of head h on tile 81h + k.
  ASSERT_EQ(plan.key_value_blocks.size(), 16U * 8U);
  const std::uint16_t starts[] = {0, 92, 183, 274, 365, 456, 547, 638};
  for (std::uint16_t h = 0; h < 16; ++h) {
    for (std::uint16_t k = 0; k < 8; ++k) {
      const auto& block = plan.key_value_blocks[h * 8U + k];
      EXPECT_EQ(block.key_row_start, starts[k]);
      EXPECT_EQ(block.key_rows, k == 0 ? 92 : 91);
      EXPECT_EQ(block.tile, 81 * h + k);
      // Every block uses the same key and value addresses on its home tile; 15360 = 96 columns ×
      // 80 × 2 bytes, and the value starts 0x3C00 = 15360 above the key.
      EXPECT_EQ(block.key_address, 0x89C20U);
      EXPECT_EQ(block.value_address, 0x8D820U);
      EXPECT_EQ(block.bytes, 15360U);
      // Key/value ids follow the 5 × 1296 task ids, two per block in head-major order.
      EXPECT_EQ(block.key_tensor, 5U * 1296U + 2U * (h * 8U + k));
      EXPECT_EQ(block.value_tensor, block.key_tensor + 1);
    }
  }
  // Tile 0 holds task 0 and head 0's block 0: 7200 task bytes + 2 × 15360 = 37920, so the score
  // buffer and staging slots do not enter this figure.
  EXPECT_EQ(plan.schedule.peak_sram.at(0), 37920U);
  // Tile 8 runs a task but holds no block, because head 0's blocks sit on tiles 0 to 7 and head
  // 1's start at 81.
  EXPECT_EQ(plan.schedule.peak_sram.at(8), 0x89C20U - 0x88000U);  // tasks only
  EXPECT_EQ(plan.schedule.peak_sram.size(), 1296U);
  // The schedule reports all 1472 tiles even though only 1296 of them have a peak_sram entry.
  EXPECT_EQ(plan.schedule.tiles, 1472);

  // Eight steps of one key block each and the conversion: 17 phases.
  ASSERT_EQ(plan.schedule.phases.size(), 17U);
  for (std::size_t p = 0; p < 16; p += 2) {
    ASSERT_TRUE(plan.schedule.phases[p].is_exchange());
    const auto* compute = plan.schedule.phases[p + 1].compute();
    ASSERT_NE(compute, nullptr);
    // Each compute phase carries its phase index as operation_id.
    EXPECT_EQ(compute->operation_id, p + 1);
    // Four commands per task, grouped by task, so indexes 0 to 3 belong to task 0.
    ASSERT_EQ(compute->commands.size(), 4U * 1296U);
    const std::size_t k = p / 2;
    EXPECT_EQ(compute->commands[0].key.kernel, "attention_qk_init_large_rows");
    // Block 0, with 92 rows, takes the large-key softmax, and the 91-row blocks take the small-key
    // one.
    EXPECT_EQ(compute->commands[1].key.kernel,
              k == 0 ? "attention_softmax_large_query_large_key_f16" : "attention_softmax_large_query_small_key_f16");
    EXPECT_EQ(compute->commands[2].key.kernel, "attention_pv_init_large_rows");
    const char* merge = k == 0 ? "attention_merge_large_query_initial_block_f16"
                        : k == 7 ? "attention_merge_large_query_final_block_f16"
                                 : "attention_merge_large_query_middle_block_f16";
    EXPECT_EQ(compute->commands[3].key.kernel, merge);
  }
  const auto* last = plan.schedule.phases[16].compute();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->operation_id, 16U);
  ASSERT_EQ(last->commands.size(), 1296U);
  EXPECT_EQ(last->commands[0].key.kernel, "attention_f32_to_f16");
  // The single argument 324 equals 9 rows × 72 columns / 2.
  EXPECT_EQ(last->commands[0].args, std::vector<std::uint32_t>{324});
  EXPECT_EQ(last->commands[0].inputs, (std::vector<TensorId>{1, 0}));
  EXPECT_EQ(last->commands[0].output, 4U);
  EXPECT_EQ(last->commands[0].key.role, "batch-0-head-0-queries-0-9");

  // Step 1 (key block 1): task 0 of head 0 receives the block from tile 1 into
  // slot 0 of its exchange window; task 1 holds it at home.
  const auto* exchange = plan.schedule.phases[2].exchange();
  ASSERT_NE(exchange, nullptr);
  // Every task needs block 1 except the 16 that sit on its home tile 81h + 1, and each transfer
  // moves either a key or a value.
  EXPECT_EQ(exchange->transfers.size(), 2U * (1296U - 16U));
  const TensorId key1 = 5U * 1296U + 2U;
  EXPECT_EQ(exchange->transfers[0], (ExchangeTransfer{std::nullopt, key1, 15360, 1, 0}));
  EXPECT_EQ(exchange->transfers[1], (ExchangeTransfer{std::nullopt, key1 + 1, 15360, 1, 0}));
  std::vector<Allocation> staged;
  for (const auto& a : plan.schedule.allocations) {
    if (a.kind.is_exchange_staging() && a.tile == 0 && a.tensor >= key1 && a.tensor <= key1 + 1) staged.push_back(a);
  }
  ASSERT_EQ(staged.size(), 2U);
  // The value slot sits 15360 above the key slot at 0x50000; the 2 and 3 match the phase indexes
  // of step 1's exchange and compute.
  EXPECT_EQ(staged[0], (Allocation{AllocationKind::exchange_staging(2), key1, 2, 3, 0x50000, 15360, 0}));
  EXPECT_EQ(staged[1], (Allocation{AllocationKind::exchange_staging(2), key1 + 1, 2, 3, 0x53C00, 15360, 0}));

  // The commands of task 0 for key block 1.
  const auto& commands = plan.schedule.phases[3].compute()->commands;
  // QK reads the query and the staged key into the score buffer; softmax reads the score twice and
  // writes probabilities; PV reads probabilities and the value back into the score buffer; the
  // merge folds both into the accumulator.
  EXPECT_EQ(commands[0].inputs, (std::vector<TensorId>{0, key1}));
  EXPECT_EQ(commands[0].output, 2U);
  // The shape is query rows, padded head dimension and key block columns; the role names rows 92
  // to 183 of block 1, while the metadata gives its 91 real rows.
  EXPECT_EQ(commands[0].key.shape, (std::vector<std::uint64_t>{9, 80, 96}));
  EXPECT_EQ(commands[0].key.role, "attention-qk-batch-0-head-0-queries-0-9-keys-92-183");
  EXPECT_EQ(commands[0].metadata, (std::map<std::string, std::string>{
                                      {"label", "FlashAttention QK AMP"}, {"batch", "0"}, {"head", "0"},
                                      {"query_rows", "9"}, {"key_rows", "91"}}));
  EXPECT_EQ(commands[1].inputs, (std::vector<TensorId>{2, 2}));
  EXPECT_EQ(commands[1].output, 3U);
  // Softmax covers only the 91 real key rows, not the 96 padded columns.
  EXPECT_EQ(commands[1].key.shape, (std::vector<std::uint64_t>{9, 91}));
  EXPECT_EQ(commands[1].metadata.at("label"), "FlashAttention block softmax");
  EXPECT_EQ(commands[2].inputs, (std::vector<TensorId>{3, key1 + 1}));
  EXPECT_EQ(commands[2].output, 2U);
  EXPECT_EQ(commands[2].key.shape, (std::vector<std::uint64_t>{9, 96, 80}));
  EXPECT_EQ(commands[2].key.role, "attention-pv-batch-0-head-0");
  EXPECT_EQ(commands[3].inputs, (std::vector<TensorId>{2, 3}));
  EXPECT_EQ(commands[3].output, 1U);
  // The merge shape uses the unpadded head dimension 72.
  EXPECT_EQ(commands[3].key.shape, (std::vector<std::uint64_t>{9, 72}));
  for (const auto& command : commands) {
    ASSERT_EQ(command.alignment, 8U);
    ASSERT_EQ(command.worker_count, 6);
  }
}

TEST(FlashAttentionPlan, AutomaticQueryBlocking) {
  struct Case {
    std::uint16_t batch, query_rows, key_rows, heads, hidden, tiles;
    std::uint16_t query_block_rows;
    std::size_t tasks;
  };
  // Fields in order: batch, query_rows, key_rows, heads, hidden, tiles, expected block rows and
  // expected tasks. With query_rows 0, the expected counts fit as many query rows as key rows (16
  // × 81 = 1296, 92 × 16 = 1472), and for batch 2, 32 × 18 + 9 × 17 = 729.
  const Case cases[] = {
      {1, 0, 729, 16, 1152, 1472, 9, 1296},   // SigLIP
      {4, 0, 729, 16, 1152, 1472, 35, 1344},  // batch 4
      {2, 0, 729, 16, 1152, 1472, 18, 1312},  // batch 2: 41 blocks of 18 or 17 rows per head
      {1, 12, 729, 16, 1152, 1472, 6, 32},    // 12 rows: two blocks of 6 beat one of 12
      {92, 0, 16, 16, 256, 1472, 16, 1472},   // exactly one tile per (batch, head)
  };
  for (const auto& c : cases) {
    FlashAttentionConfig config = siglip_attention_config(c.batch);
    config.query_rows = c.query_rows;
    config.key_rows = c.key_rows;
    config.heads = c.heads;
    config.hidden_size = c.hidden;
    config.tiles = c.tiles;
    auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan.has_value()) << c.batch << ": " << plan.error().to_string();
    EXPECT_EQ(plan->query_block_rows, c.query_block_rows) << c.batch;
    EXPECT_EQ(plan->tasks.size(), c.tasks) << c.batch;
  }
  auto batch4 = plan_flash_attention(siglip_attention_config(4));
  ASSERT_TRUE(batch4.has_value());
  std::size_t large = 0;
  std::size_t small = 0;
  // Head 0 of batch 4 has 21 blocks: 15 of 35 rows and six of 34, since 15 × 35 + 6 × 34 = 729.
  // Tasks run by batch, then head, then block, so task 21 opens head 1 and task 336 opens batch 1.
  for (std::size_t j = 0; j < 21; ++j) (batch4->tasks[j].query_rows == 35 ? large : small) += 1;
  EXPECT_EQ(large, 15U);
  EXPECT_EQ(small, 6U);
  EXPECT_EQ(batch4->tasks[21].head, 1);
  EXPECT_EQ(batch4->tasks[16 * 21].batch, 1);
}

TEST(FlashAttentionPlan, DirectCallOfTheTool) {
  FlashAttentionConfig config = siglip_attention_config();
  config.query_rows = 12;
  // An explicit 12 replaces the automatic choice of 6, so each head gets one task on tiles 0 to
  // 15, and its blocks pack onto tiles 8h + k instead of 81h + k.
  config.query_block_rows = 12;
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->tasks.size(), 16U);
  for (std::uint16_t h = 0; h < 16; ++h) {
    EXPECT_EQ(plan->tasks[h].tile, h);
    for (std::uint16_t k = 0; k < 8; ++k) EXPECT_EQ(plan->key_value_blocks[h * 8U + k].tile, 8 * h + k);
  }
  // Only head 0's block 0 lies on its task's tile.
  const auto* first = plan->schedule.phases[0].exchange();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->transfers.size(), 2U * 15U);
  // For k ≥ 1, 8h + k never equals h, so all 16 heads fetch both key and value: 32 transfers.
  for (std::size_t p = 2; p < 16; p += 2) EXPECT_EQ(plan->schedule.phases[p].exchange()->transfers.size(), 32U);
}

TEST(FlashAttentionPlan, StepWithOnlyLocalBlocksKeepsItsExchangePhase) {
  // One head, one task: the single key block lives on the task's tile.
  FlashAttentionConfig config = siglip_attention_config();
  config.key_rows = 12;
  config.hidden_size = 64;
  config.heads = 1;
  config.query_block_rows = 12;
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // Twelve key rows fit one block, so there is one exchange, one compute and the conversion.
  ASSERT_EQ(plan->schedule.phases.size(), 3U);
  ASSERT_TRUE(plan->schedule.phases[0].is_exchange());
  EXPECT_TRUE(plan->schedule.phases[0].exchange()->transfers.empty());
  EXPECT_EQ(plan->schedule.phases[1].compute()->commands[3].key.kernel,
            "attention_merge_large_query_single_block_f16");
}

TEST(FlashAttentionPlan, SeveralKeyBlocksPerStep) {
  // pd 64 and key blocks of 32 rows: 4 KiB each, four pairs per step.
  FlashAttentionConfig config = siglip_attention_config();
  config.key_rows = 256;
  config.query_rows = 24;
  config.hidden_size = 128;
  config.heads = 2;
  // A key or value block takes 64 × 32 × 2 = 4096 bytes; 256 rows give 8 blocks, or two steps of
  // four, hence 2 × 2 + 1 phases.
  config.key_block_rows = 32;
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // 8 blocks, 4 per step: 2 steps, 5 phases.
  ASSERT_EQ(plan->schedule.phases.size(), 5U);
  std::set<std::uint32_t> addresses;
  for (const auto& a : plan->schedule.allocations) {
    if (a.kind.is_exchange_staging()) {
      addresses.insert(a.address);
      EXPECT_LE(a.address + a.bytes, 0x58000U);
    }
  }
  // Slot i keeps its key at 0x50000 + 8192i and its value 4096 above that, so the top address is
  // slot 3's value and the window ends at 0x50000 + 4 × 8192 = 0x58000.
  EXPECT_EQ(addresses.size(), 8U);  // four slots of key and value
  EXPECT_EQ(*addresses.rbegin(), 0x50000U + 3 * 8192 + 4096);
}

TEST(FlashAttentionPlan, RejectsInvalidConfigurations) {
  struct Case {
    const char* name;
    void (*edit)(FlashAttentionConfig&);
    std::string error;
  };
  // All the shape, divisibility and alignment failures share this one message.
  const std::string dims =
      "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory";
  // For the derived cases, 1152 / 128 = 9 is odd, batch 100 needs 100 × 16 = 1600 tiles, 7-row
  // blocks need 105 × 16 = 1680 tasks while 8-row blocks need exactly 92 × 16 = 1472, and 0x91420
  // is where tile 0's data ends.
  const Case cases[] = {
      {"zero batch", [](FlashAttentionConfig& c) { c.batch = 0; }, dims},
      {"zero tiles", [](FlashAttentionConfig& c) { c.tiles = 0; }, dims},
      {"five query rows", [](FlashAttentionConfig& c) { c.query_rows = 5; }, dims},
      {"heads do not divide", [](FlashAttentionConfig& c) { c.heads = 17; }, dims},
      {"empty arena", [](FlashAttentionConfig& c) { c.arena_end = c.arena_start; }, dims},
      {"unaligned arena", [](FlashAttentionConfig& c) { c.arena_start += 4; }, dims},
      {"odd head dimension", [](FlashAttentionConfig& c) { c.heads = 128; },
       "invalid graph: FP16 attention finalization requires an even head dimension"},
      {"too many sequences", [](FlashAttentionConfig& c) { c.batch = 100; },
       "invalid graph: attention needs at least 1600 tiles, one for each batch/head"},
      {"requested blocks too small", [](FlashAttentionConfig& c) { c.query_block_rows = 8; },
       "invalid graph: attention needs 1472 query tasks but only 1472 tiles are available; increase "
       "query_block_rows"},
      {"requested blocks too small for tiles", [](FlashAttentionConfig& c) { c.query_block_rows = 7; },
       "invalid graph: attention needs 1680 query tasks but only 1472 tiles are available; increase "
       "query_block_rows"},
      {"key row too wide", [](FlashAttentionConfig& c) { c.hidden_size = 1040; c.heads = 2; },
       "invalid graph: one attention key row exceeds the exchange limit"},
      {"key block too tall", [](FlashAttentionConfig& c) { c.key_block_rows = 97; },
       "invalid graph: attention key blocks may contain at most 96 rows for head dimension 72"},
      {"arena too small", [](FlashAttentionConfig& c) { c.arena_end = 0x91418; },
       "SRAM allocation failed: attention data exhausts tile 0: 0x91420 exceeds 0x91418"},
      {"score block too large", [](FlashAttentionConfig& c) { c.query_block_rows = 729; c.heads = 2; c.hidden_size = 144; },
       "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM"},
      {"arena at the top of the address space",
       [](FlashAttentionConfig& c) { c.arena_start = 0xFFFFF000; c.arena_end = 0xFFFFFFF8; },
       "SRAM allocation failed: attention allocation overflow"},
  };
  for (const auto& c : cases) {
    FlashAttentionConfig config = siglip_attention_config();
    c.edit(config);
    // The requested-rows case of 8 fits exactly; it is a success row.
    auto result = plan_flash_attention(config);
    // This case's error field is never compared, since the plan is expected to succeed.
    if (std::string(c.name) == "requested blocks too small") {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    EXPECT_EQ(error_text(result), c.error) << c.name;
  }
}

TEST(FlashAttentionPlan, AcceptsBoundaryConfigurations) {
  struct Case {
    const char* name;
    void (*edit)(FlashAttentionConfig&);
  };
  // An arena ending exactly at 0x91420 holds all of tile 0's data; six query rows pass where five
  // fail, and a padded head dimension of 1024 / 2 = 512 passes where 520 fails.
  const Case cases[] = {
      {"six query rows", [](FlashAttentionConfig& c) { c.query_rows = 6; }},
      {"arena ends at the cursor", [](FlashAttentionConfig& c) { c.arena_end = 0x91420; }},
      {"key blocks above key rows", [](FlashAttentionConfig& c) { c.key_rows = 64; c.key_block_rows = 90; }},
      {"widest padded head dimension", [](FlashAttentionConfig& c) { c.hidden_size = 1024; c.heads = 2; c.query_rows = 12; c.query_block_rows = 12; }},
  };
  for (const auto& c : cases) {
    FlashAttentionConfig config = siglip_attention_config();
    c.edit(config);
    auto result = plan_flash_attention(config);
    EXPECT_TRUE(result.has_value()) << c.name << ": " << error_text(result);
  }
  FlashAttentionConfig defaulted = siglip_attention_config();
  defaulted.key_rows = 64;
  defaulted.key_block_rows = 90;
  auto plan = plan_flash_attention(defaulted);
  ASSERT_TRUE(plan.has_value());
  // A key block request above the key row count is cut to 64, giving one block per head, 16
  // blocks, three phases and a single-block merge.
  EXPECT_EQ(plan->key_block_rows, 64);
  EXPECT_EQ(plan->key_value_blocks.size(), 16U);
  EXPECT_EQ(plan->schedule.phases.size(), 3U);
  EXPECT_EQ(plan->schedule.phases[1].compute()->commands[3].key.kernel,
            "attention_merge_large_query_single_block_f16");
}

TEST(AttentionAllocate, RoundsTheCursorToEightBytes) {
  // 0x88004 rounds up to 0x88008, which is returned, and the cursor moves 16 past it.
  std::uint32_t cursor = 0x88004;
  auto offset = allocate(cursor, 16);
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, 0x88008U);
  EXPECT_EQ(cursor, 0x88018U);

  // Rounding to 0xFFFFFFF8 still fits, but adding 16 wraps, so the call fails after the cursor has
  // already been rounded.
  cursor = 0xFFFFFFF4;
  auto overflow = allocate(cursor, 16);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(), "SRAM allocation failed: attention allocation overflow");
  EXPECT_EQ(cursor, 0xFFFFFFF8U);  // keeps its rounded value
}

TEST(RemapAttentionTensors, ShiftsEveryIdAndStopsOnOverflow) {
  FlashAttentionConfig config = siglip_attention_config();
  config.query_rows = 12;
  config.query_block_rows = 12;
  // Two heads of 72 with one 12-row task each give 2 tasks with ids 0 to 9, followed by the
  // key/value ids.
  config.heads = 2;
  config.hidden_size = 144;
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value());
  const TensorId before_value = plan->key_value_blocks.back().value_tensor;
  ASSERT_TRUE(remap_attention_tensors(*plan, 1000).has_value());
  EXPECT_EQ(plan->tasks[0].query_tensor, 1000U);
  // Task 1's output was id 9, that is 5 × 1 + 4.
  EXPECT_EQ(plan->tasks[1].output_tensor, 1009U);
  EXPECT_EQ(plan->key_value_blocks.back().value_tensor, before_value + 1000);
  // Collects every id used by allocations, transfers and commands, so that no unshifted id below
  // 1000 can remain.
  std::set<TensorId> seen;
  for (const auto& a : plan->schedule.allocations) seen.insert(a.tensor);
  for (const auto& phase : plan->schedule.phases) {
    if (const auto* e = phase.exchange()) {
      for (const auto& t : e->transfers) seen.insert(t.tensor);
    } else {
      for (const auto& c : phase.compute()->commands) {
        seen.insert(c.output);
        seen.insert(c.inputs.begin(), c.inputs.end());
      }
    }
  }
  EXPECT_GE(*seen.begin(), 1000U);
  EXPECT_EQ(*seen.rbegin(), before_value + 1000);

  auto again = plan_flash_attention(config);
  ASSERT_TRUE(again.has_value());
  // An offset of kOpenEnd - 3 shifts id 0 to kOpenEnd - 3, but the larger ids overflow, so the
  // call fails partway.
  auto overflow = remap_attention_tensors(*again, kOpenEnd - 3);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().debug(), "Graph(\"attention tensor ID overflow\")");
  // The ids already changed stay changed.
  EXPECT_EQ(again->tasks[0].query_tensor, kOpenEnd - 3);
}

}  // namespace
}  // namespace ipu::compiler
