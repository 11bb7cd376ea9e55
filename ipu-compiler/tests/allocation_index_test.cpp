/*
 * Checks AllocationIndex, which maps each (tensor, tile) pair to its allocations in list order and
 * answers home and input addresses from them, and Schedule::validate_allocations, which checks
 * tiles, address overflow, alias backing and overlaps of live allocations. Hand-written cases fix
 * the exact error texts. Random lists compare the index with a plain ordered map and the overlap
 * check with a pairwise check. The builders home and make come from schedule_builders.hpp.
 */
#include "ipu/compiler/allocation_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "schedule_builders.hpp"

namespace ipu::compiler {
namespace {

using testing::home;
using testing::make;

// Ten filler allocations of tensor 99; entries 2, 5 and 9 belong to tensor 7 on tile 3, entry 6 to
// tensor 7 on tile 4.
TEST(AllocationIndex, HomeAddressTakesTheFirstHomeLikeEntry) {
  std::vector<Allocation> list(10, home(99, 0, 0, 4));
  list[2] = home(7, 3, 0x2000, 16);
  list[9] = home(7, 3, 0x9000, 16);
  list[5] = make(AllocationKind::exchange_staging(4), 7, 3, 0x50000, 16, 4, 5);
  list[6] = home(7, 4, 0x6000, 16);
  {
    const AllocationIndex index(list);
    // Entry 2 wins over entry 9 because it comes first in the list; the staging entry at 5 does
    // not count as a home.
    EXPECT_EQ(index.home_address(7, 3).value(), 0x2000u);
    EXPECT_EQ(index.home_address(7, 4).value(), 0x6000u);
    std::vector<std::uint64_t> walked;
    for (const std::uint64_t i : index.chain(7, 3)) walked.push_back(i);
    // The chain holds every kind, including the staging entry, in list order.
    EXPECT_EQ(walked, (std::vector<std::uint64_t>{2, 5, 9}));
    EXPECT_TRUE(index.chain(7, 5).empty());
    EXPECT_EQ(index.first(8, 3), AllocationIndex::kEnd);
  }
  // A home alias placed before entry 2 now counts as the home, so a fresh index built after the
  // edit answers 0x1000.
  list[0] = make(AllocationKind::home_alias(1), 7, 3, 0x1000, 16, 0, 3);
  const AllocationIndex index(list);
  EXPECT_EQ(index.home_address(7, 3).value(), 0x1000u);
}

// Staging with start 4 and end 5 serves only phase 5, so it covers phases after start up to and
// including end; phases 3, 4 and 6 read the home.
TEST(AllocationIndex, StagingServesPhasesAfterStartUpToEnd) {
  const std::vector<Allocation> list{
      home(7, 3, 0x2000, 16),
      make(AllocationKind::exchange_staging(4), 7, 3, 0x50000, 16, 4, 5),
  };
  const AllocationIndex index(list);
  struct Case {
    std::uint64_t phase;
    std::uint32_t address;
  };
  const Case cases[] = {{3, 0x2000}, {4, 0x2000}, {5, 0x50000}, {6, 0x2000}};
  for (const Case& c : cases) EXPECT_EQ(index.compute_input_address(7, 3, c.phase).value(), c.address) << c.phase;
}

TEST(AllocationIndex, MissingHome) {
  const std::vector<Allocation> list{make(AllocationKind::exchange_staging(4), 7, 3, 0x50000, 16, 4, 5)};
  const AllocationIndex index(list);
  const auto r = index.home_address(7, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CompileError::memory("missing home allocation for tensor 7 on tile 3"));
  // With no home, a phase that the staging does not serve fails with the home error, while phase 5
  // still gets the staging address.
  const auto staged = index.compute_input_address(7, 3, 6);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), r.error());
  EXPECT_EQ(index.compute_input_address(7, 3, 5).value(), 0x50000u);
}

// The chains of the index against a plain ordered map of every pair's indices
// in list order, on random lists whose pairs repeat, share tensors across
// tiles and tiles across tensors, and use tensor ids with high bits set. The
// sizes cross the table's growth points and the one-digit/two-digit sorts.
TEST(AllocationIndex, ChainsMatchAPlainMapOnRandomLists) {
  std::mt19937_64 rng(2024);
  // The size list includes 0, to give an empty list.
  const std::size_t sizes[] = {0, 1, 2, 3, 11, 12, 100, 1365, 1366, 1367, 3000, 20000};
  for (const std::size_t n : sizes) {
    // The distinct counts range from a single tensor, so that every pair repeats, to 4n + 1, so
    // that most pairs are single.
    for (const std::uint64_t distinct : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{n / 3 + 1}, std::uint64_t{4 * n + 1}}) {
      std::uniform_int_distribution<std::uint64_t> tensor(0, distinct);
      std::uniform_int_distribution<int> tile(0, 7), high(0, 3);
      // The largest base plus the largest offset, 4 × 20000 + 1, stays below the 64-bit limit, so
      // tensor + 1 below does not wrap.
      const TensorId highs[] = {0, TensorId{1} << 40, TensorId{1} << 63, ~TensorId{0} - 100'000'000};
      std::vector<Allocation> list;
      for (std::size_t i = 0; i < n; ++i) {
        const TensorId t = highs[high(rng)] + tensor(rng);
        // Tiles are multiples of 9000 up to 63000, which still fit 16 bits.
        Allocation a = home(t, static_cast<std::uint16_t>(tile(rng) * 9000), 0, 4);
        // Every third entry is staging, so chains mix kinds.
        if (i % 3 == 1) a.kind = AllocationKind::exchange_staging(1);
        list.push_back(a);
      }
      std::map<std::pair<TensorId, std::uint16_t>, std::vector<std::uint64_t>> expected;
      // Reference: every index, appended in list order under its (tensor, tile) key.
      for (std::uint64_t i = 0; i < list.size(); ++i) expected[{list[i].tensor, list[i].tile}].push_back(i);

      const AllocationIndex index(list);
      std::size_t on_chains = 0;
      for (const auto& [pair, indices] : expected) {
        std::vector<std::uint64_t> walked;
        for (const std::uint64_t i : index.chain(pair.first, pair.second)) walked.push_back(i);
        ASSERT_EQ(walked, indices) << n << " " << distinct << " " << pair.first << "@" << pair.second;
        on_chains += walked.size();
      }
      // Together with the per-chain matches, the equal total shows that each index lies on exactly
      // one chain.
      EXPECT_EQ(on_chains, list.size());
      // Pairs that are not in the list: a near tensor, or a listed tensor on
      // another tile.
      for (std::size_t k = 0; k < 200 && !list.empty(); ++k) {
        const Allocation& a = list[k % list.size()];
        for (const auto& [t, tl] : {std::pair{a.tensor + 1, a.tile}, std::pair{a.tensor, std::uint16_t(a.tile + 1)}}) {
          if (!expected.contains({t, tl})) {
            EXPECT_EQ(index.first(t, tl), AllocationIndex::kEnd) << t << "@" << tl;
          }
        }
      }
    }
  }
}

// Builds a command that has only the kernel, role, output and inputs set, for the use lists in
// error messages.
KernelCommand uses(std::string kernel, std::string role, TensorId output, std::vector<TensorId> inputs) {
  KernelCommand c;
  c.key.kernel = std::move(kernel);
  c.key.role = std::move(role);
  c.output = output;
  c.inputs = std::move(inputs);
  return c;
}

// A schedule of `tiles` tiles without phases holding the allocations `list`.
Schedule schedule_of_allocations(std::vector<Allocation> list, std::uint16_t tiles = 8) {
  Schedule s;
  s.tiles = tiles;
  s.allocations = std::move(list);
  return s;
}

TEST(ValidateAllocations, Cases) {
  struct Case {
    const char* name;
    std::vector<Allocation> list;
    const char* error;  // nullptr: valid
  };
  // Phase ranges are half-open: [0, 3) and [3, 5) do not meet, so sharing bytes across them is
  // allowed.
  const Case cases[] = {
      {"consecutive phases share bytes",
       {home(1, 0, 0x1000, 0x100, 0, 3), home(2, 0, 0x1080, 0x100, 3, 5)},
       nullptr},
      {"touching addresses", {home(1, 0, 0x1000, 0x100), home(2, 0, 0x1100, 0x100)}, nullptr},
      {"other tiles", {home(1, 0, 0x1000, 0x100), home(2, 1, 0x1000, 0x100)}, nullptr},
      {"overlap names the live one second",
       {home(1, 0, 0x1000, 0x100, 0, 3), home(2, 0, 0x1080, 0x100, 2, 5)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x1080..0x1180 at phases 2..5 and "
       "0x1000..0x1100 at phases 0..3"},
      {"zero bytes and empty ranges never clash",
       {home(1, 0, 0x1000, 0x100), home(2, 0, 0x1000, 0, 0, 9), home(3, 0, 0x1000, 0x10, 4, 4),
        home(4, 0, 0x1000, 0x10, 6, 2)},
       nullptr},
      {"zero bytes still checked for the tile", {home(2, 8, 0x1000, 0)},
       "tensor 2 is allocated on tile 8, outside the 8-tile schedule"},
      {"tile before overlaps",
       {home(1, 0, 0x1000, 0x100), home(2, 0, 0x1000, 0x100), home(3, 8, 0, 4)},
       "tensor 3 is allocated on tile 8, outside the 8-tile schedule"},
      {"address overflow", {home(5, 2, 0xFFFFFF00, 0x100)}, "tensor 5 allocation address overflows on tile 2"},
      {"address overflow of an empty range", {home(5, 2, 0xFFFFFF00, 0x100, 3, 3)},
       "tensor 5 allocation address overflows on tile 2"},
      {"top of the address space", {home(5, 2, 0xFFFFFF00, 0xFF)}, nullptr},
      {"backed alias never overlaps its source",
       {home(1, 0, 0x1000, 0x100, 2, 9), make(AllocationKind::home_alias(1), 2, 0, 0x1040, 0x40, 3, 5)},
       nullptr},
      {"alias before its source",
       {home(1, 0, 0x1000, 0x100, 2, 9), make(AllocationKind::home_alias(1), 2, 0, 0x1040, 0x40, 1, 5),
        home(1, 3, 0x2000, 0x10, 0, kOpenEnd)},
       "tensor 2 alias 0x1040..0x1080@1..5 on tile 0 is not backed by source tensor 1 (local: "
       "0x1000..0x1100@2..9 Home; global: tile0:0x1000..0x1100@2..9 Home, "
       "tile3:0x2000..0x2010@0..18446744073709551615 Home)"},
      {"alias past its source's bytes",
       {home(1, 0, 0x1000, 0x100), make(AllocationKind::home_alias(1), 2, 0, 0x10C0, 0x41, 3, 5)},
       "tensor 2 alias 0x10c0..0x1101@3..5 on tile 0 is not backed by source tensor 1 (local: "
       "0x1000..0x1100@0..18446744073709551615 Home; global: tile0:0x1000..0x1100@0..18446744073709551615 Home)"},
      {"alias without source",
       {make(AllocationKind::home_alias(4), 2, 1, 0x1000, 0x40, 0, 1)},
       "tensor 2 alias 0x1000..0x1040@0..1 on tile 1 is not backed by source tensor 4 (local: ; global: )"},
      {"alias backed by an alias",
       {home(1, 0, 0x1000, 0x100), make(AllocationKind::home_alias(1), 2, 0, 0x1000, 0x80, 0, 9),
        make(AllocationKind::home_alias(2), 3, 0, 0x1000, 0x40, 1, 2)},
       nullptr},
      {"staging joins the sweep",
       {home(1, 0, 0x50000, 0x100, 0, 3), make(AllocationKind::exchange_staging(2), 2, 0, 0x500F0, 0x10, 2, 3)},
       "live tensors 2 (ExchangeStaging { phase: 2 }; ) and 1 (Home; ) overlap on tile 0: 0x500f0..0x50100 at "
       "phases 2..3 and 0x50000..0x50100 at phases 0..3"},
      {"the lower neighbour is reported first",
       {home(1, 0, 0x1000, 0x100, 0, 9), home(3, 0, 0x1200, 0x100, 0, 9), home(2, 0, 0x10F0, 0x120, 1, 2)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x10f0..0x1210 at phases 1..2 and "
       "0x1000..0x1100 at phases 0..9"},
      {"the upper neighbour", {home(3, 0, 0x1200, 0x100, 0, 9), home(2, 0, 0x1100, 0x101, 1, 2)},
       "live tensors 2 (Home; ) and 3 (Home; ) overlap on tile 0: 0x1100..0x1201 at phases 1..2 and "
       "0x1200..0x1300 at phases 0..9"},
  };
  for (const Case& c : cases) {
    const auto r = schedule_of_allocations(c.list).validate_allocations();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), CompileError::memory(c.error)) << c.name;
    }
  }
}

TEST(ValidateAllocations, MessagesNameTheFirstThreeUses) {
  // Tensor 1 is used in four commands; only the first three appear, each as the phase's operation
  // id, kernel and role. The output of gelu counts as a use of tensor 2.
  Schedule s = schedule_of_allocations({home(1, 0, 0x1000, 0x100, 0, 9), home(2, 0, 0x1080, 0x10, 4, 5)});
  s.phases.emplace_back(ComputePhase{{uses("copy_u64", "stage", 1, {3, 3})}, 0});
  s.phases.emplace_back(ExchangePhase{});
  s.phases.emplace_back(ComputePhase{{uses("add_f16", "residual", 4, {1, 5}), uses("gelu", "mlp", 2, {1})}, 2});
  s.phases.emplace_back(ComputePhase{{uses("copy_u64", "late", 6, {1})}, 3});
  const auto r = s.validate_allocations();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "SRAM allocation failed: live tensors 2 (Home; 2:gelu:mlp) and 1 (Home; 0:copy_u64:stage, "
            "2:add_f16:residual, 2:gelu:mlp) overlap on tile 0: 0x1080..0x1090 at phases 4..5 and 0x1000..0x1100 at "
            "phases 0..9");
}

// A random list on a few tiles, without aliases.
std::vector<Allocation> random_list(std::mt19937_64& rng, std::size_t count, std::uint16_t tiles) {
  // Tensor ids cycle over 50 values. Bytes may be 0, and end is open one time in eight, otherwise
  // start plus 0 to 7, so empty ranges occur; one entry in six is staging.
  std::uniform_int_distribution<int> tile(0, tiles - 1), phase(0, 30), coin(0, 7), kind(0, 5);
  std::uniform_int_distribution<std::uint32_t> address(0, 0x4000), bytes(0, 0x200);
  std::vector<Allocation> list;
  for (std::size_t i = 0; i < count; ++i) {
    Allocation a = home(i % 50, static_cast<std::uint16_t>(tile(rng)), address(rng), bytes(rng));
    a.start = static_cast<std::uint64_t>(phase(rng));
    a.end = coin(rng) == 0 ? kOpenEnd : a.start + static_cast<std::uint64_t>(phase(rng)) / 4;
    if (kind(rng) == 0) a.kind = AllocationKind::exchange_staging(a.start);
    list.push_back(a);
  }
  return list;
}

// Reference overlap test: same tile, both non-empty in bytes and phases, and both half-open ranges
// intersect.
bool clashes(const Allocation& a, const Allocation& b) {
  if (a.tile != b.tile || a.bytes == 0 || b.bytes == 0 || a.start >= a.end || b.start >= b.end) return false;
  const bool bytes = a.address < b.end_address() && b.address < a.end_address();
  const bool phases = a.start < b.end && b.start < a.end;
  return bytes && phases;
}

TEST(ValidateAllocations, OverlapSweepAgreesWithAPairwiseCheck) {
  std::mt19937_64 rng(1234);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t tiles = 4;
    const std::vector<Allocation> list = random_list(rng, 2 + round % 40, tiles);
    std::optional<std::uint16_t> lowest_tile;
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (!clashes(list[i], list[j])) continue;
        // The lowest tile among all clashing pairs is what the validator must report.
        if (!lowest_tile || list[i].tile < *lowest_tile) lowest_tile = list[i].tile;
      }
    }
    const auto r = schedule_of_allocations(list, tiles).validate_allocations();
    ASSERT_EQ(r.has_value(), !lowest_tile.has_value()) << "round " << round;
    if (r) continue;
    ++failures;
    // The reported clash is a real one on the lowest clashing tile.
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(fmt::format("overlap on tile {}:", *lowest_tile)), std::string::npos) << text;
    bool real = false;
    // Both orders of each clashing pair are tried, since the message may name either allocation
    // first.
    for (std::size_t i = 0; i < list.size() && !real; ++i) {
      for (std::size_t j = 0; j < list.size() && !real; ++j) {
        if (i == j || !clashes(list[i], list[j])) continue;
        const Allocation& n = list[i];
        const Allocation& l = list[j];
        real = text == CompileError::memory(
                           fmt::format("live tensors {} ({}; ) and {} ({}; ) overlap on tile {}: 0x{:x}..0x{:x} at "
                                       "phases {}..{} and 0x{:x}..0x{:x} at phases {}..{}",
                                       n.tensor, n.kind.debug(), l.tensor, l.kind.debug(), n.tile, n.address,
                                       n.end_address(), n.start, n.end, l.address, l.end_address(), l.start, l.end))
                           .to_string();
      }
    }
    EXPECT_TRUE(real) << text;
  }
  // The bounds check that the random lists give both valid and failing rounds.
  EXPECT_GT(failures, 20);  // the generator makes both outcomes
  EXPECT_LT(failures, 290);
}

TEST(ValidateAllocations, ReportIsTheSameEveryRun) {
  std::mt19937_64 rng(99);
  // 3000 allocations on 64 tiles; the result must not change between repeated runs.
  const Schedule s = schedule_of_allocations(random_list(rng, 3000, 64), 64);
  const auto first = s.validate_allocations();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.validate_allocations(), first);
}

}  // namespace
}  // namespace ipu::compiler
