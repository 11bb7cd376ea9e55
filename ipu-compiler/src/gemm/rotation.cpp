// The tile rotation of an appended GEMM: the turn of the tile ring that puts
// the GEMM's weight bytes where the host holds the least resident data.
//
// For a rotation r, tile t carries occupied[t] + weights[(t - r) mod n]. The
// chosen rotation has the lowest peak load, then the lowest sum of squared
// loads, then the lowest r. Two identities keep this cheap:
//   - weights are never negative, so the peak is the larger of the highest
//     occupied[t] and the highest occupied + weight over the tiles that carry
//     weight: only non-zero weights need visiting, and a rotation stops being
//     examined once it passes the best peak so far. When the host's data sit
//     on fewer tiles than the weights, the occupied tiles are visited
//     instead;
//   - the sum of squares is sum(occupied^2) + sum(weights^2) plus twice the
//     correlation sum(occupied[x + r] * weights[x]); only the correlation
//     depends on r, so the rotations tied on peak compare correlations.
#include <algorithm>

#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {

namespace {

// Peak and correlation of every rotation, visiting the tiles with weight.
struct Scores {
  std::vector<std::uint64_t> peaks;             // UINT64_MAX: cannot win
  std::vector<unsigned __int128> correlations;  // filled for the best peak only
  std::uint64_t best_peak = UINT64_MAX;
};

// Visits the tiles that carry weight: peak(r) = max(highest occupied,
// occupied[x + r] + weight[x] over weighted x).
Scores scores_by_weight(const std::vector<std::uint64_t>& occupied, const std::vector<std::uint64_t>& weights,
                        std::size_t n, std::uint64_t highest) {
  std::vector<std::uint32_t> weighted;
  std::vector<std::uint64_t> weight;
  for (std::size_t x = 0; x < n; ++x) {
    if (weights[x] != 0) {
      weighted.push_back(static_cast<std::uint32_t>(x));
      weight.push_back(weights[x]);
    }
  }
  // occupied twice over, so that x + r needs no reduction.
  std::vector<std::uint64_t> ring(2 * n);
  std::copy(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n), ring.begin());
  std::copy(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n),
            ring.begin() + static_cast<std::ptrdiff_t>(n));
  Scores scores{std::vector<std::uint64_t>(n, UINT64_MAX), std::vector<unsigned __int128>(n, 0), UINT64_MAX};
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t peak = highest;
    const std::uint64_t* base = ring.data() + r;
    std::size_t i = 0;
    for (; i < weighted.size(); ++i) {
      peak = std::max(peak, base[weighted[i]] + weight[i]);
      if (peak > scores.best_peak) break;  // cannot win
    }
    if (i < weighted.size()) continue;
    scores.peaks[r] = peak;
    scores.best_peak = std::min(scores.best_peak, peak);
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (scores.peaks[r] != scores.best_peak) continue;
    const std::uint64_t* base = ring.data() + r;
    unsigned __int128 correlation = 0;
    for (std::size_t i = 0; i < weighted.size(); ++i) {
      correlation += static_cast<unsigned __int128>(base[weighted[i]]) * weight[i];
    }
    scores.correlations[r] = correlation;
  }
  return scores;
}

// Visits the occupied tiles instead, for a host whose data sit on few tiles:
// a tile without host data carries only its weight, and the heaviest weight
// that does not land on an occupied tile is among the (occupied count + 1)
// heaviest.
Scores scores_by_occupancy(const std::vector<std::uint64_t>& occupied, const std::vector<std::uint64_t>& weights,
                           std::size_t n) {
  std::vector<std::uint32_t> busy;
  std::vector<std::uint8_t> is_busy(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    if (occupied[t] != 0) {
      busy.push_back(static_cast<std::uint32_t>(t));
      is_busy[t] = 1;
    }
  }
  std::vector<std::uint32_t> heaviest(n);
  for (std::size_t x = 0; x < n; ++x) heaviest[x] = static_cast<std::uint32_t>(x);
  const std::size_t keep = std::min(n, busy.size() + 1);
  std::partial_sort(heaviest.begin(), heaviest.begin() + static_cast<std::ptrdiff_t>(keep), heaviest.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return weights[a] > weights[b] || (weights[a] == weights[b] && a < b); });
  heaviest.resize(keep);
  // weights twice over, so that t - r + n needs no reduction.
  std::vector<std::uint64_t> ring(2 * n);
  std::copy(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(n), ring.begin());
  std::copy(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(n),
            ring.begin() + static_cast<std::ptrdiff_t>(n));
  Scores scores{std::vector<std::uint64_t>(n, UINT64_MAX), std::vector<unsigned __int128>(n, 0), UINT64_MAX};
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t peak = 0;
    for (const std::uint32_t x : heaviest) {
      std::size_t t = x + r;
      if (t >= n) t -= n;
      if (!is_busy[t]) {
        peak = weights[x];
        break;
      }
    }
    const std::uint64_t* base = ring.data() + n - r;  // base[t] = weights[(t - r) mod n]
    unsigned __int128 correlation = 0;
    for (const std::uint32_t t : busy) {
      peak = std::max(peak, occupied[t] + base[t]);
      correlation += static_cast<unsigned __int128>(occupied[t]) * base[t];
    }
    scores.peaks[r] = peak;
    scores.correlations[r] = correlation;
    scores.best_peak = std::min(scores.best_peak, peak);
  }
  return scores;
}

}  // namespace

std::uint16_t choose_gemm_tile_rotation(const std::vector<std::uint64_t>& occupied,
                                        const std::vector<std::uint64_t>& weights) {
  const std::size_t n = std::min(occupied.size(), weights.size());
  if (n == 0) return 0;
  const auto [low, high] = std::minmax_element(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n));
  const std::size_t weighted = n - static_cast<std::size_t>(std::count(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(n), 0));
  // No weight, or an even host: every rotation has the same peak and spread.
  if (weighted == 0 || *low == *high) return 0;
  const std::size_t busy = n - static_cast<std::size_t>(std::count(occupied.begin(), occupied.begin() + static_cast<std::ptrdiff_t>(n), 0));
  const Scores scores = 2 * busy < weighted ? scores_by_occupancy(occupied, weights, n)
                                            : scores_by_weight(occupied, weights, n, *high);
  // The lowest correlation on the best peak; ties keep the smaller rotation.
  std::size_t best = n;
  for (std::size_t r = 0; r < n; ++r) {
    if (scores.peaks[r] != scores.best_peak) continue;
    if (best == n || scores.correlations[r] < scores.correlations[best]) best = r;
  }
  return static_cast<std::uint16_t>(best);
}

}  // namespace ipu::compiler
