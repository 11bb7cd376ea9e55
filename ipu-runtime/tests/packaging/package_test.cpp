// Whole packagings of small 1472-tile graphs with test kernel objects: what
// the application holds (entry stubs, plan words, programs and their calls,
// patched runtime words, bindings, host calls), that no segment overlaps a
// tensor, that builds are byte-identical, the relocation retry, and the
// checks of the entry points.
#include "ipu/runtime/packaging/package.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/package/file.hpp"
#include "ipu/support/testing/events.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::ExchangeTransfer;

constexpr std::uint32_t kImmediateMask = 0xFFFFF;

// The end-to-end graph: tile 0 sends its resident 256-byte tensor 1 to tile
// 5 (landing in the exchange window, where tile 5's copy lives), then tile 0 runs k_scale and tile
// 5 k_add, each on tensor 1. Tile 5 also takes a per-invocation input above
// the exchange window (so it is staged) and returns tensor 4.
ExecutableGraph end_to_end_graph() {
  ExecutableGraph g = c600_graph();
  ExchangePhase exchange;
  exchange.transfers.push_back(ExchangeTransfer{0x51000, 1, 256, 0, 5});
  g.schedule.phases.emplace_back(std::move(exchange));
  g.schedule.phases.push_back(ComputePhase{{kernel_call(0, "k_scale", {1}, 3, {2}), kernel_call(5, "k_add", {1}, 4)}, 1});
  g.schedule.allocations = {resident(1, 0, 0x60000, 256), resident(1, 5, 0x51000, 256), resident(2, 5, 0x60400, 64),
                            resident(3, 0, 0x60100, 256), resident(4, 5, 0x60200, 256)};
  g.resident_bindings.push_back(binding_at("weights", 0, 0x60000, 256));
  g.input_bindings.push_back(binding_at("pixels", 5, 0x60400, 64));
  g.output_bindings.push_back(binding_at("result", 5, 0x60200, 256));
  return g;
}

const package::Application& end_to_end_application() {
  static const package::Application app = [] {
    const ExecutableGraph g = end_to_end_graph();
    auto packaged = package_graph_repeated(g, test_objects(), 2);
    EXPECT_TRUE(packaged.has_value()) << packaged.error().to_string();
    return packaged ? std::move(packaged).value() : package::Application();
  }();
  return app;
}

// The words of the tile's program from its base.
std::vector<std::uint32_t> program_words(const package::Application& app, std::uint32_t physical_tile,
                                         std::uint32_t base) {
  for (const package::TileSegment& s : tile_of(app, physical_tile).segments) {
    if (s.address != base || s.flags != package::segment_flags::kCode) continue;
    const auto& bytes = app.blobs[s.blob_index].bytes;
    std::vector<std::uint32_t> words(s.loaded_bytes / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint8_t* p = bytes.data() + s.blob_offset + 4 * i;
      words[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
    return words;
  }
  ADD_FAILURE() << "no code segment at the program base " << base;
  return {};
}

// The target of the kernel call (link register 10) that follows the setzi
// words loading the output and the inputs and arguments, in this order.
std::optional<std::uint32_t> kernel_call_target(std::span<const std::uint32_t> program,
                                                std::span<const std::uint32_t> operands) {
  for (std::size_t i = 0; i + operands.size() < program.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < operands.size() && match; ++k) {
      match = program[i + k] == (0x19000000u | (2u + k) << 20 | operands[k]);
    }
    const std::uint32_t call = program[i + operands.size()];
    if (match && (call & 0xFFF00000) == 0x18A00000) return (call & 0x7FFFF) << 2;
  }
  return std::nullopt;
}

TEST(PackageEndToEnd, TileImagesHoldStubPlansProgramsAndTheirRuntimeWords) {
  const package::Application& app = end_to_end_application();
  ASSERT_TRUE(app.validate().has_value());
  ASSERT_EQ(app.tiles.size(), kC600Tiles);
  EXPECT_TRUE(std::is_sorted(app.tiles.begin(), app.tiles.end(),
                             [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; }));
  EXPECT_EQ(app.tiles.back().physical_tile, kC600Tiles - 1u);

  const auto lowered = compiler::lower_tile_programs(end_to_end_graph().schedule, c600()).value();
  for (const std::uint16_t logical : {std::uint16_t{0}, std::uint16_t{5}, std::uint16_t{1000}}) {
    SCOPED_TRACE(::testing::Message() << "logical tile " << logical);
    const std::uint32_t p = physical(logical);
    const package::TileImage& tile = tile_of(app, p);
    EXPECT_EQ(tile.entry_address, 0x4C010u);
    EXPECT_EQ(tile.aux_word, 0u);

    // The entry stub jumps to the image entry, where the data words are.
    const std::uint32_t stub = image_word(app, p, 0x4C010);
    EXPECT_EQ(stub & 0xFFF00000, 0x19000000u);
    EXPECT_EQ(image_word(app, p, 0x4C014), 0x43000000u);
    const std::uint32_t entry = stub & kImmediateMask;
    std::vector<std::uint32_t> words;
    for (std::uint32_t k = 0; k < kRuntimeWords.size(); ++k) {
      const std::uint32_t w = image_word(app, p, entry + 4 * k);
      EXPECT_EQ(w & 0xFFF00000, 0x19000000u | (k + 1) << 20) << kRuntimeWords[k];
      words.push_back(w & kImmediateMask);
    }
    const std::uint32_t program_base = words[0];
    EXPECT_EQ(words[1], logical * 8u);
    EXPECT_EQ(words[2], tile.completion_address + 0xE0);
    EXPECT_EQ(words[3], p * 8 + 8);
    EXPECT_EQ(words[4], 0x50180u);  // the staging buffer of the input, first candidate
    EXPECT_EQ(words[5], tile.completion_address);
    EXPECT_EQ(words[6], 0u);  // not profiled: the sampling bases stay as linked
    EXPECT_EQ(words[7], 0u);

    // The plan region starts with the tile's exchange program.
    const auto& step = std::get<compiler::ExchangeStep>(lowered[logical].steps[0]);
    std::vector<std::uint32_t> plan(step.words->begin(), step.words->end());
    plan.erase(std::find(plan.begin(), plan.end(), 0x43A00000u) + 1, plan.end());
    for (std::size_t k = 0; k < plan.size(); ++k) EXPECT_EQ(image_word(app, p, 0x58000 + 4 * k), plan[k]) << k;

    // The final program calls the linked kernel with the tensors' addresses.
    const std::vector<std::uint32_t> program = program_words(app, p, program_base);
    ASSERT_FALSE(program.empty());
    if (logical == 0) {
      const auto target = kernel_call_target(program, std::vector<std::uint32_t>{0x60100, 0x60000, 2});
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(image_word(app, p, *target), kernel_marker(0));
    } else if (logical == 5) {
      const auto target = kernel_call_target(program, std::vector<std::uint32_t>{0x60200, 0x51000});
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(image_word(app, p, *target), kernel_marker(1));
    }
  }
}

TEST(PackageEndToEnd, BindingsHostCallsAndTheCompletionWord) {
  const package::Application& app = end_to_end_application();
  ASSERT_EQ(app.outputs.size(), 2u);
  EXPECT_EQ(app.outputs[0].name, "result");
  const package::Binding& completion = app.outputs[1];
  EXPECT_EQ(completion.name, "runtime-completion");
  EXPECT_EQ(completion.element_type, "u32");
  EXPECT_EQ(completion.shape, std::vector<std::uint32_t>{1});
  ASSERT_EQ(completion.slices.size(), 1u);
  // No diagnostic binding: the first program's tile holds the word.
  EXPECT_EQ(completion.slices[0],
            (package::BindingSlice{0, 4, physical(0), tile_of(app, physical(0)).completion_address}));
  EXPECT_EQ(app.resident.size(), 1u);
  EXPECT_EQ(app.inputs.size(), 1u);
  EXPECT_EQ(app.entry_points, (std::vector<package::EntryPoint>{{"graph", 0, 1}}));

  const auto& calls = app.host_exchange.calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "initialize");
  EXPECT_EQ(calls[0].phases, 2u);
  EXPECT_EQ(calls[0].invocations, 1u);
  EXPECT_EQ(calls[1].name, "graph");
  EXPECT_EQ(calls[1].phases, 4u);
  EXPECT_EQ(calls[1].invocations, 2u);
}

// No segment of any tile overlaps an allocation of its tile.
void expect_segments_clear_of_tensors(const package::Application& app, const compiler::Schedule& schedule) {
  std::vector<std::uint16_t> logical_of(kC600Tiles);
  for (std::uint16_t t = 0; t < kC600Tiles; ++t) logical_of[physical(t)] = t;
  std::vector<std::vector<compiler::Allocation>> by_tile(kC600Tiles);
  for (const auto& a : schedule.allocations) by_tile[a.tile].push_back(a);
  for (const package::TileImage& tile : app.tiles) {
    for (const package::TileSegment& s : tile.segments) {
      for (const auto& a : by_tile[logical_of[tile.physical_tile]]) {
        const bool overlap = s.address < a.address + a.bytes && a.address < s.address + s.memory_size;
        EXPECT_FALSE(overlap && a.bytes > 0) << "segment at 0x" << std::hex << s.address << " over tensor "
                                             << std::dec << a.tensor << " on tile " << a.tile;
      }
    }
  }
}

TEST(PackageEndToEnd, NoSegmentOverlapsATensor) {
  expect_segments_clear_of_tensors(end_to_end_application(), end_to_end_graph().schedule);
}

std::vector<char> written(const package::Application& app, const std::string& name) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".vpkg");
  auto file = package::File::create(path.string());
  EXPECT_TRUE(file.has_value());
  if (!file) return {};
  const auto wrote = app.write(std::move(file).value());
  EXPECT_TRUE(wrote.has_value()) << (wrote ? "" : wrote.error().to_string());
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(path);
  return bytes;
}

TEST(PackageEndToEnd, TwoBuildsWriteIdenticalFiles) {
  const ExecutableGraph g = end_to_end_graph();
  auto second = package_graph_repeated(g, test_objects(), 2);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  const std::vector<char> a = written(end_to_end_application(), "first");
  const std::vector<char> b = written(*second, "second");
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

// A graph without exchange phases: tile 0 runs k_scale on tensor 1.
ExecutableGraph compute_only_graph() {
  ExecutableGraph g = c600_graph();
  g.schedule.phases.push_back(ComputePhase{{kernel_call(0, "k_scale", {1}, 2)}, 0});
  g.schedule.allocations = {resident(1, 0, 0x90000, 64), resident(2, 0, 0x90100, 64), resident(3, 9, 0x90000, 4)};
  return g;
}

TEST(PackageAssembly, DiagnosticsComeFirstAndNameTheCompletionTile) {
  ExecutableGraph g = compute_only_graph();
  g.diagnostic_bindings.push_back(package::Binding{"no slices", "u32", {0}, {}});
  g.diagnostic_bindings.push_back(binding_at("D", 9, 0x90000, 4));
  g.output_bindings.push_back(binding_at("O1", 0, 0x90000, 64));
  g.output_bindings.push_back(binding_at("O2", 0, 0x90100, 64));
  auto app = package_graph_repeated(g, test_objects(), 1);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();

  std::vector<std::string> names;
  for (const auto& b : app->outputs) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"no slices", "D", "O1", "O2", "runtime-completion"}));
  // The first diagnostic slice is on tile 9: its runtime state holds the word.
  EXPECT_EQ(app->outputs.back().slices[0],
            (package::BindingSlice{0, 4, physical(9), tile_of(*app, physical(9)).completion_address}));
  // Every tile carries its own completion address.
  EXPECT_NE(tile_of(*app, physical(9)).completion_address, 0u);

  // No exchange plans: no plan region segment anywhere.
  for (const package::TileImage& tile : app->tiles) {
    for (const package::TileSegment& s : tile.segments) {
      EXPECT_FALSE(s.address == 0x58000 && s.flags == package::segment_flags::kStatic) << tile.physical_tile;
    }
  }
  expect_segments_clear_of_tensors(*app, g.schedule);
}

TEST(PackageEntryPoints, ZeroInvocationsFailBeforeAnyOtherCheck) {
  ExecutableGraph broken;  // no tiles: the first check would fail too
  EXPECT_EQ(error_text(package_graph_repeated(broken, {}, 0)), "graph invocation count must be nonzero");
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 1}}}};
  EXPECT_EQ(error_text(package_graph_repeated_with_templates(broken, {}, regions, 0)),
            "graph invocation count must be nonzero");
  EXPECT_EQ(error_text(package_graph_repeated(broken, {}, 1)),
            "the direct C600 runtime requires a schedule for every discovered tile");
}

// A zero-byte allocation occupies nothing: the final link may place the
// image over its address. Tile 3 leaves only the granules [0x60000, 0x68000)
// to executables; its image (the larger) takes 0x60000, where the empty
// tensor 9 sits, and its program 0x64000.
TEST(PackageRangeCheck, AZeroByteTensorInsideTheImagePasses) {
  ExecutableGraph g = compute_only_graph();
  g.schedule.allocations.push_back(resident(7, 3, 0x58000, 0x8000));
  g.schedule.allocations.push_back(resident(8, 3, 0x68000, 0x18000));
  g.schedule.allocations.push_back(resident(9, 3, 0x60010, 0));
  auto app = package_graph_repeated(g, test_objects(), 1);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();
  const package::TileImage& tile = tile_of(*app, physical(3));
  EXPECT_TRUE(std::any_of(tile.segments.begin(), tile.segments.end(), [](const package::TileSegment& s) {
    return s.address == 0x60000 && s.memory_size > 0x10 && s.flags == package::segment_flags::kCode;
  }));
}

// ---------------------------------------------------------------------------
// The relocation retry. Without exchange phases every tile's executables are
// measured, ignoring tensors, in [0x58000, 0x60000): one granule for the
// image, one for the program.

constexpr std::uint16_t kCrowdedTile = 7;

// Tile 7's executable memory is taken by `taking`; an input lies inside the
// first of them.
ExecutableGraph crowded_graph(std::vector<compiler::Allocation> taking) {
  ExecutableGraph g = compute_only_graph();
  for (auto& a : taking) g.schedule.allocations.push_back(a);
  g.input_bindings.push_back(binding_at("in", kCrowdedTile, taking.front().address + 0x100, 64));
  return g;
}

std::string measurement_error(const ExecutableGraph& g) {
  return error_text(package_graph_impl_attempt(g, test_objects(), {}, std::nullopt, {}, 1, false));
}

TEST(PackageRetry, MovesTheTransientTensorsInTheWayAndTheirInputs) {
  log::testing::EventCapture events("info", log::Format::Json);
  const ExecutableGraph g = crowded_graph({transient(20, kCrowdedTile, 0x58000, 0x28000, 0, 1)});
  const std::string first = measurement_error(g);
  EXPECT_NE(first.find("1 allocation records touch complete executable elements on tile 7; first 24: tensor 20 Home "
                       "0x58000..0x80000 live 0..1"),
            std::string::npos)
      << first;

  auto app = package_graph_repeated(g, test_objects(), 1);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();
  const auto moved = events.with_message("relocated transient tensors for measured executable images");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["fields"]["moved"], 1);
  // The input binding follows its tensor to the lowest place in high memory;
  // the caller's graph is unchanged.
  EXPECT_EQ(app->inputs[0].slices[0].tile_address, 0x88100u);
  EXPECT_EQ(g.input_bindings[0].slices[0].tile_address, 0x58100u);
  EXPECT_EQ(g.schedule.allocations.back().address, 0x58000u);
  ExecutableGraph moved_graph = g.clone();
  moved_graph.schedule.allocations.back().address = 0x88000;
  expect_segments_clear_of_tensors(*app, moved_graph.schedule);
}

// Given programs hold the tensors' old addresses: the retry lowers the
// relocated copy instead of reusing them.
TEST(PackageRetry, LowersTheRelocatedCopyInsteadOfGivenPrograms) {
  ExecutableGraph g = crowded_graph({transient(20, kCrowdedTile, 0x58000, 0x28000, 0, 1)});
  g.schedule.phases[0].compute()->commands.push_back(kernel_call(kCrowdedTile, "k_copy", {20}, 21));
  g.schedule.allocations.push_back(resident(21, kCrowdedTile, 0xC0000, 64));
  auto given = compiler::lower_tile_programs(g.schedule, c600());
  ASSERT_TRUE(given.has_value()) << given.error().to_string();
  auto app = package_graph_impl_attempt(g, test_objects(), {}, std::move(given).value(), {}, 1, true);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();

  const std::uint32_t p = physical(kCrowdedTile);
  const std::uint32_t entry = image_word(*app, p, 0x4C010) & kImmediateMask;
  const std::uint32_t base = image_word(*app, p, entry) & kImmediateMask;
  const std::vector<std::uint32_t> program = program_words(*app, p, base);
  const auto target = kernel_call_target(program, std::vector<std::uint32_t>{0xC0000, 0x88000});
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(image_word(*app, p, *target), kernel_marker(2));
}

// The retry packages a copy of the graph that shares the caller's phases:
// its package is, byte for byte, the package of the graph relocated by
// hand, with every kind of binding, an initial buffer, and commands that
// read the moved tensor in two phases.
TEST(PackageRetry, PackagesExactlyTheRelocatedGraph) {
  ExecutableGraph g = crowded_graph({transient(20, kCrowdedTile, 0x58000, 0x28000, 0, 2)});
  g.schedule.phases[0].compute()->commands.push_back(kernel_call(kCrowdedTile, "k_copy", {20}, 21));
  g.schedule.phases.push_back(ComputePhase{{kernel_call(kCrowdedTile, "k_add", {20, 21}, 22)}, 1});
  g.schedule.allocations.push_back(resident(21, kCrowdedTile, 0xC0000, 64));
  g.schedule.allocations.push_back(resident(22, kCrowdedTile, 0xC0100, 64));
  g.initial_buffers.push_back({{0x12345678, 0x9ABCDEF0}, 0x90000, 9});
  g.diagnostic_bindings.push_back(binding_at("D", 9, 0x90000, 4));
  g.resident_bindings.push_back(binding_at("R", 0, 0x90000, 64));
  g.output_bindings.push_back(binding_at("O", kCrowdedTile, 0xC0100, 64));

  log::testing::EventCapture events("info", log::Format::Json);
  auto retried = package_graph_repeated(g, test_objects(), 1);
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  ASSERT_EQ(events.with_message("relocated transient tensors for measured executable images").size(), 1u);

  ExecutableGraph moved = g.clone();
  for (compiler::Allocation& a : moved.schedule.allocations) {
    if (a.tensor == 20) a.address = 0x88000;
  }
  moved.input_bindings[0].slices[0].tile_address = 0x88100;
  auto direct = package_graph_impl_attempt(moved, test_objects(), {}, std::nullopt, {}, 1, false);
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_EQ(package::hex_digest(package::build_digest(*retried)), package::hex_digest(package::build_digest(*direct)));
}

TEST(PackageRetry, FailuresKeepTheirOwnMeasurement) {
  // Nothing can move out of the way of a permanent tensor: the first
  // measurement failure is the result.
  const ExecutableGraph stuck = crowded_graph({resident(20, kCrowdedTile, 0x58000, 0x28000)});
  const std::string stuck_error = measurement_error(stuck);
  EXPECT_NE(stuck_error.find("allocation records touch complete executable elements on tile 7"), std::string::npos);
  EXPECT_EQ(error_text(package_graph_repeated(stuck, test_objects(), 1)), stuck_error);

  // The transient tensor moves, but the permanent ones leave a single
  // granule: the second attempt reports its own failure (two tensors in the
  // way, not three).
  const ExecutableGraph tight = crowded_graph({transient(20, kCrowdedTile, 0x58000, 0x4000, 0, 1),
                                               resident(21, kCrowdedTile, 0x5C000, 0x10),
                                               resident(22, kCrowdedTile, 0x60000, 0x20000)});
  const std::string tight_error = measurement_error(tight);
  EXPECT_NE(tight_error.find("; 3 allocation records touch"), std::string::npos) << tight_error;
  const std::string nested = error_text(package_graph_repeated(tight, test_objects(), 1));
  EXPECT_NE(nested.find("; 2 allocation records touch complete executable elements on tile 7; first 24: tensor 21"),
            std::string::npos)
      << nested;
}

// The exchange plans are sized after the tensors are placed. Tile 1 sends
// its 256-byte tensor 1 to tile 5; its plans take [0x58000, 0x58014), and
// tensor 50 lies at [0x58000, 0x58040). A transient tensor there moves out
// and packaging succeeds; one the retry cannot move stops packaging at the
// final check of the static runtime.
TEST(PackageRetry, ATensorInAPlanRegionMovesOrStopsTheFinalCheck) {
  const auto graph_with = [](compiler::Allocation in_plans) {
    ExecutableGraph g = c600_graph();
    ExchangePhase exchange;
    exchange.transfers.push_back(ExchangeTransfer{0x51000, 1, 256, 1, 5});
    g.schedule.phases.emplace_back(std::move(exchange));
    g.schedule.allocations = {resident(1, 1, 0x60000, 256), resident(1, 5, 0x51000, 256), in_plans};
    return g;
  };

  const ExecutableGraph moving = graph_with(transient(50, 1, 0x58000, 0x40, 0, 1));
  EXPECT_EQ(measurement_error(moving),
            "exchange plans 0x58000..0x58014 on tile 1 overlap tensor 50 Home 0x58000..0x58040 live 0..1");
  log::testing::EventCapture events("info", log::Format::Json);
  auto app = package_graph_repeated(moving, test_objects(), 1);
  ASSERT_TRUE(app.has_value()) << app.error().to_string();
  ASSERT_EQ(events.with_message("relocated transient tensors for measured executable images").size(), 1u);
  ExecutableGraph moved = moving.clone();
  moved.schedule.allocations.back().address = 0x88000;
  expect_segments_clear_of_tensors(*app, moved.schedule);

  const ExecutableGraph live_to_the_end = graph_with(resident(50, 1, 0x58000, 0x40));
  EXPECT_EQ(error_text(package_graph_repeated(live_to_the_end, test_objects(), 1)),
            "static runtime 0x58000..0x58014 overlaps tensor 50 on tile 1 at 0x58000..0x58040");
}

}  // namespace
}  // namespace ipu::runtime
