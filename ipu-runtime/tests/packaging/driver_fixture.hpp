// Shared set-up of the packaging driver tests: kernel objects built from
// stand-in assembly (a static runtime whose routines only return and whose
// data words are the eight setzi words at its entry, and one object per
// kernel whose body starts with a marker word), and small 1472-tile graphs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../runtime_symbols.hpp"
#include "../topology_fixture.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/elf/test_objects.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/package.hpp"

namespace ipu::runtime::testing {

using exchange::kC600Tiles;

inline std::string test_runtime_source() {
  std::string s = "    .section .text.quarn_static_start\n    .globl quarn_static_start\n";
  for (const std::string& word : kRuntimeWords) s += "    .globl " + word + "\n";
  s += "quarn_static_start:\n";
  for (std::size_t i = 0; i < kRuntimeWords.size(); ++i) s += fmt::format("{}:\n    setzi $m{}, 0\n", kRuntimeWords[i], i + 1);
  s += "    br $m1\n";
  for (const char* routine : {"quarn_static_complete", "quarn_static_worker_barrier", "quarn_static_host_run",
                              "quarn_static_repeat_call", "quarn_static_sample_cycle", "quarn_static_sample_cycle_next",
                              "quarn_static_template_patch", "quarn_static_exchange_compute_run"}) {
    s += fmt::format("    .section .text.{0}\n    .globl {0}\n{0}:\n    br $m9\n", routine);
  }
  return s;
}

// The first word of kernel `index`'s body.
inline constexpr std::uint32_t kernel_marker(std::uint32_t index) { return 0x0C0DE000 | index; }

// "quarn_" + name: its marker word, then a return.
inline std::string test_kernel_source(const std::string& name, std::uint32_t index) {
  return fmt::format("    .section .text.quarn_{0}\n    .globl quarn_{0}\nquarn_{0}:\n    .word {1:#x}\n    br $m10\n",
                     name, kernel_marker(index));
}

// The kernels the test graphs call, in object order (object i + 1 defines
// kernel i).
inline const std::vector<std::string> kTestKernels = {"k_scale", "k_add", "k_copy"};

// The static runtime, then one object per test kernel.
inline const std::vector<std::vector<std::uint8_t>>& test_objects() {
  static const std::vector<std::vector<std::uint8_t>> objects = [] {
    std::vector<std::vector<std::uint8_t>> out{elf::test::assemble_object(test_runtime_source())};
    for (std::size_t i = 0; i < kTestKernels.size(); ++i) {
      out.push_back(elf::test::assemble_object(test_kernel_source(kTestKernels[i], static_cast<std::uint32_t>(i))));
    }
    return out;
  }();
  return objects;
}

inline compiler::Allocation resident(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                     std::uint32_t bytes) {
  return {compiler::AllocationKind::home(), tensor, 0, compiler::kOpenEnd, address, bytes, tile};
}

inline compiler::Allocation transient(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                      std::uint32_t bytes, std::uint64_t start, std::uint64_t end) {
  return {compiler::AllocationKind::home(), tensor, start, end, address, bytes, tile};
}

inline compiler::KernelCommand kernel_call(std::uint16_t tile, std::string kernel, std::vector<compiler::TensorId> inputs,
                                           compiler::TensorId output, std::vector<std::uint32_t> args = {}) {
  compiler::KernelCommand c;
  c.inputs = std::move(inputs);
  c.args = std::move(args);
  c.key.kernel = std::move(kernel);
  c.alignment = 4;
  c.worker_count = 6;
  c.output = output;
  c.tile = tile;
  return c;
}

// A binding of one slice on a logical tile.
inline package::Binding binding_at(std::string name, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return package::Binding{std::move(name), "f16", {bytes / 2}, {{0, bytes, physical(tile), address}}};
}

// An empty graph over the C600's tiles.
inline ExecutableGraph c600_graph() {
  ExecutableGraph graph;
  graph.schedule.tiles = kC600Tiles;
  return graph;
}

inline std::string error_text(const Result<package::Application, DynError>& r) {
  return r ? std::string("packaged") : r.error().to_string();
}

// The little-endian word at `address` of a tile's image.
inline std::uint32_t image_word(const package::Application& app, std::uint32_t physical_tile, std::uint32_t address) {
  const package::TileImage* tile = nullptr;
  for (const auto& t : app.tiles) tile = t.physical_tile == physical_tile ? &t : tile;
  if (tile == nullptr) {
    ADD_FAILURE() << "no tile " << physical_tile;
    return 0;
  }
  std::uint32_t lowest = 0xFFFFFFFF;
  for (const auto& s : tile->segments) lowest = std::min(lowest, s.address);
  const auto image = app.tile_image(physical_tile);
  if (!image || address < lowest || address - lowest + 4 > image->size()) {
    ADD_FAILURE() << "no word at 0x" << std::hex << address << " on tile " << std::dec << physical_tile;
    return 0;
  }
  const std::uint8_t* p = image->data() + (address - lowest);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline const package::TileImage& tile_of(const package::Application& app, std::uint32_t physical_tile) {
  for (const auto& t : app.tiles) {
    if (t.physical_tile == physical_tile) return t;
  }
  ADD_FAILURE() << "no tile " << physical_tile;
  return app.tiles.front();
}

}  // namespace ipu::runtime::testing
