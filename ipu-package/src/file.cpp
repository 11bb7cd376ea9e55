/*
 * Owns a POSIX file descriptor used for writing output. create opens or truncates the path with
 * mode 0644 and close-on-exec. Move assignment and the destructor close any descriptor still held.
 * release hands the descriptor out and leaves -1 behind, so nothing closes it twice.
 */
#include "ipu/package/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ipu::package {

Result<File, PackageError> File::create(const std::string& path) {
  int fd;
  // open is retried while a signal interrupts it; any other failure is returned with the path and
  // errno.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(PackageError::io_errno(path, errno));
  return File(fd);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() noexcept { return std::exchange(fd_, -1); }

Result<void, PackageError> File::close() {
  const int fd = release();
  if (fd < 0) return {};
  // The descriptor is released even when close fails (EINTR included), so
  // it is never closed twice.
  if (::close(fd) != 0) return unexpected(PackageError::io_errno("closing the output file", errno));
  return {};
}

}  // namespace ipu::package
