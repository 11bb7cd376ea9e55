// Stand-in for the device kernels: one C++ model per kernel of device/,
// computing the kernel's effect on one tile's memory in the data layouts and
// numerics that device/KERNELS.md ("Data layouts and numerics") fixes. The
// simulated device runs these in place of the kernel bodies; the schedule
// executor (schedule_executor.hpp) runs them over a lowered schedule.
//
// A model is called the way generated code calls a kernel: by the name after
// "quarn_" (the planners' kernel name, after the tool's renames: a GEMM row
// command carries "_rows_{}_inner_{}_output_{}", an attention kernel its
// variant suffix "_q{}_{}_k{}_{}"), with the output address (register 2)
// and the operand registers from register 3 on: the input addresses, then the
// packed arguments. Values a kernel takes from its build rather than from its
// registers (the attention head dimensions) come as KernelConstants.
//
// What the models do not do: time, worker scheduling, or anything a kernel
// does outside its operands. They check that their arguments agree with
// each other, so that a planner and a kernel that disagree fail loudly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ipu/kernel_models/kernel_error.hpp"
#include "ipu/kernel_models/tile_memory.hpp"
#include "ipu/support/result.hpp"

namespace ipu::kernel_models {

// The build constants of the attention kernels (the defines
// ATTENTION_HEAD_DIMENSION, ATTENTION_PADDED_HEAD_DIMENSION and
// ATTENTION_KEY_BLOCK_COLUMNS): a plan's head_dimension,
// padded_head_dimension and key_block_columns. Zero where no attention
// kernel is called.
struct KernelConstants {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t key_block_columns = 0;

  bool operator==(const KernelConstants&) const = default;
};

// One kernel, resolved from its name: what it computes and how many of its
// operand registers are input addresses.
class KernelModel {
 public:
  const std::string& name() const noexcept { return name_; }
  // Input-address registers (register 3 on); the arguments follow them.
  unsigned inputs() const noexcept { return inputs_; }
  unsigned arguments() const noexcept { return arguments_; }

  // Runs the kernel on `memory`. `operands` holds registers 3 onwards (at
  // least inputs() + arguments() of them; any more are ignored).
  Result<void, KernelError> run(TileMemory memory, std::uint32_t output,
                                std::span<const std::uint32_t> operands) const;

  // The resolved parameters, for the implementation.
  struct Parameters {
    unsigned family = 0;
    std::uint32_t rows = 0;       // GEMM and attention row count
    std::uint32_t inner = 0;      // GEMM inner block
    std::uint32_t columns = 0;    // GEMM output block columns
    std::uint32_t key_rows = 0;   // softmax key rows
    unsigned variant = 0;         // family-specific choice (data type, merge position, pack target)
    bool init = true;             // GEMM: write (not add to) the output
  };
  const Parameters& parameters() const noexcept { return parameters_; }
  const KernelConstants& constants() const noexcept { return constants_; }

 private:
  friend Result<KernelModel, KernelError> find_kernel(std::string_view, const KernelConstants&,
                                                      std::span<const std::uint64_t>);
  std::string name_;
  unsigned inputs_ = 0;
  unsigned arguments_ = 0;
  Parameters parameters_;
  KernelConstants constants_;
};

// The model of kernel `name`. `shape` is the command's specialisation shape;
// it is read only for the planners' names that do not carry their block
// shape ("gemm_f16_init_small_rows", attention kernels without a variant
// suffix). Fails with UnknownKernel, or with Call when the name needs a shape
// or constants it was not given.
Result<KernelModel, KernelError> find_kernel(std::string_view name, const KernelConstants& constants,
                                             std::span<const std::uint64_t> shape = {});

// find_kernel, then run.
Result<void, KernelError> run_kernel(std::string_view name, const KernelConstants& constants, TileMemory memory,
                                     std::uint32_t output, std::span<const std::uint32_t> operands,
                                     std::span<const std::uint64_t> shape = {});

// The value of an FP8 "143" byte (sign, 4-bit exponent with bias 8, 3-bit
// mantissa; 0x80 NaN, no infinity).
float f143_to_f32(std::uint8_t byte) noexcept;

}  // namespace ipu::kernel_models
