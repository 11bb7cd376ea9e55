// Packaging: a compiled graph and the compiled device kernels become one
// loadable `Application`.
//
// Every entry point runs one packaging attempt in eighteen steps:
//    1-6  checks and lowering (input_checks.hpp)
//    7-9  per-tile exchange plans, the host layout, per-tile host plans
//         (tile_plans.hpp)
//  10-12  link roots, one preliminary link per distinct root list, program
//         sizes (program_sizing.hpp)
//     13  executable placement, with at most one relocation retry
//         (executable_placement.hpp)
//     14  runtime state and static data (static_data.hpp)
//     15  template storage (template_storage.hpp)
//  16-17  re-emission, final links, final programs, the runtime range check
//         and the completion tile (final_link.hpp)
//     18  assembly (assembly.hpp)
// The kernel objects are parsed once per packaging and every link reads the
// parsed set. Per-tile stages run on the data-parallel pool; the links run
// on the calling thread. The caller's graph is never changed: the retry
// packages a relocated copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// The object-file contents in link order (element 0 the static runtime).
using KernelObjects = std::span<const std::vector<std::uint8_t>>;

// Packages the graph run `invocations` times. "graph invocation count must
// be nonzero" for 0.
Result<package::Application, DynError> package_graph_repeated(const ExecutableGraph& graph,
                                                              KernelObjects kernel_objects,
                                                              std::uint32_t invocations);

// The same with one shared code body per static template region.
Result<package::Application, DynError> package_graph_repeated_with_templates(
    const ExecutableGraph& graph, KernelObjects kernel_objects,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations);

// One packaging attempt. `profile_codes` is empty or has one entry per
// program; `programs`, when given, are used as they are instead of lowering
// the schedule (the attempt consumes them). With `retry`, a placement
// failure moves transient tensors out of the executables' way on a copy of
// the graph and packages the copy once more (lowering it again); a failure
// in a later step is final.
Result<package::Application, DynError> package_graph_impl_attempt(
    const ExecutableGraph& graph, KernelObjects kernel_objects, std::vector<ProfileCode> profile_codes,
    std::optional<std::vector<compiler::LoweredTileProgram>> programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations, bool retry);

}  // namespace ipu::runtime
