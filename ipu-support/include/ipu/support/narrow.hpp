// Checked integer narrowing. A value that does not fit the target type is an
// error with the standard conversion-failure text.
#pragma once

#include <concepts>
#include <string>
#include <utility>

#include "ipu/support/result.hpp"

namespace ipu {

struct ConversionError {
  static constexpr const char* kText = "out of range integral type conversion attempted";
  std::string to_string() const { return kText; }
  std::string debug() const { return "TryFromIntError(())"; }
  bool operator==(const ConversionError&) const = default;
};

template <std::integral To, std::integral From>
constexpr Result<To, ConversionError> checked_cast(From value) noexcept {
  if (!std::in_range<To>(value)) return unexpected(ConversionError{});
  return static_cast<To>(value);
}

// Adds two unsigned values; nullopt-like failure when the sum wraps.
template <std::unsigned_integral T>
constexpr bool checked_add(T a, T b, T& out) noexcept {
  return !__builtin_add_overflow(a, b, &out);
}
template <std::unsigned_integral T>
constexpr bool checked_mul(T a, T b, T& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace ipu
