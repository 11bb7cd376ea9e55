/*
 * Reads settings from an environment view and parses them. The view is either the process
 * environment read through getenv or a map. Each env_* helper calls EnvView::raw and then
 * validates: text must be valid UTF-8, and numbers go through the hand-written decimal and float
 * parsers. An unset variable gives the fallback or an empty optional, while a set but malformed
 * one gives a SettingError prefixed with the variable name.
 */
#include "ipu/support/env.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "ipu/support/format.hpp"
#include "ipu/support/utf8.hpp"

namespace ipu {

// The name is copied into a std::string because getenv needs a NUL-terminated key. The value is
// copied out at once because the storage getenv points to can change when the environment is later
// modified.
std::optional<std::string> ProcessEnv::raw(std::string_view name) const {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Returns a copy of the mapped string, so the caller never holds a reference into the map.
std::optional<std::string> MapEnv::raw(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// A function-local static, so the one ProcessEnv is built on first call with thread-safe
// initialisation and lives for the rest of the process.
const EnvView& process_env() {
  static const ProcessEnv env;
  return env;
}

std::string SettingError::debug() const { return debug_quoted(message); }

std::string_view parse_failure_text(ParseFailure kind) noexcept {
  switch (kind) {
    case ParseFailure::Empty: return "cannot parse number from empty string";
    case ParseFailure::InvalidDigit: return "invalid digit found in string";
    case ParseFailure::TooLarge: return "number too large to fit in target type";
    case ParseFailure::InvalidFloat: return "invalid float literal";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid number";
}

// Accepts an optional leading '+' and then ASCII digits only; a '-' is an invalid digit and a lone
// "+" is Empty. The overflow test runs before each step: with max 4294967295 and value 429496729,
// digit 5 passes since (4294967295-5)/10 is 429496729, while digit 6 sets too_large. Scanning
// continues after overflow, so a later non-digit still reports InvalidDigit rather than TooLarge.
Result<std::uint64_t, ParseFailure> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return unexpected(ParseFailure::Empty);
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return unexpected(ParseFailure::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!too_large && (value > (max - digit) / 10)) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return unexpected(ParseFailure::TooLarge);
  return value;
}

// The sign is taken off here because from_chars rejects a leading '+'. A second sign after the
// first is rejected, and the negation is applied after parsing.
Result<float, ParseFailure> parse_f32(std::string_view text) {
  if (text.empty()) return unexpected(ParseFailure::Empty);
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return unexpected(ParseFailure::InvalidFloat);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole body must be consumed, so trailing text such as "1.5x" is InvalidFloat.
  if (end != body.data() + body.size()) return unexpected(ParseFailure::InvalidFloat);
  if (ec == std::errc::result_out_of_range) {
    // Out of range rounds to infinity or zero, as decimal-to-float parsing
    // does; from_chars leaves the value unset there, strtof gives it (the
    // text is already known to be a well-formed literal).
    const std::string copy(body);
    value = std::strtof(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return unexpected(ParseFailure::InvalidFloat);
  }
  return negative ? -value : value;
}

// Unset and non-UTF-8 values both give nullopt, so every caller treats invalid text as if the
// variable were unset.
std::optional<std::string> env_text(std::string_view name, const EnvView& env) {
  auto value = env.raw(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Unlike env_text there is no UTF-8 check, so any bytes become a path.
std::optional<std::filesystem::path> env_path(std::string_view name, const EnvView& env) {
  auto value = env.raw(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

// Any set value, even an empty one, turns the switch on.
bool env_switch(std::string_view name, const EnvView& env) { return env.raw(name).has_value(); }

Result<std::string, SettingError> required_env(std::string_view name, const EnvView& env) {
  auto value = env_text(name, env);
  if (!value) return unexpected(SettingError{fmt::format("{} must be set", name)});
  return std::move(*value);
}

// Unset gives an empty optional inside a success. A malformed value gives an error such as "NAME:
// invalid digit found in string".
Result<std::optional<std::uint64_t>, SettingError> env_unsigned(std::string_view name, std::uint64_t max,
                                                                const EnvView& env) {
  const auto value = env_text(name, env);
  if (!value) return std::optional<std::uint64_t>();
  auto parsed = parse_unsigned_decimal(*value, max);
  if (!parsed) {
    return unexpected(SettingError{fmt::format("{}: {}", name, parse_failure_text(parsed.error()))});
  }
  return std::optional<std::uint64_t>(*parsed);
}

Result<std::uint32_t, SettingError> env_u32(std::string_view name, std::uint32_t fallback, const EnvView& env) {
  // max is the uint32 limit, so the cast below cannot lose bits. IPU_TRY returns the SettingError
  // from this function on failure.
  const std::optional<std::uint64_t> value = IPU_TRY(env_unsigned(name, std::numeric_limits<std::uint32_t>::max(), env));
  return value ? static_cast<std::uint32_t>(*value) : fallback;
}

Result<float, SettingError> env_f32(std::string_view name, float fallback, const EnvView& env) {
  const auto value = env_text(name, env);
  if (!value) return fallback;
  auto parsed = parse_f32(*value);
  if (!parsed) {
    // Uses float wording for the empty case; every other failure of parse_f32 is reported as an
    // invalid literal.
    const std::string_view kind =
        parsed.error() == ParseFailure::Empty ? "cannot parse float from empty string" : "invalid float literal";
    return unexpected(SettingError{fmt::format("{}: {}", name, kind)});
  }
  return *parsed;
}

}  // namespace ipu
