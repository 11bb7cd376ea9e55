#include "ipu/runtime/gemm_blocking.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ipu::runtime {
namespace {

using compiler::GemmDataType;
using compiler::GemmKind;

constexpr GemmDataType kF16 = GemmDataType::f16();
constexpr GemmDataType kF8{GemmKind::F8, 0, 0};
constexpr GemmDataType kF32 = GemmDataType::f32();

TEST(GemmOutputBlockColumnsTest, ChoosesOrRejectsWidths) {
  struct Case {
    const char* what;
    std::uint16_t rows, row_block, inner_block, columns, tiles;
    GemmDataType type;
    std::uint16_t requested;
    std::uint16_t width;  // 0: an error
    const char* error;
  };
  const Case cases[] = {
      {"64 not well occupied, 32 fills one wave", 24, 12, 64, 128, 8, kF16, 0, 32, nullptr},
      {"128 halves the waves of a well-occupied 64", 24, 12, 64, 256, 4, kF16, 0, 128, nullptr},
      {"128 would win but its weight block exceeds a transfer", 24, 12, 80, 256, 4, kF16, 0, 64, nullptr},
      {"one-byte weights let 128 fit with inner block 128", 24, 12, 128, 256, 4, kF8, 0, 128, nullptr},
      {"a small product keeps 64", 729, 61, 64, 1152, 1472, kF16, 0, 64, nullptr},
      // 64's weight block (160 x 64 x 2 = 20,480 bytes) exceeds a transfer,
      // 32 is not well occupied: no width qualifies and the default stays.
      {"no acceptable width keeps 64 even when 64 fails", 729, 61, 160, 1152, 1472, kF16, 0, 64, nullptr},
      {"64 well occupied, 32 needs more waves, 128 too few blocks", 24, 12, 64, 256, 8, kF16, 0, 64, nullptr},
      {"inner 128 with two-byte weights keeps 64", 24, 12, 128, 256, 4, kF16, 0, 64, nullptr},
      {"requested 128 fits 16,384 bytes", 729, 61, 64, 1152, 1472, kF16, 128, 128, nullptr},
      {"requested 128 with inner 80 is 20,480 bytes", 729, 61, 80, 1152, 1472, kF16, 128, 0,
       "GEMM output block width 128 must be supported, divide 1152, and fit one weight transfer"},
      {"requested 96 is no block width", 729, 61, 64, 1152, 1472, kF16, 96, 0,
       "GEMM output block width 96 must be supported, divide 1152, and fit one weight transfer"},
      {"requested 64 does not divide 96", 24, 12, 64, 96, 8, kF16, 64, 0,
       "GEMM output block width 64 must be supported, divide 96, and fit one weight transfer"},
      {"requested 64 with four-byte weights of inner 128", 24, 12, 128, 128, 8, kF32, 64, 0,
       "GEMM output block width 64 must be supported, divide 128, and fit one weight transfer"},
      {"automatic needs multiples of 64", 24, 12, 64, 100, 8, kF16, 0, 0, "GEMM output columns 100 are not divisible by 64"},
      {"zero row block", 24, 0, 64, 128, 8, kF16, 0, 0,
       "GEMM output block width choice needs a non-zero row block and tile count"},
      {"zero tiles", 24, 12, 64, 128, 0, kF16, 0, 0,
       "GEMM output block width choice needs a non-zero row block and tile count"},
  };
  for (const Case& c : cases) {
    const auto width =
        choose_gemm_output_block_columns(c.rows, c.row_block, c.inner_block, c.columns, c.tiles, c.type, c.requested);
    if (c.width != 0) {
      ASSERT_TRUE(width.has_value()) << c.what << ": " << width.error().to_string();
      EXPECT_EQ(*width, c.width) << c.what;
    } else {
      ASSERT_FALSE(width.has_value()) << c.what;
      EXPECT_EQ(width.error().to_string(), c.error) << c.what;
      EXPECT_TRUE(width.error().is_message()) << c.what;
    }
  }
}

TEST(GemmOutputBlockColumnsTest, OccupancyRule) {
  EXPECT_TRUE(well_occupied(6, 8));    // 6 of 8 slots
  EXPECT_FALSE(well_occupied(5, 8));
  EXPECT_TRUE(well_occupied(12, 8));   // 12 of 16
  EXPECT_FALSE(well_occupied(11, 8));
  EXPECT_TRUE(well_occupied(1472, 1472));
  EXPECT_FALSE(well_occupied(1473, 1472));
}

TEST(A16ReblockStagingTest, Bounds) {
  struct Case {
    const char* what;
    std::uint16_t rows, source, target, block_columns, columns, tiles;
    std::uint32_t bytes;
  };
  const Case cases[] = {
      {"equal heights: one source per target", 729, 61, 61, 64, 4352, 1472, 7808},
      {"double target height: three sources", 729, 61, 122, 64, 4352, 1472, 23424},
      {"two images, 128-column blocks", 1458, 61, 122, 128, 4352, 1472, 46848},
      {"shorter target, two waves", 24, 12, 8, 32, 64, 4, 2560},
      {"no rows", 0, 12, 12, 64, 64, 4, 0},
      {"product above 32 bits saturates", 65535, 1, 65535, 16, 65535, 1, 0xFFFFFFFFu},
      {"zero tiles saturates", 24, 12, 12, 64, 64, 0, 0xFFFFFFFFu},
      {"zero source row block saturates", 24, 0, 12, 64, 64, 4, 0xFFFFFFFFu},
      {"zero block width saturates", 24, 12, 12, 0, 64, 4, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a16_reblock_staging_upper_bound(c.rows, c.source, c.target, c.block_columns, c.columns, c.tiles), c.bytes)
        << c.what;
  }
}

TEST(SharedGemmRowBlockTest, Choices) {
  struct Case {
    const char* what;
    std::uint16_t rows, tiles, up_inner, up_inner_block, up_columns, up_column_block;
    GemmDataType up_type;
    std::uint16_t down_inner, down_inner_block, down_columns;
    GemmDataType down_type;
    std::optional<std::uint16_t> height;
  };
  const Case cases[] = {
      // Heights 12 (joint cost 26) and 24 (joint cost 50): the lower wins.
      {"four tiles prefer two row blocks", 24, 4, 64, 64, 128, 64, kF16, 128, 64, 64, kF16, 12},
      // On one tile every block is a wave: 12 costs 52 + 28, 24 costs 50 + 26.
      {"one tile prefers one row block", 24, 1, 64, 64, 128, 64, kF16, 128, 64, 64, kF16, 24},
      // The down GEMM's left blocks of 336 columns allow at most 24 rows, so
      // only the two-block height 13 is shared.
      {"down candidates limit the counts", 25, 1, 64, 64, 128, 64, kF16, 128, 336, 64, kF16, 13},
      // FP8 down inputs allow 49-row blocks of 336 columns, so the down GEMM
      // has both block counts; but a 25-row block of 336 FP16 columns
      // exceeds one transfer (24 rows at most), so the cheaper one-block
      // height (joint cost 79 against 86) is not eligible.
      {"tallest FP16 block over one transfer", 25, 1, 64, 64, 128, 64, kF16, 128, 336, 64, kF8, 13},
      {"no rows to block", 11, 4, 64, 64, 128, 64, kF16, 128, 64, 64, kF16, std::nullopt},
      {"zero up output block width", 24, 4, 64, 64, 128, 0, kF16, 128, 64, 64, kF16, std::nullopt},
      {"zero down inner block", 24, 4, 64, 64, 128, 64, kF16, 128, 0, 64, kF16, std::nullopt},
      {"zero tiles", 24, 0, 64, 64, 128, 64, kF16, 128, 64, 64, kF16, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_shared_gemm_row_block(c.rows, c.tiles, c.up_inner, c.up_inner_block, c.up_columns,
                                           c.up_column_block, c.up_type, c.down_inner, c.down_inner_block,
                                           c.down_columns, c.down_type),
              c.height)
        << c.what;
  }
}

TEST(SharedGemmRowBlockTest, FullSizeMlpSharesAnEligibleHeight) {
  // Two so400m images with 128-column MLP-up blocks: the case where the
  // separate row blocks would need more than 32 KiB of reblock staging.
  const std::uint16_t rows = 1458, tiles = 1472, hidden = 1152, inner = 4352, width = 128;
  const auto h = choose_shared_gemm_row_block(rows, tiles, hidden, 64, inner, width, kF16, inner, width, hidden, kF16);
  ASSERT_TRUE(h.has_value());
  const unsigned count = (rows + *h - 1) / *h;
  const unsigned tallest = (rows + count - 1) / count;
  EXPECT_LE(tallest * width * 2, 16592u);
  EXPECT_GE(rows / count, 12u);
  // The shared height needs no staging beyond one block per piece.
  EXPECT_LE(a16_reblock_staging_upper_bound(rows, *h, *h, width, inner, tiles), 0x8000u);
}

}  // namespace
}  // namespace ipu::runtime
