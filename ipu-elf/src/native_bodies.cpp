/*
 * Decodes a native body from a word stream. The stream starts with a first word accepted by
 * is_marker, whose descriptor_words count n gives the words after it. Next comes a family word,
 * then that family's constants, then a NUL-terminated name packed four characters per word, lowest
 * byte first. Any malformed field yields nullopt rather than an error.
 */
#include "ipu/elf/native_bodies.hpp"

namespace ipu::elf::native {

std::optional<Body> decode_body(std::span<const std::uint32_t> words) {
  if (words.size() < 2 || !is_marker(words[0])) return std::nullopt;
  const std::size_t n = descriptor_words(words[0]);
  if (n < 1 || words.size() < n + 1) return std::nullopt;
  const FamilyInfo* family = find_family(words[1]);
  // At least one name word must follow the family word and the constants.
  if (family == nullptr || n < 1 + std::size_t{family->constant_count} + 1) return std::nullopt;

  const std::size_t name_first = 2 + family->constant_count;
  std::string name;
  bool terminated = false;
  std::size_t padding = 0;
  for (std::size_t w = name_first; w <= n; ++w) {
    for (int b = 0; b < 4; ++b) {
      // Byte b of a word is bits 8b to 8b+7, taken from the lowest byte first.
      const char c = static_cast<char>((words[w] >> (8 * b)) & 0xFF);
      if (terminated) {
        if (c != 0) return std::nullopt;
        ++padding;
      } else if (c == 0) {
        terminated = true;
      } else {
        name.push_back(c);
      }
    }
  }
  // Bytes after the NUL must be zero, with at most 3 of them, so the name ends in the last word.
  // Example: "ab" in one word leaves 1 padding byte.
  if (!terminated || padding > 3 || name.empty()) return std::nullopt;
  return Body{family, words.subspan(2, family->constant_count), std::move(name), n + 1};
}

}  // namespace ipu::elf::native
