// Host phases on the tiles: every host transfer of the static host layout is
// one host phase that all tiles run in lockstep. The tile that owns the data
// (the transfer's physical tile c), the tile that requests the transfer from
// the host (c & 0x3D) and every other tile each run a small program of their
// own in that phase. This file builds those programs and their host-packet
// descriptor words, lays them out per tile after its exchange plans (with
// deduplication and run tables), hands the program emitter the tile's host
// phases as runs, and writes the plans into the tile's static data.
//
// A package has about 1e5 host phases (the so400m constants alone), while a
// tile takes part only in the phases of the chunks it owns or requests: the
// plans store the active phases only, and an idle phase is implied by its
// absence (it runs the tile's one idle program). Per phase, the plans mean
// exactly what a list with one entry per phase would.
//
// How the packaging driver uses this file:
//   1. `HostPhases::index(layout)` once on the calling thread.
//   2. `build_tile_host_plans(logical tile, topology, exchange plan end,
//      phases)` for every tile on the pool (pure; tile order is the
//      driver's).
//   3. `host_phase_lists(plans, phases)` for each `emit` of the tile.
//   4. `relocate_host_plans(plans, placed)` once the objects are placed;
//      the driver then sets `start` and `end` from its placed ranges.
//   5. `write_static_host_plans(plans, phases, buffers)` during assembly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/host_layout.hpp"
#include "ipu/runtime/packaging/placement.hpp"
#include "ipu/runtime/packaging/region_images.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

namespace host_plans {

// Host packet words: the request descriptor at 0x50000, the target's at
// 0x50008, the tile-to-host completion descriptor at 0x50160.
inline constexpr std::uint32_t kRequestPacket = 0x50000;
inline constexpr std::uint32_t kTargetPacket = 0x50008;
inline constexpr std::uint32_t kCompletionWindow = 0x50160;
// Only tiles below 4096 can be named in a host packet.
inline constexpr std::uint32_t kHostPacketTiles = 4096;
// The requesting tile of a transfer on physical tile c is c & 0x3D.
inline constexpr std::uint32_t kRequesterMask = 0x3D;
// The program of a tile that takes no part in a host phase.
inline constexpr std::uint32_t kIdleProgram[] = {0x40C00001, 0x41800001, 0x43A00000};
// Host plans start on a 64-byte boundary after the exchange plans.
inline constexpr std::uint32_t kPlanAlignment = 64;
// One run-table entry: staged source, packed counts, descriptor address.
inline constexpr std::uint32_t kRunEntryBytes = 12;

}  // namespace host_plans

// Where a tile's descriptor words for one host phase are.
struct HostPacketCopy {
  std::uint32_t present = 0;             // 1 when present
  std::uint32_t descriptor_address = 0;  // provisional until relocated
  // 0x50008 when the tile owns the transfer and another tile requests it,
  // else 0x50000.
  std::uint32_t window = 0;
  std::uint32_t word_count = 0;  // descriptor words

  bool operator==(const HostPacketCopy&) const = default;
};

// One tile's program for one host phase and the descriptor words it needs
// (none on a tile that takes no part).
struct HostPhaseInstructions {
  std::vector<std::uint32_t> words;
  std::optional<std::vector<std::uint32_t>> descriptors;

  bool operator==(const HostPhaseInstructions&) const = default;
};

// Whether physical tile `tile` takes part in the transfer's host phase: the
// transfer's tile c is below 4096 and `tile` is c or c & 0x3D.
bool takes_part(std::uint16_t tile, const HostTransfer& transfer) noexcept;

// The program of physical tile `tile` in the transfer's host phase. Errors
// of the host program assemblers are returned as they are.
Result<HostPhaseInstructions, DynError> host_phase_instructions(std::uint16_t tile, const HostTransfer& transfer);

// The three groups of the host phase list.
enum class HostSegment : std::uint8_t { Resident = 0, Input = 1, Output = 2 };

// The host phases of a layout in order (resident, then input, then output
// transfers) and, per physical tile, the phases it takes part in.
class HostPhases {
 public:
  HostPhases() = default;

  // Fails with the integer-conversion error beyond 2^32 - 1 phases.
  static Result<HostPhases, DynError> index(const StaticHostLayout& layout);

  std::span<const HostTransfer> transfers() const noexcept { return transfers_; }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(transfers_.size()); }
  // The phases [first, second) of a segment.
  std::pair<std::uint32_t, std::uint32_t> segment(HostSegment segment) const noexcept;
  // The phases `physical_tile` takes part in, ascending.
  std::span<const std::uint32_t> active_on(std::uint16_t physical_tile) const noexcept;

 private:
  std::vector<HostTransfer> transfers_;
  std::uint32_t resident_end_ = 0;
  std::uint32_t input_end_ = 0;
  std::vector<std::uint32_t> offsets_;  // per physical tile below 4096, into `active_`
  std::vector<std::uint32_t> active_;
};

// A host phase the tile takes part in.
struct ActiveHostPhase {
  std::uint32_t phase = 0;            // index in the layout's phase list
  std::uint32_t program_address = 0;  // the phase's program on this tile
  HostPacketCopy packet_copy;         // always present for an active phase
  // Present on the first phase of every run: the run's table address.
  std::optional<std::uint32_t> run_table;

  bool operator==(const ActiveHostPhase&) const = default;
};

// One tile's host plans. Addresses are provisional until the driver places
// the objects and relocates them (`relocate_host_plans`).
struct TileHostPlans {
  // The idle program [start, start + 12) first (when the layout has host
  // phases), then every newly placed phase program: executable memory.
  std::vector<AddressInterval> program_ranges;
  // Empty here; the driver appends the runtime state block.
  std::vector<AddressInterval> state_ranges;
  // Every placed block of descriptor words and every run table.
  std::vector<AddressInterval> data_ranges;
  std::uint32_t idle_program = 0;       // the program of every idle phase
  std::vector<ActiveHostPhase> active;  // ascending phase
  std::uint32_t phase_count = 0;        // host phases of the layout the plans were built for
  std::uint32_t start = 0;              // round_up(exchange plan end, 64)
  std::uint32_t end = 0;                // first byte after the plans; the exchange plan end without host phases
  std::uint16_t physical_tile = 0;

  bool operator==(const TileHostPlans&) const = default;

  // The per-phase view, for phase < phase_count: the program address (the
  // idle program on an idle phase), the packet copy (absent on an idle
  // phase) and the run table.
  std::uint32_t program_address(std::uint32_t phase) const noexcept;
  HostPacketCopy packet_copy(std::uint32_t phase) const noexcept;
  std::optional<std::uint32_t> run_table(std::uint32_t phase) const noexcept;
};

// The per-tile host-plan step: places the tile's phase programs and
// descriptor words (each distinct content once) and run tables from
// round_up(exchange_plan_end, 64) on. A logical tile outside the topology
// fails with the exchange `Tile` error.
Result<TileHostPlans, DynError> build_tile_host_plans(std::uint16_t logical_tile, const exchange::Topology& topology,
                                                      std::uint32_t exchange_plan_end, const HostPhases& phases);

// The host phase calls of one segment as run records: one per run of idle
// phases (the idle program, no table) and one per host run (its program, its
// run table, `count` its length). Fails when the plans do not cover exactly
// the layout's phases and the tile's active ones.
Result<std::vector<HostPhaseCall>, DynError> host_phase_calls(const TileHostPlans& plans, const HostPhases& phases,
                                                              HostSegment segment);

// The three segments' calls: prologue (resident), per-invocation (input),
// epilogue (output).
Result<HostPhaseLists, DynError> host_phase_lists(const TileHostPlans& plans, const HostPhases& phases);

// Rewrites every provisional address the plans hand out (the idle program,
// each active phase's program, descriptor words and run table) through
// `placed`, a callable (u32 provisional address) -> Result<u32, DynError>.
template <class Placed>
Result<void, DynError> relocate_host_plans(TileHostPlans& plans, Placed&& placed) {
  if (plans.phase_count > 0) plans.idle_program = IPU_TRY(placed(plans.idle_program));
  for (ActiveHostPhase& a : plans.active) {
    a.program_address = IPU_TRY(placed(a.program_address));
    if (a.packet_copy.present != 0) a.packet_copy.descriptor_address = IPU_TRY(placed(a.packet_copy.descriptor_address));
    if (a.run_table) a.run_table = IPU_TRY(placed(*a.run_table));
  }
  return {};
}

// Writes the tile's host programs (the idle program once), descriptor words
// and run tables into `regions` (the tile's placed static data buffers).
// Fails when the plans do not cover the layout's phases, or with the texts
// of a plan that no longer matches its layout.
Result<void, DynError> write_static_host_plans(const TileHostPlans& plans, const HostPhases& phases,
                                               std::span<RegionBuffer> regions);

}  // namespace ipu::runtime
