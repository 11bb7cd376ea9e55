// The small schedule the profile tests share, and readable printing of
// profile records.
//
// Six tiles, five phases:
//   0 compute (op 100): tile 0 runs "ln1" (labelled), tile 1 an unlabelled
//     LayerNorm; both carry layer "0" but different stages.
//   1 exchange: tile 0 sends tensor 5 to tile 1 and tensor 6 to tile 2; tile 1
//     sends tensor 7 to tile 0. Tiles 3 to 5 run the default program.
//   2 compute (op 200): tile 1 runs two adds ("add", "add2"), tile 0 a GeLU
//     without label, role or metadata; tile 2 runs nothing.
//   3 exchange: tile 2 sends tensor 8 to tile 3.
//   4 compute (op 400): no commands.
// Tensor 41 on tile 5 is the largest allocated id.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../topology_fixture.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/support/dyn_error.hpp"

namespace ipu::package {
inline void PrintTo(const ProfileStep& s, std::ostream* os) {
  *os << "{" << s.name << " | " << s.detail << " | #" << s.numbers[0] << " p" << s.numbers[1] << " e" << s.numbers[2]
      << " k" << int{s.kind} << " |";
  for (const ProfileMetadata& m : s.metadata) *os << " " << m.key << "=" << m.value;
  *os << "}";
}
inline void PrintTo(const ProfileReport& r, std::ostream* os) {
  *os << "clock " << r.clock;
  for (const TileProfile& t : r.tiles) {
    *os << " [tile " << t.tile;
    for (const CycleSample& s : t.samples) *os << " " << s.step.name << ":" << s.start << ".." << s.end;
    *os << "]";
  }
}
}  // namespace ipu::package

namespace ipu {
inline void PrintTo(const DynError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace ipu

namespace ipu::runtime::test {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::ExchangeTransfer;
using compiler::KernelCommand;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using package::ProfileMetadata;
using package::ProfileStep;
using testing::c600;

inline Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes = 0x100) {
  return Allocation{AllocationKind::home(), tensor, 0, compiler::kOpenEnd, address, bytes, tile};
}

inline KernelCommand command(std::uint16_t tile, std::string kernel, std::string role, std::vector<TensorId> inputs,
                             TensorId output, std::map<std::string, std::string> metadata,
                             std::vector<std::uint32_t> args = {3}) {
  KernelCommand c;
  c.inputs = std::move(inputs);
  c.args = std::move(args);
  c.key = compiler::SpecializationKey{{16, 64, 128}, std::move(kernel), std::move(role)};
  c.alignment = 8;
  c.worker_count = 6;
  c.output = output;
  c.metadata = std::move(metadata);
  c.tile = tile;
  return c;
}

inline ExchangeTransfer staged(TensorId tensor, std::uint32_t bytes, std::uint16_t source, std::uint16_t destination,
                               std::uint32_t address = 0x50000) {
  return ExchangeTransfer{address, tensor, bytes, source, destination};
}

inline constexpr std::uint16_t kFixtureTiles = 6;

inline Schedule fixture_schedule() {
  Schedule s;
  s.tiles = kFixtureTiles;
  s.phases.push_back(ComputePhase{
      {command(0, "layer_norm_f16", "norm", {1}, 11, {{"label", "ln1"}, {"layer", "0"}, {"stage", "norm1"}}, {3, 9}),
       command(1, "layer_norm_f16", "norm", {2}, 12, {{"layer", "0"}, {"stage", "norm2"}})},
      100});
  s.phases.push_back(ExchangePhase{{staged(5, 64, 0, 1), staged(6, 32, 0, 2), staged(7, 16, 1, 0)}});
  s.phases.push_back(ComputePhase{{command(1, "add_f16", "residual", {22, 2}, 23, {{"label", "add"}, {"layer", "0"}}),
                                   command(1, "add_f16", "residual", {23, 2}, 22, {{"label", "add2"}, {"layer", "0"}}),
                                   command(0, "gelu_f16", "", {20}, 21, {})},
                                  200});
  s.phases.push_back(ExchangePhase{{staged(8, 32, 2, 3)}});
  s.phases.push_back(ComputePhase{{}, 400});
  s.allocations = {home(1, 0, 0x60000),  home(5, 0, 0x60100, 64), home(6, 0, 0x60200, 32), home(11, 0, 0x60300),
                   home(20, 0, 0x60400), home(21, 0, 0x60500),    home(2, 1, 0x60000),     home(7, 1, 0x60100, 16),
                   home(12, 1, 0x60300), home(22, 1, 0x60400),    home(23, 1, 0x60500),    home(8, 2, 0x60000, 32),
                   home(41, 5, 0x60000)};
  return s;
}

inline ExecutableGraph fixture_graph() {
  ExecutableGraph g;
  g.schedule = fixture_schedule();
  return g;
}

inline std::vector<compiler::LoweredTileProgram> lowered(const Schedule& s) {
  auto programs = compiler::lower_tile_programs(s, c600());
  EXPECT_TRUE(programs.has_value()) << programs.error().debug();
  return std::move(programs).value();
}

// A record as a literal: kind 0 exchange, 1 compute, 2 sync, 3 idle.
inline ProfileStep record(std::string name, std::string detail, std::vector<ProfileMetadata> metadata,
                          std::uint32_t index, std::uint32_t phase, std::uint32_t epoch, std::uint8_t kind) {
  return ProfileStep{std::move(name), std::move(detail), std::move(metadata), {index, phase, epoch}, kind};
}

// The value of `key` in a record's metadata, if present.
inline std::optional<std::string> value_of(const ProfileStep& step, std::string_view key) {
  for (const ProfileMetadata& m : step.metadata) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

}  // namespace ipu::runtime::test
