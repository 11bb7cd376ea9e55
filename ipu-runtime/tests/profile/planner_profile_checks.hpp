// What must hold of the memory profile and of every profiled-packaging mode
// on a planner-built graph, whatever its size.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipu/runtime/profile/memory_profile.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "planner_graph.hpp"

namespace ipu::runtime::test {

// The phases cut into an input region and one region per layer.
inline std::vector<ProfileRegion> layer_regions(const PlannerGraph& built) {
  // The input region runs from phase 0 up to the first layer's start, so built.layers must hold at
  // least one layer, since front() is undefined on an empty vector.
  std::vector<ProfileRegion> regions{{"input", 0, built.layers.front().start}};
  for (std::size_t i = 0; i < built.layers.size(); ++i) {
    // Each layer region reuses the layer's own start and end. The regions-only mode accepts them
    // only when the layers are contiguous and the last one ends at the final phase, because that
    // mode rejects regions that do not exactly partition the phases.
    regions.push_back({"layer_" + std::to_string(i), built.layers[i].start, built.layers[i].end});
  }
  return regions;
}

// Compares the allocator's memory profile with a count worked out independently from the schedule.
// Each tile must hold one region per allocation on it, plus one region per staged transfer
// arriving at it.
inline void check_memory_profile(const ExecutableGraph& graph) {
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value()) << profile.error().debug();
  ASSERT_EQ(profile->tiles.size(), graph.schedule.tiles);

  std::vector<std::size_t> expected(graph.schedule.tiles, 0);
  // One region is expected per allocation, counted on the allocation's own tile.
  for (const compiler::Allocation& a : graph.schedule.allocations) ++expected[a.tile];
  for (const compiler::Phase& p : graph.schedule.phases) {
    if (const auto* e = p.exchange()) {
      // Only transfers whose staging field is set add a region, and they add it on the destination
      // tile, not the source.
      for (const auto& t : e->transfers) expected[t.destination] += t.staging ? 1 : 0;
    }
  }
  std::size_t accumulators = 0;
  std::size_t outputs = 0;
  for (const package::TileMemory& tile : profile->tiles) {
    // Profile tiles are looked up by logical_tile, so the profile may list tiles in any order as
    // long as each count matches.
    ASSERT_EQ(tile.regions.size(), expected[tile.logical_tile]) << tile.logical_tile;
    for (std::size_t i = 0; i < tile.regions.size(); ++i) {
      const package::MemoryRegion& r = tile.regions[i];
      ASSERT_FALSE(r.name.empty());
      if (i > 0) {
        const package::MemoryRegion& q = tile.regions[i - 1];
        // std::tie compares lexicographically, so regions must be sorted by address first. Regions
        // at the same address are then ordered by first_phase and then by last_phase, which allows
        // one address to be reused across disjoint phase spans.
        ASSERT_LE(std::tie(q.address, q.first_phase, q.last_phase), std::tie(r.address, r.first_phase, r.last_phase));
      }
      // A planner-built graph must show at least one region whose name starts with this prefix; it
      // is checked after the loop.
      accumulators += r.name.starts_with("GEMM accumulator block (") ? 1 : 0;
      outputs += r.name == "output" ? 1 : 0;
    }
  }
  EXPECT_GT(accumulators, 0u);
  // The output's slices name every region at their addresses, whatever its phases.
  EXPECT_GE(outputs, graph.output_bindings.front().slices.size());
}

// Packaging input of one mode: the copy keeps every allocation valid, the
// binding covers the blocks back to back, no sample is taken at an exchange
// synchronisation inside a template instance, and decoding pairs every record
// with its own two words.
inline void check_profiled(const ExecutableGraph& graph, const ProfileOptions& options,
                           std::span<const StaticTemplateRegion> templates) {
  auto prepared = prepare_profiled_package(graph, options, templates);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
  const ProfiledPackageInput& in = *prepared;
  const std::size_t tiles = graph.schedule.tiles;
  ASSERT_EQ(in.programs.size(), tiles);
  ASSERT_EQ(in.profile_codes.size(), tiles);
  ASSERT_EQ(in.layout.tiles.size(), tiles);
  // Validation runs on the prepared copy, so the newly placed profile buffers are checked against
  // every existing allocation.
  const auto valid = in.graph.schedule.validate_allocations();
  ASSERT_TRUE(valid.has_value()) << valid.error().to_string();

  // Each phase inside any template's half-open phase ranges is marked. These marks decide which
  // exchange steps may not take a sync sample.
  std::vector<bool> in_template(graph.schedule.phases.size(), false);
  for (const StaticTemplateRegion& t : templates) {
    for (const PhaseRange& r : t.phase_ranges) std::fill(in_template.begin() + r.start, in_template.begin() + r.end, true);
  }
  // The profile binding is the last output binding, and its slices are indexed by tile in order.
  const package::Binding& binding = in.graph.output_bindings.back();
  std::uint64_t offset = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    const ProfileTileLayout& layout = in.layout.tiles[t];
    // Blocks are packed back to back in tile order, and the layout and the binding must agree. For
    // example, blocks of 32 and 40 bytes give offsets 0, 32 and 72.
    ASSERT_EQ(layout.byte_offset, offset);
    ASSERT_EQ(binding.slices[t].host_offset, offset);
    offset += binding.slices[t].length;
    for (std::size_t i = 0; i < in.programs[t].steps.size(); ++i) {
      const auto* exchange = std::get_if<compiler::ExchangeStep>(&in.programs[t].steps[i]);
      if (exchange != nullptr && in_template[exchange->phase]) {
        // sync_samples is indexed by program step, so an exchange step in a template phase must
        // have its flag clear.
        ASSERT_FALSE(in.profile_codes[t].sync_samples[i]);
      }
    }
  }
  // The binding's shape counts 4-byte words, so the total of 72 bytes above would give shape {18}.
  ASSERT_EQ(binding.shape, std::vector<std::uint32_t>{static_cast<std::uint32_t>(offset / 4)});

  // Word k of tile t's block holds t * 2^20 + k.
  std::vector<std::uint8_t> result(in.layout.output_offset + offset, 0);
  for (std::size_t t = 0; t < tiles; ++t) {
    // The host result puts every other output first, so a tile's block starts at output_offset
    // plus its byte_offset.
    const std::uint64_t base = in.layout.output_offset + in.layout.tiles[t].byte_offset;
    for (std::uint64_t k = 0; k < binding.slices[t].length / 4; ++k) {
      // The tile number goes above bit 20, so each word is distinct while a block has fewer than
      // 2^20 words. For example, tile 3, word 5 gives 0x300005.
      const auto word = static_cast<std::uint32_t>((t << 20) + k);
      // The word is written least significant byte first.
      for (int b = 0; b < 4; ++b) result[base + 4 * k + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  // The second argument becomes the report's clock; decode reads only the bytes.
  const auto report = in.layout.decode(result, 1500000000);
  ASSERT_TRUE(report.has_value()) << report.error().debug();
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto& samples = report->tiles[t].samples;
    const bool chained = in.layout.tiles[t].chained;
    // Decoding yields exactly one sample per record.
    ASSERT_EQ(samples.size(), in.layout.tiles[t].steps.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // A chained block shares words between neighbours, so record i reads words i and i+1. An
      // unchained block gives each record its own pair, 2i and 2i+1. For example, on tile 2
      // chained record 3 spans 0x200003 to 0x200004, and unchained record 0 spans 0x200000 to
      // 0x200001.
      const auto first = static_cast<std::uint32_t>((t << 20) + (chained ? i : 2 * i));
      ASSERT_EQ(samples[i].start, first);
      ASSERT_EQ(samples[i].end, first + 1);
      // A chained record's index is its position. The unchained case expects 0, which matches the
      // single record of graph granularity.
      ASSERT_EQ(samples[i].step.numbers[0], chained ? i : 0);
    }
  }
}

// The memory profile is checked once. Then every granularity is checked with the layer regions as
// annotations, followed by the regions-only mode.
inline void check_planner_graph_profiles(const PlannerGraph& built) {
  const ExecutableGraph& graph = built.graph;
  check_memory_profile(graph);
  const std::vector<ProfileRegion> regions = layer_regions(built);
  // All layers' phase ranges form one template, so every layer counts as a template instance for
  // the sync-sample rule.
  const std::vector<StaticTemplateRegion> templates{{"siglip_encoder_layer_0", built.layers}};
  for (const ProfileGranularity g : {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(g.debug());
    check_profiled(graph, ProfileOptions{ProfileOptions::Granularity{g, regions}}, templates);
  }
  // SCOPED_TRACE lasts until the function returns, so "regions" labels only the final check.
  SCOPED_TRACE("regions");
  check_profiled(graph, ProfileOptions{ProfileOptions::Regions{regions}}, templates);
}

}  // namespace ipu::runtime::test
