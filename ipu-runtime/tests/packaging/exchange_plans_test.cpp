#include "ipu/runtime/packaging/exchange_plans.hpp"

#include <gtest/gtest.h>

#include "../static_codegen/program_fixture.hpp"

namespace ipu::runtime::packaging {
namespace {

using namespace static_codegen::testing;
using static_codegen::kExchangeEntryWord;
using static_codegen::kExchangeReturnWord;
using static_codegen::StaticTemplatePlan;
using static_codegen::StaticTemplateRecordWord;
using static_codegen::StaticTemplatePatchValue;

Result<TileExchangePlans, DynError> plan(const LoweredTileProgram& program,
                                         const std::vector<StaticTemplateRegion>& regions = {},
                                         std::size_t profiles = 0, std::uint32_t invocations = 1) {
  return plan_tile_exchanges(program, regions, 0, profiles, invocations);
}

TEST(ExchangePlansTest, DistinctPlansAreLaidOutOnce) {
  const Words three{kExchangeEntryWord, 7, kExchangeReturnWord};
  Words trailing = three;
  trailing.push_back(0x99);  // after the return word: not part of the plan
  const auto program = program_of(steps_of(exchange_step(0, three), idle_step(1), exchange_step(2, exchange_words({8})),
                                           exchange_step(3, trailing), exchange_step(4, {})));
  const auto plans = plan(program);
  ASSERT_TRUE(plans) << plans.error().to_string();
  // The 3-word plan ends at 0x5800C; the next starts 8-aligned at 0x58010.
  EXPECT_EQ(plans->plan_addresses, (Words{0x58000, 0x58010, 0x58000, 0x58020}));
  EXPECT_EQ(plans->plans, (std::vector<ExchangePlanWords>{
                              {0x58000, three}, {0x58010, exchange_words({8})}, {0x58020, {}}}));
  EXPECT_EQ(plans->plan_end, 0x58020u);
  EXPECT_TRUE(plans->runs.empty());
  EXPECT_TRUE(plans->templates.empty());

  const auto none = plan(program_of(steps_of(idle_step(0))));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->plan_addresses.empty());
  EXPECT_TRUE(none->plans.empty());
  EXPECT_EQ(none->plan_end, 0x58000u);
}

// Instances i = 0, 1, 2 at phases 2i, 2i + 1 with the given exchange words,
// then one step outside the template.
LoweredTileProgram instances(const std::vector<Words>& words, Words outside) {
  std::vector<LoweredTileStep> steps;
  for (std::size_t i = 0; i < words.size(); ++i) {
    steps.push_back(exchange_step(2 * i, words[i]));
    steps.push_back(compute_step(2 * i + 1, "k", 0x60000, {0x61000}));
  }
  steps.push_back(exchange_step(2 * words.size(), std::move(outside)));
  return program_of(std::move(steps));
}

const std::vector<StaticTemplateRegion> kLayerRegions{{"layer", {{0, 2}, {2, 4}, {4, 6}}}};

TEST(ExchangePlansTest, TemplateInstancesShareAPlanAndPatchTheirSender) {
  const auto with_sender = [](std::uint32_t source) { return exchange_words({5, send_word(source), 6}); };
  // Outside the template a sender word stays as it is.
  const auto program = instances({with_sender(0x60000), with_sender(0x61000), with_sender(0x62000)},
                                 with_sender(0x63000));
  const auto plans = plan(program, kLayerRegions, 0, 3);
  ASSERT_TRUE(plans) << plans.error().to_string();
  const Words normalised = exchange_words({5, send_word(0x60000) & 0x7FE00007, 6});
  EXPECT_EQ(plans->plans, (std::vector<ExchangePlanWords>{{0x58000, normalised}, {0x58018, with_sender(0x63000)}}));
  EXPECT_EQ(plans->plan_addresses, (Words{0x58000, 0x58000, 0x58000, 0x58018}));
  EXPECT_EQ(plans->plan_end, 0x5802Cu);  // not rounded: templates allow no runs
  ASSERT_EQ(plans->templates.size(), 1u);
  const StaticTemplatePlan& layer = plans->templates[0];
  // The sender at word 2 of the shared plan, restored per instance.
  const auto& exchange = std::get<static_codegen::TemplateExchange>(layer.steps[0]);
  EXPECT_EQ(exchange.patch_index, 2);
  ASSERT_EQ(layer.records.size(), 3u);
  EXPECT_EQ(layer.records[1].front(), StaticTemplateRecordWord::word(send_word(0x61000)));
  EXPECT_TRUE(exchange.row_patches.empty());
  EXPECT_EQ(layer.patches.size(), 4u);  // three invocations: back to instance 0 at the end
}

TEST(ExchangePlansTest, SenderWordsPastTheReturnWordAreNotPatched) {
  // Each instance's send word lies after its return word: it is cut off with
  // the rest, and no instance may patch it (the store would land past the
  // plan, on the next one).
  const auto trailing_sender = [](std::uint32_t source) {
    Words words = exchange_words({5});
    words.push_back(send_word(source));
    return words;
  };
  const auto program =
      instances({trailing_sender(0x60000), trailing_sender(0x61000), trailing_sender(0x62000)}, exchange_words({9}));
  const auto plans = plan(program, kLayerRegions, 0, 3);
  ASSERT_TRUE(plans) << plans.error().to_string();
  EXPECT_EQ(plans->plans,
            (std::vector<ExchangePlanWords>{{0x58000, exchange_words({5})}, {0x58010, exchange_words({9})}}));
  const StaticTemplatePlan& layer = plans->templates.at(0);
  const auto& exchange = std::get<static_codegen::TemplateExchange>(layer.steps[0]);
  EXPECT_FALSE(exchange.patch_word);
  EXPECT_FALSE(exchange.patch_index);
  EXPECT_FALSE(exchange.patch_address);
  EXPECT_EQ(layer.record_length(), 0u);
}

TEST(ExchangePlansTest, DifferingInstancesShareOnePaddedPlan) {
  const Words a = exchange_words({1});
  const Words b = exchange_words({1, 2, 3});
  const auto program = instances({a, b, a}, a);
  const auto plans = plan(program, kLayerRegions);
  ASSERT_TRUE(plans) << plans.error().to_string();
  Words padded = a;
  padded.resize(b.size(), 0);
  // The template's plan is instance 0's words padded to the widest instance;
  // the step outside the template with the same words has its own.
  EXPECT_EQ(plans->plans, (std::vector<ExchangePlanWords>{{0x58000, padded}, {0x58018, a}}));
  EXPECT_EQ(plans->plan_addresses, (Words{0x58000, 0x58000, 0x58000, 0x58018}));
  const auto& exchange = std::get<static_codegen::TemplateExchange>(plans->templates.at(0).steps[0]);
  EXPECT_EQ(exchange.row_patches.size(), 3u);  // words 2 to 4 differ
}

TEST(ExchangePlansTest, SendersAtDifferentIndicesArePatchedByAddress) {
  // The sender is word 1 of instance 0's program and word 2 of instance 1's:
  // one padded plan at 0x58000, the sender word put back at 0x58004 or 0x58008.
  const Words first = exchange_words({send_word(0x60000)});
  const Words second = exchange_words({7, send_word(0x61000)});
  const auto program = program_of(steps_of(exchange_step(0, first), exchange_step(1, second)));
  const auto plans = plan(program, {{"layer", {{0, 1}, {1, 2}}}});
  ASSERT_TRUE(plans) << plans.error().to_string();
  EXPECT_EQ(plans->plans.size(), 1u);
  const StaticTemplatePlan& layer = plans->templates.at(0);
  const auto& exchange = std::get<static_codegen::TemplateExchange>(layer.steps[0]);
  EXPECT_FALSE(exchange.patch_index);
  ASSERT_TRUE(exchange.patch_address);
  ASSERT_EQ(exchange.patch_address->kind, static_codegen::TemplateValue::Kind::Record);
  const std::uint32_t column = exchange.patch_address->payload;
  EXPECT_EQ(layer.records[0][column], StaticTemplateRecordWord::word(0x58004));
  EXPECT_EQ(layer.records[1][column], StaticTemplateRecordWord::word(0x58008));
}

TEST(ExchangePlansTest, IncompleteTemplatePositionsFail) {
  // Instance 1 has one exchange step fewer in its exchange phase.
  const auto program = program_of(steps_of(exchange_step(0, exchange_words()), exchange_step(0, exchange_words()),
                                           exchange_step(1, exchange_words())));
  EXPECT_EQ(outcome(plan(program, {{"layer", {{0, 1}, {1, 2}}}})), "template exchange sequence is incomplete");
}

TEST(ExchangePlansTest, RunsOnlyWithoutProfilesAndTemplates) {
  std::vector<LoweredTileStep> steps;
  for (std::uint64_t p = 0; p < 3; ++p) {
    steps.push_back(exchange_step(2 * p, exchange_words({static_cast<std::uint32_t>(p)})));
    steps.push_back(compute_step(2 * p + 1, "k", 0x60000, {0x61000, 0x62000}));
  }
  const auto program = program_of(std::move(steps));
  const auto runs = plan(program);
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_EQ(runs->runs.size(), 1u);
  // Three 3-word plans end at 0x5802C; the table follows at 0x5802C.
  EXPECT_EQ(runs->runs[0].table_address, 0x5802Cu);
  EXPECT_EQ(runs->runs[0].entries, (Words{0x58001, 0x58011, 0x58021}));
  EXPECT_EQ(runs->plan_end, 0x58038u);

  const auto profiled = plan(program, {}, 1);
  ASSERT_TRUE(profiled);
  EXPECT_TRUE(profiled->runs.empty());
  EXPECT_EQ(profiled->plan_end, 0x5802Cu);
  const auto templated = plan(program, {{"layer", {{0, 2}, {2, 4}}}});
  ASSERT_TRUE(templated) << templated.error().to_string();
  EXPECT_TRUE(templated->runs.empty());
}

TEST(ExchangePlansTest, StorageRequests) {
  StaticTemplatePlan first;
  first.records.assign(2, std::vector<StaticTemplateRecordWord>(100));
  first.record_split = 50;
  first.shared_words.resize(3);
  first.patches = {{}, {{40, StaticTemplatePatchValue::word(1)}}, {{0, StaticTemplatePatchValue::delta_of(1)}}};
  StaticTemplatePlan second;  // no record at all
  second.records.assign(1, {});
  second.patches = {{}};
  const std::vector<StaticTemplatePlan> plans{first, second};
  using R = TemplateStorageRequest;
  EXPECT_EQ(template_storage_requests(plans), (std::vector<R>{
                                                  {R::LowerRecord, 0, 0, 0, 50},
                                                  {R::UpperRecord, 0, 0, 0, 50},
                                                  {R::SharedTable, 0, 0, 0, 3},
                                                  {R::PatchRange, 0, 1, 0, 0},
                                                  {R::PatchRange, 0, 1, 1, 4},
                                                  {R::PatchRange, 0, 1, 2, 0},
                                                  {R::PatchRange, 0, 1, 3, 0},
                                                  {R::PatchRange, 0, 2, 0, 4},
                                                  {R::PatchRange, 0, 2, 1, 0},
                                                  {R::PatchRange, 0, 2, 2, 0},
                                                  {R::PatchRange, 0, 2, 3, 0},
                                                  {R::LowerRecord, 1, 0, 0, 0},
                                                  {R::UpperRecord, 1, 0, 0, 0},
                                                  {R::SharedTable, 1, 0, 0, 0},
                                              }));
}

}  // namespace
}  // namespace ipu::runtime::packaging
