// Host bindings cut into host-page transfers, the staging buffer and the
// host exchange of a package.
#include "ipu/runtime/packaging/host_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/host_programs.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {
namespace {

using namespace host_layout;
using package::Binding;
using package::HostCall;
using package::HostSlice;

// Host phase counts are signed 32-bit on the host side.
constexpr std::uint64_t kPhaseCountLimit = std::uint64_t{1} << 31;
// The static runtime copies a staged chunk to its destination in words.
constexpr std::uint32_t kStagedAlignment = 4;

// Every overflow in this file becomes a plain message error carrying the given text.
DynError overflow(const char* what) { return DynError::message(what); }

// A to-tile transfer lands above the window host packets reach.
bool needs_staging(const HostTransfer& t) { return std::uint64_t{t.address} + t.length > kStagingEnd; }

// Cuts one slice into chunks.
Result<void, DynError> append_slice(const package::BindingSlice& slice, HostTransferDirection direction,
                                    std::uint64_t buffer_offset, std::vector<HostTransfer>& transfers,
                                    std::vector<HostCall>& calls) {
  // A slice whose length does not fit 32 bits, or whose tile does not fit 16 bits, fails with a
  // conversion error before any chunk is emitted.
  const std::uint32_t length = IPU_TRY(checked_cast<std::uint32_t>(slice.length));
  const std::uint16_t tile = IPU_TRY(checked_cast<std::uint16_t>(slice.tile));
  // An empty slice moves nothing; its offset counts only in the binding's
  // extent, which the caller checks.
  if (length == 0) return {};
  // Cuts the slice into chunks of at most kHostPageBytes. Every chunk uses the same host page
  // offset, kTransferHostOffset. Its tile address advances by the chunk length, and its file
  // position is buffer_offset + host_offset + bytes already cut. A slice of 2.5 pages becomes
  // chunks of one page, one page and half a page.
  std::uint32_t address = slice.tile_address;
  std::uint64_t position = 0;
  if (!checked_add(buffer_offset, slice.host_offset, position)) return unexpected(overflow("host file offset overflow"));
  std::uint32_t cut = 0;
  while (cut < length) {
    const std::uint32_t chunk = std::min(length - cut, kHostPageBytes);
    if (direction == HostTransferDirection::ToHost) {
      // Only tile-to-host chunks are validated here, by planning their exchange; the plan itself
      // is discarded. Host-to-tile chunks are validated in build_static_host_layout, once a staged
      // chunk has its final address.
      IPU_TRY(exchange::plan_tile_to_host(tile, address, kTransferHostOffset, chunk));
    }
    std::uint32_t page_end = 0;
    // Ensures that the chunk's end within the host page does not wrap 32 bits.
    if (!checked_add(kTransferHostOffset, chunk, page_end)) return unexpected(overflow("host page offset overflow"));
    std::uint64_t chunk_position = 0;
    if (!checked_add(position, std::uint64_t{cut}, chunk_position)) {
      return unexpected(overflow("host file offset overflow"));
    }
    HostCall call;
    // The suffix is the index the new transfer will take in the shared transfers list, so names
    // keep counting across all bindings of one list.
    call.name = fmt::format("host-{}-{}", direction == HostTransferDirection::ToTile ? "input" : "output",
                            transfers.size());
    // kTransferHostOffset is split into the offset inside a page and the page number.
    const HostSlice host_slice{kTransferHostOffset % kHostPageBytes, chunk_position, chunk,
                               kTransferHostOffset / kHostPageBytes};
    (direction == HostTransferDirection::ToTile ? call.inputs : call.outputs).push_back(host_slice);
    // Each per-chunk call is a carrier for its slice. build_static_host_layout later merges these
    // slices into the initialize and graph calls.
    call.command_id = 0;
    call.phases = 0;
    call.invocations = 1;
    transfers.push_back({std::nullopt, address, kTransferHostOffset, chunk, tile, direction});
    calls.push_back(std::move(call));
    if (!checked_add(address, chunk, address)) return unexpected(overflow("host transfer tile range overflow"));
    cut += chunk;
    // Ensures the file position after this chunk still fits 64 bits.
    std::uint64_t next_position = 0;
    if (!checked_add(position, std::uint64_t{cut}, next_position)) {
      return unexpected(overflow("host transfer file range overflow"));
    }
  }
  return {};
}

// The first 32-aligned staging address in [0x50180, 0x54000) where `size`
// bytes touch no Home allocation of a staged physical tile.
Result<std::uint32_t, DynError> choose_staging_address(const compiler::Schedule& schedule,
                                                       const exchange::Topology& topology,
                                                       const std::vector<bool>& staged_tiles, std::uint32_t size) {
  // Collects the non-empty Home allocations on staged physical tiles that intersect the staging
  // window, sorted by start. It then tries candidates from kStagingFirst upward in steps of
  // kStagingStep and returns the first candidate whose [c, c + size) meets none of them.
  const DynError none = DynError::message("no exchange-window range is available for host runtime data");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;  // [start, end)
  for (const compiler::Allocation& a : schedule.allocations) {
    // A tensor that holds nothing is in nobody's way.
    if (!a.kind.is_home() || a.bytes == 0) continue;
    // An allocation on a tile that the topology does not cover makes the whole search fail with
    // the same "none" error.
    if (a.tile >= topology.size()) return unexpected(none);
    if (!staged_tiles[topology[a.tile]]) continue;
    const std::uint32_t end = a.end_address();
    // Allocations entirely outside [kStagingFirst, kStagingEnd) cannot collide with any candidate.
    if (end <= kStagingFirst || a.address >= kStagingEnd) continue;
    taken.emplace_back(a.address, end);
  }
  std::sort(taken.begin(), taken.end());

  std::size_t next = 0;  // first taken range that may still reach a candidate
  // The loop only ends by returning: either at a clear candidate, or with an error once a
  // candidate's end passes kStagingEnd.
  for (std::uint32_t c = kStagingFirst;; c += kStagingStep) {
    std::uint32_t end = 0;
    if (!checked_add(c, size, end)) return unexpected(overflow("low runtime allocation overflow"));
    if (end > kStagingEnd) return unexpected(none);
    while (next < taken.size() && taken[next].second <= c) ++next;
    bool clear = true;
    // The ranges are sorted by start, so the scan stops at the first range that starts at or after
    // the candidate's end. For example, with size 0x100 and one taken range [kStagingFirst + 0x10,
    // kStagingFirst + 0x40), the first candidate is blocked and later candidates are tried until
    // one starts at or after the range's end.
    for (std::size_t k = next; k < taken.size() && taken[k].first < end; ++k) {
      if (taken[k].second > c) {
        clear = false;
        break;
      }
    }
    if (clear) return c;
  }
}

}  // namespace

std::string_view debug(HostTransferDirection direction) noexcept {
  return direction == HostTransferDirection::ToTile ? "ToTile" : "ToHost";
}

// Lays bindings back to back in one host buffer. Each binding takes up its extent, the largest
// host_offset + length among its slices, so slices may come in any order.
Result<void, DynError> append_host_bindings(std::span<const Binding> bindings, HostTransferDirection direction,
                                            std::uint64_t& buffer_offset, std::vector<HostTransfer>& transfers,
                                            std::vector<HostCall>& calls) {
  for (const Binding& binding : bindings) {
    std::uint64_t extent = 0;
    for (const package::BindingSlice& slice : binding.slices) {
      IPU_TRY_VOID(append_slice(slice, direction, buffer_offset, transfers, calls));
      std::uint64_t slice_end = 0;
      if (!checked_add(slice.host_offset, slice.length, slice_end)) {
        return unexpected(overflow("host binding size overflow"));
      }
      extent = std::max(extent, slice_end);
    }
    // For example, slices at host offsets 0 (8 bytes) and 16 (4 bytes) give an extent of 20, so
    // the next binding starts 20 bytes later. A binding with no slices takes no space.
    if (!checked_add(buffer_offset, extent, buffer_offset)) {
      return unexpected(overflow("host binding file range overflow"));
    }
  }
  return {};
}

// n transfers take 2n − 1 phases, so 3 transfers take 5 and zero transfers take 0. Counts of 2^31
// or more are rejected.
Result<std::uint32_t, DynError> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers >= kPhaseCountLimit) return unexpected(overflow("host phase count overflow"));
  return transfers == 0 ? 0 : 2 * transfers - 1;
}

// Builds the host side of a package. It chunks the resident, input and output bindings, places one
// shared staging buffer for to-tile chunks above the packet window, validates every to-tile
// transfer, and assembles the initialize and graph host calls. A graph with no host bindings gets
// a default layout with no calls.
Result<StaticHostLayout, DynError> build_static_host_layout(const ExecutableGraph& graph, std::uint32_t invocations) {
  StaticHostLayout layout;
  if (graph.resident_bindings.empty() && graph.input_bindings.empty() && graph.output_bindings.empty()) {
    return layout;
  }

  std::vector<HostCall> resident_calls, input_calls, output_calls;
  std::uint64_t offset = 0;
  IPU_TRY_VOID(append_host_bindings(graph.resident_bindings, HostTransferDirection::ToTile, offset,
                                    layout.resident_transfers, resident_calls));
  // Each binding list restarts at offset 0, so resident, input and output data each have their own
  // buffer positions.
  offset = 0;
  IPU_TRY_VOID(append_host_bindings(graph.input_bindings, HostTransferDirection::ToTile, offset,
                                    layout.input_transfers, input_calls));
  offset = 0;
  IPU_TRY_VOID(append_host_bindings(graph.output_bindings, HostTransferDirection::ToHost, offset,
                                    layout.output_transfers, output_calls));

  // Staging: one buffer, as large as the largest chunk that needs it, at the
  // same address on every tile it serves.
  const exchange::Topology topology = exchange::Topology::c600();
  std::uint32_t staging_size = 0;
  // Sized for every 16-bit tile number, so any tile index used below is in range.
  std::vector<bool> staged_tiles(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false);
  // Only to-tile lists are considered here; output transfers are never staged.
  for (const auto* list : {&layout.resident_transfers, &layout.input_transfers}) {
    for (const HostTransfer& t : *list) {
      if (!needs_staging(t)) continue;
      staging_size = std::max(staging_size, t.length);
      staged_tiles[t.tile] = true;
    }
  }
  if (staging_size > 0) {
    layout.staging_address = IPU_TRY(choose_staging_address(graph.schedule, topology, staged_tiles, staging_size));
  }
  // Each chunk that lands above the window is redirected to the staging address, keeping its real
  // destination in staged_from. The chunk must be word-aligned because the runtime copies staged
  // data in words. Every to-tile transfer is then planned at its final address.
  for (auto* list : {&layout.resident_transfers, &layout.input_transfers}) {
    for (HostTransfer& t : *list) {
      if (needs_staging(t)) {
        if (staging_size == 0) return unexpected(DynError::message("missing host staging allocation"));
        if (t.address % kStagedAlignment != 0) return unexpected(exchange::ExchangeError::host_packet());
        t.staged_from = t.address;
        t.address = layout.staging_address;
      }
      IPU_TRY(exchange::plan_host_to_tile(t.tile, t.address, t.host_offset, t.length));
    }
  }

  // Flattens the per-chunk calls' input or output slices into one list, in chunk order.
  auto slices_of = [](std::vector<HostCall>& calls, bool inputs) {
    std::vector<HostSlice> slices;
    slices.reserve(calls.size());
    for (HostCall& call : calls) {
      auto& from = inputs ? call.inputs : call.outputs;
      slices.insert(slices.end(), from.begin(), from.end());
    }
    return slices;
  };

  package::HostExchange& exchange = layout.host_exchange;
  // Resident data is loaded by a single initialize call that runs once, with two phases per
  // resident transfer.
  if (!layout.resident_transfers.empty()) {
    if (layout.resident_transfers.size() >= kPhaseCountLimit) {
      return unexpected(overflow("host initialization phase count overflow"));
    }
    HostCall initialize;
    initialize.name = "initialize";
    initialize.inputs = slices_of(resident_calls, true);
    initialize.command_id = 0;
    initialize.phases = static_cast<std::uint32_t>(2 * layout.resident_transfers.size());
    initialize.invocations = 1;
    exchange.calls.push_back(std::move(initialize));
  }
  const std::uint32_t transfers =
      IPU_TRY(checked_cast<std::uint32_t>(layout.input_transfers.size() + layout.output_transfers.size()));
  HostCall run;
  run.name = "graph";
  run.inputs = slices_of(input_calls, true);
  run.outputs = slices_of(output_calls, false);
  run.command_id = 0;
  run.invocations = invocations;
  // A single invocation needs 2n − 1 phases, while repeated invocations use 2n. For example, n = 3
  // gives 5 phases for one invocation and 6 for several.
  if (invocations == 1) {
    run.phases = IPU_TRY(host_transfer_phase_count(transfers));
  } else {
    if (transfers >= kPhaseCountLimit) return unexpected(overflow("host graph phase count overflow"));
    run.phases = 2 * transfers;
  }
  exchange.calls.push_back(std::move(run));
  // Two host pages of kHostPageBytes, numbered 0 and 1, both required; the command lives at offset
  // 0 of page 0.
  exchange.pages = {{kHostPageBytes, 0}, {kHostPageBytes, 1}};
  exchange.required_pages = {0, 1};
  exchange.command_offset = 0;
  exchange.startup_mark = kStartupMark;
  exchange.command_page = 0;
  return layout;
}

}  // namespace ipu::runtime
