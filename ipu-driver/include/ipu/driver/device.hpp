// Device: one IPU opened through the Linux IPU driver. It owns the device
// descriptor and the 512 KiB shared mapping of the configuration window and
// offers the primitives the loader, the host-exchange session, the tile
// debug interface and the host run are built from: the attach and
// initialisation requests, checked register access, the two HSP
// synchronisation marks with their polling waits, the autoloader wait,
// host-buffer attach and detach and the configuration replay.
//
// One thread uses a Device at a time; nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ipu/driver/error.hpp"
#include "ipu/driver/port.hpp"
#include "ipu/support/result.hpp"

namespace ipu::driver {

// A register offset known when the program is built: a multiple of 4 inside
// the window, so accesses through it need no run-time check.
struct Register {
  std::uint32_t offset;
  consteval Register(std::uint32_t o) : offset(o) {  // NOLINT: implicit from constants
    if (o % 4 != 0 || o > 0x7FFFC) throw "register offset outside the configuration window";
  }
};

// Window registers the system uses.
namespace reg {
inline constexpr Register kExchangeControl{0x2000};   // bits 0x402 cleared while tiles stream in
inline constexpr Register kAutoloaderControl{0x2068}; // bit 0x100: autoloader busy
inline constexpr Register kAutoloaderDescriptor{0x206C};
inline constexpr Register kAutoloaderData{0x2070};
inline constexpr Register kGs1{0x302C};  // HSP mark of the loader handshakes and session start
inline constexpr Register kGs2{0x3030};  // HSP mark of the host-exchange phases
inline constexpr Register kHostTransferSetup{0x3044};
inline constexpr std::uint32_t kHostTransferSetupValue = 0x800;
}  // namespace reg

// The whole configuration window: 512 KiB.
inline constexpr std::size_t kWindowBytes = 0x80000;
// Every mark wait of the system allows the device this long.
inline constexpr std::chrono::seconds kMarkTimeout{10};
// Marks are 16-bit: written below this, read from the low half.
inline constexpr std::uint32_t kMarkLimit = 0x10000;

class Device {
 public:
  // Opens the device node through the port, maps the window and attaches
  // the IPU. The port must outlive the Device. A failure releases what was
  // acquired.
  static Result<Device, DriverError> open(DriverPort& port, std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the descriptor, ignoring both results.
  ~Device();

  // The initialisation requests and the ICU mailbox transaction; once,
  // after `open`.
  Result<void, DriverError> initialize() const;

  // Checked access at a computed offset: a multiple of 4, at most 0x7FFFC.
  Result<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  Result<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value) const;
  // Access at a constant offset.
  std::uint32_t read(Register r) const { return window_->read32(r.offset); }
  void write(Register r, std::uint32_t value) const { window_->write32(r.offset, value); }
  // A full memory fence: host stores before it (window and pinned memory)
  // reach the device before host stores after it.
  void fence() const { window_->fence(); }

  // Writes a mark to GS1 or GS2 (only those); marks are below 0x10000.
  Result<void, DriverError> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;
  // GS1 := mark.
  Result<void, DriverError> set_mark(std::uint32_t mark) const;
  // Polls the low 16 bits of `reg` every 100 us until they equal `expected`;
  // the register is read at least once, even past the deadline.
  Result<void, DriverError> wait_mark(std::uint32_t reg, std::uint32_t expected,
                                      std::chrono::nanoseconds timeout) const;
  // Waits (2 s) for the autoloader's busy bit to clear.
  Result<void, DriverError> wait_autoloader() const;

  // Attaches [address, address + length) as host buffer `id`.
  Result<void, DriverError> attach_buffer(std::uint32_t id, std::uint64_t address, std::uint64_t length) const;
  // Detaches host buffer `id`; the driver's answer is not checked.
  void detach_buffer(std::uint32_t id) const;
  Result<void, DriverError> detach_all_buffers() const;

  // Replays a device configuration image ("IPUCFG1", count, writes), skips
  // its captured HSP writes and checks that GS1 and GS2 read clear.
  Result<void, DriverError> replay_configuration(std::span<const std::uint8_t> image) const;

  // Tile debug interface (tile_debug.cpp). Tiles are physical ids below
  // 5120, contexts 0 (the supervisor) to 6.
  Result<std::uint32_t, DriverError> tile_context_state(std::uint32_t tile, std::uint32_t context) const;
  Result<void, DriverError> execute_tile_instruction(std::uint32_t tile, std::uint32_t context,
                                                     std::uint32_t instruction) const;
  Result<std::uint32_t, DriverError> read_tile_context_status(std::uint32_t tile, std::uint32_t context) const;
  Result<std::uint32_t, DriverError> read_tile_worker_status(std::uint32_t tile, std::uint32_t context) const;
  Result<std::uint32_t, DriverError> read_tile_program_counter(std::uint32_t tile, std::uint32_t context) const;
  // Reads a word with the context's own instructions; the context must
  // already be stopped or idle.
  Result<std::uint32_t, DriverError> read_tile_word_in_context(std::uint32_t tile, std::uint32_t context,
                                                               std::uint32_t address) const;
  Result<std::uint32_t, DriverError> read_tile_word_from_context(std::uint32_t tile, std::uint32_t context,
                                                                 std::uint32_t address, bool inactive) const;
  Result<std::uint32_t, DriverError> read_tile_word(std::uint32_t tile, std::uint32_t address) const {
    return read_tile_word_from_context(tile, 0, address, false);
  }
  Result<std::uint32_t, DriverError> read_tile_word_from_inactive_context(std::uint32_t tile, std::uint32_t context,
                                                                          std::uint32_t address) const;

  DriverPort& port() const { return *port_; }
  Clock& clock() const { return port_->clock(); }

 private:
  Device(DriverPort& port, int fd, RegisterIo* window) : port_(&port), fd_(fd), window_(window) {}

  Result<void, DriverError> request(unsigned long number, IoctlArg arg, std::string_view operation) const;
  template <class Sequence>
  Result<std::uint32_t, DriverError> with_context_stopped(std::uint32_t tile, std::uint32_t context,
                                                          Sequence&& sequence) const;
  Result<std::uint32_t, DriverError> run_read_sequence(std::uint32_t tile, std::uint32_t context,
                                                       std::uint32_t first_instruction) const;

  DriverPort* port_;
  int fd_;
  RegisterIo* window_;  // null once moved from
};

// Blocks every signal for the calling thread; the mask is never restored.
Result<void, DriverError> block_device_interrupt_signals(DriverPort& port);

}  // namespace ipu::driver
