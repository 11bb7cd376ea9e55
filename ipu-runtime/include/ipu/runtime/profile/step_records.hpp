// Profile step records: what each interval between two cycle samples of a
// tile describes, built from the schedule and the tile's lowered program
// before the device runs.
//
// A profiled tile stores a sample at chosen points of its program; record i
// of the tile describes the time from sample i to sample i + 1. The builders
// here make one record each (exchange steps make two: the wait at the
// synchronisation point, then the exchange itself) and set the tile's sample
// flags for the exchange pair. Which builder runs for which lowered step is the
// profiled packaging's choice (profiled_packaging.hpp).
//
// Records of every tile read the same phases, so the schedule is indexed once
// (`ProfileScheduleIndex`): transfers by source and by destination tile,
// commands by tile, and the idle-record text every tile without a command
// shares. Building the records of all tiles then costs time linear in the
// schedule, never tiles x transfers.
//
// The builders do not fail. A phase outside the schedule, a lowered step of
// the wrong kind or a flag beyond the tile's steps is a broken invariant of
// the caller and stops the process.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/support/format.hpp"

namespace ipu::runtime {

// A list of 64-bit values rendered as a shape: "16x64x128"; empty when empty.
struct ProfileShape {
  std::span<const std::uint64_t> values;
};

// The text of one metadata value: integers in decimal (8-bit ones too),
// `Hex` addresses as "0x..." in lower case, flags "true"/"false", shapes
// joined by "x", texts unchanged, anything else by its fmt text form.
std::string profile_value_text(ProfileShape shape);
inline std::string profile_value_text(bool flag) { return flag ? "true" : "false"; }
inline std::string profile_value_text(Hex address) { return fmt::format("{:#x}", address.value); }
inline std::string profile_value_text(std::string_view text) { return std::string(text); }
inline std::string profile_value_text(const std::string& text) { return text; }
inline std::string profile_value_text(const char* text) { return text; }
template <class V>
  requires std::integral<V> && (!std::same_as<V, bool>)
std::string profile_value_text(V value) {
  if constexpr (std::is_signed_v<V>) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  } else {
    return fmt::format("{}", static_cast<std::uint64_t>(value));
  }
}
template <class V>
  requires(!std::integral<V> && fmt::is_formattable<V>::value)
std::string profile_value_text(const V& value) {
  return fmt::format("{}", value);
}

// One metadata pair; the key is taken as it is, the value rendered as text.
template <class V>
package::ProfileMetadata profile_metadata(std::string key, const V& value) {
  return package::ProfileMetadata{std::move(key), profile_value_text(value)};
}

// The sample flags of one tile: a sync flag (a sample at the exchange step's
// synchronisation point) and a step flag (a sample after the step) for every
// lowered step, all clear at first.
class ProfileFlags {
 public:
  explicit ProfileFlags(std::size_t steps) : sync_(steps, false), step_(steps, false) {}

  // A step beyond the list stops the process.
  void set_sync(std::size_t step);
  void set_step(std::size_t step);
  bool sync(std::size_t step) const;
  bool step(std::size_t step) const;
  std::size_t size() const noexcept { return step_.size(); }
  // Sync and step flags set, together: one sample each.
  std::size_t samples() const noexcept;

  const std::vector<bool>& sync_flags() const noexcept { return sync_; }
  const std::vector<bool>& step_flags() const noexcept { return step_; }

 private:
  std::vector<bool> sync_;
  std::vector<bool> step_;
};

// The phases of a schedule indexed by tile: each exchange phase's transfers
// by source and by destination, each compute phase's commands by tile. Holds
// a view of the phases, which must outlive it.
class PhaseTileIndex {
 public:
  explicit PhaseTileIndex(std::span<const compiler::Phase> phases);

  std::span<const compiler::Phase> phases() const noexcept { return phases_; }
  // Phase p; a phase outside the schedule stops the process.
  const compiler::Phase& phase(std::uint64_t p) const;

  // Positions of exchange phase p's transfers sent (received) by `tile`, in
  // transfer order; empty for a compute phase.
  std::span<const std::uint32_t> sends(std::uint64_t p, std::uint16_t tile) const;
  std::span<const std::uint32_t> receives(std::uint64_t p, std::uint16_t tile) const;
  // Positions of compute phase p's commands on `tile`, in command order;
  // empty for an exchange phase.
  std::span<const std::uint32_t> commands_on(std::uint64_t p, std::uint16_t tile) const;

 private:
  enum class Grouping : std::uint8_t { Source, Destination, Command };
  std::span<const std::uint32_t> group(std::uint64_t p, std::uint16_t tile, Grouping grouping) const;

  std::span<const compiler::Phase> phases_;
  // Per phase, the first of its entries in positions_: an exchange phase of
  // n transfers has n positions sorted stably by source, then n by
  // destination; a compute phase its command positions sorted stably by tile.
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint32_t> positions_;
};

// The tile index plus the idle record of every compute phase, which all the
// tiles without a command in that phase share.
class ProfileScheduleIndex : public PhaseTileIndex {
 public:
  explicit ProfileScheduleIndex(std::span<const compiler::Phase> phases);

  // The idle record of a tile without a command in compute phase p that has
  // commands (index and phase still to be set); nullptr for an exchange phase
  // or a compute phase without commands.
  const package::ProfileStep* idle_template(std::uint64_t p) const;

 private:
  std::vector<std::uint32_t> idle_of_;  // per phase: 1 + index into idle_, or 0 for none
  std::vector<package::ProfileStep> idle_;
};

// The record of one exchange step of logical tile `tile` (kind Exchange).
package::ProfileStep exchange_profile_step(const ProfileScheduleIndex& index, std::uint16_t tile,
                                           std::uint64_t record, std::uint64_t phase, std::uint64_t epoch,
                                           bool active);

// Appends the synchronisation record and the exchange record of lowered step
// `step` of `program` to `steps` and sets both of its flags. `reduce` drops
// the per-transfer entries of the exchange record (phase granularity).
void append_exchange_profile(const ProfileScheduleIndex& index, const compiler::LoweredTileProgram& program,
                             std::vector<package::ProfileStep>& steps, ProfileFlags& flags, std::size_t step,
                             bool reduce);

// The exchange step inside a static template instance, whose shared code
// cannot sample at the synchronisation point: one exchange record covering
// the wait and the exchange (its metadata ends with "includes_sync" "true")
// and only the step flag set.
void append_template_exchange_profile(const ProfileScheduleIndex& index, const compiler::LoweredTileProgram& program,
                                      std::vector<package::ProfileStep>& steps, ProfileFlags& flags, std::size_t step,
                                      bool reduce);

// The record of a tile with nothing to run in phase `phase` (kind Idle).
package::ProfileStep idle_compute_profile_step(const ProfileScheduleIndex& index, std::uint64_t record,
                                               std::uint64_t operation, std::uint64_t phase);

// The record of one lowered compute command (step granularity).
package::ProfileStep compute_profile_step(const compiler::LoweredComputeCommand& command, std::uint64_t record);

// The record of a tile's commands (non-empty, in phase order) of compute
// phase `phase` (phase granularity).
package::ProfileStep phase_compute_profile_step(std::span<const compiler::KernelCommand* const> commands,
                                                std::uint64_t phase, std::uint64_t record);

// The record of caller region number `record`, phases [start, end) named
// `name`. Its index and phase hold the low 32 bits of `record` and `start`
// (the caller checks that they fit).
package::ProfileStep region_profile_step(std::string_view name, std::uint64_t record, std::uint64_t start,
                                         std::uint64_t end);

// The single record of an unchained profile: the whole graph.
package::ProfileStep graph_profile_step();

}  // namespace ipu::runtime
