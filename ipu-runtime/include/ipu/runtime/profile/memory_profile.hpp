// The allocator memory profile: a static picture of tile SRAM as the compiler
// planned it, made from the executable graph before packaging.
//
// Every logical tile lists one region per allocation on it and one per
// explicitly staged exchange transfer it receives, sorted by address, then
// phase range. Regions are named for the reader: after the host bindings that
// overlap them, the command whose output they hold, the command that consumes
// a staging buffer, or else their tensor id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/profile/step_records.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// The host binding slices of one physical tile as address ranges, kept sorted
// by start with the running maximum of their ends, so the ranges overlapping
// an allocation are found by binary search.
class TileBindingRanges {
 public:
  // [start, end) belongs to the binding named `name`, which must outlive this.
  void add(std::uint32_t start, std::uint32_t end, std::string_view name);
  // Sorts the ranges; call once after the last add and before any query.
  void seal();
  // Names of the ranges with start < end and range end > start, in no
  // particular order, repeats included.
  std::vector<std::string_view> overlapping(std::uint32_t start, std::uint32_t end) const;

 private:
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    std::string_view name;
  };
  std::vector<Range> ranges_;
  std::vector<std::uint32_t> max_end_;  // per range: the largest end up to it
};

// The command that first writes each (tile, tensor): by phase, then by
// position in its phase.
class CommandOutputNames {
 public:
  explicit CommandOutputNames(std::span<const compiler::Phase> phases);
  // "GEMM accumulator block (r, c)" for a "gemm_" command with block
  // metadata, else "output of " its label or kernel; nullopt when no command
  // writes the tensor on the tile.
  std::optional<std::string> name(std::uint16_t tile, compiler::TensorId tensor) const;

 private:
  struct Entry {
    std::uint16_t tile;
    compiler::TensorId tensor;
    const compiler::KernelCommand* command;
  };
  std::vector<Entry> entries_;  // sorted by (tile, tensor), one per key
};

// The name of one allocation's region: the distinct names of the bindings
// overlapping it (sorted, ", "-joined), else the command output name, else
// one by its kind (a staging buffer after the command of the next phase on
// its tile that reads it).
std::string allocation_profile_name(const PhaseTileIndex& phases, const compiler::Allocation& allocation,
                                    std::vector<std::string_view> overlapping_bindings,
                                    const CommandOutputNames& outputs);

// The profile of every logical tile of the graph's schedule. Fails only when
// the schedule has more tiles than the C600 topology.
Result<package::MemoryProfile, DynError> allocator_memory_profile(const ExecutableGraph& graph);

}  // namespace ipu::runtime
