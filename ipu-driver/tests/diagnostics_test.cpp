/*
 * Tests tile debug reads and the two diagnostic summaries against a simulated device. Tests seed
 * per-tile context states and tile memory. The simulator also records each debug-register write,
 * so a test can check the values read and how running contexts are stopped and released around a
 * read. A context's state number combines the two flags of its ContextState: {true, true} reads as
 * 3, {true, false} as 1, {false, true} as 2 and an unset context as 0. The summaries print these
 * states, exception names, program counters and milestone words as text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipu/driver/diagnostics.hpp"
#include "sim_fixture.hpp"

namespace ipu::driver {
namespace {

using sim::ContextState;
using test::SimRig;

// Reads as state 1; the tests treat such a context as running, so reading it first stops it.
constexpr ContextState kRunning{true, false, 0, 0x4C010};

// The name comes from bits 4 to 7 of the status. 0xA3 has nibble 0xA (INVALID_PC), 0x12345678 has
// 7 (EXCONF), and 0xFFFFFF0F has 0 (NONE) whatever its other bits hold.
TEST(TileException, NamesBitsFourToSeven) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0x000000A3, "TEXCPT_INVALID_PC"}, {0x00000000, "TEXCPT_NONE"}, {0xFFFFFF0F, "TEXCPT_NONE"},
      {0x000000F0, "TEXCPT_IBRK"},       {0x12345678, "TEXCPT_EXCONF"}, {0x00000080, "TEXCPT_INVALID_ADDR"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(TileException::from_status(status).name(), name) << status;
}

// Context 5 was never set, so it reads state 0. The worker status of context 4 comes back as its
// stored status 0x50.
TEST(TileDebug, ReadsStateStatusCounterAndMemory) {
  const package::Application app = sim::echo_application({});
  SimRig rig(app);
  const Device& device = rig.open();
  rig.sim.set_context(12, 0, {true, true, 0xA3, 0x4C100});
  rig.sim.set_context(12, 4, {true, false, 0x50, 0x6000});
  ASSERT_TRUE(rig.sim.memory().write_u32(12, 0xE7FFC, 0xCAFEF00D));

  EXPECT_EQ(device.tile_context_state(12, 0).value(), 3u);
  EXPECT_EQ(device.tile_context_state(12, 4).value(), 1u);
  EXPECT_EQ(device.tile_context_state(12, 5).value(), 0u);
  EXPECT_EQ(device.read_tile_context_status(12, 0).value(), 0xA3u);
  EXPECT_EQ(device.read_tile_program_counter(12, 0).value(), 0x4C100u);
  EXPECT_EQ(device.read_tile_word(12, 0xE7FFC).value(), 0xCAFEF00Du);
  EXPECT_EQ(device.read_tile_worker_status(12, 4).value(), 0x50u);
  EXPECT_EQ(device.read_tile_program_counter(12, 4).value(), 0x6000u);
  EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
  // Worker 4 was running: stopped for the reads and released again.
  EXPECT_EQ(device.tile_context_state(12, 4).value(), 1u);
}

// Context 2 is running (state 1), so the read writes 0x4 to field 0x04, then 0x0, then 0x4 to
// field 0x18. Context 5 is already in state 3, so reading it writes neither field.
TEST(TileDebug, StopsARunningContextOnlyForTheRead) {
  const package::Application app = sim::echo_application({});
  SimRig rig(app);
  const Device& device = rig.open();
  rig.sim.set_context(3, 2, {true, false, 0x10, 0});
  rig.sim.set_context(3, 5, {true, true, 0x20, 0});

  ASSERT_EQ(device.read_tile_context_status(3, 2).value(), 0x10u);
  const std::vector<sim::DebugWrite> stop_writes = [&] {
    std::vector<sim::DebugWrite> writes;
    for (const auto& w : rig.sim.debug_writes())
      if (w.field == 0x04 || w.field == 0x18) writes.push_back(w);
    return writes;
  }();
  // Request the stop, put the request back, release.
  EXPECT_EQ(stop_writes, (std::vector<sim::DebugWrite>{{3, 0x04, 0x4}, {3, 0x04, 0x0}, {3, 0x18, 0x4}}));

  const std::size_t before = rig.sim.debug_writes().size();
  ASSERT_EQ(device.read_tile_context_status(3, 5).value(), 0x20u);
  for (std::size_t i = before; i < rig.sim.debug_writes().size(); ++i) {
    EXPECT_NE(rig.sim.debug_writes()[i].field, 0x04u);
    EXPECT_NE(rig.sim.debug_writes()[i].field, 0x18u);
  }
}

// An out-of-range tile shows up as the first register offset that falls outside the window, so
// each operation names its own offset. Contexts 0 to 6 are valid. Worker-only operations reject
// context 0, but only after the tile bound. Tile memory must be word-aligned and lie in [0x4C000,
// 0xE8000).
TEST(TileDebug, RejectsTilesContextsAndAddressesOutOfRange) {
  const package::Application app = sim::echo_application({});
  SimRig rig(app);
  const Device& device = rig.open();
  using Op = std::function<Result<std::uint32_t, DriverError>()>;
  // Adapts a void result to the uint32 result type so execute_tile_instruction fits the same
  // table.
  const auto done = [](Result<void, DriverError> r) -> Result<std::uint32_t, DriverError> {
    if (!r) return unexpected(r.error());
    return 0u;
  };
  struct Case {
    std::string name;
    Op op;
    std::string error;
  };
  const Case cases[] = {
      {"state of tile 5120", [&] { return device.tile_context_state(5120, 0); },
       "invalid device data: configuration offset 0x80000"},
      {"status of tile 5120", [&] { return device.read_tile_context_status(5120, 0); },
       "invalid device data: configuration offset 0x80004"},
      {"counter of tile 6000", [&] { return device.read_tile_program_counter(6000, 0); },
       "invalid device data: configuration offset 0x8dc04"},
      {"memory of tile 5120", [&] { return device.read_tile_word(5120, 0x4C000); },
       "invalid device data: configuration offset 0x80004"},
      {"in-context memory of tile 5120", [&] { return device.read_tile_word_in_context(5120, 0, 0x4C000); },
       "invalid device data: configuration offset 0x8001c"},
      {"instruction on tile 5120", [&] { return done(device.execute_tile_instruction(5120, 0, 0)); },
       "invalid device data: configuration offset 0x80024"},
      // The tile bound comes before the worker-context checks.
      {"worker status of tile 5120's supervisor", [&] { return device.read_tile_worker_status(5120, 0); },
       "invalid device data: configuration offset 0x80004"},
      {"inactive read through tile 5120's supervisor",
       [&] { return device.read_tile_word_from_inactive_context(5120, 0, 0x4C000); },
       "invalid device data: configuration offset 0x80004"},
      {"state of context 7", [&] { return device.tile_context_state(1, 7); }, "invalid device data: tile context out of range"},
      {"state of context 16", [&] { return device.tile_context_state(1, 16); }, "invalid device data: tile context out of range"},
      {"status of context 7", [&] { return device.read_tile_context_status(1, 7); }, "invalid device data: tile context out of range"},
      {"counter of context 15", [&] { return device.read_tile_program_counter(1, 15); }, "invalid device data: tile context out of range"},
      {"memory through context 7", [&] { return device.read_tile_word_from_context(1, 7, 0x4C000, false); },
       "invalid device data: tile context out of range"},
      {"in-context memory through context 31", [&] { return device.read_tile_word_in_context(1, 31, 0x4C000); },
       "invalid device data: tile context out of range"},
      {"instruction in context 9", [&] { return done(device.execute_tile_instruction(1, 9, 0)); },
       "invalid device data: tile context out of range"},
      {"worker status of the supervisor", [&] { return device.read_tile_worker_status(1, 0); },
       "invalid device data: worker status requires a worker context"},
      {"inactive read through the supervisor", [&] { return device.read_tile_word_from_inactive_context(1, 0, 0x4C000); },
       "invalid device data: inactive SRAM diagnostic requires a worker context"},
      {"memory end", [&] { return device.read_tile_word(1, 0xE8000); }, "invalid device data: invalid tile memory address 0xe8000"},
      {"unaligned", [&] { return device.read_tile_word(1, 0x4C002); }, "invalid device data: invalid tile memory address 0x4c002"},
      {"below memory", [&] { return device.read_tile_word(1, 0x4BFFC); }, "invalid device data: invalid tile memory address 0x4bffc"},
  };
  for (const Case& c : cases) {
    const auto result = c.op();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
  // Even after every call fails, the simulator must have seen no protocol violation.
  EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
}

// Reading context 1 of tile 2 while it runs needs a TDI instruction to stop it. A busy TDI and a
// context that never stops both time out after at least 100 ms of simulated time. A failing status
// is reported at once, so the time check skips that case.
TEST(TileDebug, InstructionAndStopFailures) {
  const package::Application app = sim::echo_application({});
  struct Case {
    std::string name;
    sim::SimKnobs knobs;
    std::string error;
  };
  Case cases[] = {
      {"busy", {}, "device timeout: TDI instruction"},
      {"failed", {}, "invalid device data: TDI instruction failed with status 0x5"},
      {"never stops", {}, "device timeout: stopping tile context"},
  };
  // The knobs are set after the table is built, one per case, in the same order as the cases.
  cases[0].knobs.tdi_busy = true;
  cases[1].knobs.tdi_failure_status = 0x5;
  cases[2].knobs.tdi_never_stops = true;
  for (const Case& c : cases) {
    SimRig rig(app, c.knobs);
    const Device& device = rig.open();
    rig.sim.set_context(2, 1, kRunning);
    const auto before = rig.sim.now();
    EXPECT_EQ(device.read_tile_context_status(2, 1).error().to_string(), c.error) << c.name;
    if (c.name != "failed") {
      EXPECT_GE(rig.sim.now() - before, std::chrono::milliseconds(100)) << c.name;
    }
  }
}

// Applies states to a simulated device: {tile, context, state}.
struct Placed {
  std::uint32_t tile;
  std::uint32_t context;
  ContextState state;
};

// Supervisor states are tallied as state=count, followed by up to eight tile numbers. Tile 0
// (state 3) lists its exception and program counter. Tile 1 lists all seven context states [1, 0,
// 3, 0, 0, 0, 1] and the exception of worker 2. Milestones are the word at 0x60004 on each of the
// first eight tiles.
TEST(Diagnostics, SupervisorSummaryOverMixedStates) {
  const package::Application app = sim::echo_application({});  // 64 tiles, completion at 0x60000
  SimRig rig(app);
  const Device& device = rig.open();
  for (const Placed& p : {Placed{0, 0, {true, true, 0xA3, 0x4C100}}, Placed{1, 0, kRunning},
                          Placed{1, 2, {true, true, 0x90, 0x5000}}, Placed{1, 6, kRunning},
                          Placed{2, 0, {false, true, 0, 0}}})
    rig.sim.set_context(p.tile, p.context, p.state);
  rig.sim.memory().write_u32(0, 0x60004, 0x11);
  rig.sim.memory().write_u32(2, 0x60004, 0x22);
  rig.sim.memory().write_u32(5, 0x60004, 0x55);

  EXPECT_EQ(supervisor_state_summary(device, app.tiles),
            "0=61 [3, 4, 5, 6, 7, 8, 9, 10], 1=1 [1], 2=1 [2], 3=1 [0], errors=0, "
            R"(supervisor_exceptions=["0:TEXCPT_INVALID_PC@0x4c100"], )"
            R"(active_contexts=["1:[1, 0, 3, 0, 0, 0, 1]/[\"c2:TEXCPT_INVALID_OP@0x5000\"]"], )"
            R"(milestones=["0:0x11", "1:0x0", "2:0x22", "3:0x0", "4:0x0", "5:0x55", "6:0x0", "7:0x0"])");
  EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
}

TEST(Diagnostics, FailedReadsBecomeErrorTexts) {
  const package::Application app = sim::echo_application({});
  sim::SimKnobs knobs;
  knobs.tdi_failure_status = 0x5;
  SimRig rig(app, knobs);
  const Device& device = rig.open();
  rig.sim.set_context(0, 0, {true, true, 0xA3, 0x4C100});
  rig.sim.set_context(1, 0, kRunning);
  rig.sim.set_context(1, 3, {true, true, 0x90, 0x5000});
  const std::string failed = "error(invalid device data: TDI instruction failed with status 0x5)";
  const std::string err = R"x(Err(Invalid(\\\"TDI instruction failed with status 0x5\\\")))x";
  // Only two tiles are summarized, so the counts total 2. Reads that need TDI become error texts
  // in place of values. Worker errors nest inside a quoted entry in their debug form, hence the
  // escaped quotes.
  EXPECT_EQ(supervisor_state_summary(device, std::span(app.tiles).first(2)),
            "0=0 [], 1=1 [1], 2=0 [], 3=1 [0], errors=0, supervisor_exceptions=[\"0:status=" + failed + ",pc=" + failed +
                "\"], active_contexts=[\"1:[1, 0, 0, 3, 0, 0, 0]/[\\\"c3:status=" + err + ",pc=" + err +
                "\\\"]\"], milestones=[\"0:" + failed + "\", \"1:" + failed + "\"]");
}

TEST(Diagnostics, IdleTilesAreReadThroughWorkerOne) {
  const package::Application app = sim::echo_application({});
  SimRig rig(app);
  const Device& device = rig.open();
  const std::string summary = supervisor_state_summary(device, app.tiles);
  EXPECT_EQ(summary, "0=64 [0, 1, 2, 3, 4, 5, 6, 7], 1=0 [], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], "
                     "active_contexts=[], milestones=[\"0:0x0\", \"1:0x0\", \"2:0x0\", \"3:0x0\", \"4:0x0\", "
                     "\"5:0x0\", \"6:0x0\", \"7:0x0\"]");
  // For idle tiles, every write to field 0x10 must carry 1, so reads go through worker context 1.
  for (const sim::DebugWrite& write : rig.sim.debug_writes()) {
    if (write.field == 0x10) {
      EXPECT_EQ(write.value, 1u) << "tile " << write.tile;
    }
  }
  EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
}

// Each entry is stream@tile:address=word. A 64-byte input sits on tile 3 at 0x90000, and its echo
// stream reads the same word. Twenty slices exceed the cap of sixteen entries, so the echo stream
// never appears. An empty input yields an empty string.
TEST(Diagnostics, HostSourceSummary) {
  {
    const package::Application app = sim::echo_application({.input_bytes = 64});
    SimRig rig(app);
    const Device& device = rig.open();
    rig.sim.memory().write_u32(3, 0x90000, 0xDEADBEEF);
    EXPECT_EQ(host_source_summary(device, app), "pixels@3:0x90000=0xdeadbeef, pixels_echo@3:0x90000=0xdeadbeef");
  }
  {
    // Twenty input slices: the summary stops after sixteen entries.
    const package::Application app = sim::echo_application({.input_bytes = 20 * 8192});
    SimRig rig(app);
    const std::string summary = host_source_summary(rig.open(), app);
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '@'), 16);
    EXPECT_TRUE(summary.starts_with("pixels@3:0x90000=0x00000000, pixels@4:0x90000=0x00000000"));
    EXPECT_EQ(summary.find("pixels_echo"), std::string::npos);
  }
  {
    const package::Application app = sim::echo_application({.input_bytes = 0});
    SimRig rig(app);
    EXPECT_EQ(host_source_summary(rig.open(), app), "");
  }
}

}  // namespace
}  // namespace ipu::driver
