// Peak heap use of a benchmark program, measured by counting its
// allocations while a `PeakScope` is alive: the global allocation functions
// are replaced, so include this header in exactly one source file of a
// program.
//
// Counting makes every allocation update one shared counter, which slows
// multi-threaded code down a lot; time such code outside any scope and
// measure its memory in a separate pass. Each block carries a small header
// recording what it was counted as, so blocks allocated inside a scope and
// freed outside it (or the reverse) keep the count right.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vantor_bench {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<bool> g_counting{false};

// In front of every block: the bytes it was counted as (0: not counted).
inline constexpr std::size_t kHeader = alignof(std::max_align_t);

inline void note_alloc(std::size_t bytes) {
  const std::size_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Peak heap bytes above what was live when the scope began.
class PeakScope {
 public:
  PeakScope() : base_(g_live.load()) {
    g_peak.store(base_);
    g_counting.store(true);
  }
  ~PeakScope() { g_counting.store(false); }
  PeakScope(const PeakScope&) = delete;
  PeakScope& operator=(const PeakScope&) = delete;

  std::size_t peak() const { return g_peak.load() - base_; }
  // Heap bytes live now above the scope's start.
  std::size_t live() const { return g_live.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace vantor_bench

// The replaced global allocation functions pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + vantor_bench::kHeader));
  if (!raw) throw std::bad_alloc();
  std::size_t counted = 0;
  if (vantor_bench::g_counting.load(std::memory_order_relaxed)) {
    counted = malloc_usable_size(raw);
    vantor_bench::note_alloc(counted);
  }
  *reinterpret_cast<std::size_t*>(raw) = counted;
  return raw + vantor_bench::kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - vantor_bench::kHeader;
  const std::size_t counted = *reinterpret_cast<const std::size_t*>(raw);
  if (counted != 0) vantor_bench::g_live.fetch_sub(counted, std::memory_order_relaxed);
  std::free(raw);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
