// Per-tile plans of a packaging attempt: every tile's exchange plans, the
// static host layout with its host phases, and every tile's host plans. The
// per-tile stages run on the data-parallel pool and are collected in tile
// order; the lowest failing tile's error is the stage's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/packaging/host_layout.hpp"
#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// The target of every packaging event.
inline constexpr std::string_view kLogTarget = "ipu_runtime::packaging";

// The exchange-plan stage for every program. With debug events on, reports
// the smallest and largest plan end ("deduplicated device exchange plans").
Result<std::vector<TileExchangePlans>, DynError> plan_tile_exchanges_for_all(
    std::span<const compiler::LoweredTileProgram> programs, std::span<const StaticTemplateRegion> regions,
    std::size_t launch_count, std::size_t profile_code_count, std::uint32_t invocations);

// The layout of the graph's host transfers and its host phases.
struct HostTransferPlan {
  StaticHostLayout layout;
  HostPhases phases;  // resident, input, then output transfers
};

// Every host transfer's physical tile must be below 0x1000, whether or not
// events are on: the host packet names a tile in 12 bits. The exchange
// `HostPacket` error otherwise. With debug events on, each transfer is
// reported ("planned static host transfer").
Result<void, DynError> check_host_transfer_tiles(std::span<const HostTransfer> transfers);

// The static host layout, its transfer check and its host phases.
Result<HostTransferPlan, DynError> plan_host_transfers(const ExecutableGraph& graph, std::uint32_t invocations);

// The host-plan stage for every program, each from its exchange plan end.
Result<std::vector<TileHostPlans>, DynError> plan_tile_host_plans(std::span<const compiler::LoweredTileProgram> programs,
                                                                  std::span<const TileExchangePlans> exchanges,
                                                                  const exchange::Topology& topology,
                                                                  const HostPhases& phases);

}  // namespace ipu::runtime::packaging
