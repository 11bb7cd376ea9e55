// The simulated device's driver side: descriptors, the window mapping,
// pinned memory, the driver requests with their argument checks, the
// virtual clock and the queue of deferred device actions.
#include "ipu/sim/simulated_device.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "debug_block.hpp"
#include "ipu/support/log.hpp"
#include "protocol.hpp"

namespace ipu::sim {

namespace {

constexpr std::string_view kTarget = "ipu_sim";

// These loaders use memcpy so a driver record can be read from any address without alignment or
// aliasing trouble. Values come back in host byte order.
std::uint32_t load_u32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t load_u64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Wraps an errno value as the failed result of a void request.
driver::OsResult<void> failed(int error) { return unexpected(driver::OsError{error}); }

// close and munmap overwrite errno on a real system; so does the device,
// so that a caller reading errno after its clean-up is caught.
void clobber_errno() { errno = EBADF; }

}  // namespace

// ---- Window, clock and the executor's view ----------------------------------

class SimulatedDevice::Window final : public driver::RegisterIo {
 public:
  explicit Window(SimulatedDevice& device) : device_(device) {}
  // Register traffic goes straight to the device's own register handlers. The window holds no
  // state of its own.
  std::uint32_t read32(std::uint32_t offset) override { return device_.read_register(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) override { device_.write_register(offset, value); }
  // A fence only sets a flag on the device; the flag records that a fence happened since the last
  // mark.
  void fence() override { device_.fenced_since_mark_ = true; }

 private:
  SimulatedDevice& device_;
};

class SimulatedDevice::VirtualClock final : public driver::Clock {
 public:
  explicit VirtualClock(SimulatedDevice& device) : device_(device) {}
  // Every look at the clock costs a microsecond, so polls without sleeps
  // still reach their deadlines.
  std::chrono::nanoseconds now() override {
    device_.now_ += std::chrono::microseconds(1);
    return device_.now_;
  }
  // Zero or negative durations are ignored, so the virtual time never moves backwards.
  void sleep(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) device_.now_ += duration;
  }

 private:
  SimulatedDevice& device_;
};

// Gives the executor its view of the device: tile memory, attached host buffers, loaded tiles,
// virtual time, deferred actions and debug contexts.
class SimulatedDevice::Access final : public DeviceAccess {
 public:
  explicit Access(SimulatedDevice& device) : device_(device) {}
  SparseTileMemory& memory() override { return device_.memory_; }
  std::span<std::uint8_t> host_buffer(std::uint32_t id) override { return device_.host_buffer(id); }
  bool tile_loaded(std::uint32_t tile) const override { return tile < device_.loaded_.size() && device_.loaded_[tile]; }
  std::chrono::nanoseconds now() const override { return device_.now_; }
  // The queued action captures this Access and runs against it when run_due_actions reaches it.
  // The Access is owned by the device through access_, so it lives as long as the queue.
  void schedule(std::chrono::nanoseconds delay, std::function<void(DeviceAccess&)> action) override {
    device_.schedule(delay, [this, action = std::move(action)] { action(*this); });
  }
  void clear_mark(HspRegister reg) override {
    // registers_ holds 32-bit words, so a register's byte offset is divided by 4 to get its index.
    device_.registers_[(reg == HspRegister::Gs1 ? protocol::kGs1 : protocol::kGs2) / 4] = 0;
  }
  void set_context(std::uint32_t tile, std::uint32_t context, ContextState state) override {
    // A context pinned by the knobs cannot be changed by the executor. Its state is set once, in
    // the constructor, and then held there.
    for (const ContextPin& pin : device_.knobs_.pinned_contexts)
      if (pin.tile == tile && pin.context == context) return;
    device_.set_context(tile, context, state);
  }
  void violation(std::string what) override { device_.violation(std::move(what)); }

 private:
  SimulatedDevice& device_;
};

// ---- Construction and inspection -------------------------------------------

SimulatedDevice::SimulatedDevice(std::unique_ptr<TileExecutor> executor, SimKnobs knobs)
    : executor_(std::move(executor)),
      knobs_(std::move(knobs)),
      window_(std::make_unique<Window>(*this)),
      clock_(std::make_unique<VirtualClock>(*this)),
      access_(std::make_unique<Access>(*this)),
      registers_(protocol::kWindowBytes / 4, 0),
      loaded_(SparseTileMemory::kTiles, false),
      debug_(SparseTileMemory::kTiles) {
  // Pinned contexts get their states at construction, so they read correctly before any executor
  // call.
  for (const ContextPin& pin : knobs_.pinned_contexts) set_context(pin.tile, pin.context, pin.state);
}

// Only the pinned mappings are released here. Descriptors, the window flag and attached buffers
// are simply dropped with the device.
SimulatedDevice::~SimulatedDevice() {
  // Whatever the host leaked stays visible in the ledger until here; the
  // pinned memory itself is given back so tests do not leak it.
  for (const auto& [address, length] : pinned_) ::munmap(reinterpret_cast<void*>(address), length);
}

// A snapshot copy of the bookkeeping. Pinned mappings are reported by length only, and attached
// buffers by id only, each in map order.
Ledger SimulatedDevice::ledger() const {
  Ledger ledger;
  ledger.descriptors = descriptors_;
  ledger.window_mapped = window_mapped_;
  for (const auto& [address, length] : pinned_) ledger.pinned_lengths.push_back(length);
  for (const auto& [id, buffer] : attached_) ledger.attached_buffers.push_back(id);
  return ledger;
}

void SimulatedDevice::set_context(std::uint32_t tile, std::uint32_t context, ContextState state) {
  // Out-of-range tiles or contexts are ignored here, and context() returns a default-constructed
  // state for them.
  if (tile >= debug_.size() || context >= kContexts) return;
  debug_[tile].contexts[context] = state;
}

ContextState SimulatedDevice::context(std::uint32_t tile, std::uint32_t context) const {
  if (tile >= debug_.size() || context >= kContexts) return {};
  return debug_[tile].contexts[context];
}

void SimulatedDevice::violation(std::string what) {
  IPU_WARN(kTarget, "simulated device protocol violation", {"violation", what});
  violations_.push_back(std::move(what));
}

std::optional<int> SimulatedDevice::injected_failure(SimCall call, unsigned long request) {
  // Every call is counted, including calls that then fail, so nth means the nth attempt. Ioctls
  // are also counted per request code.
  const std::uint64_t nth = ++call_counts_[call];
  const std::uint64_t nth_request = call == SimCall::Ioctl ? ++request_counts_[request] : 0;
  for (const CallFailure& failure : knobs_.failures) {
    if (failure.call != call) continue;
    // An ioctl failure with a nonzero request matches the nth call of that request only. For
    // example, {Ioctl, R, nth 2} fires on the second R even if other requests came between. Any
    // other entry matches the nth call of its kind. The first matching entry in the list wins.
    if (call == SimCall::Ioctl && failure.request != 0) {
      if (failure.request == request && failure.nth == nth_request) return failure.error;
    } else if (failure.nth == nth) {
      return failure.error;
    }
  }
  return std::nullopt;
}

// ---- Time ------------------------------------------------------------------

driver::Clock& SimulatedDevice::clock() { return *clock_; }

void SimulatedDevice::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
  // The sequence number breaks ties between actions with the same due time, so they run in the
  // order they were scheduled.
  actions_.push_back({now_ + delay, action_sequence_++, std::move(action)});
}

// Each pass scans the whole list for the action with the lowest (due, sequence) among those due by
// now. The loop ends only when no action is due.
void SimulatedDevice::run_due_actions() {
  for (;;) {
    auto next = actions_.end();
    for (auto it = actions_.begin(); it != actions_.end(); ++it) {
      if (it->due <= now_ && (next == actions_.end() || std::tie(it->due, it->sequence) < std::tie(next->due, next->sequence)))
        next = it;
    }
    if (next == actions_.end()) return;
    // The action is moved out and erased before it runs. Actions it schedules are then appended to
    // the list, and any that are already due run in this same loop.
    std::function<void()> run = std::move(next->run);
    actions_.erase(next);
    run();
  }
}

// ---- Descriptors, window, pinned memory, signals ----------------------------

driver::OsResult<int> SimulatedDevice::open(const std::string& path) {
  // Injected failures are checked before anything else. The path is ignored. Descriptors are
  // handed out in increasing order from next_descriptor_ and are never reused.
  if (const auto error = injected_failure(SimCall::Open, 0)) return unexpected(driver::OsError{*error});
  (void)path;
  const int fd = next_descriptor_++;
  descriptors_.push_back(fd);
  return fd;
}

void SimulatedDevice::close(int fd) {
  const auto it = std::find(descriptors_.begin(), descriptors_.end(), fd);
  // Closing a descriptor that is not open records a violation instead of failing. errno is
  // overwritten on both branches.
  if (it == descriptors_.end()) {
    violation(fmt::format("close of descriptor {} that is not open", fd));
  } else {
    descriptors_.erase(it);
    // Buffers still attached stay in the ledger: a leak the test must see.
    if (window_mapped_) violation("descriptor closed while the window is mapped");
  }
  clobber_errno();
}

driver::OsResult<driver::RegisterIo*> SimulatedDevice::map_window(int fd, std::size_t length) {
  // Checks run in this order: injected failure, then EBADF for an unknown descriptor, then EINVAL
  // for any length other than the full window. A second mapping is recorded as a violation but
  // still succeeds and returns the same window.
  if (const auto error = injected_failure(SimCall::MapWindow, 0)) return unexpected(driver::OsError{*error});
  if (std::find(descriptors_.begin(), descriptors_.end(), fd) == descriptors_.end())
    return unexpected(driver::OsError{EBADF});
  if (length != protocol::kWindowBytes) return unexpected(driver::OsError{EINVAL});
  if (window_mapped_) violation("configuration window mapped twice");
  window_mapped_ = true;
  return static_cast<driver::RegisterIo*>(window_.get());
}

void SimulatedDevice::unmap_window(driver::RegisterIo* window) {
  // The mapped flag is cleared even after a violation, so a later map is not reported as mapping
  // twice.
  if (window != window_.get() || !window_mapped_) violation("unmap of a window that is not mapped");
  window_mapped_ = false;
  clobber_errno();
}

driver::OsResult<std::uint8_t*> SimulatedDevice::map_pinned(std::size_t length) {
  if (const auto error = injected_failure(SimCall::MapPinned, 0)) return unexpected(driver::OsError{*error});
  // Anonymous memory, not populated: the simulated device touches only what
  // the host writes, which keeps full-size loads cheap in tests.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure through errno, and that value is passed on.
  if (p == MAP_FAILED) return unexpected(driver::OsError{errno});
  pinned_.emplace(reinterpret_cast<std::uintptr_t>(p), length);
  return static_cast<std::uint8_t*>(p);
}

void SimulatedDevice::unmap_pinned(std::uint8_t* address, std::size_t length) {
  const auto it = pinned_.find(reinterpret_cast<std::uintptr_t>(address));
  // The address must be the start of a mapping and the length must match exactly. A partial or
  // unknown unmap is recorded as a violation and leaves the mapping in place.
  if (it == pinned_.end() || it->second != length) {
    violation("unmap of pinned memory that was not mapped");
  } else {
    // Only a buffer whose start lies in the range is reported. The unmap still happens, and the
    // buffer stays in attached_.
    for (const auto& [id, buffer] : attached_) {
      if (buffer.first >= address && buffer.first < address + length)
        violation(fmt::format("pinned memory of attached host buffer {} unmapped", id));
    }
    ::munmap(address, length);
    pinned_.erase(it);
  }
  clobber_errno();
}

driver::OsResult<void> SimulatedDevice::block_signals() {
  if (const auto error = injected_failure(SimCall::BlockSignals, 0)) return failed(*error);
  sigset_t all;
  sigfillset(&all);
  // pthread_sigmask returns its error number instead of setting errno, so rc itself is the error.
  // signals_blocked_ is set only on success.
  const int rc = ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (rc != 0) return failed(rc);
  signals_blocked_ = true;
  return {};
}

// Whether [address, address + length) lies in one pinned mapping this port
// handed out.
bool SimulatedDevice::inside_pinned(std::uint64_t address, std::uint64_t length) const {
  // upper_bound finds the first mapping that starts after address, so the mapping just before it
  // is the only one that can contain the range.
  auto region = pinned_.upper_bound(address);
  if (region == pinned_.begin()) return false;
  --region;
  const std::uint64_t into = address - region->first;
  // The comparison is written as a subtraction, not address + length, so it cannot overflow. For
  // example, with a mapping at 0x1000 of 0x100 bytes, address 0x1080 gives into 0x80. A length of
  // 0x80 fits; a length of 0x81 does not.
  return into <= region->second && length <= region->second - into;
}

std::span<std::uint8_t> SimulatedDevice::host_buffer(std::uint32_t id) {
  const auto it = attached_.find(id);
  // An id that is not attached gives an empty span.
  if (it == attached_.end()) return {};
  return {it->second.first, it->second.second};
}

// ---- Driver requests -------------------------------------------------------

driver::OsResult<void> SimulatedDevice::ioctl(int fd, unsigned long request, driver::IoctlArg arg) {
  // Due actions run before each request, so device work scheduled earlier is finished before the
  // driver answers. This also happens for requests that then fail.
  run_due_actions();
  if (const auto error = injected_failure(SimCall::Ioctl, request)) return failed(*error);
  if (std::find(descriptors_.begin(), descriptors_.end(), fd) == descriptors_.end()) return failed(EBADF);

  // Both checkers record a violation and return false when the argument has the wrong form. The
  // caller then fails the request with EINVAL.
  const auto wants_value = [&](const char* name) {
    if (arg.kind == driver::IoctlArg::Kind::Value) return true;
    violation(fmt::format("{} takes a value argument", name));
    return false;
  };
  const auto wants_record = [&](const char* name, std::size_t size) {
    if (arg.kind == driver::IoctlArg::Kind::Pointer && arg.pointer != nullptr && arg.size == size) return true;
    violation(fmt::format("{} takes the address of a {}-byte record", name, size));
    return false;
  };

  switch (request) {
    case protocol::kAttachIpu:
    case protocol::kSetIpuId:
    case protocol::kStopMonitoring:
    case protocol::kStartMonitoring:
    case protocol::kAccumulateErrors:
    case protocol::kNotifyReset:
    case protocol::kDetachAllBuffers:
      // These requests accept only the value zero. Only detach-all changes state, by dropping
      // every attached buffer; the others simply succeed.
      if (!wants_value("request") || arg.value != 0) return failed(EINVAL);
      if (request == protocol::kDetachAllBuffers) attached_.clear();
      return {};

    case protocol::kMailbox: {
      if (!wants_record("ICU mailbox transaction", 16)) return failed(EINVAL);
      // The 16-byte record holds two 8-byte pointers: request words at offset 0 and response words
      // at offset 8. Five 32-bit words are read from the request and five are written to the
      // response.
      auto* request_words = reinterpret_cast<std::uint32_t*>(load_u64(arg.pointer));
      auto* response_words = reinterpret_cast<std::uint32_t*>(load_u64(static_cast<std::uint8_t*>(arg.pointer) + 8));
      if (request_words == nullptr || response_words == nullptr) return failed(EFAULT);
      // Only the reset request with four zero words after it is accepted. The reply word comes
      // from the knobs, and the other four response words are zeroed.
      if (request_words[0] != protocol::kIcuResetRequest || request_words[1] != 0 || request_words[2] != 0 ||
          request_words[3] != 0 || request_words[4] != 0) {
        violation(fmt::format("ICU mailbox request {:#010x} is not the reset request", request_words[0]));
        return failed(EINVAL);
      }
      response_words[0] = knobs_.mailbox_reply;
      for (int i = 1; i < 5; ++i) response_words[i] = 0;
      return {};
    }

    case protocol::kSetSecondaryIpuId:
      if (!wants_record("set secondary IPU ID", 8)) return failed(EINVAL);
      // A nonzero argument is recorded as a violation, but the request still succeeds.
      if (load_u64(arg.pointer) != 0) violation("secondary IPU ID argument is not eight zero bytes");
      return {};

    case protocol::kAttachBuffer: {
      if (!wants_record("attach host buffer", 16)) return failed(EINVAL);
      const auto* record = static_cast<const std::uint8_t*>(arg.pointer);
      // Record layout: id at offset 0, length at offset 4 (both 32-bit), and the buffer address as
      // a 64-bit value at offset 8.
      const std::uint32_t id = load_u32(record);
      const std::uint32_t length = load_u32(record + 4);
      const std::uint64_t address = load_u64(record + 8);
      // Attaching before the set-up register holds its value is only recorded as a violation; the
      // attach continues.
      if (registers_[protocol::kHostTransferSetup / 4] != protocol::kHostTransferSetupValue)
        violation(fmt::format("host buffer {} attached before the host transfer set-up", id));
      // The range check comes before the duplicate check, so re-attaching an id with a bad range
      // returns EFAULT and records no violation.
      if (length == 0 || !inside_pinned(address, length)) return failed(EFAULT);
      if (attached_.contains(id)) {
        violation(fmt::format("host buffer {} attached while still attached", id));
        return failed(EBUSY);
      }
      attached_.emplace(id, std::make_pair(reinterpret_cast<std::uint8_t*>(address), length));
      return {};
    }

    case protocol::kDetachBuffer:
      if (!wants_value("detach host buffer")) return failed(EINVAL);
      // Detaching an id that is not attached fails with EINVAL and records no violation.
      if (attached_.erase(static_cast<std::uint32_t>(arg.value)) == 0) return failed(EINVAL);
      return {};

    default:
      violation(fmt::format("unknown driver request {:#x}", request));
      // ENOTTY is the standard errno for a request the device does not support.
      return failed(ENOTTY);
  }
}

}  // namespace ipu::sim
