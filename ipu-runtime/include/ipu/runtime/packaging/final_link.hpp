// The final link of every tile into the executable memory left free around
// its program, static data and template storage; the proof that no tensor
// overlaps any part of a tile's static runtime; and the tile that holds the
// runtime-completion word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/runtime/packaging/program_sizing.hpp"
#include "ipu/runtime/packaging/static_data.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// The free 16 KiB granules of [0x4C018, 0x80000) around the tile's
// allocations, plan region, placed static data, template storage and its
// program [program_base, program_base + program_length). "generated program
// address overflow" when the program would end past 32 bits.
Result<AddressIntervals, DynError> final_executable_regions(std::span<const AddressInterval> tile_intervals,
                                                            std::uint32_t plan_end,
                                                            std::span<const AddressInterval> placed_ranges,
                                                            std::span<const AddressInterval> template_storage,
                                                            std::uint32_t program_base, std::uint32_t program_length);

// The distinct final images and each tile's.
struct FinalLinks {
  std::vector<elf::LinkedImage> images;
  std::vector<std::size_t> of_tile;
};

// One link per distinct (regions, root list), in the order of the first tile
// that has each, based at the start of the first region. "tile has no
// executable region" for a tile without free executable memory; a link
// error is returned boxed.
Result<FinalLinks, DynError> link_final_images(const elf::LinkInputs& inputs, std::span<const AddressIntervals> regions,
                                               const LinkRoots& roots);

// With info events on, the breakdown of the longest generated program (the
// later tile on ties): "largest generated tile program breakdown", or
// "largest generated tile program uses static templates" for a tile with
// templates. `program_lengths[i]` and `image_bytes[i]` are tile i's.
void report_largest_program(std::span<const compiler::LoweredTileProgram> programs,
                            std::span<const TileExchangePlans> exchanges,
                            std::span<const std::uint32_t> program_lengths, std::span<const std::uint64_t> image_bytes,
                            std::span<const PlacedStaticData> placed);

// What one tile's static runtime occupies.
struct StaticRuntimeLayout {
  std::span<const elf::ImageSpan> image_spans;
  AddressInterval program;  // [program base, program base + length)
  std::uint32_t plan_end = 0;
  std::span<const AddressInterval> placed_ranges;
  std::span<const AddressInterval> template_storage;
};

// The parts of one tile's static runtime, for overlap queries.
class StaticRuntimeRanges {
 public:
  explicit StaticRuntimeRanges(const StaticRuntimeLayout& layout);

  // The lowest part that [start, end) overlaps, or nothing. The plan region
  // [0x58000, plan_end) counts when end > 0x58000 and start < plan_end, so a
  // range across 0x58000 overlaps it even when the region is empty.
  std::optional<AddressInterval> overlap(std::uint32_t start, std::uint32_t end) const;

 private:
  std::vector<AddressInterval> by_start_;   // non-empty parts, by start
  std::vector<std::uint32_t> furthest_;     // running maximum of their ends
  std::uint32_t plan_end_ = 0;
};

// No allocation of `tile` may overlap its static runtime: "static runtime
// 0x{}..0x{} overlaps tensor {} on tile {} at 0x{}..0x{}" names the part
// that overlapped. Allocations of 0 bytes occupy nothing and are skipped.
Result<void, DynError> check_tile_runtime_ranges(std::span<const compiler::Allocation> allocations,
                                                 std::span<const std::uint32_t> on_tile,
                                                 const StaticRuntimeRanges& ranges);

// The check for every allocation of the schedule, on the pool: each is
// checked against the static runtime of the program that runs its tile
// (`layouts[i]` is program i's); a tile without a program has none.
Result<void, DynError> check_runtime_ranges(std::span<const compiler::Allocation> allocations,
                                            std::span<const compiler::LoweredTileProgram> programs,
                                            std::span<const StaticRuntimeLayout> layouts);

// The tile holding the runtime-completion word.
struct CompletionTile {
  std::size_t position = 0;  // of its program
  std::uint16_t logical = 0;
  std::uint32_t physical = 0;
  std::uint32_t address = 0;  // its runtime state base

  bool operator==(const CompletionTile&) const = default;
};

// The first slice of the diagnostic bindings names the physical tile (else
// the first program's tile does: "static graph has no tile for diagnostic
// completion" when there is none in the topology); the first program on that
// physical tile is the completion tile ("diagnostic completion tile is
// outside the schedule" when none), and its runtime state base
// (`completion_addresses[position]`) the completion address.
Result<CompletionTile, DynError> completion_tile(std::span<const package::Binding> diagnostic_bindings,
                                                 std::span<const compiler::LoweredTileProgram> programs,
                                                 const exchange::Topology& topology,
                                                 std::span<const std::uint32_t> completion_addresses);

}  // namespace ipu::runtime::packaging
