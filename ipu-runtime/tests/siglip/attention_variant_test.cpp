// Attention kernel variants: the variant of a plan, the tagging of its
// commands, and the consolidation of several plans' names into one kernel
// family, on hand-made plans and on the planner's own plans for the encoder
// and MAP-head shapes.
#include "ipu/runtime/siglip/attention_variant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu/support/testing/events.hpp"

namespace ipu::runtime {
namespace {

using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::FlashAttentionPlan;
using compiler::KernelCommand;
using compiler::Phase;
using compiler::Schedule;

// A plan whose tasks have these query rows and whose key blocks these key
// rows; nothing else of it is read.
FlashAttentionPlan attention_plan_of(std::vector<std::uint16_t> query_rows, std::vector<std::uint16_t> key_rows) {
  // Each query row count becomes one task and each key row count one key-value block, so the list
  // lengths are the counts the blocking event reports: three tasks and two blocks in
  // LogAttentionBlocking.
  FlashAttentionPlan plan;
  for (std::uint16_t r : query_rows) plan.tasks.push_back({.query_rows = r});
  for (std::uint16_t r : key_rows) plan.key_value_blocks.push_back({.key_rows = r});
  // The variant and consolidation tests do not read these block sizes; LogAttentionBlocking
  // expects exactly these 9, 92 and 96 in its event fields.
  plan.query_block_rows = 9;
  plan.key_block_rows = 92;
  plan.key_block_columns = 96;
  return plan;
}

// Builds one compute phase with a command per name, in the given order; only key.kernel is set,
// since the tests only set and read that name.
Phase compute_of(const std::vector<std::string>& kernels) {
  ComputePhase phase;
  for (const std::string& k : kernels) {
    KernelCommand c;
    c.key.kernel = k;
    phase.commands.push_back(std::move(c));
  }
  return phase;
}

// Flattens the kernel names of every compute phase in phase order and skips exchange phases, so a
// schedule split over several phases compares with one flat list such as a case's after.
std::vector<std::string> kernels_of(const Schedule& s) {
  std::vector<std::string> names;
  for (const Phase& p : s.phases)
    if (const ComputePhase* c = p.compute())
      for (const KernelCommand& k : c->commands) names.push_back(k.key.kernel);
  return names;
}

TEST(AttentionKernelVariant, LeastAndLargestRowCounts) {
  // The suffix is q with the least and largest query rows, then k with the least and largest key
  // rows, whatever the tasks' order: {9, 8, 9} and {92, 91, 91} give q8_9_k91_92.
  EXPECT_EQ(attention_kernel_variant(attention_plan_of({27, 27}, {81, 81})).suffix(), "q27_27_k81_81");
  EXPECT_EQ(attention_kernel_variant(attention_plan_of({9, 8, 9}, {92, 91, 91})).suffix(), "q8_9_k91_92");
  // Built directly, the four values appear in suffix order: least query, largest query, least key,
  // largest key.
  EXPECT_EQ((AttentionKernelVariant{12, 13, 64, 64}.suffix()), "q12_13_k64_64");
}

TEST(AttentionKernelVariant, PlannedEncoderAndHeadAttentionsOfSo400m) {
  // The planner's automatic blocking of one image of so400m: 1296 tasks of 9
  // rows and key blocks of 92 and 91 rows; the head's 12 probe rows in one
  // task per head over the same key blocks.
  compiler::FlashAttentionConfig config{0x88000, 0xE8000, 1, 0, 729, 1152, 16, 0, 0, 1472};
  const auto encoder = compiler::plan_flash_attention(config);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
  EXPECT_EQ(attention_kernel_variant(*encoder).suffix(), "q9_9_k91_92");
  // Only the query rows and query block rows change for the head, so its key blocks come out as
  // the encoder's 91 and 92 rows and only its query counts differ.
  config.query_rows = 12;
  config.query_block_rows = 12;
  const auto head = compiler::plan_flash_attention(config);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(attention_kernel_variant(*head).suffix(), "q12_12_k91_92");
}

TEST(SpecializeAttentionPhases, TagsTheVariantKernelsFromTheFirstPhase) {
  // Query rows 12 and 13 and key rows 64 and 64 give the tag q12_13_k64_64.
  const FlashAttentionPlan plan = attention_plan_of({12, 13}, {64, 64});
  struct Case {
    std::string kernel;
    bool tagged;
  };
  // These cases fix which names get the tag. The init, softmax and merge kernels and the exact
  // attention_f32_to_f16 are tagged. A longer name sharing that prefix, the pack and unpack
  // kernels, a bare attention_qk and a non-attention kernel with a size word are not.
  const Case cases[] = {
      {"attention_qk_init_small_rows", true},
      {"attention_pv_init_large_rows", true},
      {"attention_softmax_small_query_large_key_f16", true},
      {"attention_merge_large_query_final_block_f16", true},
      {"attention_f32_to_f16", true},
      {"attention_f32_to_f16x", false},
      {"attention_pack_query_f16", false},
      {"attention_unpack_head_f16", false},
      {"attention_qk", false},
      {"gemm_f16_init_small_rows", false},
  };
  std::vector<std::string> kernels;
  for (const Case& c : cases) kernels.push_back(c.kernel);
  Schedule s;
  // Phase 0 carries a taggable name and phase 1 is an exchange, so the call with 1 shows that the
  // phase before it keeps its names and that an exchange phase in the range is passed over.
  s.phases = {compute_of({"attention_qk_init_small_rows"}), ExchangePhase{}, compute_of(kernels)};
  specialize_attention_phases(s.phases, 1, plan);
  // The phase before the attention keeps its names.
  EXPECT_EQ(s.phases[0].compute()->commands[0].key.kernel, "attention_qk_init_small_rows");
  const auto& commands = s.phases[2].compute()->commands;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A tagged name is the old name, an underscore and the suffix, e.g.
    // attention_f32_to_f16_q12_13_k64_64.
    EXPECT_EQ(commands[i].key.kernel, cases[i].tagged ? cases[i].kernel + "_q12_13_k64_64" : cases[i].kernel);
  }
}

// The family spans the least and largest counts over all plans. Each tagged name takes the family
// suffix, and its small or large word is rewritten by where that plan's count falls in the family.
// In the first case plan A's query count 27 is the family's largest, so its small words become
// large. Plan B's 1 is the family's least, so its large words become small. The shared key count
// 81 keeps small_key.
TEST(ConsolidateAttentionKernelVariants, RenamesIntoTheDomainFamily) {
  struct Case {
    const char* what;
    std::vector<FlashAttentionPlan> plans;
    std::vector<std::string> before;
    std::vector<std::string> after;
    const char* domain;
  };
  std::vector<Case> cases;
  {
    Case c{"A's small query rows are the domain's large ones",
           {},
           {"attention_qk_init_small_rows_q27_27_k81_81", "attention_softmax_large_query_small_key_f16_q1_1_k81_81",
            "attention_merge_small_query_single_block_f16_q27_27_k81_81"},
           {"attention_qk_init_large_rows_q1_27_k81_81", "attention_softmax_small_query_small_key_f16_q1_27_k81_81",
            "attention_merge_large_query_single_block_f16_q1_27_k81_81"},
           "q1_27_k81_81"};
    c.plans.push_back(attention_plan_of({27}, {81}));
    c.plans.push_back(attention_plan_of({1}, {81}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"one plan whose counts differ keeps its names",
           {},
           {"attention_qk_init_small_rows_q12_13_k64_80", "attention_softmax_large_query_small_key_f16_q12_13_k64_80",
            "attention_pv_init_large_rows_q12_13_k64_80"},
           {"attention_qk_init_small_rows_q12_13_k64_80", "attention_softmax_large_query_small_key_f16_q12_13_k64_80",
            "attention_pv_init_large_rows_q12_13_k64_80"},
           "q12_13_k64_80"};
    c.plans.push_back(attention_plan_of({12, 13}, {64, 80}));
    cases.push_back(std::move(c));
  }
  {
    Case c{"one plan whose counts are equal: every large word becomes small",
           {},
           {"attention_softmax_large_query_large_key_f16_q9_9_k92_92", "attention_qk_init_large_rows_q9_9_k92_92",
            "attention_f32_to_f16_q9_9_k92_92"},
           {"attention_softmax_small_query_small_key_f16_q9_9_k92_92", "attention_qk_init_small_rows_q9_9_k92_92",
            "attention_f32_to_f16_q9_9_k92_92"},
           "q9_9_k92_92"};
    c.plans.push_back(attention_plan_of({9}, {92}));
    cases.push_back(std::move(c));
  }
  {
    // q5_5_k5_5 matches no plan's suffix, and the gemm kernel carries the plan's suffix yet is
    // left as well.
    Case c{"names without a plan's tag stay",
           {},
           {"attention_pack_query_f16", "attention_qk_init_small_rows_q5_5_k5_5", "gemm_f16_init_small_rows_q9_9_k92_92",
            "attention_unpack_head_f16"},
           {"attention_pack_query_f16", "attention_qk_init_small_rows_q5_5_k5_5", "gemm_f16_init_small_rows_q9_9_k92_92",
            "attention_unpack_head_f16"},
           "q9_9_k92_92"};
    c.plans.push_back(attention_plan_of({9}, {92}));
    cases.push_back(std::move(c));
  }
  {
    // The encoder's 9 rows are the family's least, so its large words turn small; the head's 12 is
    // the largest, so its large words stay. Key blocks of 91 and 92 match on both sides.
    Case c{"the encoder's and the head's so400m plans",
           {},
           {"attention_qk_init_large_rows_q9_9_k91_92", "attention_softmax_large_query_small_key_f16_q9_9_k91_92",
            "attention_qk_init_large_rows_q12_12_k91_92", "attention_merge_large_query_final_block_f16_q12_12_k91_92"},
           {"attention_qk_init_small_rows_q9_12_k91_92", "attention_softmax_small_query_small_key_f16_q9_12_k91_92",
            "attention_qk_init_large_rows_q9_12_k91_92", "attention_merge_large_query_final_block_f16_q9_12_k91_92"},
           "q9_12_k91_92"};
    c.plans.push_back(attention_plan_of({9}, {92, 91}));
    c.plans.push_back(attention_plan_of({12}, {92, 91}));
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s;
    // The first name goes alone into phase 0 and the rest follow an exchange, so renaming has to
    // reach every compute phase, not only the first.
    s.phases = {compute_of({c.before.begin(), c.before.begin() + 1}), ExchangePhase{},
                compute_of({c.before.begin() + 1, c.before.end()})};
    // The schedule is renamed in place; the result holds the family variant, whose suffix is
    // checked.
    auto domain = consolidate_attention_kernel_variants(s, std::span<const FlashAttentionPlan>(c.plans));
    ASSERT_TRUE(domain.has_value()) << domain.error().to_string();
    EXPECT_EQ(domain->suffix(), c.domain);
    EXPECT_EQ(kernels_of(s), c.after);
  }
}

TEST(ConsolidateAttentionKernelVariants, PlansNoFamilyServesRenameNothing) {
  // Query rows (12, 13) and (10, 14) give the domain (10, 14): 12 and 13 are
  // neither of its counts.
  const std::vector<FlashAttentionPlan> plans = [] {
    std::vector<FlashAttentionPlan> p;
    p.push_back(attention_plan_of({12, 13}, {64}));
    p.push_back(attention_plan_of({10, 14}, {64}));
    return p;
  }();
  Schedule s;
  const std::vector<std::string> names = {"attention_qk_init_small_rows_q12_13_k64_64",
                                          "attention_qk_init_large_rows_q10_14_k64_64"};
  s.phases = {compute_of(names)};
  auto domain = consolidate_attention_kernel_variants(s, std::span<const FlashAttentionPlan>(plans));
  ASSERT_FALSE(domain.has_value());
  // The error names the failing plan by its index and suffix, and the following check shows both
  // names are left as they were.
  EXPECT_EQ(domain.error().to_string(),
            "attention plan 0 of variant q12_13_k64_64 cannot share the kernel family q10_14_k64_64: each of its query "
            "and key row counts must equal the family's small or large count");
  EXPECT_EQ(kernels_of(s), names);

  // With no plans there is no family to form, so an empty span fails with its own message.
  auto none = consolidate_attention_kernel_variants(s, std::span<const FlashAttentionPlan>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "attention kernel consolidation needs at least one plan");
}

TEST(LogAttentionBlocking, OneEventWithThePlansBlocking) {
  // Captures info-level events as JSON so their target, level and fields can be compared as text.
  log::testing::EventCapture capture("info", log::Format::Json);
  log_attention_blocking("map", attention_plan_of({12, 12, 12}, {92, 91}));
  const auto events = capture.with_message("planned SigLIP attention blocking");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["target"], "ipu_runtime::siglip");
  EXPECT_EQ(events[0]["level"], "INFO");
  // The field order is fixed: the message, the stage string passed in, the three block sizes
  // attention_plan_of sets, then the counts of tasks and key-value blocks.
  EXPECT_EQ(events[0]["fields"].dump(),
            R"({"message":"planned SigLIP attention blocking","stage":"map","query_block_rows":9,"key_block_rows":92,)"
            R"("key_block_columns":96,"tasks":3,"key_value_blocks":2})");
}

}  // namespace
}  // namespace ipu::runtime
