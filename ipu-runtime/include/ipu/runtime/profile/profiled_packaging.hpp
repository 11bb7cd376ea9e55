// Profiled packaging: an ordinary package whose tiles store cycle-counter
// samples while the graph runs, and the decoding of those samples.
//
// Before packaging, the schedule is lowered once and every tile gets its list
// of step records (step_records.hpp) at the requested granularity or one per
// caller region, the flags of the lowered steps after which it samples, and
// one sample buffer placed high in its memory. Packaging receives a copy of
// the graph that holds the buffers as allocations and the extra output binding
// "runtime-profile", one `ProfileCode` per tile and the lowered programs. The
// returned `ProfileLayout` cuts each tile's sample words out of the host result
// after the run and pairs them with the records.
//
// A tile's samples form a chained block of n + 1 words for n records (word 0
// at the start of the invocation, then one word per set flag in program
// order; record i covers words i and i + 1), or, for a whole-graph profile,
// an unchained block of two words (start and end of the invocation). The
// layout describes one invocation.
//
// Static template instances share one body, which cannot sample at an
// exchange step's synchronisation point. Inside an instance an exchange step
// therefore gets one record, covering the wait and the exchange, marked
// "includes_sync" "true", and only its step flag; records and samples still
// pair one to one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/package.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// How finely a profile cuts each tile's time.
class ProfileGranularity {
 public:
  enum Value : std::uint8_t {
    Graph = 0,  // one whole-graph record per tile
    Phase = 1,  // one record per schedule phase, exchange steps in pairs
    Step = 2,   // one record per lowered step, exchange steps in pairs
  };

  constexpr ProfileGranularity(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return value_; }           // NOLINT: switch and compare

  // IPU_PROFILE_AGGREGATE present (even empty): Graph. Otherwise
  // IPU_PROFILE_GRANULARITY, exactly "graph", "phase" or "step"; "phase" when
  // unset or not UTF-8.
  static Result<ProfileGranularity, DynError> from_environment(const EnvView& env = process_env());

  // "Graph", "Phase" or "Step".
  std::string_view debug() const noexcept;

 private:
  Value value_;
};

// A named, contiguous range of schedule phases [start_phase, end_phase).
struct ProfileRegion {
  std::string name;
  std::uint64_t start_phase = 0;
  std::uint64_t end_phase = 0;

  bool operator==(const ProfileRegion&) const = default;
};

// What a profiled packaging is told: a granularity, whose records are
// annotated with the regions when there are any, or one record per region.
struct ProfileOptions {
  struct Granularity {
    ProfileGranularity granularity = ProfileGranularity::Phase;
    // When present, every record gains "semantic_region": the region that
    // holds its phase. Must be in ascending phase order.
    std::optional<std::vector<ProfileRegion>> regions;
  };
  struct Regions {
    std::vector<ProfileRegion> regions;  // must partition the schedule's phases
  };

  std::variant<Granularity, Regions> mode;
};

// One tile's part of the profile binding.
struct ProfileTileLayout {
  std::vector<package::ProfileStep> steps;  // record i describes sample interval i
  std::uint64_t byte_offset = 0;            // of the tile's block in the profile binding
  std::uint32_t tile = 0;                   // physical id
  bool chained = true;                      // 4 x records + 4 bytes, else 8 x records

  bool operator==(const ProfileTileLayout&) const = default;
};

// Where a profiled run's samples are in its host result, and what they mean.
struct ProfileLayout {
  std::vector<ProfileTileLayout> tiles;  // lowered-program order
  std::uint64_t output_offset = 0;       // the graph's outputs come first

  // The report of one invocation: each tile's records with their start and
  // end words (raw 32-bit cycle counts, little-endian) at `clock_hz`.
  Result<package::ProfileReport, DynError> decode(std::span<const std::uint8_t> host_result,
                                                  std::uint64_t clock_hz) const&;
  // The same, taking the records over instead of copying them.
  Result<package::ProfileReport, DynError> decode(std::span<const std::uint8_t> host_result,
                                                  std::uint64_t clock_hz) &&;

  bool operator==(const ProfileLayout&) const = default;
};

// Everything the packaging attempt receives, and the layout kept for
// decoding.
struct ProfiledPackageInput {
  ExecutableGraph graph;  // the caller's graph plus buffers and "runtime-profile"
  std::vector<ProfileCode> profile_codes;              // one per program, in order
  std::vector<compiler::LoweredTileProgram> programs;  // one per logical tile
  ProfileLayout layout;
};

// Lowers the graph's schedule and plans the profile: records, flags, buffers,
// binding and layout. `template_regions` are the static templates packaging
// will share code for. The caller's graph is not changed.
Result<ProfiledPackageInput, DynError> prepare_profiled_package(const ExecutableGraph& graph,
                                                                const ProfileOptions& options,
                                                                std::span<const StaticTemplateRegion> template_regions);

// The samples a tile stores agree with its records: a chained block has one
// set flag (sync or step) per record, so the start word and one word per flag
// are the records + 1 words decoding reads; an unchained block has no flag and
// one record. Anything else is a broken invariant that stops the process,
// naming the logical tile.
void check_profile_sample_count(const ProfileCode& code, const ProfileTileLayout& layout, std::uint16_t logical_tile);

struct ProfiledApplication {
  package::Application application;
  ProfileLayout layout;
};

// Plans the profile and runs the packaging attempt on the prepared copy with
// its profile codes and lowered programs (relocation retry allowed); its
// error is returned unchanged.
Result<ProfiledApplication, DynError> package_graph_with_profile_options(
    const ExecutableGraph& graph, KernelObjects kernel_objects, const ProfileOptions& options,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations);

// One record per region; the regions partition the phases.
Result<ProfiledApplication, DynError> package_graph_repeated_with_templates_profiled_regions(
    const ExecutableGraph& graph, KernelObjects kernel_objects, std::span<const StaticTemplateRegion> template_regions,
    std::span<const ProfileRegion> regions, std::uint32_t invocations);

// Records at `granularity`, each annotated with its region.
Result<ProfiledApplication, DynError> package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, KernelObjects kernel_objects, std::span<const StaticTemplateRegion> template_regions,
    std::span<const ProfileRegion> regions, ProfileGranularity granularity, std::uint32_t invocations);

}  // namespace ipu::runtime
