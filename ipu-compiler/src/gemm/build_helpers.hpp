// Small constructors shared by the GEMM planners: allocations, phases and
// errors in the shapes the schedule model uses.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../internal.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler::gemm_detail {

// Graph errors report bad shapes or specs, memory errors report failed placement or address
// overflow.
inline CompileError graph_error(std::string text) { return CompileError::graph(std::move(text)); }
inline CompileError memory_error(std::string text) { return CompileError::memory(std::move(text)); }

// The argument order differs from Allocation's field order; the lifetime comes after the address
// and size here.
inline Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                       std::uint64_t start, std::uint64_t end) {
  return Allocation{AllocationKind::home(), tensor, start, end, address, bytes, tile};
}
inline Allocation home_alias(TensorId tensor, TensorId source, std::uint16_t tile, std::uint32_t address,
                             std::uint32_t bytes, std::uint64_t start, std::uint64_t end) {
  // The alias kind carries the source tensor id, which remap_gemm_tensors shifts along with the
  // tensor ids.
  return Allocation{AllocationKind::home_alias(source), tensor, start, end, address, bytes, tile};
}
inline Allocation staging(TensorId tensor, std::uint64_t phase, std::uint16_t tile, std::uint32_t address,
                          std::uint32_t bytes, std::uint64_t start, std::uint64_t end) {
  // The staging kind carries the exchange phase that fills it.
  return Allocation{AllocationKind::exchange_staging(phase), tensor, start, end, address, bytes, tile};
}

// Alignment must be nonzero; rounding 100 up to 32 gives 128, and values close to the 64-bit limit
// wrap.
inline constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace ipu::compiler::gemm_detail
