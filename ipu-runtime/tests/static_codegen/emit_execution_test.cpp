// Emitted programs run on the tile model: straight-line programs do what
// their steps ask, templated programs do what the straight-line program of
// the same steps does, and measured and final programs have one length.
#include <gtest/gtest.h>

#include <random>

#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/static_codegen/decode.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "random_programs.hpp"
#include "tile_harness.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;
using packaging::plan_tile_exchanges;
using packaging::TileExchangePlans;

// The count is passed to plan_tile_exchanges alongside the program, so the plans match its
// exchange steps.
std::size_t exchange_steps(const LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::count_if(program.steps.begin(), program.steps.end(), [](const auto& step) {
    return std::holds_alternative<ExchangeStep>(step);
  }));
}

// What a program's steps ask for, read from the steps alone: per invocation,
// the barrier before each exchange with work, the exchange program through
// its return word, each kernel with its operands.
std::vector<TraceEvent> reference_trace(const LoweredTileProgram& program, std::uint32_t invocations) {
  std::vector<TraceEvent> once;
  for (const auto& step : program.steps) {
    if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
      // A barrier is expected only before an exchange with work; an idle exchange still shows its
      // exchange event without one.
      if (has_exchange_work(*exchange)) once.push_back({"barrier", {}});
      std::vector<std::uint32_t> words;
      // Words are kept through the return word and not past it, since the tile model's trace ends
      // the exchange there.
      for (const std::uint32_t w : *exchange->words) {
        words.push_back(w);
        if (w == kExchangeReturnWord) break;
      }
      once.push_back({"exchange", words});
    } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
      const auto& command = *compute->command;
      // A kernel event lists the output address first, then the inputs, then the args, each in
      // command order.
      std::vector<std::uint32_t> values{command.output_address};
      values.insert(values.end(), command.input_addresses.begin(), command.input_addresses.end());
      values.insert(values.end(), command.args.begin(), command.args.end());
      once.push_back({"kernel " + command.key.kernel, values});
    }
  }
  std::vector<TraceEvent> all;
  // The one-invocation trace is repeated per invocation, then closed by a single complete event.
  for (std::uint32_t i = 0; i < invocations; ++i) all.insert(all.end(), once.begin(), once.end());
  all.push_back({"complete", {}});
  return all;
}

// On a planning failure the test is marked failed and empty plans come back. On success, template
// storage is placed at kTemplateDataBase before any emission reads the plans.
TileExchangePlans plans_for(const LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions,
                            std::uint32_t invocations, std::size_t profiles = 0) {
  auto plans = plan_tile_exchanges(program, regions, exchange_steps(program), profiles, invocations);
  EXPECT_TRUE(plans) << plans.error().to_string();
  if (!plans) return {};
  place_template_storage(plans->templates, kTemplateDataBase);
  return std::move(*plans);
}

// No template regions are passed, so every program is emitted straight-line; invocations cycle
// through 1, 2 and 3 over the seeds.
TEST(EmitExecutionTest, StraightLineProgramsDoWhatTheirStepsAsk) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const RandomProgram random = random_program(seed);
    const ExecutionSymbols symbols = execution_symbols({&random.program});
    const std::uint32_t invocations = 1 + seed % 3;
    const TileExchangePlans plans = plans_for(random.program, {}, invocations);
    const TileRun run = run_tile(random.program, plans, symbols, invocations);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.trace, reference_trace(random.program, invocations));
  }
}

// Emitted with template regions and two invocations at kProgramBase; every word must be one
// decode_control_word accepts.
TEST(EmitExecutionTest, EveryWordDecodesToWhatWasAsked) {
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    const RandomProgram random = random_program(seed);
    const ExecutionSymbols symbols = execution_symbols({&random.program});
    const TileExchangePlans plans = plans_for(random.program, random.regions, 2);
    const HostPhaseLists host;
    const EmitInputs inputs{symbols.symbols, plans.plan_addresses, plans.runs, plans.templates, host, nullptr,
                            kProgramBase, 2};
    const auto code = emit_code(random.program, inputs);
    ASSERT_TRUE(code) << code.error().to_string();
    for (std::size_t i = 0; i < code->size(); ++i) {
      const std::uint32_t word = code->words()[i];
      const auto decoded = decode_control_word(word);
      ASSERT_TRUE(decoded) << "word " << i << ": " << std::hex << word;
      // Calls and branches reach routines, kernels, plans or the program itself.
      if (decoded->form == ControlForm::Call || decoded->form == ControlForm::BranchIfZero) {
        const std::uint32_t target = decoded->value;
        // Each word takes 4 bytes, so the program spans kProgramBase up to 4 × size.
        const bool in_program = target >= kProgramBase && target < kProgramBase + 4 * code->size();
        const bool known = target >= kRoutineBase && target < kKernelBase + 0x1000;
        const bool plan = target >= packaging::kPlanRegionBase && target < plans.plan_end;
        EXPECT_TRUE(in_program || known || plan) << "word " << i << " targets " << std::hex << target;
      }
    }
  }
}

// Four pairs with one kernel, one output and the same two inputs form one run even though their
// exchange words differ and the second exchange is idle. The tail, with one input and an argument,
// stays outside the run.
TEST(EmitExecutionTest, CompactRunsBehaveLikeTheirSteps) {
  std::vector<LoweredTileStep> steps;
  for (std::uint64_t p = 0; p < 4; ++p) {
    steps.push_back(exchange_step(2 * p, p == 1 ? idle_exchange_words() : exchange_words({0x1000 + static_cast<std::uint32_t>(p)})));
    steps.push_back(compute_step(2 * p + 1, "pair", 0x60000, {0x61000, 0x62000}));
  }
  steps.push_back(compute_step(8, "tail", 0x60000, {0x61000}, {4}));
  const auto program = program_of(std::move(steps));
  const ExecutionSymbols symbols = execution_symbols({&program});
  const TileExchangePlans plans = plans_for(program, {}, 3);
  ASSERT_EQ(plans.runs.size(), 1u);
  EXPECT_EQ(plans.runs[0].pairs, 4u);
  const TileRun run = run_tile(program, plans, symbols, 3);
  ASSERT_EQ(run.failure, "");
  // The run's trace must match the reference over three invocations, including no barrier before
  // the idle exchange.
  EXPECT_EQ(run.trace, reference_trace(program, 3));
}

// The traces of a program emitted with its template regions and without.
struct Comparison {
  TileRun templated;
  TileRun straight;
  std::size_t kernel_targets_beyond_six = 0;  // calls whose target cannot stay in register 8
};

Comparison compare(const RandomProgram& random, std::uint32_t invocations, const HostPhaseLists& host = {},
                   const ProfileCode* profile = nullptr) {
  Comparison out;
  const ExecutionSymbols symbols = execution_symbols({&random.program});
  // A profile, when given, is planned as one profile in both plan sets.
  const std::size_t profiles = profile ? 1 : 0;
  const TileExchangePlans templated = plans_for(random.program, random.regions, invocations, profiles);
  const TileExchangePlans straight = plans_for(random.program, {}, invocations, profiles);
  for (const auto& plan : templated.templates) {
    for (const auto& step : plan.steps) {
      const auto* compute = std::get_if<TemplateCompute>(&step);
      // Only template compute steps with a kernel target and more than six words are counted.
      if (compute && compute->kernel_target && compute->words.size() > 6) ++out.kernel_targets_beyond_six;
    }
  }
  // Both runs share symbols, host lists and profile; only the plans differ, so a difference in
  // trace points at the templated emission.
  out.templated = run_tile(random.program, templated, symbols, invocations, host, profile);
  out.straight = run_tile(random.program, straight, symbols, invocations, host, profile);
  return out;
}

TEST(EmitExecutionTest, TemplatedProgramsBehaveLikeStraightLineOnes) {
  HostPhaseLists host;
  // One prologue entry, two per-invocation entries (the first without its optional first field)
  // and one epilogue entry, so host phases land before, inside and after the repeated body.
  host.prologue = {{0x5B000, 0x5A000, true, 1}};
  host.per_invocation = {{std::nullopt, 0x5A040, false, 2}, {0x5B00C, 0x5A080, true, 1}};
  host.epilogue = {{0x5B018, 0x5A0C0, true, 3}};
  std::size_t wide_targets = 0;
  // 60 seeds times 1 and 3 invocations, with the random program's options varied by the seed.
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    for (const std::uint32_t invocations : {1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << invocations << " invocations");
      const RandomProgram random = random_program(seed, {2 + seed % 3, 4 + seed % 4});
      const Comparison c = compare(random, invocations, host);
      ASSERT_EQ(c.templated.failure, "");
      ASSERT_EQ(c.straight.failure, "");
      EXPECT_EQ(c.templated.trace, c.straight.trace);
      wide_targets += c.kernel_targets_beyond_six;
    }
  }
  // The random programs reach the calls whose kernel target moves to register 1.
  EXPECT_GT(wide_targets, 0u);
}

// Sample flags for every step: outside templates at random; inside, the
// first instance's pattern repeated, as a profile of repeated layers has it.
ProfileCode random_profile(const RandomProgram& random, std::uint32_t seed, bool sync_outside) {
  std::mt19937 rng(seed);
  const std::size_t n = random.program.steps.size();
  ProfileCode profile;
  profile.sync_samples.assign(n, false);
  profile.step_samples.assign(n, false);
  profile.sample_address = 0x90000;
  profile.final_sample_address = 0x90004;
  std::vector<bool> in_template(n, false);
  for (const auto& region : random.regions) {
    std::vector<StepRange> ranges;
    for (const PhaseRange& phases : region.phase_ranges) {
      // Each region's phase ranges are turned into step ranges, one per template instance.
      ranges.push_back(*phase_range_to_step_range(random.program.steps, phases));
    }
    // The first instance's length is used for all instances, so every instance must have as many
    // steps; the test below asks for equal_phase_steps for this.
    for (std::size_t k = 0; k < ranges[0].size(); ++k) {
      const bool flag = rng() % 2 == 0;
      for (const StepRange& range : ranges) {
        // The same flag goes to offset k of every instance, so one template body can sample for
        // all of them.
        profile.step_samples[range.start + k] = flag;
        in_template[range.start + k] = true;
      }
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    if (in_template[s]) continue;
    profile.step_samples[s] = rng() % 2 == 0;
    // Sync samples are drawn only outside templates and only on exchange steps, and only when
    // sync_outside is set.
    profile.sync_samples[s] = sync_outside && std::holds_alternative<ExchangeStep>(random.program.steps[s]) &&
                              rng() % 2 == 0;
  }
  return profile;
}

TEST(EmitExecutionTest, TemplateBodiesSampleWhereTheInstancesDo) {
  std::size_t samples = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    RandomOptions options;
    // Required by random_profile, which indexes every instance by the first instance's length.
    options.equal_phase_steps = true;
    const RandomProgram random = random_program(seed, options);
    const ProfileCode profile = random_profile(random, seed, true);
    const Comparison c = compare(random, 1, {}, &profile);
    ASSERT_EQ(c.templated.failure, "");
    ASSERT_EQ(c.straight.failure, "");
    EXPECT_EQ(c.templated.trace, c.straight.trace);
    // Counts the sample events so the final check can show sampling was exercised at all.
    samples += static_cast<std::size_t>(std::count(c.straight.trace.begin(), c.straight.trace.end(), TraceEvent{"sample next", {}}));
  }
  EXPECT_GT(samples, 0u);
}

// One emission uses measuring symbols at base 0 and the other uses final symbols at 0xA0000; equal
// sizes mean a length measured first still holds for the final program.
TEST(EmitExecutionTest, MeasuredAndFinalProgramsHaveOneLength) {
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    SCOPED_TRACE(seed);
    const RandomProgram random = random_program(seed);
    const std::uint32_t invocations = 1 + seed % 2;
    for (const bool templated : {false, true}) {
      const TileExchangePlans plans = plans_for(random.program, templated ? random.regions : std::vector<StaticTemplateRegion>{},
                                                invocations);
      const SymbolMap measuring = symbols_for({&random.program});
      const ExecutionSymbols final_symbols = execution_symbols({&random.program});
      const HostPhaseLists host;
      const auto measured = emit(random.program, measuring, plans.plan_addresses, plans.runs, plans.templates, host,
                                 nullptr, 0, invocations);
      const auto final_program = emit(random.program, final_symbols.symbols, plans.plan_addresses, plans.runs,
                                      plans.templates, host, nullptr, 0xA0000, invocations);
      ASSERT_TRUE(measured) << measured.error().to_string();
      ASSERT_TRUE(final_program) << final_program.error().to_string();
      EXPECT_EQ(measured->size(), final_program->size());
    }
  }
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
