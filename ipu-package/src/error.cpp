/*
 * Builds PackageError values through one factory per kind and renders them in two ways. to_string
 * puts a readable label in front of the detail text. debug writes it as Variant(payload) with the
 * text quoted, except SchemaEnum, whose detail is a decimal number and stays unquoted.
 */
#include "ipu/package/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ipu/support/format.hpp"

namespace ipu::package {

PackageError PackageError::io(std::string detail) { return {Kind::Io, std::move(detail)}; }

PackageError PackageError::io_errno(std::string_view context, int error_number) {
  // system_category().message turns the number into the OS text. The number is also printed, so it
  // survives any wording.
  return {Kind::Io, fmt::format("{}: {} (os error {})", context, std::system_category().message(error_number), error_number)};
}

PackageError PackageError::utf8(std::string detail) { return {Kind::Utf8, std::move(detail)}; }

// The value is stored as decimal text, for example 7 becomes "7".
PackageError PackageError::schema_enum(std::uint16_t value) { return {Kind::SchemaEnum, std::to_string(value)}; }

PackageError PackageError::invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }

PackageError PackageError::capnp(std::string detail) { return {Kind::CapnProto, std::move(detail)}; }

std::string PackageError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", detail_);
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", detail_);
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", detail_);
    case Kind::Invalid:
      return fmt::format("invalid package: {}", detail_);
    case Kind::CapnProto:
      return fmt::format("Cap'n Proto error: {}", detail_);
  }
  // Reached only for a Kind value outside the enumerators. The raw detail is then returned.
  return detail_;
}

std::string PackageError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", debug_quoted(detail_));
    case Kind::Utf8:
      return fmt::format("Utf8({})", debug_quoted(detail_));
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", detail_);
    case Kind::Invalid:
      return fmt::format("Invalid({})", debug_quoted(detail_));
    case Kind::CapnProto:
      return fmt::format("CapnProto({})", debug_quoted(detail_));
  }
  // As in to_string, an unknown Kind yields the bare detail.
  return detail_;
}

}  // namespace ipu::package
