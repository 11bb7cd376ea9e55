// Peak heap use of a benchmark program, measured by counting its allocations.
// The header replaces the global allocation functions: include it in exactly
// one source file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vantor_bench {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};

inline void note_alloc(void* p) {
  if (!p) return;
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Peak heap bytes above what was live when the scope began.
class PeakScope {
 public:
  PeakScope() : base_(g_live.load()) { g_peak.store(base_); }
  std::size_t peak() const { return g_peak.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace vantor_bench

// The replaced global allocation functions pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  vantor_bench::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  vantor_bench::g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
