// Environment settings: a small view over the process environment (so tests
// can supply their own without racing on setenv) and the readers of settings
// with their fixed grammar and failure texts.
//
// Two ways of reading a variable:
//  - raw: any bytes; used for paths and presence switches;
//  - text: must be valid UTF-8, otherwise it is treated as unset (except by
//    required_env, which fails).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ipu/support/result.hpp"

namespace ipu {

class EnvView {
 public:
  virtual ~EnvView() = default;
  // The variable's bytes, or nullopt when it is not set.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
};

// Reads the real process environment.
class ProcessEnv final : public EnvView {
 public:
  std::optional<std::string> raw(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnv final : public EnvView {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  MapEnv& set(std::string name, std::string value) {
    vars_[std::move(name)] = std::move(value);
    return *this;
  }
  std::optional<std::string> raw(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

const EnvView& process_env();

// A setting that is missing or does not parse. The text is the full message.
struct SettingError {
  std::string message;
  std::string to_string() const { return message; }
  std::string debug() const;
  bool operator==(const SettingError&) const = default;
};

// Kinds of a failed unsigned or float parse, with the standard wording.
enum class ParseFailure { Empty, InvalidDigit, TooLarge, InvalidFloat };
std::string_view parse_failure_text(ParseFailure kind) noexcept;

// Unsigned decimal: optional single "+", then one or more digits, nothing else.
Result<std::uint64_t, ParseFailure> parse_unsigned_decimal(std::string_view text, std::uint64_t max);
// Decimal float: optional sign, digits with optional fraction and exponent
// (also "inf", "infinity" and "nan" in any letter case).
Result<float, ParseFailure> parse_f32(std::string_view text);

// The value as text: nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name, const EnvView& env = process_env());
// The raw value as a path: nullopt when unset.
std::optional<std::filesystem::path> env_path(std::string_view name, const EnvView& env = process_env());
// A presence switch: on when the variable exists, whatever its value.
bool env_switch(std::string_view name, const EnvView& env = process_env());

// An unsigned decimal of at most `max`, with env_u32's grammar and failure
// text; nullopt when unset or not valid UTF-8.
Result<std::optional<std::uint64_t>, SettingError> env_unsigned(std::string_view name, std::uint64_t max,
                                                                const EnvView& env = process_env());

// "{} must be set" when unset or not valid UTF-8.
Result<std::string, SettingError> required_env(std::string_view name, const EnvView& env = process_env());
Result<std::uint32_t, SettingError> env_u32(std::string_view name, std::uint32_t fallback,
                                            const EnvView& env = process_env());
Result<float, SettingError> env_f32(std::string_view name, float fallback, const EnvView& env = process_env());

}  // namespace ipu
