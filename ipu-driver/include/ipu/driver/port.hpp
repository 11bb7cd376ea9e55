// The seam between the device client and what lies below it: the Linux IPU
// driver, the operating system's memory and signal services and the clock.
//
// The device client (device handle, loader, session, debug interface) makes
// every system call through a `DriverPort`, every register access through the
// `RegisterIo` of the mapped configuration window and every wait through the
// port's `Clock`. The real port (`real_driver_port`) is the default; another
// port can be chosen by device path (port_registry.hpp).
//
// Error numbers are returned, never read from errno by the caller: the port
// takes the operating-system error right after the failing call, before any
// clean-up (close, munmap) can overwrite it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipu/support/result.hpp"

namespace ipu::driver {

// An operating-system error number.
struct OsError {
  int code = 0;
  bool operator==(const OsError&) const = default;
};

template <class T>
using OsResult = Result<T, OsError>;

// The third argument of an ioctl request: a plain value, or the address of
// a record together with the record's size (which the real driver does not
// see, but which says what the caller meant to pass).
struct IoctlArg {
  enum class Kind : std::uint8_t { Value, Pointer };

  Kind kind = Kind::Value;
  unsigned long value = 0;
  void* pointer = nullptr;
  std::size_t size = 0;

  static IoctlArg of_value(unsigned long v) { return {Kind::Value, v, nullptr, 0}; }
  static IoctlArg of_pointer(void* p, std::size_t bytes) { return {Kind::Pointer, 0, p, bytes}; }
};

// The mapped configuration window. Every access is one 32-bit
// little-endian load or store at window base + offset, never merged with
// another, reordered or dropped; `fence` is a full memory fence that orders
// the host's earlier stores (into the window and into pinned host memory)
// before its later ones. Offsets are checked by the caller.
class RegisterIo {
 public:
  virtual ~RegisterIo() = default;
  virtual std::uint32_t read32(std::uint32_t offset) = 0;
  virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
  virtual void fence() = 0;
};

// A monotonic clock. `now` is the time since an arbitrary fixed origin.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

class DriverPort {
 public:
  virtual ~DriverPort() = default;

  // Opens the device node read-write with close-on-exec; the descriptor.
  virtual OsResult<int> open(const std::string& path) = 0;
  // Closes a descriptor; the result is of no use to anyone and is dropped.
  virtual void close(int fd) = 0;
  // Maps `length` bytes of the device node at offset 0, shared, readable
  // and writable. The window stays valid until `unmap_window`.
  virtual OsResult<RegisterIo*> map_window(int fd, std::size_t length) = 0;
  virtual void unmap_window(RegisterIo* window) = 0;
  // Issues a request on the descriptor; succeeds when the request returns 0.
  virtual OsResult<void> ioctl(int fd, unsigned long request, IoctlArg arg) = 0;
  // Pinned host memory: a private, anonymous, readable and writable mapping
  // of `length` bytes, populated at once and zero-filled.
  virtual OsResult<std::uint8_t*> map_pinned(std::size_t length) = 0;
  virtual void unmap_pinned(std::uint8_t* address, std::size_t length) = 0;
  // The operating system's page size as it reports it (checked by callers).
  virtual long page_size() = 0;
  // Blocks every signal for the calling thread.
  virtual OsResult<void> block_signals() = 0;
  virtual Clock& clock() = 0;
};

// The port of the Linux IPU driver and the real operating system.
std::unique_ptr<DriverPort> make_real_driver_port();

}  // namespace ipu::driver
