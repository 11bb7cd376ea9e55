// DynError: the runtime layer's boxed error. It carries either a component
// error (CompileError, ModelError, ...) or a formatted message, renders the
// same text either way and can be asked for the component error it holds.
//
// A component error type E takes part when it has
//   std::string to_string() const  -- the display text ("invalid graph: ...")
//   std::string debug() const      -- variant and text, e.g. Graph("...")
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace ipu {

template <class E>
concept ComponentError = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

class DynError {
 public:
  template <ComponentError E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, DynError>)
  DynError(E error)  // NOLINT: implicit, so `return unexpected(component_error)` converts
      : text_(error.to_string()),
        debug_(error.debug()),
        type_(&typeid(E)),
        source_(std::make_shared<const E>(std::move(error))) {}

  // A formatted message with no component error behind it.
  static DynError message(std::string text) {
    DynError e;
    e.debug_ = fmt::format("{:?}", text);
    e.text_ = std::move(text);
    return e;
  }
  template <class... Args>
  static DynError format(fmt::format_string<Args...> f, Args&&... args) {
    return message(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string& to_string() const noexcept { return text_; }
  // The component error's variant and text, or the quoted message.
  const std::string& debug() const noexcept { return debug_; }

  // The component error of type E this error carries, or nullptr.
  template <class E>
  const E* get() const noexcept {
    if (type_ == nullptr || *type_ != typeid(E)) return nullptr;
    return static_cast<const E*>(source_.get());
  }
  bool is_message() const noexcept { return type_ == nullptr; }

 private:
  DynError() = default;

  std::string text_;
  std::string debug_;
  const std::type_info* type_ = nullptr;
  std::shared_ptr<const void> source_;
};

}  // namespace ipu

template <>
struct fmt::formatter<ipu::DynError> : fmt::formatter<std::string_view> {
  auto format(const ipu::DynError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
