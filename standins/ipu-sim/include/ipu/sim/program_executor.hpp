// The program executor: the simulated tiles run what the application loaded
// into them, unchanged. After the execute sentinel every loaded tile starts at
// its entry stub (0x4C010) and runs its control program word by word: the
// control words through the code generator's decoder, each native body (the
// marker word 0x5A7E0100 | n and its descriptor) as a C++ model: the static
// runtime's routines as README.md documents them, the kernels through the
// kernel models.
//
// Tiles run in lockstep supersteps, as the real device does: each tile runs
// on its own until it reaches a synchronisation (an exchange program, a host
// phase, the start-up rendezvous or the completion routine); when every tile
// has reached the same kind, the device performs it: an exchange runs every
// tile's exchange program on the cycle-exact timetable (README.md,
// "Exchange"), a host phase waits for the host's two GS2 handshakes and moves
// its chunk through the packet descriptors and run tables packaging wrote. Tiles of one
// superstep run in parallel on the pool; each touches only its own memory, so
// results do not depend on the thread count.
//
// A word that is neither a decodable control word nor a native body, a
// kernel that rejects its call, a receive that takes another sender's words
// or nothing, or tiles that disagree on the next synchronisation is a
// violation (DeviceAccess::violation) naming the tile, the address or the
// exchange and cycle; the tile traps, and the device acknowledges nothing
// more, so the host stops at its next wait.
//
// What it is not: a timing model beyond the exchange timetable. Every tile
// keeps a cycle counter for the profile samples (one cycle per control word,
// a kernel's FLOPs at 64 multiply-adds per cycle, exchanges at their
// timetable length after a common sync); nothing is timed against it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/sim/executor.hpp"
#include "ipu/support/result.hpp"

namespace ipu::sim {

// One superstep of the run.
struct PhaseFigures {
  enum class Kind : std::uint8_t { Exchange, Compute, Host };
  Kind kind = Kind::Compute;
  // Position among the supersteps of its kind, from 0 over the whole run.
  std::uint64_t ordinal = 0;
  // Exchange: tiles whose program sends or receives; compute: tiles that ran
  // a kernel; host: tiles that took part in the transfer.
  std::uint32_t tiles = 0;
  // Exchange: the timetable's length in cycles (the longest tile program).
  std::uint64_t cycles = 0;
  // Compute: the multiply-add FLOPs of the GEMM bodies (2 per multiply-add).
  std::uint64_t flops = 0;
  std::uint64_t kernel_calls = 0;
  // Exchange: bytes received over all receivers; host: bytes transferred.
  std::uint64_t bytes = 0;
  // Compute: the most GEMM FLOPs one tile ran, which bounds the phase's
  // time at any per-tile rate.
  std::uint64_t busiest_tile_flops = 0;

  bool operator==(const PhaseFigures&) const = default;
};

// What the run did, for the closing note and the tests.
struct RunFigures {
  std::uint32_t tiles = 0;  // tiles that ran
  std::vector<PhaseFigures> phases;
  std::uint64_t exchange_phases = 0;
  std::uint64_t compute_phases = 0;
  std::uint64_t host_phases = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t flops = 0;
  std::uint64_t kernel_calls = 0;
  // The busiest tile's FLOPs summed over the compute supersteps.
  std::uint64_t busiest_tile_flops = 0;

  bool operator==(const RunFigures&) const = default;
};

// Faults a test injects to show that the run fails for the right reason.
// Nothing is injected unless asked.
struct InjectedFaults {
  // Exchange `exchange` (its ordinal) takes the receive of the lowest
  // physical tile that receives (or of `tile`) `cycles` cycles late (early
  // when negative), as if its mux selection had been moved.
  struct ReceiveShift {
    std::uint64_t exchange = 0;
    std::int32_t cycles = 1;
    std::optional<std::uint32_t> tile;

    bool operator==(const ReceiveShift&) const = default;
  };
  // After every call of a GEMM body whose kernel name begins with `kernel`,
  // storage columns `first` and `second` (0..15) of every 16-column panel of
  // its C16 output trade places (each swap in list order).
  struct ColumnSwap {
    std::string kernel;
    std::uint32_t first = 0;
    std::uint32_t second = 1;

    bool operator==(const ColumnSwap&) const = default;
  };
  // Byte `offset` of the constant host tensor `binding` (a weight, say)
  // arrives XORed with `mask` on every tile slice that holds it, whenever a
  // host transfer lands it: one byte of the application corrupted before
  // the program reads it.
  struct ByteFlip {
    std::string binding;
    std::uint64_t offset = 0;
    std::uint8_t mask = 0x80;

    bool operator==(const ByteFlip&) const = default;
  };
  std::optional<ReceiveShift> receive_shift;
  std::vector<ColumnSwap> column_swaps;
  std::vector<ByteFlip> byte_flips;
  // Every attention softmax finds its score block zeroed when it starts, so
  // every query weighs the keys of its block equally (probability 1, row
  // maximum 0, sum the key count) and the merge of the blocks averages all
  // keys: attention becomes the plain mean of the values.
  bool uniform_softmax = false;
  // Every attention softmax finds its scores multiplied by head_dim^-0.5
  // (rounded to FP16) when it starts, so together with its own factor the
  // scores are scaled by 1/head_dim instead of head_dim^-0.5.
  bool scores_over_head_dim = false;

  bool empty() const {
    return !receive_shift && column_swaps.empty() && byte_flips.empty() && !uniform_softmax && !scores_over_head_dim;
  }
  bool operator==(const InjectedFaults&) const = default;
};

// The faults of the text forms "receive:EXCHANGE:CYCLES[:TILE]",
// "columns:KERNEL:FIRST:SECOND", "weight-byte:BINDING:OFFSET:MASK" (MASK
// 1..255, decimal or 0x hexadecimal), "softmax-uniform" and
// "score-scale:head_dim", several separated by ';'. An empty text injects
// nothing. The error names the part that does not parse.
Result<InjectedFaults, std::string> parse_injected_faults(std::string_view text);

// Whether the faults fit `application`: every byte flip names a constant
// host tensor and a byte inside it. The error says which does not.
Result<void, std::string> check_injected_faults(const InjectedFaults& faults, const package::Application& application);

struct ProgramExecutorOptions {
  InjectedFaults faults;
  // Control words one tile may run between two synchronisations before it
  // counts as spinning.
  std::uint64_t word_budget = std::uint64_t{1} << 28;
  // Called after every superstep with its figures and the device memory
  // (physical tiles), on the device's thread.
  std::function<void(const PhaseFigures&, const SparseTileMemory&)> after_phase;
};

class ProgramExecutor final : public TileExecutor {
 public:
  explicit ProgramExecutor(const package::Application& application, ProgramExecutorOptions options = {});
  ~ProgramExecutor() override;
  ProgramExecutor(const ProgramExecutor&) = delete;
  ProgramExecutor& operator=(const ProgramExecutor&) = delete;

  void on_execute(DeviceAccess& device) override;
  Reply on_mark(DeviceAccess& device, const MarkWrite& write) override;

  // Every tile ran its completion routine.
  bool completed() const;
  const RunFigures& figures() const;

 private:
  class Run;
  std::unique_ptr<Run> run_;
};

}  // namespace ipu::sim
