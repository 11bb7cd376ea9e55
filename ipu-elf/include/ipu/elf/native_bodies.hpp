// Native bodies of the stand-in device code.
//
// With the stand-in toolchain every global routine, kernel and codelet of the
// device sources is a placeholder whose work a model outside the tile code
// performs (the simulated device runs it by family). Such a body is:
//
//   word 0        marker: 0x5A7E0100 | n (n = 1..255 descriptor words)
//   words 1..n    descriptor: the family code, the family's constants in the
//                 order listed below (as plain numbers, or link-time
//                 addresses for the codelet wrapper), then the body's final
//                 symbol name, NUL-terminated and zero-padded to whole words
//   word n + 1    the exit: `br` through the family's link register (10 for
//                 kernels, codelets and cycle samples, 9 for the other
//                 routines, 7 for the worker barrier); the entry instead
//                 branches through register 1 into the generated program, and
//                 the completion routine never leaves (a branch to itself)
//
// The entry `quarn_static_start` is the one body that does not open with its
// marker: eight setzi words (registers 1 to 8, the per-tile values packaging
// patches) come first. No generated control word and no exchange word has the
// top byte 0x5A, so a marker never meets generated code.
//
// The device sources write the family codes and constants as numbers (they
// include nothing); this header is the one list that the stand-in toolchain,
// the tests and the simulated device share. device/KERNELS.md documents the
// same table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ipu::elf::native {

inline constexpr std::uint32_t kMarker = 0x5A7E0100;
inline constexpr std::uint32_t kMarkerMask = 0xFFFFFF00;

constexpr bool is_marker(std::uint32_t word) noexcept { return (word & kMarkerMask) == kMarker; }
constexpr std::uint32_t marker_word(std::uint8_t descriptor_words) noexcept { return kMarker | descriptor_words; }
constexpr std::uint32_t descriptor_words(std::uint32_t marker) noexcept { return marker & 0xFFu; }

enum class Family : std::uint32_t {
  // Static runtime and worker support.
  StaticStart = 0x01,
  StaticWorkerBarrier = 0x02,
  StaticComplete = 0x03,
  StaticHostRun = 0x04,
  StaticRepeatCall = 0x05,
  StaticSampleCycle = 0x06,
  StaticSampleCycleNext = 0x07,
  StaticTemplatePatch = 0x08,
  StaticExchangeComputeRun = 0x09,
  WorkerRunCodelets = 0x0A,
  // First word of the stand-in SDK's tile bootloader segment.
  Bootloader = 0x0B,
  // Kernels called by generated code.
  AddF16 = 0x20,
  AddBiasF16C16 = 0x21,
  RelayoutF16C16ToA16 = 0x22,
  ReblockF16 = 0x23,
  CopyU64 = 0x24,
  GeluF16C16ToA16 = 0x25,
  Gemm = 0x26,
  CodeletWrapper = 0x27,
  AttentionF32ToF16 = 0x28,
  // Codelets, reached through a wrapper and the worker support routine.
  LayerNormCodelet = 0x40,
  AttentionPackCodelet = 0x41,
  AttentionUnpackCodelet = 0x42,
  ExpandF8Codelet = 0x43,
  QuantizeCodelet = 0x44,
  AttentionSoftmaxCodelet = 0x45,
  AttentionMergeCodelet = 0x46,
};

// How a body ends after its descriptor.
enum class Exit : std::uint8_t {
  Return,   // br through `link_register`
  Program,  // br through register 1 into the generated program (the entry)
  Halt,     // never leaves: the tile has finished (or, for the bootloader, no exit word)
};

inline constexpr std::size_t kMaxConstants = 9;

struct FamilyInfo {
  Family family;
  std::string_view name;
  std::array<std::string_view, kMaxConstants> constants;  // in descriptor order
  std::uint8_t constant_count;
  Exit exit;
  std::uint8_t link_register;  // the exit's register; 0 for Halt
};

// Values of the enumerated constants.
namespace value {
// Gemm `accumulate`.
inline constexpr std::uint32_t kInit = 0, kAccumulate = 1;
// Gemm `element_kind`.
inline constexpr std::uint32_t kFp16 = 0, kFp16WithFp8Weights = 1, kNativeFp8 = 2;
// ReblockF16 `source_layout`.
inline constexpr std::uint32_t kA16 = 0, kC16 = 1;
// LayerNormCodelet `residual`: plain, or the residual add fused in front.
inline constexpr std::uint32_t kPlain = 0, kFusedAdd = 1;
// QuantizeCodelet `reblock`.
inline constexpr std::uint32_t kNoReblock = 0, kReblock = 1;
// AttentionPackCodelet `operand`.
inline constexpr std::uint32_t kQuery = 0, kKey = 1, kValue = 2;
// Attention `query_class` and `key_class`: which of the variant's two counts.
inline constexpr std::uint32_t kSmall = 0, kLarge = 1;
// AttentionMergeCodelet `block_position`.
inline constexpr std::uint32_t kSingle = 0, kInitial = 1, kMiddle = 2, kFinal = 3;
}  // namespace value

namespace detail {
constexpr FamilyInfo family(Family f, std::string_view name, std::initializer_list<std::string_view> constants,
                            Exit exit, std::uint8_t link) {
  FamilyInfo info{f, name, {}, static_cast<std::uint8_t>(constants.size()), exit, link};
  std::size_t i = 0;
  for (auto c : constants) info.constants[i++] = c;
  return info;
}
}  // namespace detail

inline constexpr std::array kFamilies = {
    detail::family(Family::StaticStart, "static_start", {}, Exit::Program, 1),
    detail::family(Family::StaticWorkerBarrier, "static_worker_barrier", {}, Exit::Return, 7),
    detail::family(Family::StaticComplete, "static_complete", {}, Exit::Halt, 0),
    detail::family(Family::StaticHostRun, "static_host_run", {}, Exit::Return, 9),
    detail::family(Family::StaticRepeatCall, "static_repeat_call", {}, Exit::Return, 9),
    detail::family(Family::StaticSampleCycle, "static_sample_cycle", {}, Exit::Return, 10),
    detail::family(Family::StaticSampleCycleNext, "static_sample_cycle_next", {}, Exit::Return, 10),
    detail::family(Family::StaticTemplatePatch, "static_template_patch", {}, Exit::Return, 9),
    detail::family(Family::StaticExchangeComputeRun, "static_exchange_compute_run", {}, Exit::Return, 9),
    detail::family(Family::WorkerRunCodelets, "worker_run_codelets", {}, Exit::Return, 9),
    detail::family(Family::Bootloader, "bootloader", {}, Exit::Halt, 0),
    detail::family(Family::AddF16, "add_f16", {}, Exit::Return, 10),
    detail::family(Family::AddBiasF16C16, "add_bias_f16_c16", {}, Exit::Return, 10),
    detail::family(Family::RelayoutF16C16ToA16, "relayout_f16_c16_to_a16", {}, Exit::Return, 10),
    detail::family(Family::ReblockF16, "reblock_f16", {"source_layout"}, Exit::Return, 10),
    detail::family(Family::CopyU64, "copy_u64", {}, Exit::Return, 10),
    detail::family(Family::GeluF16C16ToA16, "gelu_f16_c16_to_a16", {}, Exit::Return, 10),
    detail::family(Family::Gemm, "gemm", {"accumulate", "rows", "inner_block", "output_columns", "element_kind"},
                   Exit::Return, 10),
    detail::family(Family::CodeletWrapper, "codelet_wrapper", {"codelet", "worker_routine"}, Exit::Return, 10),
    detail::family(Family::AttentionF32ToF16, "attention_f32_to_f16", {}, Exit::Return, 10),
    detail::family(Family::LayerNormCodelet, "layer_norm_codelet", {"residual"}, Exit::Return, 10),
    detail::family(Family::AttentionPackCodelet, "attention_pack_codelet",
                   {"operand", "head_dimension", "padded_head_dimension", "key_block_columns"}, Exit::Return, 10),
    detail::family(Family::AttentionUnpackCodelet, "attention_unpack_codelet", {"head_dimension"}, Exit::Return, 10),
    detail::family(Family::ExpandF8Codelet, "expand_f8_codelet", {}, Exit::Return, 10),
    detail::family(Family::QuantizeCodelet, "quantize_codelet", {"reblock"}, Exit::Return, 10),
    detail::family(Family::AttentionSoftmaxCodelet, "attention_softmax_codelet",
                   {"query_class", "key_class", "head_dimension", "padded_head_dimension", "key_block_columns",
                    "small_query_rows", "large_query_rows", "small_key_rows", "large_key_rows"},
                   Exit::Return, 10),
    detail::family(Family::AttentionMergeCodelet, "attention_merge_codelet",
                   {"query_class", "block_position", "head_dimension", "padded_head_dimension", "key_block_columns",
                    "small_query_rows", "large_query_rows", "small_key_rows", "large_key_rows"},
                   Exit::Return, 10),
};

// The family with that code, or nullptr.
constexpr const FamilyInfo* find_family(std::uint32_t code) noexcept {
  for (const auto& info : kFamilies) {
    if (static_cast<std::uint32_t>(info.family) == code) return &info;
  }
  return nullptr;
}

// A decoded body: the words from its marker on, read little-endian by the caller.
struct Body {
  const FamilyInfo* family = nullptr;
  std::span<const std::uint32_t> constants;  // family->constant_count words
  std::string name;                          // the final symbol name
  std::size_t exit_word = 0;                 // index of the exit word (n + 1)
};

// Decodes the body whose marker is words[0]: the marker, a known family, its
// constants and a NUL-terminated name that fills the rest of the descriptor
// (at most three padding bytes). Nothing when any part does not hold.
std::optional<Body> decode_body(std::span<const std::uint32_t> words);

}  // namespace ipu::elf::native
