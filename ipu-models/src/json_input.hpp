// Helpers shared by the two JSON readers (config.json and the safetensors
// header): an input iterator that records how far the parser has read, so
// that errors found by our own SAX handlers carry a line and column too, and
// the rendering of the parser's own errors in the same "at line L column C"
// form.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace ipu::models::detail {

// A char iterator over a text that stores, in a shared counter, the number of
// characters the parser has taken so far.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* consumed) : base_(base), p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// "at line L column C" for the character at 1-based offset `consumed` (the
// last character read); line and column count from 1.
std::string position_text(std::string_view text, std::size_t consumed);


// The parser's own error message without its "[json.exception...]" and
// "parse error at ...: " prefixes.
std::string parser_message(const nlohmann::detail::exception& ex);

// Describes a JSON value for "invalid type" messages.
std::string describe_unsigned(std::uint64_t v);
std::string describe_integer(std::int64_t v);
std::string describe_float(const std::string& literal);

// The 1-based offset of the current token's last character, given how
// much the parser has consumed. The parser reads one character past a number
// before it reports it; a number always ends with a digit, so that extra
// character is recognised and not counted.
inline std::size_t token_end(std::string_view text, std::size_t consumed, bool number) {
  if (number && consumed > 0 && consumed <= text.size() && !(text[consumed - 1] >= '0' && text[consumed - 1] <= '9')) {
    --consumed;
  }
  return consumed;
}

// The error state both SAX handlers share: the text, how far the parser has
// read, whether the current token is a number, and the first error found,
// positioned "at line L column C" and followed by `suffix`.
class SaxErrors {
 public:
  const std::optional<std::string>& error() const { return error_; }

 protected:
  SaxErrors(std::string_view text, const std::size_t* consumed, std::string_view suffix)
      : text_(text), consumed_(consumed), suffix_(suffix) {}

  // Records `message` at the current token unless an error is recorded already.
  bool fail(std::string message) {
    if (!error_) error_ = fmt::format("{} {}{}", message, position_text(text_, position()), suffix_);
    return false;
  }

  // The parser's own error at `at` characters; past the end of the document
  // (`done`) it is reported as trailing characters.
  bool parser_failed(std::size_t at, bool done, const nlohmann::detail::exception& ex) {
    if (!error_) {
      const std::string message = done ? "trailing characters" : parser_message(ex);
      error_ = fmt::format("{} {}{}", message, position_text(text_, at), suffix_);
    }
    return false;
  }

  std::size_t position() const { return token_end(text_, *consumed_, number_); }

  std::string_view text_;
  bool number_ = false;  // the current token is a number

 private:
  const std::size_t* consumed_;
  std::string_view suffix_;
  std::optional<std::string> error_;
};

}  // namespace ipu::models::detail
