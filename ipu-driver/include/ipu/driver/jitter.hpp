// The acknowledgement jitter's random delays: a wyrand generator and
// Lemire's multiply-and-reject reduction to [0, bound]. A seed fixes the
// whole sequence, so a run that failed under jitter can be repeated.
#pragma once

#include <chrono>
#include <cstdint>

namespace ipu::driver {

// Jitter delays in whole microseconds, unsigned: a configured maximum may
// take any 64-bit value.
using Microseconds = std::chrono::duration<std::uint64_t, std::micro>;

class Wyrand {
 public:
  explicit Wyrand(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x2d358dccaa6c78a5ull;
    const unsigned __int128 product = static_cast<unsigned __int128>(state_) * (state_ ^ 0x8bb84b93962eacc9ull);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  }

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// A value uniform in [0, bound]; the generator's raw value when bound is
// 2^64 - 1. Rejected draws take further values from the generator.
inline std::uint64_t uniform_up_to(Wyrand& rng, std::uint64_t bound) {
  std::uint64_t r = rng.next();
  if (bound == ~std::uint64_t{0}) return r;
  const std::uint64_t range = bound + 1;
  const std::uint64_t threshold = (0 - range) % range;  // (2^64 - range) mod range
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(r) * range;
    if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
    r = rng.next();
  }
}

}  // namespace ipu::driver
