/*
 * Tests decode_body, which reads one native body from 32-bit words. body_words builds such a body:
 * a marker that holds a word count, a family code, that family's constants, the NUL-padded name,
 * and a closing branch. Decoding must look the family up in kFamilies and check the constants, the
 * padding and the terminator against it. It must reject any body that breaks one of these rules. A
 * last test keeps the family codes unique and keeps the marker's top byte out of generated control
 * words.
 */
#include "ipu/elf/native_bodies.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace ipu::elf::native {
namespace {

// The words of a body: marker, family, constants, name (NUL-padded), exit.
std::vector<std::uint32_t> body_words(std::uint32_t family, std::vector<std::uint32_t> constants, const std::string& name,
                                      int extra_padding_words = 0) {
  std::vector<std::uint32_t> words = {0, family};
  words.insert(words.end(), constants.begin(), constants.end());
  std::vector<char> text(name.begin(), name.end());
  // Pads to name.size()/4 + 1 words, so a NUL always follows the name: "abc" takes one word, an
  // 8-character name takes three, and the empty name takes one zero word; extra_padding_words
  // appends whole zero words beyond that.
  text.resize((name.size() / 4 + 1 + static_cast<std::size_t>(extra_padding_words)) * 4, '\0');
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, text.data() + i, 4);
    words.push_back(w);
  }
  // The marker is written only now because its count is every word after it up to the name's end
  // (words.size() - 1); the exit branch pushed next is not counted.
  words[0] = marker_word(static_cast<std::uint8_t>(words.size() - 1));
  words.push_back(0x43A00000);  // br $m10
  return words;
}

TEST(NativeBodies, DecodesAGemmBodyByItsFamilyTable) {
  const auto words = body_words(0x26, {0, 16, 64, 64, 0}, "quarn_gemm_f16_init_rows_16_inner_64_output_64");
  const auto body = decode_body(words);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->family->family, Family::Gemm);
  EXPECT_EQ(std::vector<std::uint32_t>(body->constants.begin(), body->constants.end()),
            (std::vector<std::uint32_t>{0, 16, 64, 64, 0}));
  EXPECT_EQ(body->family->constants[1], "rows");
  EXPECT_EQ(body->name, "quarn_gemm_f16_init_rows_16_inner_64_output_64");
  // exit_word is an index into the words that were passed in, not into the constants.
  EXPECT_EQ(words[body->exit_word], 0x43A00000u);
  EXPECT_EQ(body->family->link_register, 10);
}

TEST(NativeBodies, RejectsBodiesThatDoNotFollowTheirFamily) {
  auto unknown_family = body_words(0x7F, {}, "quarn_x");
  // Gemm takes five constants in the first test; here there are four, followed by a single zero
  // name word.
  auto missing_constant = body_words(0x26, {0, 16, 64, 64}, "");  // the name is empty
  // One whole zero word more than the name needs.
  auto long_padding = body_words(0x20, {}, "quarn_add_f16", 1);
  auto not_marker = body_words(0x20, {}, "quarn_add_f16");
  // Flips bit 24, which lies inside the marker's top byte.
  not_marker[0] ^= 0x01000000;
  auto unterminated = body_words(0x20, {}, "abc");  // "abc\0"
  // Words are [marker, family, name]; on a little-endian host the top byte is the fourth
  // character, so the NUL after "abc" is overwritten.
  unterminated[2] |= 0xFF000000;
  auto truncated = body_words(0x20, {}, "quarn_add_f16");
  // Keeps the marker, the family and the first name word, and drops the rest of the name and the
  // exit branch.
  truncated.resize(3);
  for (const auto& words : {unknown_family, missing_constant, long_padding, not_marker, unterminated, truncated}) {
    EXPECT_FALSE(decode_body(words).has_value());
  }
}

TEST(NativeBodies, FamilyCodesAreUniqueAndMarkersCannotBeControlWords) {
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    for (std::size_t j = i + 1; j < kFamilies.size(); ++j) EXPECT_NE(kFamilies[i].family, kFamilies[j].family);
    // find_family must return a pointer to the table entry itself, not to a copy.
    EXPECT_EQ(find_family(static_cast<std::uint32_t>(kFamilies[i].family)), &kFamilies[i]);
  }
  // Generated control words (setzi, call, br, brz, add, ld32, st32 and the
  // fixed exchange words) never have the marker's top byte.
  for (const std::uint32_t word : {0x19FFFFFFu, 0x18913004u, 0x43A00000u, 0x13000000u, 0x2200FFFFu, 0x01B0F000u,
                                   0x4FB4F000u, 0x41800003u, 0x40C00000u, 0x43F080A7u}) {
    EXPECT_FALSE(is_marker(word));
  }
}

}  // namespace
}  // namespace ipu::elf::native
