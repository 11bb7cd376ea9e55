// Device-kernel compilation: which kernel objects a graph needs, compiled
// through the toolchain and its cache, handed to packaging as the list of
// object contents in the fixed order the linker reads them.
//
// The driver also owns the naming contract between commands and kernel
// symbols: GEMM row commands get their block shape in their name, and every
// specialised kernel is compiled with "-D" defines that make its source
// define exactly "quarn_" followed by the command names that call it.
//
// Result order: the thirteen fixed objects (static runtime first, worker
// support thirteenth), one GEMM object per distinct shape in shape order, the
// attention variant's codelet, wrapper, QK and PV objects, then the FP8
// expansion pair and the FP8 quantisation pair when commands use them.
// Compilation order differs: runtime, GEMMs, expansion, quantisation, the
// other fixed kernels, attention, worker support.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ipu/compiler/attention.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/elf/toolchain.hpp"
#include "ipu/runtime/siglip/attention_variant.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// The workspace's device/ folder, recorded when the tool is built.
std::filesystem::path device_source_folder();

// The per-process kernel build folder: the temporary folder joined with
// "vantor-<pid>". Created by the toolchain on a cache miss, never removed.
std::filesystem::path kernel_build_folder(const EnvView& env = process_env());

// Renames the GEMM row commands ("gemm_..._small_rows"/"_large_rows") of the
// phases [start, end) to "{prefix}_rows_{}_inner_{}_output_{}" over the
// first three values of their key. Idempotent. start <= end <= phases.size()
// is required; a row command whose key lacks its block shape stops the
// process (a planner broke its contract).
void specialize_gemm_row_operations(std::span<compiler::Phase> phases, std::size_t start, std::size_t end);

// One GEMM object's shape. Ordered by kind (bytewise), rows, inner, output.
struct GemmShape {
  std::string kind;  // "gemm_f16", "gemm_f16_f8w" or "gemm_f8"
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t output = 0;
  auto operator<=>(const GemmShape&) const = default;
};

// The shapes the specialised GEMM commands of the compute phases call.
// Error: Link "invalid GEMM {row,inner,output} operation {name}" when a shape
// field is not a 16-bit decimal number.
Result<std::set<GemmShape>, elf::ElfError> collect_gemm_shapes(std::span<const compiler::Phase> phases);

// What the attention kernels are compiled for, from an attention plan.
struct AttentionKernelShape {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t key_block_columns = 0;
  bool operator==(const AttentionKernelShape&) const = default;
};
AttentionKernelShape attention_kernel_shape(const compiler::FlashAttentionPlan& plan);

// The codelet, wrapper, QK and PV objects of one attention variant, in that
// order.
Result<std::array<elf::KernelArtifact, 4>, elf::ElfError> compile_attention_variant(
    const elf::Toolchain& toolchain, const std::filesystem::path& build_folder, const AttentionKernelShape& attention,
    const AttentionKernelVariant& variant);

// Compiles every object the phases need (already specialised) for the
// graph's attention variant and returns their contents in link order. The
// SDK root comes from POPLAR_SDK_ENABLED ("POPLAR_SDK_ENABLED must be set");
// errors are the toolchain's ElfError or the I/O error of reading an object.
// The attention list must not be empty and its entries must agree (else the
// process stops: the graph builder broke its contract).
Result<std::vector<std::vector<std::uint8_t>>, DynError> compile_objects(
    std::span<const compiler::Phase> phases, std::span<const AttentionKernelShape> attentions,
    const AttentionKernelVariant& variant, const EnvView& env = process_env());

}  // namespace ipu::runtime
