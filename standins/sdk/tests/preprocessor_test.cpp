/*
 * Checks the kernel-source preprocessor through `preprocess`, using two tables. The first pairs
 * each source and command-line defines with the exact text it must expand to. The second pairs
 * each faulty source with the line and message of the `SourceError` it must return. Every expected
 * output keeps one line per input line: directives, skipped text and comments become empty lines,
 * so line numbers stay true for later stages. A last check pins how `SourceError::render` formats
 * a file, line and message.
 */
#include "standin/sdk/preprocessor.hpp"

#include <gtest/gtest.h>

namespace standin::sdk {
namespace {

// One expansion case: `name` only labels failures, and `defines` is passed as the second argument
// of `preprocess`, as command-line `-D` options would be.
struct Expansion {
  std::string name;
  std::string source;
  std::vector<Define> defines;
  std::string output;
};

TEST(Preprocessor, ExpandsMacrosAndConditionsLineForLine) {
  const Expansion cases[] = {
      {"command-line rename", "call $m10, quarn_k\n", {{"quarn_k", "quarn_k_q1_2_k3_4"}}, "call $m10, quarn_k_q1_2_k3_4\n"},
      {"identifier inside a section name", ".section .text.SYMBOL\n", {{"SYMBOL", "quarn_x"}}, ".section .text.quarn_x\n"},
      {"only whole identifiers", "SYMBOLS SYMBOL_ xSYMBOL\n", {{"SYMBOL", "y"}}, "SYMBOLS SYMBOL_ xSYMBOL\n"},
      {"numbers are not identifiers", ".word 0x5A7E0100, 1e5\n", {{"x5A7E0100", "!"}, {"e5", "!"}},
       ".word 0x5A7E0100, 1e5\n"},
      {"strings are left alone", ".section .x, \"A\"\nA\n", {{"A", "ax"}}, ".section .x, \"A\"\nax\n"},
      {"a macro never expands inside itself", "A\n", {{"A", "B A"}, {"B", "A"}}, "A A\n"},
      {"bare define is 1", "#if FLAG == 1\nyes\n#endif\n", {{"FLAG", "1"}}, "\nyes\n\n"},
      {"predefined stand-in macro", "#ifndef __QUARN_STANDIN__\n#error real\n#endif\nok", {}, "\n\n\nok"},
      {"elif chain takes the first true branch",
       "#if 0\na\n#elif 2 > 1 && defined(X)\nb\n#elif 1\nc\n#else\nd\n#endif\n", {{"X", ""}}, "\n\n\nb\n\n\n\n\n\n"},
      {"else of a false group", "#ifdef X\na\n#else\nb\n#endif\n", {}, "\n\n\nb\n\n"},
      {"skipped nested groups stay skipped", "#if 0\n#if 1\na\n#else\nb\n#endif\n#endif\nc\n", {},
       "\n\n\n\n\n\n\nc\n"},
      {"directives in skipped text do nothing", "#if 0\n#error no\n#include <x>\n#bogus\n#endif\n", {}, "\n\n\n\n\n"},
      {"define and undef in the source", "#define N 4\n.word N\n#undef N\n.word N\n", {}, "\n.word 4\n\n.word N\n"},
      {"comments keep line numbers", "a /* one\ntwo */ b // three\nc\n", {}, "a  \n b \nc\n"},
      {"expression operators", "#if (1 << 4) == 16 && -3 < 0 && 7 % 4 == 3 && !0 && (5 ? 1 : 0) && 0x10 == 020\nok\n#endif\n",
       {}, "\nok\n\n"},
      {"identifiers left are zero", "#if UNDEFINED\nno\n#else\nyes\n#endif\n", {}, "\n\n\nyes\n\n"},
      {"macro values in conditions", "#if GEMM_ROWS > 16\nbig\n#endif\n", {{"GEMM_ROWS", "61"}}, "\nbig\n\n"},
  };
  for (const auto& c : cases) {
    const auto r = preprocess(c.source, c.defines);
    // The streamed message runs only when the assertion fails, so `r.error()` is read only when
    // `r` holds an error; "x" is just a file name for the rendered text.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().render("x");
    EXPECT_EQ(*r, c.output) << c.name;
  }
}

// Line numbers are 1-based. An unterminated `#if` is reported at the line of the opening
// directive, not at the end of the input.
TEST(Preprocessor, ReportsFaultsAtTheirLine) {
  struct Case {
    std::string source;
    std::size_t line;
    std::string message;
  };
  const Case cases[] = {
      {"a\n#error \"GEMM_ROWS must be defined\"\n", 2, "#error \"GEMM_ROWS must be defined\""},
      {"#include \"other.S\"\n", 1, "#include is not supported: kernel sources are self-contained"},
      {"x\n#if 1\ny\n", 2, "unterminated conditional directive"},
      {"#endif\n", 1, "#endif without #if"},
      {"#else\n", 1, "#else without #if"},
      {"#if 1\n#else\n#else\n#endif\n", 3, "#else after #else"},
      {"#if 1\n#else\n#elif 1\n#endif\n", 3, "#elif after #else"},
      {"#define F(x) x\n", 1, "function-like macros are not supported"},
      {"#define A 1\n#define A 2\n", 2, "\"A\" redefined"},
      {"#if 1 / 0\n#endif\n", 1, "division by zero in #if expression"},
      {"#if (1\n#endif\n", 1, "missing ')' in #if expression"},
      {"#if\n#endif\n", 1, "#if with no expression"},
      {"#ifdef 3\n#endif\n", 1, "#ifdef needs a macro name"},
      {"#pragma once\n", 1, "invalid preprocessing directive #pragma"},
      {"a\n/* open\n", 2, "unterminated comment"},
  };
  for (const auto& c : cases) {
    const auto r = preprocess(c.source, {});
    ASSERT_FALSE(r.has_value()) << c.source;
    // The whole `SourceError` is compared, so both the line and the message must match.
    EXPECT_EQ(r.error(), (SourceError{c.line, c.message})) << c.source;
  }
  // Rendered form is path, colon, line, then ": error: " and the message.
  EXPECT_EQ(SourceError({7, "bad"}).render("device/k.S"), "device/k.S:7: error: bad");
}

}  // namespace
}  // namespace standin::sdk
