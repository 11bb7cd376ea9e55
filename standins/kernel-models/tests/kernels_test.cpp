// The kernel models on their own: names resolved as generated code calls
// them, FP8 decoding against the host encoder, and calls that do not fit a
// kernel refused with a message that names the kernel, never run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ipu/kernel_models/kernels.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/support/half.hpp"

namespace ipu::kernel_models {
namespace {

// Checks decoding two ways: listed bytes must decode to the values beside them, and each of the
// other 255 bytes must come back unchanged through decode and then the host encoder, so the two
// agree on every byte but 0x80.
TEST(KernelsTest, Fp8DecodingInvertsTheHostEncoder) {
  const std::pair<std::uint8_t, float> known[] = {{0x00, 0.0f},    {0x01, 0x1p-10f}, {0x08, 0x1p-7f}, {0x40, 1.0f},
                                                  {0x42, 1.25f},   {0x5F, 15.0f},    {0x7F, 240.0f},  {0xFF, -240.0f},
                                                  {0x87, -7 * 0x1p-10f}};
  for (const auto& [byte, value] : known) EXPECT_EQ(f143_to_f32(byte), value) << int{byte};
  // 0x80 decodes to NaN, so it is checked here on its own and skipped in the round trip below.
  EXPECT_TRUE(std::isnan(f143_to_f32(0x80)));
  for (unsigned b = 0; b < 256; ++b) {
    if (b == 0x80) continue;
    EXPECT_EQ(runtime::f32_to_f143(f143_to_f32(static_cast<std::uint8_t>(b))), b) << b;
  }
}

// One lookup per case; `shape` is the block shape passed with names that carry none in their
// suffixes.
struct NameCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  // Selects KernelConstants{72, 80, 96} instead of the default, zeroed constants.
  bool attention_constants;
  int inputs;  // -1: refused with `error`
  int arguments;
  const char* error;
};

// Names carry their block shape in suffixes; the cases show that a name without one needs an
// explicit shape, that attention kernels refuse zeroed build constants, and that 97 key rows are
// refused against 96 key block columns.
TEST(KernelsTest, NamesResolveAsGeneratedCodeCallsThem) {
  const NameCase cases[] = {
      {"gemm_f16_init_rows_12_inner_64_output_128", {}, false, 2, 0, ""},
      {"gemm_f8_accumulate_rows_12_inner_64_output_64", {}, false, 2, 1, ""},
      {"gemm_f16_f8w_init_small_rows", {12, 64, 64}, false, 2, 0, ""},
      {"gemm_f16_f8w_init_small_rows", {}, false, -1, 0, "kernel gemm_f16_f8w_init_small_rows needs its block shape"},
      {"gemm_f32_init_rows_12_inner_64_output_64", {}, false, -1, 0,
       "unknown kernel gemm_f32_init_rows_12_inner_64_output_64"},
      {"gemm_f16_init_rows_12_inner_64", {}, false, -1, 0, "unknown kernel gemm_f16_init_rows_12_inner_64"},
      {"copy_u64", {}, false, 2, 3, ""},
      {"copy_u64_x", {}, false, -1, 0, "unknown kernel copy_u64_x"},
      {"add_layer_norm_affine_f16", {}, false, 3, 3, ""},
      {"attention_pack_key_f16", {}, true, 2, 5, ""},
      {"attention_qk_init_large_rows_q9_9_k91_92", {}, true, 2, 0, ""},
      {"attention_softmax_small_query_large_key_f16_q9_9_k91_92", {}, true, 2, 0, ""},
      {"attention_softmax_small_query_large_key_f16_q9_9_k91_92", {}, false, -1, 0,
       "kernel attention_softmax_small_query_large_key_f16_q9_9_k91_92 needs the attention build constants: head "
       "dimension 0, padded 0, key block columns 0"},
      {"attention_softmax_small_query_large_key_f16_q9_9_k91_97", {}, true, -1, 0,
       "kernel attention_softmax_small_query_large_key_f16_q9_9_k91_97 has 97 key rows, more than 96 key block "
       "columns"},
      {"attention_softmax_small_query_large_key_f16", {9, 91}, true, 2, 0, ""},
      {"attention_merge_large_query_final_block_f16_q12_13_k64_64", {}, true, 2, 0, ""},
      {"attention_merge_large_query_last_block_f16_q12_13_k64_64", {}, true, -1, 0,
       "unknown kernel attention_merge_large_query_last_block_f16_q12_13_k64_64"},
      {"attention_f32_to_f16_q1_1_k1_1", {}, true, 2, 1, ""},
      {"attention_f32_to_f16x", {}, true, -1, 0, "unknown kernel attention_f32_to_f16x"},
  };
  for (const NameCase& c : cases) {
    // Head dimension 72, padded to 80, with 96 key block columns, in the order the attention
    // refusal message lists them.
    const KernelConstants constants = c.attention_constants ? KernelConstants{72, 80, 96} : KernelConstants{};
    auto model = find_kernel(c.name, constants, c.shape);
    if (c.inputs < 0) {
      ASSERT_FALSE(model.has_value()) << c.name;
      // Every refusal carries the "kernel model: " prefix before the case's own text.
      EXPECT_EQ(model.error().to_string(), std::string("kernel model: ") + c.error);
      continue;
    }
    ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().to_string();
    EXPECT_EQ(model->inputs(), static_cast<unsigned>(c.inputs)) << c.name;
    EXPECT_EQ(model->arguments(), static_cast<unsigned>(c.arguments)) << c.name;
  }
}

// A whole tile's memory for calls that run one kernel.
struct Tile {
  // Declared before `memory` so the buffer exists when the view is built; results are then read
  // straight from `bytes` at address minus TileMemory::kBase.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(TileMemory::kSize, 0);
  TileMemory memory{bytes};
};

TEST(KernelsTest, BothFp8QuantisationsUseTheSameActivationScale) {
  // One 8 x 32 A16 block quantised whole (scale byte) and through the
  // reblocking form (six-bit field) into A32: the same bytes for every scale
  // the planner lets through, and the host encoder's bytes of x * 2^-scale.
  constexpr std::uint32_t kSource = 0x88000, kWhole = 0x89000, kReblocked = 0x8A000;
  Tile tile;
  std::vector<float> values(8 * 32);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = f16_to_f32(f32_to_f16(std::ldexp(static_cast<float>(i % 13) - 6.0f, static_cast<int>(i % 11) - 5)));
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 32; ++c) {
      const std::uint16_t h = f32_to_f16(values[r * 32 + c]);
      // Writes the A16 layout: 16-column panels, each row-major; r = 2, c = 20 lands at element (1
      // * 8 + 2) * 16 + 4 = 164, byte 328.
      std::memcpy(tile.bytes.data() + (kSource - TileMemory::kBase) + 2 * ((c / 16 * 8 + r) * 16 + c % 16), &h, 2);
    }
  for (const int scale : {-32, -7, -1, 0, 5, 31}) {
    SCOPED_TRACE(scale);
    // The whole form takes the scale's low 8 bits and the reblocking form its low 6 bits, shifted
    // up by 10; -7 gives byte 0xF9 and field 57.
    const auto byte = static_cast<std::uint32_t>(scale) & 0xFF, field = static_cast<std::uint32_t>(scale) & 63;
    ASSERT_TRUE(run_kernel("quantize_a16_to_a32_f143", {}, tile.memory, kWhole, {{kSource, kSource, 8, 32, byte}}));
    ASSERT_TRUE(run_kernel("quantize_reblock_a16_to_a32_f143", {}, tile.memory, kReblocked,
                           {{kSource, kSource, 8 | 8 << 10, 0, 8 | field << 10 | 1 << 16}}));
    const std::uint8_t* whole = tile.bytes.data() + (kWhole - TileMemory::kBase);
    const std::uint8_t* reblocked = tile.bytes.data() + (kReblocked - TileMemory::kBase);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The expected byte is the host encoder's on x * 2^-scale, so a positive scale shrinks
      // values before quantisation.
      ASSERT_EQ(whole[i], runtime::f32_to_f143(values[i] * std::ldexp(1.0f, -scale))) << i;
      ASSERT_EQ(reblocked[i], whole[i]) << i;
    }
  }
}

// Each bad call must be refused with its message, not run.
TEST(KernelsTest, CallsThatDoNotFitTheKernelAreRefused) {
  struct Case {
    const char* kernel;
    std::uint32_t output;
    std::vector<std::uint32_t> operands;
    const char* error;
  };
  // add_f16 with 10 words over 6 workers needs 10 / 6 = 1 and 10 % 6 = 4, as add_command derives,
  // so 1 and 5 are refused; the copy_u64 cases cross the top of tile memory (0xe7ff8 plus 16
  // bytes) and fall below its base.
  const Case cases[] = {
      {"add_f16", 0x88000, {0x89000, 0x8A000, 10, 1, 5},
       "kernel add_f16 argument words 10, 1, 5 do not split 10 words over 6 workers"},
      {"copy_u64", 0xE7FF8, {0x88000, 0x88000, 2, 0, 2},
       "kernel copy_u64 reads or writes 0xe7ff8..0xe8008, outside tile memory 0x4c000..0xe8000"},
      {"copy_u64", 0x4B000, {0x88000, 0x88000, 1, 0, 1},
       "kernel copy_u64 reads or writes 0x4b000..0x4b008, outside tile memory 0x4c000..0xe8000"},
      {"gelu_f16_c16_to_a16", 0x88000, {0x89000, 0x89000}, "kernel gelu_f16_c16_to_a16 needs 2 input and 3 argument "
                                                             "registers, got 2"},
      {"reblock_f16_a16_to_a16", 0x88000, {0x89000, 0x89000, 12 | 12 << 10, 10 << 10, 4 | 1 << 16},
       "kernel reblock_f16_a16_to_a16 arguments 0x300c, 0x2800, 0x10004 do not describe 4 rows of a 12-row source "
       "panel into a 12-row target panel"},
      {"gemm_f8_init_rows_12_inner_64_output_64", 0x80000, {0x89000, 0x8A000, 64},
       "kernel gemm_f8_init_rows_12_inner_64_output_64 product scale 64 is not a six-bit field"},
  };
  for (const Case& c : cases) {
    // A fresh zeroed tile per case, so no case sees another's writes.
    Tile tile;
    auto ran = run_kernel(c.kernel, {}, tile.memory, c.output, c.operands);
    ASSERT_FALSE(ran.has_value()) << c.kernel;
    EXPECT_EQ(ran.error().to_string(), std::string("kernel model: ") + c.error);
  }
}

}  // namespace
}  // namespace ipu::kernel_models
