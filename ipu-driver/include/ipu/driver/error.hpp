// DriverError: the error of the whole device client (device handle, loader,
// host-exchange session, tile debug interface). The texts are fixed in one
// place (error.cpp) because the tool stops with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipu/package/error.hpp"

namespace ipu::driver {

enum class DriverErrorKind : std::uint8_t {
  Io,       // "{operation}: {os error}"
  Invalid,  // "invalid device data: {}"
  Timeout,  // "device timeout: {}"
  Package,  // "package error: {}", wrapping a PackageError
  Elf,      // "ELF error: {}", the ELF reader's text
};

class DriverError {
 public:
  using Kind = DriverErrorKind;

  // A failed operating-system call: `operation` names it ("open IPU device"),
  // `os_error` is the error number taken right after the call.
  static DriverError io(std::string operation, int os_error);
  static DriverError invalid(std::string text);
  static DriverError timeout(std::string text);
  static DriverError elf(std::string reader_text);
  // Wraps a package failure, so IPU_TRY passes a PackageError on as a
  // DriverError.
  explicit DriverError(package::PackageError error);

  Kind kind() const noexcept { return kind_; }
  // The operation text of `Io`, the message of `Invalid` and `Timeout`, the
  // reader's text of `Elf`; empty for `Package`.
  const std::string& message() const noexcept { return text_; }
  // The operating-system error number of `Io`, else 0.
  int os_error() const noexcept { return os_error_; }
  // The wrapped package error of `Package`, else nullptr.
  const package::PackageError* package_error() const noexcept { return package_ ? &*package_ : nullptr; }

  // The cause behind this error: the operating-system error for `Io`
  // ("No such file or directory (os error 2)"), the package error's text for
  // `Package`, the reader's text for `Elf`; nothing for `Invalid` and
  // `Timeout`.
  std::optional<std::string> cause() const;

  // Display text, e.g. "device timeout: hardware autoloader".
  std::string to_string() const;
  // Variant and payload, e.g. Timeout("hardware autoloader") or
  // Io { operation: "open IPU device", source: Os { code: 2, message: "..." } }.
  std::string debug() const;

  bool operator==(const DriverError&) const = default;

 private:
  DriverError(Kind kind, std::string text, int os_error = 0) : kind_(kind), text_(std::move(text)), os_error_(os_error) {}

  Kind kind_;
  std::string text_;
  int os_error_ = 0;
  std::optional<package::PackageError> package_;
};

// The description of an operating-system error number with its code:
// "No such file or directory (os error 2)".
std::string os_error_text(int os_error);

}  // namespace ipu::driver
