// What the simulated tiles do once they run the application: the
// `TileExecutor` seam of the simulated device.
//
// The simulated device plays the driver, the registers, the autoloader and
// the secondary bootloader itself. When the host hands over the execute
// sentinel, the tiles start (every loaded tile's supervisor becomes active,
// state 1) and from then on an executor answers the host: every non-zero
// HSP mark the host writes to GS1 or GS2 goes to `on_mark`.
//
// Contract:
// - Everything runs on the host's thread, inside the register store that
//   carries the mark: the device is deterministic and has no threads. The
//   executor does the work that mark asks for at once (move a chunk between
//   a host page and tile memory, run tile programs up to their next sync,
//   set context states, store the completion word) and returns whether the
//   device acknowledges the mark.
// - `Reply::Acknowledge`: the device clears the register after its latency
//   (the host sees the clear on a later read). `Reply::Hold`: the register
//   keeps the mark; the host waits until it times out, or until work the
//   executor scheduled (`DeviceAccess::schedule`) clears it.
// - A protocol error is reported with `DeviceAccess::violation`; from then
//   on the device acknowledges nothing, so the host stops at its next wait,
//   and the test reads the recorded violations.
// - The executor sees the application only as the device does: tile
//   memory (`memory`, all tiles, sparse pages), the attached host buffers by
//   id (`host_buffer`: page 0 holds the command word, page 1 the transfer
//   chunks), the handshake (`MarkWrite`: register, mark, whether a fence
//   preceded it since the last mark) and the virtual clock (`now`,
//   `schedule`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "ipu/sim/tile_memory.hpp"

namespace ipu::sim {

enum class HspRegister : std::uint8_t { Gs1, Gs2 };

// One non-zero mark the host wrote.
struct MarkWrite {
  HspRegister reg = HspRegister::Gs1;
  std::uint32_t mark = 0;
  // A full fence came after the previous mark write and before this one:
  // the host's earlier stores into pinned memory are visible.
  bool fenced = false;
  // 1 for the first mark the host wrote since the device was opened.
  std::uint64_t index = 0;

  bool operator==(const MarkWrite&) const = default;
};

// One context of one tile as the debug interface reports it. `stopped` is
// the context's own stop (the supervisor's trap, an exception); a debug
// stop requested by the host comes on top.
struct ContextState {
  bool active = false;
  bool stopped = false;
  std::uint32_t status = 0;  // the status word; bits 4 to 7: the exception
  std::uint32_t pc = 0;

  bool operator==(const ContextState&) const = default;
};

inline constexpr std::uint32_t kContexts = 7;

class DeviceAccess {
 public:
  virtual ~DeviceAccess() = default;
  virtual SparseTileMemory& memory() = 0;
  // The bytes of an attached host buffer; empty when `id` is not attached.
  virtual std::span<std::uint8_t> host_buffer(std::uint32_t id) = 0;
  virtual bool tile_loaded(std::uint32_t tile) const = 0;
  virtual std::chrono::nanoseconds now() const = 0;
  // Runs `action` once the virtual clock has advanced by `delay`, the next
  // time the host touches the device.
  virtual void schedule(std::chrono::nanoseconds delay, std::function<void(DeviceAccess&)> action) = 0;
  // Clears a mark register, as an acknowledgement does.
  virtual void clear_mark(HspRegister reg) = 0;
  virtual void set_context(std::uint32_t tile, std::uint32_t context, ContextState state) = 0;
  virtual void violation(std::string what) = 0;
};

enum class Reply : std::uint8_t { Acknowledge, Hold };

class TileExecutor {
 public:
  virtual ~TileExecutor() = default;
  // The tiles start: the host handed over the execute sentinel.
  virtual void on_execute(DeviceAccess& device) = 0;
  virtual Reply on_mark(DeviceAccess& device, const MarkWrite& write) = 0;
};

}  // namespace ipu::sim
