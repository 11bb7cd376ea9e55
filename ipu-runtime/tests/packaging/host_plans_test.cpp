/*
 * Exercises the building of per-tile host transfer plans: which program each tile runs in each
 * host phase, where packet-copy descriptors and run tables go, and how phases fold into prologue,
 * per-invocation and epilogue call lists. The fixture inverts the C600 topology so tests can name
 * physical tiles. `use` must run before `plans_of` or `written`, since both read the phases it
 * indexes from the layout. `written` writes plans into one zero-filled buffer, which
 * `region_word_at` then reads back. A randomized test compares the compact plans with a
 * straightforward per-phase reference.
 */
#include "ipu/runtime/packaging/host_plans.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "encoder_host_graph.hpp"
#include "host_plans_reference.hpp"
#include "ipu/exchange/host_programs.hpp"
#include "ipu/models/siglip_generator.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime {
namespace {

using testing::expect_plans_match_per_phase;

constexpr auto kToTile = HostTransferDirection::ToTile;
constexpr auto kToHost = HostTransferDirection::ToHost;

// Builds a host-to-tile transfer; as the staged test shows, a set `staged_from` holds the final
// destination of a chunk that first lands at `address`. The third field is 4096 in every transfer
// these tests make.
HostTransfer to_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t length,
                     std::optional<std::uint32_t> staged_from = std::nullopt) {
  return {staged_from, address, 4096, length, tile, kToTile};
}
// The host-bound counterpart, which is never staged.
HostTransfer to_host(std::uint16_t tile, std::uint32_t address, std::uint32_t length) {
  return {std::nullopt, address, 4096, length, tile, kToHost};
}

// Reads the little-endian word at a tile address. The address must be at least `region.start` with
// four bytes left before the end, as the vector index is unchecked.
std::uint32_t region_word_at(const RegionBuffer& region, std::uint32_t address) {
  const std::size_t at = address - region.start;
  return std::uint32_t{region.bytes[at]} | std::uint32_t{region.bytes[at + 1]} << 8 |
         std::uint32_t{region.bytes[at + 2]} << 16 | std::uint32_t{region.bytes[at + 3]} << 24;
}

class HostPlansTest : public ::testing::Test {
 protected:
  // `logical_` maps physical tiles to logical ones. All 4096 entries start at 0xFFFF, and the loop
  // inverts the topology's logical-to-physical order, so physical tiles outside the topology keep
  // 0xFFFF.
  HostPlansTest() : topology_(exchange::Topology::c600()), logical_(4096, 0xFFFF) {
    for (std::uint16_t l = 0; l < topology_.size(); ++l) logical_[topology_[l]] = l;
  }

  // Plans of a physical tile over `layout`.
  TileHostPlans plans_of(std::uint16_t physical, std::uint32_t plan_end = 0x58000) {
    // Plans are built from the logical index; `plan_end` is where the plan region may begin, and
    // the tests below show the start rounded up to 64 bytes (0x58123 gives 0x58140).
    auto plans = build_tile_host_plans(logical_[physical], topology_, plan_end, phases_);
    EXPECT_TRUE(plans.has_value()) << plans.error().to_string();
    // On failure the expectation is recorded and an empty plan set lets the test go on.
    return plans ? *plans : TileHostPlans{};
  }
  void use(StaticHostLayout layout) {
    layout_ = std::move(layout);
    // `.value()` makes an unindexable layout abort the test; `layout_` and `phases_` are set
    // together so they describe the same layout.
    phases_ = HostPhases::index(layout_).value();
  }
  // The plans written into one buffer over [start, end).
  RegionBuffer written(const TileHostPlans& plans) {
    // The single region spans exactly [start, end) and starts zeroed, so any byte the writer skips
    // reads back as 0.
    std::vector<RegionBuffer> regions = {{plans.start, std::vector<std::uint8_t>(plans.end - plans.start, 0)}};
    auto wrote = write_static_host_plans(plans, phases_, regions);
    EXPECT_TRUE(wrote.has_value()) << wrote.error().to_string();
    return regions[0];
  }

  exchange::Topology topology_;
  std::vector<std::uint16_t> logical_;  // by physical tile
  StaticHostLayout layout_;
  HostPhases phases_;
};

// --- host_phase_instructions ---------------------------------------------------

TEST(HostPhaseInstructionsTest, EachTileRunsItsPartOfTheTransfer) {
  // Physical tile 0x47 is requested by 0x47 & 0x3D = 0x05; 0x05 requests
  // for itself.
  const HostTransfer owned_elsewhere = to_tile(0x47, 0x50200, 256);
  // Here 0x05 owns the transfer and, by the same mask, is its own requester, so it should get both
  // parts.
  const HostTransfer self_requested = to_tile(0x05, 0x50200, 256);
  // Expected parts, built directly with the exchange assemblers from the same address, length and
  // windows.
  const auto target = exchange::assemble_host_to_tile_target_program(0x47, 0x50200, 4096, 256, 0x50008).value();
  const auto request = exchange::assemble_host_xreq_program(0x47, 0x50000).value();
  const auto own_target = exchange::assemble_host_to_tile_target_program(0x05, 0x50200, 4096, 256, 0x50008).value();

  auto owner = host_phase_instructions(0x47, owned_elsewhere);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->descriptors, target.descriptors);
  EXPECT_EQ(owner->words, exchange::wrap_host_target_operation(0x47, target.program).value());

  // The requester's descriptors are the request's tile mask copied into 32-bit words.
  auto requester = host_phase_instructions(0x05, owned_elsewhere);
  ASSERT_TRUE(requester.has_value());
  EXPECT_EQ(requester->descriptors, (std::vector<std::uint32_t>(request.tile_mask.begin(), request.tile_mask.end())));
  EXPECT_EQ(requester->words, exchange::wrap_host_xreq_operation(0x05, request.program).value());

  auto both = host_phase_instructions(0x05, self_requested);
  ASSERT_TRUE(both.has_value());
  // A combined part puts the two words {1, 0} before the target descriptors.
  std::vector<std::uint32_t> descriptors = {1, 0};
  descriptors.insert(descriptors.end(), own_target.descriptors.begin(), own_target.descriptors.end());
  EXPECT_EQ(both->descriptors, descriptors);
  EXPECT_EQ(both->words, exchange::wrap_combined_host_operation(0x05, own_target.program, 0x50000).value());

  // None of these owns or requests 0x47's transfer (0x45 & 0x3D is 0x05, and 0x01 requests for
  // 0x41), so each gets the fixed three-word idle program and no descriptors.
  for (const std::uint16_t idle : {0x06, 0x45, 0x01}) {
    auto none = host_phase_instructions(idle, owned_elsewhere);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->words, (std::vector<std::uint32_t>{0x40C00001, 0x41800001, 0x43A00000})) << idle;
    EXPECT_EQ(none->descriptors, std::nullopt) << idle;
  }

  // Tiles the host packets cannot name fail on every tile.
  auto unnamed = host_phase_instructions(0x05, to_tile(0x1005, 0x50200, 256));
  // 0x1005 & 0x3D is 0x05, so the query comes from the tile that would request it; the failure is
  // about encoding, not taking part.
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().to_string(), "host exchange address or length is not encodable");
}

TEST(HostPhaseInstructionsTest, TakingPartIsOwningOrRequesting) {
  struct Case {
    std::uint16_t tile;
    std::uint16_t transfer_tile;
    bool active;
  };
  // Worked cases of the mask: 0x41 & 0x3D = 0x01, so 0x01 requests for 0x41 while 0x05 and 0x40
  // take no part. Owners take part up to 0x0FFF, and from 0x1000 on no tile does, the owner
  // included.
  const Case cases[] = {
      {0x41, 0x41, true}, {0x01, 0x41, true}, {0x05, 0x41, false}, {0x40, 0x41, false},
      {0x05, 0x05, true}, {0x0FFF, 0x0FFF, true}, {0x1000, 0x1000, false}, {0x00, 0x1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(takes_part(c.tile, to_tile(c.transfer_tile, 0x50200, 64)), c.active)
        << std::hex << c.tile << " in " << c.transfer_tile;
  }
}

// --- Per-tile plans -------------------------------------------------------------

TEST_F(HostPlansTest, ATileInNoHostPhaseGetsOnlyTheIdleProgram) {
  // Fields: resident, input and output transfer lists, a fourth list left empty, then the staging
  // address. Phase 0 is resident on 0x47 and phase 1 an input on 0x05, and neither involves 0x06.
  use({{to_tile(0x47, 0x50200, 256)}, {to_tile(0x05, 0x50200, 256)}, {}, {}, 0});
  const TileHostPlans plans = plans_of(0x06, 0x58123);
  // 0x58123 rounds up to the next multiple of 0x40; the idle program's three words then end at
  // 0x5814C.
  EXPECT_EQ(plans.start, 0x58140u);
  EXPECT_EQ(plans.end, 0x5814Cu);
  EXPECT_EQ(plans.program_ranges, (std::vector<AddressInterval>{{0x58140, 0x5814C}}));
  EXPECT_TRUE(plans.data_ranges.empty());
  EXPECT_TRUE(plans.active.empty());
  for (std::uint32_t p = 0; p < 2; ++p) {
    EXPECT_EQ(plans.program_address(p), 0x58140u);
    EXPECT_EQ(plans.packet_copy(p), HostPacketCopy{});
    EXPECT_EQ(plans.run_table(p), std::nullopt);
  }
  // Both idle phases share the one idle program, written once.
  const RegionBuffer region = written(plans);
  EXPECT_EQ(region_word_at(region, 0x58140), 0x40C00001u);
  EXPECT_EQ(region_word_at(region, 0x58148), 0x43A00000u);
  auto calls = host_phase_lists(plans, phases_);
  ASSERT_TRUE(calls.has_value());
  // The call carries no table address, the idle program, false and a count of one. The resident
  // phase forms the prologue, and the input phase forms the per-invocation list.
  EXPECT_EQ(calls->prologue, (std::vector<HostPhaseCall>{{std::nullopt, 0x58140, false, 1}}));
  EXPECT_EQ(calls->per_invocation, (std::vector<HostPhaseCall>{{std::nullopt, 0x58140, false, 1}}));
  EXPECT_TRUE(calls->epilogue.empty());
}

// With an empty layout no idle program is placed, `end` stays at the unaligned 0x58123, and
// writing needs no region at all.
TEST_F(HostPlansTest, WithoutHostPhasesNothingIsPlaced) {
  use({});
  const TileHostPlans plans = plans_of(0x06, 0x58123);
  // Only the runtime state block, which the driver adds at the end, will be
  // placed; it must not share a provisional start with an idle program.
  EXPECT_EQ(plans.end, 0x58123u);
  EXPECT_TRUE(plans.program_ranges.empty());
  EXPECT_TRUE(plans.data_ranges.empty());
  EXPECT_EQ(plans.phase_count, 0u);
  auto calls = host_phase_lists(plans, phases_);
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(*calls, HostPhaseLists{});
  std::vector<RegionBuffer> none;
  EXPECT_TRUE(write_static_host_plans(plans, phases_, none).has_value());
}

TEST_F(HostPlansTest, PacketWindowDependsOnWhoRequests) {
  // With no resident phase, the two input transfers are phases 0 and 1.
  use({{}, {to_tile(0x47, 0x50200, 256), to_tile(0x05, 0x50300, 256)}, {}, {}, 0});
  struct Case {
    std::uint16_t tile;
    std::uint32_t phase;
    std::uint32_t window;
  };
  // 0x47 is requested by 0x05: its own copy lands at 0x50008. Everything
  // 0x05 does goes through 0x50000.
  for (const Case c : {Case{0x47, 0, 0x50008}, Case{0x05, 0, 0x50000}, Case{0x05, 1, 0x50000}}) {
    const TileHostPlans plans = plans_of(c.tile);
    EXPECT_EQ(plans.packet_copy(c.phase).present, 1u);
    EXPECT_EQ(plans.packet_copy(c.phase).window, c.window) << std::hex << c.tile;
  }
  // 0x47 takes no part in 0x05's own transfer, so phase 1 has no packet copy there.
  EXPECT_EQ(plans_of(0x47).packet_copy(1).present, 0u);
}

TEST_F(HostPlansTest, RunsStayInsideTheirSegment) {
  // One resident chunk, two equal input chunks and an output chunk, all on
  // 0x47; the equal chunks run the same program but the first is resident.
  use({{to_tile(0x47, 0x50200, 256)},
       {to_tile(0x47, 0x50400, 256), to_tile(0x47, 0x50600, 256), to_tile(0x06, 0x50200, 256),
        to_tile(0x47, 0x50800, 256), to_tile(0x47, 0x50A00, 512)},
       {to_host(0x47, 0x90000, 256)},
       {},
       0});
  // Phase 0 is resident, phases 1 to 5 are inputs (phase 3 belongs to 0x06), and phase 6 is the
  // output; 0x47 is active in all but phase 3.
  const TileHostPlans plans = plans_of(0x47);
  ASSERT_EQ(plans.active.size(), 6u);
  const std::uint32_t shared = plans.program_address(0);
  EXPECT_EQ(plans.program_address(1), shared);
  EXPECT_EQ(plans.program_address(2), shared);
  EXPECT_EQ(plans.program_address(4), shared);
  // Phase 5 moves 512 bytes and phase 6 goes to the host, so neither shares the 256-byte to-tile
  // program.
  EXPECT_NE(plans.program_address(5), shared);
  EXPECT_NE(plans.program_address(6), shared);
  EXPECT_EQ(plans.program_address(3), plans.start);  // idle on 0x47
  // Tables: the resident phase alone, the two input phases together (24
  // bytes), phase 4 after the idle phase 3, phase 5 (another program) and
  // the output phase.
  std::vector<std::uint32_t> table_bytes;
  for (std::uint32_t p = 0; p < plans.phase_count; ++p) {
    if (plans.run_table(p)) {
      const auto at = std::find_if(plans.data_ranges.begin(), plans.data_ranges.end(),
                                   [&](const AddressInterval& r) { return r.first == *plans.run_table(p); });
      ASSERT_NE(at, plans.data_ranges.end());
      table_bytes.push_back(at->second - at->first);
    }
  }
  // Each phase in a run table takes 12 bytes (three words, see the staged test). Phases 1 and 2
  // share a 24-byte table; phase 0 stays apart because the resident segment ends there, and idle
  // phase 3 splits phase 4 from phase 2.
  EXPECT_EQ(table_bytes, (std::vector<std::uint32_t>{12, 24, 12, 12, 12}));
  // The second phase of a merged run has no table of its own.
  EXPECT_EQ(plans.run_table(2), std::nullopt);

  auto calls = host_phase_lists(plans, phases_);
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->prologue, (std::vector<HostPhaseCall>{{plans.run_table(0), shared, true, 1}}));
  // The last field is the run length: 2 for phases 1 and 2. Idle phase 3 gets its own call without
  // a table.
  const std::vector<HostPhaseCall> inputs = {{plans.run_table(1), shared, true, 2},
                                             {std::nullopt, plans.start, false, 1},
                                             {plans.run_table(4), shared, true, 1},
                                             {plans.run_table(5), plans.program_address(5), true, 1}};
  EXPECT_EQ(calls->per_invocation, inputs);
  EXPECT_EQ(calls->epilogue, (std::vector<HostPhaseCall>{{plans.run_table(6), plans.program_address(6), true, 1}}));
}

TEST_F(HostPlansTest, ObjectsAreAlignedAndDistinctContentPlacedOnce) {
  use({{}, {to_tile(0x47, 0x50200, 256), to_tile(0x47, 0x50200, 256), to_tile(0x47, 0x50300, 256)}, {}, {}, 0});
  // 0x58004 rounds up to 0x58040.
  const TileHostPlans plans = plans_of(0x47, 0x58004);
  EXPECT_EQ(plans.start, 0x58040u);
  // Idle program, one program (all three chunks share it), two descriptor
  // blocks (the first two chunks share theirs), one run table.
  ASSERT_EQ(plans.program_ranges.size(), 2u);
  EXPECT_EQ(plans.program_ranges[0], (AddressInterval{0x58040, 0x5804C}));
  EXPECT_EQ(plans.program_ranges[1].first, 0x58050u);  // 8-aligned after the idle program
  ASSERT_EQ(plans.data_ranges.size(), 3u);
  EXPECT_EQ(plans.packet_copy(0).descriptor_address, plans.packet_copy(1).descriptor_address);
  EXPECT_NE(plans.packet_copy(0).descriptor_address, plans.packet_copy(2).descriptor_address);
  // The one run table covers all three input phases on their shared program: 3 x 12 = 36 bytes.
  EXPECT_EQ(plans.data_ranges[2].second - plans.data_ranges[2].first, 36u);
  for (const auto& [start, end] : plans.data_ranges) EXPECT_EQ(start % 4, 0u);
  // The plan region ends where the run table ends.
  EXPECT_EQ(plans.end, plans.data_ranges[2].second);
}

TEST_F(HostPlansTest, StagedChunksCarryTheirDestinationInTheRunTable) {
  // 2048 bytes staged at 0x50180 for 0x60000: on 0x47 (requested by 0x05)
  // and on 0x05 (its own requester).
  use({{}, {to_tile(0x47, 0x50180, 2048, 0x60000), to_tile(0x05, 0x50180, 2048, 0x61000)}, {}, {}, 0x50180});
  struct Case {
    std::uint16_t tile;
    std::uint32_t phase;
    std::uint32_t word0;
    std::uint32_t flags;  // window flag and staged words
  };
  // In the second word, 512 is 2048 bytes / 4. 0x47, requested by 0x05, also sets 0x800000, while
  // 0x05, as its own requester, does not.
  const Case cases[] = {
      {0x47, 0, 0x60000, 0x800000 | 512},
      {0x05, 1, 0x61000, 512},
      {0x05, 0, 0, 0},  // the requester copies nothing
  };
  for (const Case& c : cases) {
    const TileHostPlans plans = plans_of(c.tile);
    const RegionBuffer region = written(plans);
    // `.value()` aborts if the phase has no run table.
    const std::uint32_t table = plans.run_table(c.phase).value();
    const HostPacketCopy copy = plans.packet_copy(c.phase);
    EXPECT_EQ(region_word_at(region, table), c.word0) << std::hex << c.tile;
    // A run table entry holds the destination, then the packet word count in the top byte ORed
    // with the flags, then the descriptor address.
    EXPECT_EQ(region_word_at(region, table + 4), copy.word_count << 24 | c.flags) << std::hex << c.tile;
    EXPECT_EQ(region_word_at(region, table + 8), copy.descriptor_address);
  }
}

TEST_F(HostPlansTest, PlansMustCoverTheLayoutTheyAreUsedWith) {
  use({{}, {to_tile(0x47, 0x50200, 256), to_tile(0x06, 0x50200, 256), to_tile(0x47, 0x50300, 256)}, {}, {}, 0});
  const TileHostPlans plans = plans_of(0x47);
  // 0x47 is active in phases 0 and 2. `missing` drops phase 2, `extra` inserts phase 1 (0x06's) in
  // order, and `short_count` claims two phases of three.
  TileHostPlans missing = plans;
  missing.active.pop_back();
  TileHostPlans extra = plans;
  extra.active.insert(extra.active.begin() + 1, extra.active[0]);
  extra.active[1].phase = 1;
  TileHostPlans short_count = plans;
  short_count.phase_count = 2;

  struct Case {
    const char* what;
    const TileHostPlans* plans;
    const char* error;
  };
  const Case cases[] = {
      {"a phase count short of the layout's", &short_count, "host plans of physical tile 71 cover 2 host phases, the layout has 3"},
      {"an active phase left out", &missing, "host phase 2 of physical tile 71 has no host plan"},
      {"a phase the tile takes no part in", &extra,
       "host plan of physical tile 71 names host phase 1, which the tile takes no part in"},
  };
  // Writing and building call lists run the same coverage check and must fail with identical text.
  for (const Case& c : cases) {
    std::vector<RegionBuffer> regions = {{plans.start, std::vector<std::uint8_t>(plans.end - plans.start, 0)}};
    auto wrote = write_static_host_plans(*c.plans, phases_, regions);
    ASSERT_FALSE(wrote.has_value()) << c.what;
    EXPECT_EQ(wrote.error().to_string(), c.error) << c.what;
    auto calls = host_phase_calls(*c.plans, phases_, HostSegment::Input);
    ASSERT_FALSE(calls.has_value()) << c.what;
    EXPECT_EQ(calls.error().to_string(), c.error) << c.what;
  }
}

TEST_F(HostPlansTest, ADescriptorCountChangedAfterLayoutIsRejected) {
  use({{}, {to_tile(0x47, 0x50200, 256)}, {}, {}, 0});
  TileHostPlans plans = plans_of(0x47);
  // The regions are sized from the unchanged plans, before the count is bumped.
  std::vector<RegionBuffer> regions = {{plans.start, std::vector<std::uint8_t>(plans.end - plans.start, 0)}};
  // The layout fixed each copy's size, so a changed count is reported instead of written.
  plans.active[0].packet_copy.word_count += 1;
  auto wrote = write_static_host_plans(plans, phases_, regions);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().to_string(), "host packet copy size changed after layout");
  // Clearing `present` on an active phase gives a different error.
  plans.active[0].packet_copy.present = 0;
  auto absent = write_static_host_plans(plans, phases_, regions);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().to_string(), "active host phase has no packet copy");
}

TEST_F(HostPlansTest, RelocationRewritesEveryAddressHandedOut) {
  // 0x47 takes part in phase 0 only; phase 1 (0x06's) runs the idle program there.
  use({{to_tile(0x47, 0x50200, 256)}, {to_tile(0x06, 0x50200, 256)}, {}, {}, 0});
  TileHostPlans plans = plans_of(0x47);
  const TileHostPlans before = plans;
  ASSERT_TRUE(relocate_host_plans(plans, [](std::uint32_t a) -> Result<std::uint32_t, DynError> {
                return a + 0x10000;
              }).has_value());
  EXPECT_EQ(plans.program_address(0), before.program_address(0) + 0x10000);
  EXPECT_EQ(plans.program_address(1), before.program_address(1) + 0x10000);  // the idle program
  EXPECT_EQ(plans.packet_copy(0).descriptor_address, before.packet_copy(0).descriptor_address + 0x10000);
  EXPECT_EQ(plans.run_table(0), *before.run_table(0) + 0x10000);
  // Only handed-out addresses move; the recorded ranges keep their unrelocated values.
  EXPECT_EQ(plans.program_ranges, before.program_ranges);

  auto failed = relocate_host_plans(plans, [](std::uint32_t a) -> Result<std::uint32_t, DynError> {
    // A failing callback makes the whole relocation fail.
    return unexpected(DynError::format("missing relocation for static object 0x{:x}", a));
  });
  ASSERT_FALSE(failed.has_value());
}

// Random layouts over tiles that share requesters, compared phase by phase
// with the straightforward per-phase plans.
TEST_F(HostPlansTest, CompactPlansMeanWhatPerPhasePlansMean) {
  // By the 0x3D mask, 0x07, 0x45, 0x47 and 0x85 share requester 0x05, and 0x41 and 0x03 share
  // requester 0x01.
  const std::uint16_t tiles[] = {0x05, 0x07, 0x45, 0x47, 0x85, 0x01, 0x41, 0x03};
  const std::uint32_t lengths[] = {64, 256, 256, 1024, 2048, 4096};
  // The fixed seed keeps the 40 layouts the same on every run.
  std::mt19937 random(1234);
  auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
  for (int round = 0; round < 40; ++round) {
    StaticHostLayout layout;
    layout.staging_address = 0x50180;
    // Zero to eleven distinct chunks go into each segment.
    const auto count = [&] { return static_cast<int>(random() % 12); };
    auto chunk = [&](HostTransferDirection direction) {
      const std::uint16_t tile = pick(tiles);
      const std::uint32_t length = pick(lengths);
      // Outputs go to one of four host addresses 0x1000 apart.
      if (direction == kToHost) return to_host(tile, 0x90000 + 0x1000 * (random() % 4), length);
      // One to-tile chunk in three is staged at 0x50180 for one of four destinations. The rest go
      // to one of four 0x400 slots from 0x50200, capped at 1024 bytes so a chunk fits its slot.
      if (random() % 3 == 0) return to_tile(tile, 0x50180, length, 0x60000 + 0x1000 * (random() % 4));
      return to_tile(tile, 0x50200 + 0x400 * (random() % 4), std::min(length, 1024u));
    };
    // Runs of equal chunks are common in real layouts (one binding's slices).
    auto fill = [&](std::vector<HostTransfer>& list, HostTransferDirection direction) {
      for (int n = count(); n > 0; --n) {
        const HostTransfer t = chunk(direction);
        // Each chunk is pushed one to three times.
        for (int repeat = static_cast<int>(random() % 3); repeat >= 0; --repeat) list.push_back(t);
      }
    };
    fill(layout.resident_transfers, kToTile);
    fill(layout.input_transfers, kToTile);
    fill(layout.output_transfers, kToHost);
    use(layout);
    // The plan end is word-aligned, from 0x58000 to 0x580FC, which exercises the 64-byte rounding.
    const std::uint32_t plan_end = 0x58000 + 4 * static_cast<std::uint32_t>(random() % 64);
    // 0x02 appears in no chunk and requests for none, so it is idle in every phase.
    for (const std::uint16_t tile : {0x05, 0x07, 0x45, 0x47, 0x85, 0x01, 0x41, 0x03, 0x02}) {
      expect_plans_match_per_phase(plans_of(tile, plan_end), phases_, layout_, plan_end);
      // Stops at the first fatal mismatch instead of repeating it for every tile and round.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// --- Through the host tensors of a generated tiny model ------------------------

TEST(HostPlansModelTest, TinyEncoderConstantsOnEveryTile) {
  // The process id keeps concurrent runs out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("vantor-host-plans-" + std::to_string(::getpid()));
  ASSERT_TRUE(models::write_siglip_model(folder, models::tiny_siglip_config(), 3).has_value());
  auto weights = models::SiglipWeights::open(folder);
  ASSERT_TRUE(weights.has_value());
  const ExecutableGraph graph = testing::encoder_host_graph(models::tiny_siglip_config(), 0, &*weights);
  // The folder is removed once the graph has been built from the opened weights.
  std::filesystem::remove_all(folder);

  auto layout = build_static_host_layout(graph, 2);
  ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
  const HostPhases phases = HostPhases::index(*layout).value();
  const exchange::Topology topology = exchange::Topology::c600();
  constexpr std::uint32_t kPlanEnd = 0x58F00;
  // Per layer 3 + 1 + 2 + 2 weight blocks of 64 x 64 FP8 bytes, one chunk
  // each, all above the window: staged.
  ASSERT_EQ(layout->resident_transfers.size(), 24u);
  EXPECT_EQ(layout->staging_address, 0x50180u);
  const std::vector<TileHostPlans> plans = testing::plans_on_every_tile(phases, topology, kPlanEnd);
  ASSERT_EQ(plans.size(), topology.size());
  testing::expect_active_on_owner_and_requester(plans, phases);

  // Owners, requesters and an idle tile agree with the per-phase plans.
  for (const std::size_t t : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{700}, topology.size() - 1}) {
    expect_plans_match_per_phase(plans[t], phases, *layout, kPlanEnd);
  }
  for (const TileHostPlans& p : plans) {
    // Also checked are physical tiles 0x05 and 0x01, which the mask makes requesters for many
    // owners, wherever they sit in the list.
    if (p.physical_tile != 0x05 && p.physical_tile != 0x01) continue;
    expect_plans_match_per_phase(p, phases, *layout, kPlanEnd);
  }
}

}  // namespace
}  // namespace ipu::runtime
