// The records and sample flags of one tile in each profile mode, with the
// checks on the caller's regions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "ipu/runtime/profile/step_records.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::detail {

struct TileRecords {
  std::vector<package::ProfileStep> steps;
  ProfileFlags flags;
  bool chained = true;
};

// Per phase of a `phase_count`-phase schedule: whether it lies in an instance
// of one of the static templates.
std::vector<bool> template_instance_phases(std::span<const StaticTemplateRegion> templates, std::size_t phase_count);

// Regions-only profiles: the regions must be non-empty, start at phase 0, end
// at the phase count and follow one another without gap or overlap.
Result<void, DynError> check_region_partition(std::span<const ProfileRegion> regions, std::uint64_t phase_count);

// Annotating regions: each starts no earlier than the previous one ends.
Result<void, DynError> check_region_order(std::span<const ProfileRegion> regions);

// The tile's records (annotated with the granularity options' regions) and
// flags; a whole-graph profile gets its one record, unchained.
// `in_template` is template_instance_phases of the schedule.
Result<TileRecords, DynError> build_tile_records(const ProfileScheduleIndex& index,
                                                 const compiler::LoweredTileProgram& program,
                                                 const ProfileOptions& options, const std::vector<bool>& in_template);

}  // namespace ipu::runtime::detail
