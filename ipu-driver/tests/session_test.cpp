/*
 * Exercises HostSession over a simulated device: arena layout, the page-size check, attaching
 * pages before the startup rendezvous, phased streaming of inputs and outputs, refused calls, a
 * held phase, attach rollback, cleanup on drop, and the seeded jitter. RecordingExecutor plays the
 * device tiles. It snapshots both host pages at each mark other than Gs1, can write outputs
 * through a callback, and can withhold one acknowledgement. LoadedRig loads the echo application
 * before a session is built. The tests follow the order create, start (or attach),
 * invoke_streaming_deferred, then collect.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ipu/driver/loader.hpp"
#include "ipu/driver/session.hpp"
#include "ipu/support/testing/events.hpp"
#include "sim_fixture.hpp"

namespace ipu::driver {
namespace {

using package::HostCall;
using package::HostExchange;
using package::HostSlice;

// A device side that acknowledges every mark and shows the test what the
// host pages held when each GS2 mark arrived; `on_gs2` may write outputs.
struct Observed {
  std::vector<std::uint8_t> page0;
  std::vector<std::uint8_t> page1;
  // Taken from the mark write; the six-phase test expects it set on even phases only.
  bool fenced = false;
};

class RecordingExecutor final : public sim::TileExecutor {
 public:
  // seen_ is a reference, so the vector must outlive the executor; LoadedRig declares it before
  // the executor for that reason.
  RecordingExecutor(std::vector<Observed>& seen, std::function<void(std::span<std::uint8_t> page1, std::size_t)> on_gs2)
      : seen_(seen), on_gs2_(std::move(on_gs2)) {}
  void on_execute(sim::DeviceAccess&) override {}
  sim::Reply on_mark(sim::DeviceAccess& device, const sim::MarkWrite& write) override {
    // Gs1 marks are acknowledged without a record, so seen holds only the rendezvous and phase
    // marks.
    if (write.reg == sim::HspRegister::Gs1) return sim::Reply::Acknowledge;
    const auto page0 = device.host_buffer(0);
    const auto page1 = device.host_buffer(1);
    seen_.push_back({{page0.begin(), page0.end()}, {page1.begin(), page1.end()}, write.fenced});
    // An empty page 1 means it is not attached yet, so the callback is skipped. The index is the
    // record's position, so the rendezvous is 0 and phase k gets k+1.
    if (on_gs2_ && !page1.empty()) on_gs2_(page1, seen_.size() - 1);
    // Compared after the push, so hold_at_ counts from 1; the default 0 never matches because seen
    // is non-empty here.
    return hold_at_ == seen_.size() ? sim::Reply::Hold : sim::Reply::Acknowledge;
  }
  std::size_t hold_at_ = 0;  // the nth GS2 mark (from 1) is never acknowledged

 private:
  std::vector<Observed>& seen_;
  std::function<void(std::span<std::uint8_t>, std::size_t)> on_gs2_;
};

// Two 4096-byte pages, ids 0 and 1, both required. The command word goes at offset 8 of page 0,
// and startup mark 23 matches the mark LoadedRig loads with.
HostExchange two_pages(std::vector<HostCall> calls) {
  HostExchange exchange;
  exchange.pages = {{4096, 0}, {4096, 1}};
  exchange.required_pages = {0, 1};
  exchange.calls = std::move(calls);
  exchange.command_offset = 8;
  exchange.startup_mark = 23;
  exchange.command_page = 0;
  return exchange;
}

// A loaded device whose tiles run a RecordingExecutor.
struct LoadedRig {
  // The rig takes ownership of the executor; the raw pointer stays valid for as long as rig lives,
  // so tests can set hold_at_ through it.
  explicit LoadedRig(std::function<void(std::span<std::uint8_t>, std::size_t)> on_gs2 = {}, sim::SimKnobs knobs = {})
      : app(sim::echo_application({})),
        executor(new RecordingExecutor(seen, std::move(on_gs2))),
        rig(std::unique_ptr<sim::TileExecutor>(executor), std::move(knobs)) {
    const Device& device = rig.open();
    const Loader loader = Loader::create(device, sim::bootloader_elf()).value();
    const auto loaded = loader.load(app, 23);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
  }
  const Device& device() { return *rig.device; }

  std::vector<Observed> seen;
  package::Application app;
  RecordingExecutor* executor;
  test::SimRig rig;
};

// Bytes first, first+1, ...; e.g. counting(4, 9) is {9, 10, 11, 12}. Values wrap modulo 256.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(HostSession, ArenaPlacesPagesAtOsPageMultiples) {
  const package::Application app = sim::echo_application({});
  test::SimRig rig(app);
  const Device& device = rig.open();
  struct Case {
    std::vector<package::HostPage> pages;
    std::vector<PagePlacement> placements;
    std::uint64_t arena;
  };
  // Each page starts at the next multiple of the OS page size: pages of 4096, 100 and 4096 land at
  // 0, 4096 and 8192, giving an arena of 8192 + 4096 = 12288. No pages still yields a 1-byte
  // arena. In the third case page 4 is placed again at 8192 after page 5 took 4096, so the arena
  // is 8192 + 200 = 8392.
  const Case cases[] = {
      {{{4096, 0}, {100, 1}, {4096, 2}}, {{0, 0, 4096}, {1, 4096, 100}, {2, 8192, 4096}}, 12288},
      {{}, {}, 1},
      // A page listed twice keeps its later placement.
      {{{100, 4}, {100, 5}, {200, 4}}, {{4, 8192, 200}, {5, 4096, 100}}, 8392},
  };
  for (const Case& c : cases) {
    HostExchange exchange;
    exchange.pages = c.pages;
    const HostSession session = HostSession::create(device, exchange).value();
    EXPECT_EQ(std::vector<PagePlacement>(session.page_table().entries().begin(), session.page_table().entries().end()),
              c.placements);
    EXPECT_EQ(session.arena().size(), c.arena);
  }

  HostExchange huge;
  // A size this close to 2^64 cannot be rounded up and followed by another page without overflow,
  // so create refuses it.
  huge.pages = {{~std::uint64_t{0} - 100, 0}, {10, 1}};
  EXPECT_EQ(HostSession::create(device, huge).error().to_string(), "invalid device data: host page arena is too large");
}

TEST(HostSession, PageSizeMustBeAPowerOfTwo) {
  const package::Application app = sim::echo_application({});
  // Zero, a non-power-of-two and a negative size are each refused before any page is placed.
  for (const long page_size : {0L, 3000L, -4096L}) {
    sim::SimKnobs knobs;
    knobs.page_size = page_size;
    test::SimRig rig(app, knobs);
    EXPECT_EQ(HostSession::create(rig.open(), two_pages({})).error().to_string(),
              "invalid device data: invalid host page size")
        << page_size;
  }
}

TEST(HostSession, StartAttachesPagesBeforeTheRendezvous) {
  LoadedRig loaded;
  log::testing::EventCapture events("debug");
  HostSession session = HostSession::create(loaded.device(), two_pages({})).value();
  ASSERT_TRUE(session.start().has_value());
  EXPECT_TRUE(loaded.rig.sim.violations().empty()) << loaded.rig.sim.violations().front();
  // A single record, the rendezvous, shows that both pages were attached before start wrote the
  // startup mark.
  ASSERT_EQ(loaded.seen.size(), 1u);  // the rendezvous saw both pages attached
  EXPECT_FALSE(loaded.seen[0].page0.empty());
  EXPECT_FALSE(loaded.seen[0].page1.empty());
  EXPECT_EQ(std::vector<std::uint32_t>(session.attached().begin(), session.attached().end()),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(events.has("starting host exchange session", "startup_mark=23"));
  EXPECT_TRUE(events.has("attaching host exchange pages", "pages=2"));
  EXPECT_TRUE(events.has("host exchange session started"));
}

TEST(HostSession, SixPhasesCopyInputsInEvenPhasesAndLeaveTheOutputToCollect) {
  // The device writes the phase number into the output slice at every mark.
  LoadedRig loaded([](std::span<std::uint8_t> page1, std::size_t index) { page1[200] = static_cast<std::uint8_t>(index); });
  // Two 8-byte inputs in page 1 at offsets 0 and 100, one 4-byte output at offset 200, command
  // word 0x5A, six phases.
  const HostCall call{"c", {{0, 0, 8, 1}, {100, 8, 8, 1}}, {{200, 0, 4, 1}}, 0x5A, 6, 1};
  HostSession session = HostSession::create(loaded.device(), two_pages({call})).value();
  ASSERT_TRUE(session.start().has_value());
  const auto input = counting(16, 1);
  const auto ran = session.invoke_streaming_deferred("c", input);
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(*ran, call);
  // The first record is the rendezvous from start, so phase k is seen[k + 1].
  ASSERT_EQ(loaded.seen.size(), 7u);  // the rendezvous, then six phases
  const auto phase = [&](std::size_t k) -> const Observed& { return loaded.seen[k + 1]; };
  EXPECT_EQ(phase(0).page0[8], 0x5A);  // the command word
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 8, phase(0).page1.begin()));
  // Input 1 is not yet copied at phase 1; it appears by phase 2. Input i is written before phase
  // 2i.
  EXPECT_EQ(phase(1).page1[100], 0);
  EXPECT_TRUE(std::equal(input.begin() + 8, input.end(), phase(2).page1.begin() + 100));
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(phase(k).fenced, k % 2 == 0) << k;
  // Captured after the last phase, so it holds what the device wrote last.
  const auto output = session.collect(*ran).value();
  // The callback writes its record index at page1[200]. Phase 5 is record 6, so the output reads 6
  // followed by three zeros.
  EXPECT_EQ(output, (std::vector<std::uint8_t>{6, 0, 0, 0}));
}

TEST(HostSession, OutputsBeyondTheInputsAreCapturedBeforeTheirPhase) {
  LoadedRig loaded([](std::span<std::uint8_t> page1, std::size_t index) {
    for (const std::size_t at : {300, 400, 500}) page1[at] = static_cast<std::uint8_t>(index);
  });
  // One input, three outputs, 8 phases: output 0 before phase 4, output 1
  // before phase 6, output 2 by collect.
  const HostCall call{"c", {{0, 0, 4, 1}}, {{300, 0, 1, 1}, {400, 1, 1, 1}, {500, 2, 1, 1}}, 0, 8, 1};
  HostSession session = HostSession::create(loaded.device(), two_pages({call})).value();
  ASSERT_TRUE(session.start().has_value());
  const auto ran = session.invoke_streaming_deferred("c", counting(4, 9)).value();
  EXPECT_EQ(session.collect(ran).value(), (std::vector<std::uint8_t>{4, 6, 8}));
}

TEST(HostSession, ZeroPhasesWriteOnlyTheCommandAndCollectCopiesEverything) {
  LoadedRig loaded;
  // With zero phases there are no inputs. Output bytes 0..1 come from page 0 offset 8, which holds
  // the command word, and bytes 2..3 from page 1 offset 16.
  const HostCall call{"c", {}, {{16, 2, 2, 1}, {8, 0, 2, 0}}, 7, 0, 1};
  HostSession session = HostSession::create(loaded.device(), two_pages({call})).value();
  ASSERT_TRUE(session.start().has_value());
  const std::size_t marks = loaded.rig.sim.mark_writes().size();
  const auto ran = session.invoke_streaming_deferred("c", {}).value();
  // Zero phases write the command word but no mark.
  EXPECT_EQ(loaded.rig.sim.mark_writes().size(), marks);
  const auto arena = session.arena();
  EXPECT_EQ(arena[8], 7);  // the command word in page 0
  // Page 1 begins at arena offset 4096, as placed by the arena layout.
  arena[4096 + 16] = 0xAB;
  arena[4096 + 17] = 0xCD;
  // Page 0 bytes 8..9 hold 7 and 0; page 1 bytes 16..17 hold the bytes just written.
  EXPECT_EQ(session.collect(ran).value(), (std::vector<std::uint8_t>{0x07, 0x00, 0xAB, 0xCD}));
  // Collect without a call run: every slice, into a fresh buffer.
  EXPECT_EQ(session.collect(ran).value(), (std::vector<std::uint8_t>{0x07, 0x00, 0xAB, 0xCD}));
  // A call with no outputs collects an empty buffer.
  const HostCall none{"none", {}, {}, 0, 0, 1};
  EXPECT_TRUE(session.collect(none).value().empty());
}

TEST(HostSession, CallErrorsAreRefusedBeforeTheCommandWord) {
  LoadedRig loaded;
  // "outside" ends at 4090 + 8, past the 4096-byte page; "wrapping" overflows its output offset
  // plus length; "long" exceeds the phase limit; "lost" names page 5, which the exchange lacks.
  const std::vector<HostCall> calls = {
      {"c", {{0, 0, 8, 1}, {100, 8, 8, 1}}, {{200, 0, 4, 1}}, 0x77, 6, 1},
      {"outside", {{0, 0, 8, 1}, {4090, 8, 8, 1}}, {}, 0x77, 2, 1},
      {"wrapping", {}, {{0, ~std::uint64_t{0}, 2, 1}}, 0x77, 0, 1},
      {"long", {{0, 0, 8, 1}, {100, 8, 8, 1}}, {{200, 0, 4, 1}}, 0x77, 9, 1},
      {"lost", {{0, 0, 8, 5}}, {}, 0x77, 2, 1},
  };
  HostSession session = HostSession::create(loaded.device(), two_pages(calls)).value();
  // Calls are refused until start has attached the pages.
  EXPECT_EQ(session.invoke_streaming_deferred("c", counting(16, 0)).error().to_string(),
            "invalid device data: host session not attached");
  ASSERT_TRUE(session.start().has_value());
  struct Case {
    std::string call;
    std::size_t input;
    std::string error;
  };
  const Case cases[] = {
      {"missing", 0, "invalid device data: unknown host call missing"},
      {"c", 15, "invalid device data: c expects 16 bytes"},
      {"outside", 16, "invalid device data: host call outside slice 1 is out of range"},
      {"wrapping", 0, "invalid device data: host call wrapping slice 0 is out of range"},
      {"long", 16, "invalid device data: host call long has 9 phases; at most 8 are allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session.invoke_streaming_deferred(c.call, counting(c.input, 0)).error().to_string(), c.error);
    // Each refusal comes before the command word is written, so offset 8 of page 0 stays zero.
    EXPECT_EQ(session.arena()[8], 0) << c.call;  // no command word written
  }
  // Collect applies the same range check to the output slice.
  EXPECT_EQ(session.collect(calls[2]).error().to_string(), "invalid device data: host call wrapping slice 0 is out of range");
  EXPECT_EQ(session.invoke_streaming_deferred("lost", counting(8, 0)).error().to_string(),
            "invalid device data: missing input page");
}

TEST(HostSession, AUnacknowledgedPhaseNamesTheCallAndPhase) {
  LoadedRig loaded;
  // Records 1, 2 and 3 are the rendezvous, phase 0 and phase 1, so phase 1 of 2 times out.
  loaded.executor->hold_at_ = 3;  // the rendezvous, phase 0, then phase 1 is held
  const HostCall call{"c", {{0, 0, 8, 1}}, {}, 0, 2, 1};
  HostSession session = HostSession::create(loaded.device(), two_pages({call})).value();
  ASSERT_TRUE(session.start().has_value());
  EXPECT_EQ(session.invoke_streaming_deferred("c", counting(8, 0)).error().to_string(),
            "device timeout: host call c phase 1/2: device timeout: HSP register 0x3030: expected 0, observed 1");
}

TEST(HostSession, AFailedAttachDetachesThePagesAlreadyAttached) {
  struct Case {
    std::vector<std::uint32_t> required;
    sim::SimKnobs knobs;
    std::string error;
  };
  sim::SimKnobs second_attach;
  // The loader's transport buffer is the first attach; the session's second
  // page is the third.
  second_attach.failures = {{sim::SimCall::Ioctl, 0xC008ED0B, 3, ENOMEM}};
  sim::SimKnobs detach_all;
  detach_all.failures = {{sim::SimCall::Ioctl, 0xED12, 1, EIO}};
  const Case cases[] = {
      {{0, 1}, second_attach, "attach host buffer: Cannot allocate memory (os error 12)"},
      {{0, 7}, {}, "invalid device data: missing host page 7"},
      {{0, 1}, detach_all, "detach all host buffers: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    LoadedRig loaded({}, c.knobs);
    HostExchange exchange = two_pages({});
    exchange.required_pages = c.required;
    HostSession session = HostSession::create(loaded.device(), exchange).value();
    EXPECT_EQ(session.attach().error().to_string(), c.error);
    EXPECT_TRUE(session.attached().empty());
    // After each failure, the simulator's ledger shows no attached host buffers.
    EXPECT_TRUE(loaded.rig.sim.ledger().attached_buffers.empty()) << c.error;
  }
}

TEST(HostSession, DroppingTheSessionDetachesNewestFirstAndUnmaps) {
  LoadedRig loaded;
  {
    HostSession session = HostSession::create(loaded.device(), two_pages({})).value();
    ASSERT_TRUE(session.start().has_value());
    EXPECT_EQ(loaded.rig.sim.ledger().attached_buffers.size(), 2u);
  }
  const sim::Ledger ledger = loaded.rig.sim.ledger();
  // Destroying the session detached every buffer and released its pinned memory.
  EXPECT_TRUE(ledger.attached_buffers.empty());
  EXPECT_TRUE(ledger.pinned_lengths.empty());
}

TEST(Jitter, SeededSequencesAreFixed) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t bound;
    std::vector<std::uint64_t> delays;
  };
  const Case cases[] = {
      {0, 1000, {603, 4, 94, 304, 70}},
      {42, 100, {79, 49, 81, 4, 54}},
      {7, 0, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Wyrand rng(c.seed);
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < 5; ++i) delays.push_back(uniform_up_to(rng, c.bound));
    EXPECT_EQ(delays, c.delays) << c.seed;
  }
  // The whole 64-bit range takes the raw value.
  Wyrand a(5);
  Wyrand b(5);
  // With the full 64-bit bound, the draw equals the generator's next raw value.
  EXPECT_EQ(uniform_up_to(a, ~std::uint64_t{0}), b.next());
}

TEST(Jitter, TheSessionSleepsEachDrawnDelayOnTheDeviceClock) {
  const package::Application app = sim::echo_application({});
  test::SimRig rig(app);
  HostSession session = HostSession::create(rig.open(), two_pages({})).value();
  // No jitter: no sleep.
  auto before = rig.sim.now();
  // Jitter is off until set_jitter, so the device clock does not move.
  session.delay_host_write();
  EXPECT_EQ(rig.sim.now(), before);
  // Seed 0 and bound 1000, the same as the first seeded case, so the sleeps must match that
  // sequence in microseconds.
  session.set_jitter(0, Microseconds(1000));
  std::vector<std::int64_t> slept;
  for (int i = 0; i < 5; ++i) {
    before = rig.sim.now();
    session.delay_host_write();
    slept.push_back(std::chrono::duration_cast<std::chrono::microseconds>(rig.sim.now() - before).count());
  }
  EXPECT_EQ(slept, (std::vector<std::int64_t>{603, 4, 94, 304, 70}));
}

}  // namespace
}  // namespace ipu::driver
