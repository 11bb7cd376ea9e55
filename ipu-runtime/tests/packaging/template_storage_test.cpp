// Static template storage: placement of the record blocks, shared table and
// patch tables, their contents, and the largest-record figures.
#include "ipu/runtime/packaging/template_storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../static_codegen/program_fixture.hpp"
#include "driver_fixture.hpp"
#include "ipu/runtime/packaging/region_images.hpp"

namespace ipu::runtime::packaging {
namespace {

using namespace ipu::runtime::testing;
using static_codegen::StaticTemplatePatchValue;
using static_codegen::StaticTemplatePlan;
using static_codegen::testing::Word;

// A plan with `instances` records of `length` plain words (word k of
// instance i is 100 i + k), split at `split`, and `shared` shared words.
StaticTemplatePlan plain_records_plan(std::size_t instances, std::size_t length, std::uint16_t split,
                                      std::size_t shared) {
  StaticTemplatePlan plan;
  plan.name = "siglip_encoder_layer_0";
  for (std::size_t i = 0; i < instances; ++i) {
    std::vector<Word> record;
    for (std::size_t k = 0; k < length; ++k) record.push_back(Word::word(static_cast<std::uint32_t>(100 * i + k)));
    plan.records.push_back(std::move(record));
  }
  plan.record_split = split;
  plan.lower_record_addresses.assign(instances, 0);
  plan.upper_record_addresses.assign(instances, 0);
  for (std::size_t k = 0; k < shared; ++k) plan.shared_words.push_back(Word::word(0xA0 + static_cast<std::uint32_t>(k)));
  plan.patches.assign(instances, {});
  plan.patch_storage_addresses.assign(instances, {0, 0, 0, 0});
  return plan;
}

TEST(TemplateStorage, LargestBlocksArePlacedFirstAndEmptyOnesNowhere) {
  // Lower and upper blocks of 40 words, a 12-word shared table.
  std::vector<StaticTemplatePlan> templates{plain_records_plan(1, 80, 40, 12)};
  const auto storage = place_template_storage_for_tile(templates, {}, 3, 0x58000, {});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  // First fit from the lowest free address, 40, 40, then 12 words.
  const std::uint32_t first = 0x4C018;
  EXPECT_EQ(*storage, (AddressIntervals{{first, first + 160}, {first + 160, first + 320}, {first + 320, first + 368}}));
  EXPECT_EQ(templates[0].lower_record_addresses, std::vector<std::uint32_t>{first});
  EXPECT_EQ(templates[0].upper_record_addresses, std::vector<std::uint32_t>{first + 160});
  EXPECT_EQ(templates[0].shared_table_address, first + 320);

  // No shared words and no lower block: 0x4C000, nothing reserved; reserved
  // intervals and tile tensors are kept clear of.
  std::vector<StaticTemplatePlan> empty{plain_records_plan(2, 4, 0, 0)};
  const AddressIntervals reserved{{0x4C018, 0x4D000}};
  const AddressIntervals tensors{{0x4D000, 0x4D004}};
  const auto one = place_template_storage_for_tile(empty, tensors, 3, 0x58000, reserved);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(*one, (AddressIntervals{{0x4D004, 0x4D014}}));
  EXPECT_EQ(empty[0].lower_record_addresses, (std::vector<std::uint32_t>{kNoStorageAddress, kNoStorageAddress}));
  EXPECT_EQ(empty[0].upper_record_addresses, (std::vector<std::uint32_t>{0x4D004, 0x4D004}));
  EXPECT_EQ(empty[0].shared_table_address, kNoStorageAddress);

  std::vector<StaticTemplatePlan> full{plain_records_plan(1, 80, 40, 0)};
  const AddressIntervals everything{{0x4C000, 0xE8000}};
  EXPECT_EQ(place_template_storage_for_tile(full, everything, 3, 0x58000, {}).error().to_string(),
            "no tile-memory interval can hold 160 bytes of static data on tile 3: 0 free bytes, 0-byte largest gap");
}

TEST(TemplatePatchTables, HeaderMasksCodesDeltasAndWords) {
  const static_codegen::SymbolMap symbols{{"quarn_k_add", 0x61234}};
  // One word patch at position 40 of a 100-word record split at 50: range 1
  // is [32, 50).
  StaticTemplatePlan plan = plain_records_plan(2, 100, 50, 0);
  plan.patches[1] = {{40, StaticTemplatePatchValue::word(0xBEEF)}};
  EXPECT_EQ(template_patch_table(plan, 1, 32, 50, 0, symbols).value(),
            (std::vector<std::uint32_t>{1 << 16 | 32, 0x100, 0, 0xBEEF}));
  EXPECT_TRUE(template_patch_table(plan, 1, 0, 32, 0, symbols).value().empty());

  // A 4-word record split at 2: range 0 is [0, 2).
  StaticTemplatePlan small = plain_records_plan(2, 4, 2, 0);
  small.patches[1] = {{0, StaticTemplatePatchValue::delta_of(1)}, {1, StaticTemplatePatchValue::word(500)}};
  EXPECT_EQ(template_patch_table(small, 1, 0, 2, 0, symbols).value(),
            (std::vector<std::uint32_t>{0x10000, 0x3, 0x1, 0x0001, 500}));

  // Upper ranges count their offset from the split; symbols resolve in the
  // linked image; deltas pack two to a word, negative ones as 16 bits.
  small.symbols = {"quarn_k_add", "quarn_k_gone"};
  small.patches[1] = {{2, StaticTemplatePatchValue::delta_of(-2)},
                      {3, StaticTemplatePatchValue::symbol(0)}};
  EXPECT_EQ(template_patch_table(small, 1, 2, 4, 2, symbols).value(),
            (std::vector<std::uint32_t>{0x10000, 0x3, 0x1, 0xFFFE, 0x61234}));
  small.patches[1] = {{3, StaticTemplatePatchValue::symbol(1)}};
  EXPECT_EQ(template_patch_table(small, 1, 2, 4, 2, symbols).error().to_string(),
            "static template references missing quarn_k_gone");
}

TEST(TemplateStorage, PiecesJoinWhereTheyTouch) {
  StaticTemplatePlan plan = plain_records_plan(2, 4, 2, 3);
  plan.shared_table_address = 0x60000;
  plan.lower_record_addresses = {0x6000C, 0x6000C};  // right after the shared table
  plan.upper_record_addresses = {0x70000, 0x70000};
  plan.patches[1] = {{1, StaticTemplatePatchValue::word(7)}};
  plan.patch_storage_addresses[1] = {0x71000, 0x72000, 0x73000, 0x74000};
  const auto pieces = template_storage_pieces(std::vector<StaticTemplatePlan>{plan}, {});
  ASSERT_TRUE(pieces.has_value()) << pieces.error().to_string();
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].address, 0x60000u);
  EXPECT_EQ((*pieces)[0].bytes, little_endian_bytes(std::vector<std::uint32_t>{0xA0, 0xA1, 0xA2, 0, 1}));
  EXPECT_EQ((*pieces)[1], (StoragePiece{0x70000, little_endian_bytes(std::vector<std::uint32_t>{2, 3})}));
  // Patch list 1 touches range 0 only ([0, 2) of the lower block).
  EXPECT_EQ((*pieces)[2], (StoragePiece{0x71000, little_endian_bytes(std::vector<std::uint32_t>{0x10000, 0x2, 0, 7})}));
}

TEST(TemplateRecordFigures, ChangedAndNarrowWordsBetweenConsecutiveRecords) {
  StaticTemplatePlan plan = plain_records_plan(3, 4, 2, 2);
  plan.symbols = {"quarn_a", "quarn_b"};
  // Word 0 steps by 100 (narrow), word 1 by 40000 once, word 2 stays, word 3
  // turns into a symbol, then another symbol.
  plan.records[1][1] = Word::word(40001);
  plan.records[2][1] = Word::word(40001);
  plan.records[0][2] = plan.records[1][2] = plan.records[2][2] = Word::word(9);
  plan.records[1][3] = Word::symbol(0);
  plan.records[2][3] = Word::symbol(1);
  const TemplateRecordFigures f = template_record_figures(plan);
  EXPECT_EQ(f.record_words, 2u + 12u);
  EXPECT_EQ(f.adjacent_changed_words, 2u + 1u + 0u + 2u);
  EXPECT_EQ(f.narrow_delta_words, 2u);
}

}  // namespace
}  // namespace ipu::runtime::packaging
