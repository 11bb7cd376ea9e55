/*
 * Tests Device against a simulated device: error texts, opening and initializing, replaying a
 * configuration image, HSP marks, register and host-buffer bounds, the autoloader wait and signal
 * blocking. SimRig pairs a simulated device with an application. SimKnobs inject failures or odd
 * register behaviour. Each test checks the result, and also the simulator's ledger of held
 * resources, its violation list, or the log events captured around the call. Every case builds a
 * fresh rig, so one case's device state never carries into the next.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/support/testing/events.hpp"
#include "sim_fixture.hpp"

namespace ipu::driver {
namespace {

using sim::CallFailure;
using sim::SimCall;
using test::SimRig;

// A configuration image built independently of the product's reader.
std::vector<std::uint8_t> image(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  // The layout is an 8-byte magic, a little-endian 32-bit count, then count pairs of offset and
  // value, so the size should be 12 + 8 * count. The count is written as given, not taken from the
  // pairs, so a case can claim more pairs than it carries: image(2, {{0x1000, 5}}) is 20 bytes
  // against an expected 28.
  std::vector<std::uint8_t> out = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  // Appends little-endian, byte for byte the same as wire::store_u32.
  const auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (const auto& [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return out;
}

package::Application small_app() { return sim::echo_application({}); }

// Io, Package and Elf errors expose a cause; Invalid and Timeout have none, so cause() yields
// nullopt. The Io text appends the OS message and code, and the debug form nests the source.
TEST(DriverError, TextsCausesAndDebugForms) {
  struct Case {
    DriverError error;
    std::string text;
    std::optional<std::string> cause;
    std::string debug;
  };
  const Case cases[] = {
      {DriverError::io("open IPU device", ENOENT), "open IPU device: No such file or directory (os error 2)",
       "No such file or directory (os error 2)",
       R"(Io { operation: "open IPU device", source: Os { code: 2, message: "No such file or directory" } })"},
      {DriverError::invalid("NUL in path"), "invalid device data: NUL in path", std::nullopt, R"(Invalid("NUL in path"))"},
      {DriverError::timeout("hardware autoloader"), "device timeout: hardware autoloader", std::nullopt,
       R"(Timeout("hardware autoloader"))"},
      {DriverError(package::PackageError::invalid("application has no tiles")),
       "package error: invalid package: application has no tiles", "invalid package: application has no tiles",
       R"(Package(Invalid("application has no tiles")))"},
      {DriverError::elf("invalid `Elf' handle"), "ELF error: invalid `Elf' handle", "invalid `Elf' handle",
       R"(Elf("invalid `Elf' handle"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.cause(), c.cause) << c.text;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Events are checked after the scope closes, so the capture also covers teardown. Resetting the
// device must empty the ledger, which means every mapping and attachment taken by open and
// initialize is released.
TEST(Device, OpenAndInitializeSpeakTheProtocolAndReleaseEverything) {
  const package::Application app = small_app();
  log::testing::EventCapture events("debug");
  {
    SimRig rig(app);
    rig.open();
    // gtest evaluates the streamed front() only when the check fails, and the violation list is
    // non-empty exactly then.
    EXPECT_TRUE(rig.sim.violations().empty()) << rig.sim.violations().front();
    EXPECT_TRUE(rig.sim.ledger().window_mapped);
    rig.device.reset();
    EXPECT_TRUE(rig.sim.ledger().empty());
  }
  EXPECT_TRUE(events.has("opening IPU device", "path=\"sim:test\""));
  EXPECT_TRUE(events.has("IPU device attached", "path=\"sim:test\""));
  EXPECT_TRUE(events.has("IPU device initialized"));
  EXPECT_TRUE(events.has("replaying device configuration", "register_writes=6"));
  // The simulated configuration carries one captured write to each mark.
  EXPECT_TRUE(events.has("discarded captured HSP protocol writes", "skipped_host_sync_writes=2"));
}

// Each failure names a call kind, an ioctl request number where the call is an ioctl (0
// otherwise), and the errno to report. When opens is false the failure comes from Device::open,
// and nothing may stay held. Otherwise it surfaces from initialize, and the still-open device
// keeps its resources until destroyed.
TEST(Device, OpenAndInitializeFailuresNameTheirStepAndKeepTheCode) {
  struct Case {
    CallFailure failure;
    std::string text;
    bool opens;
  };
  const Case cases[] = {
      {{SimCall::Open, 0, 1, ENOENT}, "open IPU device: No such file or directory (os error 2)", false},
      // The simulated close overwrites errno; the code of the failed map survives.
      {{SimCall::MapWindow, 0, 1, ENODEV}, "map configuration BAR: No such device (os error 19)", false},
      {{SimCall::Ioctl, 0xC008ED0A, 1, EBUSY}, "attach IPU: Device or resource busy (os error 16)", false},
      {{SimCall::Ioctl, 0xC008ED0E, 1, EIO}, "set IPU ID: Input/output error (os error 5)", false},
      {{SimCall::Ioctl, 0xED22, 1, EIO}, "stop monitoring: Input/output error (os error 5)", true},
      {{SimCall::Ioctl, 0xC008ED1F, 1, ETIMEDOUT}, "ICU mailbox transaction: Connection timed out (os error 110)", true},
      {{SimCall::Ioctl, 0xED23, 1, EIO}, "start monitoring: Input/output error (os error 5)", true},
      {{SimCall::Ioctl, 0xED24, 1, EIO}, "accumulate errors: Input/output error (os error 5)", true},
      {{SimCall::Ioctl, 0x4004ED2D, 1, EIO}, "notify reset: Input/output error (os error 5)", true},
      {{SimCall::Ioctl, 0x4008ED2F, 1, EINVAL}, "set secondary IPU ID: Invalid argument (os error 22)", true},
  };
  const package::Application app = small_app();
  for (const Case& c : cases) {
    sim::SimKnobs knobs;
    knobs.failures = {c.failure};
    SimRig rig(app, knobs);
    auto opened = Device::open(rig.sim, "sim:x");
    ASSERT_EQ(opened.has_value(), c.opens) << c.text;
    if (opened) {
      const auto initialized = opened->initialize();
      ASSERT_FALSE(initialized.has_value()) << c.text;
      EXPECT_EQ(initialized.error().to_string(), c.text);
      EXPECT_FALSE(rig.sim.ledger().empty());
    } else {
      EXPECT_EQ(opened.error().to_string(), c.text);
      EXPECT_TRUE(rig.sim.ledger().empty()) << c.text;
    }
  }
}

// The explicit length 7 keeps the NUL at index 5; a bare literal would end the view there. The
// path is rejected before any simulated call, so the ledger stays empty.
TEST(Device, RejectsAPathWithNulAndABadIcuReply) {
  const package::Application app = small_app();
  SimRig rig(app);
  const auto nul = Device::open(rig.sim, std::string_view("sim:a\0b", 7));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "invalid device data: NUL in path");
  EXPECT_TRUE(rig.sim.ledger().empty());

  sim::SimKnobs knobs;
  // A mailbox reply that initialize does not accept as an ICU reset response.
  knobs.mailbox_reply = 0x40770000;
  SimRig bad(app, knobs);
  auto opened = Device::open(bad.sim, "sim:x");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->initialize().error().to_string(), "invalid device data: unexpected ICU reset response");
}

// skipped counts the captured writes to the two mark registers 0x302C and 0x3030. 0x80000 lies
// past the window, whose last word is 0x7FFFC, and 0x1006 is not word-aligned. For n = 2^29 the
// true size 12 + 2^32 overflows 32 bits to 12, which equals the 12-byte image, so the size check
// must use wider arithmetic.
TEST(Device, ReplayWritesInOrderSkipsMarksAndStopsAtABadOffset) {
  const package::Application app = small_app();
  struct Case {
    std::vector<std::uint8_t> image;
    std::string error;  // empty: success
    std::uint64_t skipped;
  };
  // Dropping the last byte leaves 11 bytes, too short even for magic and count.
  const auto truncated = [] {
    auto i = image(0, {});
    i.pop_back();
    return i;
  }();
  const auto bad_magic = [] {
    auto i = image(0, {});
    i[6] = '2';
    return i;
  }();
  const Case cases[] = {
      {image(0, {}), "", 0},
      {image(3, {{0x1000, 5}, {0x302C, 9}, {0x3030, 9}}), "", 2},
      {image(3, {{0x1000, 5}, {0x80000, 1}, {0x1004, 6}}), "invalid device data: configuration offset 0x80000", 0},
      {image(2, {{0x1000, 5}, {0x1006, 1}}), "invalid device data: configuration offset 0x1006", 0},
      {truncated, "invalid device data: bad configuration image", 0},
      {bad_magic, "invalid device data: bad configuration image", 0},
      {image(2, {{0x1000, 5}}), "invalid device data: bad configuration image size", 0},
      // 12 + 8n computed in 32 bits would wrap to 12 for n = 2^29.
      {image(0x20000000, {}), "invalid device data: bad configuration image size", 0},
  };
  for (const Case& c : cases) {
    SimRig rig(app);
    auto device = Device::open(rig.sim, "sim:x");
    ASSERT_TRUE(device.has_value());
    // The capture starts after open, so it sees only the replay's own events.
    log::testing::EventCapture events("debug");
    const auto replayed = device->replay_configuration(c.image);
    if (c.error.empty()) {
      ASSERT_TRUE(replayed.has_value()) << replayed.error().to_string();
      EXPECT_TRUE(events.has("discarded captured HSP protocol writes",
                             "skipped_host_sync_writes=" + std::to_string(c.skipped)));
      // Captured marks never reach the device, and both marks are clear.
      EXPECT_TRUE(rig.sim.mark_writes().empty());
      EXPECT_EQ(rig.sim.peek(0x302C), 0u);
      EXPECT_EQ(rig.sim.peek(0x3030), 0u);
    } else {
      ASSERT_FALSE(replayed.has_value());
      EXPECT_EQ(replayed.error().to_string(), c.error);
    }
  }
  // The writes before a bad offset stay in place.
  SimRig rig(app);
  auto device = Device::open(rig.sim, "sim:x");
  ASSERT_FALSE(device->replay_configuration(image(3, {{0x1000, 5}, {0x80000, 1}, {0x1004, 6}})).has_value());
  EXPECT_EQ(rig.sim.peek(0x1000), 5u);
  EXPECT_EQ(rig.sim.peek(0x1004), 0u);
}

// stuck_after_clear keeps one mark register reading 7 after replay clears it, and replay reports
// which register failed to clear.
TEST(Device, ReplayFailsWhenAMarkDoesNotClear) {
  const package::Application app = small_app();
  for (const auto& [reg, text] : {std::pair{sim::HspRegister::Gs1, "HSP register 0x302c did not clear: observed 7"},
                                  std::pair{sim::HspRegister::Gs2, "HSP register 0x3030 did not clear: observed 7"}}) {
    sim::SimKnobs knobs;
    knobs.stuck_after_clear = reg;
    SimRig rig(app, knobs);
    auto device = Device::open(rig.sim, "sim:x");
    EXPECT_EQ(device->replay_configuration(image(0, {})).error().to_string(), std::string("invalid device data: ") + text);
  }
}

TEST(Device, MarkWritesAndWaits) {
  const package::Application app = small_app();
  sim::SimKnobs knobs;
  // Only the low 16 bits count as the mark, so mark values run 0 to 0xFFFF; 0x10000 is rejected
  // both for writing and for setting.
  knobs.mark_high_bit = true;  // every mark read carries 0x10000
  SimRig rig(app, knobs);
  const Device& device = rig.open();

  EXPECT_EQ(device.write_sync_mark(0x3044, 1).error().to_string(),
            "invalid device data: 0x3044 is not an HSP synchronization control register");
  EXPECT_EQ(device.write_sync_mark(0x3030, 0x10000).error().to_string(), "invalid device data: HSP mark out of range");
  EXPECT_EQ(device.set_mark(0x10000).error().to_string(), "invalid device data: HSP mark out of range");
  // The misaligned offset 0x3031 fails the configuration-offset check before any mark-register
  // check.
  EXPECT_EQ(device.wait_mark(0x3031, 0, std::chrono::seconds(1)).error().to_string(),
            "invalid device data: configuration offset 0x3031");

  // 0x00010000 reads as mark 0; a deadline already passed still reads once.
  ASSERT_EQ(device.read_config(0x3030).value(), 0x10000u);
  // With the high bit set, the raw read 0x10000 still matches mark 0; a zero timeout still
  // performs one read.
  EXPECT_TRUE(device.wait_mark(0x3030, 0, std::chrono::nanoseconds(0)).has_value());

  const auto before = rig.sim.now();
  // now() is simulated time, so the failed wait must advance it by the full 30 ms before reporting
  // the last observed mark.
  const auto timed_out = device.wait_mark(0x3030, 5, std::chrono::milliseconds(30));
  EXPECT_EQ(timed_out.error().to_string(), "device timeout: HSP register 0x3030: expected 5, observed 0");
  EXPECT_GE(rig.sim.now() - before, std::chrono::milliseconds(30));
}

// The window spans 0x80000 bytes. 0x7FFFE is misaligned and would run past its end, while 0x7FFFC
// is accepted. The buffer length must be nonzero and below 2^32.
TEST(Device, RegisterAndHostBufferChecks) {
  const package::Application app = small_app();
  SimRig rig(app);
  const Device& device = rig.open();
  EXPECT_EQ(device.read_config(0x80000).error().to_string(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(device.write_config(0x7FFFE, 0).error().to_string(), "invalid device data: configuration offset 0x7fffe");
  EXPECT_TRUE(device.write_config(0x7FFFC, 3).has_value());  // the last word of the window
  EXPECT_TRUE(device.write_config(0x2FFFC, 3).has_value());
  EXPECT_EQ(rig.sim.peek(0x2FFFC), 3u);

  EXPECT_EQ(device.attach_buffer(1, 0x1000, std::uint64_t{1} << 32).error().to_string(),
            "invalid device data: host buffer too large");
  EXPECT_EQ(device.attach_buffer(1, 0x1000, 0).error().to_string(), "invalid device data: empty host buffer");
  // Memory the port never pinned: the driver refuses it.
  std::vector<std::uint8_t> heap(64);
  device.write(reg::kHostTransferSetup, reg::kHostTransferSetupValue);
  // Memory never pinned reaches the attach ioctl and fails there with the OS code EFAULT, not with
  // an argument-check error.
  EXPECT_EQ(device.attach_buffer(1, reinterpret_cast<std::uintptr_t>(heap.data()), heap.size()).error().to_string(),
            "attach host buffer: Bad address (os error 14)");
}

TEST(Device, AutoloaderWaitTimesOutAfterTwoSeconds) {
  const package::Application app = small_app();
  sim::SimKnobs knobs;
  knobs.autoloader_stuck = true;
  SimRig rig(app, knobs);
  const Device& device = rig.open();
  device.write(reg::kAutoloaderControl, 0x100100 + 63);
  const auto before = rig.sim.now();
  // The autoloader wait gives up after two seconds of simulated time; the bounds allow less than
  // 100 ms of slack.
  EXPECT_EQ(device.wait_autoloader().error().to_string(), "device timeout: hardware autoloader");
  EXPECT_GE(rig.sim.now() - before, std::chrono::seconds(2));
  EXPECT_LT(rig.sim.now() - before, std::chrono::milliseconds(2100));
}

TEST(Device, BlockingSignalsReportsTheOsError) {
  sim::SimKnobs knobs;
  knobs.failures = {{SimCall::BlockSignals, 0, 1, EINVAL}};
  const package::Application app = small_app();
  SimRig rig(app, knobs);
  // The errno from the blocking call is kept in the Io error under this operation name.
  EXPECT_EQ(block_device_interrupt_signals(rig.sim).error().to_string(),
            "block device interrupt signals: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace ipu::driver
