// The affine LayerNorm of A16 row shards into new row shards, plain or fused
// with a residual add. The scale and bias rows live on one parameter tile and
// are sent to the exchange window of every other tile that normalises rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../internal.hpp"
#include "../schedule_index.hpp"
#include "common.hpp"
#include "ipu/compiler/rowwise.hpp"

namespace ipu::compiler {
namespace {

constexpr std::uint32_t kLargestEpsilon = 0xFFFFF;

CompileError incompatible() {
  return CompileError::graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
}

}  // namespace

// Converts epsilon to fixed point with 30 fractional bits (1073741824 is 2^30), rounding to
// nearest. For example, 1e-5 becomes 10737.
std::uint32_t layer_norm_fixed_point_epsilon(float epsilon) {
  const float scaled = std::round(epsilon * 1073741824.0F);
  if (!(scaled > 0.0F)) return 0;  // negative, zero or NaN
  // 4294967040 is the largest float below 2^32; anything above it saturates to the largest 32-bit
  // value instead of being cast out of range.
  if (scaled > 4294967040.0F) return 0xFFFFFFFFU;
  return static_cast<std::uint32_t>(scaled);
}

Result<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy) {
  return append_affine_layer_norm_f16_impl(schedule, input, std::nullopt, config, policy);
}

// Every input shard must have a residual shard with the same tile, row start, rows and columns,
// and both lists must have the same length. The shared body then pairs them by tile and rows.
Result<AppendedAffineLayerNorm, CompileError> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, std::span<const RowShardPlacement> residual,
    const AffineLayerNormConfig& config, const MemoryPolicy& policy) {
  bool matching = !input.empty() && input.size() == residual.size();
  for (const auto& shard : input) {
    if (!matching) break;
    matching = std::any_of(residual.begin(), residual.end(), [&shard](const RowShardPlacement& r) {
      return r.tile == shard.tile && r.row_start == shard.row_start && r.rows == shard.rows &&
             r.columns == shard.columns;
    });
  }
  if (!matching) return unexpected(CompileError::graph("fused residual LayerNorm requires matching colocated row shards"));
  return append_affine_layer_norm_f16_impl(schedule, input, residual, config, policy);
}

// Validates the shards, window and epsilon, then places scale and bias rows once on one input
// tile. It sends them to each other normalising tile in one exchange phase, then runs one
// LayerNorm kernel per input shard in the compute phase after it. Outputs are new row shards on
// the same tiles.
Result<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> residual, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy) {
  IPU_TRY_VOID(policy.validate());
  if (input.empty()) return unexpected(incompatible());
  const std::uint16_t columns = input.front().columns;
  if (columns == 0 || columns % 16 != 0) return unexpected(incompatible());
  for (const auto& shard : input) {
    if (shard.columns != columns || shard.tile >= schedule.tiles || shard.address % 8 != 0) {
      return unexpected(incompatible());
    }
  }
  // config.window_start and config.window_end are only checked here; the parameter transfers use
  // kExchangeWindowStart.
  if (config.window_start % 8 != 0 || config.window_start >= config.window_end || !std::isfinite(config.epsilon)) {
    return unexpected(incompatible());
  }
  const std::uint32_t epsilon = layer_norm_fixed_point_epsilon(config.epsilon);
  // Epsilons that round to zero or exceed kLargestEpsilon in fixed point are rejected; 1e-5,
  // giving 10737, passes.
  if (epsilon < 1 || epsilon > kLargestEpsilon) return unexpected(incompatible());

  // The parameters go to the input tile with the least resident data.
  const std::uint64_t p = schedule.phases.size();
  // Seeded with the input tiles only, so the parameter tile is always one that normalises a shard;
  // duplicate tiles collapse to one entry.
  std::map<std::uint16_t, std::uint64_t> resident_load;
  for (const auto& shard : input) resident_load.emplace(shard.tile, 0);
  // The bytes of every allocation (end above 0) that starts by phase p at an
  // address in a resident arena.
  detail::add_arena_bytes(schedule, p, policy.resident, resident_load);
  // The map is ordered by tile and the comparison is strict, so a tie in load goes to the lowest
  // tile number.
  std::uint16_t parameter_tile = resident_load.begin()->first;
  for (const auto& [tile, load] : resident_load) {
    if (load < resident_load.at(parameter_tile)) parameter_tile = tile;
  }
  const std::uint32_t row_bytes = 2U * columns;
  // One region of two rows holds scale, then bias at + row_bytes. It is looked up from phase 0
  // because both allocations below live from phase 0 with an open end.
  const std::uint32_t parameter_address = IPU_TRY(
      detail::find_free_region_in_arenas_from_phase(schedule, parameter_tile, 2U * row_bytes, 0, policy.resident, 8));

  const TensorId scale = detail::next_free_tensor_id(schedule);
  const TensorId bias = scale + 1;
  AppendedAffineLayerNorm result;
  result.affine_shards = {RowShardPlacement{scale, parameter_address, parameter_tile, 0, 1, columns},
                          RowShardPlacement{bias, parameter_address + row_bytes, parameter_tile, 1, 1, columns}};
  schedule.allocations.push_back(
      Allocation{AllocationKind::home(), scale, 0, kOpenEnd, parameter_address, row_bytes, parameter_tile});
  schedule.allocations.push_back(
      Allocation{AllocationKind::home(), bias, 0, kOpenEnd, parameter_address + row_bytes, row_bytes, parameter_tile});

  const auto [lo, hi] = detail::arena_span(policy.transient);
  // Outputs are placed in the transient arenas, with occupancy taken from p + 1, the compute phase
  // pushed at the end.
  TileIntervals occupied = occupied_intervals_from_phase(schedule, p + 1, lo, hi);
  TensorId next = bias + 1;
  std::vector<ExchangeTransfer> transfers;
  std::vector<KernelCommand> commands;
  std::set<std::uint16_t> supplied;  // tiles that already receive the parameters
  for (const auto& shard : input) {
    const RowShardPlacement* added = nullptr;
    if (residual) {
      for (const auto& candidate : *residual) {
        // Columns are not compared here; the fused wrapper has already required equal columns.
        if (candidate.tile == shard.tile && candidate.row_start == shard.row_start && candidate.rows == shard.rows) {
          added = &candidate;
          break;
        }
      }
    }
    const std::uint32_t bytes = std::uint32_t{shard.rows} * columns * 2U;
    const std::uint32_t address = IPU_TRY(allocate_from_occupied_arenas(occupied[shard.tile], bytes, policy.transient, 8));
    // One copy of the parameters per receiving tile, even when it normalises
    // several shards.
    if (shard.tile != parameter_tile && supplied.insert(shard.tile).second) {
      // Scale lands at the window start and bias right after it, mirroring their adjacent layout
      // on the parameter tile. The kernel inputs list only scale.
      transfers.push_back(ExchangeTransfer{kExchangeWindowStart, scale, row_bytes, parameter_tile, shard.tile});
      transfers.push_back(ExchangeTransfer{kExchangeWindowStart + row_bytes, bias, row_bytes, parameter_tile, shard.tile});
    }
    const TensorId output = next++;
    result.output_shards.push_back(RowShardPlacement{output, address, shard.tile, shard.row_start, shard.rows, columns});
    schedule.allocations.push_back(Allocation{AllocationKind::home(), output, p + 1, kOpenEnd, address, bytes, shard.tile});
    KernelCommand command;
    if (added != nullptr) {
      command.inputs = {shard.tensor, added->tensor, scale};
      command.key = SpecializationKey{{shard.rows, columns}, "add_layer_norm_affine_f16", "add-and-normalize"};
    } else {
      command.inputs = {shard.tensor, scale};
      command.key = SpecializationKey{{shard.rows, columns}, "layer_norm_affine_f16", "normalize"};
    }
    // Every kernel gets the shard's rows, the shared column count and the fixed-point epsilon.
    command.args = {shard.rows, columns, epsilon};
    command.alignment = 8;
    command.worker_count = 6;
    command.output = output;
    command.metadata = {{"label", added != nullptr ? "fused residual add and LayerNorm" : "affine LayerNorm"},
                        {"row_start", fmt::to_string(shard.row_start)},
                        {"rows", fmt::to_string(shard.rows)},
                        {"columns", fmt::to_string(columns)}};
    command.tile = shard.tile;
    commands.push_back(std::move(command));
  }
  // Exchange goes at index p and compute at p + 1, consistent with outputs allocated from p + 1.
  detail::push_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  return result;
}

}  // namespace ipu::compiler
