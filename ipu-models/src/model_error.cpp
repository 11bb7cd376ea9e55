/*
 * Builds the four kinds of model error and renders them two ways: for users with a prefix naming
 * the kind, or for debugging as the kind's name around the quoted detail. Only the Io factory adds
 * text of its own, the OS message and number after the given description, and it keeps the error
 * code as well.
 */
#include "ipu/models/model_error.hpp"

#include <fmt/format.h>

#include "ipu/support/format.hpp"

namespace ipu::models {

// The detail ends with the OS message and its number, for example "cannot open f: <message> (os
// error 2)".
ModelError ModelError::io(std::string what, std::error_code code) {
  return ModelError(Kind::Io, fmt::format("{}: {} (os error {})", what, code.message(), code.value()), code);
}
ModelError ModelError::json(std::string message) { return ModelError(Kind::Json, std::move(message)); }
ModelError ModelError::safetensors(std::string message) { return ModelError(Kind::SafeTensors, std::move(message)); }
ModelError ModelError::invalid(std::string message) { return ModelError(Kind::Invalid, std::move(message)); }

std::string ModelError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Json: return "model metadata error: " + detail_;
    case Kind::SafeTensors: return "SafeTensors error: " + detail_;
    case Kind::Invalid: return "invalid SigLIP model: " + detail_;
  }
  // Reached only for a kind outside the four enumerators; the detail is then returned without a
  // prefix.
  return detail_;
}

std::string ModelError::debug() const {
  // The initial value covers kinds outside the enumerators.
  const char* name = "Invalid";
  switch (kind_) {
    case Kind::Io: name = "Io"; break;
    case Kind::Json: name = "Json"; break;
    case Kind::SafeTensors: name = "SafeTensors"; break;
    case Kind::Invalid: name = "Invalid"; break;
  }
  return fmt::format("{}({})", name, debug_quoted(detail_));
}

}  // namespace ipu::models
