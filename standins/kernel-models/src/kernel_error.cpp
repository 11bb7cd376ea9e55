/*
 * Builds the kernel-model errors. Each factory pairs a Kind with a message, and call and memory
 * details are prefixed with the kernel's name. to_string gives the text shown to users, and debug
 * gives the kind's name with the quoted detail.
 */
#include "ipu/kernel_models/kernel_error.hpp"

#include <fmt/format.h>

#include "ipu/support/format.hpp"

namespace ipu::kernel_models {

KernelError KernelError::unknown_kernel(std::string_view name) {
  return KernelError(Kind::UnknownKernel, fmt::format("unknown kernel {}", name));
}
KernelError KernelError::call(std::string_view kernel, std::string detail) {
  return KernelError(Kind::Call, fmt::format("kernel {} {}", kernel, detail));
}
KernelError KernelError::memory(std::string_view kernel, std::string detail) {
  return KernelError(Kind::Memory, fmt::format("kernel {} {}", kernel, detail));
}
KernelError KernelError::execution(std::string detail) { return KernelError(Kind::Execution, std::move(detail)); }

std::string KernelError::to_string() const { return "kernel model: " + detail_; }

std::string KernelError::debug() const {
  // The name starts as "Execution" so that a kind value outside the switch still gets a name.
  const char* name = "Execution";
  switch (kind_) {
    case Kind::UnknownKernel: name = "UnknownKernel"; break;
    case Kind::Call: name = "Call"; break;
    case Kind::Memory: name = "Memory"; break;
    case Kind::Execution: name = "Execution"; break;
  }
  return fmt::format("{}({})", name, debug_quoted(detail_));
}

}  // namespace ipu::kernel_models
