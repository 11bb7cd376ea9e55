// Each tile's runtime state block and host-plan objects get their final
// addresses once its executables have a measured place: the host phase
// programs in executable memory (also in the slack behind the program), the
// runtime state block outside the interleaved element, the descriptor
// blocks and run tables anywhere free. The host plans are rewritten to the
// placed addresses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/runtime/packaging/transient_relocation.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// The per-tile block the static runtime keeps its state in: its address is
// the tile's completion word, its worker data starts 0xE0 bytes in.
inline constexpr std::uint32_t kRuntimeStateBytes = 0x6E0;
inline constexpr std::uint32_t kWorkerStateOffset = 0xE0;

// One tile's placed static objects.
struct PlacedStaticData {
  // The placed host phase programs, runtime state block, descriptor blocks
  // and run tables, sorted by (start, end).
  AddressIntervals placed_ranges;
  // The runtime state block: also the tile's completion address.
  std::uint32_t runtime_state_base = 0;
};

// Places one tile's objects and relocates its host plans (their `start` and
// `end` become the lowest and highest placed addresses). Errors: "static
// host runtime address overflow", "generated program tail overflow", the
// packers' texts, "missing relocation for static object 0x{}".
Result<PlacedStaticData, DynError> place_static_data_for_tile(TileHostPlans& plans,
                                                              std::span<const AddressInterval> tile_intervals,
                                                              std::uint16_t tile, std::uint32_t plan_end,
                                                              std::uint32_t program_size,
                                                              const ExecutablePlacement& placement);

// Every tile's objects (on the pool), then the info event "packed segmented
// host runtime" for logical tile 0 and the debug event "packed host exchange
// plans".
Result<std::vector<PlacedStaticData>, DynError> place_static_data(std::span<TileHostPlans> plans,
                                                                  std::span<const compiler::LoweredTileProgram> programs,
                                                                  std::span<const AddressIntervals> tile_intervals,
                                                                  std::span<const TileExchangePlans> exchanges,
                                                                  std::span<const std::uint32_t> program_sizes,
                                                                  std::span<const ExecutablePlacement> placements);

}  // namespace ipu::runtime::packaging
