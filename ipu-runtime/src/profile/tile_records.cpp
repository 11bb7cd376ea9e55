/*
 * Builds the profile records of one tile's lowered program and flags the lowered steps at which
 * each record is taken. TileRecorder holds the schedule index, the program and the per-phase
 * template marks by reference, and appends each record together with the flag of the step that
 * closes it. The granularity mode gives one record per step, per phase run or nothing but a final
 * whole-graph record. The regions mode gives one record per caller region. The free checks
 * validate regions before these run, and build_tile_records picks the mode and adds the
 * semantic-region annotations.
 */
#include "tile_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ipu/support/invariant.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::detail {

using compiler::ComputePhase;
using compiler::ComputeStep;
using compiler::ExchangeStep;
using compiler::IdleStep;
using compiler::KernelCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using package::ProfileStep;

namespace {

// Aborts through broken_invariant on a compute step without a command, so callers may rely on the
// reference.
const compiler::LoweredComputeCommand& command_of(const ComputeStep& step) {
  if (!step.command) broken_invariant("internal error: a lowered compute step has no command");
  return *step.command;
}

// Compute steps carry their phase in their command; exchange and idle steps carry it directly.
std::uint64_t phase_of(const LoweredTileStep& step) {
  return std::visit(
      [](const auto& s) -> std::uint64_t {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s)>, ComputeStep>) {
          return command_of(s).phase;
        } else {
          return s.phase;
        }
      },
      step);
}

class TileRecorder {
 public:
  // The flags get one entry per lowered step; the three references must outlive the recorder.
  TileRecorder(const ProfileScheduleIndex& index, const LoweredTileProgram& program,
               const std::vector<bool>& in_template)
      : index_(index), program_(program), in_template_(in_template), records_{{}, ProfileFlags(program.steps.size())} {}

  // The synchronisation and exchange pair, or inside a template instance the
  // one record that covers both.
  void exchange(std::size_t i, bool reduce) {
    const auto& step = std::get<ExchangeStep>(program_.steps[i]);
    // A phase beyond the template marks counts as outside any template instance.
    if (step.phase < in_template_.size() && in_template_[step.phase]) {
      append_template_exchange_profile(index_, program_, records_.steps, records_.flags, i, reduce);
    } else {
      append_exchange_profile(index_, program_, records_.steps, records_.flags, i, reduce);
    }
  }

  // The record and the flag of its closing step are always added together, which is how regions()
  // detects a second region ending at the same step.
  void record_after(std::size_t i, ProfileStep step) {
    records_.steps.push_back(std::move(step));
    records_.flags.set_step(i);
  }

  // The position the next appended record will take, passed to the record builders.
  std::uint64_t next() const { return records_.steps.size(); }

  // Exchange steps go through exchange() unreduced; compute and idle steps each get one record
  // flagged at their own index.
  void steps() {
    for (std::size_t i = 0; i < program_.steps.size(); ++i) {
      const LoweredTileStep& step = program_.steps[i];
      if (std::holds_alternative<ExchangeStep>(step)) {
        exchange(i, false);
      } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
        record_after(i, compute_profile_step(command_of(*compute), next()));
      } else {
        const auto& idle = std::get<IdleStep>(step);
        record_after(i, idle_compute_profile_step(index_, next(), idle.operation_id, idle.phase));
      }
    }
  }

  // Walks runs of consecutive steps that share a phase, e.g. step phases [3,3,4] give runs [0,2)
  // and [2,3). Exchange runs still record each step, reduced; other runs collapse into one record
  // flagged at the run's last step.
  void phases() {
    const auto& steps = program_.steps;
    std::vector<const KernelCommand*> commands;
    for (std::size_t i = 0; i < steps.size();) {
      const std::uint64_t phase = phase_of(steps[i]);
      std::size_t end = i + 1;
      while (end < steps.size() && phase_of(steps[end]) == phase) ++end;

      if (std::holds_alternative<ExchangeStep>(steps[i])) {
        for (std::size_t k = i; k < end; ++k) {
          if (!std::holds_alternative<ExchangeStep>(steps[k])) {
            broken_invariant("internal error: entered unreachable code: one phase lowered to mixed step kinds");
          }
          exchange(k, true);
        }
      } else {
        // A compute run is described by the schedule's commands on this tile, not by the lowered
        // steps; with no commands here it becomes an idle record under the phase's operation.
        const ComputePhase* compute = index_.phase(phase).compute();
        if (compute == nullptr) broken_invariant("internal error: entered unreachable code: expected a compute phase");
        commands.clear();
        for (const std::uint32_t c : index_.commands_on(phase, program_.tile)) commands.push_back(&compute->commands[c]);
        record_after(end - 1, commands.empty()
                                  ? idle_compute_profile_step(index_, next(), compute->operation_id, phase)
                                  : phase_compute_profile_step(commands, phase, next()));
      }
      i = end;
    }
  }

  // Regions are processed in order, and each adds one record at the last step whose phase is below
  // the region's end. With step phases [0,2,5], region [1,4) closes at step 1 (phase 2). Region
  // [3,5) also lands on step 1, but phase 2 < 3, so it fails.
  Result<void, DynError> regions(std::span<const ProfileRegion> regions) {
    const auto& steps = program_.steps;
    for (std::size_t k = 0; k < regions.size(); ++k) {
      const ProfileRegion& region = regions[k];
      // The tile's steps ascend by phase: the region closes at the last step
      // below its end.
      const auto closing = std::partition_point(steps.begin(), steps.end(), [&](const LoweredTileStep& s) {
        return phase_of(s) < region.end_phase;
      });
      // Either the tile has no steps or every step lies at or beyond the region's end.
      if (closing == steps.begin()) return unexpected(DynError::message("profile region has no lowered tile step"));
      const auto i = static_cast<std::size_t>(closing - steps.begin()) - 1;
      if (phase_of(steps[i]) < region.start_phase) {
        return unexpected(DynError::format("profile region {} has no lowered tile step", region.name));
      }
      if (records_.flags.step(i)) {
        return unexpected(DynError::message("multiple profile regions end at the same tile step"));
      }
      // The region index and start phase must fit in 32 bits before the record is built.
      IPU_TRY_VOID(checked_cast<std::uint32_t>(k));
      IPU_TRY_VOID(checked_cast<std::uint32_t>(region.start_phase));
      record_after(i, region_profile_step(region.name, k, region.start_phase, region.end_phase));
    }
    return {};
  }

  // Tags each record with the region holding its phase, read from numbers[1]. The binary search
  // needs regions ascending and non-overlapping. With regions [0,4) and [6,9), phase 5 finds
  // [6,9), which starts after 5, so it fails.
  Result<void, DynError> annotate(std::span<const ProfileRegion> regions) {
    for (ProfileStep& step : records_.steps) {
      const std::uint64_t phase = step.numbers[1];
      const auto it = std::partition_point(regions.begin(), regions.end(),
                                           [&](const ProfileRegion& r) { return r.end_phase <= phase; });
      if (it == regions.end() || it->start_phase > phase) {
        return unexpected(DynError::format("profile phase {} is outside the semantic regions", phase));
      }
      step.metadata.reserve(step.metadata.size() + 1);  // exactly one more, not twice as many
      step.metadata.push_back(package::ProfileMetadata{"semantic_region", it->name});
    }
    return {};
  }

  // Moves the records out, leaving the recorder's records emptied.
  TileRecords take() && { return std::move(records_); }
  TileRecords& records() { return records_; }

 private:
  const ProfileScheduleIndex& index_;
  const LoweredTileProgram& program_;
  const std::vector<bool>& in_template_;
  TileRecords records_;
};

}  // namespace

// Ranges are clamped to the phase count; a range starting past it marks nothing, and overlapping
// ranges are harmless.
std::vector<bool> template_instance_phases(std::span<const StaticTemplateRegion> templates, std::size_t phase_count) {
  std::vector<bool> inside(phase_count, false);
  for (const StaticTemplateRegion& region : templates) {
    for (const PhaseRange& range : region.phase_ranges) {
      const std::uint64_t end = std::min<std::uint64_t>(range.end, phase_count);
      for (std::uint64_t p = range.start; p < end; ++p) inside[p] = true;
    }
  }
  return inside;
}

Result<void, DynError> check_region_partition(std::span<const ProfileRegion> regions, std::uint64_t phase_count) {
  // For 7 phases, [0,3),[3,7) passes, while [0,3),[4,7) fails at the gap and an empty list fails
  // at once.
  bool ok = !regions.empty() && regions.front().start_phase == 0 && regions.back().end_phase == phase_count;
  for (std::size_t k = 0; ok && k < regions.size(); ++k) {
    ok = regions[k].start_phase < regions[k].end_phase &&
         (k + 1 == regions.size() || regions[k].end_phase == regions[k + 1].start_phase);
  }
  if (!ok) return unexpected(DynError::message("profile regions must be nonempty and exactly partition the graph phases"));
  return {};
}

Result<void, DynError> check_region_order(std::span<const ProfileRegion> regions) {
  // Gaps and shared boundaries pass, and overlaps fail; zero or one region always passes.
  for (std::size_t k = 1; k < regions.size(); ++k) {
    if (regions[k].start_phase < regions[k - 1].end_phase) {
      return unexpected(DynError::message("profile regions must be in ascending phase order"));
    }
  }
  return {};
}

Result<TileRecords, DynError> build_tile_records(const ProfileScheduleIndex& index,
                                                 const LoweredTileProgram& program, const ProfileOptions& options,
                                                 const std::vector<bool>& in_template) {
  TileRecorder recorder(index, program, in_template);
  // Regions mode returns before any annotation, and its records stay chained.
  if (const auto* by_regions = std::get_if<ProfileOptions::Regions>(&options.mode)) {
    IPU_TRY_VOID(recorder.regions(by_regions->regions));
    return std::move(recorder).take();
  }

  const auto& granularity = std::get<ProfileOptions::Granularity>(options.mode);
  switch (granularity.granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Phase:
      recorder.phases();
      break;
    case ProfileGranularity::Step:
      recorder.steps();
      break;
  }
  // Annotation runs before the graph record is appended, so only step and phase records are
  // tagged.
  if (granularity.regions) IPU_TRY_VOID(recorder.annotate(*granularity.regions));
  if (granularity.granularity == ProfileGranularity::Graph) {
    recorder.records().steps.push_back(graph_profile_step());
    recorder.records().chained = false;
  }
  return std::move(recorder).take();
}

}  // namespace ipu::runtime::detail
