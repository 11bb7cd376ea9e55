/*
 * Tests the composition and upkeep of compiler schedules, and how errors render. `Schedule` is
 * move-only, with `deep_copy` and a per-object `identity`. `append_child_schedule` shifts a
 * child's phase numbers by the parent's phase count and leaves the parent untouched on failure.
 * `discard_profile_metadata` strips profiling fields from a half-open range of phases.
 * `CompileError` texts, debug forms and error sources must survive boxing into `DynError` and
 * conversion through `IPU_TRY`.
 */
#include "ipu/compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "ipu/compiler/error.hpp"
#include "ipu/support/dyn_error.hpp"

namespace ipu::compiler {
namespace {

// Defaults give a 16-byte buffer at 0x1000 on tile 0, so most cases only vary the kind, tensor and
// phase range.
Allocation alloc(AllocationKind kind, TensorId tensor, std::uint64_t start, std::uint64_t end,
                 std::uint32_t address = 0x1000, std::uint32_t bytes = 16, std::uint16_t tile = 0) {
  return Allocation{kind, tensor, start, end, address, bytes, tile};
}

// Fills every command field with non-default values, so a test can check which fields a metadata
// discard clears and which it keeps.
KernelCommand kernel_command(std::string kernel, std::uint16_t tile) {
  KernelCommand c;
  c.inputs = {1, 1};
  c.args = {7};
  c.key = SpecializationKey{{12, 64}, std::move(kernel), "row-sharded-residual"};
  c.alignment = 8;
  c.worker_count = 6;
  c.output = 2;
  c.metadata = {{"label", "x"}, {"rows", "12"}};
  c.tile = tile;
  return c;
}

// Each phase is an empty exchange phase; the phase count is what `append_child_schedule` shifts a
// child's phase numbers by.
Schedule with_phases(std::uint16_t tiles, std::size_t count) {
  Schedule s;
  s.tiles = tiles;
  for (std::size_t i = 0; i < count; ++i) s.phases.emplace_back(ExchangePhase{});
  return s;
}

TEST(Schedule, IsMoveOnlyWithAnExplicitDeepCopy) {
  static_assert(!std::is_copy_constructible_v<Schedule>);
  static_assert(!std::is_copy_assignable_v<Schedule>);
  static_assert(std::is_nothrow_move_constructible_v<Schedule>);

  Schedule a = with_phases(4, 2);
  a.allocations.push_back(alloc(AllocationKind::home(), 3, 0, kOpenEnd));
  // Identity follows the object, not its contents: a deep copy gets a new one, and a move carries
  // it over to the destination.
  const std::uint64_t id = a.identity();

  Schedule copy = a.deep_copy();
  EXPECT_TRUE(copy.same_contents(a));
  EXPECT_NE(copy.identity(), id);

  Schedule moved = std::move(a);
  EXPECT_EQ(moved.identity(), id);
  EXPECT_NE(a.identity(), id);  // NOLINT: the emptied source is a schedule of its own
  // The move also empties the source's vectors, so a moved-from schedule is a valid empty
  // schedule.
  EXPECT_TRUE(a.allocations.empty());
  EXPECT_TRUE(a.phases.empty());

  Schedule fresh;
  EXPECT_NE(fresh.identity(), moved.identity());
  EXPECT_NE(fresh.identity(), copy.identity());
}

TEST(AppendChild, ShiftsPhaseNumbersOfAllocationsAndOperations) {
  struct Case {
    Allocation child;
    Allocation expected;
  };
  // The parent has 10 phases, so finite phases shift by 10: start 0, end 3 becomes 10 to 13. A
  // range that starts at 0 and ends at kOpenEnd is permanent and keeps 0 to kOpenEnd. A kOpenEnd
  // end is never shifted.
  const Case cases[] = {
      {alloc(AllocationKind::home(), 1, 0, kOpenEnd), alloc(AllocationKind::home(), 1, 0, kOpenEnd)},
      {alloc(AllocationKind::home(), 1, 0, 3), alloc(AllocationKind::home(), 1, 10, 13)},
      {alloc(AllocationKind::home(), 1, 4, kOpenEnd), alloc(AllocationKind::home(), 1, 14, kOpenEnd)},
      {alloc(AllocationKind::home_alias(9), 1, 2, 5), alloc(AllocationKind::home_alias(9), 1, 12, 15)},
      {alloc(AllocationKind::exchange_staging(2), 1, 2, 3), alloc(AllocationKind::exchange_staging(12), 1, 12, 13)},
      // A permanent staging buffer keeps its range but its phase moves.
      {alloc(AllocationKind::exchange_staging(2), 1, 0, kOpenEnd),
       alloc(AllocationKind::exchange_staging(12), 1, 0, kOpenEnd)},
  };
  for (const Case& c : cases) {
    // A fresh parent for each case keeps one case's appended allocation out of the next.
    Schedule parent = with_phases(1472, 10);
    Schedule child;
    child.tiles = 1472;
    child.allocations.push_back(c.child);
    ASSERT_TRUE(append_child_schedule(parent, std::move(child)).has_value());
    ASSERT_EQ(parent.allocations.size(), 1u);
    EXPECT_EQ(parent.allocations[0], c.expected) << c.child.kind.debug() << " " << c.child.start;
  }
}

// The child has an exchange phase and a compute phase plus allocations and layouts, so ordering,
// shifting and the dropping of layouts are all checked in one merge.
TEST(AppendChild, AppendsInOrderAndShiftsOnlyComputeOperationIds) {
  Schedule parent = with_phases(8, 10);
  parent.allocations.push_back(alloc(AllocationKind::home(), 100, 0, kOpenEnd));
  Schedule child;
  child.tiles = 8;
  ComputePhase compute;
  compute.operation_id = 7;
  compute.commands.push_back(kernel_command("add_f16", 3));
  ExchangePhase exchange;
  exchange.transfers.push_back(ExchangeTransfer{0x50000, 5, 64, 1, 2});
  child.phases.emplace_back(exchange);
  child.phases.emplace_back(compute);
  child.allocations.push_back(alloc(AllocationKind::home(), 5, 1, 2));
  child.allocations.push_back(alloc(AllocationKind::home(), 6, 0, 1));
  child.layouts.push_back(Layout{{1, 2}});

  ASSERT_TRUE(append_child_schedule(parent, std::move(child)).has_value());
  ASSERT_EQ(parent.phases.size(), 12u);
  EXPECT_EQ(*parent.phases[10].exchange(), exchange);
  ASSERT_TRUE(parent.phases[11].is_compute());
  // Operation ids shift by the same offset as phases: 7 + 10 = 17.
  EXPECT_EQ(parent.phases[11].compute()->operation_id, 17u);
  EXPECT_EQ(parent.phases[11].compute()->commands, compute.commands);
  ASSERT_EQ(parent.allocations.size(), 3u);
  EXPECT_EQ(parent.allocations[0].tensor, 100u);
  // Child allocations go after the parent's in the child's order: phases 1 to 2 become 11 to 12,
  // and 0 to 1 become 10 to 11.
  EXPECT_EQ(parent.allocations[1], alloc(AllocationKind::home(), 5, 11, 12));
  EXPECT_EQ(parent.allocations[2], alloc(AllocationKind::home(), 6, 10, 11));
  // The child's layouts are not carried into the parent.
  EXPECT_TRUE(parent.layouts.empty());
}

TEST(AppendChild, EmptyChildOnlyMergesPeaks) {
  Schedule parent = with_phases(16, 3);
  parent.allocations.push_back(alloc(AllocationKind::home(), 1, 0, 2));
  parent.peak_sram = {{0, 100}, {5, 300}};
  Schedule child;
  child.tiles = 16;
  child.peak_sram = {{5, 200}, {9, 50}};
  const Schedule before = parent.deep_copy();
  ASSERT_TRUE(append_child_schedule(parent, std::move(child)).has_value());
  EXPECT_EQ(parent.phases, before.phases);
  EXPECT_EQ(parent.allocations, before.allocations);
  // Peaks merge per tile by maximum: tile 5 keeps max(300, 200) = 300, and tile 9 is added with
  // 50.
  const std::map<std::uint16_t, std::uint32_t> merged{{0, 100}, {5, 300}, {9, 50}};
  EXPECT_EQ(parent.peak_sram, merged);
}

TEST(AppendChild, FailuresLeaveTheParentUnchanged) {
  struct Case {
    const char* name;
    std::uint16_t child_tiles;
    std::vector<Allocation> allocations;
    std::uint64_t operation_id;
    const char* message;
  };
  // With the parent's 10 phases, max - 5 and max - 1 both overflow when shifted. Each case's child
  // also carries a conflicting peak for tile 1, so the unchanged-parent check covers `peak_sram`
  // too.
  const std::uint64_t max = kOpenEnd;
  const Case cases[] = {
      {"tile count", 1471, {}, 0, "composed schedules have different tile counts"},
      {"start overflow", 1472, {alloc(AllocationKind::home(), 1, max - 5, kOpenEnd)}, 0, "allocation phase overflow"},
      {"end overflow", 1472, {alloc(AllocationKind::home(), 1, 0, max - 1)}, 0, "allocation phase overflow"},
      {"staging overflow", 1472, {alloc(AllocationKind::exchange_staging(max), 1, 0, kOpenEnd)}, 0,
       "staging phase overflow"},
      {"operation overflow", 1472, {}, max, "operation ID overflow"},
      // Allocation errors are found before operation-id errors.
      {"allocation first", 1472, {alloc(AllocationKind::home(), 1, 0, max - 1)}, max, "allocation phase overflow"},
  };
  for (const Case& c : cases) {
    Schedule parent = with_phases(1472, 10);
    parent.allocations.push_back(alloc(AllocationKind::home(), 1, 0, 2));
    parent.peak_sram = {{1, 5}};
    const Schedule before = parent.deep_copy();
    Schedule child;
    child.tiles = c.child_tiles;
    child.allocations = c.allocations;
    ComputePhase compute;
    compute.operation_id = c.operation_id;
    child.phases.emplace_back(compute);
    child.peak_sram = {{1, 9}};
    // The child holds a compute phase so that its operation id is shifted and can overflow.
    const auto r = append_child_schedule(parent, std::move(child));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), CompileError::graph(c.message)) << c.name;
    // `same_contents` compares contents, not identity, against the deep copy made before the call.
    EXPECT_TRUE(parent.same_contents(before)) << c.name;
  }
}

// Four compute phases with an exchange phase inserted at index 2 let the range [1, 4) cover both
// kinds.
TEST(DiscardProfileMetadata, ClearsOnlyTheRangeAndKeepsTheCall) {
  Schedule s;
  s.tiles = 4;
  for (std::uint64_t i = 0; i < 4; ++i) {
    ComputePhase compute;
    compute.operation_id = i;
    compute.commands.push_back(kernel_command("gemm_f16_12x64x64", 1));
    s.phases.emplace_back(compute);
  }
  s.phases.insert(s.phases.begin() + 2, Phase(ExchangePhase{{ExchangeTransfer{std::nullopt, 1, 4, 0, 1}}}));
  const Schedule before = s.deep_copy();

  // The range is half-open over phase indices: phases 1 and 3 are compute and lose their metadata,
  // phase 2 is exchange, and phases 0 and 4 lie outside.
  s.discard_profile_metadata(1, 4);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const ComputePhase* compute = s.phases[p].compute()) {
      const KernelCommand& c = compute->commands[0];
      const KernelCommand& old = before.phases[p].compute()->commands[0];
      EXPECT_EQ(c.key.kernel, "gemm_f16_12x64x64");
      EXPECT_EQ(c.inputs, old.inputs);
      EXPECT_EQ(c.args, old.args);
      EXPECT_EQ(c.alignment, old.alignment);
      EXPECT_EQ(c.worker_count, old.worker_count);
      EXPECT_EQ(c.output, old.output);
      EXPECT_EQ(c.tile, old.tile);
      // Kernel name, inputs, args, alignment, workers, output and tile survive; only the shape,
      // role and metadata are emptied.
      const bool inside = p >= 1 && p < 4;
      EXPECT_EQ(c.key.shape.empty(), inside) << p;
      EXPECT_EQ(c.key.role.empty(), inside) << p;
      EXPECT_EQ(c.metadata.empty(), inside) << p;
    } else {
      EXPECT_EQ(s.phases[p], before.phases[p]);
    }
  }
  // An empty range changes nothing.
  s.discard_profile_metadata(0, 0);
  EXPECT_FALSE(s.phases[0].compute()->commands[0].metadata.empty());
}

TEST(DiscardProfileMetadataDeathTest, RangeOutsideTheScheduleStops) {
  Schedule s = with_phases(1, 2);
  // The schedule has 2 phases, so an end of 3 is past it.
  EXPECT_DEATH(s.discard_profile_metadata(0, 3), "broken invariant");
  // A start after the end is rejected as well.
  EXPECT_DEATH(s.discard_profile_metadata(2, 1), "broken invariant");
}

TEST(Renderings, AllocationKindAndTensorId) {
  EXPECT_EQ(debug_tensor_id(42), "TensorId(42)");
  EXPECT_EQ(AllocationKind::home().debug(), "Home");
  EXPECT_EQ(AllocationKind::home_alias(3).debug(), "HomeAlias { source: TensorId(3) }");
  EXPECT_EQ(AllocationKind::exchange_staging(12).debug(), "ExchangeStaging { phase: 12 }");
}

// Only exchange errors report a source. The debug form escapes quotes and newlines in the message.
TEST(Renderings, CompileErrorTextsDebugAndSource) {
  struct Case {
    CompileError error;
    const char* text;
    const char* debug;
    bool has_source;
  };
  const Case cases[] = {
      {CompileError::graph("operation ID overflow"), "invalid graph: operation ID overflow",
       "Graph(\"operation ID overflow\")", false},
      {CompileError::memory("no 16-byte region in SRAM arena"), "SRAM allocation failed: no 16-byte region in SRAM arena",
       "Memory(\"no 16-byte region in SRAM arena\")", false},
      {CompileError::memory("say \"x\"\n"), "SRAM allocation failed: say \"x\"\n", "Memory(\"say \\\"x\\\"\\n\")",
       false},
      {CompileError(exchange::ExchangeError::count(0)), "exchange lowering failed: exchange count 0 is outside 1..=4148",
       "Exchange(Count(0))", true},
      {CompileError::exchange(exchange::ExchangeError::schedule("plan offset return")),
       "exchange lowering failed: exchange schedule is not encodable: plan offset return",
       "Exchange(Schedule(\"plan offset return\"))", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source() != nullptr, c.has_source);
    // Boxing into `DynError` must keep both the display text and the debug text.
    const DynError boxed(c.error);
    EXPECT_EQ(boxed.to_string(), c.text);
    EXPECT_EQ(boxed.debug(), c.debug);
  }
}

// The exchange error converts into a `CompileError` as `IPU_TRY` returns early, so the `+ 1` is
// never evaluated.
Result<int, CompileError> passes_exchange_failures_on() {
  const Result<int, exchange::ExchangeError> inner = unexpected(exchange::ExchangeError::duplicate_tile());
  return IPU_TRY(inner) + 1;
}

TEST(Renderings, ExchangeFailuresConvertThroughTry) {
  const auto r = passes_exchange_failures_on();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Exchange(DuplicateTile)");
}

}  // namespace
}  // namespace ipu::compiler
