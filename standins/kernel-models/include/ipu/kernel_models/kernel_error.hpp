// KernelError: the error of the kernel models and the schedule executor. A
// kernel model fails, instead of computing something else, when its call
// does not fit it: an unknown kernel name, arguments that contradict each
// other or the kernel's build constants, or operands outside tile memory.
#pragma once

#include <string>
#include <string_view>

namespace ipu::kernel_models {

class KernelError {
 public:
  enum class Kind {
    UnknownKernel,  // "unknown kernel {}"
    Call,           // "kernel {} {}": a call that does not fit the kernel
    Memory,         // "kernel {} {}": operands outside tile memory
    Execution,      // "{}": the executor (lowering, transfers, a tile's step)
  };

  static KernelError unknown_kernel(std::string_view name);
  static KernelError call(std::string_view kernel, std::string detail);
  static KernelError memory(std::string_view kernel, std::string detail);
  static KernelError execution(std::string detail);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // Display text, e.g. "kernel model: kernel add_f16 argument words 10, 1, 5 do not split 10 words over 6 workers".
  std::string to_string() const;
  // Variant and text, e.g. Call("kernel add_f16 ...").
  std::string debug() const;

  bool operator==(const KernelError&) const = default;

 private:
  KernelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace ipu::kernel_models
