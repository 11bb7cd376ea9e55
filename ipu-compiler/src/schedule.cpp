/*
 * Holds a compiled schedule's layouts, phases, allocations, per-tile peak SRAM and tile count. It
 * also holds an identity that is unique in the process, and an atomically held pointer to a lazily
 * built allocation index, which the schedule owns and frees through
 * detail::destroy_schedule_index. Moves hand the index and the identity to the destination and
 * give the emptied source a new identity, while deep copies and fresh schedules start with no
 * index. append_child_schedule renumbers a child's phase-relative values by the parent's phase
 * count before splicing it on, so the child's phases run after the parent's.
 */
#include "ipu/compiler/schedule.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "internal.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::compiler {

namespace detail {

void broken_invariant(const char* what) noexcept { ipu::broken_invariant(what); }

}  // namespace detail

namespace {

// Hands out distinct values from 1 upward across all schedules. Relaxed ordering suffices because
// only uniqueness is needed, not ordering with other memory.
std::uint64_t next_identity() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Writes the wrapped sum to out even on overflow and returns false in that case; every caller here
// turns false into an error.
bool checked_shift(std::uint64_t value, std::uint64_t offset, std::uint64_t& out) noexcept {
  return !__builtin_add_overflow(value, offset, &out);
}

}  // namespace

std::string debug_tensor_id(TensorId id) { return fmt::format("TensorId({})", id); }

std::string AllocationKind::debug() const {
  switch (tag) {
    case Tag::Home: return "Home";
    case Tag::HomeAlias: return fmt::format("HomeAlias {{ source: {} }}", debug_tensor_id(payload));
    case Tag::ExchangeStaging: return fmt::format("ExchangeStaging {{ phase: {} }}", payload);
  }
  // Reached only for a tag value outside the three cases above.
  return "Home";
}

Schedule::Schedule() noexcept : identity_(next_identity()) {}

Schedule::~Schedule() { detail::destroy_schedule_index(index_.load(std::memory_order_acquire)); }

// A move carries the index with the list it describes; the emptied source
// starts without one.
Schedule::Schedule(Schedule&& other) noexcept
    : layouts(std::move(other.layouts)),
      phases(std::move(other.phases)),
      allocations(std::move(other.allocations)),
      peak_sram(std::move(other.peak_sram)),
      tiles(other.tiles),
      identity_(other.identity_),
      index_(other.index_.exchange(nullptr, std::memory_order_acq_rel)) {
  other.layouts.clear();
  other.phases.clear();
  other.allocations.clear();
  other.peak_sram.clear();
  other.identity_ = next_identity();
}

Schedule& Schedule::operator=(Schedule&& other) noexcept {
  if (this == &other) return *this;
  layouts = std::move(other.layouts);
  phases = std::move(other.phases);
  allocations = std::move(other.allocations);
  peak_sram = std::move(other.peak_sram);
  tiles = other.tiles;
  identity_ = other.identity_;
  // Takes other's index and leaves other with none, then frees the index this schedule held, which
  // described the list just replaced.
  detail::destroy_schedule_index(index_.exchange(other.index_.exchange(nullptr, std::memory_order_acq_rel),
                                                 std::memory_order_acq_rel));
  other.layouts.clear();
  other.phases.clear();
  other.allocations.clear();
  other.peak_sram.clear();
  other.identity_ = next_identity();
  return *this;
}

// The copy gets a new identity and no index; its index is built on the first query.
Schedule Schedule::deep_copy() const {
  Schedule copy;
  copy.layouts = layouts;
  copy.phases = phases;
  copy.allocations = allocations;
  copy.peak_sram = peak_sram;
  copy.tiles = tiles;
  return copy;
}

// Identity and index are left out, so a deep copy compares equal to its source.
bool Schedule::same_contents(const Schedule& other) const {
  return layouts == other.layouts && phases == other.phases && allocations == other.allocations &&
         peak_sram == other.peak_sram && tiles == other.tiles;
}

// Drops the index after allocations are edited, so the next query builds it again from the start.
void Schedule::allocations_edited() noexcept {
  detail::destroy_schedule_index(index_.exchange(nullptr, std::memory_order_acq_rel));
}

void Schedule::discard_profile_metadata(std::uint64_t first, std::uint64_t end) {
  // The range is half-open: first == end is empty, and end may equal the phase count.
  if (first > end || end > phases.size()) {
    detail::broken_invariant("discard_profile_metadata phase range outside the schedule");
  }
  for (std::uint64_t p = first; p < end; ++p) {
    ComputePhase* compute = phases[p].compute();
    if (compute == nullptr) continue;
    // Swapped with empty values, not cleared, so that their memory is
    // released: eight million commands at full size.
    for (KernelCommand& command : compute->commands) {
      std::vector<std::uint64_t>().swap(command.key.shape);
      std::string().swap(command.key.role);
      command.metadata.clear();
    }
  }
}

Result<void, CompileError> append_child_schedule(Schedule& parent, Schedule child) {
  if (parent.tiles != child.tiles) {
    return unexpected(CompileError::graph("composed schedules have different tile counts"));
  }
  // Child phase numbers become parent ones by adding this count: with 5 parent phases, a child
  // allocation starting at phase 2 starts at phase 7.
  const std::uint64_t offset = parent.phases.size();

  // Every check runs on the child before anything reaches the parent.
  for (Allocation& a : child.allocations) {
    // Permanent allocations and open ends keep their marker values unshifted.
    if (!a.permanent()) {
      if (!checked_shift(a.start, offset, a.start)) {
        return unexpected(CompileError::graph("allocation phase overflow"));
      }
      if (!a.open_end() && !checked_shift(a.end, offset, a.end)) {
        return unexpected(CompileError::graph("allocation phase overflow"));
      }
    }
    if (a.kind.is_exchange_staging() && !checked_shift(a.kind.payload, offset, a.kind.payload)) {
      return unexpected(CompileError::graph("staging phase overflow"));
    }
  }
  for (Phase& phase : child.phases) {
    if (ComputePhase* compute = phase.compute()) {
      if (!checked_shift(compute->operation_id, offset, compute->operation_id)) {
        return unexpected(CompileError::graph("operation ID overflow"));
      }
    }
  }

  parent.allocations.insert(parent.allocations.end(), std::make_move_iterator(child.allocations.begin()),
                            std::make_move_iterator(child.allocations.end()));
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  // Per-tile peaks merge by maximum, not by sum.
  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [it, inserted] = parent.peak_sram.try_emplace(tile, bytes);
    if (!inserted && it->second < bytes) it->second = bytes;
  }
  return {};
}

}  // namespace ipu::compiler
