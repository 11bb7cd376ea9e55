// Static template storage: where each template's record blocks, shared
// table and patch tables live in tile memory, and their contents.
//
// A template's record of instance 0 is stored in two blocks (lower words
// [0, S), upper [S, L)); before each later instance the static runtime's
// `quarn_static_template_patch` applies one patch table per record range
// to turn the previous instance's record into this one's. A patch table is
//   header = (groups << 16) | offset  (offset of the first patched group in
//                                      its block, groups of 32 words),
//   one mask word per group           (bit i: word 32g + i is patched),
//   one code bit per patch, 32 a word (1: a 16-bit delta, 0: a word),
//   the deltas two to a word, then the words,
// all little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/runtime/packaging/transient_relocation.hpp"
#include "ipu/runtime/static_codegen/template_plan.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// The address written for storage of 0 words: nothing is placed.
inline constexpr std::uint32_t kNoStorageAddress = 0x4C000;

// What the largest-record report says of one template plan.
struct TemplateRecordFigures {
  std::uint64_t record_words = 0;            // shared words + every instance's record
  std::uint64_t adjacent_changed_words = 0;  // positions that differ between consecutive records
  std::uint64_t narrow_delta_words = 0;      // of those, value pairs 16 signed bits apart
};
TemplateRecordFigures template_record_figures(const static_codegen::StaticTemplatePlan& plan);

// With info events on, the info event "largest static template record set"
// for the plan with the most record words (the later one on ties).
void report_largest_template_record(std::span<const compiler::LoweredTileProgram> programs,
                                    std::span<const TileExchangePlans> exchanges);

// Places one tile's storage requests, largest first, each first fit as static
// data clear of the tile's allocations, `reserved` (its placed static data and
// executables) and the storage placed before it, and writes the addresses
// into the plans. Returns the placed storage intervals in placement order.
// Errors: "static template record size overflow", the placement error,
// "static template record address overflow".
Result<AddressIntervals, DynError> place_template_storage_for_tile(
    std::vector<static_codegen::StaticTemplatePlan>& templates, std::span<const AddressInterval> tile_intervals,
    std::uint16_t tile, std::uint32_t plan_end, std::span<const AddressInterval> reserved);

// The patch table of patch list `list` of `plan` over its record positions
// [lo, hi), which lie in the block starting at record position
// `block_start`; symbols resolve through `symbols`. Empty when no patch of
// the list lies in the range. Errors: "nonempty static template patch has no
// group span", "static template references missing {}", the conversion
// failure.
Result<std::vector<std::uint32_t>, DynError> template_patch_table(const static_codegen::StaticTemplatePlan& plan,
                                                                 std::size_t list, std::uint32_t lo, std::uint32_t hi,
                                                                 std::uint32_t block_start,
                                                                 const static_codegen::SymbolMap& symbols);

// Bytes at a tile address.
struct StoragePiece {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const StoragePiece&) const = default;
};

// A tile's storage contents with symbols resolved in its final image: per
// plan the shared table, the lower and upper blocks of instance 0's record
// (each joined to the previous piece when it starts where that one ends),
// then a piece per patch table of lists 1 onwards.
Result<std::vector<StoragePiece>, DynError> template_storage_pieces(
    std::span<const static_codegen::StaticTemplatePlan> templates, const static_codegen::SymbolMap& symbols);

// 4 x (shared words + record length + patch table words of lists 1 onwards)
// over the plans: the record bytes the largest-program report names.
std::uint64_t template_record_bytes(std::span<const static_codegen::StaticTemplatePlan> templates);

}  // namespace ipu::runtime::packaging
