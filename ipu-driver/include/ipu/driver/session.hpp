// HostSession: the host side of the streaming host exchange. It owns the
// host pages in one pinned arena, attaches them to the device and runs the
// application's host calls phase by phase on HSP mark GS2: in the even
// phases it copies an input slice into its page, or an output slice out of
// its page, then signals; the output slices the device delivers after the
// last phase are copied out by `collect`.
//
// Calling order: create, optional set_jitter, start, then for each call
// invoke_streaming_deferred and collect. Dropping the session detaches its
// pages, newest first, and unmaps the arena.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/driver/jitter.hpp"
#include "ipu/driver/pinned.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/result.hpp"

namespace ipu::driver {

// Where a host page lies in the arena.
struct PagePlacement {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;  // in the arena, a multiple of the OS page size
  std::uint64_t size = 0;

  bool operator==(const PagePlacement&) const = default;
};

// Page id -> placement; a page id listed twice keeps its later placement.
class PageTable {
 public:
  void place(PagePlacement placement);
  const PagePlacement* find(std::uint32_t id) const;
  std::span<const PagePlacement> entries() const { return entries_; }

 private:
  std::vector<PagePlacement> entries_;
};

// Copies one output slice from its page to output[buffer_offset, +length)
// and counts it. The slice must lie inside its page and the output buffer
// (checked by the session before a call runs).
Result<void, DriverError> capture_output_slice(std::span<const std::uint8_t> arena, const PageTable& page_table,
                                               const package::HostSlice& slice, std::span<std::uint8_t> output,
                                               std::size_t& captured);

class HostSession {
 public:
  // Lays the exchange's pages out in one arena (each at an offset rounded
  // up to the OS page size) and maps it.
  static Result<HostSession, DriverError> create(const Device& device, package::HostExchange exchange);

  HostSession(HostSession&&) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // Before each synchronisation write, sleep a delay drawn uniformly from
  // [0, max_delay] by a generator seeded with `seed`; no jitter when absent.
  void set_jitter(std::uint64_t seed, std::optional<Microseconds> max_delay);

  // The startup rendezvous: GS1 := 1, wait for GS2 clear, attach the pages,
  // one GS2 handshake.
  Result<void, DriverError> start();
  // Detaches everything the driver holds, then attaches the required pages
  // in order; a failed attach detaches those already attached.
  Result<void, DriverError> attach();
  // Runs every phase of the named call on `input`; returns the call.
  Result<package::HostCall, DriverError> invoke_streaming_deferred(std::string_view name,
                                                                  std::span<const std::uint8_t> input);
  // The call's output buffer, with the slices the phases did not copy.
  Result<std::vector<std::uint8_t>, DriverError> collect(const package::HostCall& call);
  // Stores the call's command word in the command page, then fences.
  Result<void, DriverError> write_command(std::uint32_t command);
  // Sleeps the next jitter delay, if jitter is on.
  void delay_host_write();

  const package::HostExchange& exchange() const { return exchange_; }
  const PageTable& page_table() const { return page_table_; }
  std::span<const std::uint32_t> attached() const { return attached_; }
  std::span<std::uint8_t> arena() const { return arena_.bytes(); }
  std::uint64_t jitter_state() const { return jitter_.state(); }

 private:
  HostSession(const Device& device, package::HostExchange exchange, PageTable table, PinnedBuffer arena)
      : device_(&device), exchange_(std::move(exchange)), page_table_(std::move(table)), arena_(std::move(arena)) {}

  void detach_attached();
  Result<void, DriverError> check_call(const package::HostCall& call) const;
  Result<void, DriverError> copy_input(const package::HostSlice& slice, std::span<const std::uint8_t> input);

  const Device* device_;
  package::HostExchange exchange_;
  PageTable page_table_;
  PinnedBuffer arena_;
  std::vector<std::uint32_t> attached_;
  std::optional<std::vector<std::uint8_t>> output_;
  std::size_t captured_ = 0;
  Wyrand jitter_{0};
  std::optional<Microseconds> max_delay_;
  bool released_ = false;  // moved from
};

}  // namespace ipu::driver
