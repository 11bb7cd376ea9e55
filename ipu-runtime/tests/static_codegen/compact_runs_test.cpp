/*
 * Tests plan_exchange_compute_runs, which scans a lowered tile program for runs of
 * exchange/compute pairs and lays out one table of exchange plan addresses per run. add_pair
 * builds the steps, program_of wraps them into a program, addresses_for supplies one plan address
 * per exchange step, and shapes reduces each found run to its first step and pair count. The first
 * test fixes which step sequences form runs. The second fixes the table addresses and entries. The
 * third fixes the errors and limits on the plan list and the table address.
 */
#include "ipu/runtime/static_codegen/compact_runs.hpp"

#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;

// One exchange/compute pair: the exchange step, then a call of `kernel`.
void add_pair(std::vector<LoweredTileStep>& steps, std::string kernel, std::vector<std::uint32_t> inputs = {0x61000, 0x62000},
              std::vector<std::uint32_t> args = {}, std::uint32_t output = 0x60000,
              std::vector<std::uint32_t> words = exchange_words()) {
  // Phase numbers follow the step index, so the exchange gets phase n and the compute n + 1; the
  // second pair added to an empty list gets phases 2 and 3. Steps pushed by hand, such as
  // idle_step(2) after one pair, must continue this numbering.
  const std::uint64_t phase = steps.size();
  steps.push_back(exchange_step(phase, std::move(words)));
  steps.push_back(compute_step(phase + 1, std::move(kernel), output, std::move(inputs), std::move(args)));
}

// Only the part of a run the first test checks; the defaulted == lets EXPECT_EQ compare whole
// vectors of them.
struct PairRun {
  std::size_t first_step;
  std::size_t pairs;
  bool operator==(const PairRun&) const = default;
};

// Drops each run's table address and entries, so cases are written as {first step, pairs} only.
std::vector<PairRun> shapes(const ExchangeComputeRuns& runs) {
  std::vector<PairRun> out;
  for (const auto& r : runs.runs) out.push_back({r.first_step, r.pairs});
  return out;
}

// Plan addresses 0x58000, 0x58010, ... for every exchange step.
std::vector<std::uint32_t> addresses_for(const LoweredTileProgram& program) {
  std::vector<std::uint32_t> out;
  for (const auto& step : program.steps) {
    // The index is the count of plans made so far, so the third exchange step gets 0x58020; the
    // 16-byte spacing keeps every address word aligned.
    if (std::holds_alternative<ExchangeStep>(step)) out.push_back(0x58000 + 16 * static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

TEST(CompactRunsTest, FindsMaximalRunsGreedilyFromTheLeft) {
  struct Case {
    const char* name;
    std::function<void(std::vector<LoweredTileStep>&)> build;
    std::vector<PairRun> runs;
  };
  const Case cases[] = {
      {"two matching pairs", [](auto& s) { add_pair(s, "k"); add_pair(s, "k"); }, {{0, 2}}},
      {"one pair", [](auto& s) { add_pair(s, "k"); s.push_back(idle_step(2)); s.push_back(idle_step(3)); }, {}},
      {"three steps never run",
       [](auto& s) { add_pair(s, "k"); s.push_back(exchange_step(2, exchange_words())); },
       {}},
      // The scan resumes at the third pair, which starts a run of its own.
      {"a different kernel ends the run",
       [](auto& s) { add_pair(s, "k"); add_pair(s, "k"); add_pair(s, "j"); add_pair(s, "j"); },
       {{0, 2}, {4, 2}}},
      {"an argument ends the run", [](auto& s) { add_pair(s, "k"); add_pair(s, "k"); add_pair(s, "k", {0x61000, 0x62000}, {1}); }, {{0, 2}}},
      {"an argument prevents the start", [](auto& s) { add_pair(s, "k", {0x61000, 0x62000}, {1}); add_pair(s, "k"); }, {}},
      {"one input", [](auto& s) { add_pair(s, "k", {0x61000}); add_pair(s, "k", {0x61000}); }, {}},
      {"three inputs", [](auto& s) { add_pair(s, "k", {1, 2, 3}); add_pair(s, "k", {1, 2, 3}); }, {}},
      {"other output", [](auto& s) { add_pair(s, "k"); add_pair(s, "k", {0x61000, 0x62000}, {}, 0x64000); }, {}},
      {"other inputs", [](auto& s) { add_pair(s, "k"); add_pair(s, "k", {0x62000, 0x61000}); }, {}},
      {"a leading idle step shifts the start",
       [](auto& s) { s.push_back(idle_step(0)); add_pair(s, "k"); add_pair(s, "k"); add_pair(s, "k"); },
       {{1, 3}}},
  };
  // Each case builds fresh steps and plans them with the table at 0x58100, already word aligned,
  // and runs enabled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LoweredTileStep> steps;
    c.build(steps);
    const auto program = program_of(std::move(steps));
    const auto runs = plan_exchange_compute_runs(program, addresses_for(program), 0x58100, true);
    ASSERT_TRUE(runs) << runs.error().to_string();
    EXPECT_EQ(shapes(*runs), c.runs);
    // With no run no table is laid out, so the end stays at the table address that was passed in.
    if (c.runs.empty()) {
      EXPECT_EQ(runs->end, 0x58100u);
    }
  }
}

TEST(CompactRunsTest, TablesHoldPlanAddressesWithTheExchangeWorkBit) {
  std::vector<LoweredTileStep> steps;
  // This pair's exchange uses the idle words, and its entry below is its plan address 0x58000 with
  // bit 0 clear; the entries of the other exchanges carry bit 0 set.
  add_pair(steps, "k", {0x61000, 0x62000}, {}, 0x60000, idle_exchange_words());
  add_pair(steps, "k");
  // An empty word list still gets bit 0: its entry is expected as 0x58021.
  add_pair(steps, "k", {0x61000, 0x62000}, {}, 0x60000, {});
  // The idle step at index 6 breaks the run, so the second run starts at step 7 with plans 0x58028
  // and 0x58040.
  steps.push_back(idle_step(6));
  add_pair(steps, "j");
  add_pair(steps, "j");
  const auto program = program_of(std::move(steps));
  const std::vector<std::uint32_t> plans{0x58000, 0x58010, 0x58020, 0x58028, 0x58040};
  const auto runs = plan_exchange_compute_runs(program, plans, 0x58003, true);
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_EQ(runs->runs.size(), 2u);
  // 0x58003 rounds up to 0x58004; three entries end at 0x58010, where the
  // next table starts.
  EXPECT_EQ(runs->runs[0].table_address, 0x58004u);
  EXPECT_EQ(runs->runs[0].entries, (std::vector<std::uint32_t>{0x58000, 0x58011, 0x58021}));
  EXPECT_EQ(runs->runs[1].table_address, 0x58010u);
  EXPECT_EQ(runs->runs[1].first_step, 7u);
  EXPECT_EQ(runs->runs[1].entries, (std::vector<std::uint32_t>{0x58029, 0x58041}));
  // The second table holds two 4-byte entries from 0x58010, so the end is 0x58018.
  EXPECT_EQ(runs->end, 0x58018u);
}

TEST(CompactRunsTest, PlanAddressesAndLimits) {
  std::vector<LoweredTileStep> two_pairs;
  add_pair(two_pairs, "k");
  add_pair(two_pairs, "k");
  const auto pairs = program_of(std::move(two_pairs));
  std::vector<LoweredTileStep> no_run_steps;
  add_pair(no_run_steps, "k", {0x61000});
  add_pair(no_run_steps, "k", {0x61000});
  const auto no_run = program_of(std::move(no_run_steps));
  // A program with no steps, so any plan address given for it is unused.
  const auto empty = program_of({});

  // Case holds the program by reference; the three programs above outlive the case array.
  struct Case {
    const char* name;
    const LoweredTileProgram& program;
    std::vector<std::uint32_t> plans;
    std::uint32_t table;
    bool enabled;
    const char* outcome;
    std::uint32_t end;
  };
  const Case cases[] = {
      {"more plans than exchange steps", no_run, {0x58000, 0x58010, 0x58020}, 0x58100, true,
       "unused exchange plan while finding compact compute runs", 0},
      {"plans for a program without steps", empty, {0x58000}, 0x58100, true,
       "unused exchange plan while finding compact compute runs", 0},
      {"fewer plans without a run", no_run, {0x58000}, 0x58100, true, "ok", 0x58100},
      {"a run step without a plan", pairs, {0x58000}, 0x58100, true,
       "compact compute run exchange has no plan address", 0},
      {"an unaligned plan", pairs, {0x58000, 0x58012}, 0x58100, true, "exchange plan address is not word aligned", 0},
      {"disabled", pairs, {0x58000, 0x58010}, 0x58101, false, "ok", 0x58101},
      {"table at the top", pairs, {0x58000, 0x58010}, 0xFFFFFFF1, true, "ok", 0xFFFFFFFC},
      {"table past the top", pairs, {0x58000, 0x58010}, 0xFFFFFFF5, true,
       "compact exchange/compute run table address overflow", 0},
      // Rounding 0xFFFFFFFD up to a multiple of 4 would wrap to 0.
      {"rounding wraps", pairs, {0x58000, 0x58010}, 0xFFFFFFFD, true,
       "compact exchange/compute run table address overflow", 0},
  };
  // outcome renders the result as "ok" or as the error's text, so one table covers successes and
  // failures alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = plan_exchange_compute_runs(c.program, c.plans, c.table, c.enabled);
    EXPECT_EQ(outcome(runs), c.outcome);
    // The end is checked only on success. In "table at the top", 0xFFFFFFF1 rounds up to
    // 0xFFFFFFF4 and two entries end at 0xFFFFFFFC. In "table past the top", 0xFFFFFFF5 rounds up
    // to 0xFFFFFFF8, and eight more bytes would pass 2^32. When disabled, 0x58101 comes back
    // unrounded.
    if (runs) {
      EXPECT_EQ(runs->end, c.end);
    }
  }
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
