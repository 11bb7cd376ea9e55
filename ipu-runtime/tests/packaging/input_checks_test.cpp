// The first steps of a packaging attempt: resident slices in permanent
// memory, tile intervals and the exchange launch count.
#include "ipu/runtime/packaging/input_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.hpp"

namespace ipu::runtime::packaging {
namespace {

using namespace ipu::runtime::testing;
using compiler::Allocation;
using compiler::AllocationKind;

// Turns the check into one string, "covered" or the error text, so each table case compares a
// single value. The binding is one slice of `bytes` at `address` on `slice_tile`.
std::string resident_check(std::vector<Allocation> allocations, std::uint16_t slice_tile, std::uint32_t address,
                           std::uint32_t bytes) {
  ExecutableGraph g = c600_graph();
  g.schedule.allocations = std::move(allocations);
  g.resident_bindings.push_back(binding_at("w", slice_tile, address, bytes));
  const auto r = check_resident_slices(g, c600());
  return r ? std::string("covered") : r.error().to_string();
}

TEST(ResidentSlices, MustLieInsideOnePermanentAllocation) {
  // The slice is [0x60000, 0x60100) on logical tile 4; the message gives that tile's physical
  // number.
  const std::string uncovered = "resident host tensor w slice on physical tile " + std::to_string(physical(4)) +
                                " at 0x60000..0x60100 has no permanent allocation";
  // Only a single allocation made by `resident` on the same tile, covering the whole slice,
  // passes. Adjacent halves, a later start, a closed end, alias or staging kinds, or another tile
  // all fail. A covering allocation still counts when another overlapping one follows it.
  const struct Case {
    const char* what;
    std::vector<Allocation> allocations;
    std::string want;
  } cases[] = {
      {"exactly [a, b)", {resident(1, 4, 0x60000, 0x100)}, "covered"},
      {"inside a larger one", {resident(1, 4, 0x5FF00, 0x300)}, "covered"},
      {"a long one before a short one still covers",
       {resident(1, 4, 0x5F000, 0x2000), resident(2, 4, 0x5FF80, 0x10)},
       "covered"},
      {"across [a, b) + [b, c)", {resident(1, 4, 0x60000, 0x80), resident(2, 4, 0x60080, 0x80)}, uncovered},
      {"under one starting after the slice", {resident(1, 4, 0x60010, 0x200)}, uncovered},
      {"starting at phase 3", {transient(1, 4, 0x60000, 0x100, 3, compiler::kOpenEnd)}, uncovered},
      {"with a closed end", {transient(1, 4, 0x60000, 0x100, 0, 9)}, uncovered},
      {"an alias", {Allocation{AllocationKind::home_alias(2), 1, 0, compiler::kOpenEnd, 0x60000, 0x100, 4}}, uncovered},
      {"staging", {Allocation{AllocationKind::exchange_staging(0), 1, 0, compiler::kOpenEnd, 0x60000, 0x100, 4}},
       uncovered},
      {"on another tile", {resident(1, 5, 0x60000, 0x100)}, uncovered},
      {"no permanent allocation at all", {}, uncovered},
  };
  for (const Case& c : cases) EXPECT_EQ(resident_check(c.allocations, 4, 0x60000, 0x100), c.want) << c.what;
}

TEST(ResidentSlices, Errors) {
  ExecutableGraph g = c600_graph();
  // kC600Tiles (1472) is one past the last logical tile.
  g.schedule.allocations = {resident(1, kC600Tiles, 0x60000, 0x100)};
  EXPECT_EQ(check_resident_slices(g, c600()).error().to_string(), "logical tile 1472 is out of range");

  // 0xFFFFFF00 + 0x100 is 2^32, which overflows the 32-bit end.
  g.schedule.allocations = {resident(1, 0, 0xFFFFFF00, 0x100)};
  EXPECT_EQ(check_resident_slices(g, c600()).error().to_string(), "resident allocation address overflow");

  g.schedule.allocations = {resident(1, 0, 0x60000, 0x100)};
  // A slice of 0x100000000 bytes does not fit 32 bits and fails the narrowing conversion.
  g.resident_bindings = {package::Binding{"w", "f16", {}, {{0, 0x100000000, physical(0), 0x60000}}}};
  EXPECT_EQ(check_resident_slices(g, c600()).error().to_string(), "out of range integral type conversion attempted");
  // 0xFFFFFF00 + 0x200 passes 2^32.
  g.resident_bindings = {package::Binding{"w", "f16", {}, {{0, 0x200, physical(0), 0xFFFFFF00}}}};
  EXPECT_EQ(check_resident_slices(g, c600()).error().to_string(), "resident host binding address overflow");
  // A physical tile the C600 does not have holds nothing.
  g.resident_bindings = {package::Binding{"w", "f16", {}, {{0, 0x10, 5000, 0x60000}}}};
  EXPECT_EQ(check_resident_slices(g, c600()).error().to_string(),
            "resident host tensor w slice on physical tile 5000 at 0x60000..0x60010 has no permanent allocation");
}

TEST(TileIntervals, EveryAllocationInOrderOnItsTile) {
  compiler::Schedule s;
  s.tiles = 3;
  s.allocations = {resident(1, 2, 0x60000, 0x10), transient(2, 0, 0x70000, 4, 1, 2), resident(3, 2, 0x50000, 0)};
  // Intervals keep allocation order within a tile (0x60000 before 0x50000 on tile 2), a zero-byte
  // allocation stays as an empty interval, and tile 1 gets none.
  EXPECT_EQ(tile_allocation_intervals(s).value(),
            (std::vector<AddressIntervals>{{{0x70000, 0x70004}}, {}, {{0x60000, 0x60010}, {0x50000, 0x50000}}}));
  // With three tiles in the schedule, tile 3 is out of range.
  s.allocations.push_back(resident(4, 3, 0x60000, 4));
  EXPECT_EQ(tile_allocation_intervals(s).error().to_string(), "allocation tile exceeds schedule tile count");
  // 0xFFFFFFF0 + 0x20 wraps past 2^32.
  s.allocations.back() = resident(4, 1, 0xFFFFFFF0, 0x20);
  EXPECT_EQ(tile_allocation_intervals(s).error().to_string(), "allocation address overflow");
  // The first failing allocation names the failure.
  s.allocations.push_back(resident(5, 3, 0x60000, 4));
  EXPECT_EQ(tile_allocation_intervals(s).error().to_string(), "allocation address overflow");
}

// The program has `exchanges` exchange steps followed by `computes` idle steps; the launch count
// depends only on the exchange steps.
compiler::LoweredTileProgram program_with(std::size_t exchanges, std::size_t computes) {
  compiler::LoweredTileProgram p;
  for (std::size_t i = 0; i < exchanges; ++i) p.steps.emplace_back(compiler::ExchangeStep{i, 0, nullptr});
  for (std::size_t i = 0; i < computes; ++i) p.steps.emplace_back(compiler::IdleStep{0, i});
  return p;
}

TEST(LaunchCount, EqualOnEveryProgram) {
  std::vector<compiler::LoweredTileProgram> programs;
  // An empty program list gives zero launches.
  EXPECT_EQ(exchange_launch_count(programs).value(), 0u);
  programs.push_back(program_with(2, 1));
  programs.push_back(program_with(2, 3));
  EXPECT_EQ(exchange_launch_count(programs).value(), 2u);
  programs.push_back(program_with(1, 4));
  // Here one exchange step stands against two.
  EXPECT_EQ(exchange_launch_count(programs).error().to_string(), "per-tile programs disagree on exchange launch count");
}

TEST(CheckAndLower, GivenProgramsAreUsedAsTheyAre) {
  const ExecutableGraph g = c600_graph();
  const auto given = [] {
    std::vector<compiler::LoweredTileProgram> programs;
    programs.push_back(program_with(1, 0));
    programs.push_back(program_with(1, 2));
    programs[1].tile = 9;
    return programs;
  };
  auto checked = check_and_lower(g, 2, given());
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  // Given programs pass through unchanged, tile numbers included, and still yield the launch count
  // and one interval list per C600 tile.
  EXPECT_EQ(checked->programs, given());
  EXPECT_EQ(checked->launch_count, 1u);
  EXPECT_EQ(checked->tile_intervals.size(), kC600Tiles);
  // The same programs with 3 in place of 2 are rejected.
  EXPECT_EQ(check_and_lower(g, 3, given()).error().to_string(), "profile layout tile count differs from schedule");
  // Without programs the schedule is lowered: one per tile.
  EXPECT_EQ(check_and_lower(g, 0, std::nullopt).value().programs.size(), kC600Tiles);

  ExecutableGraph narrow;
  narrow.schedule.tiles = 16;
  // A 16-tile schedule is rejected.
  EXPECT_EQ(check_and_lower(narrow, 0, std::nullopt).error().to_string(),
            "the direct C600 runtime requires a schedule for every discovered tile");
  ExecutableGraph overlapping = c600_graph();
  // [0x60000, 0x60008) and [0x60004, 0x6000C) share four bytes on tile 0, and the failure carries
  // a compiler error.
  overlapping.schedule.allocations = {resident(1, 0, 0x60000, 8), resident(2, 0, 0x60004, 8)};
  const auto invalid = check_and_lower(overlapping, 0, std::nullopt);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().get<compiler::CompileError>(), nullptr);
}

TEST(SlimComputeCommands, KeepWhatCodeGenerationReads) {
  compiler::LoweredComputeCommand full;
  full.inputs = {4, 5};
  full.input_addresses = {0x60000, 0x60100};
  full.args = {7, 8};
  full.key = {{16, 64, 64}, "gemm_f16_init_rows_16_inner_64_output_64", "qkv"};
  full.alignment = 8;
  full.worker_count = 6;
  full.operation_id = 12;
  full.phase = 40;
  full.output = 6;
  full.metadata = {{"label", "q"}};
  full.output_address = 0x60200;
  std::vector<compiler::LoweredTileProgram> programs(1);
  programs[0].steps.emplace_back(compiler::ComputeStep{std::make_unique<compiler::LoweredComputeCommand>(full)});
  programs[0].steps.emplace_back(compiler::IdleStep{12, 41});
  slim_compute_commands(programs);

  // `kept` starts from a default command, so equality shows every other field was reset: inputs,
  // alignment, worker count, operation id, output, metadata and the rest of the key.
  compiler::LoweredComputeCommand kept;
  kept.input_addresses = full.input_addresses;
  kept.args = full.args;
  kept.key.kernel = full.key.kernel;
  kept.phase = full.phase;
  kept.output_address = full.output_address;
  EXPECT_EQ(*std::get<compiler::ComputeStep>(programs[0].steps[0]).command, kept);
  // Idle steps pass through untouched.
  EXPECT_EQ(std::get<compiler::IdleStep>(programs[0].steps[1]), (compiler::IdleStep{12, 41}));
}

}  // namespace
}  // namespace ipu::runtime::packaging
