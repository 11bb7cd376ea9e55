/*
 * Tests apply_relocation, which patches one field of a little-endian byte image at an offset for a
 * given relocation type, value and base. le_bytes and le_value turn test numbers into image bytes
 * and back. Each type must write only its own bits. A value the field cannot hold must fail with a
 * message and leave the image unchanged, and no field may extend past the image's end.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipu/elf/linker.hpp"

namespace ipu::elf {
namespace {

// The last argument of apply_relocation; types 6 and 9 encode (value - kBase) / 4, so for type 6,
// kBase + 0x40 gives 0x10.
constexpr std::uint32_t kBase = 0x4C018;

std::vector<std::uint8_t> le_bytes(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::uint64_t le_value(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t v = 0;
  // Walks from the last byte down, so bytes[0] ends up as the lowest byte.
  for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
  return v;
}

TEST(ApplyRelocation, WritesEachTypeIntoItsFieldAndKeepsTheOtherBits) {
  struct Case {
    std::uint32_t type;
    std::uint64_t before;  // the bytes at the offset, little-endian
    std::size_t width;
    std::uint64_t value;
    std::uint64_t after;
  };
  // Worked values: type 7 puts 0x4C010 / 4 = 0x13004 into the low 18 bits, giving 0xFFFD3004;
  // types 14, 15 and 16 divide by 8, 16 and 32 (0x12340 becomes 0x2468, 0x1234 and 0x091A); type 9
  // puts the low 12 bits of 0x48D1 (0x8D1) in bits 0-11 and its top 4 bits (0x4) in bits 16-19,
  // keeping bits 12-15.
  const Case cases[] = {
      {0, 0xDEADBEEF, 4, 0x1234, 0xDEADBEEF},
      {1, 0xAA, 1, 0x7F, 0x7F},
      {2, 0xFFFFFFFF, 4, 0xBEEF, 0xFFFFBEEF},
      {3, 0x19200000, 4, 0x58000, 0x19258000},  // setzi of a symbol
      {4, 0, 4, 0x4C010, 0x4C010},
      {5, 0, 8, 0x123456789ABCDEF0, 0x123456789ABCDEF0},
      {6, 0, 2, kBase + 0x40, 0x10},
      {7, 0xFFFC0000, 4, 0x4C010, 0xFFFD3004},  // 18-bit word target
      {8, 0x18900000, 4, 0x4C010, 0x18913004},  // call through link register 9
      {9, 0xFFFFFFFF, 4, kBase + 0x12344, 0xFFF4F8D1},  // w = 0x48D1 split 12 + 4 bits
      {14, 0, 2, 0x12340, 0x2468},
      {15, 0, 2, 0x12340, 0x1234},
      {16, 0, 2, 0x12340, 0x091A},
      {17, 0xFFE00000, 4, 0x1FFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> image = le_bytes(c.before, c.width);
    ASSERT_TRUE(apply_relocation(image, 0, c.type, c.value, kBase).has_value()) << "type " << c.type;
    EXPECT_EQ(le_value(image), c.after) << "type " << c.type;
  }
}

TEST(ApplyRelocation, RejectsValuesItsFieldCannotHold) {
  struct Case {
    std::uint32_t type;
    std::uint64_t value;
    std::string text;
  };
  // The quoted value is the one that failed: 0x200000 / 4 = 0x80000 does not fit type 8's 18 bits;
  // kBase + 0x40000 shows its distance 0x40000 because 0x10000 words do not fit 16 bits; kBase - 4
  // and misaligned values show the raw value or distance.
  const Case cases[] = {
      {8, 0x200000, "unrepresentable relocation type 8 value 0x80000"},
      {7, 0x4C012, "unrepresentable relocation type 7 value 0x4c012"},
      {7, 0x100000, "unrepresentable relocation type 7 value 0x40000"},
      {9, kBase - 4, "unrepresentable relocation type 9 value 0x4c014"},
      {9, kBase + 0x40000, "unrepresentable relocation type 9 value 0x40000"},
      {6, kBase + 2, "unrepresentable relocation type 6 value 0x2"},
      {6, kBase - 4, "unrepresentable relocation type 6 value 0x4c014"},
      {3, 0x100000, "unrepresentable relocation type 3 value 0x100000"},
      {4, 0x100000000, "unrepresentable relocation type 4 value 0x100000000"},
      {2, 0x10000, "unrepresentable relocation type 2 value 0x10000"},
      {1, 0x100, "unrepresentable relocation type 1 value 0x100"},
      {14, 0x12344, "unrepresentable relocation type 14 value 0x12344"},
      {16, 0x200000, "unrepresentable relocation type 16 value 0x10000"},
      {17, 0x200000, "unrepresentable relocation type 17 value 0x200000"},
      {10, 0, "unknown Colossus relocation 10"},
      {12, 0, "unknown Colossus relocation 12"},
      {18, 0, "unknown Colossus relocation 18"},
  };
  for (const auto& c : cases) {
    // Filling with 0x5A means any byte written before the failure shows up in the comparison
    // below.
    std::vector<std::uint8_t> image(8, 0x5A);
    const auto r = apply_relocation(image, 0, c.type, c.value, kBase);
    ASSERT_FALSE(r.has_value()) << "type " << c.type;
    EXPECT_EQ(r.error().to_string(), "link error: " + c.text);
    EXPECT_EQ(image, std::vector<std::uint8_t>(8, 0x5A)) << "a failed relocation wrote bytes, type " << c.type;
  }
}

TEST(ApplyRelocation, NeverWritesPastTheImageEnd) {
  for (const std::uint32_t type : {2u, 3u, 4u, 5u, 8u, 9u, 14u}) {
    std::vector<std::uint8_t> image(8, 0);
    // One byte past the last offset where the field fits: a 4-byte type at offset 5 of 8 bytes
    // would need bytes 5 to 8.
    const std::uint64_t offset = 8 - relocation_width(type) + 1;
    const auto r = apply_relocation(image, offset, type, 0, 0);
    ASSERT_FALSE(r.has_value()) << "type " << type;
    EXPECT_EQ(r.error().to_string(), "link error: relocation outside section") << "type " << type;
  }
  std::vector<std::uint8_t> image(4, 0);
  // A one-byte type at offset 4 of a 4-byte image is expected to fail with the unrepresentable
  // message, not with the outside-section one.
  EXPECT_EQ(apply_relocation(image, 4, 1, 1, 0).error().to_string(),
            "link error: unrepresentable relocation type 1 value 0x1");
  // A read at offset 1 needs bytes 1 to 4, one past the image.
  EXPECT_FALSE(read_u32(image, 1).has_value());
  // An offset near 2^63 must still be rejected, even though offset + 4 is close to overflowing.
  EXPECT_FALSE(write_u32(image, std::uint64_t{1} << 63, 0).has_value());
}

}  // namespace
}  // namespace ipu::elf
