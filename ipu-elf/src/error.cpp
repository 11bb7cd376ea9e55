/*
 * Renders ElfError values in three ways: a human message prefixed by its kind, a debug form that
 * names the kind and quotes the detail, and an optional cause that exposes the detail only for
 * I/O, object and JSON errors.
 */
#include "ipu/elf/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ipu/support/format.hpp"

namespace ipu::elf {

ElfError ElfError::io_errno(std::string_view context, int error_number) {
  // The message comes from std::system_category for that error number, and the raw number is kept
  // alongside it, giving for example "a.o: <message> (os error N)".
  return io(fmt::format("{}: {} (os error {})", context, std::system_category().message(error_number), error_number));
}

std::optional<std::string> ElfError::cause() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Object:
    case Kind::Json: return detail_;
    case Kind::Tool:
    // Tool and link errors have no cause, so their detail shows only through to_string and debug.
    case Kind::Link: return std::nullopt;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return std::nullopt;
}

std::string ElfError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", detail_);
    case Kind::Object: return fmt::format("object error: {}", detail_);
    case Kind::Json: return fmt::format("JSON error: {}", detail_);
    case Kind::Tool: return fmt::format("tool failed: {}", detail_);
    case Kind::Link: return fmt::format("link error: {}", detail_);
  }
  return detail_;
}

std::string ElfError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", debug_quoted(detail_));
    case Kind::Object: return fmt::format("Object({})", debug_quoted(detail_));
    case Kind::Json: return fmt::format("Json({})", debug_quoted(detail_));
    case Kind::Tool: return fmt::format("Tool({})", debug_quoted(detail_));
    case Kind::Link: return fmt::format("Link({})", debug_quoted(detail_));
  }
  return detail_;
}

}  // namespace ipu::elf
