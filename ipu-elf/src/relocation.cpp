// Colossus relocations: how a resolved value is written into the image.
#include <fmt/format.h>

#include "ipu/elf/linker.hpp"

namespace ipu::elf {
namespace {

// Failure for a patch that would reach past the end of the image span it is given.
ElfError outside() { return ElfError::link("relocation outside section"); }

// Failure for a value the field of `type` cannot hold; callers pass whichever number broke the
// range, the raw value or the scaled one, so the message shows that number in hex.
ElfError unrepresentable(std::uint32_t type, std::uint64_t value) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, value));
}

// True when [offset, offset + width) lies inside the image; offset is checked first so that size -
// offset cannot wrap, and offset + width, which could overflow, is never formed. An offset equal
// to the size passes only for width 0.
bool fits(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t width) {
  return offset <= image.size() && width <= image.size() - offset;
}

// Writes the low `width` bytes of value least significant first; callers keep width at most 8, so
// the shift stays below 64.
void store(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value, std::uint64_t width) {
  for (std::uint64_t i = 0; i < width; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Result<void, ElfError> write_le(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value,
                                std::uint64_t width) {
  if (!fits(image, offset, width)) return unexpected(outside());
  store(image, offset, value, width);
  return {};
}

// Replaces the bits of `mask` in the word at offset, keeping the others.
Result<void, ElfError> write_field(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t mask,
                                   std::uint32_t bits) {
  // Read-modify-write: if the whole 32-bit word is not inside the image it fails with the
  // out-of-section error before anything is written.
  const std::uint32_t word = IPU_TRY(read_u32(image, offset));
  return write_u32(image, offset, (word & ~mask) | (bits & mask));
}

// Types 14-16: a 16-bit field holding value >> shift, the low bits clear.
Result<void, ElfError> write_scaled16(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                                      std::uint64_t value, unsigned shift) {
  // A set low bit means the value is not a multiple of 1 << shift and would be lost by the shift;
  // with shift 3, 0x48 passes and stores 9, while 0x4C fails.
  if ((value & ((1u << shift) - 1)) != 0) return unexpected(unrepresentable(type, value));
  const std::uint64_t quotient = value >> shift;
  // Here the error reports the quotient, not the original value.
  if (quotient > 0xFFFF) return unexpected(unrepresentable(type, quotient));
  return write_le(image, offset, quotient, 2);
}

// Types 7 and 8: the low `bits` bits of the word hold value / 4.
Result<void, ElfError> write_word_target(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                                         std::uint64_t value, unsigned bits) {
  // Example: value 0x4C02C with 18 bits gives 0x1300B words, below 0x40000, written into bits 0-17
  // while bits 18-31 of the instruction word are kept.
  if (value % 4 != 0) return unexpected(unrepresentable(type, value));
  const std::uint64_t words = value / 4;
  if (words >= (std::uint64_t{1} << bits)) return unexpected(unrepresentable(type, words));
  return write_field(image, offset, (1u << bits) - 1, static_cast<std::uint32_t>(words));
}

}  // namespace

// Number of bytes a relocation of each type patches; 0 for type 0 and for every type
// apply_relocation does not know, including 10 to 13.
std::uint64_t relocation_width(std::uint32_t type) noexcept {
  switch (type) {
    case 1: return 1;
    case 2:
    case 6:
    case 14:
    case 15:
    case 16: return 2;
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
    case 17: return 4;
    case 5: return 8;
    default: return 0;
  }
}

Result<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset) {
  if (!fits(image, offset, 4)) return unexpected(outside());
  return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 | static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

Result<void, ElfError> write_u32(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t word) {
  return write_le(image, offset, word, 4);
}

// Patches the field for `type` at offset with value, which is already resolved; base is used only
// by types 6 and 9, which store value - base. Every range and alignment check runs before any byte
// is written, so a failed relocation leaves the image unchanged.
Result<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                                        std::uint64_t value, std::uint32_t base) {
  switch (type) {
    // Type 0 patches nothing and always succeeds.
    case 0: return {};
    case 1:
      // This check also covers the bounds, since the single byte is written directly instead of
      // through write_le.
      if (value >= 256 || offset >= image.size()) return unexpected(unrepresentable(type, value));
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
      if (value > 0xFFFF) return unexpected(unrepresentable(type, value));
      return write_le(image, offset, value, 2);
    case 3:
      // The low 20 bits of the word take the value; the top 12 bits keep what the instruction
      // already holds.
      if (value >= (1u << 20)) return unexpected(unrepresentable(type, value));
      return write_field(image, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
    case 4:
      if (value > 0xFFFFFFFFu) return unexpected(unrepresentable(type, value));
      return write_le(image, offset, value, 4);
    // A full 64-bit field, so no value is out of range.
    case 5: return write_le(image, offset, value, 8);
    case 6: {
      // Stores the word distance from base: base 0x1000 and value 0x1010 store 4; a value below
      // base, or one not a whole number of words past it, fails.
      if (value < base) return unexpected(unrepresentable(type, value));
      const std::uint64_t difference = value - base;
      if (difference % 4 != 0) return unexpected(unrepresentable(type, difference));
      if (difference / 4 > 0xFFFF) return unexpected(unrepresentable(type, difference / 4));
      return write_le(image, offset, difference / 4, 2);
    }
    case 7: return write_word_target(image, offset, type, value, 18);
    case 8: return write_word_target(image, offset, type, value, 19);
    case 9: {
      if (value % 4 != 0 || value < base) return unexpected(unrepresentable(type, value));
      const std::uint64_t difference = value - base;
      if (difference >= 0x40000) return unexpected(unrepresentable(type, difference));
      const auto w = static_cast<std::uint32_t>(difference / 4);
      // The word distance, below 0x10000 after the check above, is split: its low 12 bits go to
      // bits 0-11 and its top 4 bits to bits 16-19, the mask 0x000F0FFF keeping the rest of the
      // word. Difference 0x12344 gives w 0x48D1, stored as 0x408D1.
      return write_field(image, offset, ~0xFFF0F000u, (w & 0xFFF) | ((w >> 12) << 16));
    }
    // Types 14, 15 and 16 scale by 8, 16 and 32; type 15 with 0x100 stores 0x10.
    case 14: return write_scaled16(image, offset, type, value, 3);
    case 15: return write_scaled16(image, offset, type, value, 4);
    case 16: return write_scaled16(image, offset, type, value, 5);
    case 17:
      // A 21-bit field in the low bits of the word; the top 11 bits are kept.
      if (value >= (1u << 21)) return unexpected(unrepresentable(type, value));
      return write_field(image, offset, 0x1FFFFF, static_cast<std::uint32_t>(value));
    // Types outside the cases above, 10 to 13 among them, are refused with the type number in the
    // message.
    default: return unexpected(ElfError::link(fmt::format("unknown Colossus relocation {}", type)));
  }
}

}  // namespace ipu::elf
