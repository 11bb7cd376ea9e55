// One simulated tile: its registers, its program counter and the static
// runtime's state, running its control program up to the next
// synchronisation. Control words run through the code generator's decoder;
// a native body (marker word) runs as its model: the static runtime's
// routines here, the kernels through the kernel models.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bodies.hpp"
#include "ipu/runtime/static_codegen/decode.hpp"
#include "ipu/sim/program_executor.hpp"

namespace ipu::sim::detail {

// Where a tile waits for the other tiles.
enum class Stop : std::uint8_t {
  Startup,    // in the entry, for the host's start-up rendezvous
  Exchange,   // at an exchange program
  HostPhase,  // at a host phase of a host run or an idle run
  Done,       // in the completion routine
  Fault,      // trapped
};
std::string_view stop_name(Stop stop) noexcept;

// The exception a trapped context reports (bits 4 to 7 of its status).
enum class Trap : std::uint32_t {
  ExchangeConflict = 7,
  InvalidAddress = 8,
  InvalidOp = 9,
  InvalidPc = 10,
};

// Kernel work since the last `take_work`.
struct TileWork {
  std::uint64_t flops = 0;
  std::uint64_t kernel_calls = 0;
};

class Tile {
 public:
  // The entry stub every tile starts at.
  static constexpr std::uint32_t kEntry = 0x4C010;

  Tile(std::uint32_t physical, std::span<std::uint8_t> memory, const InjectedFaults& faults,
       std::uint64_t word_budget);

  // Runs from where the tile stopped to its next synchronisation.
  Stop run();
  Stop stop() const noexcept { return stop_; }
  // The synchronisation was performed. True when the tile must run before
  // it reaches its next one; false when it waits at the next host phase of
  // the same run.
  bool resume();
  // Traps the tile from outside (its exchange program broke the timetable).
  void trap(std::string why, Trap trap);

  // Stop::Exchange: the exchange program's address.
  std::uint32_t exchange_program() const noexcept { return exchange_program_; }
  // Stop::HostPhase: whether the tile takes part (a host run, not an idle
  // run), its phase program and its run table entry.
  bool host_active() const noexcept;
  std::uint32_t host_program() const noexcept { return routine_.program; }
  std::uint32_t host_table_entry() const noexcept { return routine_.table + 12 * routine_.index; }
  // Stop::Fault.
  const std::string& fault() const noexcept { return fault_; }
  Trap trap_kind() const noexcept { return trap_; }

  std::uint32_t physical() const noexcept { return physical_; }
  std::uint32_t logical() const noexcept { return logical_; }
  std::uint32_t pc() const noexcept { return pc_; }
  std::uint32_t staging() const noexcept { return staging_; }
  std::uint32_t completion() const noexcept { return completion_; }
  std::uint64_t host_phases() const noexcept { return host_phases_; }
  std::span<std::uint8_t> memory() const noexcept { return memory_; }

  std::uint64_t cycle() const noexcept { return cycle_; }
  void set_cycle(std::uint64_t cycle) noexcept { cycle_ = cycle; }
  TileWork take_work() noexcept { return std::exchange(work_, {}); }

 private:
  enum class Resume : std::uint8_t { Program, ThroughLink10, RunExchange, HostPhase, Nothing };
  enum class RoutineKind : std::uint8_t { None, HostRun, RepeatCall, ComputeRun };
  // A routine that spans synchronisations.
  struct Routine {
    RoutineKind kind = RoutineKind::None;
    std::uint32_t count = 0;  // phases or pairs
    std::uint32_t index = 0;
    std::uint32_t table = 0;
    std::uint32_t program = 0;  // host runs: the phases' program
    // Compute runs: the kernel and its fixed operands, and whether the
    // current pair's exchange has run.
    std::uint32_t kernel = 0;
    std::uint32_t output = 0;
    std::array<std::uint32_t, 2> inputs{};
    bool exchanged = false;
  };

  using Step = std::optional<Stop>;
  Step execute(const runtime::static_codegen::ControlWord& word);
  Step transfer(std::uint32_t target, std::uint8_t reg, bool call);
  Step run_body();
  Step step_routine();
  Step call_kernel(const NativeBody& body, std::uint32_t output, std::span<const std::uint32_t> operands);
  Step patch_template();
  Step halt(Stop stop, Resume resume);
  Step fail(std::string why, Trap trap);
  Result<const NativeBody*, std::string> body_at(std::uint32_t address);
  void swap_columns(const NativeBody& body, std::uint32_t output, const InjectedFaults::ColumnSwap& swap);
  void change_scores(const kernel_models::KernelModel& model, std::uint32_t scores);

  std::uint32_t physical_;
  std::span<std::uint8_t> memory_;
  const InjectedFaults& faults_;
  std::uint64_t word_budget_;

  std::uint32_t pc_ = kEntry;
  std::array<std::uint32_t, 16> r_{};
  Stop stop_ = Stop::Fault;
  Resume resume_ = Resume::Nothing;
  Routine routine_;
  std::uint32_t exchange_program_ = 0;
  std::string fault_;
  Trap trap_ = Trap::InvalidOp;

  // The static runtime's values, taken over from the entry's setzi words.
  std::uint32_t logical_ = 0;
  std::uint32_t staging_ = 0;
  std::uint32_t completion_ = 0;
  std::uint32_t sample_next_ = 0;
  std::uint64_t host_phases_ = 0;
  // The attention build constants of the attention bodies the tile ran.
  std::optional<kernel_models::KernelConstants> attention_;

  std::uint64_t cycle_ = 0;
  TileWork work_;
  absl::flat_hash_map<std::uint32_t, std::unique_ptr<NativeBody>> bodies_;
};

}  // namespace ipu::sim::detail
