// File: sole owner of an open, writable file descriptor. The package and
// profile writers take one over and close it before they return.
#pragma once

#include <string>

#include "ipu/package/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::package {

class File {
 public:
  // Takes over `fd` (closed when the File is dropped). -1 means no file.
  explicit File(int fd) noexcept : fd_(fd) {}
  // Creates or truncates `path` for writing (mode 0644).
  static Result<File, PackageError> create(const std::string& path);

  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes the file and reports a failed close, which can mean lost data.
  // Closing a File that holds nothing succeeds.
  Result<void, PackageError> close();

 private:
  int fd_;
};

}  // namespace ipu::package
