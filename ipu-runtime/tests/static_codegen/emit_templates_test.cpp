// The emitter's template call sites, trampoline and bodies in place, and the
// checks of profiles against templates.
#include <gtest/gtest.h>

#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "tile_harness.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;

// Pairs a lowered tile program with the exchange plans made for it, so a test can change either
// half, as the death test does, before emitting.
struct Templated {
  LoweredTileProgram program;
  packaging::TileExchangePlans plans;
};

// `instances` one-phase instances of one call whose output moves by 0x100.
Templated one_call_layers(std::uint32_t instances, std::uint32_t invocations) {
  Templated t;
  std::vector<LoweredTileStep> steps;
  // One template region named layer, where instance i covers the phase range [i, i+1), so each
  // instance is exactly one compute step.
  StaticTemplateRegion region{"layer", {}};
  for (std::uint32_t i = 0; i < instances; ++i) {
    // Instance i writes to 0x60000 + 0x100 * i (instance 2 writes to 0x60200) and always reads
    // 0x61000, so the output address is the only operand that differs between instances.
    steps.push_back(compute_step(i, "k", 0x60000 + 0x100 * i, {0x61000}));
    region.phase_ranges.push_back({i, i + 1});
  }
  t.program = program_of(std::move(steps));
  // No exchange steps exist here, so no launches are planned. The plan is fixed to the given
  // invocation count, and emit_templated must be called with that same count, or emission aborts
  // as the death test shows.
  t.plans = *packaging::plan_tile_exchanges(t.program, std::vector{region}, 0, 0, invocations);
  // Template storage starts at 0xA0000, and the first test checks that the lower record lands
  // there and that patch storage follows it.
  place_template_storage(t.plans.templates, 0xA0000);
  return t;
}

// The code base is 0x60000, so the expected words are laid out from there: word 36 of the first
// test is the body comment's 0x60090. The profile defaults to none and the symbols to the
// fixture's map.
Result<TileCode, DynError> emit_templated(const Templated& t, std::uint32_t invocations,
                                          const ProfileCode* profile = nullptr,
                                          const SymbolMap& symbols = test_symbols()) {
  const HostPhaseLists host;
  const EmitInputs inputs{symbols, t.plans.plan_addresses, t.plans.runs, t.plans.templates, host, profile,
                          0x60000, invocations};
  return emit_code(t.program, inputs);
}

TEST(EmitTemplatesTest, CallSitesTrampolineAndBody) {
  // Two instances over three invocations: after the last instance a patch list must bring instance
  // 0 back, so the next invocation starts from the first instance's operands.
  const Templated t = one_call_layers(2, 3);
  const auto& plan = t.plans.templates.at(0);
  ASSERT_EQ(plan.patches.size(), 3u);  // empty, instance 1, back to instance 0
  EXPECT_EQ(plan.lower_record_addresses.front(), 0xA0000u);
  // Patch storage for lists 1 and 2 sits 0x10 apart, from 0xA0004, just after the lower record at
  // 0xA0000.
  EXPECT_EQ(plan.patch_storage_addresses[1][1], 0xA0004u);
  EXPECT_EQ(plan.patch_storage_addresses[2][1], 0xA0014u);
  const auto code = emit_templated(t, 3);
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(code->words(), (Words{
                               0x22BBFFF8, 0x19000003, 0x4FB0F000,              // loop head
                               0x22BBFFF0, 0x194A0000, 0x195A0004, 0x19600001,  // record blocks, S = 1,
                               0x19700000,                                      // L - S = 0
                               0x4FB4F000, 0x4FB5F001, 0x4FB6F002, 0x4FB7F003,  // saved in the frame
                               0x18918024,                                      // instance 0
                               0x19700000, 0x193A0004, 0x18913048,              // patch range 1 of list 1
                               0x18918024,                                      // instance 1
                               0x19700000, 0x193A0014, 0x18913048,              // back to instance 0
                               0x22BB0010,                                      //
                               0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301801B, 0x1906000C, 0x43000000,
                               0x22BB0008, 0x1904C108, 0x43000000,              // loop tail, completion
                               0x41800003, 0x13018021, 0x18713040, 0x19A6008C, 0x43800000, 0x43900000,
                               0x22BBFFF0, 0x01B2F004, 0x01B3F005, 0x4FB2F000, 0x4FB3F001, 0x4FB9F002,
                               0x01B1F000, 0x0112F000, 0x19361000, 0x18A13400,  // the call, output from the record
                               0x01B9F002, 0x22BB0010, 0x43900000,              // body at 0x60090
                           }));
}

TEST(EmitTemplatesTest, OneInvocationHasNoWrapAroundList) {
  // Three instances run once, so the plan needs no list that returns to instance 0.
  const Templated t = one_call_layers(3, 1);
  ASSERT_EQ(t.plans.templates.at(0).patches.size(), 3u);
  const ExecutionSymbols symbols = execution_symbols({&t.program});
  // The harness runs the emitted code for one invocation and records each kernel call's operands.
  // The trace shows the output moving by 0x100 per instance, then completion.
  const TileRun run = run_tile(t.program, t.plans, symbols, 1);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.trace, (std::vector<TraceEvent>{{"kernel k", {0x60000, 0x61000}},
                                                {"kernel k", {0x60100, 0x61000}},
                                                {"kernel k", {0x60200, 0x61000}},
                                                {"complete", {}}}));
}

TEST(EmitTemplatesTest, ProfilesMustSampleEveryInstanceAlike) {
  // Two instances: an exchange phase, then a compute phase.
  std::vector<LoweredTileStep> steps;
  for (std::uint32_t i = 0; i < 2; ++i) {
    steps.push_back(exchange_step(2 * i, exchange_words()));
    steps.push_back(compute_step(2 * i + 1, "k", 0x60000 + 0x100 * i, {0x61000}));
  }
  Templated alike;
  alike.program = program_of(std::move(steps));
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}}}};
  // The two exchange steps give two launches. Steps 0 and 1 form instance 0 and steps 2 and 3 form
  // instance 1, each an exchange step followed by a compute step.
  alike.plans = *packaging::plan_tile_exchanges(alike.program, regions, 2, 1, 1);
  // Both instances take three steps, split 2 + 1 in one and 1 + 2 in the
  // other: the shared body cannot sample where both do.
  Templated unequal;
  unequal.program = program_of(steps_of(compute_step(0, "k", 0x60000, {0x61000}), compute_step(0, "k", 0x60100, {0x61000}),
                                        idle_step(1), compute_step(2, "k", 0x60000, {0x61000}),
                                        compute_step(3, "k", 0x60000, {0x61000}),
                                        compute_step(3, "k", 0x60100, {0x61000})));
  unequal.plans = *packaging::plan_tile_exchanges(unequal.program, std::vector<StaticTemplateRegion>{{"layer", {{0, 2}, {2, 4}}}}, 0, 1, 1);

  // Builds a profile of `steps` sync flags and `steps` after-step flags, all false except at the
  // listed indices.
  const auto profile = [](std::size_t steps, std::vector<std::size_t> sync, std::vector<std::size_t> after) {
    ProfileCode p;
    p.sync_samples.assign(steps, false);
    p.step_samples.assign(steps, false);
    for (const std::size_t s : sync) p.sync_samples[s] = true;
    for (const std::size_t s : after) p.step_samples[s] = true;
    return p;
  };
  struct Case {
    const char* name;
    const Templated& tile;
    ProfileCode profile;
    const char* outcome;
  };
  // Instance 0 holds steps 0 and 1, and instance 1 holds steps 2 and 3. Samples after 1 and 3 fall
  // on each instance's second step and match, while 1 and 2 fall on different positions. A sync
  // sample at 2 alone leaves instance 0 without one. The unequal tile fails with no flag set at
  // all, so the comparison covers where phase boundaries fall, not only which flags are on.
  const Case cases[] = {
      {"samples after the same steps", alike, profile(4, {}, {1, 3}), "ok"},
      {"one flag too many", alike, profile(5, {}, {}), "profile boundary count differs from tile step count"},
      {"a sync sample in the first instance", alike, profile(4, {0, 2}, {}),
       "static templates cannot profile exchange sync boundaries"},
      {"a sync sample in a later instance", alike, profile(4, {2}, {}),
       "static template instances have different profile boundaries"},
      {"samples after different steps", alike, profile(4, {}, {1, 2}),
       "static template instances have different profile boundaries"},
      {"phases split differently", unequal, profile(6, {}, {}),
       "static template instances have different profile boundaries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case emits for the one invocation its plans were made for.
    EXPECT_EQ(outcome(emit_templated(c.tile, 1, &c.profile)), c.outcome);
  }
  // Profiles are checked before any symbol is looked up.
  const ProfileCode too_long = profile(5, {}, {});
  EXPECT_EQ(outcome(emit_templated(alike, 1, &too_long, {})), "profile boundary count differs from tile step count");
  // Without a profile the unequal split is fine.
  EXPECT_EQ(outcome(emit_templated(unequal, 1)), "ok");
}

TEST(EmitTemplatesDeathTest, PlansMustFitTheirProgramAndInvocations) {
  const Templated once = one_call_layers(2, 1);
  // Planned for one invocation: no list brings instance 0 back.
  EXPECT_DEATH((void)emit_templated(once, 2), "static template plan does not match");
  Templated shifted = one_call_layers(2, 1);
  // Moves both instances one step later than the region they were planned for. The program has
  // only steps 0 and 1, so step 2 does not exist.
  shifted.plans.templates[0].instance_steps = {{1, 2}, {2, 3}};
  EXPECT_DEATH((void)emit_templated(shifted, 1), "static template plan does not match");
  Templated twice = one_call_layers(2, 1);
  // A duplicate template claims the same steps the first one covers, and emission aborts on
  // reaching it.
  twice.plans.templates.push_back(twice.plans.templates[0]);
  EXPECT_DEATH((void)emit_templated(twice, 1), "does not start at a step");
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
