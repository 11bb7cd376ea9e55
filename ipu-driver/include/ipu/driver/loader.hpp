// The loader: installs the secondary bootloader on every tile through the
// hardware autoloader, streams all tile images to the tiles in batches of
// 64 through one pinned transport buffer (host buffer 0), handshaking each
// batch on GS1, then drives the tiles into the application with the
// execute sentinel and the final mark.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/result.hpp"

namespace ipu::driver {

// Where tile images begin: the secondary bootloader writes frame payloads
// from here on, so every image must start at this address.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4C010;
// The bootloader segment's address in the SDK's bootloader image.
inline constexpr std::uint32_t kBootloaderAddress = 0x4C000;
// The bootloader travels through the 4096-byte descriptor area.
inline constexpr std::size_t kBootloaderLimit = 4096;

// Load frames: a 16-byte header, 992 payload bytes and 16 bytes of 0xFF.
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
// Images shorter than this are zero-padded to it (17 frames).
inline constexpr std::size_t kMinimumImageBytes = 0x4134;

// The transport buffer: the 4096-byte descriptor area, then one batch's
// frames. 64 tiles of at most 644 frames fill it exactly.
inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::size_t kDescriptorAreaBytes = 4096;
inline constexpr std::uint32_t kTilesPerBatch = 64;
inline constexpr std::uint32_t kMaxLoaderTiles = 2048;

// The secondary bootloader's segment from the SDK's tile bootloader ELF:
// the one PT_LOAD segment at 0x4C000 with a non-zero memory size, 1 to
// 4096 file bytes, zero-padded to a multiple of 1024.
Result<std::vector<std::uint8_t>, DriverError> extract_bootloader(std::span<const std::uint8_t> elf);

// The load frames of one tile image (ceil(L / 992) frames of 1024 bytes).
Result<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t tile, std::span<const std::uint8_t> image);

// Parks the exchange buffer registers for loading and restores them: when
// made, saves 0x2000, parks both register groups at 0x07FFFFFA, clears bits
// 0x402 of 0x2000 and sets group A to its restore value; `restore_all` (and
// dropping the guard) writes both groups' restore values and the saved
// control word back.
class ExchangeBufferGuard {
 public:
  static constexpr std::uint32_t kParked = 0x07FFFFFA;
  static constexpr std::uint32_t kGroupARestore = 0x00000002;
  static constexpr std::uint32_t kGroupBRestore = 0x0020820A;
  static constexpr std::uint32_t kStreamingClearedBits = 0x402;
  // Group A at 0x5404 + 0x400 i, group B at 0x1B804 + 0x400 i, i = 0..7.
  static std::array<std::uint32_t, 8> group_a();
  static std::array<std::uint32_t, 8> group_b();

  explicit ExchangeBufferGuard(const Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard() { restore_all(); }

  void restore_all() const;
  std::uint32_t saved_control_word() const { return saved_control_; }

 private:
  const Device& device_;
  std::uint32_t saved_control_;
};

class Loader {
 public:
  static Result<Loader, DriverError> create(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  // Loads every tile image of the application and waits for the tiles'
  // initial synchronisation on `final_mark` (T / 64 when 0).
  Result<void, DriverError> load(const package::Application& application, std::uint32_t final_mark) const;

  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  Result<void, DriverError> install_bootloader(std::uint32_t tile_count) const;

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace ipu::driver
