/*
 * Tests the emitters of templated tile code. emit_template_value loads one template value into a
 * register: an immediate, a record column, a column plus an addend, or a shared-table word.
 * emit_static_template_exchange writes the trampoline, and emit_static_template_body writes a
 * template body between a fixed prologue and epilogue. Every table case compares the outcome ("ok"
 * or the error text) and, on success, the exact words emitted. Operand-range failures name the
 * instruction whose operand does not fit, and a failed emission leaves no words behind.
 */
#include "ipu/runtime/static_codegen/template_code.hpp"

#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;

// Error texts, one per instruction whose operand can fall out of range; the cases below expect
// them verbatim.
const char* const kSetzi = "exchange schedule is not encodable: setzi operand";
const char* const kLd32 = "exchange schedule is not encodable: ld32 operand";
const char* const kSt32 = "exchange schedule is not encodable: st32 operand";
const char* const kBrz = "exchange schedule is not encodable: brz operand";
const char* const kCall = "exchange schedule is not encodable: call operand";

// Each case gives the value, the target register, the shared-table address and the record split.
// Columns below the split load from the lower block and the others from the upper block: column 3
// with split 10 is lower, column 12 is upper, and column 4095 with split 4096 is still lower.
// Immediates reach 0xFFFFF, since 0x100000 fails on setzi. Record columns and shared indexes reach
// 4095, since 4096 fails on ld32. An addend of 0x10000 adds three words after the column load and
// -0x8001 adds two.
TEST(TemplateCodeTest, ValueLoads) {
  struct Case {
    const char* name;
    Value value;
    std::uint32_t reg, table, split;
    const char* outcome;
    Words words;
  };
  const Case cases[] = {
      {"largest immediate", Value::immediate(0xFFFFF), 3, 0, 0, "ok", {0x193FFFFF}},
      {"immediate beyond 20 bits", Value::immediate(0x100000), 3, 0, 0, kSetzi, {}},
      {"lower block column", Value::record(3), 5, 0, 10, "ok", {0x01B1F000, 0x0115F003}},
      {"upper block column", Value::record(12), 5, 0, 10, "ok", {0x01B1F001, 0x0115F002}},
      {"the last lower column", Value::record(4095), 5, 0, 4096, "ok", {0x01B1F000, 0x0115FFFF}},
      {"a column past a block's reach", Value::record(4096), 5, 0, 0, kLd32, {}},
      {"addend 0x10000", Value::record_plus_addend(0, 0x10000), 2, 0, 10, "ok",
       {0x01B1F000, 0x0112F000, 0x22227FFF, 0x22227FFF, 0x22220002}},
      {"addend -0x8001", Value::record_plus_addend(0, -0x8001), 2, 0, 10, "ok",
       {0x01B1F000, 0x0112F000, 0x22228000, 0x2222FFFF}},
      {"shared word", Value::shared(4), 2, 0x58100, 0, "ok", {0x19158100, 0x0112F004}},
      {"shared table beyond 20 bits", Value::shared(4), 2, 0x100000, 0, kSetzi, {}},
      {"shared index past the table's reach", Value::shared(4096), 2, 0x58100, 0, kLd32, {}},
      {"register 16", Value::record(0), 16, 0, 1, kLd32, {}},
  };
  // A fresh TileCode per case keeps the word check to that case's output, and failing cases expect
  // no words at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    EXPECT_EQ(outcome(emit_template_value(code, c.value, c.reg, c.table, c.split)), c.outcome);
    EXPECT_EQ(code.words(), c.words);
  }
}

// The 100 filler words make the trampoline start at word 100, which checks that it is appended at
// the code's current end as six words.
TEST(TemplateCodeTest, Trampoline) {
  TileCode code;
  for (int i = 0; i < 100; ++i) code.push(0);
  ASSERT_TRUE(emit_static_template_exchange(code, 0x4C100, 0x60000));
  EXPECT_EQ(Words(code.words().begin() + 100, code.words().end()),
            (Words{0x41800003, 0x13018067, 0x18713040, 0x19A601A4, 0x43800000, 0x43900000}));

  struct Case {
    const char* name;
    std::uint32_t barrier, base;
    const char* outcome;
  };
  // An unaligned barrier (0x4C102) fails the call operand, a base of 0x100000 no longer fits
  // setzi, and 0x200000 is beyond the branch range. A base just below 2^32 overflows the code
  // address.
  const Case cases[] = {
      {"unaligned barrier", 0x4C102, 0x60000, kCall},
      {"return address beyond 20 bits", 0x4C100, 0x100000, kSetzi},
      {"skip beyond the branch range", 0x4C100, 0x200000, kBrz},
      {"code address overflow", 0x4C100, 0xFFFFFFF8, "generated code address overflow"},
      // The barrier is checked before any address of the trampoline.
      {"unaligned barrier and code address overflow", 0x4C102, 0xFFFFFFF8, kCall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode failing;
    EXPECT_EQ(outcome(emit_static_template_exchange(failing, c.barrier, c.base)), c.outcome);
    // Every failing case must leave the code empty, so emission is checked up front rather than
    // undone afterwards.
    EXPECT_EQ(failing.size(), 0u);
  }
}

// first_instance_steps is sized from `steps` before the move, so it has one zero per step. Split 2
// puts columns 0 and 1 in the lower block, and 0x58100 serves as the shared-table address for
// every body case.
StaticTemplatePlan plan_of(std::vector<StaticTemplateStep> steps) {
  StaticTemplatePlan plan;
  plan.first_instance_steps.assign(steps.size(), 0);
  plan.steps = std::move(steps);
  plan.shared_table_address = 0x58100;
  plan.record_split = 2;
  return plan;
}

// Every body emitted without a frame reload or sample flags is framed by these words. body() wraps
// a case's step words in them, so a case lists only its own steps.
const Words kPrologue{0x22BBFFF0, 0x4FB2F000, 0x4FB3F001, 0x4FB9F002};
const Words kEpilogue{0x01B9F002, 0x22BB0010, 0x43900000};

Words body(std::initializer_list<std::uint32_t> steps) {
  Words out = kPrologue;
  out.insert(out.end(), steps);
  out.insert(out.end(), kEpilogue.begin(), kEpilogue.end());
  return out;
}

// Bodies placed at word 0 of a program at 0x60000; the trampoline at 0x61000.
struct BodyCase {
  const char* name;
  StaticTemplateStep step;
  const char* outcome;
  Words words;
};

// The symbol map resolves kernel "gemm" at 0x4D000, so the case that asks for kernel "other" fails
// on the missing quarn_other symbol. The compute variants all derive from `plain` (two immediate
// words). Each one adds a guard, a kernel target, or more words up to eight. The exchange variants
// add row patches, or a sender patch placed either at an index or at an address.
TEST(TemplateCodeTest, BodySteps) {
  const SymbolMap symbols{{"quarn_gemm", 0x4D000}, {"quarn_static_sample_cycle_next", 0x4C108}};
  TemplateCompute plain{std::nullopt, std::nullopt, "gemm", {Value::immediate(0x90000), Value::immediate(0x80000)}};
  TemplateCompute guarded = plain;
  guarded.guard = Value::record(0);
  TemplateCompute targeted = plain;
  targeted.kernel_target = Value::record(3);
  // Seven words: the seventh lands in register 8, so the target goes to
  // register 1 after the last word.
  TemplateCompute seven = targeted;
  // Adding immediates 2..6 to the two existing words gives seven words. Below, `eight` appends 7
  // and `six` adds only 2..5, which brackets the point where register 8 is taken by a word.
  for (std::uint32_t k = 2; k < 7; ++k) seven.words.push_back(Value::immediate(k));
  TemplateCompute eight = seven;
  eight.words.push_back(Value::immediate(7));
  TemplateCompute six = targeted;
  for (std::uint32_t k = 2; k < 6; ++k) six.words.push_back(Value::immediate(k));
  TemplateCompute missing = plain;
  missing.kernel = "other";

  TemplateExchange exchange;
  exchange.plan_address = Value::immediate(0x58000);
  exchange.exchange_work = Value::immediate(1);
  TemplateExchange rows = exchange;
  // Row positions 5 and 7 are patched, one from record column 0 and one from an immediate.
  rows.row_patches = {{5, Value::record(0)}, {7, Value::immediate(9)}};
  TemplateExchange sender = exchange;
  sender.patch_word = Value::record(1);
  sender.patch_index = 3;
  TemplateExchange moved = sender;
  // The index is cleared and the patch address comes from record column 2, which exercises the
  // address form of the sender patch instead of the index form.
  moved.patch_index.reset();
  moved.patch_address = Value::record(2);
  TemplateExchange far_row = exchange;
  // Row position 4096 is one past the 4095 that a store offset reaches, so this case fails on
  // st32.
  far_row.row_patches = {{4096, Value::immediate(1)}};

  const BodyCase cases[] = {
      {"kernel call", plain, "ok", body({0x19290000, 0x19380000, 0x18A13400})},
      // The guard skips the call: the branch targets the word after it (word 10).
      {"guarded call", guarded, "ok",
       body({0x01B1F000, 0x0110F000, 0x19290000, 0x19380000, 0x1301800A, 0x18A13400})},
      // The kernel returns to word 10, after the branch through register 8.
      {"kernel target", targeted, "ok",
       body({0x01B1F001, 0x0118F001, 0x19290000, 0x19380000, 0x19A60028, 0x43800000})},
      {"six words keep register 8", six, "ok",
       body({0x01B1F001, 0x0118F001, 0x19290000, 0x19380000, 0x19400002, 0x19500003, 0x19600004, 0x19700005,
             0x19A60038, 0x43800000})},
      {"seven words", seven, "ok",
       body({0x19290000, 0x19380000, 0x19400002, 0x19500003, 0x19600004, 0x19700005, 0x19800006, 0x01B1F001,
             0x0111F001, 0x19A6003C, 0x43100000})},
      {"eight words", eight, "ok",
       body({0x19290000, 0x19380000, 0x19400002, 0x19500003, 0x19600004, 0x19700005, 0x19800006, 0x19900007,
             0x01B1F001, 0x0111F001, 0x19A60040, 0x43100000})},
      {"missing kernel", missing, "static runtime has no quarn_other symbol", {}},
      {"exchange", exchange, "ok", body({0x19858000, 0x19000001, 0x18918400})},
      {"row patches", rows, "ok",
       body({0x19858000, 0x01B1F000, 0x0113F000, 0x4F83F005, 0x19300009, 0x4F83F007, 0x19858000, 0x19000001,
             0x18918400})},
      // The store is skipped when the instance's patch word is 0.
      {"sender patch at an index", sender, "ok",
       body({0x01B1F000, 0x0113F001, 0x13318009, 0x19858000, 0x4F83F003, 0x19858000, 0x19000001, 0x18918400})},
      {"sender patch at an address", moved, "ok",
       body({0x01B1F000, 0x0113F001, 0x1331800A, 0x01B1F001, 0x0118F000, 0x4F83F000, 0x19858000, 0x19000001,
             0x18918400})},
      {"row position past the store's reach", far_row, kSt32, {}},
      {"empty", TemplateEmpty{}, "ok", body({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    // The trampoline is at 0x61000 and the body at 0x60000, with no frame reload and no sample
    // flags. The words are compared only on success, because failing cases expect nothing.
    const auto result = emit_static_template_body(code, plan_of({c.step}), symbols, 0x61000, 0x60000, false, nullptr);
    EXPECT_EQ(outcome(result), c.outcome);
    if (result) {
      EXPECT_EQ(code.words(), c.words);
    }
  }
}

// Turning the frame reload on inserts two words after the first prologue word. Only step 0 is
// flagged, and that adds one word before the epilogue. The flag vector is shorter than the plan,
// so the third step counts as unflagged rather than failing, and the flagged step needs the
// sample_cycle_next symbol.
TEST(TemplateCodeTest, BodyFrameReloadAndSamples) {
  const SymbolMap symbols{{"quarn_static_sample_cycle_next", 0x4C108}};
  const auto plan = plan_of({TemplateEmpty{}, TemplateEmpty{}, TemplateEmpty{}});
  TileCode code;
  const std::vector<bool> samples{true, false};  // the third step has no flag
  ASSERT_TRUE(emit_static_template_body(code, plan, symbols, 0x61000, 0x60000, true, &samples));
  EXPECT_EQ(code.words(), (Words{0x22BBFFF0, 0x01B2F004, 0x01B3F005, 0x4FB2F000, 0x4FB3F001, 0x4FB9F002, 0x18A13042,
                                 0x01B9F002, 0x22BB0010, 0x43900000}));
}

// Each emission fails on one operand limit. With a kernel target, a base of 0xFFFF0 puts the
// return address beyond setzi's 20 bits. With a guard, a base of 0x1FFFF0 puts the skip target
// beyond brz's reach. An exchange with a trampoline at the unaligned address 0x61002 fails the
// call operand.
TEST(TemplateCodeTest, BodyOperandLimits) {
  const SymbolMap symbols{{"quarn_gemm", 0x4D000}};
  TemplateCompute targeted{Value::record(0), std::nullopt, "gemm", {Value::immediate(1)}};
  TileCode far;
  // The kernel's return address must fit a setzi.
  EXPECT_EQ(outcome(emit_static_template_body(far, plan_of({targeted}), symbols, 0x61000, 0xFFFF0, false, nullptr)),
            kSetzi);
  TemplateCompute guarded{std::nullopt, Value::record(0), "gemm", {Value::immediate(1)}};
  TileCode high;
  EXPECT_EQ(outcome(emit_static_template_body(high, plan_of({guarded}), symbols, 0x61000, 0x1FFFF0, false, nullptr)),
            kBrz);
  // The exchange has no sender patch fields, plan address 0x58000, exchange work 0 and no row
  // patches, so only the call to the trampoline can fail.
  TemplateExchange exchange{std::nullopt, std::nullopt, std::nullopt, Value::immediate(0x58000), Value::immediate(0), {}};
  TileCode unaligned;
  EXPECT_EQ(outcome(emit_static_template_body(unaligned, plan_of({exchange}), symbols, 0x61002, 0x60000, false, nullptr)),
            kCall);
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
