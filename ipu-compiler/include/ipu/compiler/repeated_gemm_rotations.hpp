#pragma once
// Tile rotations shared by the GEMMs of repeated layers.
//
// An appended GEMM turns around the tile ring towards the tiles holding the
// least resident data. Layer after layer that choice moves, so two layers of
// one shape end up with different tiles, exchanges and addresses, and the
// code they could share as one template differs in nearly every word. With
// a `RepeatedGemmRotations` in the memory policy, the first layer of a run
// of equal layers is planned as usual while its GEMMs' weight footprints are
// recorded; `settle` then turns those footprints together, once, so that
// `repeats` further copies of the layer stay balanced, and every later GEMM
// with a recorded footprint takes the settled rotation.
#include <cstdint>
#include <mutex>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

class RepeatedGemmRotations {
 public:
  // The rotation for a GEMM whose weight bytes per (unturned) tile are
  // `weights` on a host whose resident bytes per tile are `occupied`: the
  // settled rotation of an equal footprint, else the usual least-loaded
  // choice, and the footprint is recorded for the next `settle`.
  std::uint16_t choose(const std::vector<std::uint64_t>& occupied, const std::vector<std::uint64_t>& weights);

  // Turns every footprint recorded since the last call together, from the
  // rotations they were planned with, so that occupied[t] plus `repeats`
  // times their summed weights has the lowest peak, then the fewest tiles at
  // the peak, then the lowest sum of squares. Deterministic.
  void settle(const std::vector<std::uint64_t>& occupied, std::uint64_t repeats);

 private:
  struct Footprint {
    std::vector<std::uint64_t> weights;
    std::uint16_t rotation = 0;
    bool settled = false;
  };
  std::mutex mutex_;
  std::vector<Footprint> footprints_;
};

// Resident bytes per tile in the policy's resident ranges, over every phase:
// the load that GEMM rotations balance.
std::vector<std::uint64_t> resident_tile_load(const Schedule& host, const MemoryPolicy& policy);

}  // namespace ipu::compiler
