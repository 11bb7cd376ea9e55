// Shared text renderings: hexadecimal addresses and debug-quoted strings.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ipu {

// Formats as lower-case hexadecimal with a "0x" prefix: Hex{0x4c010} -> "0x4c010".
struct Hex {
  std::uint64_t value;
};

inline std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

// Renders text quoted and escaped the way debug output shows strings:
// surrounding double quotes; \" \\ \n \r \t \0 escaped; other control
// characters as \u{XX}. Bytes that are not valid UTF-8 are shown as \x{XX}.
std::string debug_quoted(std::string_view text);

}  // namespace ipu

template <>
struct fmt::formatter<ipu::Hex> : fmt::formatter<std::uint64_t> {
  auto format(ipu::Hex h, format_context& ctx) const { return fmt::format_to(ctx.out(), "{:#x}", h.value); }
};
