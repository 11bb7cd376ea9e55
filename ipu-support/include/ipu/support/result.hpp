// Result<T, E>: a value or an error, with the interface of std::expected.
//
// GCC 12 offers std::expected only in C++23 mode and clang-based tools do not
// read it, so the project carries this small equivalent. It covers what the
// components use: construction from a value or from `unexpected`, checked
// access, the monadic helpers and a `void` value type.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ipu {

// Wraps an error so that Result constructors can tell it apart from a value. Result accepts any
// unexpected<G> whose G can construct its E.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : error_(e) {}
  constexpr explicit unexpected(E&& e) : error_(std::move(e)) {}
  // Builds the error in place from the arguments.
  template <class... Args>
  constexpr explicit unexpected(std::in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  // The rvalue overload moves the error out; Result's unexpected&& constructor and IPU_TRY use it.
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Lets unexpected(x) deduce its type from a decayed copy; for example
// unexpected(ParseFailure::Empty) is an unexpected<ParseFailure>.
template <class E>
unexpected(E) -> unexpected<E>;

// Accessing the wrong alternative is a broken invariant: it stops the process.
[[noreturn]] void result_access_failure(const char* what) noexcept;

// Index 0 of state_ holds the value and index 1 the error; in_place_index keeps the two apart even
// when T and E are the same type.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Success holding a value-initialised T, available only when T is default-constructible.
  constexpr Result()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  // Implicit, so a function can simply return a value. Result itself and in_place_t are excluded
  // so that copy, move and the in_place constructor are chosen for them.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  constexpr Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr Result(const unexpected<G>& u) : state_(std::in_place_index<1>, u.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  constexpr Result(unexpected<G>&& u) : state_(std::in_place_index<1>, std::move(u).error()) {}
  // Builds the value in place from the arguments.
  template <class... Args>
  constexpr explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // A wrong access aborts through result_access_failure instead of throwing, so get_if is known to
  // be non-null here.
  constexpr T& value() & { check_value(); return *std::get_if<0>(&state_); }
  constexpr const T& value() const& { check_value(); return *std::get_if<0>(&state_); }
  constexpr T&& value() && { check_value(); return std::move(*std::get_if<0>(&state_)); }
  // Unlike std::expected, the dereference and arrow operators are checked, because they go through
  // value().
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  constexpr E& error() & { check_error(); return *std::get_if<1>(&state_); }
  constexpr const E& error() const& { check_error(); return *std::get_if<1>(&state_); }
  constexpr E&& error() && { check_error(); return std::move(*std::get_if<1>(&state_)); }

  // Defined only when both T and E compare equal. The variants are compared, so a value never
  // equals an error.
  friend constexpr bool operator==(const Result& a, const Result& b)
    requires requires(const T& t, const E& e) { t == t; e == e; }
  {
    return a.state_ == b.state_;
  }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    // The fallback is converted to T only when there is no value.
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U, E>
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    // f is not called on error. Its Result type must accept unexpected<E>, and the error is moved
    // into it.
    if (has_value()) return std::invoke(std::forward<F>(f), std::move(**this));
    return R(unexpected<E>(std::move(*this).error()));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (has_value()) return std::invoke(std::forward<F>(f), **this);
    return R(unexpected<E>(error()));
  }
  // f(T) -> U
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!has_value()) return Result<U, E>(unexpected<E>(std::move(*this).error()));
    // When f returns void, it is called only for its effect, giving Result<void, E>.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::move(**this));
      return Result<U, E>();
    } else {
      return Result<U, E>(std::invoke(std::forward<F>(f), std::move(**this)));
    }
  }
  // f(E) -> G
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    // A value is moved across unchanged; only an error passes through f.
    if (has_value()) return Result<T, G>(std::move(**this));
    return Result<T, G>(unexpected<G>(std::invoke(std::forward<F>(f), std::move(*this).error())));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) return Result<T, G>(**this);
    return Result<T, G>(unexpected<G>(std::invoke(std::forward<F>(f), error())));
  }
  // f(E) -> Result<T, G>
  template <class F>
  constexpr auto or_else(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    // f's Result type must be constructible from T, since a value is forwarded into it.
    if (has_value()) return R(std::move(**this));
    return std::invoke(std::forward<F>(f), std::move(*this).error());
  }

 private:
  constexpr void check_value() const {
    if (!has_value()) result_access_failure("value() called on a Result holding an error");
  }
  constexpr void check_error() const {
    if (has_value()) result_access_failure("error() called on a Result holding a value");
  }

  std::variant<T, E> state_;
};

// The void form holds no variant: an optional error plus a flag. failed_ is true exactly when
// error_ is engaged, and both are set only by the unexpected constructors.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-constructed Result<void, E> is a success.
  constexpr Result() = default;
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr Result(const unexpected<G>& u) : error_(std::in_place, u.error()), failed_(true) {}
  template <class G>
    requires std::is_constructible_v<E, G &&>
  constexpr Result(unexpected<G>&& u) : error_(std::in_place, std::move(u).error()), failed_(true) {}

  constexpr bool has_value() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Only checks for failure; there is no value to return.
  constexpr void value() const {
    if (failed_) result_access_failure("value() called on a Result holding an error");
  }
  // Unchecked and does nothing; use value() when a failure must abort.
  constexpr void operator*() const noexcept {}

  friend constexpr bool operator==(const Result& a, const Result& b)
    requires requires(const E& e) { e == e; }
  {
    // Two successes are equal, and two failures are equal when their errors are. The error is read
    // only when failed_ is set, where error_ is engaged.
    return a.failed_ == b.failed_ && (!a.failed_ || *a.error_ == *b.error_);
  }

  constexpr E& error() & { check_error(); return *error_; }
  constexpr const E& error() const& { check_error(); return *error_; }
  constexpr E&& error() && { check_error(); return std::move(*error_); }

  // f takes no arguments and must return a Result that accepts unexpected<E>.
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (has_value()) return std::invoke(std::forward<F>(f));
    return R(unexpected<E>(std::move(*this).error()));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) return Result<void, G>();
    return Result<void, G>(unexpected<G>(std::invoke(std::forward<F>(f), std::move(*this).error())));
  }

 private:
  constexpr void check_error() const {
    if (!failed_) result_access_failure("error() called on a Result holding a value");
  }

  std::optional<E> error_;
  bool failed_ = false;
};

}  // namespace ipu

// IPU_TRY(expr): evaluates a Result; on error returns that error (converted to
// the enclosing function's error type) from the enclosing function, otherwise
// yields the value. Uses a GNU statement expression (GCC and Clang).
#define IPU_TRY(...)                                                     \
  ({                                                                     \
    auto ipu_try_result_ = (__VA_ARGS__);                                \
    if (!ipu_try_result_.has_value())                                    \
      return ::ipu::unexpected(std::move(ipu_try_result_).error());      \
    std::move(ipu_try_result_).value();                                  \
  })

// IPU_TRY_VOID(expr): as IPU_TRY for a Result<void, E>.
#define IPU_TRY_VOID(...)                                                \
  do {                                                                   \
    auto ipu_try_result_ = (__VA_ARGS__);                                \
    if (!ipu_try_result_.has_value())                                    \
      return ::ipu::unexpected(std::move(ipu_try_result_).error());      \
  } while (false)
