/*
 * Runs a small C-style preprocessor: it strips comments, then treats each line either as a
 * directive or, when inside active text, expands object-like macros in it. Conditional groups are
 * tracked on a stack of Conditional records. A #if or #elif expression goes through
 * resolve_defined, then macro expansion, then ExpressionParser, which evaluates in wrapping 64-bit
 * arithmetic. Every source line yields one output line, even for directives and skipped text, so
 * line numbers in the output match the source. preprocess builds a new Preprocessor for each call,
 * so macros never carry over between calls.
 */
#include "standin/sdk/preprocessor.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>

namespace standin::sdk {
namespace {

using ipu::unexpected;
using Macros = std::map<std::string, std::string, std::less<>>;

// Casting to unsigned char keeps negative char values from reaching the <cctype> functions.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Length of the string literal starting at text[i] (a '"'), through its
// closing quote or the end of the text.
std::size_t string_length(std::string_view text, std::size_t i) {
  // A backslash skips the following character, so an escaped quote does not close the literal.
  // Scanning stops at a newline. Example: for "a\"b" with its quotes, j stops at index 5 and the
  // length is 6.
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != '"' && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
  // min keeps the length inside the text when the literal is unterminated or ends in a backslash
  // that steps past the end.
  return std::min(j + 1, text.size()) - i;
}

// Length of the preprocessing number at text[i]: digits, letters, '_', '.'
// and a sign after an exponent letter.
std::size_t number_length(std::string_view text, std::size_t i) {
  // Example: "1e+5" has length 4, while "1+2" stops at '+' because '1' is not an exponent letter.
  // "0xe+1" is also read as one token, because 'e' comes before the '+'.
  std::size_t j = i + 1;
  while (j < text.size()) {
    const char c = text[j];
    if ((c == '+' || c == '-') && (text[j - 1] == 'e' || text[j - 1] == 'E' || text[j - 1] == 'p' || text[j - 1] == 'P')) {
      ++j;
    } else if (ident_char(c) || c == '.') {
      ++j;
    } else {
      break;
    }
  }
  return j - i;
}

// Removes comments; a block comment becomes one space and keeps its line
// breaks, so line numbers stay put.
ipu::Result<std::string, SourceError> strip_comments(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  // line is used only to report where an unterminated block comment starts.
  std::size_t line = 1;
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (c == '"') {
      const std::size_t n = string_length(source, i);
      out.append(source.substr(i, n));
      i += n;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      while (i < source.size() && source[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
      const std::size_t start_line = line;
      const std::size_t end = source.find("*/", i + 2);
      if (end == std::string_view::npos) return unexpected(SourceError{start_line, "unterminated comment"});
      out.push_back(' ');
      for (std::size_t k = i; k < end; ++k) {
        if (source[k] == '\n') {
          out.push_back('\n');
          ++line;
        }
      }
      i = end + 2;
    } else {
      if (c == '\n') ++line;
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Replaces every defined identifier outside string literals by its body,
// rescanned with that macro disabled (so a macro never expands inside itself).
std::string expand(std::string_view text, const Macros& macros, std::vector<std::string_view>& disabled) {
  // Numbers are copied whole, so suffixes and hex digits such as the "u" in "1u" or the "F" in
  // "0x1F" are never looked up as macros. A macro body is expanded recursively, which also expands
  // macros found inside it.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t n = string_length(text, i);
      out.append(text.substr(i, n));
      i += n;
    } else if (digit(c) || (c == '.' && i + 1 < text.size() && digit(text[i + 1]))) {
      const std::size_t n = number_length(text, i);
      out.append(text.substr(i, n));
      i += n;
    } else if (ident_start(c)) {
      std::size_t j = i;
      while (j < text.size() && ident_char(text[j])) ++j;
      const std::string_view name = text.substr(i, j - i);
      auto it = macros.find(name);
      // disabled holds the macros currently being expanded. Example: with A defined as B and B
      // defined as A, expanding A gives B, then A again, which is disabled, so the output is "A".
      if (it != macros.end() && std::find(disabled.begin(), disabled.end(), name) == disabled.end()) {
        // The map key is pushed, not name, because name points into the text being scanned while
        // the key stays alive in the map.
        disabled.push_back(it->first);
        out += expand(it->second, macros, disabled);
        disabled.pop_back();
      } else {
        out.append(name);
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string expand(std::string_view text, const Macros& macros) {
  std::vector<std::string_view> disabled;
  return expand(text, macros, disabled);
}

// ---- #if expressions ------------------------------------------------------

// Replaces `defined NAME` and `defined ( NAME )` by 1 or 0, before expansion.
ipu::Result<std::string, std::string> resolve_defined(std::string_view text, const Macros& macros) {
  // This must happen before expansion; otherwise the operand of defined would be replaced by its
  // body. Example: with X defined, "defined(X) && Y" becomes " 1  && Y". The spaces keep the 1 or
  // 0 from joining nearby tokens.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!ident_start(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && ident_char(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    if (word != "defined") {
      out.append(word);
      i = j;
      continue;
    }
    auto skip_space = [&] {
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    };
    skip_space();
    const bool parenthesised = j < text.size() && text[j] == '(';
    if (parenthesised) {
      ++j;
      skip_space();
    }
    std::size_t k = j;
    while (k < text.size() && ident_char(text[k])) ++k;
    // The operand must begin with a letter or '_', so "defined 3" and "defined ()" are both
    // errors.
    if (k == j || !ident_start(text[j])) return unexpected(std::string("operator \"defined\" requires an identifier"));
    const bool is_defined = macros.contains(text.substr(j, k - j));
    j = k;
    if (parenthesised) {
      skip_space();
      if (j >= text.size() || text[j] != ')') return unexpected(std::string("missing ')' after \"defined\""));
      ++j;
    }
    out += is_defined ? " 1 " : " 0 ";
    i = j;
  }
  return out;
}

// Integer constant expressions with C precedence; identifiers left after
// expansion count as 0.
class ExpressionParser {
 public:
  // Recursive descent over conditional, ten binary precedence levels, unary and primary. pos_ only
  // ever moves forward, and text_ must outlive the parser.
  explicit ExpressionParser(std::string_view text) : text_(text) {}

  // The whole text must be consumed; anything left after a complete expression is reported as an
  // error.
  ipu::Result<std::int64_t, std::string> parse() {
    auto value = conditional();
    if (!value) return value;
    skip();
    if (pos_ != text_.size()) return unexpected(fmt::format("unexpected '{}' in #if expression", text_.substr(pos_, 1)));
    return value;
  }

 private:
  using Value = ipu::Result<std::int64_t, std::string>;

  void skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Skips whitespace, then consumes op if it comes next. Example: on "1 << 2", the level-6
  // take("<") sees the next '<' and refuses, so the level-7 take("<<") gets the token. "&" and
  // "&&" are separated the same way.
  bool take(std::string_view op) {
    skip();
    if (text_.substr(pos_, op.size()) != op) return false;
    // "<" must not take the first character of "<<" or "<=", and so on.
    const std::string_view rest = text_.substr(pos_ + op.size(), 1);
    if (op.size() == 1 && !rest.empty()) {
      const char next = rest[0];
      if ((op == "<" && (next == '<' || next == '=')) || (op == ">" && (next == '>' || next == '=')) ||
          (op == "&" && next == '&') || (op == "|" && next == '|') || (op == "!" && next == '=') ||
          (op == "=" && next == '=')) {
        return false;
      }
    }
    pos_ += op.size();
    return true;
  }

  // Right-associative, since each branch is itself a conditional. Both branches are always parsed
  // and evaluated, so an error in the branch that is not chosen still fails the expression.
  Value conditional() {
    auto condition = IPU_TRY(binary(0));
    if (!take("?")) return condition;
    auto a = IPU_TRY(conditional());
    if (!take(":")) return unexpected(std::string("expected ':' in #if expression"));
    auto b = IPU_TRY(conditional());
    return condition != 0 ? a : b;
  }

  // Binary operators by precedence, lowest first; arithmetic wraps as the
  // 64-bit two's complement it is done in.
  struct Operator {
    std::string_view token;
    int level;
    std::int64_t (*apply)(std::int64_t, std::int64_t);
  };
  // Doing the arithmetic in unsigned form avoids signed-overflow undefined behaviour; the result
  // is then reinterpreted as signed.
  static std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }
  // Level 10 is past the last binary level, where binary() hands over to unary().
  static constexpr int kLevels = 10;
  // Shift counts are masked to 0..63. Dividing by -1 is done as negation, and the remainder by -1
  // is 0, so INT64_MIN / -1 cannot overflow. The logical operators return 0 or 1 but always
  // evaluate both operands.
  static constexpr Operator kOperators[] = {
      {"||", 0, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a != 0 || b != 0; }},
      {"&&", 1, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a != 0 && b != 0; }},
      {"|", 2, [](std::int64_t a, std::int64_t b) { return a | b; }},
      {"^", 3, [](std::int64_t a, std::int64_t b) { return a ^ b; }},
      {"&", 4, [](std::int64_t a, std::int64_t b) { return a & b; }},
      {"==", 5, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a == b; }},
      {"!=", 5, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a != b; }},
      {"<=", 6, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a <= b; }},
      {">=", 6, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a >= b; }},
      {"<", 6, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a < b; }},
      {">", 6, [](std::int64_t a, std::int64_t b) -> std::int64_t { return a > b; }},
      {"<<", 7, [](std::int64_t a, std::int64_t b) { return wrap(static_cast<std::uint64_t>(a) << (b & 63)); }},
      {">>", 7, [](std::int64_t a, std::int64_t b) { return a >> (b & 63); }},
      {"+", 8, [](std::int64_t a, std::int64_t b) { return wrap(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b)); }},
      {"-", 8, [](std::int64_t a, std::int64_t b) { return wrap(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)); }},
      {"*", 9, [](std::int64_t a, std::int64_t b) { return wrap(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b)); }},
      {"/", 9, [](std::int64_t a, std::int64_t b) { return b == -1 ? wrap(0 - static_cast<std::uint64_t>(a)) : a / b; }},
      {"%", 9, [](std::int64_t a, std::int64_t b) { return b == -1 ? 0 : a % b; }},
  };

  // Each level parses the level above it, then loops while an operator of this level follows,
  // which makes every operator left-associative. Example: "1 - 2 - 3" gives 1, then -1, then -4.
  Value binary(int level) {
    if (level == kLevels) return unary();
    auto v = IPU_TRY(binary(level + 1));
    for (;;) {
      const Operator* matched = nullptr;
      for (const auto& op : kOperators) {
        if (op.level == level && take(op.token)) {
          matched = &op;
          break;
        }
      }
      if (matched == nullptr) return v;
      const auto r = IPU_TRY(binary(level + 1));
      // The right operand is checked before apply, so the table's division and remainder lambdas
      // never see 0.
      if ((matched->token == "/" || matched->token == "%") && r == 0) {
        return unexpected(std::string("division by zero in #if expression"));
      }
      v = matched->apply(v, r);
    }
  }
  Value unary() {
    if (take("!")) return IPU_TRY(unary()) == 0 ? 1 : 0;
    if (take("~")) return ~IPU_TRY(unary());
    // Negating through unsigned arithmetic makes -INT64_MIN wrap back to INT64_MIN instead of
    // overflowing.
    if (take("-")) return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(IPU_TRY(unary())));
    if (take("+")) return unary();
    return primary();
  }
  Value primary() {
    skip();
    if (take("(")) {
      auto v = IPU_TRY(conditional());
      if (!take(")")) return unexpected(std::string("missing ')' in #if expression"));
      return v;
    }
    if (pos_ < text_.size() && digit(text_[pos_])) return number();
    if (pos_ < text_.size() && ident_start(text_[pos_])) {
      while (pos_ < text_.size() && ident_char(text_[pos_])) ++pos_;
      return 0;  // an identifier that is not a macro
    }
    // Running out of text and meeting an unexpected character give different messages.
    if (pos_ >= text_.size()) return unexpected(std::string("#if expression ends early"));
    return unexpected(fmt::format("unexpected '{}' in #if expression", text_.substr(pos_, 1)));
  }
  // Trailing u, U, l and L suffixes are dropped, and the base comes from a 0x or 0 prefix. Each
  // digit must be below the base, and values too large for 64 bits wrap modulo 2^64. Example:
  // "0x1Fu" gives 31, while "08" and "1.5" are both errors.
  Value number() {
    const std::size_t n = number_length(text_, pos_);
    std::string_view literal = text_.substr(pos_, n);
    pos_ += n;
    while (!literal.empty() && (literal.back() == 'u' || literal.back() == 'U' || literal.back() == 'l' ||
                                literal.back() == 'L')) {
      literal.remove_suffix(1);
    }
    int base = 10;
    if (literal.size() > 2 && literal[0] == '0' && (literal[1] == 'x' || literal[1] == 'X')) {
      base = 16;
      literal.remove_prefix(2);
    } else if (literal.size() > 1 && literal[0] == '0') {
      base = 8;
      literal.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : literal) {
      int d = -1;
      if (digit(c)) d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0 || d >= base) return unexpected(fmt::format("invalid integer constant in #if expression"));
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return static_cast<std::int64_t>(value);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- directives ----------------------------------------------------------

struct Conditional {
  // False when the group opened inside skipped text; then none of its branches can become active.
  bool parent_active = true;
  bool taken = false;  // some branch of this group has been active
  // Whether lines of the current branch are emitted.
  bool active = false;
  // Set by #else, so that a later #elif or #else is rejected.
  bool seen_else = false;
  // The line of the opening directive, reported when the group is never closed.
  std::size_t line = 0;
};

class Preprocessor {
 public:
  // insert_or_assign lets a caller's define replace the predefined kStandinMacro, and a later
  // define of the same name replaces an earlier one.
  explicit Preprocessor(const std::vector<Define>& defines) {
    macros_.insert_or_assign(std::string(kStandinMacro), std::string(1, '1'));
    for (const auto& d : defines) macros_.insert_or_assign(d.name, d.value);
  }

  ipu::Result<std::string, SourceError> run(std::string_view source) {
    const std::string text = IPU_TRY(strip_comments(source));
    std::string out;
    out.reserve(text.size());
    std::size_t line = 0;
    // The <= test still processes the empty piece after a final '\n', and an empty source produces
    // one empty line.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      const bool last = end == std::string::npos;
      if (last) end = text.size();
      ++line;
      const std::string_view content(text.data() + start, end - start);
      const std::string_view body = trim(content);
      // A directive may have whitespace before and after the '#'.
      if (!body.empty() && body.front() == '#') {
        if (auto error = directive(trim(body.substr(1)), line)) return unexpected(std::move(*error));
      } else if (active()) {
        // Expansion works one line at a time, so a macro use never spans lines.
        out += expand(content, macros_);
      }
      if (last) break;
      // A newline is appended after every line except the last, including directive and skipped
      // lines, which keeps output lines aligned with source lines.
      out.push_back('\n');
      start = end + 1;
    }
    if (!stack_.empty()) return unexpected(SourceError{stack_.back().line, "unterminated conditional directive"});
    return out;
  }

 private:
  // Text outside any conditional group is always active.
  bool active() const { return stack_.empty() || stack_.back().active; }

  ipu::Result<bool, std::string> condition(std::string_view expression) {
    // An empty expression is rejected up front, before it reaches the parser.
    if (trim(expression).empty()) return unexpected(std::string("#if with no expression"));
    const std::string resolved = IPU_TRY(resolve_defined(expression, macros_));
    const std::string expanded = expand(resolved, macros_);
    const std::int64_t value = IPU_TRY(ExpressionParser(expanded).parse());
    return value != 0;
  }

  // Returns the leading identifier and sets after to the rest of the text; after is left unchanged
  // when there is no identifier.
  static std::optional<std::string_view> macro_name(std::string_view rest, std::string_view& after) {
    if (rest.empty() || !ident_start(rest.front())) return std::nullopt;
    std::size_t j = 0;
    while (j < rest.size() && ident_char(rest[j])) ++j;
    after = rest.substr(j);
    return rest.substr(0, j);
  }

  std::optional<SourceError> directive(std::string_view text, std::size_t line) {
    std::size_t j = 0;
    while (j < text.size() && ident_char(text[j])) ++j;
    const std::string_view name = text.substr(0, j);
    const std::string_view rest = trim(text.substr(j));
    auto fail = [&](std::string message) { return std::optional<SourceError>(SourceError{line, std::move(message)}); };

    // Conditional directives are handled before the active() check, so nesting is still tracked
    // inside skipped text.
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      Conditional c;
      c.line = line;
      c.parent_active = active();
      if (c.parent_active) {
        bool value = false;
        if (name == "if") {
          auto v = condition(rest);
          if (!v) return fail(std::move(v).error());
          value = *v;
        } else {
          std::string_view after;
          auto macro = macro_name(rest, after);
          if (!macro) return fail(fmt::format("#{} needs a macro name", name));
          // #ifdef is true when the macro exists, and #ifndef when it does not.
          value = macros_.contains(*macro) == (name == "ifdef");
        }
        c.active = c.taken = value;
      } else {
        // The condition is not evaluated here, so errors in expressions inside skipped text are
        // never reported.
        c.taken = true;  // no branch of a group inside skipped text is active
      }
      stack_.push_back(c);
      return std::nullopt;
    }
    if (name == "elif") {
      if (stack_.empty()) return fail("#elif without #if");
      Conditional& c = stack_.back();
      if (c.seen_else) return fail("#elif after #else");
      // An #elif is evaluated only while no earlier branch has been taken. Example: for "#if 1 /
      // #elif 1/0", the second condition is never parsed.
      if (c.parent_active && !c.taken) {
        auto v = condition(rest);
        if (!v) return fail(std::move(v).error());
        c.active = c.taken = *v;
      } else {
        c.active = false;
      }
      return std::nullopt;
    }
    if (name == "else") {
      if (stack_.empty()) return fail("#else without #if");
      Conditional& c = stack_.back();
      if (c.seen_else) return fail("#else after #else");
      c.seen_else = true;
      // Example: for #if 0, #elif 1, #else, the #elif branch is taken and the #else branch stays
      // inactive.
      c.active = c.parent_active && !c.taken;
      c.taken = true;
      return std::nullopt;
    }
    if (name == "endif") {
      if (stack_.empty()) return fail("#endif without #if");
      stack_.pop_back();
      return std::nullopt;
    }
    // Every directive that follows is ignored in skipped text, including #error and #include.
    if (!active()) return std::nullopt;  // other directives in skipped text do nothing

    if (name.empty() && rest.empty()) return std::nullopt;  // the null directive
    if (name == "define") {
      std::string_view after;
      auto macro = macro_name(rest, after);
      if (!macro) return fail("macro names must be identifiers");
      if (*macro == "defined") return fail("\"defined\" cannot be used as a macro name");
      // Only a '(' directly after the name is rejected: "#define X (a)" defines an object-like
      // macro whose body is "(a)".
      if (!after.empty() && after.front() == '(') return fail("function-like macros are not supported");
      const std::string body(trim(after));
      auto it = macros_.find(*macro);
      // Redefining a macro with the same trimmed body is allowed; a different body is an error.
      // Example: "#define N 4" twice is fine, but a later "#define N 5" fails.
      if (it != macros_.end() && it->second != body) return fail(fmt::format("\"{}\" redefined", *macro));
      macros_[std::string(*macro)] = body;
      return std::nullopt;
    }
    if (name == "undef") {
      std::string_view after;
      auto macro = macro_name(rest, after);
      if (!macro) return fail("macro names must be identifiers");
      // Undefining a name that was never defined does nothing.
      macros_.erase(std::string(*macro));
      return std::nullopt;
    }
    if (name == "error") return fail(rest.empty() ? std::string("#error") : fmt::format("#error {}", rest));
    if (name == "include") return fail("#include is not supported: kernel sources are self-contained");
    return fail(fmt::format("invalid preprocessing directive #{}", name));
  }

  // The transparent std::less<> comparator lets find and contains take a string_view without
  // building a std::string.
  Macros macros_;
  std::vector<Conditional> stack_;
};

}  // namespace

ipu::Result<std::string, SourceError> preprocess(std::string_view source, const std::vector<Define>& defines) {
  return Preprocessor(defines).run(source);
}

}  // namespace standin::sdk
