/*
 * Runs run_host_with_ports against a SimulatedDevice driven by an EchoExecutor, on a separate
 * thread via the shared fixture. Each test builds an echo application, then a device whose
 * SimKnobs and EchoOptions inject faults or timing. It checks the outputs against what the echo
 * tiles return, or the exact failure text. After every run, success or failure, it requires an
 * empty device ledger and no device violations. GS2 mark counts measure how many final
 * acknowledgements the host wrote. The tests also cover diagnostic summaries, acknowledgement
 * jitter, the calling thread's signal mask, and the size helpers bindings_size and call_input.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "host_run_fixture.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/runtime/host/completion.hpp"
#include "ipu/support/testing/events.hpp"

namespace ipu::runtime {
namespace {

using sim::CallFailure;
using sim::EchoOptions;
using sim::HspRegister;
using sim::SimCall;
using sim::SimKnobs;
using sim::SimulatedDevice;
using test::HostRun;

// Default knobs and echo options give a run with no injected fault; each test gets its own device
// because the device records marks and held resources for later checks.
std::unique_ptr<SimulatedDevice> simulated(const package::Application& app, SimKnobs knobs = {}, EchoOptions echo = {}) {
  return std::make_unique<SimulatedDevice>(std::make_unique<sim::EchoExecutor>(app, echo), std::move(knobs));
}

// The outputs the echo application gives: per invocation its input, then
// the resident bytes.
std::vector<std::uint8_t> echoed(const std::vector<std::uint8_t>& input, std::uint32_t invocations,
                                 std::uint32_t per_invocation, std::uint32_t resident) {
  // Example: two invocations of three bytes plus one resident byte, input a b c d e f r, give a b
  // c r d e f r, so the output holds N × (I + R) bytes.
  std::vector<std::uint8_t> out;
  // The resident bytes are the last `resident` bytes of the input, matching the layout
  // test::packed_input produces.
  const auto resident_bytes = input.end() - resident;
  for (std::uint32_t i = 0; i < invocations; ++i) {
    out.insert(out.end(), input.begin() + i * per_invocation, input.begin() + (i + 1) * per_invocation);
    out.insert(out.end(), resident_bytes, input.end());
  }
  return out;
}

// GS2 marks after the last phase of the last "graph" call.
std::size_t final_acknowledgements(const SimulatedDevice& device, const package::Application& app) {
  std::size_t phases = 0;
  // Each call's phases write once per invocation, so the phase total scales with the call's
  // invocation count.
  for (const package::HostCall& call : app.host_exchange.calls) phases += std::size_t{call.phases} * call.invocations;
  std::size_t gs2 = 0;
  // Only GS2 writes count; GS1 marks, such as the batch and sentinel marks, play no part in the
  // acknowledgement tally.
  for (const sim::MarkWrite& write : device.mark_writes()) gs2 += write.reg == HspRegister::Gs2;
  return gs2 - 1 - phases;  // less the rendezvous
}

// Covers one to three invocations, with and without resident bytes, and one large input that
// crosses slice and chunk boundaries.
TEST(HostRun, EachInvocationGetsItsOwnOutputs) {
  struct Case {
    std::uint32_t invocations;
    std::uint32_t resident;
    std::uint32_t input;
  };
  // 10,000 input bytes: slices of 8192 and 1808, chunks of 4096, 4096, 1808.
  const Case cases[] = {{1, 0, 300}, {2, 0, 300}, {3, 0, 300}, {1, 100, 300}, {2, 100, 300}, {3, 5000, 10000}};
  // A new application and device per case, since marks, ledger and violations accumulate on a
  // device.
  for (const Case& c : cases) {
    const package::Application app = sim::echo_application(
        {.resident_bytes = c.resident, .input_bytes = c.input, .invocations = c.invocations});
    auto device = simulated(app);
    HostRun run(app);
    run.input = test::packed_input(c.invocations, c.input, c.resident);
    const auto outputs = test::run_on_thread(*device, run);
    const std::string label = fmt::format("N={} R={} I={}", c.invocations, c.resident, c.input);
    ASSERT_TRUE(outputs.has_value()) << label << ": " << outputs.error().to_string();
    // gtest evaluates the streamed message only when the expectation fails, so front() is called
    // only on a non-empty list.
    EXPECT_TRUE(device->violations().empty()) << label << ": " << device->violations().front();
    EXPECT_EQ(*outputs, echoed(run.input, c.invocations, c.input, c.resident)) << label;
    // An empty ledger means the run released everything it acquired on the device.
    EXPECT_TRUE(device->ledger().empty()) << label;
    // The device records that the run blocked signals on its thread.
    EXPECT_TRUE(device->signals_blocked());
    // Completion comes with the first final acknowledgement.
    EXPECT_EQ(final_acknowledgements(*device, app), 1u) << label;
  }
}

// completion_after sets the final acknowledgement at which the echo tiles complete. After k
// acknowledgements the host has written exactly k, for k up to 2; without completion the host
// stops at two and reports the failure.
TEST(HostRun, FinalAcknowledgementsUntilTheCompletionTrap) {
  struct Case {
    std::uint32_t invocations;
    std::optional<std::uint32_t> completion_after;
    std::size_t acknowledgements;
    std::string error;  // empty: success
  };
  // Only the head of the text; the supervisor summary and the device output words follow it.
  const std::string never = "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: ";
  const Case cases[] = {
      {1, 0, 0, ""}, {1, 1, 1, ""}, {1, 2, 2, ""}, {1, std::nullopt, 2, never},
      {2, 0, 0, ""}, {2, 1, 1, ""}, {2, 2, 2, ""}, {2, std::nullopt, 2, never},
  };
  for (const Case& c : cases) {
    const package::Application app = sim::echo_application({.input_bytes = 64, .invocations = c.invocations});
    auto device = simulated(app, {}, {.completion_after = c.completion_after});
    HostRun run(app);
    run.input = test::packed_input(c.invocations, 64, 0);
    const auto before = device->now();
    const auto outputs = test::run_on_thread(*device, run);
    const std::string label = fmt::format("N={} after {}", c.invocations, c.completion_after ? *c.completion_after : 99);
    if (c.error.empty()) {
      ASSERT_TRUE(outputs.has_value()) << label << ": " << outputs.error().to_string();
      EXPECT_EQ(*outputs, echoed(run.input, c.invocations, 64, 0)) << label;
    } else {
      ASSERT_FALSE(outputs.has_value()) << label;
      // The prefix check gives a readable failure before the full comparison below.
      EXPECT_EQ(outputs.error().to_string().substr(0, c.error.size()), c.error) << label;
      // The output word is the last invocation's first four input bytes printed from the fourth
      // down to the first. For N = 1 that is input[3], input[2], input[1], input[0]. Both outputs
      // show the same word because the echo tile copies its input.
      EXPECT_EQ(outputs.error().to_string(),
                c.error + test::all_running_summary(64) + "; device outputs: " +
                    "pixels@3:0x90000=0x" + fmt::format("{:02x}{:02x}{:02x}{:02x}", run.input[64 * c.invocations - 61],
                                                        run.input[64 * c.invocations - 62], run.input[64 * c.invocations - 63],
                                                        run.input[64 * c.invocations - 64]) +
                    ", pixels_echo@3:0x90000=0x" +
                    fmt::format("{:02x}{:02x}{:02x}{:02x}", run.input[64 * c.invocations - 61],
                                run.input[64 * c.invocations - 62], run.input[64 * c.invocations - 63],
                                run.input[64 * c.invocations - 64]))
          << label;
      // The completion check waited its second before giving up.
      EXPECT_GE(device->now() - before, std::chrono::seconds(1)) << label;
    }
    // The acknowledgement count is checked on both the success and the failure paths.
    EXPECT_EQ(final_acknowledgements(*device, app), c.acknowledgements) << label;
    EXPECT_TRUE(device->violations().empty()) << label << ": " << device->violations().front();
    EXPECT_TRUE(device->ledger().empty()) << label;
  }
}

TEST(HostRun, MarksReadWithTheHighBitSetStillCount) {
  // GS1 and GS2 read 0x00010000 when clear: the final acknowledgement has
  // been consumed even though the register is not 0.
  const package::Application app = sim::echo_application({.input_bytes = 64});
  SimKnobs knobs;
  knobs.mark_high_bit = true;
  // Completion needs two acknowledgements here, so the host must treat each high-bit read as clear
  // to reach the second.
  auto device = simulated(app, knobs, {.completion_after = 2});
  HostRun run(app);
  run.input = test::packed_input(1, 64, 0);
  const auto outputs = test::run_on_thread(*device, run);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().to_string();
  EXPECT_EQ(final_acknowledgements(*device, app), 2u);
}

// ---- Every failure: its text, and nothing left held -------------------------

struct FailureCase {
  std::string name;
  std::string text;  // the whole text, or its head before the summaries
  // Both hooks default to empty and are then skipped; knobs edit a fresh SimKnobs and EchoOptions
  // for the case.
  std::function<void(SimKnobs&, EchoOptions&)> knobs{};
  // Edits run on the host's clone and on the HostRun, so they can change the bootloader,
  // configuration or input as well as the application.
  std::function<void(package::Application&, HostRun&)> edit{};
  bool parked = false;  // failed while the loader had the exchange registers parked
  // The edit reaches only the host's copy of the application: the device
  // runs it as packaged (the echo tiles would flag a call that differs from
  // the bindings at once).
  bool host_only = false;
};

// A bootloader image with these program headers.
std::vector<std::uint8_t> bootloader_with(std::vector<sim::ElfSegment> segments) {
  return sim::build_elf({false, false, std::move(segments)});
}

// The segment is filled with 0x5A. Moving it away from the default 0x4C000, as the "missing
// segment" case does with 0x60000, leaves the loader with no bootloader segment.
sim::ElfSegment bootloader_segment(std::size_t bytes, std::uint64_t address = 0x4C000) {
  sim::ElfSegment segment;
  segment.address = address;
  segment.bytes.assign(bytes, 0x5A);
  return segment;
}

std::vector<FailureCase> failure_cases() {
  // Fails the nth call of one kind with the given errno, which appears in the text as "(os error
  // N)". The request picks the ioctl and is 0 for calls that are not ioctls.
  const auto fail = [](SimCall call, unsigned long request, std::uint64_t nth, int error) {
    return [=](SimKnobs& knobs, EchoOptions&) { knobs.failures.push_back({call, request, nth, error}); };
  };
  // The device never answers the given mark number, so the host times out waiting for the register
  // to clear, observing the value it wrote.
  const auto silent = [](std::uint64_t mark) { return [=](SimKnobs& knobs, EchoOptions&) { knobs.silent_mark = mark; }; };
  // The device raises a mark on its own once the host wrote mark `after`
  // and saw the register clear `clear_reads` times.
  const auto spontaneous = [](HspRegister reg, std::uint64_t after, std::uint32_t clear_reads) {
    // The device writes 9 on its own, which is why these cases report "observed 9".
    return [=](SimKnobs& knobs, EchoOptions&) { knobs.spontaneous_marks.push_back({reg, after, clear_reads, 9}); };
  };
  // Prefixes for failures after the rendezvous starts, whose texts go on to the supervisor
  // summaries.
  const std::string rendezvous = "generated host startup rendezvous: ";
  const std::string states = "; supervisor states: ";
  // Marks of the base run: 1 the batch, 2 the sentinel, 3 the final mark,
  // 4 the session's GS1, 5 the rendezvous, 6-7 "initialize", 8-12 "graph",
  // 13 the final acknowledgement.
  return {
      {"signals", "block device interrupt signals: Operation not permitted (os error 1)",
       fail(SimCall::BlockSignals, 0, 1, EPERM)},
      {"open", "open IPU device: No such file or directory (os error 2)", fail(SimCall::Open, 0, 1, ENOENT)},
      {"window", "map configuration BAR: No such device (os error 19)", fail(SimCall::MapWindow, 0, 1, ENODEV)},
      {"attach IPU", "attach IPU: Device or resource busy (os error 16)", fail(SimCall::Ioctl, 0xC008ED0A, 1, EBUSY)},
      {"IPU ID", "set IPU ID: Input/output error (os error 5)", fail(SimCall::Ioctl, 0xC008ED0E, 1, EIO)},
      {"mailbox", "ICU mailbox transaction: Input/output error (os error 5)", fail(SimCall::Ioctl, 0xC008ED1F, 1, EIO)},
      {"mailbox reply", "invalid device data: unexpected ICU reset response",
       [](SimKnobs& knobs, EchoOptions&) { knobs.mailbox_reply = 0x12340000; }},
      {"stop monitoring", "stop monitoring: Input/output error (os error 5)", fail(SimCall::Ioctl, 0xED22, 1, EIO)},
      {"start monitoring", "start monitoring: Input/output error (os error 5)", fail(SimCall::Ioctl, 0xED23, 1, EIO)},
      {"accumulate errors", "accumulate errors: Input/output error (os error 5)", fail(SimCall::Ioctl, 0xED24, 1, EIO)},
      {"notify reset", "notify reset: Input/output error (os error 5)", fail(SimCall::Ioctl, 0x4004ED2D, 1, EIO)},
      {"secondary ID", "set secondary IPU ID: Input/output error (os error 5)", fail(SimCall::Ioctl, 0x4008ED2F, 1, EIO)},
      {"configuration image", "invalid device data: bad configuration image", {},
       [](package::Application&, HostRun& run) { run.configuration.resize(11); }},
      {"configuration image size", "invalid device data: bad configuration image size", {},
       [](package::Application&, HostRun& run) { run.configuration.push_back(0); }},
      {"configuration offset", "invalid device data: configuration offset 0x80000", {},
       [](package::Application&, HostRun& run) {
         // The configuration header and one appended record are rewritten so the runtime meets a
         // configuration offset it rejects, reported as 0x80000.
         run.configuration[8] = 1;
         run.configuration.resize(12);
         for (const std::uint8_t b : {0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}) run.configuration.push_back(b);
       }},
      {"mark after replay", "invalid device data: HSP register 0x3030 did not clear: observed 7",
       [](SimKnobs& knobs, EchoOptions&) { knobs.stuck_after_clear = HspRegister::Gs2; }},
      {"bootloader", "ELF error: not an ELF object", {},
       [](package::Application&, HostRun& run) { run.bootloader = {1, 2, 3}; }},
      {"bootloader size", "invalid device data: bootloader exceeds descriptor area", {},
       [](package::Application&, HostRun& run) { run.bootloader = sim::bootloader_elf(4097); }},
      {"bootloader segment missing", "invalid device data: missing bootloader segment", {},
       [](package::Application&, HostRun& run) { run.bootloader = bootloader_with({bootloader_segment(64, 0x60000)}); }},
      {"bootloader segments", "invalid device data: multiple bootloader load segments", {},
       [](package::Application&, HostRun& run) {
         // Two load segments, both at the bootloader address, are refused as multiple.
         run.bootloader = bootloader_with({bootloader_segment(64), bootloader_segment(64)});
       }},
      {"bootloader segment empty", "invalid device data: empty bootloader segment", {},
       [](package::Application&, HostRun& run) {
         // No file bytes but 64 bytes of memory: the segment is empty even though it occupies
         // memory.
         sim::ElfSegment empty = bootloader_segment(0);
         empty.memory_size = 64;
         run.bootloader = bootloader_with({empty});
       }},
      {"bootloader segment outside", "ELF error: bootloader segment data 0xfa0..+16 lies outside the 136-byte file", {},
       [](package::Application&, HostRun& run) {
         // Its data would start at 4000 (0xfa0), far past the end of the 136-byte image, so the
         // ELF reader refuses it.
         sim::ElfSegment beyond = bootloader_segment(16);
         beyond.file_offset = 4000;
         run.bootloader = bootloader_with({beyond});
       }},
      {"tile count", "invalid device data: tile count is not complete loader batches", {},
       [](package::Application& app, HostRun&) { app.tiles.pop_back(); }},
      {"autoloader", "device timeout: hardware autoloader",
       [](SimKnobs& knobs, EchoOptions&) { knobs.autoloader_stuck = true; }},
      {"transport", "allocate pinned host buffer: Cannot allocate memory (os error 12)",
       fail(SimCall::MapPinned, 0, 1, ENOMEM)},
      {"transport attach", "attach host buffer: Bad address (os error 14)", fail(SimCall::Ioctl, 0xC008ED0B, 1, EFAULT)},
      {"batch", "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1",
       silent(1), {}, true},
      {"before sentinel",
       "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 9",
       spontaneous(HspRegister::Gs1, 1, 1), {}, true},
      {"sentinel", "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1",
       silent(2), {}, true},
      {"initial sync",
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 23",
       silent(3), {}, true},
      {"tile start", "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010", {},
       [](package::Application& app, HostRun&) { app.tiles[5].segments[0].address = 0x4C000; }, true},
      {"tile batch", "invalid device data: tile batch exceeds transport", {},
       [](package::Application& app, HostRun&) {
         // 64 images of 640 KB do not fit the transport buffer together.
         const std::uint64_t big = app.add_blob(std::vector<std::uint8_t>(0xE8000 - 0x4C020, 1));
         // Every tile gets a segment from 0x4C020 up to 0xE8000 taken from one shared blob, so the
         // batch outgrows the transport buffer.
         for (package::TileImage& tile : app.tiles)
           tile.segments.push_back({big, 0, 0x4C020, 0xE8000 - 0x4C020, 0xE8000 - 0x4C020, 5});
       },
       true},
      {"final mark", "invalid device data: HSP mark out of range", {},
       [](package::Application& app, HostRun&) { app.host_exchange.startup_mark = 0x10000; }, true},
      {"configuration write", "invalid device data: configuration offset 0x80000", {},
       [](package::Application& app, HostRun&) { app.config_writes.push_back({0x80000, 1}); }},
      {"page size", "invalid device data: invalid host page size",
       [](SimKnobs& knobs, EchoOptions&) { knobs.page_size = 3000; }},
      {"page arena", "invalid device data: host page arena is too large", {},
       [](package::Application& app, HostRun&) { app.host_exchange.pages[0].size = ~std::uint64_t{0} - 100; }},
      {"arena", "allocate pinned host buffer: Cannot allocate memory (os error 12)",
       fail(SimCall::MapPinned, 0, 2, ENOMEM)},
      {"detach all", rendezvous + "detach all host buffers: Input/output error (os error 5)" + states,
       fail(SimCall::Ioctl, 0xED12, 1, EIO)},
      {"page attach", rendezvous + "attach host buffer: Cannot allocate memory (os error 12)" + states,
       fail(SimCall::Ioctl, 0xC008ED0B, 3, ENOMEM)},
      {"mark before attach", rendezvous + "device timeout: HSP register 0x3030: expected 0, observed 9" + states,
       spontaneous(HspRegister::Gs2, 4, 0)},
      {"initialize phase",
       "generated host call initialize: device timeout: host call initialize phase 0/2: device timeout: HSP register "
       "0x3030: expected 0, observed 1" + states,
       silent(6)},
      {"graph phase start", "generated host call graph: device timeout: HSP register 0x3030: expected 0, observed 9" + states,
       spontaneous(HspRegister::Gs2, 8, 1)},
      {"graph phase",
       "generated host call graph: device timeout: host call graph phase 2/5: device timeout: HSP register 0x3030: "
       "expected 0, observed 1" + states,
       silent(10)},
      {"input size", "application expects 400 input bytes (1 invocations of 300 bytes, 100 resident), got 401", {},
       [](package::Application&, HostRun& run) { run.input.push_back(0); }},
      {"initialize range", "host input is shorter than generated call range", {},
       [](package::Application& app, HostRun&) { app.host_exchange.calls.front().inputs.back().buffer_offset += 1; },
       false, true},
      {"graph range", "host input is shorter than generated call range", {},
       [](package::Application& app, HostRun&) { app.host_exchange.calls.back().inputs.back().buffer_offset += 1; },
       false, true},
      {"final acknowledgement", "host graph did not consume its final acknowledgement",
       [](SimKnobs& knobs, EchoOptions& echo) {
         // Mark 13 is the final acknowledgement; with it unanswered and no completion, the host
         // reports the acknowledgement as never consumed, not as a timeout.
         knobs.silent_mark = 13;
         echo.completion_after.reset();
       }},
      {"never completes", "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0)" + states,
       [](SimKnobs&, EchoOptions& echo) { echo.completion_after.reset(); }},
      {"completion word", "host graph reached its completion trap before storing completion",
       [](SimKnobs&, EchoOptions& echo) { echo.completion_word = 0; }},
      {"no completion binding", "application has no runtime completion binding", {},
       [](package::Application& app, HostRun&) { app.outputs.pop_back(); }},
      {"no calls", "application has no generated host graph call", {},
       [](package::Application& app, HostRun&) { app.host_exchange.calls.clear(); }},
      {"no graph call", "application has no generated graph call", {},
       [](package::Application& app, HostRun&) { app.host_exchange.calls.back().name = "graph2"; }},
  };
}

TEST(HostRun, EveryFailureHasItsTextAndLeavesNothingHeld) {
  // Each case starts from 300 input bytes and 100 resident bytes, one invocation.
  for (const FailureCase& c : failure_cases()) {
    const package::Application packaged = sim::echo_application({.resident_bytes = 100, .input_bytes = 300});
    package::Application app = packaged.clone();
    HostRun run(app);
    run.input = test::packed_input(1, 300, 100);
    // Edits apply before the device is built, so the device sees them unless the case is
    // host-only.
    if (c.edit) c.edit(app, run);
    SimKnobs knobs;
    EchoOptions echo;
    if (c.knobs) c.knobs(knobs, echo);
    // Host-only cases give the device the application as packaged, so only the host's view
    // differs.
    auto device = simulated(c.host_only ? packaged : app, knobs, echo);
    const auto outputs = test::run_on_thread(*device, run);
    ASSERT_FALSE(outputs.has_value()) << c.name;
    const std::string& text = outputs.error().to_string();
    // Texts ending in the summaries' heading are checked by prefix, and then for the device output
    // words that follow.
    if (c.text.ends_with("; supervisor states: ")) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
      EXPECT_NE(text.find("; device outputs: pixels@3:0x90000="), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_TRUE(device->ledger().empty()) << c.name;
    EXPECT_TRUE(device->violations().empty()) << c.name << ": " << device->violations().front();
    // Failures while the loader had the exchange registers parked must leave the exchange control
    // at its configured value and both guard groups at their fixed values.
    if (c.parked) {
      EXPECT_EQ(device->peek(0x2000), sim::kConfiguredExchangeControl) << c.name;
      for (const std::uint32_t offset : driver::ExchangeBufferGuard::group_a()) EXPECT_EQ(device->peek(offset), 0x2u) << c.name;
      for (const std::uint32_t offset : driver::ExchangeBufferGuard::group_b())
        EXPECT_EQ(device->peek(offset), 0x0020820Au) << c.name;
    }
  }
}

// Mark 5 is the rendezvous; its failure still carries the full supervisor summary of 64 running
// tiles and the output words, which read zero here.
TEST(HostRun, TheRendezvousFailureCarriesBothSummaries) {
  const package::Application app = sim::echo_application({.input_bytes = 64});
  SimKnobs knobs;
  knobs.silent_mark = 5;
  auto device = simulated(app, knobs);
  HostRun run(app);
  run.input = test::packed_input(1, 64, 0);
  const auto outputs = test::run_on_thread(*device, run);
  ASSERT_FALSE(outputs.has_value());
  EXPECT_EQ(outputs.error().to_string(),
            "generated host startup rendezvous: device timeout: HSP register 0x3030: expected 0, observed 1; "
            "supervisor states: " + test::all_running_summary(64) +
                "; device outputs: pixels@3:0x90000=0x00000000, pixels_echo@3:0x90000=0x00000000");
}

// Tile 7 is pinned in another state and TDI reads time out. The summary then counts 63 running
// tiles, listing only the first eight ids, and one tile in state 3. Each failed read shows its
// error in place instead of aborting the diagnostic.
TEST(HostRun, DiagnosticsShowTrappedTilesAndFailedReads) {
  const package::Application app = sim::echo_application({.input_bytes = 64});
  SimKnobs knobs;
  knobs.silent_mark = 6;  // the graph's first phase
  knobs.pinned_contexts = {{7, 0, {true, true, 0xA3, 0x4D000}}};
  knobs.tdi_busy = true;
  auto device = simulated(app, knobs);
  HostRun run(app);
  run.input = test::packed_input(1, 64, 0);
  const auto outputs = test::run_on_thread(*device, run);
  ASSERT_FALSE(outputs.has_value());
  const std::string& text = outputs.error().to_string();
  EXPECT_TRUE(text.starts_with("generated host call graph: device timeout: host call graph phase 0/3: ")) << text;
  EXPECT_NE(text.find("0=0 [], 1=63 [0, 1, 2, 3, 4, 5, 6, 8], 2=0 [], 3=1 [7], errors=0, "
                      "supervisor_exceptions=[\"7:status=error(device timeout: TDI instruction),pc=error(device "
                      "timeout: TDI instruction)\"]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"7:error(device timeout: TDI instruction)\"]; device outputs: "
                      "pixels@3:0x90000=error(device timeout: TDI instruction)"),
            std::string::npos)
      << text;
}

// Jitter only delays acknowledgements: for a maximum of 0 and of 50 microseconds the outputs match
// the echo. The debug log announces the seed and the maximum in both cases, even at 0.
TEST(HostRun, JitterIsAnnouncedAndChangesNoResult) {
  const package::Application app = sim::echo_application({.input_bytes = 64, .invocations = 2});
  for (const std::uint64_t max_us : {0u, 50u}) {
    auto device = simulated(app);
    HostRun run(app);
    run.input = test::packed_input(2, 64, 0);
    run.options.seed = 42;
    run.options.max_delay = driver::Microseconds(max_us);
    log::testing::EventCapture events("debug");
    const auto outputs = test::run_on_thread(*device, run);
    ASSERT_TRUE(outputs.has_value()) << outputs.error().to_string();
    EXPECT_EQ(*outputs, echoed(run.input, 2, 64, 0));
    EXPECT_TRUE(events.has("enabling host acknowledgement jitter", "seed=42 max_delay_us=" + std::to_string(max_us)));
  }
}

// The run blocks signals on the thread it runs on and leaves them blocked; the test thread, which
// never ran it, must keep SIGINT deliverable.
TEST(HostRun, TheCallingThreadKeepsItsSignalsBlocked) {
  const package::Application app = sim::echo_application({.input_bytes = 64});
  auto device = simulated(app);
  bool blocked_after = false;
  std::thread thread([&] {
    const auto input = test::packed_input(1, 64, 0);
    // An ASSERT inside the lambda only returns from the lambda, leaving blocked_after false, so
    // the outer check also fails.
    ASSERT_TRUE(run_host_with_ports(*device, app, sim::bootloader_elf(), sim::simulated_configuration_image(), "sim:x", input, {}));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked_after = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
  });
  thread.join();
  EXPECT_TRUE(blocked_after);
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

TEST(HostSizes, BindingAndCallRanges) {
  using package::Binding;
  const std::uint64_t big = std::uint64_t{1} << 63;
  const std::vector<Binding> fine = {{"a", "f16", {}, {{0, 10, 0, 0x4C000}, {30, 5, 0, 0x4C000}}}, {"b", "f16", {}, {}}};
  // A binding's size is its furthest slice end, 30 + 5 = 35 rather than 10 + 5; "b" has no slices
  // and adds nothing.
  EXPECT_EQ(bindings_size(fine).value(), 35u);
  // An offset of 2^64 − 1 plus one byte wraps, so the single binding's size overflows.
  const std::vector<Binding> wraps = {{"a", "f16", {}, {{~std::uint64_t{0}, 1, 0, 0x4C000}}}};
  EXPECT_EQ(bindings_size(wraps).error().to_string(), "host binding size overflow");
  // Each binding alone ends at 2^63, but the two together reach 2^64, so only the set's total
  // overflows.
  const std::vector<Binding> sum = {{"a", "f16", {}, {{big - 4, 4, 0, 0x4C000}}}, {"b", "f16", {}, {{big, 0, 0, 0x4C000}}}};
  EXPECT_EQ(bindings_size(sum).error().to_string(), "binding set size overflow");

  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  const std::vector<package::HostSlice> slices = {{0, 2, 2, 1}, {0, 0, 1, 1}};
  // In these cases the result is the input's first four bytes, the furthest slice end being 2 + 2
  // = 4; a slice ending at 5 + 2 = 7 passes the six bytes and is refused.
  const auto taken = call_input(slices, bytes).value();
  EXPECT_EQ(std::vector<std::uint8_t>(taken.begin(), taken.end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // No slices give an empty input, not an error.
  EXPECT_EQ(call_input({}, bytes).value().size(), 0u);
  const std::vector<package::HostSlice> beyond = {{0, 5, 2, 1}};
  EXPECT_EQ(call_input(beyond, bytes).error().to_string(), "host input is shorter than generated call range");
}

TEST(HostSizes, InputSizeOverflowsAreRefused) {
  // Binding host offsets are not bounded by validation: sizes near 2^64.
  struct Case {
    std::uint32_t invocations;
    std::uint64_t resident_offset;
    std::string text;
  };
  const std::uint64_t quarter = std::uint64_t{1} << 62;
  // Four invocations of 2^62 + 8 bytes pass 2^64, so the batched size overflows. Three invocations
  // fit (3 × 2^62 + 24), but a resident binding ending at 2^62 + 8 pushes the total past 2^64.
  const Case cases[] = {
      {4, 0, "batched host input size overflow"},
      {3, quarter, "host input size overflow"},
  };
  for (const Case& c : cases) {
    package::Application app = sim::echo_application({.resident_bytes = 8, .input_bytes = 8, .invocations = c.invocations});
    app.inputs[0].slices[0].host_offset = quarter;
    app.outputs[0].slices[0].host_offset = quarter;
    app.resident[0].slices[0].host_offset = c.resident_offset;
    app.outputs[1].slices[0].host_offset = c.resident_offset;
    sim::derive_host_calls(app, c.invocations);  // the calls follow the bindings
    auto device = simulated(app);
    HostRun run(app);
    // The input length matches neither case; the overflow text shows the sizes are computed and
    // refused before the input length is compared.
    run.input = test::packed_input(1, 16, 0);
    const auto outputs = test::run_on_thread(*device, run);
    ASSERT_FALSE(outputs.has_value()) << c.text;
    EXPECT_EQ(outputs.error().to_string(), c.text);
    EXPECT_TRUE(device->violations().empty()) << device->violations().front();
    EXPECT_TRUE(device->ledger().empty());
  }
}

}  // namespace
}  // namespace ipu::runtime
