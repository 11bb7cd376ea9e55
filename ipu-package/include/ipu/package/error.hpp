// PackageError: the error type of the application package component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ipu::package {

class PackageError {
 public:
  enum class Kind : std::uint8_t { Io, Utf8, SchemaEnum, Invalid, CapnProto };

  // An operating-system I/O failure, described by its text.
  static PackageError io(std::string detail);
  // An I/O failure from an errno value: "<context>: <strerror> (os error N)".
  static PackageError io_errno(std::string_view context, int error_number);
  static PackageError utf8(std::string detail);
  static PackageError schema_enum(std::uint16_t value);
  // A failed validation check; `detail` is the check's text.
  static PackageError invalid(std::string detail);
  static PackageError capnp(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The payload text (the failed check for Invalid, the source error's text
  // otherwise).
  const std::string& detail() const noexcept { return detail_; }

  // Display text, e.g. "invalid package: application has no tiles".
  std::string to_string() const;
  // Variant and payload, e.g. Invalid("application has no tiles").
  std::string debug() const;

  bool operator==(const PackageError&) const = default;

 private:
  PackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace ipu::package
