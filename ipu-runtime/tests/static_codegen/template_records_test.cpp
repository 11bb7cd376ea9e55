/*
 * Tests TemplateRecords, which gives each pushed column of per-instance values a Value: an
 * immediate, a slot in a shared table, a record column, or an earlier record column plus an
 * addend. Columns are pushed in order into one TemplateRecords, so a later column can reuse an
 * earlier one. The same object also collects symbols and record-word columns, and exposes the
 * per-instance records and the shared table. Further tests pin down the free helpers: addend step
 * counts, patch lists between two records, the four patch ranges of a split record, and patch
 * group spans with their storage word counts.
 */
#include "ipu/runtime/static_codegen/template_records.hpp"

#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace ipu::runtime::static_codegen {
namespace {

using namespace testing;
using Patch = StaticTemplatePatchValue;

// One column pushed into TemplateRecords, holding one value per instance, and the Value that
// records.values must return for it.
struct Valued {
  std::vector<std::uint32_t> column;
  Value expected;
};

// Each case pushes its columns in order into a fresh TemplateRecords, so the expected Value
// depends on the columns before it. In the first case, 0xFFFFF stays an immediate while 0x100000
// takes shared slot 0, and the repeated 0x100000 column finds that same slot again. In the
// negative case, {0x0FFF, 0x1000} is 0x8001 below column 0, which takes two steps with only two
// instances, so it becomes record 1. As 32-bit values, both differences in the last case would be
// 1; as 64-bit values they are 1 and -0xFFFFFFFF, so that column is a new record.
TEST(TemplateRecordsTest, ColumnsAreValuedInOrder) {
  struct Case {
    const char* name;
    std::size_t instances;
    std::vector<Valued> columns;
  };
  const Case cases[] = {
      {"equal small and large values",
       3,
       {{{0xFFFFF, 0xFFFFF, 0xFFFFF}, Value::immediate(0xFFFFF)},
        {{0x100000, 0x100000, 0x100000}, Value::shared(0)},
        {{0x200000, 0x200000, 0x200000}, Value::shared(1)},
        {{0x100000, 0x100000, 0x100000}, Value::shared(0)}}},
      {"identical and shifted columns",
       3,
       {{{10, 20, 30}, Value::record(0)},
        {{15, 25, 35}, Value::record_plus_addend(0, 5)},
        {{10, 20, 30}, Value::record(0)},
        {{10, 20, 31}, Value::record(1)}}},
      // 0x10000 takes three add steps: not fewer than three instances.
      {"an addend of 0x10000 over three instances",
       3,
       {{{10, 20, 30}, Value::record(0)}, {{0x1000A, 0x10014, 0x1001E}, Value::record(1)}}},
      {"an addend of 0x10000 over four instances",
       4,
       {{{10, 20, 30, 40}, Value::record(0)}, {{0x1000A, 0x10014, 0x1001E, 0x10028}, Value::record_plus_addend(0, 0x10000)}}},
      // The column pushed last takes the shape's entry: the third column is
      // 5 more than the second, though 0x10005 more than the first.
      {"the newest column of a shape is the base",
       3,
       {{{10, 20, 30}, Value::record(0)},
        {{0x1000A, 0x10014, 0x1001E}, Value::record(1)},
        {{0x1000F, 0x10019, 0x10023}, Value::record_plus_addend(1, 5)}}},
      {"negative addends",
       2,
       {{{0x9000, 0x9001}, Value::record(0)},
        {{0x1000, 0x1001}, Value::record_plus_addend(0, -0x8000)},
        {{0x0FFF, 0x1000}, Value::record(1)}}},
      {"differences are 64-bit",
       2,
       {{{0, 0xFFFFFFFF}, Value::record(0)}, {{1, 0}, Value::record(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The instance count sets how long each column must be, and it bounds how many addend steps
    // are worth taking.
    TemplateRecords records(c.instances);
    for (const auto& [column, expected] : c.columns) {
      const auto value = records.values(column);
      // On failure, the error's text is printed before the case stops.
      ASSERT_TRUE(value) << value.error().to_string();
      EXPECT_EQ(*value, expected) << "column starting " << column.front();
    }
  }
}

// Two instances, so each column has two values and records() has two rows. Symbol words are handed
// out once per name, and a record-word column equal to an earlier one returns the same record.
TEST(TemplateRecordsTest, RecordsAndTablesHoldThePushedColumns) {
  TemplateRecords records(2);
  ASSERT_TRUE(records.values(std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(records.values(std::vector<std::uint32_t>{0x300000, 0x300000}));
  const Word a = records.symbol("quarn_a");
  const Word b = records.symbol("quarn_b");
  EXPECT_EQ(records.symbol("quarn_a"), a);
  // Kernel targets: symbols, or 0 where an instance has no call.
  EXPECT_EQ(*records.record_words(std::vector<Word>{a, b}), Value::record(1));
  EXPECT_EQ(*records.record_words(std::vector<Word>{a, b}), Value::record(1));
  EXPECT_EQ(*records.record_words(std::vector<Word>{a, Word::word(0)}), Value::record(2));
  // Equal words across all instances go to the shared table even when they are symbols; slot 0
  // already holds 0x300000, so b takes slot 1.
  EXPECT_EQ(*records.record_words(std::vector<Word>{b, b}), Value::shared(1));
  // A record-word column of plain values finds the value column.
  EXPECT_EQ(*records.record_words(std::vector<Word>{Word::word(1), Word::word(2)}), Value::record(0));

  // One row per instance, one word per record column in push order; shared columns such as the
  // 0x300000 one have no place in the rows.
  EXPECT_EQ(records.records(), (std::vector<std::vector<Word>>{{Word::word(1), a, a}, {Word::word(2), b, Word::word(0)}}));
  EXPECT_EQ(records.shared_words(), (std::vector<Word>{Word::word(0x300000), b}));
  EXPECT_EQ(records.symbols(), (std::vector<std::string>{"quarn_a", "quarn_b"}));
}

// Fills all 0x10000 column indices and all 0x10000 shared indices. The next new one fails with the
// integral conversion error, and the column count stays at 0x10000.
TEST(TemplateRecordsTest, ColumnAndSharedIndicesAre16Bit) {
  TemplateRecords columns(1);
  for (std::uint32_t c = 0; c < 0x10000; ++c) ASSERT_TRUE(columns.push_column(std::vector<Word>{Word::word(c)}));
  EXPECT_EQ(outcome(columns.push_column(std::vector<Word>{Word::word(0)})),
            "out of range integral type conversion attempted");
  EXPECT_EQ(columns.columns(), 0x10000u);

  TemplateRecords shared(1);
  for (std::uint32_t w = 0; w < 0x10000; ++w) ASSERT_TRUE(shared.shared(Word::word(0x100000 + w)));
  // A word that is already in the full table is still found at its old index; only a new word
  // fails.
  EXPECT_EQ(*shared.shared(Word::word(0x100000)), Value::shared(0));
  EXPECT_EQ(outcome(shared.shared(Word::word(0x500000))), "out of range integral type conversion attempted");
}

// The counts fit steps of at most 0x7FFF upwards or 0x8000 downwards. For example, 0x10000 needs
// three steps, and -0x8001 needs two.
TEST(TemplateRecordsTest, AddendSteps) {
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 1}, {0x7FFF, 1}, {0x8000, 2}, {0x10000, 3}, {-1, 1}, {-0x8000, 1}, {-0x8001, 2}, {-0x10001, 3},
  };
  for (const auto& [addend, steps] : cases) EXPECT_EQ(template_addend_steps(addend), steps) << addend;
}

// A patch is listed for each position, up to the shorter record's length, where the words differ.
// A value change whose 64-bit difference fits a signed 16-bit range becomes delta_of. Any other
// value change becomes word, as do 0 to 0xFFFFFFFF (a difference of +0xFFFFFFFF, not -1) and 0 to
// 32768. A changed symbol, or a change between symbol and value, becomes symbol or word. Positions
// are 16-bit: a change at 0xFFFF is listed, but one at 0x10000 fails.
TEST(TemplateRecordsTest, RecordDifference) {
  const Word s = Word::symbol(0);
  const Word t = Word::symbol(1);
  struct Case {
    const char* name;
    std::vector<Word> previous, next;
    TemplatePatchList patches;
  };
  const Case cases[] = {
      {"delta and word", {Word::word(5), Word::word(7)}, {Word::word(6), Word::word(0x100007)},
       {{0, Patch::delta_of(1)}, {1, Patch::word(0x100007)}}},
      {"delta bounds",
       {Word::word(40000), Word::word(40000), Word::word(0), Word::word(0)},
       {Word::word(40000 + 32767), Word::word(40000 - 32768), Word::word(32768), Word::word(0xFFFFFFFF)},
       {{0, Patch::delta_of(32767)}, {1, Patch::delta_of(-32768)}, {2, Patch::word(32768)}, {3, Patch::word(0xFFFFFFFF)}}},
      {"same symbol", {s}, {s}, {}},
      {"other symbol", {s}, {t}, {{0, Patch::symbol(1)}}},
      {"symbol to value", {s, Word::word(1)}, {Word::word(1), s}, {{0, Patch::word(1)}, {1, Patch::symbol(0)}}},
      {"over the shorter length", {Word::word(1), Word::word(2)}, {Word::word(1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto patches = template_record_difference(c.previous, c.next);
    ASSERT_TRUE(patches);
    EXPECT_EQ(*patches, c.patches);
  }
  std::vector<Word> previous(0x10001, Word::word(0));
  std::vector<Word> next = previous;
  next[0xFFFF] = Word::word(1);
  EXPECT_EQ(template_record_difference(previous, next)->size(), 1u);
  next[0x10000] = Word::word(1);
  EXPECT_EQ(outcome(template_record_difference(previous, next)), "out of range integral type conversion attempted");
}

// The bounds give four ranges, two below the split and two from it. For example, length 100 with
// split 50 gives [0,32), [32,50), [50,82) and [82,100). When the length ends before the split's
// second bound, as with 65 and 33, the last range is empty.
TEST(TemplateRecordsTest, PatchRanges) {
  struct Case {
    std::uint32_t length, split;
    std::array<std::uint32_t, 5> bounds;  // 0, A, S, B, L
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0, 0, 0}},
      {1, 1, {0, 0, 1, 1, 1}},
      {100, 50, {0, 32, 50, 82, 100}},
      {65, 33, {0, 32, 33, 65, 65}},
      {200, 100, {0, 64, 100, 164, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto b = c.bounds;
    EXPECT_EQ(template_patch_ranges(c.length, c.split),
              (std::array<TemplatePatchRange, 4>{TemplatePatchRange{b[0], b[1]}, TemplatePatchRange{b[1], b[2]},
                                                 TemplatePatchRange{b[2], b[3]}, TemplatePatchRange{b[3], b[4]}}));
  }
}

// Spans are relative to the range start and cut at its end; for example, 40 in [32,50) gives
// {0,18}. The word counts match, in order: one header, one mask per group, the code words, one
// word per word or symbol value, then the delta words, where one delta takes one word and three
// deltas take two. Patches need not be sorted. No patch in the range, or an empty range, gives no
// span and no words.
TEST(TemplateRecordsTest, PatchGroupSpansAndStorageWords) {
  struct Case {
    const char* name;
    std::uint32_t start, end;
    TemplatePatchList patches;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> span;
    std::uint64_t words;
  };
  const Case cases[] = {
      // Header, one mask, one code word, the value.
      {"one word at 40 of [32, 50)", 32, 50, {{40, Patch::word(7)}}, std::pair{0u, 18u}, 4},
      {"three deltas", 0, 32, {{0, Patch::delta_of(1)}, {1, Patch::delta_of(2)}, {2, Patch::delta_of(3)}},
       std::pair{0u, 32u}, 1 + 1 + 1 + 0 + 2},
      {"patches outside the range", 0, 32, {{32, Patch::word(1)}, {40, Patch::delta_of(1)}}, std::nullopt, 0},
      // Groups from the first patch's group to the last's, cut at the end.
      {"two groups", 32, 100, {{40, Patch::word(1)}, {33, Patch::delta_of(1)}, {70, Patch::symbol(0)}},
       std::pair{0u, 64u}, 1 + 2 + 1 + 2 + 1},
      {"a late group", 0, 200, {{150, Patch::word(1)}}, std::pair{128u, 160u}, 4},
      {"an empty range", 10, 5, {{7, Patch::word(1)}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(template_patch_group_span(c.start, c.end, c.patches), c.span);
    EXPECT_EQ(template_patch_storage_words_range(c.start, c.end, c.patches), c.words);
  }
  // 33 patches need two code words.
  TemplatePatchList many;
  for (std::uint16_t p = 0; p < 33; ++p) many.push_back({p, Patch::word(p)});
  // Two groups in [0,64), so two masks, plus two code words and one word per value.
  EXPECT_EQ(template_patch_storage_words_range(0, 64, many), 1u + 2 + 2 + 33);
}

}  // namespace
}  // namespace ipu::runtime::static_codegen
