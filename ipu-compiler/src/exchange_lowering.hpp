// Exchange lowering one phase at a time: the per-tile program lowering takes
// each exchange phase's programs as it reaches the phase and drops the rest of
// the phase's lowering (its groups and rows) before the next one, instead of
// holding every phase's lowering at once.
#pragma once

#include <cstdint>
#include <memory>

#include "ipu/compiler/allocation_index.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler::detail {

class ExchangePhaseLowering {
 public:
  // "exchange topology has too few tiles" when the topology is shorter than
  // the schedule's tile count. The parts, topology and index must outlive
  // the lowering.
  static Result<ExchangePhaseLowering, CompileError> start(const ScheduleParts& schedule,
                                                           const exchange::Topology& topology,
                                                           const AllocationIndex& index);

  ExchangePhaseLowering(ExchangePhaseLowering&&) noexcept;
  ExchangePhaseLowering& operator=(ExchangePhaseLowering&&) noexcept;
  ~ExchangePhaseLowering();

  // The lowering of exchange phase p. Phases are asked for in increasing
  // order; the staged-copy lifetimes advance through every phase up to p.
  Result<LoweredExchangePhase, CompileError> lower(std::uint64_t p);

  // Advances the lifetimes through the remaining phases, then logs "lowered
  // exchange schedule" with the phases lowered and their launches.
  Result<void, CompileError> finish();

 private:
  struct State;
  explicit ExchangePhaseLowering(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ipu::compiler::detail
