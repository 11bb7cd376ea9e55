// Native bodies as the simulated tile meets them: the marker word at an
// address, its family and constants, and for a kernel how to call its model
// (the kernel name after "quarn_", the block shape and attention build
// constants its descriptors carry) and what it computes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/elf/native_bodies.hpp"
#include "ipu/kernel_models/kernels.hpp"
#include "ipu/support/result.hpp"

namespace ipu::sim::detail {

struct NativeBody {
  elf::native::Family family = elf::native::Family::StaticStart;
  const elf::native::FamilyInfo* info = nullptr;
  std::string name;  // the final symbol name
  std::vector<std::uint32_t> constants;

  // Kernels (families 0x20 to 0x28) only.
  bool kernel = false;
  std::string kernel_name;           // `name` without "quarn_"
  std::vector<std::uint64_t> shape;  // GEMM: rows, inner block, output columns
  // The attention build constants the body's descriptors carry (0 for the
  // ones they do not carry), and whether the model needs them at all.
  kernel_models::KernelConstants carried;
  bool attention_kernel = false;
  // All three constants are carried: the tile learns them from this body.
  bool teaches_attention() const {
    return carried.head_dimension != 0 && carried.padded_head_dimension != 0 && carried.key_block_columns != 0;
  }
  // Resolved once when the body carries all it needs.
  std::optional<kernel_models::KernelModel> model;
  std::uint64_t flops = 0;  // GEMM bodies: 2 * rows * inner * columns
};

// Reads the body whose marker is at `address` in `memory` (tile memory from
// 0x4C000). The error says what is wrong with it.
Result<NativeBody, std::string> read_native_body(std::span<const std::uint8_t> memory, std::uint32_t address);

// The model of a kernel body whose own constants do not suffice (it has no
// `model`), with the attention constants the tile learnt from its earlier
// attention bodies.
Result<kernel_models::KernelModel, std::string> learnt_kernel_model(
    const NativeBody& body, const std::optional<kernel_models::KernelConstants>& learnt);

}  // namespace ipu::sim::detail
