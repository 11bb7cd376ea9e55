// A fault in a kernel source, reported as "file:line: error: message".
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace standin::sdk {

struct SourceError {
  std::size_t line = 0;  // 1-based
  std::string message;

  std::string render(const std::string& file) const { return fmt::format("{}:{}: error: {}", file, line, message); }
  bool operator==(const SourceError&) const = default;
};

}  // namespace standin::sdk
