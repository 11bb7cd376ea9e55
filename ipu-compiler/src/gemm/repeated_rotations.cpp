// Rotations shared by the GEMMs of repeated layers: recorded on the first
// layer, settled together for the copies to come, reused afterwards.
//
// Settling searches the joint rotation of a handful of footprints on the
// ring: coordinate descent (each footprint in turn tries every rotation with
// the others held), from the planned rotations and from a fixed set of
// pseudo-random starts, keeping the best end point. One footprint's trial
// costs its non-zero tiles, and only trials that do not raise the peak are
// scored in full, so settling four so400m footprints takes under a second
// (BM_SettleRepeatedLayerRotations in benchmarks/gemm_bench.cpp).
#include "ipu/compiler/repeated_gemm_rotations.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

#include "../internal.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/support/log.hpp"

namespace ipu::compiler {
namespace {

constexpr const char* kTarget = "ipu_compiler";

// Lower is better: the peak, the tiles at the peak, the sum of squares.
using Score = std::tuple<std::uint64_t, std::uint64_t, unsigned __int128>;

Score score(const std::vector<std::uint64_t>& load) {
  const std::uint64_t peak = load.empty() ? 0 : *std::max_element(load.begin(), load.end());
  std::uint64_t at_peak = 0;
  unsigned __int128 squares = 0;
  for (const std::uint64_t x : load) {
    at_peak += x == peak;
    squares += static_cast<unsigned __int128>(x) * x;
  }
  return {peak, at_peak, squares};
}

struct Ring {
  const std::vector<std::uint64_t>& occupied;
  std::uint64_t repeats;
  std::vector<const std::vector<std::uint64_t>*> weights;
  std::vector<std::vector<std::uint32_t>> weighted;  // non-zero tiles per footprint

  void add(std::vector<std::uint64_t>& load, std::size_t g, std::size_t rotation, bool remove) const {
    const std::size_t n = load.size();
    for (const std::uint32_t t : weighted[g]) {
      const std::uint64_t w = repeats * (*weights[g])[t];
      std::uint64_t& slot = load[(t + rotation) % n];
      slot = remove ? slot - w : slot + w;
    }
  }
  std::vector<std::uint64_t> load(const std::vector<std::size_t>& rotations) const {
    std::vector<std::uint64_t> total(occupied);
    for (std::size_t g = 0; g < rotations.size(); ++g) add(total, g, rotations[g], false);
    return total;
  }
};

// Coordinate descent from `rotations` to a point no single turn improves.
Score descend(const Ring& ring, std::vector<std::size_t>& rotations) {
  const std::size_t n = ring.occupied.size();
  std::vector<std::uint64_t> load = ring.load(rotations);
  Score best = score(load);
  for (bool improved = true; improved;) {
    improved = false;
    for (std::size_t g = 0; g < rotations.size(); ++g) {
      if (ring.weighted[g].empty()) continue;  // no weights: every turn is the same
      ring.add(load, g, rotations[g], true);
      const std::uint64_t others = *std::max_element(load.begin(), load.end());
      for (std::size_t r = 0; r < n; ++r) {
        std::uint64_t peak = others;
        for (const std::uint32_t t : ring.weighted[g]) {
          peak = std::max(peak, load[(t + r) % n] + ring.repeats * (*ring.weights[g])[t]);
          if (peak > std::get<0>(best)) break;
        }
        if (peak > std::get<0>(best)) continue;
        ring.add(load, g, r, false);
        const Score trial = score(load);
        ring.add(load, g, r, true);
        if (trial < best) {
          best = trial;
          rotations[g] = r;
          improved = true;
        }
      }
      ring.add(load, g, rotations[g], false);
    }
  }
  return best;
}

}  // namespace

std::uint16_t RepeatedGemmRotations::choose(const std::vector<std::uint64_t>& occupied,
                                            const std::vector<std::uint64_t>& weights) {
  const std::lock_guard lock(mutex_);
  // Settled copies of an equal footprint are handed out in turn (the least
  // used, the first recorded on a tie), so that a layer with two GEMMs of
  // one footprint gives each its own rotation, the same in every layer.
  Footprint* next = nullptr;
  for (Footprint& f : footprints_) {
    if (f.settled && f.weights == weights && (next == nullptr || f.uses < next->uses)) next = &f;
  }
  if (next != nullptr) {
    ++next->uses;
    return next->rotation;
  }
  const std::uint16_t rotation = choose_gemm_tile_rotation(occupied, weights);
  footprints_.push_back({weights, rotation, false, 0});
  return rotation;
}

void RepeatedGemmRotations::settle(const std::vector<std::uint64_t>& occupied, std::uint64_t repeats) {
  const std::lock_guard lock(mutex_);
  std::vector<Footprint*> pending;
  for (Footprint& f : footprints_) {
    if (!f.settled && f.weights.size() == occupied.size()) pending.push_back(&f);
  }
  if (pending.empty() || occupied.empty() || repeats == 0) {
    for (Footprint* f : pending) f->settled = true;
    IPU_DEBUG(kTarget, "settled repeated-layer GEMM rotations", {"footprints", pending.size()}, {"repeats", repeats});
    return;
  }
  const std::size_t n = occupied.size();
  Ring ring{occupied, repeats, {}, {}};
  for (const Footprint* f : pending) {
    ring.weights.push_back(&f->weights);
    std::vector<std::uint32_t> tiles;
    for (std::size_t t = 0; t < n; ++t) {
      if (f->weights[t] != 0) tiles.push_back(static_cast<std::uint32_t>(t));
    }
    ring.weighted.push_back(std::move(tiles));
  }
  std::vector<std::size_t> best(pending.size());
  for (std::size_t g = 0; g < pending.size(); ++g) best[g] = pending[g]->rotation % n;
  const std::uint64_t planned_peak = std::get<0>(score(ring.load(best)));
  Score best_score = descend(ring, best);
  // A fixed generator, so that the result depends on the inputs only.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  constexpr int kStarts = 15;
  for (int start = 0; start < kStarts; ++start) {
    std::vector<std::size_t> rotations(pending.size());
    for (std::size_t& r : rotations) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      r = static_cast<std::size_t>(state >> 33) % n;
    }
    const Score s = descend(ring, rotations);
    if (s < best_score) {
      best_score = s;
      best = rotations;
    }
  }
  for (std::size_t g = 0; g < pending.size(); ++g) {
    pending[g]->rotation = static_cast<std::uint16_t>(best[g]);
    pending[g]->settled = true;
  }
  // The peaks are of the load with `repeats` more copies, planned and settled.
  IPU_DEBUG(kTarget, "settled repeated-layer GEMM rotations", {"footprints", pending.size()}, {"repeats", repeats},
            {"planned_peak", planned_peak}, {"peak", std::get<0>(best_score)},
            {"rotations", fmt::format("{}", fmt::join(best, ","))});
}

std::vector<std::uint64_t> resident_tile_load(const Schedule& host, const MemoryPolicy& policy) {
  std::vector<std::uint64_t> load(host.tiles, 0);
  if (policy.resident.empty()) return load;
  const auto [lo, hi] = detail::arena_span(policy.resident);
  // The arenas as disjoint, sorted ranges, so that overlapping arenas count
  // their shared bytes once.
  IntervalList merged;
  for (const MemoryArena& arena : policy.resident) {
    if (arena.base < arena.limit) merged.emplace_back(arena.base, arena.limit);
  }
  normalize_intervals(merged);
  const TileIntervals occupied = policy.occupied_all(host, lo, hi);
  for (std::size_t t = 0; t < load.size() && t < occupied.size(); ++t) {
    for (const auto& [start, end] : occupied[t]) {
      for (const auto& [base, limit] : merged) {
        const std::uint32_t a = std::max(start, base);
        const std::uint32_t b = std::min(end, limit);
        if (a < b) load[t] += b - a;
      }
    }
  }
  return load;
}

}  // namespace ipu::compiler
