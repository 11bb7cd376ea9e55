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
// with a recorded footprint takes the settled rotation. One object serves
// one run of equal layers: after it, an equal footprint (a layer of another
// precision, a head GEMM of a layer's shape) would take rotations settled
// for copies it is not one of.
#include <cstdint>
#include <mutex>
#include <vector>

#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

class RepeatedGemmRotations {
 public:
  // The rotation for a GEMM whose weight bytes per (unturned) tile are
  // `weights` on a host whose load per tile is `occupied`: the settled
  // rotation of an equal footprint (equal footprints settled together are
  // handed out in turn), else the usual least-loaded choice, and the
  // footprint is recorded, once per call, for the next `settle`.
  std::uint16_t choose(const std::vector<std::uint64_t>& occupied, const std::vector<std::uint64_t>& weights);

  // Turns every footprint recorded since the last call (one layer's worth;
  // those of another tile count than `occupied` stay unsettled) together,
  // from the rotations they were planned with, so that occupied[t] plus
  // `repeats` times their summed weights has the lowest peak, then the
  // fewest tiles at the peak, then the lowest sum of squares. With no
  // repeats they keep their planned rotations. Deterministic. Logs
  // "settled repeated-layer GEMM rotations" at debug level: the footprints
  // and repeats and, when turned, the peak of the projected load with the
  // planned and with the settled rotations, and the settled rotations.
  void settle(const std::vector<std::uint64_t>& occupied, std::uint64_t repeats);

 private:
  struct Footprint {
    std::vector<std::uint64_t> weights;
    std::uint16_t rotation = 0;
    bool settled = false;
    std::uint64_t uses = 0;  // times handed out since settled
  };
  std::mutex mutex_;
  std::vector<Footprint> footprints_;
};

// Bytes per tile inside the policy's resident ranges that some allocation,
// resident or transient, occupies in some phase: the load that GEMM
// rotations balance.
std::vector<std::uint64_t> resident_tile_load(const Schedule& host, const MemoryPolicy& policy);

}  // namespace ipu::compiler
