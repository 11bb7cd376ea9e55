/*
 * Reads the profiling granularity from the environment and gives each granularity value a debug
 * name.
 */
#include "ipu/support/format.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"

namespace ipu::runtime {

Result<ProfileGranularity, DynError> ProfileGranularity::from_environment(const EnvView& env) {
  // The aggregate switch wins over any granularity text and forces whole-graph records.
  if (env_switch("IPU_PROFILE_AGGREGATE", env)) return ProfileGranularity(Graph);
  // An unset variable means phase; any text other than the three names is an error that quotes it.
  const std::string value = env_text("IPU_PROFILE_GRANULARITY", env).value_or("phase");
  if (value == "graph") return ProfileGranularity(Graph);
  if (value == "phase") return ProfileGranularity(Phase);
  if (value == "step") return ProfileGranularity(Step);
  return unexpected(DynError::format("IPU_PROFILE_GRANULARITY must be graph, phase, or step; got {}",
                                     debug_quoted(value)));
}

std::string_view ProfileGranularity::debug() const noexcept {
  switch (value_) {
    case Graph:
      return "Graph";
    case Phase:
      return "Phase";
    case Step:
      return "Step";
  }
  // Reached only if value_ holds none of the three enumerators.
  return "Unknown";
}

}  // namespace ipu::runtime
