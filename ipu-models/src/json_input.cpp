/*
 * Turns a count of consumed characters into a line and column, and strips the parser's exception
 * text down to its message, so that the handlers' own errors and the parser's errors read alike.
 */
#include "json_input.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ipu::models::detail {

std::string position_text(std::string_view text, std::size_t consumed) {
  const std::size_t end = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, end - line_start);
}

// Removes a bracketed "[...] " tag first, then everything up to ": " after a "parse error" prefix.
// Text without these prefixes is returned unchanged.
std::string parser_message(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    const auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(const std::string& literal) { return fmt::format("floating point `{}`", literal); }

}  // namespace ipu::models::detail
