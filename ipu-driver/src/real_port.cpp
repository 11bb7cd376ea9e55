// The real port: Linux system calls on the IPU driver's character device,
// volatile 32-bit accesses in the mapped configuration window and the
// monotonic system clock.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <thread>

#include "ipu/driver/port.hpp"

namespace ipu::driver {

namespace {

// Register words are little-endian on the device. The same byte swap serves reads and writes
// because reversing bytes is its own inverse.
constexpr std::uint32_t to_little_endian(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
  return v;
}

// Gives register access through the window that map_window maps with mmap. unmap_window releases
// the mapping using base and length, then deletes the object.
class MappedWindow final : public RegisterIo {
 public:
  MappedWindow(void* base, std::size_t length) : base_(static_cast<volatile std::uint8_t*>(base)), length_(length) {}

  // The offset is not checked here; it must stay four-byte aligned, with offset plus four inside
  // the mapped length.
  std::uint32_t read32(std::uint32_t offset) override {
    return to_little_endian(*reinterpret_cast<volatile std::uint32_t*>(base_ + offset));
  }
  void write32(std::uint32_t offset, std::uint32_t value) override {
    *reinterpret_cast<volatile std::uint32_t*>(base_ + offset) = to_little_endian(value);
  }
  void fence() override { std::atomic_thread_fence(std::memory_order_seq_cst); }

  // Casts away the volatile and const qualifiers so that munmap can take the address.
  void* base() const { return const_cast<std::uint8_t*>(base_); }
  std::size_t length() const { return length_; }

 private:
  volatile std::uint8_t* base_;
  std::size_t length_;
};

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

class RealDriverPort final : public DriverPort {
 public:
  OsResult<int> open(const std::string& path) override {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return unexpected(OsError{errno});
    return fd;
  }

  void close(int fd) override { ::close(fd); }

  OsResult<RegisterIo*> map_window(int fd, std::size_t length) override {
    // MAP_SHARED at file offset 0 makes writes reach the device file instead of a private copy.
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return unexpected(OsError{errno});
    // The caller holds this window until it is handed back to unmap_window, which both unmaps and
    // deletes it.
    return new MappedWindow(base, length);
  }

  void unmap_window(RegisterIo* window) override {
    // The downcast is valid only for windows made by this port's map_window.
    auto* mapped = static_cast<MappedWindow*>(window);
    ::munmap(mapped->base(), mapped->length());
    delete mapped;
  }

  OsResult<void> ioctl(int fd, unsigned long request, IoctlArg arg) override {
    // The argument is passed as an integer or as a pointer according to its kind, and any nonzero
    // return is reported with errno.
    const int rc = arg.kind == IoctlArg::Kind::Value ? ::ioctl(fd, request, arg.value)
                                                     : ::ioctl(fd, request, arg.pointer);
    if (rc != 0) return unexpected(OsError{errno});
    return {};
  }

  OsResult<std::uint8_t*> map_pinned(std::size_t length) override {
    // A private anonymous mapping starts zero-filled, and callers rely on that. MAP_POPULATE
    // faults its pages in before the call returns.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return unexpected(OsError{errno});
    return static_cast<std::uint8_t*>(p);
  }

  void unmap_pinned(std::uint8_t* address, std::size_t length) override { ::munmap(address, length); }

  // sysconf returns -1 on failure; HostSession::create rejects any value that is not a positive
  // power of two.
  long page_size() override { return ::sysconf(_SC_PAGESIZE); }

  OsResult<void> block_signals() override {
    sigset_t all;
    sigfillset(&all);
    // pthread_sigmask returns the error number rather than setting errno.
    const int rc = ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (rc != 0) return unexpected(OsError{rc});
    return {};
  }

  Clock& clock() override { return clock_; }

 private:
  // A port owns a single clock, so every caller of clock() on this port shares it.
  SystemClock clock_;
};

}  // namespace

std::unique_ptr<DriverPort> make_real_driver_port() { return std::make_unique<RealDriverPort>(); }

}  // namespace ipu::driver
