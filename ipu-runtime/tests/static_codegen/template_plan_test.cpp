/*
 * Tests plan_static_templates and the helpers that map phase ranges onto step ranges. The planner
 * compares a tile's instances of each region phase by phase and builds one body of template steps.
 * Words that differ between instances become per-instance record columns, patch lists hold the
 * deltas from one instance to the next, and record and patch storage get provisional addresses
 * from a data base. TileBuilder keeps one plan address, one launch-word row and one optional
 * sender patch per exchange step, which are the parallel lists the planner takes. Tests break the
 * order of those lists on purpose.
 */
#include "ipu/runtime/static_codegen/template_plan.hpp"

#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;

// A tile under construction with the per-exchange-step inputs the
// exchange-plan stage hands the template planner.
struct TileBuilder {
  // The steps, in push order, which the planner later checks for ordering by phase.
  std::vector<LoweredTileStep> steps;
  // One plan address per exchange step, in step order.
  std::vector<std::uint32_t> plans;
  // One row of launch words per exchange step, in step order; the planner looks them up through
  // spans.
  std::vector<std::vector<std::uint32_t>> rows;
  // An optional sender patch per exchange step, in step order.
  std::vector<std::optional<SenderPatch>> senders;

  void exchange(std::uint64_t phase, std::vector<std::uint32_t> words, std::uint32_t plan = 0x58000,
                std::optional<SenderPatch> sender = std::nullopt) {
    // The row is copied before `words` is moved into the step, so both lists hold the words.
    // Pushing onto all four lists together keeps the i-th exchange step aligned with the i-th
    // plan, row and sender.
    rows.push_back(words);
    steps.push_back(exchange_step(phase, std::move(words)));
    plans.push_back(plan);
    senders.push_back(sender);
  }
  void compute(std::uint64_t phase, std::string kernel, std::uint32_t output, std::vector<std::uint32_t> inputs,
               std::vector<std::uint32_t> args = {}) {
    steps.push_back(compute_step(phase, std::move(kernel), output, std::move(inputs), std::move(args)));
  }
  void idle(std::uint64_t phase) { steps.push_back(idle_step(phase)); }

  Result<StaticTemplatePlans, DynError> plan(const std::vector<StaticTemplateRegion>& regions, bool repeated = false,
                                             std::uint32_t data_base = 0) {
    // The steps are moved into `program`, so a builder can be planned only once, and each
    // rejection case builds a fresh one. The spans in `launch` view `rows`, which stays alive in
    // the builder for the whole call.
    program = program_of(std::move(steps));
    std::vector<std::span<const std::uint32_t>> launch(rows.begin(), rows.end());
    return plan_static_templates(program, plans, launch, senders, regions, data_base, repeated);
  }

  LoweredTileProgram program;
};

StaticTemplateRegion region(std::string name, std::vector<PhaseRange> ranges) { return {std::move(name), std::move(ranges)}; }

// Two-phase instances at phases 2i, 2i + 1: an exchange, then one call
// whose output address moves by 0x100 per instance.
TileBuilder layers(std::size_t instances) {
  TileBuilder t;
  // Only the output address differs between instances. The exchange words, plan address 0x58000,
  // input 0x61000 and argument 12 are equal in every instance.
  for (std::size_t i = 0; i < instances; ++i) {
    t.exchange(2 * i, exchange_words(), 0x58000);
    t.compute(2 * i + 1, "gemm", 0x60000 + 0x100 * static_cast<std::uint32_t>(i), {0x61000}, {12});
  }
  return t;
}

// Three equal instances produce no record columns (length 0, split 0), yet there is still one
// empty record and one empty patch list per instance. The input 0x200000 is beyond the 20 bits an
// immediate reaches, so it goes into the shared table and appears as shared(0). 0x61000 stays
// immediate. The words of a call run output first, then inputs, then arguments.
TEST(TemplatePlanTest, IdenticalInstancesNeedNoRecord) {
  TileBuilder t;
  for (std::uint64_t i = 0; i < 3; ++i) {
    t.exchange(2 * i, exchange_words(), 0x58010);
    t.compute(2 * i + 1, "gemm", 0x60000, {0x61000, 0x200000}, {12});
  }
  const auto plans = t.plan({region("layer", {{0, 2}, {2, 4}, {4, 6}})});
  ASSERT_TRUE(plans) << plans.error().to_string();
  ASSERT_EQ(plans->plans.size(), 1u);
  const StaticTemplatePlan& plan = plans->plans[0];
  EXPECT_EQ(plan.record_length(), 0u);
  EXPECT_EQ(plan.record_split, 0);
  EXPECT_EQ(plan.records.size(), 3u);
  EXPECT_EQ(plan.patches, std::vector<TemplatePatchList>(3));
  EXPECT_EQ(plan.shared_words, (std::vector<Word>{Word::word(0x200000)}));
  // The instance step ranges are tile step indexes, two steps per instance here.
  EXPECT_EQ(plan.instance_steps, (std::vector<StepRange>{{0, 2}, {2, 4}, {4, 6}}));
  ASSERT_EQ(plan.steps.size(), 2u);
  const auto& exchange = std::get<TemplateExchange>(plan.steps[0]);
  EXPECT_EQ(exchange.plan_address, Value::immediate(0x58010));
  EXPECT_EQ(exchange.exchange_work, Value::immediate(1));
  EXPECT_FALSE(exchange.patch_word);
  EXPECT_TRUE(exchange.row_patches.empty());
  const auto& compute = std::get<TemplateCompute>(plan.steps[1]);
  EXPECT_EQ(compute.words, (std::vector<Value>{Value::immediate(0x60000), Value::immediate(0x61000), Value::shared(0),
                                               Value::immediate(12)}));
  EXPECT_FALSE(compute.guard);
  EXPECT_FALSE(compute.kernel_target);
  EXPECT_EQ(compute.kernel, "gemm");
}

// The moving output address becomes record column 0, holding 0x60000, 0x60100 and 0x60200, and
// split 1 puts that one column in the lower block. Patch list 0 is empty, and lists 1 and 2 add
// 0x100 to column 0. When repeated, a fourth list adds -0x200 to take instance 2's 0x60200 back to
// instance 0's 0x60000 for the next run. Each list gets its own storage addresses.
TEST(TemplatePlanTest, DifferencesBecomeRecordColumnsAndPatchLists) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated);
    auto t = layers(3);
    const auto plans = t.plan({region("layer", {{0, 2}, {2, 4}, {4, 6}})}, repeated);
    ASSERT_TRUE(plans) << plans.error().to_string();
    const StaticTemplatePlan& plan = plans->plans[0];
    EXPECT_EQ(std::get<TemplateCompute>(plan.steps[1]).words.front(), Value::record(0));
    EXPECT_EQ(plan.records, (std::vector<std::vector<Word>>{{Word::word(0x60000)}, {Word::word(0x60100)}, {Word::word(0x60200)}}));
    EXPECT_EQ(plan.record_split, 1);
    const TemplatePatch step{0, StaticTemplatePatchValue::delta_of(0x100)};
    const TemplatePatch back{0, StaticTemplatePatchValue::delta_of(-0x200)};
    std::vector<TemplatePatchList> lists{{}, {step}, {step}};
    if (repeated) lists.push_back({back});
    EXPECT_EQ(plan.patches, lists);
    EXPECT_EQ(plan.patch_storage_addresses.size(), lists.size());
  }
}

// The body gets as many call steps as the most calls any instance makes, here two. A call that
// some instance lacks gets a guard column holding 1 where the call is made and 0 elsewhere. The
// first call names kernels a and b, so it also gets a kernel-target column holding a symbol index
// into plan.symbols. The second call is only ever "a", so it needs no target.
TEST(TemplatePlanTest, CallPositionsGuardsAndKernelTargets) {
  TileBuilder t;
  // Instance 0 calls twice; instance 1 once, another kernel; instance 2 idles.
  t.compute(0, "a", 0x60000, {0x61000});
  t.compute(0, "a", 0x60100, {0x61000});
  t.compute(1, "b", 0x60000, {0x61000});
  t.idle(2);
  const auto plans = t.plan({region("layer", {{0, 1}, {1, 2}, {2, 3}})});
  ASSERT_TRUE(plans) << plans.error().to_string();
  const StaticTemplatePlan& plan = plans->plans[0];
  ASSERT_EQ(plan.steps.size(), 2u);
  const auto& first = std::get<TemplateCompute>(plan.steps[0]);
  const auto& second = std::get<TemplateCompute>(plan.steps[1]);
  // Columns in valuing order: guard, kernel target, output (input equal).
  EXPECT_EQ(first.guard, Value::record(0));
  EXPECT_EQ(first.kernel_target, Value::record(1));
  EXPECT_EQ(first.words, (std::vector<Value>{Value::record(2), Value::record(3)}));
  EXPECT_EQ(first.kernel, "a");
  EXPECT_EQ(second.guard, Value::record(4));
  EXPECT_FALSE(second.kernel_target);
  EXPECT_EQ(second.words, (std::vector<Value>{Value::record(5), Value::record(6)}));
  EXPECT_EQ(plan.symbols, (std::vector<std::string>{"quarn_a", "quarn_b"}));
  // The idle instance fills every column with 0. The inputs (0x61000 wherever a call is made)
  // still take columns 3 and 6, because an instance that lacks the call records 0 there.
  const Word zero = Word::word(0);
  const std::vector<std::vector<Word>> records{
      {Word::word(1), Word::symbol(0), Word::word(0x60000), Word::word(0x61000), Word::word(1), Word::word(0x60100),
       Word::word(0x61000)},
      {Word::word(1), Word::symbol(1), Word::word(0x60000), Word::word(0x61000), zero, zero, zero},
      {zero, zero, zero, zero, zero, zero, zero}};
  EXPECT_EQ(plan.records, records);
  // Body step 1 stands for instance 0's second call; the phase splits 2, 1, 1.
  EXPECT_EQ(plan.first_instance_steps, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(plan.equal_phase_steps);
}

// In phase 1 the sender index is 1 in both instances, so only the sender word becomes a column and
// the index stays fixed.
TEST(TemplatePlanTest, SenderPatchesAndRowPatches) {
  const auto patch = [](std::uint32_t address, std::uint32_t word, std::uint16_t index) {
    return SenderPatch{address, word, index};
  };
  TileBuilder t;
  // Three exchange phases per instance: senders at one index; senders at
  // different indices, with launch words that differ at 2 and 3; a sender
  // on instance 0 only.
  t.exchange(0, {1, 2, 3}, 0x58000, patch(0x58004, 0x78000011, 1));
  // In phase 2 the sender index differs (1, then 2), so the patch address becomes a column
  // (0x58014 against 0x58018). The launch words {1,2,3} and {1,2,4,9} differ at positions 2 and 3,
  // and those positions become row patches from columns 3 and 4.
  t.exchange(1, {1, 2, 3}, 0x58010, patch(0x58014, 0x78000021, 1));
  t.exchange(2, {5}, 0x58020, patch(0x58024, 0x78000051, 1));
  t.exchange(3, {1, 2, 3}, 0x58000, patch(0x58004, 0x78000031, 1));
  t.exchange(4, {1, 2, 4, 9}, 0x58010, patch(0x58018, 0x78000099, 2));
  // No sender in instance 1's third phase, so its patch word column records 0; the code tests show
  // a 0 patch word skips the store.
  t.exchange(5, {5}, 0x58020);
  // The plan addresses match phase for phase across instances (0x58000, 0x58010, 0x58020), which
  // is why each stays an immediate.
  const auto plans = t.plan({region("layer", {{0, 3}, {3, 6}})});
  ASSERT_TRUE(plans) << plans.error().to_string();
  const StaticTemplatePlan& plan = plans->plans[0];
  ASSERT_EQ(plan.steps.size(), 3u);
  const auto& first = std::get<TemplateExchange>(plan.steps[0]);
  EXPECT_EQ(first.patch_index, 1);
  EXPECT_FALSE(first.patch_address);
  EXPECT_EQ(first.patch_word, Value::record(0));
  EXPECT_TRUE(first.row_patches.empty());
  EXPECT_EQ(first.plan_address, Value::immediate(0x58000));
  EXPECT_EQ(first.exchange_work, Value::immediate(1));
  const auto& second = std::get<TemplateExchange>(plan.steps[1]);
  EXPECT_FALSE(second.patch_index);
  EXPECT_EQ(second.patch_address, Value::record(1));
  EXPECT_EQ(second.patch_word, Value::record(2));
  EXPECT_EQ(second.row_patches, (std::vector<TemplateRowPatch>{{2, Value::record(3)}, {3, Value::record(4)}}));
  const auto& third = std::get<TemplateExchange>(plan.steps[2]);
  EXPECT_EQ(third.patch_index, 1);
  EXPECT_EQ(third.patch_word, Value::record(5));
  // Instance 1 has no sender in the third phase: its patch word is 0.
  EXPECT_EQ(plan.records[1], (std::vector<Word>{Word::word(0x78000031), Word::word(0x58018), Word::word(0x78000099),
                                                Word::word(4), Word::word(9), Word::word(0)}));
}

// Phases 0 and 3 hold no steps in either instance, so body step 0 is TemplateEmpty and stands for
// no instance step (kNoInstanceStep). The idle phases also become TemplateEmpty but map to
// instance 0's idle step, index 1. Every phase has equal step counts across instances, so
// equal_phase_steps is true.
TEST(TemplatePlanTest, EmptyPhasesAndTheStepsTheyStandFor) {
  TileBuilder t;
  // Phases 0..2 of instance 0, 3..5 of instance 1: an exchange phase without
  // transfers (no steps), a compute phase, an idle phase.
  t.compute(1, "k", 0x60000, {0x61000});
  t.idle(2);
  t.compute(4, "k", 0x60100, {0x61000});
  t.idle(5);
  const auto plans = t.plan({region("layer", {{0, 3}, {3, 6}})});
  ASSERT_TRUE(plans) << plans.error().to_string();
  const StaticTemplatePlan& plan = plans->plans[0];
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TemplateEmpty>(plan.steps[0]));
  EXPECT_TRUE(std::holds_alternative<TemplateCompute>(plan.steps[1]));
  EXPECT_TRUE(std::holds_alternative<TemplateEmpty>(plan.steps[2]));
  EXPECT_EQ(plan.first_instance_steps, (std::vector<std::uint32_t>{kNoInstanceStep, 0, 1}));
  EXPECT_TRUE(plan.equal_phase_steps);
}

// The data base 0x1001 is rounded up to 0x1004, and the first region's record words are laid out
// from there. Its patch lists follow from 0x1008. The empty list 0 takes no bytes, while list 1
// and the wrap-around list (one delta each) take 0x10 bytes each, ending at 0x1028. The second
// region starts at 0x1028, and having no records or patches, it leaves the end there too. No
// shared words exist, so the shared-table address stays 0.
TEST(TemplatePlanTest, ProvisionalLayout) {
  auto t = layers(3);
  const auto plans = t.plan({region("first", {{0, 2}, {2, 4}}), region("second", {{4, 6}})}, true, 0x1001);
  ASSERT_TRUE(plans) << plans.error().to_string();
  const auto& first = plans->plans[0];
  // L = 1: the lower block at the rounded base, no upper words.
  EXPECT_EQ(first.lower_record_addresses, (std::vector<std::uint32_t>{0x1004, 0x1004}));
  EXPECT_EQ(first.upper_record_addresses, (std::vector<std::uint32_t>{0x1008, 0x1008}));
  // List 0 and the wrap-around list, 4 words each (one delta): 0x1008 on.
  using Addresses = std::array<std::uint32_t, 4>;
  EXPECT_EQ(first.patch_storage_addresses,
            (std::vector<Addresses>{{0x1008, 0x1008, 0x1008, 0x1008}, {0x1008, 0x1008, 0x1018, 0x1018},
                                    {0x1018, 0x1018, 0x1028, 0x1028}}));
  const auto& second = plans->plans[1];
  EXPECT_EQ(second.name, "second");
  EXPECT_EQ(second.record_length(), 0u);  // one instance: nothing differs
  EXPECT_EQ(second.lower_record_addresses.front(), 0x1028u);
  EXPECT_EQ(plans->end, 0x1028u);
  EXPECT_EQ(first.shared_table_address, 0u);
}

TEST(TemplatePlanTest, RejectedRegionsAndInputs) {
  // `make` turns a builder function into a factory, so every case starts from a fresh TileBuilder;
  // one is needed because planning moves its steps out.
  const auto make = [](auto build) {
    return [build] {
      TileBuilder t;
      build(t);
      return t;
    };
  };
  const auto two_layers = make([](TileBuilder& t) { t = layers(2); });
  struct Case {
    const char* name;
    std::function<TileBuilder()> tile;
    std::vector<StaticTemplateRegion> regions;
    const char* outcome;
  };
  // Regions may touch but not overlap, and instances must be contiguous with equal phase counts. A
  // call carries the output, its inputs and its arguments: 1 + 1 + 6 = 8 words passes, 1 + 2 + 6 =
  // 9 is rejected, and a call must have at least one input. The later cases desynchronise the
  // per-exchange lists. A missing row or plan address fails, and an extra entry is reported as
  // unused, with plans checked before rows and rows before patches.
  const Case cases[] = {
      {"touching regions", two_layers, {region("a", {{0, 2}}), region("b", {{2, 4}})}, "ok"},
      {"overlapping regions", two_layers, {region("a", {{0, 2}, {2, 4}}), region("b", {{2, 4}})},
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {"a gap between instances", make([](TileBuilder& t) { t = layers(3); }), {region("a", {{0, 2}, {4, 6}})},
       "template a instances must be ordered, contiguous, and non-overlapping"},
      {"no instances", two_layers, {region("a", {})}, "template a has no instances"},
      {"different phase counts", two_layers, {region("a", {{0, 1}, {1, 4}})},
       "template a instances have different phase counts"},
      {"an empty phase range", two_layers, {region("a", {{2, 2}})}, "static template phase range is empty"},
      // Every instance is mapped to steps before the instances' order is checked.
      {"an empty phase range after an overlap", two_layers, {region("a", {{0, 2}, {0, 2}, {2, 2}})},
       "static template phase range is empty"},
      {"a range without steps after a gap", make([](TileBuilder& t) { t = layers(3); }),
       {region("a", {{0, 2}, {4, 6}, {7, 9}})}, "static template phase range does not map to contiguous tile steps"},
      {"a range without steps", two_layers, {region("a", {{7, 9}})},
       "static template phase range does not map to contiguous tile steps"},
      {"exchange in one instance, nothing in the other",
       make([](TileBuilder& t) { t.exchange(0, exchange_words()); t.idle(3); }), {region("a", {{0, 2}, {2, 4}})},
       "template a changes phase kind in phase 0"},
      {"exchange beside compute",
       make([](TileBuilder& t) { t.exchange(0, exchange_words()); t.compute(1, "k", 1, {2}); }),
       {region("a", {{0, 1}, {1, 2}})}, "template a changes phase kind in phase 0"},
      {"epoch counts", make([](TileBuilder& t) {
         t.exchange(0, exchange_words());
         t.exchange(0, exchange_words());
         t.exchange(1, exchange_words());
       }),
       {region("a", {{0, 1}, {1, 2}})}, "template a changes exchange epoch count in phase 0"},
      {"compute ABI", make([](TileBuilder& t) { t.compute(0, "k", 1, {2}, {3}); t.compute(1, "k", 1, {2, 3}); }),
       {region("a", {{0, 1}, {1, 2}})}, "template a changes compute ABI in phase 0 call 0"},
      {"one input and six arguments", make([](TileBuilder& t) {
         t.compute(0, "k", 1, {2}, {1, 2, 3, 4, 5, 6});
         t.compute(1, "k", 1, {2}, {1, 2, 3, 4, 5, 6});
       }),
       {region("a", {{0, 1}, {1, 2}})}, "ok"},
      {"two inputs and six arguments", make([](TileBuilder& t) {
         t.compute(0, "k", 1, {2, 3}, {1, 2, 3, 4, 5, 6});
         t.compute(1, "k", 1, {2, 3}, {1, 2, 3, 4, 5, 6});
       }),
       {region("a", {{0, 1}, {1, 2}})}, "template a has unsupported compute ABI in phase 0 call 0"},
      {"no input", make([](TileBuilder& t) { t.compute(0, "k", 1, {}, {1}); t.idle(1); }),
       {region("a", {{0, 1}, {1, 2}})}, "template a has unsupported compute ABI in phase 0 call 0"},
      {"unordered steps", make([](TileBuilder& t) {
         t.compute(1, "k", 1, {2});
         t.compute(0, "k", 1, {2});
         t.compute(1, "k", 1, {2});
       }),
       {region("a", {{0, 2}})}, "static template steps are not ordered by phase"},
      {"no launch words", make([](TileBuilder& t) { t = layers(2); t.rows.pop_back(); }), {region("a", {{0, 2}, {2, 4}})},
       "template exchange has no normalized row"},
      {"no plan address", make([](TileBuilder& t) { t = layers(2); t.plans.pop_back(); }), {region("a", {{0, 2}, {2, 4}})},
       "template exchange has no plan address"},
      {"unused plan", make([](TileBuilder& t) { t = layers(1); t.plans.push_back(1); t.rows.push_back({}); }), {},
       "unused exchange plan while planning static templates"},
      {"unused row", make([](TileBuilder& t) { t = layers(1); t.rows.push_back({}); t.senders.push_back({}); }), {},
       "unused exchange plan row while planning static templates"},
      {"unused patch", make([](TileBuilder& t) { t = layers(1); t.senders.push_back({}); }), {},
       "unused exchange plan patch while planning static templates"},
  };
  // Every case compares only the outcome text, so an accepted case just has to plan without error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileBuilder t = c.tile();
    EXPECT_EQ(outcome(t.plan(c.regions)), c.outcome);
  }
}

// Bases just below 2^32 with two unrepeated instances. At 0xFFFFFFFD the record storage overflows,
// at 0xFFFFFFF0 the records fit but the patch storage overflows, and 0xFFFFFFE0 leaves room for
// both.
TEST(TemplatePlanTest, ProvisionalAddressOverflows) {
  auto records = layers(2);
  EXPECT_EQ(outcome(records.plan({region("a", {{0, 2}, {2, 4}})}, false, 0xFFFFFFFD)),
            "static template record address overflow");
  auto patches = layers(2);
  EXPECT_EQ(outcome(patches.plan({region("a", {{0, 2}, {2, 4}})}, false, 0xFFFFFFF0)),
            "static template patch address overflow");
  auto fits = layers(2);
  EXPECT_EQ(outcome(fits.plan({region("a", {{0, 2}, {2, 4}})}, false, 0xFFFFFFE0)), "ok");
}

TEST(TemplatePlanTest, PhaseRangesMapToSteps) {
  // The steps carry phases 0, 2, 2, 3 and 5 at indexes 0..4, so phases 1 and 4 have no steps.
  const auto program = program_of(steps_of(idle_step(0), exchange_step(2, {}), exchange_step(2, {}), idle_step(3),
                                           idle_step(5)));
  // Phases [1,4) cover the two phase-2 exchanges and the phase-3 idle, which are steps 1..3.
  // Phases [0,6) cover all five steps. Phases [4,5) contain no step and are rejected.
  EXPECT_EQ(*phase_range_to_step_range(program.steps, {1, 4}), (StepRange{1, 4}));
  EXPECT_EQ(*phase_range_to_step_range(program.steps, {0, 6}), (StepRange{0, 5}));
  EXPECT_EQ(outcome(phase_range_to_step_range(program.steps, {4, 5})),
            "static template phase range does not map to contiguous tile steps");
  // Per-phase step ranges within steps [1,5): a phase without steps gets an empty range at the
  // current position, as phase 1 does with {1,1}. Starting the steps at 3 instead fails with the
  // ordering error.
  EXPECT_EQ(*phase_step_ranges(program.steps, {1, 4}, {1, 5}),
            (std::vector<StepRange>{{1, 1}, {1, 3}, {3, 4}, {4, 4}}));
  EXPECT_EQ(outcome(phase_step_ranges(program.steps, {1, 4}, {3, 5})), "static template steps are not ordered by phase");
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
