/*
 * Tests the text helpers: hex rendering of addresses, debug quoting of strings with escapes, and
 * strict UTF-8 validation.
 */
#include "ipu/support/format.hpp"

#include <gtest/gtest.h>

#include "ipu/support/utf8.hpp"

namespace ipu {
namespace {

// Hex output is lowercase with a 0x prefix and no zero padding; zero prints as 0x0.
TEST(Format, HexAddresses) {
  EXPECT_EQ(hex(0x4C010), "0x4c010");
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(fmt::format("{}", Hex{0xE8000}), "0xe8000");
  EXPECT_EQ(fmt::format("at {}", Hex{0xFFFFFFFF}), "at 0xffffffff");
}

TEST(Format, QuotedRendering) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"F16", R"("F16")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\x{ff}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

// Each rejected case hits one of the lead-byte limits in utf8_sequence_length, or a missing or
// misplaced continuation byte.
TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x82\xac"));         // euro sign
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));     // U+1F600
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));            // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));        // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));    // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));            // truncated
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace ipu
