/*
 * Tests the tile code helpers. The setzi, call and jump encoders either append their encoded words
 * or, when an operand is out of range, append nothing and return an ExchangeError of kind
 * Schedule. Further tests cover the little-endian byte image, generated code addresses and their
 * overflow errors, and symbol lookup that names a missing symbol. Cycle sample emission is also
 * tested, along with step_code_size, which counts bytes only for steps outside exchange-compute
 * runs.
 */
#include "ipu/runtime/static_codegen/tile_code.hpp"

#include <gtest/gtest.h>

#include "ipu/exchange/error.hpp"
#include "ipu/runtime/static_codegen/compact_runs.hpp"
#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;

// One encoder call to make on a TileCode that already holds a marker word; a null error means it
// must succeed.
struct EncoderCase {
  const char* name;
  std::function<Result<void, DynError>(TileCode&)> encode;
  std::vector<std::uint32_t> words;  // empty when it must fail
  const char* error;                 // operand text, when it fails
};

// The cases fix the operand limits: registers and links up to 15, setzi immediates up to 0xFFFFF,
// and call targets up to 0x1FFFFC and aligned to 4. A jump's target goes through setzi, so its
// error text names setzi.
TEST(TileCodeTest, EncodersWriteTheirWordsOrNothing) {
  const EncoderCase cases[] = {
      {"setzi largest", [](TileCode& c) { return c.setzi(15, 0xFFFFF); }, {0x19FFFFFF}, nullptr},
      {"setzi register 16", [](TileCode& c) { return c.setzi(16, 1); }, {}, "setzi operand"},
      {"setzi 2^20", [](TileCode& c) { return c.setzi(2, 0x100000); }, {}, "setzi operand"},
      {"call link 9", [](TileCode& c) { return c.call(0x4C010, 9); }, {0x18913004}, nullptr},
      {"call highest target", [](TileCode& c) { return c.call(0x1FFFFC, 10); }, {0x18A7FFFF}, nullptr},
      {"call 0x200000", [](TileCode& c) { return c.call(0x200000, 9); }, {}, "call operand"},
      {"call unaligned", [](TileCode& c) { return c.call(0x4C012, 9); }, {}, "call operand"},
      // Unchecked, link 16 would give 0x19013004: a setzi of register 0.
      {"call link 16", [](TileCode& c) { return c.call(0x4C010, 16); }, {}, "call operand"},
      {"call link 15", [](TileCode& c) { return c.call(0x4C010, 15); }, {0x18F13004}, nullptr},
      {"jump", [](TileCode& c) { return c.jump(0x4C010); }, {0x1904C010, 0x43000000}, nullptr},
      {"jump beyond 20 bits", [](TileCode& c) { return c.jump(0x100000); }, {}, "setzi operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    // The marker word shows that each encoder appends after existing words and that a failing
    // encoder leaves the code unchanged.
    code.push(0xAAAAAAAA);
    const auto result = c.encode(code);
    std::vector<std::uint32_t> expected{0xAAAAAAAA};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(code.words(), expected);
    if (c.error) {
      ASSERT_FALSE(result);
      const auto* error = result.error().get<exchange::ExchangeError>();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind(), exchange::ExchangeErrorKind::Schedule);
      // The error text is a fixed prefix followed by the case's operand text.
      EXPECT_EQ(result.error().to_string(), std::string("exchange schedule is not encodable: ") + c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

// Words are serialised in push order, each with its low byte first.
TEST(TileCodeTest, BytesAreLittleEndianWords) {
  TileCode code;
  code.push(0x19FFFFFF);
  code.push(0x43000000);
  EXPECT_EQ(code.bytes(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x19, 0x00, 0x00, 0x00, 0x43}));
}

// The address is base plus 4 times index. The index must fit 32 bits, then 4 times index must fit
// 32 bits, then the sum must fit. For example, 0x4C000 with index 3 gives 0x4C00C.
TEST(TileCodeTest, GeneratedAddress) {
  struct Case {
    std::uint32_t base;
    std::uint64_t index;
    const char* outcome;
    std::uint32_t address;
  };
  const Case cases[] = {
      {0x4C000, 3, "ok", 0x4C00C},
      {0, 0x3FFFFFFF, "ok", 0xFFFFFFFC},
      {0xFFFFFFF0, 3, "ok", 0xFFFFFFFC},
      {0xFFFFFFF0, 4, "generated code address overflow", 0},
      {0, 0x40000000, "generated code offset overflow", 0},
      {0, std::uint64_t{1} << 32, "out of range integral type conversion attempted", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto result = generated_address(c.base, c.index);
    EXPECT_EQ(outcome(result), c.outcome);
    if (result) {
      EXPECT_EQ(*result, c.address);
    }
  }
}

TEST(TileCodeTest, SymbolLookupNamesTheMissingSymbol) {
  const SymbolMap symbols{{"quarn_static_worker_barrier", 0x4C100}};
  EXPECT_EQ(*symbol(symbols, "quarn_static_worker_barrier"), 0x4C100u);
  EXPECT_EQ(outcome(symbol(symbols, "quarn_static_complete")), "static runtime has no quarn_static_complete symbol");
}

// Only a true argument to emit_next_cycle_sample emits a word, so after one sample and three next
// calls the code holds three words. The calls that then fail append nothing, and the size stays at
// 3.
TEST(TileCodeTest, CycleSamples) {
  const SymbolMap symbols{{"quarn_static_sample_cycle", 0x4C100}, {"quarn_static_sample_cycle_next", 0x4C108}};
  TileCode code;
  ASSERT_TRUE(emit_cycle_sample(code, symbols, 0x90000));
  ASSERT_TRUE(emit_next_cycle_sample(code, symbols, std::nullopt));
  ASSERT_TRUE(emit_next_cycle_sample(code, symbols, false));
  ASSERT_TRUE(emit_next_cycle_sample(code, symbols, true));
  EXPECT_EQ(code.words(), (std::vector<std::uint32_t>{0x19290000, 0x18A13040, 0x18A13042}));

  EXPECT_EQ(outcome(emit_cycle_sample(code, symbols, 0x100000)), "exchange schedule is not encodable: setzi operand");
  // The address's setzi comes before the call: its operand fails first.
  EXPECT_EQ(outcome(emit_cycle_sample(code, {}, 0x100000)), "exchange schedule is not encodable: setzi operand");
  EXPECT_EQ(outcome(emit_cycle_sample(code, {}, 0x90000)), "static runtime has no quarn_static_sample_cycle symbol");
  EXPECT_EQ(outcome(emit_next_cycle_sample(code, {}, true)),
            "static runtime has no quarn_static_sample_cycle_next symbol");
  EXPECT_EQ(code.size(), 3u);
}

// Without runs, every exchange and compute step is counted. Idle exchange words cost 8 bytes
// against 12 for work, an idle step costs nothing, and the no-argument "pair" steps cost 16.
TEST(TileCodeTest, StepCodeSizeCountsStepsOutsideRuns) {
  const auto work = exchange_words();
  auto program = program_of(steps_of(
      exchange_step(0, work),                                    // 12
      compute_step(1, "k", 0x60000, {0x61000, 0x62000}, {7}),    // 20, one argument
      exchange_step(2, idle_exchange_words()),                   // 8
      idle_step(3),                                              // nothing
      exchange_step(4, {}),                                      // empty words count as work: 12
      compute_step(5, "pair", 0x60000, {0x61000, 0x62000}),      // covered by the run
      exchange_step(6, work),
      compute_step(7, "pair", 0x60000, {0x61000, 0x62000}),
      compute_step(8, "tail", 0x60000, {0x61000}, {1, 2})));     // 20, two arguments
  // A run from step 4 with two pairs covers steps 4 through 7, so only steps 0 to 3 and step 8 are
  // counted per step.
  ExchangeComputeRun run;
  run.first_step = 4;
  run.pairs = 2;
  const StepCodeSize size = step_code_size(program, std::span(&run, 1));
  EXPECT_EQ(size, (StepCodeSize{12 + 8, 20 + 20, 2, 3, 28, 2}));

  const StepCodeSize straight = step_code_size(program, {});
  EXPECT_EQ(straight.exchange_bytes, 12u + 8 + 12 + 12);
  EXPECT_EQ(straight.compute_bytes, 20u + 16 + 16 + 20);
  EXPECT_EQ(straight.compute_steps, 4u);
  EXPECT_EQ(straight.run_bytes, 0u);
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
