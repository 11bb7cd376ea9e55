/*
 * Checks the SHA-256 wrapper against published digests, checks that input split over several
 * update calls hashes like one call, and checks the byte order of the integer updates.
 */
#include "ipu/support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ipu {
namespace {

// These cover empty input, a short string, a 56-byte string and a million bytes, which spans many
// internal blocks.
TEST(Sha256, KnownVectors) {
  // FIPS 180-2 example values.
  EXPECT_EQ(to_hex(Sha256().finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(Sha256().update("abc").finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(Sha256().update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq").finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(to_hex(Sha256().update(million).finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string data;
  // The values i*7 are cut down to char, which gives a varied byte pattern.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  Sha256 h;
  // The pieces are 1, 500 and 499 bytes long, which together make the whole 1000.
  h.update(std::string_view(data).substr(0, 1)).update(std::string_view(data).substr(1, 500));
  h.update(std::string_view(data).substr(501));
  const auto one = Sha256::digest({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  EXPECT_EQ(h.finish(), one);
}

TEST(Sha256, LittleEndianIntegers) {
  // These 14 bytes are the integers below laid out least significant byte first: 2 bytes, then 4,
  // then 8.
  const std::uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  Sha256 h;
  h.update_u16_le(0x1234).update_u32_le(0x12345678).update_u64_le(0x0102030405060708ull);
  EXPECT_EQ(h.finish(), Sha256::digest(bytes));
}

}  // namespace
}  // namespace ipu
