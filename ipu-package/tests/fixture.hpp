// A small valid application used by several tests: two tiles, bindings in
// all three lists, two host pages, two host calls, an entry point and two
// configuration writes.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "ipu/package/application.hpp"

namespace ipu::package::test {

// Each byte is the low 8 bits of one mt19937 output, so a seed always gives the same bytes and a
// longer call with that seed extends a shorter one.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline Application small_application() {
  Application app;
  // add_blob returns the new blob's index, here 0 and then 1; the writer tests read index 1 back
  // from tile 7's segment.
  const std::uint64_t zeros = app.add_blob(std::vector<std::uint8_t>(100, 0));
  const std::uint64_t noise = app.add_blob(random_bytes(16, 7));

  TileImage t5;
  t5.physical_tile = 5;
  t5.entry_address = 0x4C010;
  t5.completion_address = 0x60000;
  // Segment fields in order: blob index, offset into the blob, load address, memory size, bytes
  // loaded and flags.
  t5.segments.push_back({zeros, 0, 0x4C000, 0x100, 100, segment_flags::kCode});
  t5.segments.push_back({noise, 0, 0x4C100, 0x10, 16, segment_flags::kInitial});
  TileImage t7;
  t7.physical_tile = 7;
  t7.entry_address = 0x4C010;
  t7.aux_word = 0;
  t7.completion_address = 0x60000;
  // Tile 7 loads bytes 8 to 15 of the 16-byte noise blob at 0x60000.
  t7.segments.push_back({noise, 8, 0x60000, 8, 8, segment_flags::kStatic});
  app.tiles.push_back(std::move(t5));
  app.tiles.push_back(std::move(t7));

  app.inputs.push_back({"x", "f16", {2, 3}, {{0, 12, 5, 0x4C000}}});
  app.outputs.push_back({"runtime-completion", "u32", {1}, {{0, 4, 7, 0x60000}}});
  app.resident.push_back({"w", "f16", {4}, {{0, 8, 5, 0x4C100}}});

  HostExchange& host = app.host_exchange;
  host.pages = {{4096, 0}, {4096, 1}};
  host.required_pages = {0, 1};
  host.command_offset = 16;
  host.startup_mark = 0xABCD;
  host.command_page = 0;
  // This call has no outputs; the creation-order test adds one.
  host.calls.push_back({"initialize", {{0, 0, 16, 1}}, {}, 1, 2, 1});
  host.calls.push_back({"graph", {{16, 0, 12, 1}}, {{32, 0, 4, 1}}, 2, 5, 2});

  app.entry_points.push_back({"graph", 0, 1});
  app.config_writes = {{0x100, 7}, {0x104, 9}};
  return app;
}

}  // namespace ipu::package::test
