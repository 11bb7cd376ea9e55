// Helpers shared by the SigLIP graph builders (encoder layer, post LayerNorm
// and MAP head); not part of the runtime's interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::siglip_detail {

// The log target of every SigLIP builder event.
inline constexpr std::string_view kLogTarget = "ipu_runtime::siglip";

// Every planner of the encoder gets this SRAM window: the upper ordinary
// region of IPU21 tile memory.
inline constexpr std::uint32_t kWindowStart = 0x88000;
inline constexpr std::uint32_t kWindowEnd = 0xE8000;

// x rounded up to a multiple of 64 (the padded MLP width).
constexpr std::uint64_t round_up_64(std::uint64_t x) noexcept { return (x + 63) / 64 * 64; }

// Pushes the constant FP16 bias rows of a GEMM (one C16 row per column
// block, as `append_bias_f16_c16_in_arenas` placed them) as host tensor
// `name` of shape [bias rows, width], where width is the GEMM's output block
// width: column n of the output reads values[n], or 0 past the end. Then
// makes the rows resident from allocation index `resident_from`. More than
// 65535 rows is the integer-conversion error.
Result<void, DynError> push_c16_bias(compiler::Schedule& schedule, HostTensorSet& host, std::string name,
                                     std::span<const compiler::BlockPlacement> bias_rows, std::uint16_t width,
                                     std::span<const float> values, std::uint64_t resident_from);

}  // namespace ipu::runtime::siglip_detail
