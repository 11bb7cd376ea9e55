// A straightforward host-plan builder with one entry per host phase, kept
// apart from the product's compact plans (active phases only) so the tests
// can check that both mean the same: the same per-phase addresses, ranges,
// written bytes and emitter calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::testing {

// Per-phase fields hold one entry per phase, in resident, input, output order. The range fields
// hold the regions placed from `start` onward, and `end` is where placement stopped.
struct PerPhasePlans {
  std::vector<AddressInterval> program_ranges;
  std::vector<AddressInterval> data_ranges;
  std::vector<std::uint32_t> program_addresses;
  std::vector<HostPacketCopy> packet_copies;
  std::vector<std::optional<std::uint32_t>> run_tables;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Every host phase in order, with the segment each begins.
inline std::vector<HostTransfer> all_phases(const StaticHostLayout& layout) {
  std::vector<HostTransfer> phases = layout.resident_transfers;
  phases.insert(phases.end(), layout.input_transfers.begin(), layout.input_transfers.end());
  phases.insert(phases.end(), layout.output_transfers.begin(), layout.output_transfers.end());
  return phases;
}

// Returns four bounds, and segment s spans [bounds[s], bounds[s+1]); for example 2 resident, 3
// input and 1 output transfers give {0, 2, 5, 6}.
inline std::vector<std::size_t> segment_starts(const StaticHostLayout& layout) {
  return {0, layout.resident_transfers.size(), layout.resident_transfers.size() + layout.input_transfers.size(),
          layout.resident_transfers.size() + layout.input_transfers.size() + layout.output_transfers.size()};
}

// The plans of physical tile `tile`, one entry per phase. Aborts the test on
// an error (the inputs are valid).
inline PerPhasePlans per_phase_plans(std::uint16_t tile, std::uint32_t plan_end, const StaticHostLayout& layout) {
  const std::vector<HostTransfer> phases = all_phases(layout);
  PerPhasePlans plans;
  // start is plan_end rounded up to 64 (0x5A010 becomes 0x5A040). With no phases nothing is
  // placed, so end stays at plan_end, below start.
  plans.start = (plan_end + 63) / 64 * 64;
  std::uint32_t cursor = plan_end;
  if (!phases.empty()) {
    // The first 12 bytes at start hold the program that every phase without descriptors shares.
    plans.program_ranges.emplace_back(plans.start, plans.start + 12);
    cursor = plans.start + 12;
  }
  // Identical instruction words or descriptor words are placed once, and later phases reuse the
  // first address.
  std::map<std::vector<std::uint32_t>, std::uint32_t> programs, descriptors;
  for (const HostTransfer& t : phases) {
    const HostPhaseInstructions in = host_phase_instructions(tile, t).value();
    if (!in.descriptors) {
      plans.program_addresses.push_back(plans.start);
      plans.packet_copies.push_back({});
      continue;
    }
    // New programs are 8-byte aligned and descriptors 4-byte aligned; after start + 12 = 0x5A04C
    // the first program lands at 0x5A050.
    auto [program, new_program] = programs.try_emplace(in.words, (cursor + 7) / 8 * 8);
    if (new_program) {
      cursor = program->second + 4 * static_cast<std::uint32_t>(in.words.size());
      plans.program_ranges.emplace_back(program->second, cursor);
    }
    auto [packet, new_packet] = descriptors.try_emplace(*in.descriptors, (cursor + 3) / 4 * 4);
    if (new_packet) {
      cursor = packet->second + 4 * static_cast<std::uint32_t>(in.descriptors->size());
      plans.data_ranges.emplace_back(packet->second, cursor);
    }
    // Only on the transfer's own tile, and only when that tile has a bit of 0xFC2 set, do
    // descriptors go to 0x50008 instead of 0x50000.
    const bool target_window = tile == t.tile && (t.tile & 0xFC2) != 0;
    plans.program_addresses.push_back(program->second);
    plans.packet_copies.push_back({1, packet->second, target_window ? 0x50008u : 0x50000u,
                                   static_cast<std::uint32_t>(in.descriptors->size())});
  }
  // Within each segment, each maximal run of consecutive present phases sharing one program
  // address gets one table at its first phase, 12 bytes per phase. Tables come after all programs
  // and descriptors, and runs never cross a segment bound.
  plans.run_tables.assign(phases.size(), std::nullopt);
  const std::vector<std::size_t> bounds = segment_starts(layout);
  for (std::size_t s = 0; s + 1 < bounds.size(); ++s) {
    std::size_t p = bounds[s];
    while (p < bounds[s + 1]) {
      if (plans.packet_copies[p].present == 0) {
        ++p;
        continue;
      }
      std::size_t q = p + 1;
      while (q < bounds[s + 1] && plans.packet_copies[q].present != 0 &&
             plans.program_addresses[q] == plans.program_addresses[p]) {
        ++q;
      }
      const std::uint32_t table = (cursor + 3) / 4 * 4;
      cursor = table + 12 * static_cast<std::uint32_t>(q - p);
      plans.data_ranges.emplace_back(table, cursor);
      plans.run_tables[p] = table;
      p = q;
    }
  }
  plans.end = cursor;
  return plans;
}

// Writes the per-phase plans the straightforward way, walking every phase.
inline void write_per_phase_plans(std::uint16_t tile, const StaticHostLayout& layout, const PerPhasePlans& plans,
                                  std::span<RegionBuffer> regions) {
  const std::vector<HostTransfer> phases = all_phases(layout);
  auto write = [&](std::uint32_t address, const std::vector<std::uint32_t>& words) {
    ASSERT_TRUE(write_sparse_region_bytes(regions, address, little_endian_bytes(words)).has_value());
  };
  // Every idle phase points at `start`, so the idle program is written once.
  bool idle_written = false;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const HostPhaseInstructions in = host_phase_instructions(tile, phases[p]).value();
    if (!in.descriptors) {
      if (!idle_written) write(plans.program_addresses[p], in.words);
      idle_written = true;
      continue;
    }
    write(plans.program_addresses[p], in.words);
    write(plans.packet_copies[p].descriptor_address, *in.descriptors);
  }
  // A run extends while the next phase is present and has no table of its own. A present phase
  // that opens a new segment always starts its own table, so runs stop at segment bounds.
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (!plans.run_tables[p]) continue;
    std::vector<std::uint32_t> table;
    std::size_t q = p;
    do {
      const HostTransfer& t = phases[q];
      const HostPacketCopy& copy = plans.packet_copies[q];
      // The first word is the staged_from address only on the transfer's own tile for a staged
      // transfer, and 0 otherwise.
      const std::uint32_t staged = tile == t.tile && t.staged_from ? *t.staged_from : 0;
      table.push_back(staged);
      // The second word combines 0x800000 for window 0x50008, the descriptor word count shifted
      // left by 24 and, when staged, the length in words. For example, 8 descriptor words, window
      // 0x50000 and 2048 staged bytes give 0x08000200.
      table.push_back((copy.window == 0x50008 ? 0x800000u : 0u) | copy.word_count << 24 | (staged ? t.length / 4 : 0));
      table.push_back(copy.descriptor_address);
      ++q;
    } while (q < phases.size() && plans.packet_copies[q].present != 0 && !plans.run_tables[q]);
    write(*plans.run_tables[p], table);
  }
}

// The emitter's view of one segment, one call per phase.
inline std::vector<HostPhaseCall> per_phase_calls(std::uint16_t tile, const StaticHostLayout& layout,
                                                  const PerPhasePlans& plans, std::size_t segment) {
  const std::vector<HostTransfer> phases = all_phases(layout);
  const std::vector<std::size_t> bounds = segment_starts(layout);
  std::vector<HostPhaseCall> calls;
  for (std::size_t p = bounds[segment]; p < bounds[segment + 1]; ++p) {
    const std::uint32_t t = phases[p].tile;
    // A phase is active on its own tile, or on tile (t & 0x3D), and only for t up to 0xFFF.
    const bool active = t <= 0xFFF && (t == tile || (t & 0x3D) == tile);
    calls.push_back({plans.run_tables[p], plans.program_addresses[p], active, 1});
  }
  return calls;
}

// Run records expanded to one call per phase.
inline std::vector<HostPhaseCall> expand_calls(const std::vector<HostPhaseCall>& runs) {
  std::vector<HostPhaseCall> calls;
  for (const HostPhaseCall& run : runs) {
    for (std::uint32_t k = 0; k < run.count; ++k) {
      calls.push_back({k == 0 ? run.descriptor_table : std::nullopt, run.argument, run.active, 1});
    }
  }
  return calls;
}

// Checks that compact plans (and the calls and bytes made from them) mean
// what the per-phase plans of the same tile mean.
inline void expect_plans_match_per_phase(const TileHostPlans& compact, const HostPhases& phases,
                                         const StaticHostLayout& layout, std::uint32_t plan_end) {
  const std::uint16_t tile = compact.physical_tile;
  const PerPhasePlans reference = per_phase_plans(tile, plan_end, layout);
  EXPECT_EQ(compact.program_ranges, reference.program_ranges) << "tile " << tile;
  EXPECT_EQ(compact.data_ranges, reference.data_ranges) << "tile " << tile;
  EXPECT_EQ(compact.start, reference.start) << "tile " << tile;
  EXPECT_EQ(compact.end, reference.end) << "tile " << tile;
  ASSERT_EQ(compact.phase_count, reference.program_addresses.size());
  for (std::uint32_t p = 0; p < compact.phase_count; ++p) {
    ASSERT_EQ(compact.program_address(p), reference.program_addresses[p]) << "tile " << tile << " phase " << p;
    ASSERT_EQ(compact.packet_copy(p), reference.packet_copies[p]) << "tile " << tile << " phase " << p;
    ASSERT_EQ(compact.run_table(p), reference.run_tables[p]) << "tile " << tile << " phase " << p;
  }
  // s serves both as a HostSegment value and as an index into segment_starts, so the two orders
  // must agree.
  for (std::size_t s = 0; s < 3; ++s) {
    auto runs = host_phase_calls(compact, phases, static_cast<HostSegment>(s));
    ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
    EXPECT_EQ(expand_calls(*runs), per_phase_calls(tile, layout, reference, s)) << "tile " << tile << " segment " << s;
  }
  // Both written into one buffer over the plans; the bytes must agree.
  const std::uint32_t low = std::min(compact.start, compact.end);
  // min and max cover the no-phase case, where start lies above end.
  const std::uint32_t high = std::max(compact.start, compact.end);
  std::vector<RegionBuffer> written = {{low, std::vector<std::uint8_t>(high - low, 0)}};
  std::vector<RegionBuffer> expected = written;
  auto wrote = write_static_host_plans(compact, phases, written);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
  write_per_phase_plans(tile, layout, reference, expected);
  EXPECT_EQ(written, expected) << "tile " << tile;
}

// The host plans of every tile of the topology, built on the pool as
// packaging builds them.
inline std::vector<TileHostPlans> plans_on_every_tile(const HostPhases& phases, const exchange::Topology& topology,
                                                      std::uint32_t plan_end) {
  // On failure the test is marked failed and an empty vector is returned, so a caller's size check
  // also fails.
  auto plans = parallel_map(topology.size(), [&](std::size_t t) {
    return build_tile_host_plans(static_cast<std::uint16_t>(t), topology, plan_end, phases);
  });
  EXPECT_TRUE(plans.has_value()) << plans.error().to_string();
  return plans ? std::move(*plans) : std::vector<TileHostPlans>{};
}

// Every phase is active on its owner and its requester, and nowhere else.
inline void expect_active_on_owner_and_requester(const std::vector<TileHostPlans>& plans, const HostPhases& phases) {
  std::vector<std::uint32_t> active(phases.size(), 0);
  for (const TileHostPlans& p : plans) {
    for (const ActiveHostPhase& a : p.active) ++active[a.phase];
  }
  for (std::uint32_t p = 0; p < phases.size(); ++p) {
    const std::uint16_t c = phases.transfers()[p].tile;
    // A phase counts once when its tile masked by 0x3D equals itself, because owner and requester
    // are then the same tile.
    ASSERT_EQ(active[p], (c & 0x3D) == c ? 1u : 2u) << "phase " << p;
  }
}

}  // namespace ipu::runtime::testing
