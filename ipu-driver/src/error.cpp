/*
 * Builds and renders driver errors. Each factory fixes a kind together with its text, OS error
 * code or package error. Three renderings serve different readers: `cause` gives only the
 * underlying source, `to_string` the one-line display message, and `debug` a structured form. Io
 * errors render their OS code through the system category's message.
 */
#include "ipu/driver/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ipu/support/format.hpp"

namespace ipu::driver {

// For example, code 2 on Linux renders as "No such file or directory (os error 2)"; both `cause`
// and `to_string` of an Io error go through here.
std::string os_error_text(int os_error) {
  return fmt::format("{} (os error {})", std::system_category().message(os_error), os_error);
}

DriverError DriverError::io(std::string operation, int os_error) { return {Kind::Io, std::move(operation), os_error}; }

DriverError DriverError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

DriverError DriverError::timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }

DriverError DriverError::elf(std::string reader_text) { return {Kind::Elf, std::move(reader_text)}; }

DriverError::DriverError(package::PackageError error) : kind_(Kind::Package), package_(std::move(error)) {}

// Invalid and Timeout errors have no underlying source, because their text is the whole message;
// an Elf error's cause is the reader's own text.
std::optional<std::string> DriverError::cause() const {
  switch (kind_) {
    case Kind::Io: return os_error_text(os_error_);
    case Kind::Package: return package_->to_string();
    case Kind::Elf: return text_;
    case Kind::Invalid:
    case Kind::Timeout: return std::nullopt;
  }
  // Reached only for a kind value outside the enum; the same holds for the fallbacks after the
  // other two switches.
  return std::nullopt;
}

std::string DriverError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("{}: {}", text_, os_error_text(os_error_));
    case Kind::Invalid: return fmt::format("invalid device data: {}", text_);
    case Kind::Timeout: return fmt::format("device timeout: {}", text_);
    case Kind::Package: return fmt::format("package error: {}", package_->to_string());
    case Kind::Elf: return fmt::format("ELF error: {}", text_);
  }
  return text_;
}

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}", debug_quoted(text_),
                         os_error_, debug_quoted(std::system_category().message(os_error_)));
    case Kind::Invalid: return fmt::format("Invalid({})", debug_quoted(text_));
    case Kind::Timeout: return fmt::format("Timeout({})", debug_quoted(text_));
    case Kind::Package: return fmt::format("Package({})", package_->debug());
    case Kind::Elf: return fmt::format("Elf({})", debug_quoted(text_));
  }
  return text_;
}

}  // namespace ipu::driver
