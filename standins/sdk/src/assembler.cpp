/*
 * Assembles preprocessed kernel source one line at a time into a RelocatableObject. run feeds each
 * line to statement, which tokenizes it, defines any leading labels, then hands the rest to
 * directive or instruction. Those append bytes to the current Section and, for every operand that
 * may name a symbol, emit a zero placeholder word plus a Fixup holding the parsed Expr tree. Once
 * every line is read, finish builds the symbol table and evaluates each fixup against the final
 * label offsets. A constant result is ORed into its placeholder; a symbol plus addend becomes an
 * ObjectRelocation. Because fixups wait until then, forward references work.
 */
#include "standin/sdk/assembler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace standin::sdk {
namespace {

using ipu::unexpected;

// Instruction words (the control-program forms of the tile).
constexpr std::uint32_t kSetzi = 0x19000000;
constexpr std::uint32_t kCall = 0x18000000;
constexpr std::uint32_t kBr = 0x43000000;
constexpr std::uint32_t kBrz = 0x13000000;
constexpr std::uint32_t kAdd = 0x22000000;
constexpr std::uint32_t kLd32 = 0x01000000;
constexpr std::uint32_t kSt32 = 0x4F000000;
// Set in every ld32 and st32 word alongside the word offset, which takes the low 12 bits (offsets
// stop below 4096).
constexpr std::uint32_t kMemoryOffsetField = 0xF000;
// Relocation types the assembler emits.
constexpr std::uint32_t kRelocationSetzi = 3;
constexpr std::uint32_t kRelocationWord = 4;
constexpr std::uint32_t kRelocationTarget = 8;
constexpr std::string_view kCodeletPrefix = "__runCodelet_";

// ---- tokens ---------------------------------------------------------------

enum class Tok { Ident, Register, Number, String, Punct };

// number is filled only for Number tokens (the parsed value) and Register tokens (the register
// index); other kinds leave it 0.
struct Token {
  Tok kind;
  std::string text;
  std::int64_t number = 0;
};

// '@' may start an identifier but may not continue one, so "@function" is one token, while '.' may
// do both, which lets ".L1" and ".text.x" lex as single identifiers.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '@'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }

// Only a "0x" or "0b" prefix followed by at least one digit changes the base; there is no octal,
// so "010" is ten and "0x" alone fails as an invalid number. Each digit is checked against the
// base, so "0b12" is rejected. Values are capped at 0xFFFFFFFFFFFF.
ipu::Result<std::int64_t, std::string> parse_number(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return unexpected(fmt::format("invalid number {}", text));
    // Checked before multiplying so value * base + d can never pass the cap. In hex, once value
    // exceeds (0xFFFFFFFFFFFF - d) / 16, the next digit is refused.
    if (value > (0xFFFFFFFFFFFFull - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return unexpected(fmt::format("number {} is too large", text));
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return static_cast<std::int64_t>(value);
}

// Splits one source line into tokens; the first unrecognised character or bad literal fails the
// whole line with a message that statement returns unchanged.
ipu::Result<std::vector<Token>, std::string> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < line.size() && ident_char(line[j])) ++j;
      const std::string_view name = line.substr(i + 1, j - i - 1);
      int reg = -1;
      // Accepts 'm' followed by one or two decimal digits, so "$m07" is register 7 and "$m007" is
      // rejected. The range check below then limits the index to 0..15.
      if (name.size() >= 2 && name.size() <= 3 && name[0] == 'm' &&
          std::all_of(name.begin() + 1, name.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        reg = std::stoi(std::string(name.substr(1)));
      }
      if (reg < 0 || reg > 15) return unexpected(fmt::format("invalid register ${}", name));
      // The token text keeps the '$'; the register index travels in number.
      tokens.push_back({Tok::Register, std::string(line.substr(i, j - i)), reg});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < line.size() && ident_char(line[j])) ++j;
      const std::string_view text = line.substr(i, j - i);
      tokens.push_back({Tok::Number, std::string(text), IPU_TRY(parse_number(text))});
      i = j;
    } else if (ident_start(c)) {
      std::size_t j = i + 1;
      while (j < line.size() && ident_char(line[j])) ++j;
      tokens.push_back({Tok::Ident, std::string(line.substr(i, j - i))});
      i = j;
    } else if (c == '"') {
      std::string text;
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') {
        // A backslash makes the next character literal, with no escape translation: "\n" inside
        // quotes yields the letter n.
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        text.push_back(line[j++]);
      }
      if (j >= line.size()) return unexpected(std::string("unterminated string"));
      tokens.push_back({Tok::String, std::move(text)});
      i = j + 1;
    } else if ((c == '<' || c == '>') && i + 1 < line.size() && line[i + 1] == c) {
      tokens.push_back({Tok::Punct, std::string(2, c)});
      i += 2;
    } else if (std::string_view(",:()+-*/%&|^~").find(c) != std::string_view::npos) {
      tokens.push_back({Tok::Punct, std::string(1, c)});
      ++i;
    } else {
      return unexpected(fmt::format("unexpected character '{}'", c));
    }
  }
  return tokens;
}

// ---- expressions ----------------------------------------------------------

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
// Number nodes use number, Symbol nodes use symbol, unary nodes use only a, and binary nodes use a
// and b. Nodes are immutable and shared through shared_ptr.
struct Expr {
  enum class Op { Number, Symbol, Negate, Invert, Add, Sub, Mul, Div, Mod, Shl, Shr, And, Or, Xor };
  Op op = Op::Number;
  std::int64_t number = 0;
  std::string symbol;
  ExprPtr a, b;
};

// A constant (empty symbol) or symbol + addend.
struct Value {
  // Empty for a constant; otherwise the symbol that addend is relative to.
  std::string symbol;
  std::int64_t addend = 0;
  bool constant() const { return symbol.empty(); }
};

// position and seek allow backtracking; statement uses them to put back an identifier that turns
// out not to be a label.
class TokenCursor {
 public:
  explicit TokenCursor(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool done() const { return pos_ >= tokens_.size(); }
  const Token* peek() const { return done() ? nullptr : &tokens_[pos_]; }
  // Does no bounds check, so callers peek first or know a token remains.
  const Token& next() { return tokens_[pos_++]; }
  bool take_punct(std::string_view p) {
    if (!done() && tokens_[pos_].kind == Tok::Punct && tokens_[pos_].text == p) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::size_t position() const { return pos_; }
  void seek(std::size_t position) { pos_ = position; }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Recursive descent by precedence level. Operators on one level associate to the left, and the
// levels keep C's relative order. So "1 - 2 - 3" is -4, "1 + 2 * 3" is 7, and "1 << 2 + 1" is 8.
class ExpressionParser {
 public:
  explicit ExpressionParser(TokenCursor& cursor) : in_(cursor) {}
  ipu::Result<ExprPtr, std::string> parse() { return binary(0); }

 private:
  struct Level {
    std::string_view punct;
    Expr::Op op;
    int precedence;
  };
  static constexpr Level kLevels[] = {
      {"|", Expr::Op::Or, 0},  {"^", Expr::Op::Xor, 1}, {"&", Expr::Op::And, 2},  {"<<", Expr::Op::Shl, 3},
      {">>", Expr::Op::Shr, 3}, {"+", Expr::Op::Add, 4}, {"-", Expr::Op::Sub, 4}, {"*", Expr::Op::Mul, 5},
      {"/", Expr::Op::Div, 5},  {"%", Expr::Op::Mod, 5},
  };

  // Levels run from 0 (|) to 5 (* / %). Above 5, parsing drops to unary, so each level parses its
  // operands at the next tighter level.
  ipu::Result<ExprPtr, std::string> binary(int precedence) {
    if (precedence > 5) return unary();
    ExprPtr left = IPU_TRY(binary(precedence + 1));
    for (;;) {
      const Level* matched = nullptr;
      for (const auto& level : kLevels) {
        // take_punct compares whole token text, so "<<" matches only the doubled-bracket token the
        // tokenizer makes.
        if (level.precedence == precedence && in_.take_punct(level.punct)) {
          matched = &level;
          break;
        }
      }
      if (matched == nullptr) return left;
      ExprPtr right = IPU_TRY(binary(precedence + 1));
      left = std::make_shared<Expr>(Expr{matched->op, 0, {}, left, right});
    }
  }

  ipu::Result<ExprPtr, std::string> unary() {
    // Unary minus, ~ and + nest by recursion, so "- -3" is 3; a leading + is simply dropped.
    if (in_.take_punct("-")) return std::make_shared<Expr>(Expr{Expr::Op::Negate, 0, {}, IPU_TRY(unary()), nullptr});
    if (in_.take_punct("~")) return std::make_shared<Expr>(Expr{Expr::Op::Invert, 0, {}, IPU_TRY(unary()), nullptr});
    if (in_.take_punct("+")) return unary();
    if (in_.take_punct("(")) {
      ExprPtr inner = IPU_TRY(binary(0));
      if (!in_.take_punct(")")) return unexpected(std::string("missing ')'"));
      return inner;
    }
    const Token* t = in_.peek();
    if (t == nullptr) return unexpected(std::string("expression expected"));
    if (t->kind == Tok::Number) return std::make_shared<Expr>(Expr{Expr::Op::Number, in_.next().number, {}, {}, {}});
    // Tokens starting with '@' are rejected here, so a type tag such as @object can never be read
    // as a symbol.
    if (t->kind == Tok::Ident && t->text.front() != '@') {
      return std::make_shared<Expr>(Expr{Expr::Op::Symbol, 0, in_.next().text, {}, {}});
    }
    return unexpected(fmt::format("unexpected '{}' in expression", t->text));
  }

  TokenCursor& in_;
};

// May list the same name twice; note removes duplicates.
void collect_symbols(const Expr& e, std::vector<std::string>& out) {
  if (e.op == Expr::Op::Symbol) out.push_back(e.symbol);
  if (e.a) collect_symbols(*e.a, out);
  if (e.b) collect_symbols(*e.b, out);
}

// ---- the assembler --------------------------------------------------------

struct Section {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = 0;
  std::uint64_t alignment = 4;
  std::vector<std::uint8_t> bytes;
  std::uint64_t nobits_size = 0;
  // A NOBITS section holds no bytes, so its size is tracked separately; labels and alignment both
  // read this value.
  std::uint64_t size() const { return type == SHT_NOBITS ? nobits_size : bytes.size(); }
};

// global is set by .globl or .codelet. An unset type means finish derives one. section is a
// 0-based index into sections_ and is valid only once defined is true.
struct SymbolState {
  bool global = false;
  std::optional<std::uint8_t> type;
  bool defined = false;
  std::size_t section = 0;
  std::uint64_t offset = 0;
};

enum class FixupKind { Setzi, Call, Brz, Word };

// line keeps the source line so errors found in finish still point at the right statement.
struct Fixup {
  std::size_t section = 0;
  std::uint64_t offset = 0;
  FixupKind kind = FixupKind::Word;
  ExprPtr expr;
  std::size_t line = 0;
};

// A .name_of operand that was not a known codelet class; finish requires it to be a defined
// symbol.
struct PendingName {
  std::string name;
  std::size_t line = 0;
};

class Assembler {
 public:
  explicit Assembler(SourceKind kind) : kind_(kind) {}

  ipu::Result<AssembledObject, SourceError> run(std::string_view text) {
    std::size_t line = 0;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      line_ = ++line;
      if (auto error = statement(text.substr(start, end - start))) return unexpected(SourceError{line, *error});
      start = end + 1;
    }
    return finish();
  }

 private:
  using Failure = std::optional<std::string>;

  // ---- layout ----

  void note(const std::string& name) {
    // order_ records the first mention, whether that is a use, .globl or a definition. finish
    // walks order_, so symbol-table order follows the source.
    if (!symbols_.contains(name)) order_.push_back(name);
    symbols_[name];
  }

  // Null until the first .section or .codelet.
  Section* current() { return current_ ? &sections_[*current_] : nullptr; }

  // Writes the word low byte first. It refuses NOBITS sections because they cannot hold contents.
  Failure emit_word(std::uint32_t word) {
    Section* s = current();
    if (s == nullptr) return "statement outside a section";
    if (s->type == SHT_NOBITS) return fmt::format("data in NOBITS section {}", s->name);
    for (int i = 0; i < 4; ++i) s->bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return std::nullopt;
  }

  // A label takes the current section and its current size as its offset. A second definition of
  // the same name fails even in another section.
  Failure define(const std::string& name) {
    if (current() == nullptr) return fmt::format("label {} outside a section", name);
    note(name);
    SymbolState& s = symbols_[name];
    if (s.defined) return fmt::format("symbol {} is already defined", name);
    s.defined = true;
    s.section = *current_;
    s.offset = current()->size();
    return std::nullopt;
  }

  // Reopening a section by name resumes appending to it, but only with identical type and flags;
  // otherwise the statement fails.
  Failure switch_section(const std::string& name, std::uint32_t type, std::uint64_t flags) {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (sections_[i].name == name) {
        if (sections_[i].type != type || sections_[i].flags != flags) {
          return fmt::format("section {} changes its type or flags", name);
        }
        current_ = i;
        return std::nullopt;
      }
    }
    Section section;
    section.name = name;
    section.type = type;
    section.flags = flags;
    sections_.push_back(std::move(section));
    current_ = sections_.size() - 1;
    return std::nullopt;
  }

  // ---- statements ----

  Failure statement(std::string_view source_line) {
    // Each line is tokenized independently, so no construct spans lines.
    auto tokens = tokenize(source_line);
    if (!tokens) return std::move(tokens).error();
    TokenCursor in(std::move(*tokens));
    // Labels.
    while (!in.done()) {
      const std::size_t mark = in.position();
      if (in.peek()->kind != Tok::Ident) break;
      const Token& t = in.next();
      if (!in.take_punct(":")) {
        in.seek(mark);
        break;
      }
      if (auto error = define(t.text)) return error;
    }
    // A line with only labels, or nothing at all, is accepted.
    if (in.done()) return std::nullopt;
    const Token head = in.next();
    if (head.kind != Tok::Ident) return fmt::format("unexpected '{}'", head.text);
    // A leading dot selects a directive; anything else is treated as a mnemonic.
    Failure error = head.text.front() == '.' ? directive(head.text, in) : instruction(head.text, in);
    if (error) return error;
    // Leftover tokens fail the statement, so ".align 4 8" is rejected instead of being ignored.
    if (!in.done()) return fmt::format("unexpected '{}' after {}", in.peek()->text, head.text);
    return std::nullopt;
  }

  // Accepts an identifier or a quoted string, so names containing characters the tokenizer would
  // split can still be given in quotes.
  ipu::Result<std::string, std::string> name_operand(TokenCursor& in, std::string_view what) {
    const Token* t = in.peek();
    if (t == nullptr || (t->kind != Tok::Ident && t->kind != Tok::String) || t->text.front() == '@') {
      return unexpected(fmt::format("{} needs a name", what));
    }
    return in.next().text;
  }

  // Evaluates with symbols disallowed, so any symbol fails, even a difference of two labels
  // defined earlier. .align, .space and the add, ld32 and st32 offsets must be plain arithmetic on
  // numbers.
  ipu::Result<std::int64_t, std::string> constant_operand(TokenCursor& in, std::string_view what) {
    ExprPtr e = IPU_TRY(ExpressionParser(in).parse());
    const Value v = IPU_TRY(evaluate(*e, false));
    if (!v.constant()) return unexpected(fmt::format("{} needs a constant", what));
    return v.addend;
  }

  // Notes every symbol the expression mentions, so a name used but never defined reaches finish as
  // an undefined global.
  ipu::Result<ExprPtr, std::string> operand(TokenCursor& in) {
    ExprPtr e = IPU_TRY(ExpressionParser(in).parse());
    std::vector<std::string> names;
    collect_symbols(*e, names);
    for (const auto& n : names) note(n);
    return e;
  }

  // .section, .globl and .type work before any section exists; .codelet opens its own section.
  // Every other directive needs a current section.
  Failure directive(const std::string& name, TokenCursor& in) {
    if (name == ".section") return section_directive(in);
    if (name == ".globl") {
      do {
        auto symbol = name_operand(in, ".globl");
        if (!symbol) return std::move(symbol).error();
        note(*symbol);
        symbols_[*symbol].global = true;
      } while (in.take_punct(","));
      return std::nullopt;
    }
    if (name == ".type") {
      auto symbol = name_operand(in, ".type");
      if (!symbol) return std::move(symbol).error();
      if (!in.take_punct(",")) return std::string(".type needs a symbol type");
      const Token* t = in.peek();
      if (t == nullptr || (t->text != "@function" && t->text != "@object")) {
        return std::string(".type accepts @function or @object");
      }
      note(*symbol);
      symbols_[*symbol].type = in.next().text == "@function" ? STT_FUNC : STT_OBJECT;
      return std::nullopt;
    }
    if (current() == nullptr && name != ".codelet") return fmt::format("{} outside a section", name);
    if (name == ".align") {
      auto n = constant_operand(in, ".align");
      if (!n) return std::move(n).error();
      // Only powers of two from 1 to 4096 are accepted. The test n & (n - 1) is zero just for
      // powers of two: 8 & 7 is 0, 12 & 11 is 8.
      if (*n <= 0 || *n > 4096 || (*n & (*n - 1)) != 0) return fmt::format(".align {} is not a power of two", *n);
      Section& s = *current();
      s.alignment = std::max<std::uint64_t>(s.alignment, static_cast<std::uint64_t>(*n));
      // Pads to the next multiple of n. With size 6 and .align 4, the pad is (4 - 2) % 4 = 2; with
      // size 8 it is (4 - 0) % 4 = 0.
      const std::uint64_t pad = (static_cast<std::uint64_t>(*n) - s.size() % static_cast<std::uint64_t>(*n)) %
                                static_cast<std::uint64_t>(*n);
      if (s.type == SHT_NOBITS) {
        s.nobits_size += pad;
      } else {
        s.bytes.insert(s.bytes.end(), pad, 0);
      }
      return std::nullopt;
    }
    if (name == ".space") {
      auto n = constant_operand(in, ".space");
      if (!n) return std::move(n).error();
      std::int64_t fill = 0;
      if (in.take_punct(",")) {
        auto f = constant_operand(in, ".space fill");
        if (!f) return std::move(f).error();
        fill = *f;
      }
      // The count may be 0 up to 0x1000000 bytes, and the fill must fit one byte.
      if (*n < 0 || *n > 0x1000000) return fmt::format(".space {} is out of range", *n);
      if (fill < 0 || fill > 255) return std::string(".space fill is not a byte");
      Section& s = *current();
      if (s.type == SHT_NOBITS) {
        // A NOBITS section has no bytes to fill, so only zero fill can grow it.
        if (fill != 0) return std::string(".space fill in a NOBITS section");
        s.nobits_size += static_cast<std::uint64_t>(*n);
      } else {
        s.bytes.insert(s.bytes.end(), static_cast<std::size_t>(*n), static_cast<std::uint8_t>(fill));
      }
      return std::nullopt;
    }
    if (name == ".word") {
      do {
        auto e = operand(in);
        if (!e) return std::move(e).error();
        // The fixup is recorded before the placeholder is written, so its offset is the start of
        // that word.
        fixups_.push_back({*current_, current()->size(), FixupKind::Word, *e, line_});
        if (auto error = emit_word(0)) return error;
      } while (in.take_punct(","));
      return std::nullopt;
    }
    if (name == ".codelet") return codelet_directive(in);
    if (name == ".name_of") {
      auto symbol = name_operand(in, ".name_of");
      if (!symbol) return std::move(symbol).error();
      std::string text = *symbol;
      // A class counts only if its .codelet came earlier in the source. A class named before its
      // .codelet is taken as a symbol, and finish then rejects it unless such a symbol is defined.
      if (std::find(codelets_.begin(), codelets_.end(), *symbol) != codelets_.end()) {
        text = std::string(kCodeletPrefix) + *symbol;
      } else {
        pending_names_.push_back({*symbol, line_});
      }
      Section& s = *current();
      if (s.type == SHT_NOBITS) return fmt::format("data in NOBITS section {}", s.name);
      s.bytes.insert(s.bytes.end(), text.begin(), text.end());
      // Always adds at least one NUL byte: "abc" gains 1 zero to make 4 bytes, and "abcd" gains 4
      // zeros to make 8.
      s.bytes.insert(s.bytes.end(), 4 - text.size() % 4, 0);
      return std::nullopt;
    }
    return fmt::format("unknown directive {}", name);
  }

  // Default flags come from the name prefix; a quoted flags operand replaces them, and an optional
  // third operand sets the type, overriding the NOBITS default of .bss.
  Failure section_directive(TokenCursor& in) {
    auto name = name_operand(in, ".section");
    if (!name) return std::move(name).error();
    std::string flags_text;
    bool explicit_flags = false;
    std::uint32_t type = SHT_PROGBITS;
    if (name->starts_with(".text")) {
      flags_text = "ax";
    } else if (name->starts_with(".rodata")) {
      flags_text = "a";
    } else if (name->starts_with(".data")) {
      flags_text = "aw";
    } else if (name->starts_with(".bss")) {
      flags_text = "aw";
      type = SHT_NOBITS;
    }
    if (in.take_punct(",")) {
      const Token* t = in.peek();
      if (t == nullptr || t->kind != Tok::String) return std::string(".section flags must be a string");
      flags_text = in.next().text;
      explicit_flags = true;
      if (in.take_punct(",")) {
        const Token* kind = in.peek();
        if (kind == nullptr || (kind->text != "@progbits" && kind->text != "@nobits")) {
          return std::string(".section type must be @progbits or @nobits");
        }
        type = in.next().text == "@nobits" ? SHT_NOBITS : SHT_PROGBITS;
      }
    }
    // A name with no default flags needs explicit ones, but an explicit empty string "" is
    // accepted and gives flags 0.
    if (!explicit_flags && flags_text.empty()) return fmt::format("section {} needs flags", *name);
    std::uint64_t flags = 0;
    for (const char c : flags_text) {
      if (c == 'a') {
        flags |= SHF_ALLOC;
      } else if (c == 'w') {
        flags |= SHF_WRITE;
      } else if (c == 'x') {
        flags |= SHF_EXECINSTR;
      } else {
        return fmt::format("unknown section flag '{}'", c);
      }
    }
    return switch_section(*name, type, flags);
  }

  // Each class may appear once. Its section .text.__runCodelet_CLASS must still be empty, and the
  // entry is then defined at offset 0 as a global function.
  Failure codelet_directive(TokenCursor& in) {
    if (kind_ != SourceKind::Codelet) return std::string(".codelet is only allowed in codelet (.cpp) sources");
    auto klass = name_operand(in, ".codelet");
    if (!klass) return std::move(klass).error();
    if (std::find(codelets_.begin(), codelets_.end(), *klass) != codelets_.end()) {
      return fmt::format("codelet {} is defined twice", *klass);
    }
    codelets_.push_back(*klass);
    const std::string entry = std::string(kCodeletPrefix) + *klass;
    if (auto error = switch_section(".text." + entry, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR)) return error;
    if (current()->size() != 0) return fmt::format("section .text.{} is not empty", entry);
    if (auto error = define(entry)) return error;
    symbols_[entry].global = true;
    symbols_[entry].type = STT_FUNC;
    return std::nullopt;
  }

  // ---- instructions ----

  ipu::Result<std::uint32_t, std::string> register_operand(TokenCursor& in, bool comma_before) {
    if (comma_before && !in.take_punct(",")) return unexpected(std::string("',' expected"));
    const Token* t = in.peek();
    if (t == nullptr || t->kind != Tok::Register) return unexpected(std::string("register $m0..$m15 expected"));
    return static_cast<std::uint32_t>(in.next().number);
  }

  // Instructions must start on a word boundary; after ".space 3" the next instruction fails
  // instead of being padded.
  Failure instruction(const std::string& mnemonic, TokenCursor& in) {
    Section* s = current();
    if (s == nullptr) return std::string("instruction outside a section");
    if (s->size() % 4 != 0) return fmt::format("{} is not word-aligned", mnemonic);
    // The fixup offset is taken before emit_word, so it addresses the placeholder word about to be
    // written.
    auto with_target = [&](FixupKind kind, std::uint32_t word) -> Failure {
      auto e = operand(in);
      if (!e) return std::move(e).error();
      fixups_.push_back({*current_, s->size(), kind, *e, line_});
      return emit_word(word);
    };
    if (mnemonic == "setzi" || mnemonic == "call") {
      auto reg = register_operand(in, false);
      if (!reg) return std::move(reg).error();
      if (!in.take_punct(",")) return std::string("',' expected");
      // The register number goes in at bit 20; the operand bits stay zero until finish ORs in the
      // value or a relocation patches them.
      return mnemonic == "setzi" ? with_target(FixupKind::Setzi, kSetzi | *reg << 20)
                                 : with_target(FixupKind::Call, kCall | *reg << 20);
    }
    if (mnemonic == "br") {
      auto reg = register_operand(in, false);
      if (!reg) return std::move(reg).error();
      return emit_word(kBr | *reg << 20);
    }
    if (mnemonic == "brz") return with_target(FixupKind::Brz, kBrz);
    if (mnemonic == "add" || mnemonic == "ld32" || mnemonic == "st32") {
      auto first = register_operand(in, false);
      if (!first) return std::move(first).error();
      auto second = register_operand(in, true);
      if (!second) return std::move(second).error();
      if (!in.take_punct(",")) return std::string("',' expected");
      auto value = constant_operand(in, mnemonic);
      if (!value) return std::move(value).error();
      if (mnemonic == "add") {
        // The immediate is signed 16 bits and stored as its low 16 bits, so -1 becomes 0xFFFF.
        if (*value < -32768 || *value > 32767) return fmt::format("add immediate {} does not fit 16 bits", *value);
        return emit_word(kAdd | *first << 20 | *second << 16 | (static_cast<std::uint32_t>(*value) & 0xFFFF));
      }
      // ld32 and st32 offsets count words and must lie in 0..4095; negatives are rejected.
      if (*value < 0 || *value >= 4096) return fmt::format("{} offset {} is not below 4096 words", mnemonic, *value);
      const std::uint32_t opcode = mnemonic == "ld32" ? kLd32 : kSt32;
      // ld32 dst, base, offset; st32 src, base, offset.
      return emit_word(opcode | *second << 20 | *first << 16 | kMemoryOffsetField | static_cast<std::uint32_t>(*value));
    }
    return fmt::format("unknown instruction {}", mnemonic);
  }

  // ---- evaluation and the object ----

  ipu::Result<Value, std::string> evaluate(const Expr& e, bool symbols_allowed) const {
    using Op = Expr::Op;
    switch (e.op) {
      case Op::Number: return Value{{}, e.number};
      case Op::Symbol: {
        // Used by constant_operand to reject every symbol.
        if (!symbols_allowed) return unexpected(fmt::format("{} is not a constant", e.symbol));
        auto it = symbols_.find(e.symbol);
        // A .L label is never exported, so it must be defined somewhere in the file by the time
        // fixups are evaluated; other names may stay undefined and become external.
        if (e.symbol.starts_with(".L") && (it == symbols_.end() || !it->second.defined)) {
          return unexpected(fmt::format("undefined local label {}", e.symbol));
        }
        // The symbol's offset is not folded in here; finish decides between a section-relative
        // addend and the symbol itself.
        return Value{e.symbol, 0};
      }
      case Op::Negate:
      case Op::Invert: {
        const Value a = IPU_TRY(evaluate(*e.a, symbols_allowed));
        if (!a.constant()) return unexpected(std::string("a symbol cannot be negated"));
        return Value{{}, e.op == Op::Negate ? -a.addend : ~a.addend};
      }
      default: break;
    }
    const Value a = IPU_TRY(evaluate(*e.a, symbols_allowed));
    const Value b = IPU_TRY(evaluate(*e.b, symbols_allowed));
    if (e.op == Op::Add) {
      // At most one side may carry a symbol, which keeps the result in the form symbol plus
      // constant.
      if (!a.constant() && !b.constant()) return unexpected(std::string("two symbols cannot be added"));
      return Value{a.constant() ? b.symbol : a.symbol, a.addend + b.addend};
    }
    if (e.op == Op::Sub) {
      if (b.constant()) return Value{a.symbol, a.addend - b.addend};
      if (a.constant()) return unexpected(std::string("a symbol cannot be subtracted from a constant"));
      const auto& sa = symbols_.at(a.symbol);
      const auto& sb = symbols_.at(b.symbol);
      // A difference of two labels is constant only if both are defined in one section. With b at
      // offset 12 and a at 4, "b - a + 2" would give 10 (the addends are subtracted in the same
      // way).
      if (!sa.defined || !sb.defined || sa.section != sb.section) {
        return unexpected(fmt::format("{} - {} is not a constant", a.symbol, b.symbol));
      }
      return Value{{}, static_cast<std::int64_t>(sa.offset) + a.addend - static_cast<std::int64_t>(sb.offset) - b.addend};
    }
    // Every remaining operator needs constants on both sides.
    if (!a.constant() || !b.constant()) {
      return unexpected(std::string("expression is not a constant or a symbol plus a constant"));
    }
    switch (e.op) {
      case Op::Mul: return Value{{}, a.addend * b.addend};
      case Op::Div:
      case Op::Mod:
        if (b.addend == 0) return unexpected(std::string("division by zero"));
        return Value{{}, e.op == Op::Div ? a.addend / b.addend : a.addend % b.addend};
      // Shift counts are masked to 0..63. The left shift goes through unsigned to keep it defined,
      // while >> on a signed value keeps the sign, so -8 >> 1 is -4.
      case Op::Shl: return Value{{}, static_cast<std::int64_t>(static_cast<std::uint64_t>(a.addend) << (b.addend & 63))};
      case Op::Shr: return Value{{}, a.addend >> (b.addend & 63)};
      case Op::And: return Value{{}, a.addend & b.addend};
      case Op::Or: return Value{{}, a.addend | b.addend};
      case Op::Xor: return Value{{}, a.addend ^ b.addend};
      default: return unexpected(std::string("unsupported expression"));
    }
  }

  // ORs the bits into the placeholder, keeping the opcode and register bits written at emission.
  void patch(const Fixup& f, std::uint32_t bits) {
    auto& bytes = sections_[f.section].bytes;
    for (int i = 0; i < 4; ++i) bytes[f.offset + static_cast<std::uint64_t>(i)] |= static_cast<std::uint8_t>(bits >> (8 * i));
  }

  static Failure check_constant(const Fixup& f, std::int64_t v) {
    switch (f.kind) {
      case FixupKind::Setzi:
        // setzi takes 0..0xFFFFF; call and brz need a word-aligned target below 0x200000; .word
        // accepts any signed or unsigned 32-bit value.
        if (v < 0 || v >= 0x100000) return fmt::format("setzi operand {:#x} does not fit 20 bits", v);
        return std::nullopt;
      case FixupKind::Call:
      case FixupKind::Brz:
        if (v < 0 || v >= 0x200000 || v % 4 != 0) {
          return fmt::format("{} target {:#x} is not a word address below 0x200000",
                             f.kind == FixupKind::Call ? "call" : "brz", v);
        }
        return std::nullopt;
      case FixupKind::Word:
        if (v < -0x80000000LL || v > 0xFFFFFFFFLL) return fmt::format(".word value {} does not fit 32 bits", v);
        return std::nullopt;
    }
    return std::nullopt;
  }

  static std::uint32_t encode_constant(const Fixup& f, std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    switch (f.kind) {
      case FixupKind::Setzi: return u;
      case FixupKind::Call:
      // Targets are stored as word indices: 0x100 is encoded as 0x40.
      case FixupKind::Brz: return u >> 2;
      case FixupKind::Word: return u;
    }
    return 0;
  }

  static std::uint32_t relocation_type(FixupKind kind) {
    switch (kind) {
      case FixupKind::Setzi: return kRelocationSetzi;
      case FixupKind::Call:
      case FixupKind::Brz: return kRelocationTarget;
      case FixupKind::Word: return kRelocationWord;
    }
    return 0;
  }

  ipu::Result<AssembledObject, SourceError> finish() {
    // Checked first, so an undefined .name_of target is reported before any fixup error.
    for (const auto& pending : pending_names_) {
      auto it = symbols_.find(pending.name);
      if (it == symbols_.end() || !it->second.defined) {
        return unexpected(SourceError{pending.line, fmt::format(".name_of names {}, which this source does not define",
                                                                pending.name)});
      }
    }

    AssembledObject out;
    out.codelets = codelets_;
    RelocatableObject& object = out.object;
    // Section symbols, local labels, then globals in order of appearance.
    std::vector<std::uint32_t> section_symbol(sections_.size());
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      // One local section symbol per section. Right after each push, symbols.size() is that
      // symbol's 1-based index, the numbering ObjectRelocation::symbol uses.
      object.symbols.push_back({"", STB_LOCAL, STT_SECTION, static_cast<std::uint32_t>(i + 1), 0});
      section_symbol[i] = static_cast<std::uint32_t>(object.symbols.size());
    }
    std::map<std::string, std::uint32_t> symbol_index;
    // Without an explicit .type, defined globals become functions in executable sections and
    // objects elsewhere, while locals and undefined names stay untyped.
    auto add_symbol = [&](const std::string& name, const SymbolState& s, std::uint8_t binding) {
      std::uint8_t type = STT_NOTYPE;
      if (s.type) {
        type = *s.type;
      } else if (binding == STB_GLOBAL && s.defined) {
        type = (sections_[s.section].flags & SHF_EXECINSTR) != 0 ? STT_FUNC : STT_OBJECT;
      }
      object.symbols.push_back({name, binding, type,
                                s.defined ? static_cast<std::uint32_t>(s.section + 1) : std::uint32_t{SHN_UNDEF},
                                s.defined ? s.offset : 0});
      symbol_index[name] = static_cast<std::uint32_t>(object.symbols.size());
    };
    // First pass: defined non-global labels, minus .L labels, are emitted as locals in
    // first-mention order.
    for (const auto& name : order_) {
      const SymbolState& s = symbols_.at(name);
      if (!s.global && s.defined && !name.starts_with(".L")) add_symbol(name, s, STB_LOCAL);
    }
    for (const auto& name : order_) {
      const SymbolState& s = symbols_.at(name);
      if (name.starts_with(".L")) continue;
      // Second pass: globals and every undefined name, which become undefined global references.
      if (s.global || !s.defined) add_symbol(name, s, STB_GLOBAL);
    }

    // Evaluated only now, after every line, so a label used before its definition still resolves.
    for (const Fixup& f : fixups_) {
      auto v = evaluate(*f.expr, true);
      if (!v) return unexpected(SourceError{f.line, std::move(v).error()});
      // A constant needs no relocation; it is range-checked, encoded and ORed into place.
      if (v->constant()) {
        if (auto error = check_constant(f, v->addend)) return unexpected(SourceError{f.line, *error});
        patch(f, encode_constant(f, v->addend));
        continue;
      }
      const SymbolState& s = symbols_.at(v->symbol);
      ObjectRelocation r{static_cast<std::uint32_t>(f.section + 1), f.offset, relocation_type(f.kind), 0, v->addend};
      if (s.defined && !s.global) {
        // For example, a local label at offset 0x10 referenced as label+4 becomes the section
        // symbol with addend 0x14.
        r.symbol = section_symbol[s.section];  // a local target: its section plus an addend
        r.addend += static_cast<std::int64_t>(s.offset);
      } else {
        r.symbol = symbol_index.at(v->symbol);
      }
      // Every relocation addend must fit a signed 32-bit value.
      if (r.addend < -0x80000000LL || r.addend > 0x7FFFFFFFLL) {
        return unexpected(SourceError{f.line, "relocation addend does not fit 32 bits"});
      }
      object.relocations.push_back(r);
    }
    // The bytes are final once every fixup is patched.
    for (auto& s : sections_) {
      // The section bytes are moved out, which is why they must all be patched before this loop.
      object.sections.push_back({s.name, s.type, s.flags, s.alignment, std::move(s.bytes), s.nobits_size, false});
    }
    return out;
  }

  SourceKind kind_;
  std::size_t line_ = 0;
  std::vector<Section> sections_;
  // Indexes sections_; the section that directives, labels and instructions write to.
  std::optional<std::size_t> current_;
  std::map<std::string, SymbolState> symbols_;
  // Names in first-mention order. symbols_ is keyed by name and so has no useful order of its own.
  std::vector<std::string> order_;
  std::vector<Fixup> fixups_;
  std::vector<std::string> codelets_;
  std::vector<PendingName> pending_names_;
};

}  // namespace

// Each call uses a fresh Assembler, so nothing carries over between sources.
ipu::Result<AssembledObject, SourceError> assemble(std::string_view text, SourceKind kind) {
  return Assembler(kind).run(text);
}

}  // namespace standin::sdk
