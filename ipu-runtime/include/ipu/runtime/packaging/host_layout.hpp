// How every host tensor travels between the host and the tiles: the
// resident, input and output bindings of an executable graph cut into host
// transfers of at most one 4096-byte host page each (one host phase per
// transfer), a shared staging buffer in the exchange window for inputs whose
// destination lies above it, and the application's host exchange (two host
// pages, the "initialize" and "graph" calls).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/exchange/topology.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

namespace host_layout {

// Every transfer carries at most one host page, at offset 0 of page 1 (page
// 0 is the command page).
inline constexpr std::uint32_t kHostPageBytes = 4096;
inline constexpr std::uint32_t kTransferHostOffset = kHostPageBytes;
// The staging buffer sits 32-aligned in [0x50180, 0x54000): above the host
// packet words and the tile-to-host descriptor, below the top of the window
// host packets can land in.
inline constexpr std::uint32_t kStagingFirst = 0x50180;
inline constexpr std::uint32_t kStagingEnd = 0x54000;
inline constexpr std::uint32_t kStagingStep = 32;
// The host session's start-up mark.
inline constexpr std::uint32_t kStartupMark = 23;

}  // namespace host_layout

enum class HostTransferDirection : std::uint8_t {
  ToTile = 0,
  ToHost = 1,
};

std::string_view debug(HostTransferDirection direction) noexcept;  // "ToTile" or "ToHost"

// One host phase: one chunk of one binding slice.
struct HostTransfer {
  // The real tile destination of a chunk delivered through the staging
  // buffer (whose address is then `address`).
  std::optional<std::uint32_t> staged_from;
  std::uint32_t address = 0;      // tile address the host packet program reads or writes
  std::uint32_t host_offset = 0;  // always 4096: the start of host page 1
  std::uint32_t length = 0;       // 1 to 4096 bytes
  std::uint16_t tile = 0;         // physical tile of the binding slice
  HostTransferDirection direction = HostTransferDirection::ToTile;

  bool operator==(const HostTransfer&) const = default;
};

struct StaticHostLayout {
  std::vector<HostTransfer> resident_transfers;  // "initialize", binding, slice and chunk order
  std::vector<HostTransfer> input_transfers;     // "graph" inputs
  std::vector<HostTransfer> output_transfers;    // "graph" outputs
  package::HostExchange host_exchange;
  std::uint32_t staging_address = 0;  // 0 when nothing is staged

  bool operator==(const StaticHostLayout&) const = default;
};

// Cuts the bindings into transfers of at most 4096 bytes, appending them and
// one transient host call per chunk ("host-input-{}" or "host-output-{}" by
// the transfer's index in `transfers`) whose one slice places the chunk at
// offset 0 of page 1 and at its position in the list's packed data.
// `buffer_offset` is that position: bindings are packed back to back, each
// as long as its largest slice offset + length. Tile-to-host chunks must be
// encodable as host packets.
Result<void, DynError> append_host_bindings(std::span<const package::Binding> bindings,
                                            HostTransferDirection direction, std::uint64_t& buffer_offset,
                                            std::vector<HostTransfer>& transfers,
                                            std::vector<package::HostCall>& calls);

// 0 for no transfers, else 2n - 1; "host phase count overflow" from 2^31 on.
Result<std::uint32_t, DynError> host_transfer_phase_count(std::uint32_t transfers);

// The host transfers and host exchange of a graph run `invocations` times.
// The staging buffer keeps clear of the `Home` allocations (of at least one
// byte) on every tile it serves.
Result<StaticHostLayout, DynError> build_static_host_layout(const ExecutableGraph& graph, std::uint32_t invocations);

}  // namespace ipu::runtime
