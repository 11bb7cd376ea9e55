/*
 * Opens files read-only for the model readers, either reading the whole text into a string or
 * mapping it privately into memory, and turns each failure into an `Io` error naming the file, the
 * operation and the OS error. Both paths open the file close-on-exec through a descriptor owned by
 * the scope, take the length from fstat and refuse directories before reading or mapping. The
 * descriptor closes on return, and the mapping outlives it. A MappedFile owns its mapping alone: a
 * move empties the source, and release unmaps at most once.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace ipu::models::detail {
namespace {

// Wraps errno of the call that just failed as a generic-category code, so the message carries both
// the OS text and the number.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns a file descriptor until the end of a scope.
class Descriptor {
 public:
  // A negative value from a failed open is stored but never closed, so the result of ::open can be
  // wrapped before it is checked.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// open succeeds read-only on a directory, so a directory is rejected here with is_a_directory
// instead of failing later in read or mmap.
Result<std::size_t, ModelError> regular_file_size(int fd, const std::filesystem::path& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(ModelError::io(fmt::format("cannot read the length of {}", file.string()), last_error()));
  if (S_ISDIR(st.st_mode))
    return unexpected(ModelError::io(fmt::format("cannot read {}", file.string()), std::make_error_code(std::errc::is_a_directory)));
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

Result<std::string, ModelError> read_whole_file(const std::filesystem::path& file) {
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(ModelError::io(fmt::format("cannot open {}", file.string()), last_error()));
  // The size only reserves capacity. The loop below reads until end of file, so the text holds
  // what the file contains at read time.
  const std::size_t size = IPU_TRY(regular_file_size(fd.get(), file));
  std::string text;
  text.reserve(size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return unexpected(ModelError::io(fmt::format("cannot read {}", file.string()), last_error()));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<MappedFile, ModelError> MappedFile::open(const std::filesystem::path& file) {
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(ModelError::io(fmt::format("cannot open {}", file.string()), last_error()));
  const std::size_t size = IPU_TRY(regular_file_size(fd.get(), file));
  MappedFile mapped;
  // mmap refuses a zero length, so an empty file gives the default value, whose bytes() is an
  // empty span.
  if (size == 0) return mapped;  // nothing to map; the caller reports the empty file
  // Pages are only read. The mapping stays valid after the descriptor closes at the end of this
  // function.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return unexpected(ModelError::io(fmt::format("cannot map {}", file.string()), last_error()));
  mapped.data_ = data;
  mapped.size_ = size;
  return mapped;
}

// madvise needs a page-aligned start, so the start is rounded down and the length grows by the
// same amount; with 4096-byte pages, 8 bytes at 0x1010 become 0x18 bytes from 0x1000. The result
// is ignored, and without MADV_POPULATE_READ nothing happens.
void MappedFile::prefault(std::span<const std::byte> range) const noexcept {
#ifdef MADV_POPULATE_READ
  if (range.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(range.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(range.data() + range.size());
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)range;
#endif
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Without the self check, release() would unmap the mapping before it is taken from itself.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

// Clears both fields, so a later call, for example the destructor after a move assignment, unmaps
// nothing.
void MappedFile::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace ipu::models::detail
