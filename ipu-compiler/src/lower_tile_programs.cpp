// Per-tile program lowering: walks the schedule's phases and gives every tile
// its exchange program for each epoch (a shared idle program when it takes no
// part), its kernel calls with resolved addresses, or an idle step.
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "exchange_lowering.hpp"
#include "internal.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/support/log.hpp"

namespace ipu::compiler {
namespace {

using detail::TensorTile;

constexpr const char* kTarget = "ipu_compiler";

SharedWords idle_exchange_program() {
  return std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{kIdleExchangeWord, 0x41800001, exchange::kReturnWord, 0, 0, 0, 0, 0, 0});
}

// One compute phase's commands, resolved, onto the tiles' programs.
Result<void, CompileError> lower_compute_phase(const ComputePhase& compute, std::uint64_t p,
                                               const AllocationIndex& index,
                                               const absl::flat_hash_map<TensorTile, std::uint32_t>& staged_inputs,
                                               LoweredCommandDetail kept, std::vector<char>& busy,
                                               std::vector<LoweredTileProgram>& programs) {
  const auto tiles = static_cast<std::uint16_t>(programs.size());
  std::fill(busy.begin(), busy.end(), 0);
  for (const KernelCommand& c : compute.commands) {
    if (c.tile >= tiles) {
      return unexpected(
          CompileError::graph(fmt::format("compute command tile {} exceeds tile count {}", c.tile, tiles)));
    }
    busy[c.tile] = 1;
    auto command = std::make_unique<LoweredComputeCommand>();
    command->output_address = IPU_TRY(index.home_address(c.output, c.tile));
    command->input_addresses.reserve(c.inputs.size());
    for (const TensorId input : c.inputs) {
      if (const auto it = staged_inputs.find(TensorTile{input, c.tile}); it != staged_inputs.end()) {
        command->input_addresses.push_back(it->second);
      } else {
        command->input_addresses.push_back(IPU_TRY(index.compute_input_address(input, c.tile, p)));
      }
    }
    command->args = c.args;
    command->phase = p;
    if (kept == LoweredCommandDetail::Full) {
      command->inputs = c.inputs;
      command->key = c.key;
      command->alignment = c.alignment;
      command->worker_count = c.worker_count;
      command->operation_id = compute.operation_id;
      command->output = c.output;
      command->metadata = c.metadata;
    } else {
      command->key.kernel = c.key.kernel;
    }
    programs[c.tile].steps.emplace_back(ComputeStep{std::move(command)});
  }
  for (std::uint16_t t = 0; t < tiles; ++t) {
    if (!busy[t]) programs[t].steps.emplace_back(IdleStep{compute.operation_id, p});
  }
  return {};
}

}  // namespace

Result<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(const Schedule& schedule,
                                                                          const exchange::Topology& topology) {
  return lower_tile_programs(schedule.parts(), topology, LoweredCommandDetail::Full);
}

Result<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(const ScheduleParts& schedule,
                                                                          const exchange::Topology& topology,
                                                                          LoweredCommandDetail kept) {
  const AllocationIndex index(schedule.allocations);
  auto exchanges = IPU_TRY(detail::ExchangePhaseLowering::start(schedule, topology, index));

  const SharedWords idle = idle_exchange_program();
  const std::uint16_t tiles = schedule.tiles;
  std::vector<LoweredTileProgram> programs(tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    programs[t].tile = t;
    programs[t].steps.reserve(schedule.phases.size());
  }

  // Explicit staging addresses of the exchange phase just before a compute
  // phase: they take precedence over every allocation.
  absl::flat_hash_map<TensorTile, std::uint32_t> staged_inputs;
  std::vector<char> busy(tiles);
  // Each exchange phase is lowered when it is reached and only its programs
  // are kept. A failure to lower an exchange phase outranks every other
  // failure, as if all exchange phases were lowered first: after another
  // failure the remaining exchange phases are still lowered, for their
  // failures only.
  std::optional<CompileError> late_failure;

  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    if (const ExchangePhase* ex = phase.exchange()) {
      LoweredExchangePhase entry = IPU_TRY(exchanges.lower(p));
      if (late_failure) continue;
      staged_inputs.clear();
      for (const ExchangeTransfer& t : ex->transfers) {
        if (t.staging) staged_inputs.insert_or_assign(TensorTile{t.tensor, t.destination}, *t.staging);
      }
      for (std::uint64_t e = 0; e < entry.epochs.size(); ++e) {
        // Programs are moved into shared lists; tiles without one share the idle list.
        auto own = entry.epochs[e].programs.begin();
        const auto own_end = entry.epochs[e].programs.end();
        for (std::uint16_t t = 0; t < tiles; ++t) {
          SharedWords words = idle;
          if (own != own_end && own->first == t) {
            own->second.shrink_to_fit();
            words = std::make_shared<const std::vector<std::uint32_t>>(std::move(own->second));
            ++own;
          }
          programs[t].steps.emplace_back(ExchangeStep{p, e, std::move(words)});
        }
        // A transfer may name a tile the topology has but the schedule does
        // not; its program would be dropped, so that is an error.
        if (own != own_end) {
          late_failure = CompileError::graph(fmt::format("exchange program tile {} exceeds tile count {}", own->first, tiles));
          break;
        }
      }
      continue;
    }
    if (late_failure) continue;
    auto lowered = lower_compute_phase(*phase.compute(), p, index, staged_inputs, kept, busy, programs);
    if (!lowered) late_failure = std::move(lowered).error();
    staged_inputs.clear();
  }
  IPU_TRY_VOID(exchanges.finish());
  if (late_failure) return unexpected(std::move(*late_failure));

  IPU_INFO(kTarget, "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace ipu::compiler
