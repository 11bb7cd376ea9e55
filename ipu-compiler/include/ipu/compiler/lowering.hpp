// Lowering of a finished schedule: every exchange phase becomes one
// cycle-exact epoch of per-tile exchange programs, and every tile gets one
// program of steps (its exchange programs, its kernel calls with resolved
// addresses, or idle steps).
//
// The lowered word lists are immutable once made and shared between steps
// through atomically counted references, so the programs may be read from
// several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu/compiler/allocation_index.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/exchange/tile_programs.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

// One transfer group after encoding: one source, its receivers ascending.
struct LoweredExchangeGroup {
  std::vector<std::uint16_t> destinations;
  std::vector<exchange::Row> receiver_rows;  // receive address written in
  TensorId tensor = 0;
  std::uint32_t bytes = 0;  // per receiver
  exchange::Row sender_row{};  // source address written into its first send word
  std::uint16_t source = 0;

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// One timed exchange of a phase.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // emission order
  // The finished program of every tile that sends or receives, by tile.
  std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
  std::uint64_t horizon = 0;  // cycles every program lasts
  std::uint64_t words = 0;    // payload words, a multicast counted once
  std::uint32_t launches = 1;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

// The lowering of one exchange phase: one epoch, or none without transfers.
struct LoweredExchangePhase {
  std::vector<LoweredExchangeEpoch> epochs;
  std::uint64_t phase = 0;
  std::uint64_t horizon = 0;
  std::uint64_t words = 0;
  std::uint32_t launches = 0;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// Checks one exchange phase's transfers: distinct endpoints and non-zero
// sizes, aligned and non-overflowing explicit staging addresses, at most one
// transfer of a tensor to a tile, and no two overlapping explicit staging
// regions on one tile.
Result<void, CompileError> validate_transfers(std::span<const ExchangeTransfer> transfers);

// Lowers every exchange phase of `schedule` (in phase order; compute phases
// have no entry). `index` must be built over the schedule's allocations.
Result<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(const Schedule& schedule,
                                                                                    const exchange::Topology& topology,
                                                                                    const AllocationIndex& index);

// Immutable exchange words shared between steps.
using SharedWords = std::shared_ptr<const std::vector<std::uint32_t>>;

// A kernel command with every address resolved. The command's tile is the
// program's.
struct LoweredComputeCommand {
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> input_addresses;  // one per input
  std::vector<std::uint32_t> args;
  SpecializationKey key;
  std::uint32_t alignment = 0;
  std::uint8_t worker_count = 0;
  std::uint64_t operation_id = 0;
  std::uint64_t phase = 0;
  TensorId output = 0;
  std::map<std::string, std::string> metadata;
  std::uint32_t output_address = 0;

  bool operator==(const LoweredComputeCommand&) const = default;
};

// A tile's part in one exchange epoch.
struct ExchangeStep {
  std::uint64_t phase = 0;
  std::uint64_t epoch = 0;
  SharedWords words;

  // Equal words, whether shared or not.
  bool operator==(const ExchangeStep& o) const {
    return phase == o.phase && epoch == o.epoch && (words == o.words || (words && o.words && *words == *o.words));
  }
};

// One kernel call; the command lives apart so every step stays small.
struct ComputeStep {
  std::unique_ptr<const LoweredComputeCommand> command;

  bool operator==(const ComputeStep& o) const {
    return command == o.command || (command && o.command && *command == *o.command);
  }
};

// A compute phase in which the tile runs no command.
struct IdleStep {
  std::uint64_t operation_id = 0;
  std::uint64_t phase = 0;

  bool operator==(const IdleStep&) const = default;
};

using LoweredTileStep = std::variant<ExchangeStep, ComputeStep, IdleStep>;

struct LoweredTileProgram {
  std::vector<LoweredTileStep> steps;  // execution order
  std::uint16_t tile = 0;

  bool operator==(const LoweredTileProgram&) const = default;
};

// The program a tile runs in an epoch where it neither sends nor receives.
// Its first word (0x40C00000) tells it apart from a real exchange program.
inline constexpr std::uint32_t kIdleExchangeWord = 0x40C00000;

// What a lowered compute command keeps of the schedule's command.
enum class LoweredCommandDetail : std::uint8_t {
  Full,  // every field
  // Only what tile code generation reads: the input and output addresses,
  // the arguments, the kernel name and the phase; the other fields stay
  // empty. Packaging lowers so: at full size the commands are most of the
  // programs' memory.
  CodeGeneration,
};

// One program per tile 0..tiles-1, in tile order. Every tile gets the same
// number of exchange steps. Commands keep every field.
Result<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(const Schedule& schedule,
                                                                          const exchange::Topology& topology);

// The same over a schedule's parts, keeping what `kept` says of each command.
Result<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(const ScheduleParts& schedule,
                                                                          const exchange::Topology& topology,
                                                                          LoweredCommandDetail kept);

}  // namespace ipu::compiler
