// Helpers private to the compiler component.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <cstddef>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/parallel.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::compiler {

// The tile memory map, by its short names inside the compiler.
using tile_memory::kExchangeWindowEnd;
using tile_memory::kExchangeWindowStart;
using tile_memory::kInterleavedEnd;
using tile_memory::kInterleavedStart;
using tile_memory::kMaxTransferBytes;

}  // namespace ipu::compiler

namespace ipu::compiler::detail {

// A tensor on a tile, as a hash-map key.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile;

  bool operator==(const TensorTile&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const TensorTile& k) {
    return H::combine(std::move(h), k.tensor, k.tile);
  }
};

// The first id above every tensor the schedule allocates (1 when it has no
// allocations): planners number the tensors they add from here.
inline TensorId next_free_tensor_id(const Schedule& schedule) {
  if (schedule.allocations.empty()) return 1;
  TensorId largest = 0;
  for (const auto& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor);
  return largest + 1;
}

// A broken internal invariant: reports it on standard error and stops.
[[noreturn]] void broken_invariant(const char* what) noexcept;

// Entries per work item of the parallel list scans. A shorter list is one
// item, scanned by the calling thread.
inline constexpr std::size_t kScanChunk = 16384;

// Runs scan(first, end) -> std::vector<T> over consecutive ranges of `count`
// entries on the data-parallel pool and joins the per-range lists in range
// order, so the result is that of one sequential walk.
template <class T, class Scan>
std::vector<T> scan_in_order(std::size_t count, Scan&& scan) {
  if (count <= kScanChunk) return scan(std::size_t{0}, count);
  struct NoError {};
  const std::size_t chunks = (count + kScanChunk - 1) / kScanChunk;
  auto parts = parallel_map(chunks, [&](std::size_t chunk) -> Result<std::vector<T>, NoError> {
    const std::size_t first = chunk * kScanChunk;
    return scan(first, std::min(count, first + kScanChunk));
  });
  std::vector<T> joined;
  for (std::vector<T>& part : *parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

}  // namespace ipu::compiler::detail
