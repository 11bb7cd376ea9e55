/*
 * Tests the preparation and decoding of profiled packagings. prepare_profiled_package turns a
 * graph and ProfileOptions into a ProfiledPackageInput: per-tile lowered programs, per-tile
 * ProfileCode sample flags and buffer addresses, a ProfileLayout of records, and a copy of the
 * graph with one buffer allocation per tile and a "runtime-profile" output binding appended. The
 * tests cover how the granularity is read from the environment and what records and flags each
 * mode gives on the six-tile fixture. They also cover how regions are checked and annotated, where
 * the buffers are placed, how their ids and host offsets are derived, how decode pairs records
 * with result words, and which errors the entry points return. Death tests show that flags that
 * disagree with records, and malformed lowered programs, stop the process.
 */
#include "ipu/runtime/profile/profiled_packaging.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../../src/profile/tile_records.hpp"
#include "ipu/compiler/error.hpp"
#include "ipu/exchange/error.hpp"
#include "profile_fixture.hpp"

namespace ipu::runtime {
namespace {

using namespace ipu::runtime::test;

// Passing nullopt regions means records are not annotated. An empty vector is different: every
// record's phase then falls outside the regions.
ProfileOptions granularity(ProfileGranularity g, std::optional<std::vector<ProfileRegion>> regions = std::nullopt) {
  return ProfileOptions{ProfileOptions::Granularity{g, std::move(regions)}};
}

ProfileOptions by_regions(std::vector<ProfileRegion> regions) {
  return ProfileOptions{ProfileOptions::Regions{std::move(regions)}};
}

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
// void.
ProfiledPackageInput prepare(const ExecutableGraph& graph, const ProfileOptions& options,
                             std::span<const StaticTemplateRegion> templates = {}) {
  auto prepared = prepare_profiled_package(graph, options, templates);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug();
  return std::move(prepared).value();
}

// Reduces the result to "success" or the error text, so case tables compare a single string.
std::string preparation_outcome(const ExecutableGraph& graph, const ProfileOptions& options,
                                std::span<const StaticTemplateRegion> templates = {}) {
  auto prepared = prepare_profiled_package(graph, options, templates);
  return prepared ? std::string("success") : prepared.error().to_string();
}

std::vector<bool> bits(std::initializer_list<int> values) {
  std::vector<bool> out;
  for (const int v : values) out.push_back(v != 0);
  return out;
}

// ---------------------------------------------------------------------------
// Granularity from the environment

TEST(ProfileGranularity, FromEnvironment) {
  // IPU_PROFILE_AGGREGATE forces Graph whenever it is set, even when it is empty and even over an
  // invalid granularity. An unset or non-UTF-8 value gives Phase. Values are case-sensitive, and
  // the error message quotes the value with its quotes, backslashes and newlines escaped.
  const struct Case {
    const char* what;
    MapEnv env;
    std::string want;  // debug text, or the error text
  } cases[] = {
      {"unset", {}, "Phase"},
      {"graph", {{"IPU_PROFILE_GRANULARITY", "graph"}}, "Graph"},
      {"phase", {{"IPU_PROFILE_GRANULARITY", "phase"}}, "Phase"},
      {"step", {{"IPU_PROFILE_GRANULARITY", "step"}}, "Step"},
      {"empty aggregate wins over step", {{"IPU_PROFILE_AGGREGATE", ""}, {"IPU_PROFILE_GRANULARITY", "step"}}, "Graph"},
      {"aggregate wins over a bad value", {{"IPU_PROFILE_AGGREGATE", "0"}, {"IPU_PROFILE_GRANULARITY", "x"}}, "Graph"},
      {"not UTF-8 reads as unset", {{"IPU_PROFILE_GRANULARITY", "\xff"}}, "Phase"},
      {"letter case matters",
       {{"IPU_PROFILE_GRANULARITY", "Graph"}},
       R"(IPU_PROFILE_GRANULARITY must be graph, phase, or step; got "Graph")"},
      {"quoted and escaped",
       {{"IPU_PROFILE_GRANULARITY", "a\"b\\\n"}},
       R"(IPU_PROFILE_GRANULARITY must be graph, phase, or step; got "a\"b\\\n")"},
      {"empty", {{"IPU_PROFILE_GRANULARITY", ""}}, R"(IPU_PROFILE_GRANULARITY must be graph, phase, or step; got "")"},
  };
  for (const Case& c : cases) {
    const auto g = ProfileGranularity::from_environment(c.env);
    EXPECT_EQ(g ? std::string(g->debug()) : g.error().to_string(), c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Records and flags per mode

class ProfiledFixture : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so tests that edit graph do not affect one another.
  ExecutableGraph graph = fixture_graph();
};

TEST_F(ProfiledFixture, StepGranularityPairsExchangesAndFlagsEveryStep) {
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Step));
  ASSERT_EQ(in.profile_codes.size(), kFixtureTiles);
  // Row 0 is tile 0, row 1 is tile 1, and row 2 covers tiles 2 to 5. Each exchange step sets both
  // a sync flag and a step flag, giving a sync record (2) before the exchange record (0). Tile 0's
  // 5 steps therefore give 2 + 5 = 7 records. Tile 1's two adds give it 6 steps and 8 records.
  // Tiles without commands record idle (3) in the compute phases.
  const struct {
    std::vector<bool> sync;
    std::vector<bool> step;
    std::vector<std::uint8_t> kinds;
  } want[] = {
      {bits({0, 1, 0, 1, 0}), bits({1, 1, 1, 1, 1}), {1, 2, 0, 1, 2, 0, 3}},
      {bits({0, 1, 0, 0, 1, 0}), bits({1, 1, 1, 1, 1, 1}), {1, 2, 0, 1, 1, 2, 0, 3}},
      {bits({0, 1, 0, 1, 0}), bits({1, 1, 1, 1, 1}), {3, 2, 0, 3, 2, 0, 3}},
  };
  for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
    SCOPED_TRACE(t);
    // std::min maps tiles 3 to 5 onto row 2, since they lower to the same sequence as tile 2.
    const auto& w = want[std::min<std::uint16_t>(t, 2)];
    const ProfileCode& code = in.profile_codes[t];
    const ProfileTileLayout& tile = in.layout.tiles[t];
    EXPECT_EQ(code.sync_samples, w.sync);
    EXPECT_EQ(code.step_samples, w.step);
    // Step granularity chains its records, so no final sample address is needed.
    EXPECT_FALSE(code.final_sample_address.has_value());
    EXPECT_TRUE(tile.chained);
    std::vector<std::uint8_t> kinds;
    for (std::size_t i = 0; i < tile.steps.size(); ++i) {
      kinds.push_back(tile.steps[i].kind);
      EXPECT_EQ(tile.steps[i].numbers[0], i) << "a record's index is its position";
    }
    EXPECT_EQ(kinds, w.kinds);
    // n records read n + 1 words.
    EXPECT_EQ(in.graph.output_bindings.back().slices[t].length, 4 * tile.steps.size() + 4);
  }
  // The two adds are records 3 and 4, after compute, sync and exchange. They are named by their
  // "label" metadata.
  EXPECT_EQ(in.layout.tiles[1].steps[3].name, "add");
  EXPECT_EQ(in.layout.tiles[1].steps[4].name, "add2");
}

// Tile 1's two adds in phase 2 share one record. The step flag is therefore clear on the first add
// (step 2) and set on the last (step 3), and the 2 sync and 5 step flags give 7 records.
TEST_F(ProfiledFixture, PhaseGranularityGroupsATilesCommandsAndFlagsTheLastStep) {
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Phase));
  const ProfileCode& code = in.profile_codes[1];
  EXPECT_EQ(code.sync_samples, bits({0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(code.step_samples, bits({1, 1, 0, 1, 1, 1}));
  const auto& steps = in.layout.tiles[1].steps;
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[3].name, "add");
  EXPECT_EQ(value_of(steps[3], "active_commands"), "2");
  // The numbers are index 3, phase 2, and 0 in the third slot.
  EXPECT_EQ(steps[3].numbers, (std::array<std::uint32_t, 3>{3, 2, 0}));
  // Exchange records are reduced at phase granularity.
  EXPECT_EQ(value_of(steps[2], "send_0"), std::nullopt);
  EXPECT_EQ(value_of(steps[2], "send_count"), "1");
  // Tile 2 runs nothing in phase 2: one idle record.
  EXPECT_EQ(in.layout.tiles[2].steps[3].name, "idle during add_f16 (residual)");
  EXPECT_EQ(in.profile_codes[2].step_samples, bits({1, 1, 1, 1, 1}));
}

// Graph granularity gives one unchained record per tile. No flag is set; a final sample at
// sample_address + 4 gives the end word, so each block is 8 bytes.
TEST_F(ProfiledFixture, GraphGranularityIsOneUnchainedRecordPerTile) {
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Graph));
  for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
    const ProfileCode& code = in.profile_codes[t];
    const ProfileTileLayout& tile = in.layout.tiles[t];
    EXPECT_EQ(tile.steps, std::vector<ProfileStep>{record("graph", "", {}, 0, 0, 0, package::step_kind::kCompute)});
    EXPECT_FALSE(tile.chained);
    EXPECT_EQ(code.final_sample_address, code.sample_address + 4);
    EXPECT_EQ(code.sync_samples, std::vector<bool>(code.sync_samples.size(), false));
    EXPECT_EQ(code.step_samples, std::vector<bool>(code.step_samples.size(), false));
    EXPECT_EQ(in.graph.output_bindings.back().slices[t].length, 8u);
  }
}

// Regions [0, 2) and [2, 5) each close at their last lowered step: step 1, which is phase 1's
// exchange, and the tile's last step. This holds on every tile.
TEST_F(ProfiledFixture, RegionsOnlyClosesEachRegionAtItsLastStep) {
  const ProfiledPackageInput in = prepare(graph, by_regions({{"embedding", 0, 2}, {"layer", 2, 5}}));
  for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
    const ProfileCode& code = in.profile_codes[t];
    const std::size_t last = code.step_samples.size() - 1;
    std::vector<bool> want(code.step_samples.size(), false);
    want[1] = true;  // every tile's exchange step of phase 1
    want[last] = true;
    EXPECT_EQ(code.step_samples, want) << t;
    EXPECT_EQ(code.sync_samples, std::vector<bool>(code.sync_samples.size(), false)) << t;
    // Each region record is a compute record named after its region. numbers[1] is the region's
    // start phase, and the phase span is repeated in metadata.
    EXPECT_EQ(in.layout.tiles[t].steps,
              (std::vector<ProfileStep>{
                  record("embedding", "embedding", {{"phase_start", "0"}, {"phase_end", "2"}}, 0, 0, 0, 1),
                  record("layer", "layer", {{"phase_start", "2"}, {"phase_end", "5"}}, 1, 2, 0, 1)}));
  }
}

// A schedule of `phases` phases on two tiles: compute phases without
// commands, except the listed phases, which are exchanges without transfers
// (no lowered step at all).
ExecutableGraph idle_graph(std::size_t phases, std::initializer_list<std::size_t> empty_exchanges) {
  // Compute phases without commands lower to idle steps, and an exchange without transfers lowers
  // to no step. The phase number also serves as the op.
  ExecutableGraph g;
  g.schedule.tiles = 2;
  for (std::size_t p = 0; p < phases; ++p) g.schedule.phases.push_back(ComputePhase{{}, p});
  for (const std::size_t p : empty_exchanges) g.schedule.phases[p] = ExchangePhase{};
  return g;
}

// Regions-only mode needs regions that are nonempty, ascending, gapless, start at 0 and end at the
// phase count. Each region must also hold at least one lowered step on a tile. In gap_inside,
// phases 4 and 5 lower to nothing, so "mid" is empty. In gap_first, phases 0 and 1 do, so the
// first region is empty.
TEST(ProfileRegions, MustPartitionThePhasesAndHoldASteps) {
  constexpr const char* kPartition = "profile regions must be nonempty and exactly partition the graph phases";
  const ExecutableGraph ten = idle_graph(10, {});
  const ExecutableGraph gap_inside = idle_graph(10, {4, 5});
  const ExecutableGraph gap_first = idle_graph(10, {0, 1});
  const struct Case {
    const char* what;
    const ExecutableGraph& graph;
    std::vector<ProfileRegion> regions;
    std::string want;
  } cases[] = {
      {"[0, 4) + [4, 10)", ten, {{"a", 0, 4}, {"b", 4, 10}}, "success"},
      {"a gap", ten, {{"a", 0, 4}, {"b", 5, 10}}, kPartition},
      {"an overlap", ten, {{"a", 0, 5}, {"b", 4, 10}}, kPartition},
      {"ends before the last phase", ten, {{"a", 0, 4}, {"b", 4, 9}}, kPartition},
      {"starts after phase 0", ten, {{"a", 1, 4}, {"b", 4, 10}}, kPartition},
      {"an empty region", ten, {{"a", 0, 4}, {"e", 4, 4}, {"b", 4, 10}}, kPartition},
      {"no regions", ten, {}, kPartition},
      {"a region without a step of the tile", gap_inside, {{"a", 0, 4}, {"mid", 4, 6}, {"b", 6, 10}},
       "profile region mid has no lowered tile step"},
      {"no step before the first region's end", gap_first, {{"a", 0, 2}, {"b", 2, 10}},
       "profile region has no lowered tile step"},
  };
  for (const Case& c : cases) EXPECT_EQ(preparation_outcome(c.graph, by_regions(c.regions)), c.want) << c.what;

  // Without any program the partition is not checked.
  ExecutableGraph none;
  // A default graph has no tiles and so no programs, and even an empty region list succeeds.
  EXPECT_EQ(preparation_outcome(none, by_regions({})), "success");
}

// The annotation goes last in each record's metadata and follows the record's phase, numbers[1].
// Sync and exchange records of phase 1 fall in "exchange".
TEST_F(ProfiledFixture, RecordsAreAnnotatedWithTheRegionOfTheirPhase) {
  const std::vector<ProfileRegion> regions{{"embedding", 0, 1}, {"exchange", 1, 2}, {"rest", 2, 5}};
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Step, regions));
  for (const ProfileTileLayout& tile : in.layout.tiles) {
    for (const ProfileStep& s : tile.steps) {
      const char* want = s.numbers[1] < 1 ? "embedding" : s.numbers[1] < 2 ? "exchange" : "rest";
      EXPECT_EQ(s.metadata.back(), (ProfileMetadata{"semantic_region", want})) << s.name;
    }
  }
  // Regions-only records carry no annotation.
  const ProfiledPackageInput only = prepare(graph, by_regions(regions));
  // Only tile 0 is checked; every tile is built in the same mode.
  for (const ProfileStep& s : only.layout.tiles[0].steps) EXPECT_FALSE(value_of(s, "semantic_region")) << s.name;
}

// With annotations, regions need only be ascending and non-overlapping and cover every phase that
// has a record; they need not partition. Graph granularity succeeds with no regions because its
// one record is not annotated.
TEST_F(ProfiledFixture, AnnotationErrors) {
  const struct Case {
    const char* what;
    ProfileOptions options;
    std::string want;
  } cases[] = {
      {"a gap", granularity(ProfileGranularity::Step, {{{"a", 0, 2}, {"b", 3, 5}}}),
       "profile phase 2 is outside the semantic regions"},
      {"past the last region", granularity(ProfileGranularity::Phase, {{{"a", 0, 4}}}),
       "profile phase 4 is outside the semantic regions"},
      {"no regions, phase records", granularity(ProfileGranularity::Phase, std::vector<ProfileRegion>{}),
       "profile phase 0 is outside the semantic regions"},
      {"no regions, whole graph", granularity(ProfileGranularity::Graph, std::vector<ProfileRegion>{}), "success"},
      {"descending", granularity(ProfileGranularity::Step, {{{"b", 2, 5}, {"a", 0, 2}}}),
       "profile regions must be in ascending phase order"},
      {"overlapping", granularity(ProfileGranularity::Step, {{{"a", 0, 3}, {"b", 2, 5}}}),
       "profile regions must be in ascending phase order"},
  };
  for (const Case& c : cases) EXPECT_EQ(preparation_outcome(graph, c.options), c.want) << c.what;
}

// Inside a static template instance an exchange step's one record covers its
// synchronisation too, so no sync flag is set there and records still pair
// with samples.
TEST_F(ProfiledFixture, TemplateInstancesSampleNoSyncBoundary) {
  // The instance covers phases [1, 3). This includes exchange phase 1 but not exchange phase 3, so
  // only the first exchange loses its sync flag.
  const std::vector<StaticTemplateRegion> templates{{"siglip_encoder_layer_0", {{1, 3}}}};
  const std::vector<ProfileRegion> regions{{"all", 0, 5}};
  for (const ProfileGranularity g : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(g.debug());
    const ProfiledPackageInput in = prepare(graph, granularity(g, regions), templates);
    const ProfileCode& code = in.profile_codes[1];
    // Tile 1 lowers to compute, exchange, add, add2, exchange and idle. Only step 4, phase 3's
    // exchange, keeps its sync flag.
    EXPECT_EQ(code.sync_samples, bits({0, 0, 0, 0, 1, 0})) << "phase 3 lies outside the instance";
    EXPECT_TRUE(code.step_samples[1]);
    const ProfileStep& exchange = in.layout.tiles[1].steps[1];
    EXPECT_EQ(exchange.kind, package::step_kind::kExchange);
    // No sync record precedes the exchange, so it is record 1, where step granularity outside a
    // template put it at 2.
    EXPECT_EQ(exchange.numbers, (std::array<std::uint32_t, 3>{1, 1, 0}));
    ASSERT_GE(exchange.metadata.size(), 2u);
    // includes_sync comes just before the semantic_region annotation, which is always last.
    EXPECT_EQ(exchange.metadata[exchange.metadata.size() - 2], (ProfileMetadata{"includes_sync", "true"}));
    EXPECT_EQ(exchange.metadata.back(), (ProfileMetadata{"semantic_region", "all"}));
    EXPECT_EQ(in.layout.tiles[1].steps[2].kind, package::step_kind::kCompute);
    for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
      const ProfileCode& c = in.profile_codes[t];
      EXPECT_FALSE(c.sync_samples[1]) << t;
      // Each set flag takes one sample, so the flag total must equal the record count on every
      // tile.
      EXPECT_EQ(std::count(c.sync_samples.begin(), c.sync_samples.end(), true) +
                    std::count(c.step_samples.begin(), c.step_samples.end(), true),
                static_cast<std::ptrdiff_t>(in.layout.tiles[t].steps.size()))
          << t;
    }
  }
  const ProfiledPackageInput regions_only = prepare(graph, by_regions(regions), templates);
  // Regions-only mode sets no sync flag on tile 1's 6 steps, with or without templates.
  EXPECT_EQ(regions_only.profile_codes[1].sync_samples, std::vector<bool>(6, false));
}

TEST(ProfileSampleCountDeathTest, FlagsAndRecordsMustAgree) {
  // The layout fields are records, byte offset, tile and chained. The code fields are sync flags,
  // step flags, final sample address and sample address.
  ProfileTileLayout chained{{ProfileStep{}, ProfileStep{}}, 0, 0, true};
  ProfileCode code{bits({0, 1}), bits({0, 1}), std::nullopt, 0x60000};
  // In the chained case, 2 set flags for 2 records pass, while 3 set flags stop the process. The 3
  // and 4 passed in are the tile numbers used in the message.
  check_profile_sample_count(code, chained, 3);
  code.step_samples = bits({1, 1});
  EXPECT_DEATH(check_profile_sample_count(code, chained, 3), "profile of tile 3 samples 3 times for 2 records");
  const ProfileTileLayout unchained{{ProfileStep{}}, 0, 0, false};
  const ProfileCode clear{bits({0, 0}), bits({0, 0}), 0x60004, 0x60000};
  check_profile_sample_count(clear, unchained, 4);
  // An unchained layout needs every flag clear, with the final sample address giving the end word.
  // Any set flag stops the process.
  EXPECT_DEATH(check_profile_sample_count(code, unchained, 4), "unchained profile of tile 4 has 3 flags");
}

// A tile's records are built from its lowered program, which must hold a
// command in every compute step and lower each phase to steps of one kind,
// exchange steps only in exchange phases. A program that breaks this stops
// the process in every mode that reads it.
using TileRecordsDeathTest = ProfiledFixture;

TEST_F(TileRecordsDeathTest, MalformedLoweredProgramsStop) {
  using compiler::ComputeStep;
  using compiler::IdleStep;
  using compiler::LoweredTileProgram;
  // Tile 0 lowers to: compute (phase 0), exchange (1), compute (2),
  // exchange (3), idle (4).
  const auto drop_command = [](LoweredTileProgram& p) { std::get<ComputeStep>(p.steps[2]).command.reset(); };
  const struct Case {
    const char* what;
    ProfileOptions options;
    void (*change)(LoweredTileProgram&);
    const char* message;
  } cases[] = {
      {"step record of a compute step without its command", granularity(ProfileGranularity::Step), drop_command,
       "internal error: a lowered compute step has no command"},
      {"phase of a compute step without its command", granularity(ProfileGranularity::Phase), drop_command,
       "internal error: a lowered compute step has no command"},
      {"region end at a compute step without its command", by_regions({{"all", 0, 5}}), drop_command,
       "internal error: a lowered compute step has no command"},
      {"an idle step inside an exchange phase", granularity(ProfileGranularity::Phase),
       [](LoweredTileProgram& p) { p.steps.insert(p.steps.begin() + 2, IdleStep{200, 1}); },
       "internal error: entered unreachable code: one phase lowered to mixed step kinds"},
      {"an idle step for an exchange phase", granularity(ProfileGranularity::Phase),
       [](LoweredTileProgram& p) { p.steps[3] = IdleStep{200, 3}; },
       "internal error: entered unreachable code: expected a compute phase"},
  };
  // The index is built from the phases, and an empty template list marks no phase as in an
  // instance.
  const ProfileScheduleIndex index(graph.schedule.phases);
  const std::vector<bool> in_template = detail::template_instance_phases({}, graph.schedule.phases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LoweredTileProgram> programs = lowered(graph.schedule);
    // The unchanged program must build first, so each death comes from the change alone.
    ASSERT_TRUE(detail::build_tile_records(index, programs[0], c.options, in_template).has_value());
    c.change(programs[0]);
    EXPECT_DEATH((void)detail::build_tile_records(index, programs[0], c.options, in_template), c.message);
  }
}

// ---------------------------------------------------------------------------
// Buffers, tensor ids and the binding

TEST_F(ProfiledFixture, BufferAllocationsTakeIdsAboveEveryTensor) {
  // One home allocation per tile is appended after the 13 existing ones. Ids start one above the
  // largest id, 41, so tile t gets 42 + t. Each allocation lives for the whole graph at the tile's
  // sample address, with the slice's length.
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Phase));
  const auto& allocations = in.graph.schedule.allocations;
  ASSERT_EQ(allocations.size(), graph.schedule.allocations.size() + kFixtureTiles);
  for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
    const Allocation& a = allocations[graph.schedule.allocations.size() + t];
    const auto& slice = in.graph.output_bindings.back().slices[t];
    EXPECT_EQ(a, (Allocation{AllocationKind::home(), 42u + t, 0, compiler::kOpenEnd, in.profile_codes[t].sample_address,
                             static_cast<std::uint32_t>(slice.length), t}));
  }
  EXPECT_EQ(allocations[graph.schedule.allocations.size() + 5].tensor, 47u);
}

// With two tiles the ids are largest + 1 and largest + 2. A largest of kMax wraps the base; kMax -
// 1 gives base kMax and wraps tile 1's id.
TEST(ProfileTensorIds, MustNotWrap) {
  constexpr TensorId kMax = std::numeric_limits<TensorId>::max();
  const struct Case {
    TensorId largest;
    std::string want;
  } cases[] = {
      {kMax, "profile tensor id overflow"},
      {kMax - 1, "profile tensor id overflow"},  // base kMax; tile 1's id would wrap to 0
      {kMax - 2, "success"},                     // tile 1's id is kMax
  };
  for (const Case& c : cases) {
    ExecutableGraph g = idle_graph(1, {});
    g.schedule.allocations.push_back(home(c.largest, 0, 0x60000));
    // A smaller id is added after the largest, so the base comes from the maximum id rather than
    // from the last allocation.
    g.schedule.allocations.push_back(home(c.largest - 100, 1, 0x60000));
    EXPECT_EQ(preparation_outcome(g, granularity(ProfileGranularity::Graph)), c.want) << c.largest;
  }
  const ProfiledPackageInput none = prepare(idle_graph(1, {}), granularity(ProfileGranularity::Graph));
  // The first entry is tile 0's buffer, since the graph has no other allocations.
  EXPECT_EQ(none.graph.schedule.allocations[0].tensor, 1u) << "base 1 without allocations";
}

TEST_F(ProfiledFixture, ProfileBindingFollowsTheOutputs) {
  graph.output_bindings.push_back({"pooler_output", "f16", {8}, {{0, 16, 7, 0x60000}, {32, 8, 9, 0x60000}}});
  graph.output_bindings.push_back({"empty", "f16", {0}, {}});
  graph.output_bindings.push_back({"norm", "f16", {5}, {{0, 10, 7, 0x60100}}});
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Step));
  // Each output counts up to its furthest slice end, not the sum of slice lengths. pooler_output
  // ends at 32 + 8 = 40, "empty" adds 0 and norm adds 10, giving 50.
  EXPECT_EQ(in.layout.output_offset, 40u + 0u + 10u);

  ASSERT_EQ(in.graph.output_bindings.size(), 4u);
  const package::Binding& b = in.graph.output_bindings.back();
  EXPECT_EQ(b.name, "runtime-profile");
  EXPECT_EQ(b.element_type, "u32");
  ASSERT_EQ(b.slices.size(), kFixtureTiles);
  std::uint64_t offset = 0;
  for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
    const package::BindingSlice& s = b.slices[t];
    EXPECT_EQ(s.host_offset, offset);
    EXPECT_EQ(in.layout.tiles[t].byte_offset, offset);
    // A slice's tile is the physical tile that the C600 topology gives for logical tile t.
    EXPECT_EQ(s.tile, c600()[t]);
    EXPECT_EQ(in.layout.tiles[t].tile, c600()[t]);
    EXPECT_EQ(s.tile_address, in.profile_codes[t].sample_address);
    offset += s.length;
  }
  EXPECT_EQ(b.shape, std::vector<std::uint32_t>{static_cast<std::uint32_t>(offset / 4)});

  // The caller's graph is not changed.
  EXPECT_TRUE(graph.schedule.same_contents(fixture_schedule()));
  // Preparation works on a copy, so the caller keeps its three bindings.
  EXPECT_EQ(graph.output_bindings.size(), 3u);
}

// A binding's size is its slice's host_offset + length, and the profile's offset is the sum of all
// binding sizes. kMax + 1 wraps the binding itself. kMax - 1 + 1 = kMax fits, but adding b's 1
// wraps the sum. kMax - 2 ends the total at exactly kMax.
TEST(ProfileOutputOffset, Overflows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct Case {
    std::vector<package::Binding> outputs;
    std::string want;
  } cases[] = {
      {{{"a", "f16", {1}, {{kMax, 1, 0, 0x60000}}}}, "host binding size overflow"},
      {{{"a", "f16", {1}, {{kMax - 1, 1, 0, 0x60000}}}, {"b", "f16", {1}, {{0, 1, 0, 0x60000}}}},
       "profile output offset overflow"},
      {{{"a", "f16", {1}, {{kMax - 2, 1, 0, 0x60000}}}, {"b", "f16", {1}, {{0, 1, 0, 0x60000}}}}, "success"},
  };
  for (const Case& c : cases) {
    ExecutableGraph g = idle_graph(1, {});
    g.output_bindings = c.outputs;
    EXPECT_EQ(preparation_outcome(g, granularity(ProfileGranularity::Graph)), c.want);
  }
}

TEST_F(ProfiledFixture, BuffersLieAsHighAsTheyFitClearOfEveryAllocation) {
  // High memory of tile 0 is taken only in phases 3 and 4, and tile 2 has a
  // hole just large enough below a tensor at the top.
  graph.schedule.allocations.push_back(Allocation{AllocationKind::home(), 30, 3, 5, 0xE7000, 0x1000, 0});
  graph.schedule.allocations.push_back(home(31, 2, 0xE7F00, 0x100));
  // Tensor 32 ends at 0xE0000 + 0x7EE0 = 0xE7EE0, leaving a 0x20-byte hole below tensor 31.
  graph.schedule.allocations.push_back(home(32, 2, 0xE0000, 0x7EE0));
  const ProfiledPackageInput in = prepare(graph, granularity(ProfileGranularity::Step));
  for (std::uint16_t t = 0; t < kFixtureTiles; ++t) {
    SCOPED_TRACE(t);
    const std::uint32_t a = in.profile_codes[t].sample_address;
    const std::uint32_t size = static_cast<std::uint32_t>(in.graph.output_bindings.back().slices[t].length);
    EXPECT_EQ(a % 8, 0u);
    EXPECT_GE(a, 0x60000u);
    EXPECT_LE(a + size, 0xE8000u);
    // Checks whether the spot 8 bytes higher, the next aligned place, is also in range and clear.
    // If it were, the buffer should have been placed there.
    bool higher_free = a + 8 + size <= 0xE8000;
    for (const Allocation& o : graph.schedule.allocations) {
      if (o.tile != t) continue;
      // A half-open interval overlap test against the caller's allocations, which do not include
      // the new buffers.
      EXPECT_FALSE(a < o.address + o.bytes && o.address < a + size) << "overlaps tensor " << o.tensor;
      if (a + 8 < o.address + o.bytes && o.address < a + 8 + size) higher_free = false;
    }
    EXPECT_FALSE(higher_free) << "a higher place was free";
  }
  // 7 records: 32 bytes. Tile 2's hole [0xE7EE0, 0xE7F00) holds them.
  EXPECT_EQ(in.profile_codes[0].sample_address, 0xE7000u - 32);
  EXPECT_EQ(in.profile_codes[2].sample_address, 0xE7EE0u);
  EXPECT_EQ(in.profile_codes[3].sample_address, 0xE8000u - 32);
  EXPECT_TRUE(in.graph.schedule.validate_allocations().has_value());
}

TEST_F(ProfiledFixture, NoRoomForABufferIsTheSearchError) {
  // Tensor 33 covers 0x60000 to 0xE8000, all 0x88000 = 557056 bytes of tile 4. Not even graph
  // granularity's 8-byte buffer fits, so the search fails with the allocator's CompileError.
  graph.schedule.allocations.push_back(home(33, 4, 0x60000, 0x88000));
  auto prepared = prepare_profiled_package(graph, granularity(ProfileGranularity::Graph), {});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_NE(prepared.error().get<compiler::CompileError>(), nullptr);
  EXPECT_EQ(prepared.error().to_string(),
            "SRAM allocation failed: no 8-byte region for tile 4 in 0x60000..0xe8000: 557056 live bytes, 0-byte "
            "largest gap");
}

TEST(ProfiledPackaging, LoweringErrorsAreTheCompileError) {
  ExecutableGraph g = fixture_graph();
  // Tile 6 does not exist in the six-tile schedule, so lowering fails with a CompileError.
  g.schedule.phases[0].compute()->commands[0].tile = 6;
  auto prepared = prepare_profiled_package(g, granularity(ProfileGranularity::Graph), {});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_NE(prepared.error().get<compiler::CompileError>(), nullptr) << prepared.error().debug();

  // More tiles than the topology: lowering refuses before any tile is looked up.
  ExecutableGraph wide = idle_graph(1, {});
  // 1473 tiles is one more than the C600 topology's tile count.
  wide.schedule.tiles = 1473;
  auto out_of_range = prepare_profiled_package(wide, granularity(ProfileGranularity::Graph), {});
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_NE(out_of_range.error().get<compiler::CompileError>(), nullptr) << out_of_range.error().debug();
}

// ---------------------------------------------------------------------------
// Decoding

std::vector<std::uint8_t> words_le(std::initializer_list<std::uint32_t> words) {
  // Each word is emitted least significant byte first, matching the byte order the decoder reads.
  std::vector<std::uint8_t> out;
  for (const std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

TEST(ProfileDecode, PairsRecordsWithTheirWords) {
  const ProfileStep a = record("a", "", {}, 0, 0, 0, 1);
  const ProfileStep b = record("b", "", {}, 1, 1, 0, 1);
  ProfileLayout layout;
  layout.output_offset = 4;
  layout.tiles = {{{a, b}, 8, 17, true}, {{a}, 20, 3, false}};
  // Outputs [0, 4), tile 17's block at 4 + 8, tile 3's at 4 + 20.
  const auto result = words_le({0xAAAA, 0, 0, 100, 250, 0xFFFFFFF0, 7, 0x10, 0});
  const package::ProfileReport want{
      {{{{a, 100, 250}, {b, 250, 0xFFFFFFF0}}, 17}, {{{a, 7, 0x10}}, 3}}, 1500000000};
  EXPECT_EQ(layout.decode(result, 1500000000).value(), want);
  // A copied layout decodes identically.
  EXPECT_EQ(ProfileLayout(layout).decode(result, 1500000000).value(), want);
}

TEST(ProfileDecode, Errors) {
  const ProfileStep a = record("a", "", {}, 0, 0, 0, 1);
  const struct Case {
    const char* what;
    ProfileLayout layout;
    std::size_t result_bytes;
    std::string want;
  } cases[] = {
      {"no tiles, result exactly the outputs", {{}, 12}, 12, "success"},
      {"shorter than the outputs", {{{{a}, 0, 0, true}}, 12}, 11, "profile output offset exceeds host result"},
      {"a block past the end", {{{{a}, 0, 0, true}}, 12}, 19, "profile tile range exceeds host result"},
      {"a block that just fits", {{{{a}, 0, 0, true}}, 12}, 20, "success"},
      {"an unchained block past the end", {{{{a, a}, 0, 0, false}}, 0}, 15, "profile tile range exceeds host result"},
      {"an offset that wraps", {{{{a}, std::numeric_limits<std::uint64_t>::max() - 3, 0, true}}, 0}, 64,
       "profile tile range exceeds host result"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> result(c.result_bytes, 0);
    const auto report = c.layout.decode(result, 5);
    EXPECT_EQ(report ? "success" : report.error().to_string(), c.want) << c.what;
  }
  const ProfileLayout empty{{}, 12};
  // An empty layout yields a report with no tiles and the clock passed in.
  EXPECT_EQ(empty.decode(std::vector<std::uint8_t>(12), 5).value(), (package::ProfileReport{{}, 5}));
}

// ---------------------------------------------------------------------------
// Entry points: the invocation count and the profile plan are checked before
// anything is packaged, and packaging's own failure comes back unchanged.
// Whole profiled packagings of the tiny encoder are tested beside the
// packaging driver.

TEST_F(ProfiledFixture, EntryPointErrors) {
  const std::vector<ProfileRegion> regions{{"all", 0, 5}};
  ExecutableGraph broken = fixture_graph();
  broken.schedule.phases[0].compute()->commands[0].tile = 6;

  // The invocation count is checked before anything else, so a zero count fails even on a graph
  // whose lowering would fail.
  auto zero = package_graph_repeated_with_templates_profiled_regions(broken, {}, {}, regions, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(), "profiled graph invocation count must be nonzero");
  auto zero_granularity = package_graph_repeated_with_templates_profiled_with_regions(
      broken, {}, {}, regions, ProfileGranularity::Graph, 0);
  ASSERT_FALSE(zero_granularity.has_value());
  EXPECT_EQ(zero_granularity.error().to_string(), "profiled graph invocation count must be nonzero");

  // An empty region list fails planning before any packaging starts.
  auto planning = package_graph_repeated_with_templates_profiled_regions(graph, {}, {}, {}, 1);
  ASSERT_FALSE(planning.has_value());
  EXPECT_EQ(planning.error().to_string(), "profile regions must be nonempty and exactly partition the graph phases");

  // The six-tile fixture plans fine; packaging then refuses a schedule that
  // does not cover the C600's tiles, before it reads any kernel object.
  ASSERT_TRUE(prepare_profiled_package(graph, by_regions(regions), {}).has_value());
  // The object bytes are placeholders; packaging fails before reading them.
  const std::vector<std::vector<std::uint8_t>> objects{{1}, {2}};
  for (const bool by_granularity : {false, true}) {
    auto packaged = by_granularity ? package_graph_repeated_with_templates_profiled_with_regions(
                                         graph, objects, {}, regions, ProfileGranularity::Step, 2)
                                   : package_graph_repeated_with_templates_profiled_regions(graph, objects, {}, regions, 2);
    ASSERT_FALSE(packaged.has_value());
    // A plain message error, unlike the CompileError that lowering returns.
    EXPECT_TRUE(packaged.error().is_message());
    EXPECT_EQ(packaged.error().to_string(), "the direct C600 runtime requires a schedule for every discovered tile");
  }
}

}  // namespace
}  // namespace ipu::runtime
