// The compiler's data model: a static program for every tile of one IPU.
//
// Phases run one after another on every tile. In a compute phase each tile
// runs the kernel commands placed on it; in an exchange phase tiles copy
// tensor bytes to one another. Every tensor byte a command touches has an
// allocation: an address range on one tile for a range of phases.
//
// A `Schedule` owns its lists outright. It is moved into the functions that
// consume it and copied only through `deep_copy`, because a full model has
// thousands of phases and about a million allocations.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/tensor_id.hpp"
#include "ipu/support/result.hpp"

namespace ipu::compiler {

// An allocation `end` with all bits set: live to the end of the schedule.
inline constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

// The debug rendering of a tensor id: "TensorId(7)". Messages print bare ids.
std::string debug_tensor_id(TensorId id);

// Reserved layout record: every schedule the system makes carries none.
struct Layout {
  std::vector<std::uint16_t> tiles;
  bool operator==(const Layout&) const = default;
};

// Which kernel a command runs, with its profile description.
struct SpecializationKey {
  std::vector<std::uint64_t> shape;  // e.g. rows and columns, or a GEMM block shape
  std::string kernel;                // generated code calls "quarn_" + kernel
  std::string role;                  // operation role name; empty once discarded
  bool operator==(const SpecializationKey&) const = default;
};

// One kernel call on one tile.
struct KernelCommand {
  std::vector<TensorId> inputs;   // addresses passed after the output's, in order
  std::vector<std::uint32_t> args;  // packed arguments after the input addresses
  SpecializationKey key;
  std::uint32_t alignment = 0;      // declared operand alignment in bytes
  std::uint8_t worker_count = 0;    // worker contexts the kernel runs on
  TensorId output = 0;
  std::map<std::string, std::string> metadata;  // profile annotations
  std::uint16_t tile = 0;
  bool operator==(const KernelCommand&) const = default;
};

// One tile-to-tile copy of a whole tensor's bytes.
struct ExchangeTransfer {
  // Receive address on the destination; absent: the tensor's ExchangeStaging
  // allocation for this phase on the destination.
  std::optional<std::uint32_t> staging;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  bool operator==(const ExchangeTransfer&) const = default;
};

struct ComputePhase {
  std::vector<KernelCommand> commands;
  std::uint64_t operation_id = 0;  // names the operation; shifted by composition
  bool operator==(const ComputePhase&) const = default;
};

struct ExchangePhase {
  std::vector<ExchangeTransfer> transfers;  // may be empty
  bool operator==(const ExchangePhase&) const = default;
};

// A compute or an exchange phase.
struct Phase {
  using Compute = ComputePhase;
  using Exchange = ExchangePhase;

  std::variant<ComputePhase, ExchangePhase> body;

  Phase() : body(ExchangePhase{}) {}
  Phase(ComputePhase compute) : body(std::move(compute)) {}     // NOLINT: implicit by design
  Phase(ExchangePhase exchange) : body(std::move(exchange)) {}  // NOLINT: implicit by design

  bool is_compute() const noexcept { return body.index() == 0; }
  bool is_exchange() const noexcept { return body.index() == 1; }
  // The phase's body when it is of that kind, else nullptr.
  ComputePhase* compute() noexcept { return std::get_if<ComputePhase>(&body); }
  const ComputePhase* compute() const noexcept { return std::get_if<ComputePhase>(&body); }
  ExchangePhase* exchange() noexcept { return std::get_if<ExchangePhase>(&body); }
  const ExchangePhase* exchange() const noexcept { return std::get_if<ExchangePhase>(&body); }

  bool operator==(const Phase&) const = default;
};

// Why an allocation's bytes are on a tile: a tag and one 64-bit payload.
struct AllocationKind {
  enum class Tag : std::uint8_t {
    Home,             // the tensor's own storage
    HomeAlias,        // a view of bytes of `source` on the same tile
    ExchangeStaging,  // receives the tensor in exchange phase `phase`
  };

  Tag tag = Tag::Home;
  std::uint64_t payload = 0;  // HomeAlias: the source tensor; ExchangeStaging: the phase

  static constexpr AllocationKind home() noexcept { return {Tag::Home, 0}; }
  static constexpr AllocationKind home_alias(TensorId source) noexcept { return {Tag::HomeAlias, source}; }
  static constexpr AllocationKind exchange_staging(std::uint64_t phase) noexcept {
    return {Tag::ExchangeStaging, phase};
  }

  constexpr bool is_home() const noexcept { return tag == Tag::Home; }
  constexpr bool is_home_alias() const noexcept { return tag == Tag::HomeAlias; }
  constexpr bool is_exchange_staging() const noexcept { return tag == Tag::ExchangeStaging; }
  // Home or HomeAlias: where commands find the tensor outside staging windows.
  constexpr bool is_home_like() const noexcept { return tag != Tag::ExchangeStaging; }
  constexpr TensorId source() const noexcept { return payload; }
  constexpr std::uint64_t phase() const noexcept { return payload; }

  // "Home", "HomeAlias { source: TensorId(3) }" or "ExchangeStaging { phase: 12 }".
  std::string debug() const;

  constexpr bool operator==(const AllocationKind&) const = default;
};

// A tensor's bytes [address, address + bytes) on one tile, live in the phases
// start <= p < end.
struct Allocation {
  AllocationKind kind;
  TensorId tensor = 0;
  std::uint64_t start = 0;
  std::uint64_t end = kOpenEnd;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  std::uint16_t tile = 0;

  constexpr bool open_end() const noexcept { return end == kOpenEnd; }
  // Resident for the whole schedule.
  constexpr bool permanent() const noexcept { return start == 0 && end == kOpenEnd; }
  // address + bytes, saturating at 0xFFFFFFFF.
  constexpr std::uint32_t end_address() const noexcept {
    const std::uint64_t e = std::uint64_t{address} + bytes;
    return e > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e);
  }

  constexpr bool operator==(const Allocation&) const = default;
};

namespace detail {
class ScheduleIndex;
}  // namespace detail

// The parts of a schedule that validation and lowering read. They need not
// belong to one `Schedule`: packaging's relocation retry lowers the caller's
// phases with a relocated copy of the allocations, so that the phases (most
// of a full-size graph's memory) are never copied.
struct ScheduleParts {
  std::span<const Phase> phases;
  std::span<const Allocation> allocations;
  std::uint16_t tiles = 0;
};

// Schedule::validate_allocations over the parts; the phases only name the
// commands that use a clashing tensor in the error text.
Result<void, CompileError> validate_allocations(const ScheduleParts& schedule);

// The whole compiled graph. A planner fills the fields directly.
//
// The planners answer their questions about `allocations` (which bytes of a
// tile are taken from a phase on, which tensor id is free, where a tensor's
// allocations are) from an index that the schedule keeps: it folds in the
// entries appended since the last question and follows the edits in place
// that the compiler's own functions make (lifetime edits, planners). Code
// that changes or removes existing entries in place by other means calls
// `allocations_edited()` before the next planner call.
class Schedule {
 public:
  std::vector<Layout> layouts;          // always empty; not carried by composition
  std::vector<Phase> phases;            // execution order; index = phase number
  std::vector<Allocation> allocations;  // append order matters (first match wins)
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // per-tile peak SRAM bytes
  std::uint16_t tiles = 0;              // every tile number is below it

  Schedule() noexcept;
  Schedule(Schedule&& other) noexcept;
  Schedule& operator=(Schedule&& other) noexcept;
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  ~Schedule();

  // An equal schedule with an identity of its own.
  Schedule deep_copy() const;

  // A token naming this schedule instance, used by caches that follow one
  // growing schedule. Unique per process; a deep copy gets a new one, a move
  // carries it to the target and gives the emptied source a new one.
  std::uint64_t identity() const noexcept { return identity_; }

  // Clears the profile-only data (shape, role, metadata) of every command of
  // the compute phases in [first, end). first > end or end beyond the phase
  // count stops the process.
  void discard_profile_metadata(std::uint64_t first, std::uint64_t end);

  // Proves the allocation list physically possible (see allocation_index.hpp).
  Result<void, CompileError> validate_allocations() const;

  // The phases, the allocations and the tile count.
  ScheduleParts parts() const noexcept { return {phases, allocations, tiles}; }

  // Contents equal (identity not compared).
  bool same_contents(const Schedule& other) const;

  // Drops the planners' index of `allocations`: the next planner call
  // rebuilds it from the list as it then is.
  void allocations_edited() noexcept;

 private:
  friend class detail::ScheduleIndex;

  std::uint64_t identity_;
  // Made on first use; neither copied nor compared.
  mutable std::atomic<detail::ScheduleIndex*> index_{nullptr};
};

// Appends the child's phases and allocations after the parent's, shifting the
// child's phase numbers by the parent's phase count, and merges the per-tile
// peak entries by maximum. Tensor ids are never changed. On failure the parent
// is unchanged; the child is consumed either way.
Result<void, CompileError> append_child_schedule(Schedule& parent, Schedule child);

}  // namespace ipu::compiler
