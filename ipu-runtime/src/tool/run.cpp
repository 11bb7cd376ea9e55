// The tool's run order: start, the two modes up to the build-only stop, and
// the device run with the verification of each mode.
#include "ipu/runtime/tool/run.hpp"

#include <utility>

#include "ipu/runtime/profile/memory_profile.hpp"
#include "ipu/runtime/tool/output_files.hpp"
#include "ipu/runtime/tool/settings.hpp"
#include "ipu/runtime/tool/verify.hpp"
#include "ipu/support/log.hpp"

namespace ipu::runtime::tool {
namespace {

// Log target for this tool's messages.
constexpr std::string_view kTarget = "vantor";

// The graph is not needed after packaging: its schedule is by far the
// largest value of a run, so it goes before the files and the device run.
void release_graph(PackagingInput& packaging) {
  // Called only after the memory profile and packaging, which both read the graph and its objects.
  packaging.graph = ExecutableGraph{};
  packaging.objects = {};
}

}  // namespace

// Granularity is read only when a profile output path is set, so a bad granularity value fails
// only then.
Result<std::optional<Profiling>, DynError> profiling_settings(const EnvView& env) {
  std::optional<std::filesystem::path> output = profile_output_path(env);
  if (!output) return std::optional<Profiling>{};
  const ProfileGranularity granularity = IPU_TRY(ProfileGranularity::from_environment(env));
  return std::optional<Profiling>{Profiling{std::move(*output), granularity}};
}

// Settings and both archives are read before the mode is chosen. Map-only mode ignores the
// profiling settings.
Result<void, DynError> run_tool(const EnvView& env) {
  const std::optional<Profiling> profiling = IPU_TRY(profiling_settings(env));
  const models::SiglipWeights weights = IPU_TRY(models::SiglipWeights::open(model_folder(env)));
  const models::TensorArchive reference = IPU_TRY(models::TensorArchive::open(reference_archive(env)));
  if (map_only_mode(env)) return run_map_only(weights, reference, env);
  return run_encoder(weights, reference, profiling, env);
}

Result<void, DynError> write_memory_profile(const ExecutableGraph& graph, const EnvView& env) {
  const std::optional<std::filesystem::path> path = memory_profile_output(env);
  // An unset output path writes nothing and succeeds.
  if (!path) return {};
  const package::MemoryProfile profile = IPU_TRY(allocator_memory_profile(graph));
  return write_memory_profile_file(*path, profile);
}

// The package and the packed input are written independently, each only when its path is set.
Result<void, DynError> write_output_files(const package::Application& application,
                                          std::span<const std::uint8_t> packed_input, const EnvView& env) {
  if (const std::optional<std::filesystem::path> path = package_output(env))
    IPU_TRY_VOID(write_package_file(*path, application));
  if (const std::optional<std::filesystem::path> path = packed_input_output(env))
    IPU_TRY_VOID(write_packed_input_file(*path, packed_input));
  return {};
}

// Order: memory profile, packaging, release of the graph, output files, and then the device run
// unless build-only is set. The files are written even in build-only mode.
Result<void, DynError> run_map_only(const models::SiglipWeights& weights, const models::TensorArchive& reference,
                                    const EnvView& env) {
  MapOnlyBuild build = IPU_TRY(build_map_only_graph(weights, reference, env));
  PackagingInput& packaging = build.packaging;
  IPU_TRY_VOID(write_memory_profile(packaging.graph, env));
  const package::Application application =
      IPU_TRY(package_graph_repeated(packaging.graph, packaging.objects, packaging.invocations));
  release_graph(packaging);

  IPU_TRY_VOID(write_output_files(application, packaging.packed_input, env));
  if (build_only(env)) {
    IPU_INFO(kTarget, "SigLIP MAP executable built without device execution");
    return {};
  }
  const std::vector<std::uint8_t> output = IPU_TRY(run_device(application, packaging.packed_input, env));
  // The device output is cut into one slice per invocation before checking against the reference.
  const std::vector<InvocationBytes> invocations = IPU_TRY(split_invocations(output, packaging.invocations));
  return verify_map_only(reference, build.output, invocations, env);
}

// Without profiling, packages with templates and no profile layout. Profiling needs exactly one
// invocation. Graph granularity uses the region-only packer, while the other granularities pass
// the granularity on; both return a layout for the cycle profile.
Result<PackagedApplication, DynError> package_encoder(const EncoderBuild& build,
                                                      const std::optional<Profiling>& profiling) {
  const PackagingInput& p = build.packaging;
  if (!profiling) {
    return PackagedApplication{
        IPU_TRY(package_graph_repeated_with_templates(p.graph, p.objects, build.template_regions, p.invocations)),
        std::nullopt};
  }
  if (p.invocations != 1) return unexpected(DynError::message("semantic profiling currently requires one invocation"));
  ProfiledApplication profiled =
      profiling->granularity == ProfileGranularity::Graph
          ? IPU_TRY(package_graph_repeated_with_templates_profiled_regions(
                p.graph, p.objects, build.template_regions, build.profile_regions, p.invocations))
          : IPU_TRY(package_graph_repeated_with_templates_profiled_with_regions(
                p.graph, p.objects, build.template_regions, build.profile_regions, profiling->granularity,
                p.invocations));
  IPU_INFO(kTarget, "enabled SigLIP profiling", {"granularity", std::string(profiling->granularity.debug())},
           {"regions", build.profile_regions.size()});
  return PackagedApplication{std::move(profiled.application), std::move(profiled.layout)};
}

Result<void, DynError> run_encoder(const models::SiglipWeights& weights, const models::TensorArchive& reference,
                                   const std::optional<Profiling>& profiling, const EnvView& env) {
  // The granularity reaches the graph builder only when profiling is on; finish_encoder_graph then
  // yields the packaging input, outputs and facts.
  EncoderGraph graph = IPU_TRY(build_encoder_graph(
      weights, reference, profiling ? std::optional(profiling->granularity) : std::nullopt, env));
  EncoderBuild build = IPU_TRY(finish_encoder_graph(std::move(graph), weights, env));
  PackagingInput& packaging = build.packaging;
  IPU_TRY_VOID(write_memory_profile(packaging.graph, env));
  const PackagedApplication packaged = IPU_TRY(package_encoder(build, profiling));
  release_graph(packaging);

  IPU_TRY_VOID(write_output_files(packaged.application, packaging.packed_input, env));
  if (build_only(env)) {
    IPU_INFO(kTarget, "SigLIP executable built without device execution", {"layer_count", build.facts.layer_count});
    return {};
  }
  const std::vector<std::uint8_t> output = IPU_TRY(run_device(packaged.application, packaging.packed_input, env));
  std::span<const std::uint8_t> outputs = output;
  // With a profile layout, write_cycle_profile writes the cycle profile and returns the bytes that
  // are then split into invocations in place of the raw device output.
  if (packaged.layout) outputs = IPU_TRY(write_cycle_profile(*packaged.layout, output, profiling->output, env));
  const std::vector<InvocationBytes> invocations = IPU_TRY(split_invocations(outputs, packaging.invocations));
  const EncoderResults results = IPU_TRY(verify_encoder(reference, build.outputs, invocations, env));
  // Success is reported only after verification returns results.
  report_encoder_success(build.facts, results);
  return {};
}

}  // namespace ipu::runtime::tool
