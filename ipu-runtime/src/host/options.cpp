/*
 * Reads host-run options from the environment. Values are unsigned 64-bit integers, written in
 * decimal or in hexadecimal after a lowercase "0x". Jitter is enabled only when
 * IPU_HOST_WRITE_JITTER_MAX_US is set. Only then is IPU_HOST_WRITE_JITTER_SEED read, and without
 * it the seed is drawn from std::random_device.
 */
#include "ipu/runtime/host/options.hpp"

#include <random>
#include <string>

#include "ipu/support/format.hpp"
#include "ipu/support/utf8.hpp"

namespace ipu::runtime {

namespace {

enum class NumberFailure { Empty, InvalidDigit, TooLarge };

std::string_view failure_text(NumberFailure failure) {
  switch (failure) {
    case NumberFailure::Empty: return "cannot parse integer from empty string";
    case NumberFailure::InvalidDigit: return "invalid digit found in string";
    case NumberFailure::TooLarge: return "number too large to fit in target type";
  }
  return "invalid number";
}

// Non-hexadecimal characters map to 99, which fails the digit check for any radix used here.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits of `radix` after one optional "+", read left to right; the first
// bad digit or the first overflow decides the failure. A lone "+" has a
// sign but no digits: an invalid digit, not an empty string.
Result<std::uint64_t, NumberFailure> parse_digits(std::string_view text, unsigned radix) {
  if (text.empty()) return unexpected(NumberFailure::Empty);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty()) return unexpected(NumberFailure::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = digit_value(c);
    // In radix 10 the letters a to f have values 10 to 15 and are rejected here as invalid digits.
    if (digit >= static_cast<int>(radix)) return unexpected(NumberFailure::InvalidDigit);
    // Multiplies by the radix and then adds the digit, with the compiler's overflow builtins;
    // either overflow stops the parse.
    if (__builtin_mul_overflow(value, std::uint64_t{radix}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(digit), &value))
      return unexpected(NumberFailure::TooLarge);
  }
  return value;
}

}  // namespace

Result<std::optional<std::uint64_t>, DynError> optional_environment_number(std::string_view name,
                                                                           const EnvView& env) {
  const std::optional<std::string> raw = env.raw(name);
  // An unset variable is not an error; it gives an empty optional.
  if (!raw) return std::optional<std::uint64_t>();
  if (!is_valid_utf8(*raw)) return unexpected(DynError::format("{} is not valid UTF-8", name));
  const std::string_view text = *raw;
  // Only a lowercase prefix switches to hex. "0x" alone leaves an empty string and fails as empty,
  // while "0X10" fails in decimal as an invalid digit.
  const auto parsed = text.starts_with("0x") ? parse_digits(text.substr(2), 16) : parse_digits(text, 10);
  if (!parsed) {
    return unexpected(
        DynError::format("invalid {} value {}: {}", name, debug_quoted(text), failure_text(parsed.error())));
  }
  return std::optional<std::uint64_t>(*parsed);
}

Result<HostRunOptions, DynError> HostRunOptions::from_environment(const EnvView& env) {
  HostRunOptions options;
  const std::optional<std::uint64_t> max_us = IPU_TRY(optional_environment_number("IPU_HOST_WRITE_JITTER_MAX_US", env));
  if (!max_us) return options;
  options.max_delay = driver::Microseconds(*max_us);
  const std::optional<std::uint64_t> seed = IPU_TRY(optional_environment_number("IPU_HOST_WRITE_JITTER_SEED", env));
  if (seed) {
    options.seed = *seed;
  } else {
    std::random_device source;
    // Two draws fill the high and low halves of the 64-bit seed.
    options.seed = std::uint64_t{source()} << 32 | source();
  }
  return options;
}

}  // namespace ipu::runtime
