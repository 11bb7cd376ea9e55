// Helpers private to the compiler component.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ipu/support/parallel.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler::detail {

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
