// The records that code generation, packaging and profiling hand to one
// another: the packaging input (`ExecutableGraph` with its initial buffers and
// static template regions), the per-step sender patches of exchange plans,
// the host-phase calls of a tile's program and the cycle-sample plan of a
// profiled tile.
//
// They live apart from the components that fill them so that the code
// generator (which reads them) never includes the packaging driver (which
// builds them): dependencies run from the tool down to the planners only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/package/application.hpp"

namespace ipu::runtime {

// Words that must be in a tile's memory when the application is loaded.
struct InitialBuffer {
  std::vector<std::uint32_t> words;  // stored little-endian
  std::uint32_t address = 0;         // tile address
  std::uint16_t tile = 0;            // logical tile

  bool operator==(const InitialBuffer&) const = default;
};

// A phase range [start, end), end exclusive.
struct PhaseRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const PhaseRange&) const = default;
};

// Repeated code: one shared body for every instance (one phase range each).
struct StaticTemplateRegion {
  std::string name;                      // "siglip_encoder_layer_{}" from the tool
  std::vector<PhaseRange> phase_ranges;  // one per instance, ascending

  bool operator==(const StaticTemplateRegion&) const = default;
};

// What packaging receives. Holds a whole compiled model (a million
// allocations), so it is move-only; `clone` is the explicit deep copy.
struct ExecutableGraph {
  compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // Tile-to-host bindings listed before the outputs, with no transfer plan;
  // the first slice of the first one with slices names the completion tile.
  std::vector<package::Binding> diagnostic_bindings;
  std::vector<package::Binding> resident_bindings;  // delivered once by "initialize"
  std::vector<package::Binding> input_bindings;     // per invocation, by "graph"
  std::vector<package::Binding> output_bindings;    // per invocation, by "graph"

  ExecutableGraph() = default;
  ExecutableGraph(ExecutableGraph&&) noexcept = default;
  ExecutableGraph& operator=(ExecutableGraph&&) noexcept = default;
  ExecutableGraph(const ExecutableGraph&) = delete;
  ExecutableGraph& operator=(const ExecutableGraph&) = delete;

  // An independent copy of all six fields.
  ExecutableGraph clone() const {
    ExecutableGraph copy;
    copy.schedule = schedule.deep_copy();
    copy.initial_buffers = initial_buffers;
    copy.diagnostic_bindings = diagnostic_bindings;
    copy.resident_bindings = resident_bindings;
    copy.input_bindings = input_bindings;
    copy.output_bindings = output_bindings;
    return copy;
  }
};

// The sender word of an exchange step's plan that differs between the
// instances of a static template: patched in place before each instance.
struct SenderPatch {
  std::uint32_t patch_address = 0;  // address of the sender word inside the plan
  std::uint32_t sender_word = 0;    // the word as lowering produced it
  std::uint16_t word_index = 0;     // its index in the step's words

  bool operator==(const SenderPatch&) const = default;
};

// Host phases of one tile as the program emitter consumes them.
//
// A tile takes part in only a few of the (up to ~1e5) host phases of a
// package, so the lists are stored in runs: one record stands for `count`
// consecutive phases. Expanded, a record is `count` phases with the same
// `argument` and `active` flag, the first of which carries `descriptor_table`
// (the run table of the host run starting there) and the others none. An
// idle record never has a descriptor table. Consecutive records may be
// equal-kinded (the emitter merges them exactly as it merges single phases),
// so producers need not coalesce maximally.
struct HostPhaseCall {
  std::optional<std::uint32_t> descriptor_table;
  std::uint32_t argument = 0;  // the phase's host program on this tile
  bool active = false;         // the tile takes part in the phase's transfer
  std::uint32_t count = 1;     // consecutive phases this record stands for (>= 1)

  bool operator==(const HostPhaseCall&) const = default;
};

// The resident, per-invocation and output host phases of one tile.
struct HostPhaseLists {
  std::vector<HostPhaseCall> prologue;        // resident transfers ("initialize")
  std::vector<HostPhaseCall> per_invocation;  // input transfers
  std::vector<HostPhaseCall> epilogue;        // output transfers

  bool operator==(const HostPhaseLists&) const = default;
};

// Where a profiled tile samples its cycle counter.
struct ProfileCode {
  std::vector<bool> sync_samples;  // per step: at the exchange sync boundary
  std::vector<bool> step_samples;  // per step: after the step
  std::optional<std::uint32_t> final_sample_address;  // one more at the end of every invocation
  std::uint32_t sample_address = 0;                    // first sample of every invocation

  bool operator==(const ProfileCode&) const = default;
};

}  // namespace ipu::runtime
