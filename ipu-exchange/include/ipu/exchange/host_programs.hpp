// Host transfer programs: a transfer between host memory and tile memory cut
// into packets (each described by two header words), the tile programs that
// send the packets' headers (and, towards the host, their data), the
// exchange-request program, and the wrappers that run a program as a host
// operation on its column's requesting tile.
//
// All tiles here are physical tile ids.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::exchange {

// One packet of a host transfer.
struct PacketChunk {
  std::uint32_t header0;       // packet header word 0
  std::uint32_t header1;       // packet header word 1
  std::uint32_t tile_address;  // receive window (to the tile) or source address (to the host)
  std::uint32_t host_address;
  std::uint32_t size;          // bytes

  // The chunk as its five words, in the order above.
  std::array<std::uint32_t, 5> words() const noexcept {
    return {header0, header1, tile_address, host_address, size};
  }
  bool operator==(const PacketChunk&) const = default;
};

// A target tile's program and the header words handed to the host.
struct TileToHostProgram {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> descriptors;

  bool operator==(const TileToHostProgram&) const = default;
};
using HostToTileProgram = TileToHostProgram;

// The exchange-request program and the two-word mask of the requested tile.
struct HostXreqProgram {
  std::vector<std::uint32_t> program;
  std::array<std::uint32_t, 2> tile_mask{};

  bool operator==(const HostXreqProgram&) const = default;
};

inline constexpr std::uint32_t kXreqStartWord = 0x4180000F;
inline constexpr std::uint32_t kTargetStartWord = 0x41800007;

Result<std::vector<PacketChunk>, ExchangeError> plan_host_to_tile(std::uint32_t tile, std::uint32_t window,
                                                                  std::uint32_t host_address, std::uint32_t bytes);

Result<std::vector<PacketChunk>, ExchangeError> plan_tile_to_host(std::uint32_t tile, std::uint32_t tile_address,
                                                                  std::uint32_t host_address, std::uint32_t bytes);

Result<HostToTileProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint32_t tile,
                                                                              std::uint32_t window,
                                                                              std::uint32_t host_address,
                                                                              std::uint32_t bytes,
                                                                              std::uint32_t descriptor_address);

Result<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint32_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t descriptor_address, std::uint32_t completion_window);

Result<HostXreqProgram, ExchangeError> assemble_host_xreq_program(std::uint32_t tile, std::uint32_t request_address);

// Runs `program` (ending with the return word) as a host operation started by
// `start` on the tile whose physical id is `tile`'s column bits.
Result<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint32_t tile,
                                                                      std::span<const std::uint32_t> program,
                                                                      std::uint32_t start);
Result<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(std::uint32_t tile,
                                                                           std::span<const std::uint32_t> program);
Result<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(std::uint32_t tile,
                                                                             std::span<const std::uint32_t> program);

// A target program that also raises its own exchange request: for a target
// tile that is its column's requesting tile.
Result<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program, std::uint32_t request_address);

}  // namespace ipu::exchange
