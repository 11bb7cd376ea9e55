// ModelError: the one error type of the model-file readers. Each variant
// renders a fixed text around its detail:
//   Io          "I/O error: {}"                 (an operating-system failure)
//   Json        "model metadata error: {}"      (config.json does not parse)
//   SafeTensors "SafeTensors error: {}"         (a malformed archive or lookup)
//   Invalid     "invalid SigLIP model: {}"      (a model that does not fit)
#pragma once

#include <string>
#include <system_error>

namespace ipu::models {

class ModelError {
 public:
  enum class Kind { Io, Json, SafeTensors, Invalid };

  // `what` says which operation failed on which file ("cannot open /m/config.json").
  static ModelError io(std::string what, std::error_code code);
  static ModelError json(std::string message);
  static ModelError safetensors(std::string message);
  static ModelError invalid(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The carried detail: the reader's message, or the Invalid text.
  const std::string& detail() const noexcept { return detail_; }
  // The operating-system error of an Io failure (empty otherwise).
  std::error_code io_code() const noexcept { return code_; }
  // Io, Json and SafeTensors carry an underlying error; Invalid does not.
  bool has_source() const noexcept { return kind_ != Kind::Invalid; }

  std::string to_string() const;
  // Variant name and content as a one-field tuple: Invalid("...").
  std::string debug() const;

  bool operator==(const ModelError&) const = default;

 private:
  ModelError(Kind kind, std::string detail, std::error_code code = {})
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

}  // namespace ipu::models
