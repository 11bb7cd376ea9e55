// The tile rotation of an appended GEMM: the turn of the tile ring that puts
// the GEMM's weight bytes where the host holds the least resident data.
//
// For a rotation r, tile t carries occupied[t] + weights[(t - r) mod n]. The
// chosen rotation has the lowest peak load, then the lowest sum of squared
// loads, then the lowest r. Two identities keep this cheap:
//   - weights are never negative, so the peak is the larger of the highest
//     occupied[t] and the highest occupied + weight over the tiles that carry
//     weight: only non-zero weights need visiting, and a rotation stops being
//     examined once it passes the best peak so far;
//   - the sum of squares is sum(occupied^2) + sum(weights^2) plus twice the
//     correlation sum(occupied[x + r] * weights[x]); only the correlation
//     depends on r, so the rotations tied on peak compare correlations.
#include <algorithm>

#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {

std::uint16_t choose_gemm_tile_rotation(const std::vector<std::uint64_t>& occupied,
                                        const std::vector<std::uint64_t>& weights) {
  const std::size_t n = std::min(occupied.size(), weights.size());
  if (n == 0) return 0;
  std::vector<std::uint32_t> weighted;  // tiles with weight, ascending
  for (std::size_t x = 0; x < n; ++x) {
    if (weights[x] != 0) weighted.push_back(static_cast<std::uint32_t>(x));
  }
  const auto [low, high] = std::minmax_element(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n));
  // No weight, or an even host: every rotation has the same peak and spread.
  if (weighted.empty() || *low == *high) return 0;

  // occupied twice over, so that x + r needs no reduction.
  std::vector<std::uint64_t> ring(2 * n);
  std::copy(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n), ring.begin());
  std::copy(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n), ring.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::uint64_t> weight(weighted.size());
  for (std::size_t i = 0; i < weighted.size(); ++i) weight[i] = weights[weighted[i]];

  // Peaks, with rotations that cannot win cut short.
  const std::uint64_t floor_peak = *high;
  std::uint64_t best_peak = UINT64_MAX;
  std::vector<std::uint64_t> peaks(n, UINT64_MAX);
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t peak = floor_peak;
    const std::uint64_t* base = ring.data() + r;
    std::size_t i = 0;
    for (; i < weighted.size(); ++i) {
      peak = std::max(peak, base[weighted[i]] + weight[i]);
      if (peak > best_peak) break;
    }
    if (i < weighted.size()) continue;
    peaks[r] = peak;
    best_peak = std::min(best_peak, peak);
  }

  // Correlations of the rotations on the best peak. Loads fit 64 bits each;
  // their products and sums are kept in 128 bits.
  std::uint16_t best = 0;
  unsigned __int128 best_correlation = 0;
  bool found = false;
  for (std::size_t r = 0; r < n; ++r) {
    if (peaks[r] != best_peak) continue;
    const std::uint64_t* base = ring.data() + r;
    unsigned __int128 correlation = 0;
    for (std::size_t i = 0; i < weighted.size(); ++i) {
      correlation += static_cast<unsigned __int128>(base[weighted[i]]) * weight[i];
    }
    if (!found || correlation < best_correlation) {
      best = static_cast<std::uint16_t>(r);
      best_correlation = correlation;
      found = true;
    }
  }
  return best;
}

}  // namespace ipu::compiler
