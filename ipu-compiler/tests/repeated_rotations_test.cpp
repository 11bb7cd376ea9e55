#include "ipu/compiler/repeated_gemm_rotations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ipu/compiler/gemm.hpp"

namespace ipu::compiler {
namespace {

using Loads = std::vector<std::uint64_t>;

Loads turned(const Loads& w, std::size_t r) {
  Loads out(w.size(), 0);
  for (std::size_t t = 0; t < w.size(); ++t) out[(t + r) % w.size()] = w[t];
  return out;
}

std::uint64_t peak(const Loads& occupied, const std::vector<Loads>& footprints, const std::vector<std::size_t>& r,
                   std::uint64_t repeats) {
  Loads total = occupied;
  for (std::size_t g = 0; g < footprints.size(); ++g) {
    const Loads w = turned(footprints[g], r[g]);
    for (std::size_t t = 0; t < total.size(); ++t) total[t] += repeats * w[t];
  }
  return *std::max_element(total.begin(), total.end());
}

// Three footprints on an 8-tile ring whose least-loaded choices, made one at
// a time, stack: the joint settlement finds the lowest peak that any
// combination of rotations reaches (checked against all 512).
TEST(RepeatedGemmRotations, SettlesFootprintsTogetherToTheLowestPeak) {
  const std::vector<Loads> footprints{
      {4, 4, 4, 0, 0, 0, 0, 0}, {2, 0, 2, 0, 2, 0, 0, 0}, {3, 3, 0, 0, 0, 0, 0, 0}};
  Loads occupied{1, 0, 0, 0, 0, 0, 0, 5};
  RepeatedGemmRotations rotations;
  std::vector<std::size_t> planned;
  for (const Loads& w : footprints) {
    // Before settling: the usual least-loaded rotation, and the host grows.
    const std::uint16_t r = rotations.choose(occupied, w);
    EXPECT_EQ(r, choose_gemm_tile_rotation(occupied, w));
    planned.push_back(r);
    const Loads placed = turned(w, r);
    for (std::size_t t = 0; t < occupied.size(); ++t) occupied[t] += placed[t];
  }
  constexpr std::uint64_t kRepeats = 10;
  rotations.settle(occupied, kRepeats);
  std::vector<std::size_t> settled;
  for (const Loads& w : footprints) settled.push_back(rotations.choose(occupied, w));

  std::uint64_t best = UINT64_MAX;
  for (std::size_t a = 0; a < 8; ++a)
    for (std::size_t b = 0; b < 8; ++b)
      for (std::size_t c = 0; c < 8; ++c) best = std::min(best, peak(occupied, footprints, {a, b, c}, kRepeats));
  EXPECT_EQ(peak(occupied, footprints, settled, kRepeats), best);
  EXPECT_LT(best, peak(occupied, footprints, planned, kRepeats));

  // Settled rotations hold whatever the host looks like later, and a second
  // settlement leaves them alone.
  const Loads other{9, 9, 9, 9, 0, 0, 0, 0};
  rotations.settle(other, kRepeats);
  for (std::size_t g = 0; g < footprints.size(); ++g) EXPECT_EQ(rotations.choose(other, footprints[g]), settled[g]);
}

// A layer may hold two GEMMs of one footprint (and a GEMM without weights):
// each is a copy of its own when settling, and the later layers hand the
// settled rotations out in turn, the same pair in every layer, instead of
// stacking both copies on one rotation.
TEST(RepeatedGemmRotations, EqualFootprintsOfOneLayerSettleAsSeparateCopies) {
  const Loads w{4, 4, 0, 0, 0, 0, 0, 0};
  const Loads none(8, 0);
  Loads occupied{1, 0, 0, 0, 0, 0, 0, 0};
  RepeatedGemmRotations rotations;
  for (const Loads* f : {&w, &none, &w}) {
    const Loads placed = turned(*f, rotations.choose(occupied, *f));
    for (std::size_t t = 0; t < occupied.size(); ++t) occupied[t] += placed[t];
  }
  constexpr std::uint64_t kRepeats = 10;
  rotations.settle(occupied, kRepeats);

  std::uint64_t best = UINT64_MAX;
  for (std::size_t a = 0; a < 8; ++a)
    for (std::size_t b = 0; b < 8; ++b) best = std::min(best, peak(occupied, {w, w}, {a, b}, kRepeats));
  std::vector<std::size_t> first;
  for (int layer = 0; layer < 3; ++layer) {
    std::vector<std::size_t> settled;
    settled.push_back(rotations.choose(occupied, w));
    (void)rotations.choose(occupied, none);
    settled.push_back(rotations.choose(occupied, w));
    EXPECT_EQ(peak(occupied, {w, w}, settled, kRepeats), best) << "layer " << layer;
    if (layer == 0) first = settled;
    EXPECT_EQ(settled, first) << "layer " << layer;
  }
}

TEST(RepeatedGemmRotations, UnsettledFootprintsTakeTheUsualChoiceAndSettlingIsDeterministic) {
  const Loads occupied{0, 3, 0, 0, 1, 0};
  const Loads w{5, 5, 0, 0, 0, 0};
  RepeatedGemmRotations one, two;
  EXPECT_EQ(one.choose(occupied, w), choose_gemm_tile_rotation(occupied, w));
  EXPECT_EQ(two.choose(occupied, w), choose_gemm_tile_rotation(occupied, w));
  // No repeats: the planned rotation is kept.
  RepeatedGemmRotations none;
  const std::uint16_t planned = none.choose(occupied, w);
  none.settle(occupied, 0);
  EXPECT_EQ(none.choose(Loads{7, 0, 0, 0, 0, 0}, w), planned);

  one.settle(occupied, 4);
  two.settle(occupied, 4);
  EXPECT_EQ(one.choose(occupied, w), two.choose(occupied, w));
  // A footprint first seen after the settlement is planned as usual.
  const Loads later{0, 0, 1, 1, 1, 0};
  EXPECT_EQ(one.choose(occupied, later), choose_gemm_tile_rotation(occupied, later));
}

}  // namespace
}  // namespace ipu::compiler
