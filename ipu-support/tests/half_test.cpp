#include "ipu/support/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#if !defined(__FLT16_MANT_DIG__)
#include <immintrin.h>
#endif

namespace ipu {
namespace {

bool is_nan_bits(std::uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

// Independent conversions: the compiler's own half type where it has one
// (GCC), else the processor's F16C instructions (clang 14 has no _Float16 on
// x86), both rounding to nearest, ties to even.
#if defined(__FLT16_MANT_DIG__)
float reference_f16_to_f32(std::uint16_t h) { return static_cast<float>(std::bit_cast<_Float16>(h)); }
std::uint16_t reference_f32_to_f16(float f) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(f)); }
#else
__attribute__((target("f16c"))) float reference_f16_to_f32(std::uint16_t h) { return _cvtsh_ss(h); }
__attribute__((target("f16c"))) std::uint16_t reference_f32_to_f16(float f) {
  return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}
#endif

TEST(Half, EveryHalfRoundTrips) {
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const auto h = static_cast<std::uint16_t>(i);
    const float f = f16_to_f32(h);
    const float reference = reference_f16_to_f32(h);
    if (is_nan_bits(h)) {
      EXPECT_TRUE(std::isnan(f)) << i;
      EXPECT_TRUE(is_nan_bits(f32_to_f16(f))) << i;
      EXPECT_EQ(f32_to_f16(f) & 0x8000u, h & 0x8000u) << i;
      continue;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(reference)) << i;
    EXPECT_EQ(f32_to_f16(f), h) << i;
  }
}

TEST(Half, RoundingCases) {
  struct Case {
    float in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {1.0f + 1.0f / 2048, 0x3C00},          // tie to even (down)
      {1.0f + 3.0f / 2048, 0x3C02},          // tie to even (up)
      {65504.0f, 0x7BFF},                    // largest finite
      {65519.0f, 0x7BFF},                    // below the rounding edge
      {65520.0f, 0x7C00},                    // ties up to infinity
      {1e10f, 0x7C00},
      {-1e10f, 0xFC00},
      {std::ldexp(1.0f, -24), 0x0001},       // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},       // half of it: tie to even, zero
      {std::ldexp(1.5f, -25), 0x0001},       // above the tie
      {std::ldexp(3.0f, -25), 0x0002},       // 1.5 ulp ties to even 2
      {std::ldexp(1023.5f, -24), 0x0400},    // subnormal carries into the smallest normal
      {-0.0f, 0x8000},
      {INFINITY, 0x7C00},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.in), c.out) << c.in;
}

TEST(Half, AgreesWithCompilerOnRandomFloats) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::uint32_t> bits;
  // Half the sample anywhere, half with exponents around the half range
  // (subnormal to overflow), where rounding decisions happen.
  std::uniform_int_distribution<std::uint32_t> exponent(100, 145);
  for (int i = 0; i < 4'000'000; ++i) {
    std::uint32_t b = bits(rng);
    if (i % 2 == 1) b = (b & 0x807FFFFFu) | (exponent(rng) << 23);
    const float f = std::bit_cast<float>(b);
    const std::uint16_t reference = reference_f32_to_f16(f);
    const std::uint16_t ours = f32_to_f16(f);
    if (std::isnan(f)) {
      EXPECT_TRUE(is_nan_bits(ours)) << b;
    } else {
      ASSERT_EQ(ours, reference) << "float bits " << b;
    }
  }
}

TEST(Half, BulkConversionMatchesScalar) {
  // Random bit patterns (NaNs included) and an odd length, so both the
  // vector body and the scalar tail are exercised.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<float> in(100'003);
  for (auto& v : in) v = std::bit_cast<float>(bits(rng));
  std::vector<std::uint16_t> out(in.size());
  f32_to_f16(in, out);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], f32_to_f16(in[i])) << i;

  std::vector<std::uint16_t> halves(65536 + 5);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> back(halves.size());
  f16_to_f32(halves, back);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(f16_to_f32(halves[i]))) << i;
  }
}

}  // namespace
}  // namespace ipu
