// Template records: how a static template body obtains every quantity that
// may differ between the instances of the template (a column: one value per
// instance), and how one instance's record is patched into the next's.
//
// A column whose instances agree on a small value becomes an immediate, on a
// large one an entry of the template's shared table; otherwise it is a column
// of the record, reusing an existing column when the values are identical or
// differ from it by a constant the body can add in fewer instructions than
// there are instances. The record lives in two blocks (lower columns
// [0, split), upper [split, length)), each patched in two ranges.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen {

// How the body loads one value.
struct TemplateValue {
  enum class Kind : std::uint8_t { Immediate = 0, Record = 1, RecordPlusAddend = 2, Shared = 3 };

  Kind kind = Kind::Immediate;
  std::uint32_t payload = 0;  // the immediate, the record column or the shared index
  std::int32_t addend = 0;    // RecordPlusAddend only

  static constexpr TemplateValue immediate(std::uint32_t value) { return {Kind::Immediate, value, 0}; }
  static constexpr TemplateValue record(std::uint16_t column) { return {Kind::Record, column, 0}; }
  static constexpr TemplateValue record_plus_addend(std::uint16_t column, std::int32_t addend) {
    return {Kind::RecordPlusAddend, column, addend};
  }
  static constexpr TemplateValue shared(std::uint16_t index) { return {Kind::Shared, index, 0}; }

  bool operator==(const TemplateValue&) const = default;
};

// One word of a record or of the shared table: a plain value or the linked
// address of a symbol. Symbols (kernel entries) are few and repeat across
// every instance, so a word names its symbol by index into its template's
// `symbols` list and stays eight bytes; records of 27 instances on 1472 tiles
// hold tens of millions of words.
struct StaticTemplateRecordWord {
  std::uint32_t value = 0;  // the word, or the symbol's index
  bool is_symbol = false;

  static constexpr StaticTemplateRecordWord word(std::uint32_t value) { return {value, false}; }
  static constexpr StaticTemplateRecordWord symbol(std::uint32_t index) { return {index, true}; }

  bool operator==(const StaticTemplateRecordWord&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const StaticTemplateRecordWord& w) {
    return H::combine(std::move(h), w.value, w.is_symbol);
  }
};

// The new content of one record word.
struct StaticTemplatePatchValue {
  enum class Kind : std::uint8_t { Word = 0, Delta = 1, Symbol = 2 };

  std::uint32_t value = 0;  // Word: the word; Symbol: the symbol's index
  std::int16_t delta = 0;   // Delta: the signed amount added to the word there
  Kind kind = Kind::Word;

  static constexpr StaticTemplatePatchValue word(std::uint32_t value) { return {value, 0, Kind::Word}; }
  static constexpr StaticTemplatePatchValue delta_of(std::int16_t delta) { return {0, delta, Kind::Delta}; }
  static constexpr StaticTemplatePatchValue symbol(std::uint32_t index) { return {index, 0, Kind::Symbol}; }

  bool operator==(const StaticTemplatePatchValue&) const = default;
};

struct TemplatePatch {
  std::uint16_t position = 0;
  StaticTemplatePatchValue value;

  bool operator==(const TemplatePatch&) const = default;
};

// Patches in increasing position order.
using TemplatePatchList = std::vector<TemplatePatch>;

// The builder of one template's records, shared table and symbol names.
class TemplateRecords {
 public:
  explicit TemplateRecords(std::size_t instances);

  std::size_t instances() const noexcept { return records_.size(); }
  std::size_t columns() const noexcept { return columns_; }
  const std::vector<std::vector<StaticTemplateRecordWord>>& records() const noexcept { return records_; }
  const std::vector<StaticTemplateRecordWord>& shared_words() const noexcept { return shared_; }
  const std::vector<std::string>& symbols() const noexcept { return symbols_; }

  // The record word of a symbol name (added to `symbols` on first use).
  StaticTemplateRecordWord symbol(std::string_view name);

  // Appends word k of `column` to record k; returns the new column's index.
  // More than 0xFFFF columns before the push: the conversion failure.
  Result<std::uint16_t, DynError> push_column(std::span<const StaticTemplateRecordWord> column);

  // `Shared` of the word's index in the shared table, adding it when new. A
  // new index of 0x10000 or more: the conversion failure.
  Result<TemplateValue, DynError> shared(StaticTemplateRecordWord word);

  // Values a column of plain words (one per instance).
  Result<TemplateValue, DynError> values(std::span<const std::uint32_t> column);

  // Values a column of record words (plain words or symbols); never uses an
  // addend.
  Result<TemplateValue, DynError> record_words(std::span<const StaticTemplateRecordWord> column);

  // Hands the records, shared table and symbols over, leaving the builder empty.
  std::vector<std::vector<StaticTemplateRecordWord>> take_records() { return std::move(records_); }
  std::vector<StaticTemplateRecordWord> take_shared() { return std::move(shared_); }
  std::vector<std::string> take_symbols() { return std::move(symbols_); }

 private:
  // Columns are gathered here before any allocation (one value per instance).
  using Column = absl::InlinedVector<StaticTemplateRecordWord, 32>;
  using Shape = absl::InlinedVector<std::int64_t, 32>;
  using Candidates = absl::InlinedVector<std::uint16_t, 1>;

  std::optional<std::uint16_t> find_content(std::span<const StaticTemplateRecordWord> column) const;
  std::optional<std::uint16_t> find_shape(std::size_t hash, const Shape& shape) const;
  bool column_has_shape(std::uint16_t column, const Shape& shape) const;
  void register_shape(std::size_t hash, const Shape& shape, std::uint16_t column);

  std::vector<std::vector<StaticTemplateRecordWord>> records_;
  std::vector<StaticTemplateRecordWord> shared_;
  std::vector<std::string> symbols_;
  std::size_t columns_ = 0;
  // Hash of a column's words -> the columns with that hash.
  absl::flat_hash_map<std::size_t, Candidates> by_content_;
  // Hash of a value column's differences to its first value -> the columns
  // with that hash; among columns of one shape the newest is kept.
  absl::flat_hash_map<std::size_t, Candidates> by_shape_;
  absl::flat_hash_map<StaticTemplateRecordWord, std::uint16_t> shared_index_;
  absl::flat_hash_map<std::string, std::uint32_t> symbol_index_;
};

// Add steps the body needs for an addend: it adds at most 0x7FFF, or
// subtracts at most 0x8000, per instruction.
std::uint64_t template_addend_steps(std::int64_t addend) noexcept;

// The patch list that turns record `previous` into record `next`, position by
// position over the shorter length. A position above 0xFFFF: the conversion
// failure.
Result<TemplatePatchList, DynError> template_record_difference(std::span<const StaticTemplateRecordWord> previous,
                                                               std::span<const StaticTemplateRecordWord> next);

// A range [start, end) of record positions.
struct TemplatePatchRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const TemplatePatchRange&) const = default;
};

// The four patch ranges of a record of `length` words split at `split`:
// [0, A), [A, S), [S, B), [B, L); the first two patch the lower block, the
// last two the upper.
std::array<TemplatePatchRange, 4> template_patch_ranges(std::uint32_t length, std::uint32_t split) noexcept;

// Among the patches in [start, end): the positions relative to `start` of the
// whole 32-position groups holding patched words, cut at the range's end.
// Nothing when no patch lies in the range.
std::optional<std::pair<std::uint32_t, std::uint32_t>> template_patch_group_span(std::uint32_t start,
                                                                                std::uint32_t end,
                                                                                std::span<const TemplatePatch> patches);

// Storage words of the patches in [start, end): a header, one mask per group,
// the codes packed 32 to a word, deltas two to a word and every other value a
// word of its own; 0 when no patch lies in the range.
std::uint64_t template_patch_storage_words_range(std::uint32_t start, std::uint32_t end,
                                                 std::span<const TemplatePatch> patches);

}  // namespace ipu::runtime::static_codegen
