// UTF-8 validation, used where a setting or a name must be valid text.
#pragma once

#include <cstddef>
#include <string_view>

namespace ipu {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when
// it does not start with one (overlong forms, surrogates and values above
// U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace ipu
