// Bit-level binary16 conversion. Written by hand because no Debian-packaged
// library offers a small, exact, portable converter; the tests check it
// exhaustively and against the compiler's own _Float16 (or the processor's F16C
// conversions where the compiler has none).
#include "ipu/support/half.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cassert>

namespace ipu {

std::uint16_t f32_to_f16(float value) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;

  if (exp == 0xFF) {
    if (mant == 0) return sign | 0x7C00u;  // infinity
    // NaN: keep the top payload bits, force quiet.
    return static_cast<std::uint16_t>(sign | 0x7E00u | (mant >> 13));
  }
  const int e = static_cast<int>(exp) - 127 + 15;  // rebiased exponent
  if (e >= 0x1F) return sign | 0x7C00u;            // overflow to infinity
  if (e <= 0) {
    // Subnormal or zero in half. The value is mant' * 2^(e-1-10) with the
    // implicit bit restored; shift right with round to nearest even.
    if (e < -10) return sign;  // below half the smallest subnormal: rounds to zero
    mant |= 0x800000u;
    const unsigned shift = static_cast<unsigned>(14 - e);  // 13 + (1 - e)
    std::uint32_t half_mant = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half_mant & 1u))) ++half_mant;
    return static_cast<std::uint16_t>(sign | half_mant);  // a carry lands in the exponent: correct
  }
  std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // may carry into infinity: correct
  return static_cast<std::uint16_t>(sign | h);
}

float f16_to_f32(std::uint16_t bits) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1Fu;
  std::uint32_t mant = bits & 0x3FFu;
  std::uint32_t out;
  if (exp == 0x1F) {
    // Infinity, or NaN made quiet with its payload kept.
    out = sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x400000u : 0u);
  } else if (exp != 0) {
    out = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  } else if (mant == 0) {
    out = sign;
  } else {
    // Subnormal half: normalise.
    int e = -14;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    mant &= 0x3FFu;
    out = sign | (static_cast<std::uint32_t>(e + 127) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(out);
}

namespace {

// The F16C instructions convert eight values at a time with the same rounding
// (nearest, ties to even) and the same NaN rule (quiet, sign and top payload
// bits kept) as the scalar code; the tests check the two agree bit for bit.
__attribute__((target("avx,f16c"))) void f32_to_f16_f16c(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = f32_to_f16(in[i]);
}

__attribute__((target("avx,f16c"))) void f16_to_f32_f16c(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  }
  for (; i < n; ++i) out[i] = f16_to_f32(in[i]);
}

// AVX and F16C from CPUID leaf 1, and the operating system saving the AVX
// registers (OSXSAVE with XCR0 bits 1 and 2). Read through cpuid.h because
// not every compiler knows "f16c" as a __builtin_cpu_supports feature.
bool detect_f16c() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  const bool f16c = (ecx & (1u << 29)) != 0;
  if (!osxsave || !avx || !f16c) return false;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  return (xcr0_lo & 0x6u) == 0x6u;
}

bool has_f16c() noexcept {
  static const bool supported = detect_f16c();
  return supported;
}

}  // namespace

void f32_to_f16(std::span<const float> in, std::span<std::uint16_t> out) noexcept {
  assert(in.size() == out.size());
  if (has_f16c()) return f32_to_f16_f16c(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f32_to_f16(in[i]);
}

void f16_to_f32(std::span<const std::uint16_t> in, std::span<float> out) noexcept {
  assert(in.size() == out.size());
  if (has_f16c()) return f16_to_f32_f16c(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f16_to_f32(in[i]);
}

}  // namespace ipu
