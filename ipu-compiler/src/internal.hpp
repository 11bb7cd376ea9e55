// Helpers private to the compiler component.
#pragma once

namespace ipu::compiler::detail {

// A broken internal invariant: reports it on standard error and stops.
[[noreturn]] void broken_invariant(const char* what) noexcept;

}  // namespace ipu::compiler::detail
