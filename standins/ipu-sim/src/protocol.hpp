// The device protocol as the simulated device sees it: request numbers,
// window registers and the values it checks. Written from the protocol,
// not taken from the driver's own constants, so that a wrong number on one
// side shows up as a failed run.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipu/sim/executor.hpp"

namespace ipu::sim::protocol {

// Driver requests and how their argument is passed.
inline constexpr unsigned long kAttachIpu = 0xC008ED0A;
inline constexpr unsigned long kSetIpuId = 0xC008ED0E;
inline constexpr unsigned long kStopMonitoring = 0xED22;
inline constexpr unsigned long kMailbox = 0xC008ED1F;  // 16-byte record
inline constexpr unsigned long kStartMonitoring = 0xED23;
inline constexpr unsigned long kAccumulateErrors = 0xED24;
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;
inline constexpr unsigned long kSetSecondaryIpuId = 0x4008ED2F;  // 8 bytes
inline constexpr unsigned long kAttachBuffer = 0xC008ED0B;       // 16-byte record
inline constexpr unsigned long kDetachBuffer = 0xC008ED0C;       // the id by value
inline constexpr unsigned long kDetachAllBuffers = 0xED12;

inline constexpr std::uint32_t kIcuResetRequest = 0x4078020E;

inline constexpr std::uint32_t kWindowBytes = 0x80000;

// Window registers.
inline constexpr std::uint32_t kExchangeControl = 0x2000;
inline constexpr std::uint32_t kStreamingBits = 0x402;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kGs1 = 0x302C;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr std::uint32_t kHostTransferSetup = 0x3044;
inline constexpr std::uint32_t kHostTransferSetupValue = 0x800;
inline constexpr std::uint32_t kDebugBase = 0x30000;
inline constexpr std::uint32_t kDebugBlockBytes = 64;

// Tile debug block fields.
inline constexpr std::uint32_t kContextStatus = 0x00;
inline constexpr std::uint32_t kStopRequest = 0x04;
inline constexpr std::uint32_t kInstruction = 0x0C;
inline constexpr std::uint32_t kInstructionContext = 0x10;
inline constexpr std::uint32_t kRelease = 0x18;
inline constexpr std::uint32_t kData = 0x1C;
inline constexpr std::uint32_t kInstructionStatus = 0x20;
inline constexpr std::uint32_t kCommand = 0x24;
inline constexpr std::uint32_t kStartCommand = 6;
inline constexpr std::uint32_t kBusyStatus = 0x8;

// Debug instructions.
inline constexpr std::uint32_t kSelectStatus = 0x41000001;
inline constexpr std::uint32_t kSelectPc = 0x41000000;
inline constexpr std::uint32_t kLoadAddress = 0x41010070;
inline constexpr std::uint32_t kLoadWord = 0x01F01000;
inline constexpr std::uint32_t kMoveToData = 0x43008070;

// Loading.
inline constexpr std::uint32_t kTransportId = 0;
inline constexpr std::uint32_t kDescriptorArea = 4096;
inline constexpr std::uint32_t kBatchTiles = 64;
inline constexpr std::uint32_t kFrameBytes = 1024;
inline constexpr std::uint32_t kPayloadBytes = 992;
inline constexpr std::uint32_t kLastFrame = 0x08000000;
inline constexpr std::uint32_t kLoadAddressBase = 0x4C010;
inline constexpr std::uint32_t kMaxTiles = 2048;

// The mark that ends start-up: the application's own startup mark, or one
// per batch of tiles when it names none.
constexpr std::uint32_t final_startup_mark(std::uint32_t startup_mark, std::size_t tiles) noexcept {
  return startup_mark != 0 ? startup_mark : static_cast<std::uint32_t>(tiles / kBatchTiles);
}

// A mark write that hands a host buffer to the device (a batch of tile
// images, the execute sentinel, the host page of a transfer with the
// call's command word) must follow a full fence since the host's previous
// mark: the host's stores into the buffer, and its reads of what the device
// left there last, are then ordered before the device touches it. Returns
// the violation for a write without one.
inline std::optional<std::string> unfenced_handover(const MarkWrite& write, std::string_view what) {
  if (write.fenced) return std::nullopt;
  return fmt::format("no fence before the {} write that hands over {}", write.reg == HspRegister::Gs1 ? "GS1" : "GS2",
                     what);
}

}  // namespace ipu::sim::protocol
