// The run of the vantor tool, in its fixed order, as functions a test can
// call one by one; the program's main only sets up logging, calls
// `run_tool` and turns its error into the process's exit.
//
// Start: IPU_PROFILE_OUTPUT (and, when set, the profile granularity), the
// model folder and the reference archive, then the mode.
//
// MAP-head-only mode (IPU_SIGLIP_MAP_ONLY): the MAP graph, the memory
// profile, plain packaging (no templates, never profiled), the output files,
// then the build-only stop or the device run and the MAP verification.
//
// Encoder mode: the encoder graph and its head, the memory profile,
// packaging with one template region per template record (profiled when
// IPU_PROFILE_OUTPUT is set), the output files, then the build-only stop or
// the device run, the cycle profile and the encoder verification.
//
// Files are written in this order: memory profile (before packaging, so
// that it exists when packaging fails), package, packed input, and after
// the device run the cycle profile. A file written before a later stop
// stays in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ipu/models/safetensors.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "ipu/runtime/tool/graph_assembly.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

// Cycle profiling, on when IPU_PROFILE_OUTPUT is set.
struct Profiling {
  std::filesystem::path output;  // the cycle-profile file
  ProfileGranularity granularity = ProfileGranularity::Phase;
};

// IPU_PROFILE_OUTPUT and, when it is set, the granularity (whose error is
// returned at once).
Result<std::optional<Profiling>, DynError> profiling_settings(const EnvView& env = process_env());

// Everything after the logging set-up: both modes, up to the build-only
// stop or the verdict. Every failure is returned; files already written
// stay in place.
Result<void, DynError> run_tool(const EnvView& env = process_env());

// The MAP-head-only mode on an opened model and reference archive.
Result<void, DynError> run_map_only(const models::SiglipWeights& weights, const models::TensorArchive& reference,
                                    const EnvView& env = process_env());

// The encoder mode on an opened model and reference archive.
Result<void, DynError> run_encoder(const models::SiglipWeights& weights, const models::TensorArchive& reference,
                                   const std::optional<Profiling>& profiling, const EnvView& env = process_env());

// A packaged application and, when it was profiled, where its samples are.
struct PackagedApplication {
  package::Application application;
  std::optional<ProfileLayout> layout;
};

// Packages the encoder graph with its template regions: plainly, or, with
// profiling, one record per profile region (granularity Graph) or records
// at the granularity annotated with their regions (Phase, Step), then the
// event "enabled SigLIP profiling". Profiling needs one invocation, else
// "semantic profiling currently requires one invocation".
Result<PackagedApplication, DynError> package_encoder(const EncoderBuild& build,
                                                      const std::optional<Profiling>& profiling);

// IPU_MEMORY_PROFILE_OUTPUT set: the allocator memory profile of the graph
// written there. Unset: nothing.
Result<void, DynError> write_memory_profile(const ExecutableGraph& graph, const EnvView& env = process_env());

// IPU_SIGLIP_PACKAGE_OUTPUT set: the package file; then
// IPU_SIGLIP_INPUT_OUTPUT set: the packed input file.
Result<void, DynError> write_output_files(const package::Application& application,
                                          std::span<const std::uint8_t> packed_input,
                                          const EnvView& env = process_env());

// The device run: reads POPLAR_SDK_ENABLED, IPU_CONFIG (the configuration
// image), IPU_BOOTLOADER (or the SDK's tile bootloader), IPU_DEVICE and the
// host-run options, then runs the application on a thread of its own (the
// host run blocks every signal on its thread for good). The outputs of
// every invocation, back to back.
Result<std::vector<std::uint8_t>, DynError> run_device(const package::Application& application,
                                                       std::span<const std::uint8_t> packed_input,
                                                       const EnvView& env = process_env());

// The cycle profile of a profiled run: IPU_CLOCK_HZ, the samples decoded and
// written to `path`; the graph's outputs without the profile words.
Result<std::span<const std::uint8_t>, DynError> write_cycle_profile(const ProfileLayout& layout,
                                                                    std::span<const std::uint8_t> output,
                                                                    const std::filesystem::path& path,
                                                                    const EnvView& env = process_env());

}  // namespace ipu::runtime::tool
