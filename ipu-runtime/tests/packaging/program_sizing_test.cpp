// Link roots, preliminary links, the host transfer tile check and the
// executable sizes of a packaging attempt.
#include "ipu/runtime/packaging/program_sizing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/testing/events.hpp"

namespace ipu::runtime::packaging {
namespace {

using namespace ipu::runtime::testing;
using Names = std::vector<std::string>;

// Builds a program for tile with one compute step per name in kernels, each reading one input at
// 0x60000; repeated names give repeated steps, and an empty list gives no compute steps.
compiler::LoweredTileProgram calling(std::uint16_t tile, const Names& kernels) {
  compiler::LoweredTileProgram p;
  p.tile = tile;
  for (const std::string& k : kernels) {
    auto command = std::make_unique<compiler::LoweredComputeCommand>();
    command->key.kernel = k;
    command->input_addresses = {0x60000};
    command->inputs = {1};
    p.steps.emplace_back(compiler::ComputeStep{std::move(command)});
  }
  return p;
}

// Roots are grouped by content, not by tile: tiles 0 and 1 name the same kernels in a different
// order and with a repeat, so both map to list 0; lists are numbered in order of first use. Each
// kernel root gains the quarn_ prefix and every list is sorted.
TEST(LinkRoots, EqualKernelSetsShareOneListAndOneLink) {
  std::vector<compiler::LoweredTileProgram> programs;
  programs.push_back(calling(0, {"k_add", "k_scale"}));
  programs.push_back(calling(1, {"k_scale", "k_add", "k_scale"}));
  programs.push_back(calling(2, {"k_copy"}));
  programs.push_back(calling(3, {}));
  programs.push_back(calling(4, {}));
  std::vector<TileExchangePlans> exchanges(programs.size());
  // Tiles 3 and 4 both lack compute steps; this one exchange run alone gives tile 4 the extra
  // quarn_static_exchange_compute_run root and so its own list.
  exchanges[4].runs.emplace_back();  // a compact run

  const LinkRoots roots = link_roots_for_all(programs, exchanges, false, false);
  const Names base{"quarn_static_complete", "quarn_static_host_run", "quarn_static_repeat_call",
                   "quarn_static_worker_barrier"};
  ASSERT_EQ(roots.lists.size(), 4u);
  EXPECT_EQ(roots.of_tile, (std::vector<std::size_t>{0, 0, 1, 2, 3}));
  EXPECT_EQ(roots.lists[0], (Names{"quarn_k_add", "quarn_k_scale", "quarn_static_complete", "quarn_static_host_run",
                                   "quarn_static_repeat_call", "quarn_static_worker_barrier"}));
  EXPECT_EQ(roots.lists[2], base);  // no compute steps: the base roots only
  EXPECT_EQ(roots.lists[3], (Names{"quarn_static_complete", "quarn_static_exchange_compute_run",
                                   "quarn_static_host_run", "quarn_static_repeat_call",
                                   "quarn_static_worker_barrier"}));

  const elf::LinkInputs inputs = elf::LinkInputs::parse(test_objects()).value();
  // One image per list rather than per tile, so four images; each keeps only the symbols its roots
  // reach, which is why list 0 lacks quarn_k_copy and list 2 lacks the exchange routine.
  const std::vector<elf::LinkedImage> images = link_preliminary_images(inputs, roots).value();
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].entry, kEntryStubAddress);
  EXPECT_EQ(images[0].base, kEntryStubAddress);
  EXPECT_TRUE(images[0].symbols.contains("quarn_k_add"));
  EXPECT_FALSE(images[0].symbols.contains("quarn_k_copy"));
  EXPECT_FALSE(images[2].symbols.contains("quarn_k_add"));
  EXPECT_FALSE(images[2].symbols.contains("quarn_static_exchange_compute_run"));

  // A root the objects lack fails the link with the linker's error.
  LinkRoots missing;
  missing.lists = {{"quarn_k_missing"}};
  missing.of_tile = {0};
  EXPECT_EQ(link_preliminary_images(inputs, missing).error().to_string(),
            "link error: missing retained symbol quarn_k_missing");
}

// Each of the four flag combinations is checked on a tile with a compute step and one without: the
// two sampling routines appear only when profiled is set, the patch routine only when templates
// is, and every list stays sorted.
TEST(LinkRoots, ProfilesAndTemplatesAddTheirRoutinesToEveryTile) {
  std::vector<compiler::LoweredTileProgram> programs;
  programs.push_back(calling(0, {"k_add"}));
  programs.push_back(calling(1, {}));
  const std::vector<TileExchangePlans> exchanges(programs.size());
  for (const bool profiled : {false, true}) {
    for (const bool templates : {false, true}) {
      const LinkRoots roots = link_roots_for_all(programs, exchanges, profiled, templates);
      for (std::size_t t = 0; t < programs.size(); ++t) {
        const Names& list = roots.lists[roots.of_tile[t]];
        const auto has = [&](const char* name) { return std::find(list.begin(), list.end(), name) != list.end(); };
        EXPECT_EQ(has("quarn_static_sample_cycle"), profiled);
        EXPECT_EQ(has("quarn_static_sample_cycle_next"), profiled);
        EXPECT_EQ(has("quarn_static_template_patch"), templates);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      }
    }
  }
}

// 0xFFF is the largest tile number that fits in twelve bits and passes; 0x1000 needs a thirteenth
// bit, so the check fails with an ExchangeError even with debug logging off.
TEST(HostTransferTiles, HostPacketsNameTwelveBitTilesEvenWithEventsOff) {
  const log::testing::EventCapture info_only("info");  // debug events off, whatever ran before
  HostTransfer transfer{std::nullopt, 0x60000, 4096, 64, 0xFFF, HostTransferDirection::ToTile};
  EXPECT_TRUE(check_host_transfer_tiles(std::vector<HostTransfer>{transfer, transfer}).has_value());
  std::vector<HostTransfer> transfers{transfer, transfer};
  transfers[1].tile = 0x1000;
  const auto failed = check_host_transfer_tiles(transfers);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get<exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(failed.error().to_string(), "host exchange address or length is not encodable");
}

// With debug events on, the transfers are reported only once every one of
// them passed the check.
TEST(HostTransferTiles, AFailedCheckReportsNoTransfer) {
  struct Case {
    std::uint16_t second_tile;
    bool passes;
    std::size_t reported;
  };
  // Tile 0xFFF passes and both transfers are reported; tile 0x1000 fails, and the first transfer,
  // though valid, is not reported either.
  for (const Case& c : {Case{0xFFF, true, 2}, Case{0x1000, false, 0}}) {
    // Formatted rather than concatenated: GCC 12 inlines the concatenation
    // into a false -Warray-bounds when this file shares a unity batch.
    const log::testing::EventCapture events(fmt::format("{}=debug", kLogTarget), log::Format::Json);
    const HostTransfer transfer{std::nullopt, 0x60000, 4096, 64, 0x10, HostTransferDirection::ToTile};
    std::vector<HostTransfer> transfers{transfer, transfer};
    transfers[1].tile = c.second_tile;
    EXPECT_EQ(check_host_transfer_tiles(transfers).has_value(), c.passes) << c.second_tile;
    EXPECT_EQ(events.with_message("planned static host transfer").size(), c.reported) << c.second_tile;
  }
}

// Each host program range is added after rounding the running size up to a multiple of eight; with
// no ranges nothing is added and 10 stays 10.
TEST(ExecutableSize, ProgramThenEachHostProgramAtTheNextMultipleOfEight) {
  TileHostPlans host;
  EXPECT_EQ(executable_size(10, host).value(), 10u);  // nothing to add: not rounded
  host.program_ranges = {{0x100, 0x10C}, {0x110, 0x118}};
  EXPECT_EQ(executable_size(10, host).value(), 40u);  // 16 + 12 -> 32 + 8
  host.program_ranges = {{0x120, 0x100}};
  EXPECT_EQ(executable_size(10, host).value(), 16u);  // an inverted range adds nothing but alignment
  host.program_ranges = {{0, 0x20}};
  // 0xFFFFFFE8 is already a multiple of eight, so adding the 0x20-byte range passes 2^32;
  // 0xFFFFFFFA fails earlier, since rounding it up alone reaches 2^32.
  EXPECT_EQ(executable_size(0xFFFFFFE8, host).error().to_string(), "generated program and host plan size overflow");
  EXPECT_EQ(executable_size(0xFFFFFFFA, host).error().to_string(), "generated program and host plan size overflow");
}

// A tile number equal to kC600Tiles (1472 in the message) is out of range for the c600 topology,
// so measurement fails with that number in the message.
TEST(ProgramSize, MeasuredProgramsNeedATileOfTheTopology) {
  const compiler::LoweredTileProgram program = calling(kC600Tiles, {"k_add"});
  const TileExchangePlans exchanges;
  const TileHostPlans host;
  const HostPhases phases;
  const TileEmission emission{program, exchanges, host, phases, nullptr, 1};
  const auto size = measure_program_size(emission, c600());
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().to_string(), "logical tile 1472 is out of range");

  // Inside the topology: the program measured with every symbol at 0x4C010
  // is as long as the one emitted with real addresses.
  const compiler::LoweredTileProgram inside = calling(4, {"k_add"});
  const TileEmission tile{inside, exchanges, host, phases, nullptr, 1};
  const std::uint32_t measured = measure_program_size(tile, c600()).value();
  // Real addresses for the kernel and the four base static routines; emitting at 0x64000 with them
  // must give as many bytes as the placeholder measurement, so placeholder and real addresses
  // yield programs of equal length.
  const static_codegen::SymbolMap linked{{"quarn_k_add", 0x61234}, {"quarn_static_complete", 0x60000},
                                         {"quarn_static_repeat_call", 0x60010}, {"quarn_static_host_run", 0x60020},
                                         {"quarn_static_worker_barrier", 0x60030}};
  EXPECT_EQ(program_bytes(emit_tile_program(tile, linked, 0x64000).value()).value(), measured);
}

}  // namespace
}  // namespace ipu::runtime::packaging
