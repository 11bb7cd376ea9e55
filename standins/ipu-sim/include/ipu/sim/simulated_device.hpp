// A simulated IPU behind the driver seam: stands in for the Linux IPU
// driver, the device's configuration window, its hardware autoloader, the
// secondary bootloader on the tiles and the tile debug interface, so that
// the device client runs end to end on machines without an IPU.
//
// What it is not: it models no timing beyond a fixed latency. What the tiles
// do after the execute sentinel is the `TileExecutor`'s (executor.hpp): the
// program executor runs the loaded tile programs (program_executor.hpp,
// README.md), the echo executor only moves host transfers between host
// pages and tile memory.
//
// It is deterministic and runs on the caller's thread with a virtual clock:
// `sleep` advances it, and every `now` adds 1 us, so even a busy poll
// reaches its deadline. Device actions fall due a set latency after the
// host's request and run when the host next touches the device (a register
// access or a request).
//
// It checks the host's side of the protocol (request argument kinds, frame
// fields, fences before the GS writes that hand over a buffer, attach
// records inside its own pinned memory, ...). A violation is recorded and
// stops every further acknowledgement, so the host fails at its next wait
// and the test reads `violations()`. A ledger tracks what the host holds:
// descriptors, the window, pinned maps and attached buffers.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu/driver/port.hpp"
#include "ipu/sim/executor.hpp"
#include "ipu/sim/tile_memory.hpp"

namespace ipu::sim {

// The services a knob can make fail.
enum class SimCall : std::uint8_t { Open, MapWindow, Ioctl, MapPinned, BlockSignals };

// Makes the nth call (counted from 1) of a kind fail with `error`. For
// `Ioctl`, `request` selects the request number (0: any request).
struct CallFailure {
  SimCall call = SimCall::Open;
  unsigned long request = 0;
  std::uint64_t nth = 1;
  int error = EIO;
};

// Once the host has written mark number `after`, the device puts `value`
// into a mark register on its own: after the host has read that register
// as clear `clear_reads` times (so it can first see an acknowledgement).
struct SpontaneousMark {
  HspRegister reg = HspRegister::Gs1;
  std::uint64_t after = 1;
  std::uint32_t clear_reads = 0;
  std::uint32_t value = 9;
};

// A context whose state the device keeps whatever the tiles do.
struct ContextPin {
  std::uint32_t tile = 0;
  std::uint32_t context = 0;
  ContextState state;
};

struct SimKnobs {
  std::chrono::nanoseconds latency{std::chrono::microseconds(20)};
  std::vector<CallFailure> failures;
  long page_size = 4096;
  std::uint32_t mailbox_reply = 0x40780001;
  // The autoloader never finishes a command.
  bool autoloader_stuck = false;
  // The host's mark write with this number is never acknowledged.
  std::optional<std::uint64_t> silent_mark;
  // This register keeps a stale mark (7) when the host clears it.
  std::optional<HspRegister> stuck_after_clear;
  // Reads of GS1 and GS2 carry bit 0x10000.
  bool mark_high_bit = false;
  std::vector<SpontaneousMark> spontaneous_marks;
  // Debug instructions stay busy; fail with this status (bits 0 to 2);
  // stop requests are ignored.
  bool tdi_busy = false;
  std::uint32_t tdi_failure_status = 0;
  bool tdi_never_stops = false;
  std::vector<ContextPin> pinned_contexts;
  // The configuration identity word must be set before the autoloader runs
  // (a configuration image was replayed).
  bool require_configuration = true;
};

// What the host holds of the device and its memory.
struct Ledger {
  std::vector<int> descriptors;
  bool window_mapped = false;
  std::vector<std::uint64_t> pinned_lengths;
  std::vector<std::uint32_t> attached_buffers;

  bool empty() const {
    return descriptors.empty() && !window_mapped && pinned_lengths.empty() && attached_buffers.empty();
  }
};

// A host store into a tile's debug block.
struct DebugWrite {
  std::uint32_t tile = 0;
  std::uint32_t field = 0;  // offset inside the 64-byte block
  std::uint32_t value = 0;

  bool operator==(const DebugWrite&) const = default;
};

class SimulatedDevice final : public driver::DriverPort {
 public:
  explicit SimulatedDevice(std::unique_ptr<TileExecutor> executor, SimKnobs knobs = {});
  ~SimulatedDevice() override;
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // The driver seam.
  driver::OsResult<int> open(const std::string& path) override;
  void close(int fd) override;
  driver::OsResult<driver::RegisterIo*> map_window(int fd, std::size_t length) override;
  void unmap_window(driver::RegisterIo* window) override;
  driver::OsResult<void> ioctl(int fd, unsigned long request, driver::IoctlArg arg) override;
  driver::OsResult<std::uint8_t*> map_pinned(std::size_t length) override;
  void unmap_pinned(std::uint8_t* address, std::size_t length) override;
  long page_size() override { return knobs_.page_size; }
  driver::OsResult<void> block_signals() override;
  driver::Clock& clock() override;

  // What a test inspects or arranges.
  const std::vector<std::string>& violations() const { return violations_; }
  Ledger ledger() const;
  // The value stored in a register, without any device action.
  std::uint32_t peek(std::uint32_t offset) const { return registers_[offset / 4]; }
  SparseTileMemory& memory() { return memory_; }
  void set_context(std::uint32_t tile, std::uint32_t context, ContextState state);
  ContextState context(std::uint32_t tile, std::uint32_t context) const;
  const std::vector<MarkWrite>& mark_writes() const { return mark_writes_; }
  const std::vector<DebugWrite>& debug_writes() const { return debug_writes_; }
  std::size_t loaded_tile_count() const { return loaded_count_; }
  bool signals_blocked() const { return signals_blocked_; }
  std::chrono::nanoseconds now() const { return now_; }

 private:
  class Window;
  class VirtualClock;
  class Access;
  struct DebugBlock;
  struct Action {
    std::chrono::nanoseconds due;
    std::uint64_t sequence;
    std::function<void()> run;
  };
  enum class Stage : std::uint8_t { Configuring, BootloaderReceived, Installed, Executing };

  // Knobs and the ledger.
  std::optional<int> injected_failure(SimCall call, unsigned long request);
  void violation(std::string what);

  // Time and deferred device actions.
  void schedule(std::chrono::nanoseconds delay, std::function<void()> action);
  void run_due_actions();

  // Registers (registers.cpp).
  std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);
  void autoloader_command(std::uint32_t value);
  void mark_written(HspRegister reg, std::uint32_t value);
  void acknowledge(HspRegister reg);
  std::uint32_t read_mark(HspRegister reg);
  Reply bootloader_mark(const MarkWrite& write);
  void receive_batch(std::span<const std::uint8_t> transport);
  bool receive_tile(std::span<const std::uint8_t> transport, std::uint32_t slot, std::uint32_t offset,
                    std::uint32_t frames);
  void start_tiles();

  // Tile debug blocks (debug_blocks.cpp).
  std::uint32_t read_debug(std::uint32_t tile, std::uint32_t field);
  void write_debug(std::uint32_t tile, std::uint32_t field, std::uint32_t value);
  void execute_instruction(std::uint32_t tile, DebugBlock& block, std::uint32_t instruction);

  // Host memory the driver may touch: the attached buffer `id`.
  std::span<std::uint8_t> host_buffer(std::uint32_t id);
  bool inside_pinned(std::uint64_t address, std::uint64_t length) const;

  std::unique_ptr<TileExecutor> executor_;
  SimKnobs knobs_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<VirtualClock> clock_;
  std::unique_ptr<DeviceAccess> access_;

  // Ledger.
  std::vector<int> descriptors_;
  int next_descriptor_ = 100;
  bool window_mapped_ = false;
  std::map<std::uintptr_t, std::size_t> pinned_;             // address -> length
  std::map<std::uint32_t, std::pair<std::uint8_t*, std::uint32_t>> attached_;  // id -> bytes
  std::map<SimCall, std::uint64_t> call_counts_;
  std::map<unsigned long, std::uint64_t> request_counts_;
  bool signals_blocked_ = false;

  // Time.
  std::chrono::nanoseconds now_{0};
  std::vector<Action> actions_;
  std::uint64_t action_sequence_ = 0;

  // Registers and protocol state.
  std::vector<std::uint32_t> registers_;
  std::vector<std::string> violations_;
  std::vector<MarkWrite> mark_writes_;
  bool fenced_since_mark_ = false;
  bool stale_mark_used_ = false;
  std::vector<std::uint32_t> spontaneous_clear_reads_;  // per knob; fired when above its count
  Stage stage_ = Stage::Configuring;
  std::vector<std::uint32_t> autoloader_words_;
  std::size_t words_since_pacing_read_ = 0;
  std::uint32_t bootloader_bytes_ = 0;
  bool autoloader_busy_ = false;
  std::uint32_t tile_count_ = 0;
  std::vector<bool> loaded_;
  std::size_t loaded_count_ = 0;

  // Tiles.
  SparseTileMemory memory_;
  std::vector<DebugBlock> debug_;
  std::vector<DebugWrite> debug_writes_;
};

}  // namespace ipu::sim
