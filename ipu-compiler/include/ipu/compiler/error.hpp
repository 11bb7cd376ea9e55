// CompileError: the error of the schedule model, tile-memory planning, the
// operation planners and the lowering. The display texts and debug renderings
// are fixed in one place (error.cpp) because the tool stops with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ipu/exchange/error.hpp"

namespace ipu::compiler {

enum class CompileErrorKind : std::uint8_t {
  Graph,     // "invalid graph: {}"
  Memory,    // "SRAM allocation failed: {}"
  Exchange,  // "exchange lowering failed: {}", wrapping an ExchangeError
};

class CompileError {
 public:
  using Kind = CompileErrorKind;

  static CompileError graph(std::string text) { return CompileError(Kind::Graph, std::move(text)); }
  static CompileError memory(std::string text) { return CompileError(Kind::Memory, std::move(text)); }
  static CompileError exchange(exchange::ExchangeError error) { return CompileError(std::move(error)); }
  // Wraps an exchange failure, so IPU_TRY passes an ExchangeError on as a
  // CompileError.
  explicit CompileError(exchange::ExchangeError error) : kind_(Kind::Exchange), payload_(std::move(error)) {}

  Kind kind() const noexcept { return kind_; }
  bool is_graph() const noexcept { return kind_ == Kind::Graph; }
  bool is_memory() const noexcept { return kind_ == Kind::Memory; }
  bool is_exchange() const noexcept { return kind_ == Kind::Exchange; }

  // The message of `Graph` and `Memory`; empty for `Exchange`.
  std::string_view message() const noexcept;
  // The underlying cause: the wrapped ExchangeError, or nullptr.
  const exchange::ExchangeError* source() const noexcept { return std::get_if<exchange::ExchangeError>(&payload_); }

  // Display text, e.g. "invalid graph: operation ID overflow".
  std::string to_string() const;
  // Variant and payload, e.g. Graph("operation ID overflow"), Exchange(Count(0)).
  std::string debug() const;

  bool operator==(const CompileError&) const = default;

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, exchange::ExchangeError> payload_;
};

}  // namespace ipu::compiler
