// Exchanges on the cycle-exact timetable: every transfer shape the lowering
// emits (point to point and multicast, one word to the largest transfer,
// later colour classes, a relay through a staged copy) lands intact, and a
// program moved by one cycle, listening to the wrong tile or taking one word
// too many stops the run naming the exchange, the tiles and the cycle.
#include <gtest/gtest.h>

#include <functional>

#include "ipu/exchange/topology.hpp"
#include "ipu/support/half.hpp"
#include "oracle_fixture.hpp"

namespace ipu::sim {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::ExchangeTransfer;
using compiler::kOpenEnd;
using testing::OracleRun;
using testing::run_against_oracle;
using testing::TestDevice;

// Tile 0 sends A to tile 1 (point to point, first class) and tile 2 sends
// B to tiles 3 and 4 (multicast); tile 1 sends C to tile 5, which conflicts
// with A and runs in a later class; tile 1 relays the A it receives to tile
// 6 in the class after that.
struct ShapeGraph {
  compiler::Schedule schedule;
  runtime::HostTensorSet host;
};

ShapeGraph shapes(std::uint32_t words) {
  ShapeGraph g;
  g.schedule.tiles = 8;
  const std::uint32_t bytes = 4 * words;
  g.schedule.allocations = {
      Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0x88000, bytes, 0},  // A
      Allocation{AllocationKind::home(), 2, 0, kOpenEnd, 0x88000, bytes, 2},  // B
      Allocation{AllocationKind::home(), 3, 0, kOpenEnd, 0x90000, bytes, 1},  // C
  };
  compiler::ExchangePhase exchange;
  exchange.transfers = {ExchangeTransfer{0x50000, 1, bytes, 0, 1}, ExchangeTransfer{0x50000, 2, bytes, 2, 3},
                        ExchangeTransfer{0x50000, 2, bytes, 2, 4}, ExchangeTransfer{0x50000, 3, bytes, 1, 5},
                        ExchangeTransfer{0x50000, 1, bytes, 1, 6}};
  g.schedule.phases.emplace_back(std::move(exchange));
  const exchange::Topology topology = exchange::Topology::c600();
  for (const auto& [tensor, tile, address] : {std::tuple{1, 0, 0x88000u}, {2, 2, 0x88000u}, {3, 1, 0x90000u}}) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + tensor * 31);
    const package::Binding binding{fmt::format("t{}", tensor), "u32", {words}, {{0, bytes, topology[tile], address}}};
    EXPECT_TRUE(g.host.push(binding, std::move(data)));
  }
  return g;
}

TEST(ExchangeTimetableTest, EveryTransferShapeLandsIntact) {
  // Receive rows change form at 51/52/53 words; sends continue past 64.
  for (const std::uint32_t words : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 4148u}) {
    SCOPED_TRACE(words);
    const ShapeGraph g = shapes(words);
    const OracleRun run = run_against_oracle(g.schedule, g.host);
    ASSERT_EQ(run.device->violations, std::vector<std::string>{});
    ASSERT_TRUE(run.executor->completed());
    EXPECT_EQ(run.mismatches, std::vector<std::string>{});
    const exchange::Topology topology = exchange::Topology::c600();
    // The relayed copy on tile 6 is A, not what tile 1's window held before.
    EXPECT_EQ(run.device->memory().read_bytes(topology[6], 0x50000, 4 * words),
              run.device->memory().read_bytes(topology[0], 0x88000, 4 * words));
    const RunFigures& f = run.executor->figures();
    EXPECT_EQ(f.phases.at(0).bytes, 5ull * 4 * words);
    EXPECT_EQ(f.phases.at(0).tiles, 7u);
  }
}

// ---- Broken timetables ------------------------------------------------------------

constexpr std::uint32_t kWords = 8;

// The first word of the tile's first exchange plan that `matches`, changed.
void rewrite_plan_word(TestDevice& device, std::uint32_t physical, const std::function<bool(std::uint32_t)>& matches,
                       const std::function<std::uint32_t(std::uint32_t)>& change) {
  for (std::uint32_t a = 0x58000; a < testing::kPlanEnd; a += 4) {
    const std::uint32_t w = device.memory().read_u32(physical, a).value();
    if (matches(w)) {
      device.memory().write_u32(physical, a, change(w));
      return;
    }
  }
  ADD_FAILURE() << "no matching plan word on tile " << physical;
}

bool selecting_xpic(std::uint32_t w) {
  return exchange::word_kind(w) == exchange::WordKind::Xpic && (w & 0x1FFF) != 0x640;
}
bool is_delay(std::uint32_t w) { return exchange::word_kind(w) == exchange::WordKind::Delay; }
// One more cycle for an XPIC (bits 14..25) or a delay (bits 0..18).
std::uint32_t xpic_later(std::uint32_t w) { return w + (1u << 14); }
std::uint32_t xpic_earlier(std::uint32_t w) { return w - (1u << 14); }
std::uint32_t delay_longer(std::uint32_t w) { return w + 1; }

ProgramExecutorOptions shifting(const std::optional<InjectedFaults::ReceiveShift>& shift) {
  ProgramExecutorOptions options;
  options.faults.receive_shift = shift;
  return options;
}

struct Broken {
  const char* what;
  std::function<void(TestDevice&)> corrupt;
  std::optional<InjectedFaults::ReceiveShift> fault;
  std::string expected;  // the first violation, in full
};

TEST(ExchangeTimetableTest, AReceiveOffTheTimetableStopsTheRunNamingTilesAndCycle) {
  // In `shapes`, logical tile 1 (physical 2) first receives A from tile 0
  // (physical 0) point to point: its mux selects at cycle 112, and tile 0
  // starts sending at 112 - t.
  const exchange::Topology topology = exchange::Topology::c600();
  const std::uint32_t p0 = topology[0], p1 = topology[1];
  const std::int64_t start = 112 - exchange::time_to_mux(p0, p1);
  auto who = [&](std::int64_t cycle) {
    return fmt::format("timetable violation in exchange 0: tile {} (logical 1) receiving from tile {} at cycle {}", p1,
                       p0, cycle);
  };
  const Broken cases[] = {
      {"mux selected a cycle late", [&](TestDevice& d) { rewrite_plan_word(d, p1, selecting_xpic, xpic_later); }, {},
       who(113) + fmt::format(" takes word 1 of the {}-word send that tile began at cycle {}", kWords, start)},
      {"mux selected a cycle early", [&](TestDevice& d) { rewrite_plan_word(d, p1, selecting_xpic, xpic_earlier); }, {},
       who(111) + " takes nothing"},
      {"sender starts a cycle late", [&](TestDevice& d) { rewrite_plan_word(d, p0, is_delay, delay_longer); }, {},
       who(112) + " takes nothing"},
      {"mux selects a tile that does not send",
       [&](TestDevice& d) {
         rewrite_plan_word(d, p1, selecting_xpic, [&](std::uint32_t w) { return (w & ~0x1FFFu) | topology[7]; });
       },
       {}, fmt::format("timetable violation in exchange 0: tile {} (logical 1) receiving from tile {} at cycle 112 "
                       "takes nothing", p1, topology[7])},
      {"receive row one word too long",
       [&](TestDevice& d) {
         rewrite_plan_word(d, p1, [](std::uint32_t w) { return is_delay(w) && (w & 0x7FFFF) == kWords + 4; },
                           delay_longer);
       },
       {}, who(112 + kWords) + fmt::format(" takes nothing after the send's {} words of {}", kWords, kWords + 1)},
      {"injected receive shift", {}, InjectedFaults::ReceiveShift{0, 1, p1},
       who(113) + fmt::format(" takes word 1 of the {}-word send that tile began at cycle {}", kWords, start)},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    const ShapeGraph g = shapes(kWords);
    const OracleRun run = run_against_oracle(g.schedule, g.host, 1, shifting(c.fault),
                                             [&](TestDevice& d, const testing::Images&) {
                                               if (c.corrupt) c.corrupt(d);
                                             });
    EXPECT_FALSE(run.executor->completed());
    ASSERT_FALSE(run.device->violations.empty());
    EXPECT_EQ(run.device->violations.front(), c.expected);
    // The receiving tile stops with an exchange conflict, which the host's
    // diagnostics report.
    ASSERT_TRUE(run.device->contexts.contains({p1, 0}));
    EXPECT_EQ(run.device->contexts.at({p1, 0}).status, 7u << 4);
    // Nothing was copied: tile 6 never got the relay.
    EXPECT_EQ(run.device->memory().read_bytes(topology[6], 0x50000, 4), (std::vector<std::uint8_t>(4, 0xFF)));
  }
}

TEST(ExchangeTimetableTest, AProgramThatIsNotAnExchangeProgramTrapsItsTile) {
  const exchange::Topology topology = exchange::Topology::c600();
  const ShapeGraph g = shapes(kWords);
  const OracleRun run = run_against_oracle(g.schedule, g.host, 1, {}, [&](TestDevice& d, const testing::Images&) {
    rewrite_plan_word(d, topology[1], selecting_xpic, [](std::uint32_t) { return 0x12345678u; });
  });
  ASSERT_FALSE(run.device->violations.empty());
  EXPECT_EQ(run.device->violations.front(),
            fmt::format("exchange 0: tile {} (logical 1): word 0x12345678 at 0x58004 is not an exchange word",
                        topology[1]));
  EXPECT_EQ(run.device->contexts.at({topology[1], 0}).status, 7u << 4);
}

}  // namespace
}  // namespace ipu::sim
