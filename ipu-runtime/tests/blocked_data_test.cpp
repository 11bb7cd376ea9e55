/*
 * Tests the blocked-data encoders. It covers the element order of each block kind, the
 * storage-order walker that must match it, and the F143 8-bit encoding with its per-block scale.
 * It also covers FP16 packing in blocked matrices, the byte slices of a block binding, and process
 * termination on broken preconditions. The F143 encoder is checked four ways: against a table of
 * documented cases, by a round trip over all 256 codes, by rounding at midpoints between
 * neighbouring codes, and against the scalar reference encoder over a sweep of float bit patterns.
 */
#include "ipu/runtime/blocked_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "host_test_util.hpp"
#include "ipu/exchange/topology.hpp"
#include "test_values.hpp"

namespace ipu::runtime {

// Lets gtest print coordinates in failure messages; it sits in the type's namespace so
// argument-dependent lookup finds it.
void PrintTo(const BlockCoordinate& c, std::ostream* os) { *os << "(" << c.row << ", " << c.column << ")"; }

namespace {

using testing::decode_f143;
using testing::kInf;
using testing::kNaN;

// The encoding rule written out step by step with the C library, to compare
// the bit-level encoder against on many values.
std::uint8_t reference_f143(float v) {
  // Any NaN, of either sign, encodes to 0x80, and both zeros encode to 0x00.
  if (std::isnan(v)) return 0x80;
  if (v == 0.0f) return 0x00;
  const std::uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
  const float a = std::fabs(v);
  // Infinities and magnitudes of 240 or more saturate to the sign with 0x7F.
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;
  // Below 2^-7, magnitudes count in steps of 2^-10 using nearbyint's default ties-to-even, capped
  // at 8. A count of zero returns 0x00 without the sign. For example, 1.5 * 2^-10 gives 1.5, which
  // rounds to 2, giving 0x02.
  if (a < 0.0078125f) {
    const float n = std::clamp(std::nearbyint(a * 1024.0f), 0.0f, 255.0f);
    if (n == 0.0f) return 0x00;
    return static_cast<std::uint8_t>(sign | std::min(static_cast<int>(n), 8));
  }
  int e = 0;
  const float f = std::frexp(a, &e) * 2.0f;  // 1 <= f < 2
  // frexp yields a fraction in [0.5, 1), so doubling it and lowering the exponent normalises to
  // [1, 2).
  e -= 1;
  // Rounds to three fraction bits. For 1.0625, 0.5 ties to 0, giving 0x40; for 1.1875, 1.5 ties to
  // 2, giving 0x42. A result of 8 carries into the exponent.
  int d = static_cast<int>(std::nearbyint((f - 1.0f) * 8.0f));
  int biased = e + 8;
  if (d == 8) {
    ++biased;
    d = 0;
  }
  // A carry past the largest exponent saturates like the magnitude test above.
  if (biased > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | (biased << 3) | d);
}

// Passes 999 columns throughout, so these expected positions must not depend on the column count.
TEST(BlockCoordinates, DocumentedPositions) {
  struct Case {
    std::uint8_t kind;
    std::uint16_t rows, index;
    BlockCoordinate expected;
  } cases[] = {
      {4, 32, 16, {0, 1}},  {4, 32, 32, {0, 8}}, {4, 32, 256, {16, 0}}, {4, 32, 512, {0, 16}},
      {1, 2, 16, {1, 0}},   {7, 2, 2, {0, 8}},   {6, 2, 2, {0, 8}},     {0, 3, 24, {0, 8}},
      {2, 1, 31, {0, 31}},  {3, 8, 8, {0, 1}},   {5, 64, 32, {0, 1}},
      {5, 64, 512, {32, 0}} /* the second group runs down the rows */, {5, 64, 1024, {0, 16}},
  };
  // Each case checks that the given kind, row count and index map to the listed coordinate.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " rows " << c.rows << " index " << c.index);
    EXPECT_EQ(block_coordinates(c.kind, c.rows, 999, c.index), c.expected);
  }
  // The column permutation of a 16-column panel.
  const std::uint16_t expected[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint16_t c = 0; c < 16; ++c) EXPECT_EQ(permuted_column(c), expected[c]);
}

// For each shape the walk must visit rows * columns positions. Each step must equal
// block_coordinates for that index, lie in range, and be distinct, which together make the walk a
// permutation.
TEST(BlockCoordinates, EncodersWalkTheSameOrderAndCoverEveryElement) {
  struct Shape {
    std::uint8_t kind;
    std::uint16_t rows, columns;
  } shapes[] = {{0, 3, 16},  {0, 5, 24},   {1, 2, 32},  {1, 7, 16},  {2, 3, 64},  {3, 16, 32}, {3, 8, 16},
                {4, 32, 32}, {4, 48, 16},  {5, 64, 32}, {5, 32, 48}, {6, 2, 32},  {7, 5, 48},  {7, 729, 16}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(s.kind) << " " << s.rows << " x " << s.columns);
    std::vector<BlockCoordinate> walked;
    detail::for_each_in_storage_order(s.kind, s.rows, s.columns,
                                      [&](std::uint16_t r, std::uint16_t c) { walked.push_back({r, c}); });
    ASSERT_EQ(walked.size(), std::size_t{s.rows} * s.columns);
    std::set<std::pair<int, int>> seen;
    for (std::size_t i = 0; i < walked.size(); ++i) {
      // The index is cast to 16 bits; the largest shape has 729 * 16 = 11664 elements, which fits.
      ASSERT_EQ(walked[i], block_coordinates(s.kind, s.rows, s.columns, static_cast<std::uint16_t>(i))) << i;
      ASSERT_LT(walked[i].row, s.rows);
      ASSERT_LT(walked[i].column, s.columns);
      seen.insert({walked[i].row, walked[i].column});
    }
    EXPECT_EQ(seen.size(), walked.size());
  }
}

TEST(F143, DocumentedEncodings) {
  struct Case {
    float value;
    std::uint8_t byte;
  } cases[] = {
      {240.0f, 0x7F},       {1000.0f, 0x7F},      {kInf, 0x7F},          {-kInf, 0xFF},
      {-240.0f, 0xFF},      {kNaN, 0x80},         {-kNaN, 0x80},         {-0.0f, 0x00},
      {0.0f, 0x00},         {0x1p-7f, 0x08},      {0x1p-10f, 0x01},      {0.5f * 0x1p-10f, 0x00},
      {1.5f * 0x1p-10f, 0x02}, {1.0f, 0x40},      {1.0625f, 0x40},       {1.1875f, 0x42},
      {232.0f, 0x7E},       {-0x1p-12f, 0x00},    {-0x1p-10f, 0x81},     {7.5f * 0x1p-10f, 0x08},
      {std::numeric_limits<float>::denorm_min(), 0x00}, {239.9f, 0x7F}, {480.0f * 0x1p-5f, 0x5F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(f32_to_f143(c.value), c.byte);
  }
}

// All 256 codes, including those with the sign bit set, must survive decoding and re-encoding
// unchanged.
TEST(F143, EveryByteDecodesAndEncodesToItself) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(f32_to_f143(decode_f143(static_cast<std::uint8_t>(b))), b) << b;
  }
}

TEST(F143, MidpointsRoundToEvenAndNeighboursRoundToTheNearest) {
  // Non-negative codes in ascending order of value: 0x00..0x7F.
  for (int code = 0; code < 0x7F; ++code) {
    const float a = decode_f143(static_cast<std::uint8_t>(code));
    const float b = decode_f143(static_cast<std::uint8_t>(code + 1));
    ASSERT_LT(a, b);
    const float mid = (a + b) / 2.0f;  // exact: both are short binary fractions
    // At an exact midpoint the even code wins.
    const int even = code % 2 == 0 ? code : code + 1;
    SCOPED_TRACE(::testing::Message() << "between " << a << " and " << b);
    EXPECT_EQ(f32_to_f143(mid), even);
    EXPECT_EQ(f32_to_f143(std::nextafter(mid, a)), code);
    EXPECT_EQ(f32_to_f143(std::nextafter(mid, b)), code + 1);
    // Negative values mirror, except that nothing becomes a negative zero.
    EXPECT_EQ(f32_to_f143(-std::nextafter(mid, b)), 0x80 | (code + 1));
    // A negative value that rounds toward code 0 must give 0x00, not a signed zero code.
    EXPECT_EQ(f32_to_f143(-std::nextafter(mid, a)), code == 0 ? 0x00 : 0x80 | code);
  }
  // The float just above 240 saturates.
  EXPECT_EQ(f32_to_f143(std::nextafter(240.0f, kInf)), 0x7F);
}

TEST(F143, BitLevelEncoderFollowsTheRuleOverASweepOfFloats) {
  // Every 9973rd bit pattern (about 430,000 floats of every class).
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 9973) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    ASSERT_EQ(f32_to_f143(v), reference_f143(v)) << std::hex << bits;
  }
}

// The cases expect empty, all-zero and all-non-finite inputs to give 0, and a negative magnitude
// to count like a positive one (-480 and 241 both give 1). The extreme cases expect -32 and 31 as
// the limits.
TEST(F143, BlockScales) {
  struct Case {
    std::vector<float> values;
    std::int8_t scale;
  } cases[] = {
      {{0.0f, 0.0f}, 0},      {{240.0f}, 0},        {{241.0f}, 1},          {{1.0f}, -7},
      {{kNaN, kInf, 3.0f}, -6}, {{1e-30f}, -32},     {{}, 0},                {{kNaN, -kInf}, 0},
      {{-480.0f, 2.0f}, 1},   {{3e38f}, 31},        {{std::numeric_limits<float>::denorm_min()}, -32},
      {{1e-40f, -1e-42f}, -32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.values.size() << " values, first " << (c.values.empty() ? 0 : c.values[0]));
    EXPECT_EQ(f143_scale(c.values), c.scale);
  }
}

TEST(BlockedMatrix, F16BytesFollowTheStorageOrder) {
  // Two C16 blocks of 2 x 16 side by side in a 2 x 32 matrix; the value
  // names its position.
  const BlockPlacement blocks[] = {
      {.tensor = 1, .rows = 2, .column_start = 0, .columns = 16},
      {.tensor = 1, .rows = 2, .column_start = 16, .columns = 16},
  };
  // Two blocks of 2 rows x 16 columns at 2 bytes each come to 128 bytes.
  const auto bytes = blocked_matrix_f16(blocks, 7, [](std::uint16_t r, std::uint16_t c) { return r * 100.0f + c; });
  ASSERT_EQ(bytes.size(), 2u * 2 * 16 * 2);
  // Reads element i as little-endian binary16, low byte first.
  auto at = [&](std::size_t i) { return f16_to_f32(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8))); };
  EXPECT_EQ(at(0), 0.0f);
  EXPECT_EQ(at(2), 8.0f);    // storage column 2 holds logical column 8
  EXPECT_EQ(at(16), 100.0f);  // second row
  EXPECT_EQ(at(32), 16.0f);   // second block starts at column 16
  EXPECT_EQ(at(34), 24.0f);

  // The documented FP16 values: 65520 overflows, 1 + 2^-11 ties to even.
  const BlockPlacement one[] = {{.rows = 1, .columns = 16}};
  const auto special = blocked_matrix_f16(one, 1, [](std::uint16_t, std::uint16_t c) {
    return c == 0 ? 65520.0f : c == 1 ? 1.0f + 0x1p-11f : -0.0f;
  });
  // Each element is two little-endian bytes, so element k sits at bytes 2k and 2k+1.
  EXPECT_EQ(special[0] | (special[1] << 8), 0x7C00);
  EXPECT_EQ(special[2] | (special[3] << 8), 0x3C00);
  EXPECT_EQ(special[4] | (special[5] << 8), 0x8000);
}

TEST(BlockedMatrix, F16ElementsFollowTheBinary16Rules) {
  // One kind-1 block of 1 x 16: storage index i is column i.
  struct Case {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {65520.0f, 0x7C00},                               // overflow: infinity
      {-65520.0f, 0xFC00},                              // with the sign
      {65519.0f, 0x7BFF},                               // just below the overflow point
      {1.0f + 0x1p-11f, 0x3C00},                        // tie to even
      {1.0f + 3 * 0x1p-11f, 0x3C02},                    // tie to even, upwards
      {kInf, 0x7C00},                                   // infinity stays infinity
      {-kInf, 0xFC00},
      {std::bit_cast<float>(0x7FC02000u), 0x7E01},      // NaN: quiet, top ten mantissa bits kept
      {std::bit_cast<float>(0xFF802000u), 0xFE01},      // signalling NaN becomes quiet
      {0x1p-24f, 0x0001},                               // smallest subnormal
      {0x1p-25f, 0x0000},                               // half of it: tie to even, zero
      {3 * 0x1p-25f, 0x0002},                           // one and a half: tie to even, two
      {-0.0f, 0x8000},
      {0x1p-14f, 0x0400},                               // smallest normal
  };
  // The 14 cases fill the first 14 of the block's 16 columns; the rest are encoded from 0.0f.
  constexpr std::size_t n = sizeof cases / sizeof cases[0];
  const BlockPlacement block[] = {{.rows = 1, .columns = 16}};
  const auto bytes = blocked_matrix_f16(block, 1, [&](std::uint16_t, std::uint16_t c) {
    return c < n ? cases[c].value : 0.0f;
  });
  ASSERT_EQ(bytes.size(), 32u);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(::testing::Message() << "value " << cases[i].value);
    EXPECT_EQ(bytes[2 * i] | (bytes[2 * i + 1] << 8), cases[i].bits);  // little-endian
  }
}

// Two 16 x 16 blocks, each at one byte per element, so the second block starts at byte 256.
TEST(BlockedMatrix, F8BlocksUseTheirOwnScale) {
  const BlockPlacement blocks[] = {
      {.rows = 16, .column_start = 0, .columns = 16},
      {.rows = 16, .column_start = 16, .columns = 16},
  };
  const std::int8_t scales[] = {0, 5};
  const auto bytes = blocked_matrix_f8_f143_by_block(blocks, 4, scales, [](std::uint16_t r, std::uint16_t c) {
    return (r == 0 && (c == 0 || c == 16)) ? 480.0f : 1.0f;
  });
  ASSERT_EQ(bytes.size(), 2u * 16 * 16);
  EXPECT_EQ(bytes[0], 0x7F);        // 480 saturates without a scale
  EXPECT_EQ(bytes[1], 0x40);        // 1.0
  EXPECT_EQ(bytes[256], 0x5F);      // 480 * 2^-5 = 15
  EXPECT_EQ(bytes[257], 0x18);      // 1.0 * 2^-5: exponent 3, mantissa 0
}

// Two 16 x 64 FP16 blocks of 2048 bytes each must map to slices that start at host offsets 0 and
// 2048, on the tiles and addresses the placements name.
TEST(BlockBinding, SlicesCoverTheEncodedBytesBackToBack) {
  const auto topology = exchange::Topology::c600();
  const BlockPlacement blocks[] = {
      {.tensor = 3, .address = 0x88000, .tile = 0, .rows = 16, .column_start = 0, .columns = 64},
      {.tensor = 3, .address = 0x90040, .tile = 1471, .rows = 16, .column_start = 64, .columns = 64},
  };
  const auto binding = block_binding_typed("patch_weight", 16, 128, blocks, "f16", 2);
  EXPECT_EQ(binding.name, "patch_weight");
  EXPECT_EQ(binding.element_type, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{16, 128}));
  ASSERT_EQ(binding.slices.size(), 2u);
  EXPECT_EQ(binding.slices[0], (package::BindingSlice{0, 2048, topology[0], 0x88000}));
  EXPECT_EQ(binding.slices[1], (package::BindingSlice{2048, 2048, topology[1471], 0x90040}));
  const auto bytes = blocked_matrix_f16(blocks, 4, [](std::uint16_t, std::uint16_t) { return 1.0f; });
  // The last slice must end exactly where the encoded bytes end.
  EXPECT_EQ(bytes.size(), binding.slices[1].host_offset + binding.slices[1].length);

  // With one-byte elements the same blocks give 1024-byte slices.
  const auto fp8 = block_binding_typed("w", 16, 128, blocks, "f8-f143-block-scaled", 1);
  EXPECT_EQ(fp8.slices[1], (package::BindingSlice{1024, 1024, topology[1471], 0x90040}));
}

using BlockedDataDeathTest = ::testing::Test;

// Each call must end the process with a message containing the given text. The cases are an empty
// scale list, the group heights 5, 2 and 8, and a block on tile 1472.
TEST(BlockedDataDeathTest, BrokenPreconditionsStopTheProcess) {
  const BlockPlacement blocks[] = {{.rows = 16, .columns = 16}};
  auto zero = [](std::uint16_t, std::uint16_t) { return 0.0f; };
  EXPECT_DEATH((void)blocked_matrix_f8_f143_by_block(blocks, 4, std::span<const std::int8_t>{}, zero),
               "scale count");
  EXPECT_DEATH((void)blocked_matrix_f16(blocks, 5, zero), "group height");
  EXPECT_DEATH((void)blocked_matrix_f16(blocks, 2, zero), "panel width");
  EXPECT_DEATH((void)blocked_matrix_f16(blocks, 8, zero), "kind");
  EXPECT_DEATH((void)block_coordinates(4, 8, 16, 0), "group height");
  const BlockPlacement off_chip[] = {{.tile = 1472, .rows = 16, .columns = 16}};
  EXPECT_DEATH((void)block_binding_typed("x", 16, 16, off_chip, "f16", 2), "C600");
}

}  // namespace
}  // namespace ipu::runtime
