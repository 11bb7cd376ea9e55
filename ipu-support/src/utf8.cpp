/*
 * Checks UTF-8 strictly, one sequence at a time, rejecting overlong forms, surrogates, values
 * above U+10FFFF and truncated sequences. is_valid_utf8 walks a string by the lengths
 * utf8_sequence_length returns.
 */
#include "ipu/support/utf8.hpp"

namespace ipu {

// Returns the byte length of the first sequence, or 0 if it is empty, malformed or cut short.
std::size_t utf8_sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1 fall outside this range because they could only encode overlong
  // ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // 0xE0 needs a second byte of at least 0xA0 to rule out overlong forms, and 0xED needs one of
    // at most 0x9F to rule out surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // 0xF0 with a second byte below 0x90 would be overlong, and 0xF4 with one above 0x8F would
    // exceed U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace ipu
