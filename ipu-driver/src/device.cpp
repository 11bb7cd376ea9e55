// The device handle: open and attach, initialisation, checked register
// access, HSP marks and their waits, the autoloader wait, host buffers and
// the configuration replay.
#include "ipu/driver/device.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "wire.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"

namespace ipu::driver {

namespace {

// The log target shared by every event the device handle emits.
constexpr std::string_view kTarget = "ipu_driver";

// Driver requests (standard Linux encoding, type byte 0xED).
namespace request {
// These request numbers go unchanged to the port's ioctl. Attach-buffer, mailbox and secondary-ID
// requests are issued with a pointer and record size; the rest are issued with a plain value.
constexpr unsigned long kAttachIpu = 0xC008ED0A;
constexpr unsigned long kSetIpuId = 0xC008ED0E;
constexpr unsigned long kStopMonitoring = 0xED22;
constexpr unsigned long kMailbox = 0xC008ED1F;
constexpr unsigned long kStartMonitoring = 0xED23;
constexpr unsigned long kAccumulateErrors = 0xED24;
constexpr unsigned long kNotifyReset = 0x4004ED2D;
constexpr unsigned long kSetSecondaryIpuId = 0x4008ED2F;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;
constexpr unsigned long kDetachBuffer = 0xC008ED0C;
constexpr unsigned long kDetachAllBuffers = 0xED12;
}  // namespace request

// The ICU reset request and the upper half every good reply carries.
constexpr std::uint32_t kIcuResetRequest = 0x4078020E;
// In `initialize`, only the upper 16 bits of the first reply word are compared with this tag; the
// low half is ignored.
constexpr std::uint32_t kIcuReplyTag = 0x4078;

// Both `wait_mark` and `wait_autoloader` sleep this long between reads, so a timeout is noticed at
// most about one interval after the deadline.
constexpr std::chrono::microseconds kPollInterval{100};
// At one poll per `kPollInterval` this allows roughly 20,000 reads of the control register before
// the autoloader wait gives up.
constexpr std::chrono::seconds kAutoloaderTimeout{2};
// `wait_autoloader` keeps polling while this bit of the autoloader control register reads as set.
constexpr std::uint32_t kAutoloaderBusy = 0x100;

// The configuration image: "IPUCFG1\0", a 32-bit count, 8-byte writes.
constexpr std::array<std::uint8_t, 8> kConfigMagic = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
// The 8 magic bytes plus the 4-byte write count; the 8-byte entries start right after.
constexpr std::size_t kConfigHeaderBytes = 12;

// Shorthand for failing any Result-returning function here with an Invalid error.
unexpected<DriverError> invalid(std::string text) { return unexpected(DriverError::invalid(std::move(text))); }

// Accepts only 4-byte-aligned offsets up to 0x7FFFC, so a 32-bit access ends by 0x80000. For
// example, 0x7FFFE fails the alignment test and 0x80000 fails the bound.
Result<void, DriverError> check_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > 0x7FFFC) return invalid(fmt::format("configuration offset {}", Hex{offset}));
  return {};
}

// `write_sync_mark` accepts only these two registers, and `replay_configuration` skips any
// captured write to them.
bool is_sync_register(std::uint32_t offset) { return offset == reg::kGs1.offset || offset == reg::kGs2.offset; }

}  // namespace

// Opens the node, maps the window, then sends attach and set-ID in that order. The path is logged
// before it is validated.
Result<Device, DriverError> Device::open(DriverPort& port, std::string_view path) {
  IPU_INFO(kTarget, "opening IPU device", {"path", std::string(path)});
  if (path.find('\0') != std::string_view::npos) return invalid("NUL in path");

  const OsResult<int> fd = port.open(std::string(path));
  if (!fd) return unexpected(DriverError::io("open IPU device", fd.error().code));
  const OsResult<RegisterIo*> window = port.map_window(*fd, kWindowBytes);
  if (!window) {
    // The code is taken before `close`, so the close cannot replace the mapping failure's error.
    // The descriptor is closed here because no Device owns it yet.
    const int code = window.error().code;
    port.close(*fd);
    return unexpected(DriverError::io("map configuration BAR", code));
  }
  // From here the Device releases both on every path.
  Device device(port, *fd, *window);
  // If either request fails, returning destroys `device`, whose destructor unmaps the window and
  // closes the descriptor.
  IPU_TRY_VOID(device.request(request::kAttachIpu, IoctlArg::of_value(0), "attach IPU"));
  IPU_TRY_VOID(device.request(request::kSetIpuId, IoctlArg::of_value(0), "set IPU ID"));
  IPU_INFO(kTarget, "IPU device attached", {"path", std::string(path)});
  return device;
}

// A null window marks a moved-from handle. The destructor tests only `window_`, so the descriptor
// and mapping are released once, by the new owner.
Device::Device(Device&& other) noexcept : port_(other.port_), fd_(other.fd_), window_(other.window_) {
  other.window_ = nullptr;
}

Device::~Device() {
  if (window_ == nullptr) return;
  // Unmaps before closing, the reverse of the order in which `open` acquired them.
  port_->unmap_window(window_);
  port_->close(fd_);
}

// Wraps a port ioctl and turns a failure into an Io error tagged with `operation` and the port's
// OS code.
Result<void, DriverError> Device::request(unsigned long number, IoctlArg arg, std::string_view operation) const {
  const OsResult<void> done = port_->ioctl(fd_, number, arg);
  if (!done) return unexpected(DriverError::io(std::string(operation), done.error().code));
  return {};
}

// The order is fixed: monitoring stops before the ICU mailbox reset and restarts after it, then
// error accumulation, reset notification and the secondary ID follow. The first failure ends the
// sequence with the remaining requests unsent.
Result<void, DriverError> Device::initialize() const {
  IPU_INFO(kTarget, "initializing IPU device");
  IPU_TRY_VOID(request(request::kStopMonitoring, IoctlArg::of_value(0), "stop monitoring"));

  std::array<std::uint32_t, 5> mailbox_request = {kIcuResetRequest, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> mailbox_response = {};
  // The record holds two 64-bit addresses: the five-word request, then the five-word reply the
  // driver fills. Both arrays are locals that outlive the call.
  std::array<std::uint8_t, 16> record{};
  wire::store_u64(record.data(), reinterpret_cast<std::uintptr_t>(mailbox_request.data()));
  wire::store_u64(record.data() + 8, reinterpret_cast<std::uintptr_t>(mailbox_response.data()));
  IPU_TRY_VOID(request(request::kMailbox, IoctlArg::of_pointer(record.data(), record.size()), "ICU mailbox transaction"));
  // For example, a reply word 0x40780001 passes because its upper half is 0x4078, while a reply
  // left at its zero initialiser fails.
  if ((mailbox_response[0] >> 16) != kIcuReplyTag) return invalid("unexpected ICU reset response");

  IPU_TRY_VOID(request(request::kStartMonitoring, IoctlArg::of_value(0), "start monitoring"));
  IPU_TRY_VOID(request(request::kAccumulateErrors, IoctlArg::of_value(0), "accumulate errors"));
  IPU_TRY_VOID(request(request::kNotifyReset, IoctlArg::of_value(0), "notify reset"));
  // The request's encoding announces an 8-byte argument, so it gets eight
  // zero bytes: the 32-bit ID 0 in its low word and no stack bytes beyond.
  std::uint64_t secondary_id = 0;
  IPU_TRY_VOID(request(request::kSetSecondaryIpuId, IoctlArg::of_pointer(&secondary_id, sizeof secondary_id),
                       "set secondary IPU ID"));
  IPU_INFO(kTarget, "IPU device initialized");
  return {};
}

// The offset is validated first, so a misaligned or out-of-range offset never reaches the window.
Result<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  IPU_TRY_VOID(check_offset(offset));
  return window_->read32(offset);
}

Result<void, DriverError> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  IPU_TRY_VOID(check_offset(offset));
  window_->write32(offset, value);
  return {};
}

// Unlike `write_config`, the offset must name GS1 or GS2 exactly and the mark must be below
// `kMarkLimit`.
Result<void, DriverError> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  if (mark >= kMarkLimit) return invalid("HSP mark out of range");
  if (!is_sync_register(reg)) return invalid(fmt::format("{} is not an HSP synchronization control register", Hex{reg}));
  window_->write32(reg, mark);
  return {};
}

// Always targets GS1 through the `write` helper, so only the mark's range is checked here.
Result<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  if (mark >= kMarkLimit) return invalid("HSP mark out of range");
  write(reg::kGs1, mark);
  return {};
}

// Polls the low 16 bits of `reg` until they equal `expected`. At least one read happens even with
// a zero timeout, so a mark already present succeeds. An `expected` above 0xFFFF can never match
// and always ends in a timeout.
Result<void, DriverError> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                                            std::chrono::nanoseconds timeout) const {
  IPU_TRACE(kTarget, "waiting for HSP mark", {"register", hex(reg)}, {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  Clock& clock = port_->clock();
  const std::chrono::nanoseconds deadline = clock.now() + timeout;
  IPU_TRY_VOID(check_offset(reg));
  for (;;) {
    // Upper bits are masked off, so only the low half is compared with the mark.
    const std::uint32_t observed = window_->read32(reg) & 0xFFFF;
    if (observed == expected) {
      IPU_TRACE(kTarget, "observed HSP mark", {"register", hex(reg)}, {"observed", observed});
      return {};
    }
    // The deadline is checked only after a mismatching read, so the error always quotes the value
    // from the final read.
    if (clock.now() >= deadline) {
      return unexpected(DriverError::timeout(
          fmt::format("HSP register {}: expected {}, observed {}", Hex{reg}, expected, observed)));
    }
    clock.sleep(kPollInterval);
  }
}

// Returns at once if the busy bit is already clear; otherwise it polls like `wait_mark` until the
// bit clears or two seconds pass.
Result<void, DriverError> Device::wait_autoloader() const {
  Clock& clock = port_->clock();
  const std::chrono::nanoseconds deadline = clock.now() + kAutoloaderTimeout;
  while ((read(reg::kAutoloaderControl) & kAutoloaderBusy) != 0) {
    if (clock.now() >= deadline) return unexpected(DriverError::timeout("hardware autoloader"));
    clock.sleep(kPollInterval);
  }
  return {};
}

// The length must lie in 1 to 2^32-1 because the record stores it in 32 bits; 2^32 itself would
// truncate to 0.
Result<void, DriverError> Device::attach_buffer(std::uint32_t id, std::uint64_t address, std::uint64_t length) const {
  if (length >= (std::uint64_t{1} << 32)) return invalid("host buffer too large");
  if (length == 0) return invalid("empty host buffer");
  // Record layout: the id in bytes 0–3, the length in bytes 4–7 and the address in bytes 8–15.
  std::array<std::uint8_t, 16> record{};
  wire::store_u32(record.data(), id);
  wire::store_u32(record.data() + 4, static_cast<std::uint32_t>(length));
  wire::store_u64(record.data() + 8, address);
  return request(request::kAttachBuffer, IoctlArg::of_pointer(record.data(), record.size()), "attach host buffer");
}

// Unlike `attach_buffer`, the id goes as the plain ioctl value rather than inside a record.
void Device::detach_buffer(std::uint32_t id) const {
  // Nothing can be done about a failed detach; the driver drops the
  // buffer when the descriptor is closed.
  (void)port_->ioctl(fd_, request::kDetachBuffer, IoctlArg::of_value(id));
}

Result<void, DriverError> Device::detach_all_buffers() const {
  return request(request::kDetachAllBuffers, IoctlArg::of_value(0), "detach all host buffers");
}

// The image must be the magic, then the count, then exactly count entries of offset and value. For
// example, a count of 3 needs 12 + 24 = 36 bytes, and 35 or 37 bytes are rejected.
Result<void, DriverError> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  if (image.size() < kConfigHeaderBytes || std::memcmp(image.data(), kConfigMagic.data(), kConfigMagic.size()) != 0)
    return invalid("bad configuration image");
  const std::uint32_t count = wire::load_u32(image.data() + 8);
  IPU_INFO(kTarget, "replaying device configuration", {"register_writes", count});
  // 12 + 8n in 64 bits: a count near 2^32 must not wrap to a small size.
  if (image.size() != kConfigHeaderBytes + 8 * std::uint64_t{count}) return invalid("bad configuration image size");

  std::uint64_t skipped = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint8_t* entry = image.data() + kConfigHeaderBytes + 8 * std::size_t{k};
    const std::uint32_t offset = wire::load_u32(entry);
    // The image was captured from a running device, HSP handshakes
    // included; replaying those would start protocol steps nobody answers.
    if (is_sync_register(offset)) {
      ++skipped;
      continue;
    }
    // Each replayed offset is still checked, so a bad entry stops the replay part way with the
    // earlier writes already applied.
    IPU_TRY_VOID(write_config(offset, wire::load_u32(entry + 4)));
  }
  // After the replay both sync registers are zeroed and read back. A low half that is not 0 fails
  // the replay, so the handshake always starts from cleared registers.
  for (const Register r : {reg::kGs1, reg::kGs2}) {
    write(r, 0);
    const std::uint32_t observed = read(r) & 0xFFFF;
    if (observed != 0) return invalid(fmt::format("HSP register {} did not clear: observed {}", Hex{r.offset}, observed));
  }
  IPU_DEBUG(kTarget, "discarded captured HSP protocol writes", {"skipped_host_sync_writes", skipped});
  return {};
}

// Blocks signals only for the calling thread, so it must run on the thread meant to be shielded. A
// failure becomes an Io error carrying the port's code.
Result<void, DriverError> block_device_interrupt_signals(DriverPort& port) {
  const OsResult<void> blocked = port.block_signals();
  if (!blocked) return unexpected(DriverError::io("block device interrupt signals", blocked.error().code));
  return {};
}

}  // namespace ipu::driver
