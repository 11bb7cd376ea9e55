/*
 * Checks the static code emitter word by word on small one-tile programs built with the program
 * fixture, and checks its error text through outcome wherever the input cannot be encoded or does
 * not match. emit_words runs emit with code base 0x60000 and no templates, using the fixture's
 * symbols by default, then turns the bytes into words so each test can compare an exact sequence.
 * The host-phase tests call emit_host_phases directly on a fresh TileCode. The last test generates
 * phase lists from a fixed seed and checks that an equivalent list of counted records emits the
 * same words.
 */
#include "ipu/runtime/static_codegen/emit.hpp"

#include <gtest/gtest.h>

#include <random>

#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;

// Bound by reference to the fixture's map. Tests that need a symbol to be absent take a copy and
// erase from it.
const SymbolMap& kSymbols = test_symbols();

Result<Words, DynError> emit_words(const LoweredTileProgram& program, std::span<const std::uint32_t> plans,
                                   std::uint32_t invocations = 1, const HostPhaseLists& host = {},
                                   const ProfileCode* profile = nullptr, const SymbolMap& symbols = kSymbols,
                                   std::span<const ExchangeComputeRun> runs = {}) {
  // Template plans are always empty here. 0x60000 is the code base, so word 3, where the loop test
  // starts its loop, is at 0x6000C.
  const auto bytes = emit(program, symbols, plans, runs, {}, host, profile, 0x60000, invocations);
  if (!bytes) return unexpected(bytes.error());
  return words_of(*bytes);
}

// An idle host phase has no descriptor table and is repeated count times. A count of 0 makes a
// record that emits nothing.
HostPhaseCall idle(std::uint32_t argument, std::uint32_t count = 1) { return {std::nullopt, argument, false, count}; }
// With a table, an active phase starts a run. With std::nullopt it continues the preceding active
// run of the same argument, and an active run that begins without a table is refused.
HostPhaseCall active(std::uint32_t argument, std::optional<std::uint32_t> table, std::uint32_t count = 1) {
  return {table, argument, true, count};
}

TEST(EmitTest, OneInvocation) {
  // An exchange with work, a kernel with one argument (5), an idle step that adds no words, and an
  // exchange holding only idle words.
  const auto program = program_of(steps_of(exchange_step(0, exchange_words()),
                                           compute_step(1, "k", 0x60000, {0x61000, 0x62000}, {5}), idle_step(2),
                                           exchange_step(3, idle_exchange_words())));
  HostPhaseLists host;
  // The prologue words come first, then the per-invocation words, and only then the exchange
  // set-up.
  host.prologue = {idle(0x5A000)};
  host.per_invocation = {active(0x5A100, 0x5A200)};
  // One plan address per exchange step, in step order: 0x58000 for step 0 and 0x58010 for step 3.
  const auto words = emit_words(program, Words{0x58000, 0x58010}, 1, host);
  ASSERT_TRUE(words) << words.error().to_string();
  EXPECT_EQ(*words, (Words{
                        0x19200001, 0x1935A000, 0x18913046,              // prologue: repeat call
                        0x19200001, 0x1935A200, 0x1945A100, 0x18913044,  // per invocation: host run
                        0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,  // exchange set-up
                        0x41800003, 0x18713040, 0x18A16000,              // exchange with work: barrier, plan
                        0x19260000, 0x19361000, 0x19462000, 0x19500005, 0x18A13400,  // kernel
                        0x41800003, 0x18A16004,                          // default exchange: no barrier
                        0x1904C108, 0x43000000,                          // jump to completion
                    }));
}

TEST(EmitTest, LoopOverInvocations) {
  const auto program = program_of(steps_of(compute_step(0, "k", 0x60000, {0x61000})));
  // With three invocations the counter is kept in the stack frame and decremented after each pass.
  // At zero, control leaves through the exit at word 12, which is 0x60030.
  const auto words = emit_words(program, {}, 3);
  ASSERT_TRUE(words) << words.error().to_string();
  EXPECT_EQ(*words, (Words{
                        0x22BBFFF8, 0x19000003, 0x4FB0F000,  // counter saved in the frame
                        0x19260000, 0x19361000, 0x18A13400,  // loop start 0x6000C
                        0x01B0F000, 0x2200FFFF, 0x4FB0F000,  // counter - 1
                        0x1301800C, 0x1906000C, 0x43000000,  // exit at zero, else back
                        0x22BB0008,                          // the exit, 0x60030
                        0x1904C108, 0x43000000,
                    }));
  EXPECT_EQ(outcome(emit_words(program, {}, 0)), "static graph invocation count must be nonzero");
  // The invocation count must fit the 20 bits of a setzi: 0xFFFFF is the largest accepted value,
  // and 0x100000 (2^20) fails.
  EXPECT_EQ(outcome(emit_words(program, {}, 0x100000)), "exchange schedule is not encodable: setzi operand");
  EXPECT_EQ(outcome(emit_words(program, {}, 0xFFFFF)), "ok");
}

TEST(EmitTest, TilesWithoutExchangeWorkSkipSetUpAndBarriers) {
  const auto program = program_of(steps_of(exchange_step(0, idle_exchange_words()), idle_step(1),
                                           exchange_step(2, idle_exchange_words())));
  // Both exchanges carry only idle words, so there is no set-up block and no barrier, just two
  // words per exchange. Both plans share 0x58000, so their calls are identical.
  const auto words = emit_words(program, Words{0x58000, 0x58000});
  ASSERT_TRUE(words) << words.error().to_string();
  EXPECT_EQ(*words, (Words{0x41800003, 0x18A16000, 0x41800003, 0x18A16000, 0x1904C108, 0x43000000}));
}

TEST(EmitTest, KernelOperandRegisters) {
  struct Case {
    const char* name;
    std::size_t inputs, args;
    const char* outcome;
  };
  // At most seven operand registers are available: 2 + 5 and 1 + 6 fit, while 3 + 5 needs eight.
  // The very large input counts fail with other messages.
  const Case cases[] = {
      {"two inputs, five arguments", 2, 5, "ok"},
      {"one input, six arguments", 1, 6, "ok"},
      {"three inputs, five arguments", 3, 5,
       "kernel k on tile 7 needs 8 input/argument registers; at most 7 are available"},
      {"no input", 0, 1, "kernel k on tile 7 needs 1 input/argument registers; at most 7 are available"},
      {"253 inputs", 253, 0, "kernel input register overflow"},
      {"256 inputs", 256, 0, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tile 7, passed to program_of, is the tile named in the error text. Every input reads 0x61000
    // and every argument is 3.
    const auto program = program_of(steps_of(compute_step(0, "k", 0x60000, Words(c.inputs, 0x61000), Words(c.args, 3))), 7);
    const auto words = emit_words(program, {});
    EXPECT_EQ(outcome(words), c.outcome);
    if (words) {
      // The last operand lands in register 9, then the call.
      EXPECT_EQ((*words)[7], 0x19900003u);
      EXPECT_EQ((*words)[8], 0x18A13400u);
    }
  }
}

TEST(EmitTest, PlanAddressesMatchExchangeSteps) {
  const auto program = program_of(steps_of(exchange_step(0, exchange_words()), exchange_step(1, exchange_words())));
  // Plan addresses are taken one per exchange step. One address for two steps leaves a step
  // without one, and three leave one address unused.
  EXPECT_EQ(outcome(emit_words(program, Words{0x58000})), "missing exchange plan address");
  EXPECT_EQ(outcome(emit_words(program, Words{0x58000, 0x58000, 0x58010})), "unused exchange plan address");
  // 0x58001 cannot be encoded as the call's operand, while 0x58000 and 0x58010 can.
  EXPECT_EQ(outcome(emit_words(program, Words{0x58000, 0x58001})), "exchange schedule is not encodable: call operand");
}

TEST(EmitTest, MissingSymbols) {
  const auto program = program_of(steps_of(compute_step(0, "other", 0x60000, {0x61000})));
  // Kernel symbols are looked up as quarn_ followed by the kernel name.
  EXPECT_EQ(outcome(emit_words(program, {})), "static runtime has no quarn_other symbol");
  SymbolMap without_complete = kSymbols;
  without_complete.erase("quarn_static_complete");
  // The completion symbol is required even for a program with no steps.
  EXPECT_EQ(outcome(emit_words(program_of({}), {}, 1, {}, nullptr, without_complete)),
            "static runtime has no quarn_static_complete symbol");
}

TEST(EmitTest, CompactRunCall) {
  const auto program = program_of(steps_of(exchange_step(0, exchange_words()),
                                           compute_step(1, "k", 0x60000, {0x61000, 0x62000}),
                                           exchange_step(2, exchange_words()),
                                           compute_step(3, "k", 0x60000, {0x61000, 0x62000}), idle_step(4)));
  // Steps 0 to 3 form two exchange/compute pairs, handled by one run-routine call with its table
  // at 0x58100. The set-up words stay because the steps still have exchange work, and idle step 4
  // adds nothing.
  ExchangeComputeRun run;
  run.first_step = 0;
  run.pairs = 2;
  run.table_address = 0x58100;
  run.entries = {0x58001, 0x58001};
  // Plan addresses are still supplied one per exchange step, even though the run call replaces the
  // per-step calls.
  const auto words = emit_words(program, Words{0x58000, 0x58000}, 1, {}, nullptr, kSymbols, std::span(&run, 1));
  ASSERT_TRUE(words) << words.error().to_string();
  EXPECT_EQ(*words, (Words{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,      // the steps still have work
                           0x19200002, 0x19358100, 0x19460000, 0x19561000, 0x19662000, 0x1974D000,
                           0x1891304A,                                          // the run routine
                           0x1904C108, 0x43000000}));

  // The operands are loaded in register order; the kernel's address is the
  // last of them, so an operand beyond 20 bits fails before its lookup.
  SymbolMap without_kernel = kSymbols;
  without_kernel.erase("quarn_k");
  ExchangeComputeRun far = run;
  // 0x100000 is 2^20, one past the largest value a setzi can load.
  far.table_address = 0x100000;
  struct Case {
    const char* name;
    const ExchangeComputeRun& run;
    const SymbolMap& symbols;
    const char* outcome;
  };
  const Case cases[] = {
      {"table beyond 20 bits", far, kSymbols, "exchange schedule is not encodable: setzi operand"},
      {"table beyond 20 bits, kernel missing", far, without_kernel, "exchange schedule is not encodable: setzi operand"},
      {"kernel missing", run, without_kernel, "static runtime has no quarn_k symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(emit_words(program, Words{0x58000, 0x58000}, 1, {}, nullptr, c.symbols, std::span(&c.run, 1))),
              c.outcome);
  }
}

TEST(EmitTest, HostPhasesInRuns) {
  struct Case {
    const char* name;
    std::vector<HostPhaseCall> calls;
    const char* outcome;
    Words words;
  };
  // Adjacent idle phases merge into one call, and so do an active phase with a table and the
  // tableless phases after it that share its argument. Runs given as separate phases or as counted
  // records emit the same words. A count of 0xFFFFFFFF plus one more phase overflows the 32-bit
  // count.
  const Case cases[] = {
      {"idle, idle, two phases of one program, another program",
       {idle(0x5A000), idle(0x5A000), active(5, 0x5B000), active(5, std::nullopt), active(6, 0x5B018)},
       "ok",
       {0x19200002, 0x1935A000, 0x18913046, 0x19200002, 0x1935B000, 0x19400005, 0x18913044, 0x19200001, 0x1935B018,
        0x19400006, 0x18913044}},
      {"the same phases as records", {idle(0x5A000, 2), active(5, 0x5B000, 2), active(6, 0x5B018)}, "ok",
       {0x19200002, 0x1935A000, 0x18913046, 0x19200002, 0x1935B000, 0x19400005, 0x18913044, 0x19200001, 0x1935B018,
        0x19400006, 0x18913044}},
      // An idle run takes its first record's program; empty records vanish.
      {"idle programs and empty records", {idle(1, 0), idle(0x5A000), active(7, 0x5B000, 0), idle(0x5A040, 3)}, "ok",
       {0x19200004, 0x1935A000, 0x18913046}},
      {"an active run without a table", {active(5, std::nullopt)}, "active host run has no descriptor table", {}},
      {"a program beyond 20 bits", {idle(0x100000)}, "exchange schedule is not encodable: setzi operand", {}},
      {"a run of 2^32 phases", {idle(1, 0xFFFFFFFF), idle(1, 1)}, "out of range integral type conversion attempted", {}},
      {"nothing", {}, "ok", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    const auto result = emit_host_phases(code, kSymbols, c.calls);
    EXPECT_EQ(outcome(result), c.outcome);
    // Only a successful emission is compared word for word; failing cases check just the message.
    if (result) {
      EXPECT_EQ(code.words(), c.words);
    }
  }
  TileCode code;
  // With an empty symbol map even an empty call list fails, so the repeat-call symbol is looked up
  // before any call is emitted.
  EXPECT_EQ(outcome(emit_host_phases(code, {}, {})), "static runtime has no quarn_static_repeat_call symbol");
}

// Records merge exactly as the phases they stand for: random phase lists,
// emitted one record per phase and as random runs of records.
TEST(EmitTest, HostPhaseRecordsEmitLikeTheirPhases) {
  // The fixed seed makes the 200 trials the same on every run.
  std::mt19937 rng(12);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<HostPhaseCall> phases;
    const int n = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int i = 0; i < n; ++i) {
      // About one phase in three is idle. Arguments come from only three values, so equal
      // neighbours, and hence merges, are common.
      const bool is_active = rng() % 3 != 0;
      const std::uint32_t argument = 0x5A000 + 0x40 * (rng() % 3);
      // An active phase starts a new run with a table unless it follows an active phase with the
      // same argument, and even then it does so one time in four. Each table address is unique to
      // its index.
      const bool starts = !is_active || phases.empty() || !phases.back().active || phases.back().argument != argument ||
                          rng() % 4 == 0;
      phases.push_back(is_active ? active(argument, starts ? std::optional<std::uint32_t>(0x5B000 + 12 * i)
                                                           : std::nullopt)
                                 : idle(argument));
    }
    // Runs of equal phases become records; a record may also be split.
    std::vector<HostPhaseCall> records;
    for (const HostPhaseCall& phase : phases) {
      // A phase joins the previous record only when the active flag and argument match and it
      // carries no table, so a record never absorbs a phase that starts a new run. Two times in
      // three a joinable phase joins; otherwise it keeps a record of its own.
      const bool joins = !records.empty() && records.back().active == phase.active &&
                         records.back().argument == phase.argument && !phase.descriptor_table && rng() % 3 != 0;
      if (joins) {
        ++records.back().count;
      } else {
        records.push_back(phase);
      }
    }
    TileCode expanded, compressed;
    const auto a = emit_host_phases(expanded, kSymbols, phases);
    const auto b = emit_host_phases(compressed, kSymbols, records);
    // Both forms must succeed or fail alike before their words are compared.
    ASSERT_EQ(outcome(a), outcome(b));
    EXPECT_EQ(expanded.words(), compressed.words()) << "trial " << trial;
  }
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
