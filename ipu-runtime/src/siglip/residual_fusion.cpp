/*
 * Takes a trailing residual add off the end of one schedule and merges it into the first affine
 * LayerNorm of another. defer_terminal_residual_add removes the last two phases when they are an
 * exchange that moves nothing followed by a phase made only of in-place add_f16 commands, and
 * returns each add's destination and source. That result is passed to
 * fuse_deferred_residual_into_layer_norm, which finds the first phase at or after first_phase made
 * only of layer_norm_affine_f16 commands. It matches each command's first input to a destination,
 * checks that the source has an allocation live on the command's tile in that phase, and rewrites
 * the command into add_layer_norm_affine_f16 with the source as an extra input.
 */
#include "ipu/runtime/siglip/residual_fusion.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "ipu/compiler/allocation_index.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::runtime {
namespace {

using compiler::ComputePhase;
using compiler::KernelCommand;
using compiler::Phase;
using compiler::TensorId;

// A compute phase with at least one command, all of kernel `kernel`.
const ComputePhase* uniform_compute(const Phase& phase, std::string_view kernel) {
  const ComputePhase* compute = phase.compute();
  // A phase with no commands is rejected here because all_of is true on an empty range, which
  // would otherwise count it as uniform.
  if (compute == nullptr || compute->commands.empty()) return nullptr;
  const bool uniform = std::all_of(compute->commands.begin(), compute->commands.end(),
                                   [kernel](const KernelCommand& c) { return c.key.kernel == kernel; });
  return uniform ? compute : nullptr;
}

DynError failure(const char* text) { return DynError::message(text); }

}  // namespace

Result<std::optional<DeferredResidual>, DynError> defer_terminal_residual_add(compiler::Schedule& schedule) {
  std::vector<Phase>& phases = schedule.phases;
  const std::size_t n = phases.size();
  // An empty optional means nothing was deferred and the schedule is unchanged, which is distinct
  // from the error result.
  if (n < 2) return std::optional<DeferredResidual>();
  const ComputePhase* add = uniform_compute(phases[n - 1], "add_f16");
  const compiler::ExchangePhase* exchange = phases[n - 2].exchange();
  // Sources on other tiles would have to be moved first: only an add whose
  // exchange moves nothing reads everything where the next LayerNorm runs.
  if (add == nullptr || exchange == nullptr || !exchange->transfers.empty()) return std::optional<DeferredResidual>();

  DeferredResidual pairs;
  pairs.reserve(add->commands.size());
  for (const KernelCommand& command : add->commands) {
    // Each add must write its sum over its first input, so out=A, in=[A,B] becomes the pair {A,
    // B}, with A as destination and B as source.
    if (command.inputs.size() != 2 || command.output != command.inputs[0]) {
      return unexpected(failure("terminal residual add has an incompatible command ABI"));
    }
    pairs.push_back({command.output, command.inputs[1]});
  }
  // The two phases are dropped only after every command has passed the check, so an incompatible
  // command leaves the schedule untouched.
  phases.resize(n - 2);
  return std::optional<DeferredResidual>(std::move(pairs));
}

Result<void, DynError> fuse_deferred_residual_into_layer_norm(compiler::Schedule& schedule, std::uint64_t first_phase,
                                                              std::span<const DeferredResidualPair> deferred) {
  std::vector<Phase>& phases = schedule.phases;
  std::uint64_t t = first_phase;
  while (t < phases.size() && uniform_compute(phases[t], "layer_norm_affine_f16") == nullptr) ++t;
  if (t >= phases.size()) return unexpected(failure("deferred residual add has no following affine LayerNorm"));
  // uniform_compute returned non-null for this phase, so compute() is non-null here.
  ComputePhase& target = *phases[t].compute();

  if (target.commands.size() != deferred.size())
    return unexpected(failure("deferred residual add and LayerNorm shard counts differ"));
  std::map<TensorId, TensorId> source_of;
  // insert_or_assign folds repeated destinations into one entry. Since the counts are already
  // equal, deferred {A,B},{A,C} against two commands gives a map of size 1 < 2 and is rejected.
  for (const DeferredResidualPair& pair : deferred) source_of.insert_or_assign(pair.destination, pair.source);
  if (source_of.size() < target.commands.size())
    return unexpected(failure("deferred residual add has duplicate destination shards"));

  // The sources each command will read on its own tile, and which of them
  // have an allocation there that is live in the target phase.
  std::set<std::pair<TensorId, std::uint16_t>> wanted;
  for (const KernelCommand& command : target.commands) {
    if (command.inputs.empty()) broken_invariant("LayerNorm command has an input shard");
    const auto found = source_of.find(command.inputs[0]);
    // Commands whose first input matches no destination are only skipped here and are rejected in
    // the rewriting loop below.
    if (found != source_of.end()) wanted.emplace(found->second, command.tile);
  }
  // A full graph holds about ten million allocations: each source's own are
  // looked up rather than the whole list walked.
  std::set<std::pair<TensorId, std::uint16_t>> live;
  std::set<TensorId> sources;
  for (const auto& [source, tile] : wanted) sources.insert(source);
  for (const TensorId source : sources) {
    for (const std::uint64_t i : compiler::tensor_allocations(schedule, source)) {
      const compiler::Allocation& a = schedule.allocations[i];
      // An allocation is live over the half-open range [start, end). With start 3 and end 5 it
      // counts for t = 3 and 4 but not 5.
      if (a.start > t || t >= a.end) continue;
      if (wanted.contains({a.tensor, a.tile})) live.emplace(a.tensor, a.tile);
    }
  }

  for (KernelCommand& command : target.commands) {
    const auto found = source_of.find(command.inputs[0]);
    if (found == source_of.end())
      return unexpected(failure("deferred residual add has no source for a LayerNorm shard"));
    const TensorId source = found->second;
    if (!live.contains({source, command.tile}))
      return unexpected(failure("deferred residual source is not colocated with LayerNorm"));
    // The source goes in at position 1, so the inputs become [normalized input, residual, ...] and
    // every later input moves one place to the right.
    command.inputs.insert(command.inputs.begin() + 1, source);
    command.key.kernel = "add_layer_norm_affine_f16";
    command.key.role = "add-and-normalize";
    command.metadata.insert_or_assign("label", "fused residual add and LayerNorm");
  }
  return {};
}

}  // namespace ipu::runtime
