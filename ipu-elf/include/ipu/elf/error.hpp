// ElfError: the error of the device toolchain front end (kernel compilation
// and the artifact cache) and of the tile-image linker. The texts are fixed in
// one place (error.cpp) because the tool stops with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipu::elf {

class ElfError {
 public:
  // In tag order 0 to 4.
  enum class Kind : std::uint8_t {
    Io,      // "I/O error: {}": an operating-system failure
    Object,  // "object error: {}": the ELF reader rejected an object
    Json,    // "JSON error: {}": kept for the shared type; nothing here makes it
    Tool,    // "tool failed: {}": an SDK tool exited unsuccessfully
    Link,    // "link error: {}": a kernel object or a link was rejected
  };

  // An I/O failure described by its platform text.
  static ElfError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // An I/O failure from an errno value: "<context>: <strerror> (os error N)".
  static ElfError io_errno(std::string_view context, int error_number);
  static ElfError object(std::string text) { return {Kind::Object, std::move(text)}; }
  static ElfError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ElfError tool(std::string text) { return {Kind::Tool, std::move(text)}; }
  static ElfError link(std::string text) { return {Kind::Link, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The payload: the platform's or reader's text, or the tool/link message.
  const std::string& detail() const noexcept { return detail_; }
  // The underlying error's text for Io, Object and Json; nothing for Tool and
  // Link, which carry only their own message.
  std::optional<std::string> cause() const;

  // Display text, e.g. "link error: duplicate symbol quarn_add_f16".
  std::string to_string() const;
  // Variant and payload, e.g. Link("duplicate symbol quarn_add_f16").
  std::string debug() const;

  bool operator==(const ElfError&) const = default;

 private:
  ElfError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace ipu::elf
