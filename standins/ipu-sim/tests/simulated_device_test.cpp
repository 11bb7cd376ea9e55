// The simulated device must catch a host that gets the protocol wrong:
// each case runs the product's loader or session through a port that
// injects one fault, and expects the device to record it and stop
// acknowledging.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "ipu/driver/loader.hpp"
#include "ipu/driver/session.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/echo_executor.hpp"
#include "ipu/sim/fixtures.hpp"
#include "ipu/sim/simulated_device.hpp"

namespace ipu::sim {
namespace {

// Forwards to the simulated device, with host-side faults on request.
class FaultyPort final : public driver::DriverPort {
 public:
  // Window keeps a reference back to this port. Its register calls forward through inner_, which
  // is set only by map_window.
  explicit FaultyPort(SimulatedDevice& device) : device_(device), window_(*this) {}

  // When true, every fence the host issues is swallowed, so the device sees the writes on either
  // side with no fence between them.
  bool drop_fences = false;
  // Writes to this register offset are dropped before they reach the device. Because the drop
  // happens first, the GS1 hook is skipped for them as well.
  std::optional<std::uint32_t> skipped_register;
  std::optional<std::uint32_t> skipped_read;  // reads 0 without reaching the device
  // Runs before each non-zero GS1 write with the transport buffer (host
  // buffer 0) and the number of that write.
  std::function<void(std::span<std::uint8_t>, int)> before_gs1;

  driver::OsResult<int> open(const std::string& path) override { return device_.open(path); }
  void close(int fd) override { device_.close(fd); }
  // The device's own window is mapped, but the host is handed the wrapping Window, so every
  // register access passes through the fault hooks. The device's window is kept in inner_ for
  // forwarding and unmapping.
  driver::OsResult<driver::RegisterIo*> map_window(int fd, std::size_t length) override {
    auto inner = device_.map_window(fd, length);
    if (!inner) return inner;
    inner_ = *inner;
    return static_cast<driver::RegisterIo*>(&window_);
  }
  void unmap_window(driver::RegisterIo*) override { device_.unmap_window(inner_); }
  driver::OsResult<void> ioctl(int fd, unsigned long request, driver::IoctlArg arg) override {
    // Watches the attach request, whose 16-byte record is laid out as id, length, address as the
    // attach lambda below builds it. This learns where host buffer 0 lives, so before_gs1 can edit
    // it. The call is still forwarded unchanged.
    if (request == 0xC008ED0B && arg.size == 16) {
      std::uint32_t id;
      std::uint64_t address;
      std::memcpy(&id, arg.pointer, 4);
      std::memcpy(&address, static_cast<std::uint8_t*>(arg.pointer) + 8, 8);
      std::uint32_t length;
      std::memcpy(&length, static_cast<std::uint8_t*>(arg.pointer) + 4, 4);
      // Only buffer id 0 is tracked, and a later attach of id 0 replaces the span.
      if (id == 0) transport_ = {reinterpret_cast<std::uint8_t*>(address), length};
    }
    return device_.ioctl(fd, request, arg);
  }
  driver::OsResult<std::uint8_t*> map_pinned(std::size_t length) override { return device_.map_pinned(length); }
  void unmap_pinned(std::uint8_t* address, std::size_t length) override { device_.unmap_pinned(address, length); }
  long page_size() override { return device_.page_size(); }
  // Reports success without reaching the device.
  driver::OsResult<void> block_signals() override { return {}; }
  driver::Clock& clock() override { return device_.clock(); }

 private:
  class Window final : public driver::RegisterIo {
   public:
    explicit Window(FaultyPort& port) : port_(port) {}
    std::uint32_t read32(std::uint32_t offset) override {
      // A skipped read is answered with 0 here, so the device never observes that read at all.
      return port_.skipped_read == offset ? 0 : port_.inner_->read32(offset);
    }
    void write32(std::uint32_t offset, std::uint32_t value) override {
      if (port_.skipped_register == offset) return;
      // The counter is incremented before the call, so the first non-zero write at 0x302C is
      // number 1. Zero writes neither count nor run the hook.
      if (offset == 0x302C && value != 0 && port_.before_gs1) port_.before_gs1(port_.transport_, ++port_.gs1_writes_);
      port_.inner_->write32(offset, value);
    }
    void fence() override {
      if (!port_.drop_fences) port_.inner_->fence();
    }

   private:
    FaultyPort& port_;
  };

  SimulatedDevice& device_;
  Window window_;
  // Null until map_window succeeds.
  driver::RegisterIo* inner_ = nullptr;
  std::span<std::uint8_t> transport_;
  // Counts only the non-zero 0x302C writes made while a hook is set.
  int gs1_writes_ = 0;
};

struct Rig {
  // device is declared before port, so it is constructed first and port binds to a live object.
  // Swapping the two member declarations would hand port an unconstructed device.
  explicit Rig(const package::Application& app) : device(std::make_unique<EchoExecutor>(app)), port(device) {}

  // Brings the device to the state a loader needs: open, initialize, then replay the configuration
  // image. EXPECT rather than ASSERT lets a failing step still return the device.
  driver::Device open() {
    driver::Device d = driver::Device::open(port, "sim:test").value();
    EXPECT_TRUE(d.initialize().has_value());
    EXPECT_TRUE(d.replay_configuration(simulated_configuration_image()).has_value());
    return d;
  }

  SimulatedDevice device;
  FaultyPort port;
};

// Exact string match against the device's recorded violations, so any rewording on the device side
// breaks these checks.
bool recorded(const SimulatedDevice& device, const std::string& violation) {
  for (const std::string& v : device.violations())
    if (v == violation) return true;
  return false;
}

TEST(SimulatedDevice, CatchesLoaderFaults) {
  struct Case {
    std::string name;
    std::function<void(FaultyPort&)> fault;
    std::string violation;
    // Only the "tile twice" case overrides this default.
    std::uint32_t tiles = 64;
  };
  // The hooks treat the transport buffer as 1024-byte frames starting at byte 4096. Offset 4096 +
  // 1024 = 5120 is byte 0 of frame 1, and 4096 + 1023 = 5119 is the last byte of frame 0, matching
  // the frame numbers in the expected violations.
  const Case cases[] = {
      {"no fence", [](FaultyPort& p) { p.drop_fences = true; },
       "no fence before the GS1 write that hands over the transport buffer"},
      {"control word kept", [](FaultyPort& p) { p.skipped_register = 0x2000; },
       "exchange control 0x406 keeps bits 0x402 while tiles stream in"},
      {"bad frame",
       [](FaultyPort& p) { p.before_gs1 = [](std::span<std::uint8_t> t, int n) { if (n == 1) t[4096 + 1024] = 7; }; },
       "bad frame 1 of tile 0"},
      {"trailer",
       [](FaultyPort& p) { p.before_gs1 = [](std::span<std::uint8_t> t, int n) { if (n == 1) t[4096 + 1023] = 0; }; },
       "bad frame 0 of tile 0"},
      {"tile twice",
       [](FaultyPort& p) {
         // Batch 1 claims its first tile is tile 0 again.
         p.before_gs1 = [](std::span<std::uint8_t> t, int n) {
           // Acts only on the second handover, which this case reaches by loading 128 tiles
           // instead of 64.
           if (n != 2) return;
           // Zeroes byte 4 of frames 0 to 16 of that batch, at 4096 + 1024 * f + 4, for example
           // 5124 for frame 1.
           for (std::size_t f = 0; f < 17; ++f) t[4096 + 1024 * f + 4] = 0;
         };
       },
       "tile 0 loaded twice", 128},
      {"early sentinel",
       [](FaultyPort& p) {
         // Fills the 4096 bytes ahead of the first frame with 0xFF on the first handover. The
         // expected violation shows the device reads this as the execute sentinel with no tile
         // loaded yet.
         p.before_gs1 = [](std::span<std::uint8_t> t, int n) { if (n == 1) std::memset(t.data(), 0xFF, 4096); };
       },
       "execute sentinel after 0 of 64 tiles were loaded"},
      {"no pacing read", [](FaultyPort& p) { p.skipped_read = 0x2068; },
       "autoloader data written past 32 words without a pacing read"},
  };
  // Each case gets its own application, rig and device, so a violation left over from one case
  // cannot satisfy another.
  for (const Case& c : cases) {
    const package::Application app = echo_application({.tiles = c.tiles});
    Rig rig(app);
    driver::Device device = rig.open();
    // The fault is applied after open(), so initialization and the configuration replay run
    // unfaulted and only the loader meets it.
    c.fault(rig.port);
    const driver::Loader loader = driver::Loader::create(device, bootloader_elf()).value();
    // The load must fail as well as leave the expected violation behind.
    EXPECT_FALSE(loader.load(app, 23).has_value()) << c.name;
    // On failure, prints the first recorded violation, or nothing when none was recorded.
    EXPECT_TRUE(recorded(rig.device, c.violation)) << c.name << ": "
                                                   << (rig.device.violations().empty() ? "" : rig.device.violations().front());
  }
}

TEST(SimulatedDevice, CatchesProtocolFaultsAfterLoading) {
  const package::Application app = echo_application({});
  {
    Rig rig(app);
    driver::Device device = rig.open();
    const driver::Loader loader = driver::Loader::create(device, bootloader_elf()).value();
    // No fault is injected here. Mark 5 alone differs from the startup mark 23 the device expects.
    EXPECT_FALSE(loader.load(app, 5).has_value());
    EXPECT_TRUE(recorded(rig.device, "final mark 5 on GS1 is not the startup mark 23"));
  }
  {
    Rig rig(app);
    driver::Device device = rig.open();
    ASSERT_TRUE(driver::Loader::create(device, bootloader_elf()).value().load(app, 23).has_value());
    // GS1 is written directly, with no host page 0 attached. The sync mark that follows is never
    // answered within the 1 ms wait.
    device.write(driver::reg::kGs1, 1);
    ASSERT_TRUE(device.write_sync_mark(0x3030, 1).has_value());
    EXPECT_FALSE(device.wait_mark(0x3030, 0, std::chrono::milliseconds(1)).has_value());
    EXPECT_TRUE(recorded(rig.device, "GS2 before host page 0 is attached"));
  }
  {
    // A session whose input copies are not fenced before the handshake.
    Rig rig(app);
    driver::Device device = rig.open();
    ASSERT_TRUE(driver::Loader::create(device, bootloader_elf()).value().load(app, 23).has_value());
    driver::HostSession session = driver::HostSession::create(device, app.host_exchange).value();
    ASSERT_TRUE(session.start().has_value());
    // Fences are dropped only after start(), so session set-up stays fenced and only this
    // invocation's handshake lacks one.
    rig.port.drop_fences = true;
    EXPECT_FALSE(session.invoke_streaming_deferred("graph", std::vector<std::uint8_t>(256, 1)).has_value());
    EXPECT_TRUE(recorded(rig.device, "no fence before the GS2 write that hands over transfer 0"));
  }
}

TEST(SimulatedDevice, AnOutputOnlyCallNeedsItsFenceToo) {
  // No per-invocation input: "graph" carries one output, the resident
  // bytes echoed, so its first handshake hands over the page with the
  // command word and nothing copied into it.
  const package::Application app = echo_application({.resident_bytes = 100, .input_bytes = 0});
  // Guards the premise: if "graph" gained an input, the unfenced pass would no longer test an
  // output-only call.
  ASSERT_TRUE(app.host_exchange.calls.back().inputs.empty());
  const std::vector<std::uint8_t> resident(100, 7);
  for (const bool fences : {true, false}) {
    SCOPED_TRACE(fences ? "fenced" : "unfenced");
    Rig rig(app);
    driver::Device device = rig.open();
    ASSERT_TRUE(driver::Loader::create(device, bootloader_elf()).value().load(app, 23).has_value());
    driver::HostSession session = driver::HostSession::create(device, app.host_exchange).value();
    ASSERT_TRUE(session.start().has_value());
    // Runs fenced in both passes and stores the 100 resident bytes of 7 that "graph" echoes back.
    ASSERT_TRUE(session.invoke_streaming_deferred("initialize", resident).has_value());
    rig.port.drop_fences = !fences;
    const auto ran = session.invoke_streaming_deferred("graph", {});
    if (fences) {
      // gtest evaluates the streamed message only when the check fails, so error() here and
      // front() below are reached only when there is something to show.
      ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
      EXPECT_TRUE(rig.device.violations().empty()) << rig.device.violations().front();
      EXPECT_EQ(session.collect(*ran).value(), resident);
    } else {
      EXPECT_FALSE(ran.has_value());
      // The whole list is compared, so the missing fence must be the only violation. It names
      // transfer 1, the handshake of the call after "initialize".
      EXPECT_EQ(rig.device.violations(), std::vector<std::string>{"no fence before the GS2 write that hands over transfer 1"});
    }
  }
}

TEST(SimulatedDevice, CatchesDriverMisuse) {
  const package::Application app = echo_application({});
  // Drives the device directly with no FaultyPort, so each ioctl reaches it unwrapped.
  SimulatedDevice device(std::make_unique<EchoExecutor>(app));
  const int fd = device.open("sim:x").value();
  std::uint8_t record[16] = {};
  // A value where a record belongs.
  EXPECT_EQ(device.ioctl(fd, 0xC008ED1F, driver::IoctlArg::of_value(0)).error().code, EINVAL);
  EXPECT_TRUE(recorded(device, "ICU mailbox transaction takes the address of a 16-byte record"));
  // Four bytes for the secondary ID.
  EXPECT_EQ(device.ioctl(fd, 0x4008ED2F, driver::IoctlArg::of_pointer(record, 4)).error().code, EINVAL);
  EXPECT_EQ(device.ioctl(fd, 0xED99, driver::IoctlArg::of_value(0)).error().code, ENOTTY);
  // fd + 1 was never opened, so it is rejected as a bad descriptor.
  EXPECT_EQ(device.ioctl(fd + 1, 0xED22, driver::IoctlArg::of_value(0)).error().code, EBADF);

  // Attach records: inside pinned memory only, never the same id twice.
  std::uint8_t* pinned = device.map_pinned(8192).value();
  // Record layout: id at byte 0, length at 4, address at 8, the same offsets FaultyPort::ioctl
  // reads.
  const auto attach = [&](std::uint32_t id, std::uint64_t address, std::uint32_t length) {
    std::memcpy(record, &id, 4);
    std::memcpy(record + 4, &length, 4);
    std::memcpy(record + 8, &address, 8);
    return device.ioctl(fd, 0xC008ED0B, driver::IoctlArg::of_pointer(record, 16));
  };
  const auto base = reinterpret_cast<std::uintptr_t>(pinned);
  EXPECT_TRUE(attach(0, base, 8192).has_value());
  EXPECT_EQ(attach(0, base, 4096).error().code, EBUSY);
  // base + 4096 + 4097 ends at base + 8193, one byte past the 8192 pinned bytes.
  EXPECT_EQ(attach(1, base + 4096, 4097).error().code, EFAULT);
  std::vector<std::uint8_t> heap(64);
  EXPECT_EQ(attach(2, reinterpret_cast<std::uintptr_t>(heap.data()), 64).error().code, EFAULT);
  EXPECT_TRUE(recorded(device, "host buffer 0 attached while still attached"));
  // Recorded by the first, successful attach, since no host transfer set-up came before it.
  EXPECT_TRUE(recorded(device, "host buffer 0 attached before the host transfer set-up"));

  // Whatever the host still holds stays in the ledger.
  const Ledger ledger = device.ledger();
  // Failed attaches leave no entry. Only the descriptor, buffer 0 and the 8192-byte pinned mapping
  // remain.
  EXPECT_EQ(ledger.descriptors, std::vector<int>{fd});
  EXPECT_EQ(ledger.attached_buffers, std::vector<std::uint32_t>{0});
  EXPECT_EQ(ledger.pinned_lengths, std::vector<std::uint64_t>{8192});
  // This ioctl, the unmap and the close together must release every ledger entry.
  EXPECT_TRUE(device.ioctl(fd, 0xC008ED0C, driver::IoctlArg::of_value(0)).has_value());
  device.unmap_pinned(pinned, 8192);
  device.close(fd);
  EXPECT_TRUE(device.ledger().empty());
}

TEST(SimulatedDevice, EchoExecutorChecksTheCallsAgainstTheBindings) {
  package::Application app = echo_application({.input_bytes = 5000});
  app.host_exchange.calls.back().inputs.pop_back();  // the second chunk of "pixels" is missing
  Rig rig(app);
  driver::Device device = rig.open();
  // The mismatch is caught while loading, so the load itself fails.
  EXPECT_FALSE(driver::Loader::create(device, bootloader_elf()).value().load(app, 23).has_value());
  EXPECT_TRUE(recorded(rig.device, "\"graph\" input slices differ from the input bindings' chunks"));
}

TEST(SimulatedDevice, ItsConfigurationImageIsBuilt) {
  std::ifstream in(IPU_SIM_DEVICE_CONFIG, std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(file, simulated_configuration_image());
  // A missing file reads as an empty vector. This stops the test before slicing 8 bytes out of a
  // short file.
  ASSERT_GE(file.size(), 12u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("IPUCFG1\0", 8));
}

}  // namespace
}  // namespace ipu::sim
