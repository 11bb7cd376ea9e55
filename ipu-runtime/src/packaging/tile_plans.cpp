// Exchange plans, the host layout and host plans of every tile.
#include "ipu/runtime/packaging/tile_plans.hpp"

#include <algorithm>

#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {
namespace {

// Logs the lowest and highest plan_end among the plans, at debug level only; the early return
// skips the scan when debug logging is off.
void report_plan_ends(std::span<const TileExchangePlans> plans) {
  if (!log::enabled(kLogTarget, log::Level::Debug)) return;
  // With no plans, both bounds report kPlanRegionBase.
  std::uint32_t lowest = kPlanRegionBase, highest = kPlanRegionBase;
  if (!plans.empty()) {
    const auto [lo, hi] = std::minmax_element(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
      return a.plan_end < b.plan_end;
    });
    lowest = lo->plan_end;
    highest = hi->plan_end;
  }
  log::emit(log::Level::Debug, kLogTarget, "deduplicated device exchange plans",
            {{"minimum_plan_end", hex(lowest)}, {"maximum_plan_end", hex(highest)}});
}

// Emits one debug record per transfer; xreq_physical_tile is the physical tile masked with
// host_plans::kRequesterMask.
void report_transfer(std::size_t index, const HostTransfer& t) {
  std::vector<log::Field> fields{{"index", index},
                                 {"direction", debug(t.direction)},
                                 {"physical_tile", t.tile},
                                 {"xreq_physical_tile", t.tile & host_plans::kRequesterMask},
                                 {"tile_address", hex(t.address)},
                                 {"host_offset", hex(t.host_offset)},
                                 {"bytes", t.length}};
  // The copy_destination field appears only when the transfer has a staged_from address.
  if (t.staged_from) fields.emplace_back("copy_destination", hex(*t.staged_from));
  log::emit(log::Level::Debug, kLogTarget, "planned static host transfer", std::move(fields));
}

}  // namespace

// Plans each program's exchanges through parallel_map, so result i belongs to programs[i]; if
// parallel_map yields an error, IPU_TRY returns it before anything is logged.
Result<std::vector<TileExchangePlans>, DynError> plan_tile_exchanges_for_all(
    std::span<const compiler::LoweredTileProgram> programs, std::span<const StaticTemplateRegion> regions,
    std::size_t launch_count, std::size_t profile_code_count, std::uint32_t invocations) {
  std::vector<TileExchangePlans> plans = IPU_TRY(parallel_map(programs.size(), [&](std::size_t i) {
    return plan_tile_exchanges(programs[i], regions, launch_count, profile_code_count, invocations);
  }));
  report_plan_ends(plans);
  return plans;
}

Result<void, DynError> check_host_transfer_tiles(std::span<const HostTransfer> transfers) {
  // Every transfer is checked before any is reported: a failed layout
  // reports none.
  for (const HostTransfer& t : transfers) {
    // The first transfer whose tile is at or past kHostPacketTiles fails the whole check with a
    // host_packet error.
    if (t.tile >= host_plans::kHostPacketTiles) return unexpected(exchange::ExchangeError::host_packet());
  }
  if (log::enabled(kLogTarget, log::Level::Debug)) {
    for (std::size_t i = 0; i < transfers.size(); ++i) report_transfer(i, transfers[i]);
  }
  return {};
}

// The steps run in a fixed order: phases are indexed from the finished layout, and the tile check
// reads the phases' transfers, so an error at any step returns before the later steps run.
Result<HostTransferPlan, DynError> plan_host_transfers(const ExecutableGraph& graph, std::uint32_t invocations) {
  HostTransferPlan out;
  out.layout = IPU_TRY(build_static_host_layout(graph, invocations));
  out.phases = IPU_TRY(HostPhases::index(out.layout));
  IPU_TRY_VOID(check_host_transfer_tiles(out.phases.transfers()));
  return out;
}

Result<std::vector<TileHostPlans>, DynError> plan_tile_host_plans(std::span<const compiler::LoweredTileProgram> programs,
                                                                  std::span<const TileExchangePlans> exchanges,
                                                                  const exchange::Topology& topology,
                                                                  const HostPhases& phases) {
  // exchanges is indexed by the same i as programs, so it must hold at least programs.size()
  // entries; each tile's host plans start from its exchange plan_end.
  return parallel_map(programs.size(), [&](std::size_t i) {
    return build_tile_host_plans(programs[i].tile, topology, exchanges[i].plan_end, phases);
  });
}

}  // namespace ipu::runtime::packaging
