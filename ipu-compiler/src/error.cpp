/*
 * Renders a CompileError as text. message() reads the string payload when there is one;
 * to_string() gives a readable line per kind, and debug() gives a structured form. For exchange
 * failures, both recurse into the wrapped source error.
 */
#include "ipu/compiler/error.hpp"

#include <fmt/format.h>

#include "ipu/support/format.hpp"

namespace ipu::compiler {

// An empty view is returned whenever the payload holds no string.
std::string_view CompileError::message() const noexcept {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

std::string CompileError::to_string() const {
  switch (kind_) {
    case Kind::Graph: return fmt::format("invalid graph: {}", message());
    case Kind::Memory: return fmt::format("SRAM allocation failed: {}", message());
    case Kind::Exchange: return fmt::format("exchange lowering failed: {}", source()->to_string());
  }
  return {};
}

std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph: return fmt::format("Graph({})", debug_quoted(message()));
    case Kind::Memory: return fmt::format("Memory({})", debug_quoted(message()));
    case Kind::Exchange: return fmt::format("Exchange({})", source()->debug());
  }
  return {};
}

}  // namespace ipu::compiler
