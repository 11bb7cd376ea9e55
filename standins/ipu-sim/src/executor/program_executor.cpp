// The program executor's side of the device protocol and its supersteps:
// the start-up marks, the host phases' GS2 handshakes, and between them the
// tiles running in parallel up to their next synchronisation.
#include "ipu/sim/program_executor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "../protocol.hpp"
#include "exchange.hpp"
#include "host_phase.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/parallel.hpp"
#include "tile.hpp"

namespace ipu::sim {

namespace {

using detail::Stop;
using detail::Tile;

constexpr std::string_view kTarget = "ipu_sim";

struct Unit {};

}  // namespace

// Drives one run of the application as a state machine: `on_execute` runs every tile to the
// start-up rendezvous, then each GS1/GS2 mark that `on_mark` accepts moves `stage_` on, and
// `advance` runs supersteps until the tiles agree on their next stop.
class ProgramExecutor::Run {
 public:
  // `physical_` is sorted so that `tiles_`, which `on_execute` builds in the same order, can be
  // indexed by binary search in `index_of`; the flip targets are worked out once, before any tile
  // runs.
  Run(const package::Application& application, ProgramExecutorOptions options) : options_(std::move(options)) {
    const package::HostExchange& exchange = application.host_exchange;
    final_mark_ = protocol::final_startup_mark(exchange.startup_mark, application.tiles.size());
    required_pages_ = exchange.required_pages;
    for (const package::TileImage& tile : application.tiles) physical_.push_back(tile.physical_tile);
    std::sort(physical_.begin(), physical_.end());
    flip_targets(application);
  }

  // Every tile must be loaded before any `Tile` is built; on the first missing one the run fails
  // and `tiles_` stays empty.
  void on_execute(DeviceAccess& device) {
    for (const std::uint32_t physical : physical_) {
      if (!device.tile_loaded(physical)) {
        device.violation(fmt::format("tile {} was never loaded", physical));
        stage_ = Stage::Failed;
        return;
      }
    }
    for (const std::uint32_t physical : physical_) {
      tiles_.push_back(std::make_unique<Tile>(physical, device.memory().dense(physical), options_.faults,
                                              options_.word_budget));
    }
    figures_.tiles = static_cast<std::uint32_t>(tiles_.size());
    // Kept so that `finish_phase` can hand the tile memory to the `after_phase` callback.
    memory_ = &device.memory();
    std::vector<std::size_t> all(tiles_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    // The first superstep should end at `Stop::Startup`, which moves `AwaitStartup` to
    // `AwaitFinalMark`; any other stop fails the run or reports it.
    advance(device, std::move(all));
  }

  // The accepted order is: the final start-up mark on GS1, any number of GS1 mark 1 writes, a GS2
  // rendezvous once the required pages are attached, then pairs of GS2 handshakes for each host
  // phase. Any GS1 after the rendezvous is refused.
  Reply on_mark(DeviceAccess& device, const MarkWrite& write) {
    const bool gs1 = write.reg == HspRegister::Gs1;
    switch (stage_) {
      case Stage::AwaitFinalMark:
        if (!gs1 || write.mark != final_mark_) {
          return refuse(device, fmt::format("final mark {} on {} is not the startup mark {}", write.mark,
                                            gs1 ? "GS1" : "GS2", final_mark_));
        }
        stage_ = Stage::AwaitRendezvous;
        return Reply::Acknowledge;
      case Stage::AwaitRendezvous:
        if (gs1) {
          // This leaves the stage unchanged, so the mark may repeat before the rendezvous.
          if (write.mark == 1) return Reply::Acknowledge;  // the session starts
          return refuse(device, fmt::format("GS1 mark {} at session start", write.mark));
        }
        // A page counts as attached only when its host buffer is non-empty.
        for (const std::uint32_t page : required_pages_) {
          if (device.host_buffer(page).empty())
            return refuse(device, fmt::format("GS2 before host page {} is attached", page));
        }
        // `advance` leaves the stage at `PhaseFirst`, `Completed` or `Failed`, which `reply` turns
        // into the answer.
        resume_all(device);
        return reply();
      case Stage::PhaseFirst:
        if (gs1) return refuse(device, fmt::format("GS1 mark {} while the application runs", write.mark));
        // On success this sets `PhaseSecond`; a refused or broken phase sets `Failed`, so `reply`
        // holds.
        host_phase(device, write);
        return reply();
      case Stage::PhaseSecond:
        if (gs1) return refuse(device, fmt::format("GS1 mark {} while the application runs", write.mark));
        // The tiles pass the host phase here; a tile whose host run has phases left does not run
        // and keeps waiting at `HostPhase`.
        resume_all(device);
        return reply();
      case Stage::Completed:
        return refuse(device, fmt::format("{} mark {} after every tile completed", gs1 ? "GS1" : "GS2", write.mark));
      // Before start-up and after a failure, marks are held without adding a violation.
      case Stage::AwaitStartup:
      case Stage::Failed: return Reply::Hold;
    }
    // Reached only for a `stage_` value outside the enumeration.
    return Reply::Hold;
  }

  bool completed() const { return stage_ == Stage::Completed; }
  const RunFigures& figures() const { return figures_; }

 private:
  enum class Stage : std::uint8_t {
    AwaitStartup,
    AwaitFinalMark,
    AwaitRendezvous,
    PhaseFirst,   // tiles wait at a host phase; its first handshake moves the chunk
    PhaseSecond,  // its second handshake lets the tiles go on
    Completed,
    Failed,
  };

  // A mark is acknowledged unless the work it asked for broke.
  Reply reply() const { return stage_ == Stage::Failed ? Reply::Hold : Reply::Acknowledge; }

  // After this, every later mark is held silently through the `Failed` case.
  Reply refuse(DeviceAccess& device, std::string what) {
    device.violation(std::move(what));
    stage_ = Stage::Failed;
    return Reply::Hold;
  }

  std::string name(const Tile& tile) const {
    return fmt::format("tile {} (logical {})", tile.physical(), tile.logical());
  }

  // ---- Supersteps ---------------------------------------------------------------

  void resume_all(DeviceAccess& device) { advance(device, resumed()); }

  // Every tile passes its synchronisation; the ones that must run before
  // their next one.
  std::vector<std::size_t> resumed() {
    std::vector<std::size_t> runnable;
    // A tile whose `resume` returns false is not run, so its `stop()` stays what it was. For
    // example, a tile at phase 1 of a two-phase host run still shows `HostPhase` in the next
    // `agreed_stop`.
    for (std::size_t i = 0; i < tiles_.size(); ++i)
      if (tiles_[i]->resume()) runnable.push_back(i);
    return runnable;
  }

  // Runs the runnable tiles to their next synchronisation and performs the
  // exchanges among them, until the tiles wait at a host phase, complete,
  // or something breaks.
  void advance(DeviceAccess& device, std::vector<std::size_t> runnable) {
    // Each pass is one superstep: run, count the compute, agree on a stop, then either exchange
    // and go on, or return to wait for the host.
    for (;;) {
      (void)parallel_for_each(runnable.size(), [&](std::size_t i) -> Result<void, Unit> {
        // Each task touches only its own `Tile`; the `Unit` error is never produced, so the result
        // is discarded.
        tiles_[runnable[i]]->run();
        return {};
      });
      // The work is counted before the stop is checked, so a superstep that ends in a trap still
      // records its kernels.
      record_compute(runnable);
      const Stop stop = agreed_stop(device);
      switch (stop) {
        case Stop::Exchange:
          // On failure, `exchange` has already reported the problem and set `Failed`.
          if (!exchange(device)) return;
          // The tiles that halted at the exchange resume, either through link register 10 or into
          // their compute run's kernel.
          runnable = resumed();
          continue;
        case Stop::Startup:
          // The rendezvous is allowed only once: reaching it again from any later stage fails the
          // run.
          stage_ = stage_ == Stage::AwaitStartup ? Stage::AwaitFinalMark : fail(device, "tiles reached the start-up rendezvous twice");
          return;
        case Stop::HostPhase:
          // A host phase adds no cycles of its own: the clocks only move one past the slowest
          // tile.
          synchronise(0);
          stage_ = Stage::PhaseFirst;
          return;
        case Stop::Done: complete(device); return;
        // The trap or disagreement has already been reported by `agreed_stop`.
        case Stop::Fault: stage_ = Stage::Failed; return;
      }
    }
  }

  // The stop every tile agrees on; a trap or a disagreement is reported and
  // counts as Fault.
  Stop agreed_stop(DeviceAccess& device) {
    // Every trapped tile is reported and has its context set, not just the first one found.
    bool trapped = false;
    for (const auto& tile : tiles_) {
      if (tile->stop() != Stop::Fault) continue;
      trapped = true;
      device.violation(fmt::format("{} traps at 0x{:x}: {}", name(*tile), tile->pc(), tile->fault()));
      set_trapped(device, *tile);
    }
    // With no tiles there is nothing to agree on, and the result is `Fault` without a violation.
    if (trapped || tiles_.empty()) return Stop::Fault;
    const Tile& first = *tiles_.front();
    for (const auto& tile : tiles_) {
      // Tiles at a host phase must also agree on how many phases they have passed. For example,
      // one tile after 2 and another after 3 is reported.
      const bool same_phase = tile->stop() != Stop::HostPhase || tile->host_phases() == first.host_phases();
      if (tile->stop() == first.stop() && same_phase) continue;
      device.violation(fmt::format("{} waits at {} after {} host phases while {} waits at {} after {}", name(first),
                                   detail::stop_name(first.stop()), first.host_phases(), name(*tile),
                                   detail::stop_name(tile->stop()), tile->host_phases()));
      return Stop::Fault;
    }
    return first.stop();
  }

  // The supervisor stops with its trap's exception in its status word.
  static void set_trapped(DeviceAccess& device, const Tile& tile) {
    // Context 0 is given the tile's trap kind from bit 4 up in its status word, together with the
    // tile's pc.
    device.set_context(tile.physical(), 0,
                       ContextState{true, true, static_cast<std::uint32_t>(tile.trap_kind()) << 4, tile.pc()});
  }

  // Returns `Failed` so that the `Startup` case can assign it in one expression.
  Stage fail(DeviceAccess& device, std::string what) {
    device.violation(std::move(what));
    return Stage::Failed;
  }

  // Every tile's clock moves past the slowest one's, then by `cycles`.
  void synchronise(std::uint64_t cycles) {
    // For example, clocks at 100 and 140 with `cycles` 30 all become 140 + 1 + 30 = 171.
    std::uint64_t latest = 0;
    for (const auto& tile : tiles_) latest = std::max(latest, tile->cycle());
    for (const auto& tile : tiles_) tile->set_cycle(latest + 1 + cycles);
  }

  // Only tiles that called kernels count. A superstep without kernel calls makes no compute phase
  // and gets no `after_phase` call.
  void record_compute(std::span<const std::size_t> ran) {
    PhaseFigures phase{PhaseFigures::Kind::Compute, figures_.compute_phases};
    for (const std::size_t i : ran) {
      const detail::TileWork work = tiles_[i]->take_work();
      if (work.kernel_calls == 0) continue;
      ++phase.tiles;
      phase.flops += work.flops;
      phase.kernel_calls += work.kernel_calls;
      phase.busiest_tile_flops = std::max(phase.busiest_tile_flops, work.flops);
    }
    if (phase.kernel_calls == 0) return;
    ++figures_.compute_phases;
    figures_.flops += phase.flops;
    figures_.kernel_calls += phase.kernel_calls;
    // This sums each phase's busiest tile. For example, phase maxima of 10 and 20 give 30, not the
    // busiest tile over the whole run.
    figures_.busiest_tile_flops += phase.busiest_tile_flops;
    finish_phase(phase, true);
  }

  // Host phases pass `keep` false: they are neither stored nor logged, but the callback still sees
  // them once `memory_` is set.
  void finish_phase(const PhaseFigures& phase, bool keep) {
    if (keep) {
      figures_.phases.push_back(phase);
      IPU_DEBUG(kTarget, "simulated device phase",
                {"kind", phase.kind == PhaseFigures::Kind::Exchange ? "exchange" : "compute"},
                {"ordinal", phase.ordinal}, {"tiles", phase.tiles}, {"cycles", phase.cycles}, {"flops", phase.flops},
                {"kernel_calls", phase.kernel_calls}, {"bytes", phase.bytes},
                {"busiest_tile_flops", phase.busiest_tile_flops});
    }
    if (options_.after_phase && memory_) options_.after_phase(phase, *memory_);
  }

  // ---- Exchanges and host phases -------------------------------------------------

  bool exchange(DeviceAccess& device) {
    memory_ = &device.memory();
    // The ordinal counts only exchanges that succeeded, so the first one is 0.
    const std::uint64_t ordinal = figures_.exchange_phases;
    // One slot per tile, so the parallel reads never write to shared entries.
    std::vector<detail::ExchangeTile> tiles(tiles_.size());
    std::vector<std::string> errors(tiles_.size());
    (void)parallel_for_each(tiles_.size(), [&](std::size_t i) -> Result<void, Unit> {
      const Tile& tile = *tiles_[i];
      auto program = detail::read_exchange_program(tile.memory(), tile.exchange_program(), tile.physical());
      if (program) {
        tiles[i] = {tile.physical(), tile.logical(), tile.memory(), std::move(*program)};
      } else {
        errors[i] = std::move(program).error();
      }
      return {};
    });
    // Every tile with an unreadable exchange program is trapped and reported before the run fails,
    // and no exchange starts.
    bool broken = false;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
      if (errors[i].empty()) continue;
      broken = true;
      tiles_[i]->trap(errors[i], detail::Trap::ExchangeConflict);
      device.violation(fmt::format("exchange {}: {}: {}", ordinal, name(*tiles_[i]), errors[i]));
      set_trapped(device, *tiles_[i]);
    }
    if (broken) {
      stage_ = Stage::Failed;
      return false;
    }
    detail::ExchangeOutcome outcome = detail::run_exchange(tiles, ordinal, options_.faults.receive_shift);
    if (!outcome.violations.empty()) {
      for (std::string& violation : outcome.violations) device.violation(fmt::format("timetable violation in {}", violation));
      // The tiles whose receive broke stop with an exchange conflict, so
      // the host's diagnostics name them.
      for (const std::uint32_t physical : outcome.broken_tiles) {
        // `tiles_` is in the same sorted order as `physical_`, so the index found by `index_of`
        // selects the tile.
        Tile& tile = *tiles_[index_of(physical)];
        tile.trap("its receive broke the exchange timetable", detail::Trap::ExchangeConflict);
        set_trapped(device, tile);
      }
      stage_ = Stage::Failed;
      return false;
    }
    ++figures_.exchange_phases;
    figures_.exchange_cycles += outcome.cycles;
    // The exchange's cycles are added after the clocks are aligned, so every tile leaves with the
    // same clock.
    synchronise(outcome.cycles);
    finish_phase({PhaseFigures::Kind::Exchange, ordinal, outcome.tiles, outcome.cycles, 0, 0, outcome.bytes}, true);
    return true;
  }

  void host_phase(DeviceAccess& device, const MarkWrite& write) {
    memory_ = &device.memory();
    // As with exchanges, the ordinal counts only host phases that succeeded.
    const std::uint64_t ordinal = figures_.host_phases;
    // The phase's first handshake hands the host page over, whichever way
    // its chunk goes.
    if (auto unfenced = protocol::unfenced_handover(write, fmt::format("host phase {}", ordinal))) {
      (void)refuse(device, std::move(*unfenced));
      return;
    }
    // Only tiles in a host run take part; tiles in an idle repeat call wait at the phase but send
    // nothing.
    std::vector<detail::HostPhaseTile> active;
    for (const auto& tile : tiles_) {
      if (tile->host_active()) {
        active.push_back({tile->physical(), tile->memory(), tile->host_program(), tile->host_table_entry(),
                          tile->staging()});
      }
    }
    detail::LandedBytes landed;
    // Without injected flips, `run_host_phase` gets an empty callback.
    if (!flips_.empty()) {
      landed = [this](const detail::HostPhaseTile& tile, std::uint32_t address, std::uint64_t length) {
        flip_landed_bytes(tile, address, length);
      };
    }
    detail::HostPhaseOutcome outcome = detail::run_host_phase(active, device, ordinal, landed);
    // The violations are moved into the device report, and the stage stays `PhaseFirst`
    // overwritten by `Failed`, so the mark is held.
    if (!outcome.violations.empty()) {
      for (std::string& violation : outcome.violations) device.violation(std::move(violation));
      stage_ = Stage::Failed;
      return;
    }
    ++figures_.host_phases;
    finish_phase({PhaseFigures::Kind::Host, ordinal, static_cast<std::uint32_t>(active.size()), 0, 0, 0, outcome.bytes},
                 false);
    // The next GS2 lets the tiles go on.
    stage_ = Stage::PhaseSecond;
  }

  // ---- Injected byte flips ---------------------------------------------------------

  // Where each flipped byte lives: every tile slice of its binding that
  // holds it (check_injected_faults made sure there is one).
  void flip_targets(const package::Application& application) {
    for (const InjectedFaults::ByteFlip& flip : options_.faults.byte_flips) {
      for (const package::Binding& binding : application.resident) {
        if (binding.name != flip.binding) continue;
        for (const package::BindingSlice& slice : binding.slices) {
          // The bounds are checked before subtracting, so there is no unsigned underflow. For
          // example, with a slice at host offset 64, length 32 and tile address 0x1000, offset 70
          // maps to 0x1006, while offset 96 is skipped.
          if (flip.offset < slice.host_offset || flip.offset - slice.host_offset >= slice.length) continue;
          const auto address = slice.tile_address + static_cast<std::uint32_t>(flip.offset - slice.host_offset);
          flips_.push_back({slice.tile, address, flip.mask});
        }
      }
    }
  }

  // A flip applies when `address <= flip.address < address + length`, and tile memory is indexed
  // from `kBase`. Because this is an XOR, a range that lands twice flips the byte back.
  void flip_landed_bytes(const detail::HostPhaseTile& tile, std::uint32_t address, std::uint64_t length) {
    for (const FlipTarget& flip : flips_) {
      if (flip.physical != tile.physical || flip.address < address || flip.address - address >= length) continue;
      tile.memory[flip.address - SparseTileMemory::kBase] ^= flip.mask;
      IPU_WARN(kTarget, "simulated device corrupts a landed byte", {"tile", flip.physical},
               {"address", fmt::format("0x{:x}", flip.address)}, {"mask", flip.mask});
    }
  }

  std::size_t index_of(std::uint32_t physical) const {
    // This relies on `physical_` being sorted.
    return static_cast<std::size_t>(std::lower_bound(physical_.begin(), physical_.end(), physical) - physical_.begin());
  }

  void complete(DeviceAccess& device) {
    // Each tile's context 0 ends with a zero status word at the tile's final pc.
    for (const auto& tile : tiles_) device.set_context(tile->physical(), 0, ContextState{true, true, 0, tile->pc()});
    stage_ = Stage::Completed;
    IPU_INFO(kTarget, "simulated device ran the application to completion", {"tiles", figures_.tiles},
             {"exchange_phases", figures_.exchange_phases}, {"compute_phases", figures_.compute_phases},
             {"host_phases", figures_.host_phases}, {"exchange_cycles", figures_.exchange_cycles},
             {"flops", figures_.flops}, {"kernel_calls", figures_.kernel_calls},
             {"busiest_tile_flops", figures_.busiest_tile_flops});
  }

  // An injected flip resolved to one tile's physical address, with the XOR mask to apply there.
  struct FlipTarget {
    std::uint32_t physical = 0;
    std::uint32_t address = 0;
    std::uint8_t mask = 0;
  };

  ProgramExecutorOptions options_;
  std::vector<FlipTarget> flips_;
  // Computed once from the package's start-up mark and the tile count; checked against the GS1
  // mark in `AwaitFinalMark`.
  std::uint32_t final_mark_ = 0;
  std::vector<std::uint32_t> required_pages_;
  std::vector<std::uint32_t> physical_;
  std::vector<std::unique_ptr<Tile>> tiles_;
  Stage stage_ = Stage::AwaitStartup;
  RunFigures figures_;
  // Null until `on_execute` builds the tiles or an exchange or host phase runs; while it is null,
  // `after_phase` is not called.
  const SparseTileMemory* memory_ = nullptr;
};

// The public class only forwards each call to its `Run`.
ProgramExecutor::ProgramExecutor(const package::Application& application, ProgramExecutorOptions options)
    : run_(std::make_unique<Run>(application, std::move(options))) {}
ProgramExecutor::~ProgramExecutor() = default;

void ProgramExecutor::on_execute(DeviceAccess& device) { run_->on_execute(device); }
Reply ProgramExecutor::on_mark(DeviceAccess& device, const MarkWrite& write) { return run_->on_mark(device, write); }
bool ProgramExecutor::completed() const { return run_->completed(); }
const RunFigures& ProgramExecutor::figures() const { return run_->figures(); }

}  // namespace ipu::sim
