// Host phases of a packaged application: the marks the host session writes
// are checked (fence before handing over a chunk, GS1 only at start-up,
// pages attached before the rendezvous), and a tile whose phase program or
// exchange request is broken stops the run naming the phase and the tile.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_fixture.hpp"
#include "ipu/runtime/packaging/package.hpp"
#include "packaged_run_fixture.hpp"

namespace ipu::sim {
namespace {

using runtime::testing::tiny_encoder;
using testing::TestDevice;

const package::Application& tiny_application() {
  static const package::Application app = [] {
    const auto& encoder = tiny_encoder();
    auto packaged = runtime::package_graph_repeated(encoder.graph, encoder.objects, 1);
    EXPECT_TRUE(packaged) << packaged.error().to_string();
    return packaged ? std::move(*packaged) : package::Application{};
  }();
  return app;
}

// The application's tile images in the device's memory, as the loader
// leaves them.
void load(TestDevice& device, const package::Application& app) {
  for (const package::TileImage& tile : app.tiles) {
    std::uint32_t lowest = 0xFFFFFFFF;
    for (const auto& segment : tile.segments) lowest = std::min(lowest, segment.address);
    const std::vector<std::uint8_t> image = app.tile_image(tile.physical_tile).value();
    ASSERT_TRUE(device.memory().write(tile.physical_tile, lowest, image));
    device.loaded.insert(tile.physical_tile);
  }
}

struct Marks {
  const char* what;
  std::vector<MarkWrite> marks;  // after the final mark and the session's GS1
  bool pages = true;
  std::string expected;  // empty: every mark is acknowledged
};

std::vector<MarkWrite> then(std::vector<MarkWrite> marks, const MarkWrite& last) {
  marks.push_back(last);
  return marks;
}

TEST(HostPhaseTest, TheHostsMarksAreChecked) {
  const package::Application& app = tiny_application();
  ASSERT_FALSE(app.tiles.empty());
  const MarkWrite gs2{HspRegister::Gs2, 1, true, 0};
  const MarkWrite unfenced{HspRegister::Gs2, 1, false, 0};
  // The rendezvous and both handshakes of every transfer before the first
  // output: the resident chunks, then the graph's inputs.
  std::size_t inputs = 0;
  for (const package::HostCall& call : app.host_exchange.calls) inputs += call.inputs.size();
  ASSERT_FALSE(app.host_exchange.calls.back().outputs.empty());
  const std::vector<MarkWrite> to_output(1 + 2 * inputs, gs2);
  const Marks cases[] = {
      {"a chunk handed over without a fence", {gs2, unfenced}, true,
       "no fence before the GS2 write that hands over host phase 0"},
      // The host reads the output page after the second handshake; the
      // first hands the page to the tiles, so it needs the fence too.
      {"an output phase without a fence", then(to_output, unfenced), true,
       fmt::format("no fence before the GS2 write that hands over host phase {}", inputs)},
      {"an output phase with its fence", then(to_output, gs2), true, ""},
      {"GS1 once the application runs", {gs2, MarkWrite{HspRegister::Gs1, 1, true, 0}}, true,
       "GS1 mark 1 while the application runs"},
      {"the rendezvous before the pages are attached", {gs2}, false, "GS2 before host page 0 is attached"},
  };
  for (const Marks& c : cases) {
    SCOPED_TRACE(c.what);
    TestDevice device;
    load(device, app);
    if (!c.pages) device.pages_.clear();
    ProgramExecutor executor(app);
    executor.on_execute(device);
    EXPECT_EQ(executor.on_mark(device, MarkWrite{HspRegister::Gs1, 23, true, 1}), Reply::Acknowledge);
    EXPECT_EQ(executor.on_mark(device, MarkWrite{HspRegister::Gs1, 1, true, 2}), Reply::Acknowledge);
    Reply last = Reply::Acknowledge;
    for (const MarkWrite& mark : c.marks) last = executor.on_mark(device, mark);
    if (c.expected.empty()) {
      EXPECT_EQ(last, Reply::Acknowledge);
      EXPECT_TRUE(device.violations.empty()) << device.violations.front();
      continue;
    }
    EXPECT_EQ(last, Reply::Hold);
    ASSERT_FALSE(device.violations.empty());
    EXPECT_EQ(device.violations.front(), c.expected);
  }
}

// Runs the executor, first letting a test change the loaded memory.
class Corrupting final : public TileExecutor {
 public:
  Corrupting(std::unique_ptr<TileExecutor> inner, std::function<void(SparseTileMemory&)> corrupt)
      : inner_(std::move(inner)), corrupt_(std::move(corrupt)) {}
  void on_execute(DeviceAccess& device) override {
    corrupt_(device.memory());
    inner_->on_execute(device);
  }
  Reply on_mark(DeviceAccess& device, const MarkWrite& write) override { return inner_->on_mark(device, write); }

 private:
  std::unique_ptr<TileExecutor> inner_;
  std::function<void(SparseTileMemory&)> corrupt_;
};

// The address of the first occurrence of `words` in the tile's executable
// memory, or 0.
bool words_at(const SparseTileMemory& memory, std::uint32_t tile, std::uint32_t address,
              std::span<const std::uint32_t> words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (memory.read_u32(tile, address + 4 * static_cast<std::uint32_t>(i)) != words[i]) return false;
  return true;
}

std::uint32_t find_words(const SparseTileMemory& memory, std::uint32_t tile, std::span<const std::uint32_t> words) {
  for (std::uint32_t a = SparseTileMemory::kBase; a < 0x80000; a += 4)
    if (words_at(memory, tile, a, words)) return a;
  return 0;
}

// The resident chunks' tiles in host phase order.
std::vector<std::uint32_t> resident_chunk_tiles(const package::Application& app) {
  std::vector<std::uint32_t> tiles;
  for (const package::Binding& binding : app.resident)
    for (const package::BindingSlice& slice : binding.slices)
      for (std::uint64_t done = 0; done < slice.length; done += 4096) tiles.push_back(slice.tile);
  return tiles;
}

TEST(HostPhaseTest, ABrokenPhaseProgramOrRequestStopsTheRunNamingPhaseAndTile) {
  const package::Application& app = tiny_application();
  const std::vector<std::uint32_t> chunks = resident_chunk_tiles(app);
  // The first owner whose column's first tile requests its chunks.
  const auto owned = std::find_if(chunks.begin(), chunks.end(), [](std::uint32_t t) { return (t & 0x3D) != t; });
  ASSERT_NE(owned, chunks.end());
  const std::uint32_t owner = *owned, requester = owner & 0x3D;
  const auto owner_phase = static_cast<std::size_t>(owned - chunks.begin());
  const auto requested = std::find_if(chunks.begin(), chunks.end(),
                                      [&](std::uint32_t t) { return t != requester && (t & 0x3D) == requester; });
  const auto requested_phase = static_cast<std::size_t>(requested - chunks.begin());
  const std::uint32_t target_ops[] = {0x19800600u | requester, 0x438080A0u, 0x41800007u};
  const std::uint32_t request_ops[] = {0x19800600u | requester, 0x438080A0u, 0x4180000Fu, 0x78200003u + 2 * 0x50000u};

  std::uint32_t broken_at = 0;
  struct Case {
    const char* what;
    std::function<void(SparseTileMemory&)> corrupt;
    std::function<std::string()> expected;
  };
  const Case cases[] = {
      {"the owner's program holds a word no host phase has",
       [&](SparseTileMemory& m) {
         broken_at = find_words(m, owner, target_ops) + 8;
         m.write_u32(owner, broken_at, 0x41800009);
       },
       [&] {
         return fmt::format("host phase {}: tile {}: word 0x41800009 at 0x{:x} is not a host phase word", owner_phase,
                            owner, broken_at);
       }},
      {"the requester sends no request",
       [&](SparseTileMemory& m) {
         // Every request it sends reads two zero words instead of its mask.
         for (std::uint32_t a = SparseTileMemory::kBase; a < 0x80000; a += 4) {
           if (words_at(m, requester, a, request_ops)) m.write_u32(requester, a + 12, 0x78200003u + 2 * 0x50100u);
         }
       },
       [&] {
         return fmt::format("host phase {}: tile {}: sends packets without an exchange request of tile {}",
                            requested_phase, *requested, requester);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto executor = std::make_unique<Corrupting>(std::make_unique<ProgramExecutor>(app), c.corrupt);
    SimulatedDevice device(std::move(executor));
    std::optional<Result<std::vector<std::uint8_t>, DynError>> result;
    std::thread thread([&] {
      result.emplace(runtime::run_host_with_ports(device, app, bootloader_elf(), simulated_configuration_image(),
                                                  "sim:test", testing::packed_input(tiny_encoder(), 1), {}));
    });
    thread.join();
    EXPECT_FALSE(result->has_value());
    ASSERT_FALSE(device.violations().empty());
    EXPECT_EQ(device.violations().front(), c.expected());
  }
}

}  // namespace
}  // namespace ipu::sim
