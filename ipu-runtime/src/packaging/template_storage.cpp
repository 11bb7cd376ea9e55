// Template storage placement, the largest-record report and the storage
// contents.
#include "ipu/runtime/packaging/template_storage.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ipu/runtime/packaging/region_images.hpp"
#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/support/invariant.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {

namespace sc = static_codegen;

namespace {

// A block of 4 x words bytes must end inside the 32-bit address space.
constexpr std::uint64_t kMaxStorageWords = 0x3FFFFFFF;
// Patched words are grouped 32 to a mask word.
constexpr std::uint32_t kGroupWords = 32;

using Request = TemplateStorageRequest;

// Whether two record words differ in variant, value or symbol name.
bool differ(const sc::StaticTemplatePlan& plan, sc::StaticTemplateRecordWord a, sc::StaticTemplateRecordWord b) {
  // A symbol and a literal always differ; literals differ by value; two symbols differ only when
  // both their indices and their names differ, so distinct indices naming the same symbol count as
  // equal.
  if (a.is_symbol != b.is_symbol) return true;
  if (!a.is_symbol) return a.value != b.value;
  return a.value != b.value && plan.symbol_name(a.value) != plan.symbol_name(b.value);
}

// Looks a symbol index up by its name; an unbound name is an error that names it.
Result<std::uint32_t, DynError> resolve(const sc::StaticTemplatePlan& plan, std::uint32_t symbol,
                                        const sc::SymbolMap& symbols) {
  const std::string& name = plan.symbol_name(symbol);
  const auto it = symbols.find(name);
  if (it == symbols.end()) return unexpected(DynError::format("static template references missing {}", name));
  return it->second;
}

Result<std::uint32_t, DynError> resolve(const sc::StaticTemplatePlan& plan, sc::StaticTemplateRecordWord word,
                                        const sc::SymbolMap& symbols) {
  if (!word.is_symbol) return word.value;
  return resolve(plan, word.value, symbols);
}

// Resolves every word in order and stops at the first missing symbol; the bytes are little-endian
// words.
Result<std::vector<std::uint8_t>, DynError> resolved_bytes(const sc::StaticTemplatePlan& plan,
                                                           std::span<const sc::StaticTemplateRecordWord> words,
                                                           const sc::SymbolMap& symbols) {
  std::vector<std::uint32_t> values;
  values.reserve(words.size());
  for (const sc::StaticTemplateRecordWord& w : words) values.push_back(IPU_TRY(resolve(plan, w, symbols)));
  return little_endian_bytes(values);
}

// Appends bytes at `address`, joined to the last piece when it ends there.
Result<void, DynError> append_joined(std::vector<StoragePiece>& pieces, std::uint32_t address,
                                     std::vector<std::uint8_t> bytes) {
  if (!pieces.empty()) {
    StoragePiece& last = pieces.back();
    const std::uint32_t length = IPU_TRY(checked_cast<std::uint32_t>(last.bytes.size()));
    if (std::uint64_t{last.address} + length == address) {
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
      return {};
    }
  }
  pieces.push_back({address, std::move(bytes)});
  return {};
}

// Record addresses are shared: every entry of the lower or upper list gets the same address, while
// a patch range sets the entry for one instance and part.
void write_address(sc::StaticTemplatePlan& plan, const Request& request, std::uint32_t address) {
  switch (request.kind) {
    case Request::LowerRecord:
      std::fill(plan.lower_record_addresses.begin(), plan.lower_record_addresses.end(), address);
      break;
    case Request::UpperRecord:
      std::fill(plan.upper_record_addresses.begin(), plan.upper_record_addresses.end(), address);
      break;
    case Request::PatchRange:
      plan.patch_storage_addresses.at(request.instance).at(request.part) = address;
      break;
    case Request::SharedTable:
      plan.shared_table_address = address;
      break;
    // Kinds outside the four handled ones are treated as broken invariants.
    default:
      broken_invariant("internal error: unknown static template storage request kind");
  }
}

// The patch table words of lists 1 onwards over the four ranges.
std::uint64_t patch_table_words(const sc::StaticTemplatePlan& plan) {
  const auto ranges = sc::template_patch_ranges(static_cast<std::uint32_t>(plan.record_length()), plan.record_split);
  std::uint64_t words = 0;
  for (std::size_t e = 1; e < plan.patches.size(); ++e) {
    for (const sc::TemplatePatchRange& r : ranges) words += sc::template_patch_storage_words_range(r.start, r.end, plan.patches[e]);
  }
  return words;
}

}  // namespace

// record_words counts the shared words and every record. Each position present in both of two
// consecutive records is compared; a change counts once, and a change between two literals also
// counts as narrow when its delta fits a signed 16-bit value, e.g. 100 to 40 (delta -60) does
// while 0 to 0x10000 does not.
TemplateRecordFigures template_record_figures(const sc::StaticTemplatePlan& plan) {
  TemplateRecordFigures f;
  f.record_words = plan.shared_words.size();
  for (const auto& record : plan.records) f.record_words += record.size();
  for (std::size_t j = 0; j + 1 < plan.records.size(); ++j) {
    const auto& previous = plan.records[j];
    const auto& next = plan.records[j + 1];
    for (std::size_t p = 0; p < std::min(previous.size(), next.size()); ++p) {
      if (!differ(plan, previous[p], next[p])) continue;
      ++f.adjacent_changed_words;
      // Changes involving a symbol are counted as changed but never as narrow.
      if (previous[p].is_symbol || next[p].is_symbol) continue;
      const std::int64_t delta = std::int64_t{next[p].value} - std::int64_t{previous[p].value};
      f.narrow_delta_words += delta >= -32768 && delta <= 32767 ? 1 : 0;
    }
  }
  return f;
}

// Logs only at Info level. The largest plan is the one with the most shared plus record words;
// ties go to the later plan because of >=. The index t selects both exchanges and programs, and
// the log shows programs[t].tile.
void report_largest_template_record(std::span<const compiler::LoweredTileProgram> programs,
                                    std::span<const TileExchangePlans> exchanges) {
  if (!log::enabled(kLogTarget, log::Level::Info)) return;
  struct Largest {
    std::size_t tile = 0, plan = 0;
    std::uint64_t words = 0;
    bool found = false;
  };
  Largest largest;
  for (std::size_t t = 0; t < exchanges.size(); ++t) {
    for (std::size_t p = 0; p < exchanges[t].templates.size(); ++p) {
      const sc::StaticTemplatePlan& plan = exchanges[t].templates[p];
      std::uint64_t words = plan.shared_words.size();
      for (const auto& record : plan.records) words += record.size();
      if (!largest.found || words >= largest.words) largest = {t, p, words, true};
    }
  }
  if (!largest.found) return;
  const sc::StaticTemplatePlan& plan = exchanges[largest.tile].templates[largest.plan];
  const TemplateRecordFigures f = template_record_figures(plan);
  log::emit(log::Level::Info, kLogTarget, "largest static template record set",
            {{"logical_tile", programs[largest.tile].tile},
             {"template", plan.name},
             {"instances", plan.records.size()},
             {"record_words", f.record_words},
             {"adjacent_changed_words", f.adjacent_changed_words},
             {"narrow_delta_words", f.narrow_delta_words}});
}

// Each storage request is placed first-fit by data_region_base_for_tile and then reserved in
// extra, so later requests avoid it; the chosen addresses are written back into templates. A
// zero-word request reserves nothing and records kNoStorageAddress. The returned intervals are the
// placed blocks in placement order.
Result<AddressIntervals, DynError> place_template_storage_for_tile(std::vector<sc::StaticTemplatePlan>& templates,
                                                                   std::span<const AddressInterval> tile_intervals,
                                                                   std::uint16_t tile, std::uint32_t plan_end,
                                                                   std::span<const AddressInterval> reserved) {
  std::vector<Request> requests = template_storage_requests(templates);
  // Largest first; among equal sizes the order of production.
  std::stable_sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) { return a.words > b.words; });

  AddressIntervals storage;
  AddressIntervals extra(reserved.begin(), reserved.end());
  for (const Request& request : requests) {
    // The value is discarded; the call only fails for word counts beyond 32 bits.
    IPU_TRY(checked_cast<std::uint32_t>(request.words));
    // At this limit 4 * words is 0xFFFFFFFC, so the byte count fits 32 bits.
    if (request.words > kMaxStorageWords) return unexpected(DynError::message("static template record size overflow"));
    const auto bytes = static_cast<std::uint32_t>(4 * request.words);
    std::uint32_t address = kNoStorageAddress;
    if (bytes != 0) {
      // Every block placed earlier is in extra, so blocks never overlap one another or the
      // reserved ranges.
      address = IPU_TRY(data_region_base_for_tile(tile_intervals, tile, plan_end, bytes, extra));
      std::uint32_t end = 0;
      if (!checked_add(address, bytes, end)) {
        return unexpected(DynError::message("static template record address overflow"));
      }
      storage.emplace_back(address, end);
      extra.emplace_back(address, end);
    }
    write_address(templates.at(request.template_index), request, address);
  }
  return storage;
}

// Table layout: a header word with the group count in its upper bits and the offset of group 0
// from block_start in its low bits, one mask word per 32-word group, one code bit per patch (1
// delta, 0 full value) packed 32 to a word, the 16-bit deltas packed two to a word, then the full
// values. Its length must equal the words reserved for the range.
Result<std::vector<std::uint32_t>, DynError> template_patch_table(const sc::StaticTemplatePlan& plan, std::size_t list,
                                                                 std::uint32_t lo, std::uint32_t hi,
                                                                 std::uint32_t block_start,
                                                                 const sc::SymbolMap& symbols) {
  const sc::TemplatePatchList& patches = plan.patches.at(list);
  const std::uint64_t words = sc::template_patch_storage_words_range(lo, hi, patches);
  // An empty range produces no table, and callers skip it.
  if (words == 0) return std::vector<std::uint32_t>{};
  const auto span = sc::template_patch_group_span(lo, hi, patches);
  if (!span) return unexpected(DynError::message("nonempty static template patch has no group span"));

  const std::uint32_t first = lo + span->first;  // absolute position of group 0
  // Relative to the block the range belongs to rather than the record start, and narrowed with a
  // check.
  const std::uint32_t offset = IPU_TRY(checked_cast<std::uint32_t>(std::uint64_t{lo} - block_start + span->first));
  // Ceiling division: a span covering 67 words needs 3 groups.
  const std::uint32_t groups = IPU_TRY(checked_cast<std::uint32_t>(
      (std::uint64_t{span->second} - span->first + kGroupWords - 1) / kGroupWords));
  std::vector<std::uint32_t> masks(groups, 0);
  std::vector<std::uint8_t> codes;
  std::vector<std::uint16_t> deltas;
  std::vector<std::uint32_t> values;
  // Patches are in increasing position order, so one pass visits the groups
  // in order and each group's patches in list order.
  const std::uint32_t end = std::min<std::uint64_t>(hi, std::uint64_t{first} + std::uint64_t{groups} * kGroupWords);
  for (const sc::TemplatePatch& patch : patches) {
    if (patch.position < first || patch.position >= end) continue;
    // A patch 37 words past group 0 sets bit 5 of mask 1.
    const std::uint32_t at = patch.position - first;
    masks[at / kGroupWords] |= std::uint32_t{1} << (at % kGroupWords);
    if (patch.value.kind == sc::StaticTemplatePatchValue::Kind::Delta) {
      codes.push_back(1);
      // The delta is stored as its 16-bit two's-complement pattern.
      deltas.push_back(static_cast<std::uint16_t>(patch.value.delta));
    } else {
      codes.push_back(0);
      const bool symbol = patch.value.kind == sc::StaticTemplatePatchValue::Kind::Symbol;
      // Symbol values resolve to their bound address; literal values are stored as they are.
      values.push_back(symbol ? IPU_TRY(resolve(plan, patch.value.value, symbols)) : patch.value.value);
    }
  }

  std::vector<std::uint32_t> table{groups << 16 | offset};
  table.insert(table.end(), masks.begin(), masks.end());
  for (const std::uint32_t w : pack_flag_masks(codes)) table.push_back(w);
  for (const std::uint32_t w : pack_u16_pairs(deltas)) table.push_back(w);
  table.insert(table.end(), values.begin(), values.end());
  // The count checked here is the one template_patch_storage_words_range gives, which
  // patch_table_words also sums.
  if (table.size() != words) {
    broken_invariant("internal error: static template patch table differs from its reserved storage");
  }
  return table;
}

// For each plan: the shared words, then the first record split at record_split into a lower and an
// upper part, each at its own address, then the patch tables of lists 1 onwards, one per patch
// range. Shared and record pieces join the previous piece when contiguous; patch tables always
// start a new piece.
Result<std::vector<StoragePiece>, DynError> template_storage_pieces(std::span<const sc::StaticTemplatePlan> templates,
                                                                    const sc::SymbolMap& symbols) {
  std::vector<StoragePiece> pieces;
  for (const sc::StaticTemplatePlan& plan : templates) {
    const std::size_t length = plan.record_length();
    const std::size_t split = plan.record_split;
    if (!plan.shared_words.empty()) {
      IPU_TRY_VOID(append_joined(pieces, plan.shared_table_address, IPU_TRY(resolved_bytes(plan, plan.shared_words, symbols))));
    }
    // Only the first record is stored whole; later lists are stored as patch tables.
    const std::span<const sc::StaticTemplateRecordWord> record = plan.records.at(0);
    if (split > 0) {
      IPU_TRY_VOID(append_joined(pieces, plan.lower_record_addresses.at(0),
                                 IPU_TRY(resolved_bytes(plan, record.first(split), symbols))));
    }
    if (length != split) {
      IPU_TRY_VOID(append_joined(pieces, plan.upper_record_addresses.at(0),
                                 IPU_TRY(resolved_bytes(plan, record.subspan(split), symbols))));
    }
    const auto ranges = sc::template_patch_ranges(static_cast<std::uint32_t>(length), plan.record_split);
    for (std::size_t e = 1; e < plan.patches.size(); ++e) {
      if (plan.patches[e].empty()) continue;
      for (std::size_t k = 0; k < ranges.size(); ++k) {
        // Ranges 0 and 1 take offsets from the record start, the others from record_split.
        const std::uint32_t block_start = k < 2 ? 0 : plan.record_split;
        const std::vector<std::uint32_t> table =
            IPU_TRY(template_patch_table(plan, e, ranges[k].start, ranges[k].end, block_start, symbols));
        if (table.empty()) continue;
        pieces.push_back({plan.patch_storage_addresses.at(e)[k], little_endian_bytes(table)});
      }
    }
  }
  return pieces;
}

// The sum of the shared words, one record and the patch tables of lists 1 onwards over all plans,
// times 4.
std::uint64_t template_record_bytes(std::span<const sc::StaticTemplatePlan> templates) {
  std::uint64_t words = 0;
  for (const sc::StaticTemplatePlan& plan : templates) {
    words += plan.shared_words.size() + plan.record_length() + patch_table_words(plan);
  }
  return 4 * words;
}

}  // namespace ipu::runtime::packaging
