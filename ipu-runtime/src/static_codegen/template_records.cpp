/*
 * Builds per-instance template records: each value a template needs across all instances becomes a
 * TemplateValue, which is an immediate, an index into a shared word table, a column of the
 * records, or an existing column plus an addend. values and record_words try these forms in turn
 * and push a new column only when no equal column (found through by_content_) exists and, for
 * plain words, no column of the same shape (found through by_shape_). Symbols are interned by name
 * into indices that words carry. The free functions diff two records into patches, split a record
 * into four ranges and count the storage words a range's patches take.
 */
#include "ipu/runtime/static_codegen/template_records.hpp"

#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include <algorithm>
#include <limits>

#include "ipu/support/invariant.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::static_codegen {

namespace {

// The largest immediate a setzi loads.
constexpr std::uint32_t kLargestImmediate = 0xFFFFF;
// A patch delta is a signed 16-bit amount.
constexpr std::int64_t kSmallestDelta = -32768;
constexpr std::int64_t kLargestDelta = 32767;

// Rounds up to a multiple of 32: 33 gives 64, 32 stays 32 and 0 stays 0.
std::uint32_t round32(std::uint32_t x) noexcept { return (x + 31U) & ~31U; }

}  // namespace

// Counts the 16-bit steps that make up the addend, rounded up: at most 32767 per step upward and
// 32768 per step downward. For 40000, (40000 + 32766) / 32767 gives 2; for -32768, (32768 + 32767)
// / 32768 gives 1; zero needs no step.
std::uint64_t template_addend_steps(std::int64_t addend) noexcept {
  if (addend >= 0) return (static_cast<std::uint64_t>(addend) + 0x7FFE) / 0x7FFF;
  return (0 - static_cast<std::uint64_t>(addend) + 0x7FFF) / 0x8000;
}

// One record per instance; each pushed column adds one word to every record, so all records keep
// the same length.
TemplateRecords::TemplateRecords(std::size_t instances) : records_(instances) {}

// The first call for a name gives it the next index in insertion order; a repeated name gets its
// earlier index and symbols_ does not grow.
StaticTemplateRecordWord TemplateRecords::symbol(std::string_view name) {
  const auto [it, inserted] = symbol_index_.try_emplace(std::string(name), static_cast<std::uint32_t>(symbols_.size()));
  if (inserted) symbols_.emplace_back(name);
  return StaticTemplateRecordWord::symbol(it->second);
}

// The new column's index is the column count before the push; the checked cast fails once 65536
// columns exist, and then the records are left unchanged.
Result<std::uint16_t, DynError> TemplateRecords::push_column(std::span<const StaticTemplateRecordWord> column) {
  if (column.size() != records_.size()) broken_invariant("template column length differs from the instance count");
  const auto index = IPU_TRY(checked_cast<std::uint16_t>(columns_));
  for (std::size_t i = 0; i < records_.size(); ++i) records_[i].push_back(column[i]);
  ++columns_;
  return index;
}

// Equal words share one index in the shared table; the checked cast caps the table at 65536
// entries.
Result<TemplateValue, DynError> TemplateRecords::shared(StaticTemplateRecordWord word) {
  if (const auto it = shared_index_.find(word); it != shared_index_.end()) return TemplateValue::shared(it->second);
  const auto index = IPU_TRY(checked_cast<std::uint16_t>(shared_.size()));
  shared_.push_back(word);
  shared_index_.emplace(word, index);
  return TemplateValue::shared(index);
}

// The hash only narrows the candidates: columns with different contents can share a hash, so each
// candidate is compared word by word.
std::optional<std::uint16_t> TemplateRecords::find_content(std::span<const StaticTemplateRecordWord> column) const {
  const auto it = by_content_.find(absl::HashOf(absl::MakeConstSpan(column.data(), column.size())));
  if (it == by_content_.end()) return std::nullopt;
  for (const std::uint16_t c : it->second) {
    bool equal = true;
    for (std::size_t i = 0; equal && i < records_.size(); ++i) equal = records_[i][c] == column[i];
    if (equal) return c;
  }
  return std::nullopt;
}

// True only when the column holds plain words whose offsets from its first word equal shape
// element by element; a symbol anywhere rules it out.
bool TemplateRecords::column_has_shape(std::uint16_t column, const Shape& shape) const {
  const StaticTemplateRecordWord first = records_[0][column];
  if (first.is_symbol) return false;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const StaticTemplateRecordWord w = records_[i][column];
    if (w.is_symbol || std::int64_t{w.value} - std::int64_t{first.value} != shape[i]) return false;
  }
  return true;
}

std::optional<std::uint16_t> TemplateRecords::find_shape(std::size_t hash, const Shape& shape) const {
  const auto it = by_shape_.find(hash);
  if (it == by_shape_.end()) return std::nullopt;
  for (const std::uint16_t c : it->second) {
    if (column_has_shape(c, shape)) return c;
  }
  return std::nullopt;
}

void TemplateRecords::register_shape(std::size_t hash, const Shape& shape, std::uint16_t column) {
  // The newest column of a shape takes the entry, so that a later column of
  // that shape is valued against the column pushed last.
  Candidates& candidates = by_shape_[hash];
  for (std::uint16_t& c : candidates) {
    if (column_has_shape(c, shape)) {
      c = column;
      return;
    }
  }
  // A shape not yet in the bucket gets its own candidate, so different shapes whose hashes collide
  // sit side by side.
  candidates.push_back(column);
}

// Tries, in order: an immediate or shared word for a uniform column, an equal existing column, an
// existing column of the same shape plus an addend, and only then a new column registered under
// both its content hash and its shape hash.
Result<TemplateValue, DynError> TemplateRecords::values(std::span<const std::uint32_t> column) {
  if (column.size() != records_.size()) broken_invariant("template column length differs from the instance count");
  // The length already equals the instance count, so an empty column only occurs when there are no
  // instances.
  if (column.empty()) return TemplateValue::immediate(0);
  const std::uint32_t first = column[0];
  if (std::all_of(column.begin(), column.end(), [first](std::uint32_t v) { return v == first; })) {
    // A uniform value above 0xFFFFF cannot be an immediate, so it goes to the shared table.
    if (first <= kLargestImmediate) return TemplateValue::immediate(first);
    return shared(StaticTemplateRecordWord::word(first));
  }

  Column words;
  Shape shape;
  words.reserve(column.size());
  shape.reserve(column.size());
  for (const std::uint32_t v : column) {
    words.push_back(StaticTemplateRecordWord::word(v));
    // Each value's offset from the first, zero at index 0; two columns share a shape when they
    // differ by one constant.
    shape.push_back(std::int64_t{v} - std::int64_t{first});
  }
  if (const auto existing = find_content(words)) return TemplateValue::record(*existing);

  const std::size_t shape_hash = absl::HashOf(absl::MakeConstSpan(shape.data(), shape.size()));
  if (const auto similar = find_shape(shape_hash, shape)) {
    // With an existing column {100, 105, 110} and a new {200, 205, 210}, both have shape {0, 5,
    // 10}, so the addend is 100, which is one step; with three instances 1 < 3, and the existing
    // column plus 100 is returned.
    const std::int64_t addend = std::int64_t{first} - std::int64_t{records_[0][*similar].value};
    // The addend must fit 32 bits and need fewer steps than there are instances; otherwise the
    // column is stored afresh.
    if (addend >= std::numeric_limits<std::int32_t>::min() && addend <= std::numeric_limits<std::int32_t>::max() &&
        template_addend_steps(addend) < records_.size()) {
      return TemplateValue::record_plus_addend(*similar, static_cast<std::int32_t>(addend));
    }
  }

  const std::uint16_t index = IPU_TRY(push_column(words));
  by_content_[absl::HashOf(absl::MakeConstSpan(words.data(), words.size()))].push_back(index);
  register_shape(shape_hash, shape, index);
  return TemplateValue::record(index);
}

// Like values, but for words that may be symbols: there is no immediate form and no shape
// matching, so a uniform column always goes to the shared table.
Result<TemplateValue, DynError> TemplateRecords::record_words(std::span<const StaticTemplateRecordWord> column) {
  if (column.size() != records_.size()) broken_invariant("template column length differs from the instance count");
  if (column.empty()) return TemplateValue::immediate(0);
  const StaticTemplateRecordWord first = column[0];
  if (std::all_of(column.begin(), column.end(), [first](StaticTemplateRecordWord w) { return w == first; })) {
    return shared(first);
  }
  if (const auto existing = find_content(column)) return TemplateValue::record(*existing);
  const std::uint16_t index = IPU_TRY(push_column(column));
  by_content_[absl::HashOf(absl::MakeConstSpan(column.data(), column.size()))].push_back(index);
  return TemplateValue::record(index);
}

// Patches each position of the common prefix where the words differ; any extra words of the longer
// record are ignored. A symbol in next gives a symbol patch, two plain words give a delta when the
// difference fits 16 bits, and every other case gives the new word.
Result<TemplatePatchList, DynError> template_record_difference(std::span<const StaticTemplateRecordWord> previous,
                                                               std::span<const StaticTemplateRecordWord> next) {
  TemplatePatchList patches;
  const std::size_t length = std::min(previous.size(), next.size());
  for (std::size_t k = 0; k < length; ++k) {
    const StaticTemplateRecordWord p = previous[k];
    const StaticTemplateRecordWord n = next[k];
    if (p == n) continue;
    StaticTemplatePatchValue value;
    if (n.is_symbol) {
      value = StaticTemplatePatchValue::symbol(n.value);
    } else if (!p.is_symbol) {
      const std::int64_t delta = std::int64_t{n.value} - std::int64_t{p.value};
      value = delta >= kSmallestDelta && delta <= kLargestDelta
                  ? StaticTemplatePatchValue::delta_of(static_cast<std::int16_t>(delta))
                  : StaticTemplatePatchValue::word(n.value);
    } else {
      value = StaticTemplatePatchValue::word(n.value);
    }
    // A differing word at position 65536 or later fails the whole diff.
    patches.push_back(TemplatePatch{IPU_TRY(checked_cast<std::uint16_t>(k)), value});
  }
  return patches;
}

// Splits [0, length) at split, then splits each part near its middle, rounded up to 32. With split
// 100 and length 150, a = min(100, round32(50)) = 64 and b = 100 + min(50, round32(25)) = 132,
// giving [0,64), [64,100), [100,132) and [132,150).
std::array<TemplatePatchRange, 4> template_patch_ranges(std::uint32_t length, std::uint32_t split) noexcept {
  const std::uint32_t a = split == 0 ? 0 : std::min(split, round32(split / 2));
  const std::uint32_t b = length <= split ? split : split + std::min(length - split, round32((length - split) / 2));
  return {TemplatePatchRange{0, a}, TemplatePatchRange{a, split}, TemplatePatchRange{split, b},
          TemplatePatchRange{b, length}};
}

// Gives offsets from start of the smallest 32-aligned window that holds every patch in [start,
// end), with the upper end capped at the range width, or nothing when no patch falls in the range.
// For start 0, end 200 and patches at 40 and 70, lo is 32 and hi is round32(71) = 96.
std::optional<std::pair<std::uint32_t, std::uint32_t>> template_patch_group_span(std::uint32_t start,
                                                                                std::uint32_t end,
                                                                                std::span<const TemplatePatch> patches) {
  std::optional<std::uint32_t> smallest;
  std::uint32_t largest = 0;
  for (const TemplatePatch& patch : patches) {
    if (patch.position < start || patch.position >= end) continue;
    if (!smallest || patch.position < *smallest) smallest = patch.position;
    largest = std::max<std::uint32_t>(largest, patch.position);
  }
  if (!smallest) return std::nullopt;
  const std::uint32_t width = end < start ? 0 : end - start;
  const std::uint32_t lo = (*smallest - start) & ~31U;
  const std::uint32_t hi = std::min(width, round32(largest - start + 1));
  return std::pair{lo, hi};
}

// Counts one header word, one word per 32 positions of the span, one word per 32 patches, one word
// per full-word patch and one word per two delta patches. A 64-wide span with two deltas and one
// word gives 1 + 2 + 1 + 1 + 1 = 6.
std::uint64_t template_patch_storage_words_range(std::uint32_t start, std::uint32_t end,
                                                 std::span<const TemplatePatch> patches) {
  std::uint64_t deltas = 0;
  std::uint64_t words = 0;
  for (const TemplatePatch& patch : patches) {
    if (patch.position < start || patch.position >= end) continue;
    if (patch.value.kind == StaticTemplatePatchValue::Kind::Delta) {
      ++deltas;
    } else {
      ++words;
    }
  }
  const std::uint64_t total = deltas + words;
  // A range with no patches needs no storage, not even the header word.
  if (total == 0) return 0;
  const auto span = template_patch_group_span(start, end, patches);
  const std::uint64_t width = span && span->second >= span->first ? span->second - span->first : 0;
  return 1 + (width + 31) / 32 + (total + 31) / 32 + words + (deltas + 1) / 2;
}

}  // namespace ipu::runtime::static_codegen
