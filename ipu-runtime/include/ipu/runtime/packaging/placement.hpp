// Tile memory placement for packaging: which parts of one tile's SRAM are
// free for the tile's executables (the generated program, the linked image
// and the host-phase programs) and for its static data, and the packers that
// put objects into those free gaps next to the tensors the schedule placed.
//
// Every function here is pure: it reads its arguments, owns its gap lists
// and results, and may run on any pool thread, one call per tile. Failures
// are `DynError` messages naming the tile and the free space that was left.
//
// An address interval is a pair (start, end) meaning [start, end); it is
// empty when start >= end. It is the same pair the compiler's occupancy lists
// use, so a tile's allocation intervals pass straight in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

using AddressInterval = compiler::OccupiedInterval;
using AddressIntervals = std::vector<AddressInterval>;

namespace placement {

// The loader entry: [0x4C000, 0x4C018), with the 8-byte entry stub at 0x4C010.
inline constexpr AddressInterval kLoaderEntry{0x4C000, 0x4C018};
// Start of a tile's plan region; the region ends at the tile's plan end.
inline constexpr std::uint32_t kPlanRegionStart = 0x58000;
// Executables live below the interleaved element, in 16 KiB granules: the
// granule is the unit the linker's executable regions are handed out in.
inline constexpr std::uint32_t kExecutableWindowEnd = 0x80000;
inline constexpr std::uint32_t kGranule = 0x4000;

// `v` rounded up to a multiple of the power of two `g`, or nothing when that
// passes 2^32 - 1.
std::optional<std::uint32_t> round_up(std::uint32_t v, std::uint32_t g);

// `iv` widened to whole multiples of the power of two `g`; the end saturates
// at the highest multiple of `g`.
AddressInterval widened(AddressInterval iv, std::uint32_t g);

}  // namespace placement

// The free gaps of one tile's address range [start, end) around reserved
// intervals.
struct AddressSpace {
  std::vector<AddressInterval> reserved;  // only non-empty intervals
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  // Appends every non-empty interval, in order.
  void reserve_all(std::span<const AddressInterval> intervals);

  // The gaps in ascending order, every reserved interval first widened to
  // whole granules. Gaps start and end on granule boundaries, except that the
  // last one may end at the unrounded `end`. `granularity` must be a power of
  // two (a broken invariant otherwise).
  std::vector<AddressInterval> free_regions(std::uint32_t granularity) &&;
};

// Best-fit packing of objects known by a provisional interval.
struct PackedObjects {
  std::map<std::uint32_t, std::uint32_t> placements;  // provisional start -> placed address
  std::vector<AddressInterval> occupied;              // placed intervals, sorted and merged
};

struct ExecutablePacking {
  std::vector<AddressInterval> occupied;
  std::map<std::uint32_t, std::uint32_t> placements;
  // The occupied intervals widened to 16 KiB granules, sorted and merged:
  // the granules static data must stay out of.
  std::vector<AddressInterval> executable_regions;
};

// The free 16 KiB-aligned gaps of [0x4C018, 0x80000) around the loader entry,
// the exchange window, the plan region [0x58000, plan_end), the interleaved
// element, the tile's allocation intervals and `extra_reserved`. Every
// interval that touches a granule removes the whole granule.
std::vector<AddressInterval> executable_regions_for_tile(std::span<const AddressInterval> tile_intervals,
                                                         std::uint32_t plan_end,
                                                         std::span<const AddressInterval> extra_reserved);

// First fit of one block of `size` bytes, 4-aligned, in [0x4C000, 0xE8000)
// around the loader entry, the exchange window, the plan region, the tile's
// intervals and `extra_reserved` (the interleaved element is allowed).
Result<std::uint32_t, DynError> data_region_base_for_tile(std::span<const AddressInterval> tile_intervals,
                                                          std::uint16_t tile, std::uint32_t plan_end,
                                                          std::uint32_t size,
                                                          std::span<const AddressInterval> extra_reserved);

// Best fit, largest object first (equal sizes in list order), each object at
// the 8-aligned start of the gap it leaves the least room in (the earlier gap
// on ties). `kind` names the objects in the failure message.
Result<PackedObjects, DynError> pack_objects_in_gaps(std::uint16_t tile, std::span<const AddressInterval> objects,
                                                     std::vector<AddressInterval> gaps, std::string_view kind);

// Best fit of two sizes in whole 16 KiB granules, larger first (the first on
// ties); the two placements come back in request order.
Result<std::array<AddressInterval, 2>, DynError> pack_sized_objects_in_gaps(std::uint16_t tile,
                                                                            std::array<std::uint32_t, 2> sizes,
                                                                            std::vector<AddressInterval> gaps,
                                                                            std::string_view kind);

// Static data objects in [0x4C000, 0xE8000), kept out of the interleaved
// element unless `allow_interleaved`.
Result<PackedObjects, DynError> pack_data_objects_for_tile(std::span<const AddressInterval> tile_intervals,
                                                           std::uint16_t tile, std::uint32_t plan_end,
                                                           std::span<const AddressInterval> objects,
                                                           bool allow_interleaved,
                                                           std::span<const AddressInterval> extra_reserved);

// Objects that must live in executable memory: packed in the executable gaps
// left around `fixed_reserved` (the measured program and image placements),
// with `extra_gap` (the free tail of the program's granules) offered last.
Result<ExecutablePacking, DynError> pack_executable_objects_for_tile(std::span<const AddressInterval> tile_intervals,
                                                                     std::uint16_t tile, std::uint32_t plan_end,
                                                                     std::span<const AddressInterval> objects,
                                                                     std::array<AddressInterval, 2> fixed_reserved,
                                                                     AddressInterval extra_gap);

}  // namespace ipu::runtime
