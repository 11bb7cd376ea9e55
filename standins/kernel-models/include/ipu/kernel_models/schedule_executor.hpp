// Test support: runs a compiled schedule on one memory per tile, phase by
// phase, the way the lowering resolves it. Exchange phases copy each lowered
// transfer group's bytes from the source address written into its send word
// to the receive address written into each receiver's row; compute phases
// call the kernel models with the addresses the lowering resolved, every
// tile of a phase in parallel on the pool (a tile touches only its own
// memory, so results do not depend on the thread count).
//
// It stands in for the device below the level of programs: no control
// words, no exchange timing, no host transfers; the simulated device's
// program executor covers those. Tile memory starts as 0xFF bytes (an FP16
// NaN), so a kernel that reads bytes nothing wrote shows it in its results.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/kernel_models/kernels.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/host_tensors.hpp"

namespace ipu::kernel_models {

class ScheduleExecutor {
 public:
  // Lowers `schedule` for the C600 topology; the schedule is not kept.
  static Result<ScheduleExecutor, KernelError> create(const compiler::Schedule& schedule, KernelConstants constants);

  ScheduleExecutor(ScheduleExecutor&&) noexcept;
  ScheduleExecutor& operator=(ScheduleExecutor&&) noexcept;
  ~ScheduleExecutor();

  std::uint16_t tiles() const noexcept { return static_cast<std::uint16_t>(memories_.size()); }
  std::uint64_t phases() const noexcept { return phase_count_; }

  // The memory of a logical tile (allocated on first use).
  TileMemory memory(std::uint16_t tile);
  Result<void, KernelError> write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  Result<std::vector<std::uint8_t>, KernelError> read(std::uint16_t tile, std::uint32_t address, std::uint32_t size);

  // A host tensor's bytes into the slices of its binding (physical tiles of
  // the C600 topology), and back.
  Result<void, KernelError> load(const package::Binding& binding, std::span<const std::uint8_t> bytes);
  Result<std::vector<std::uint8_t>, KernelError> read(const package::Binding& binding);
  // Every input and constant tensor of a host tensor set.
  Result<void, KernelError> load(const runtime::HostTensorSet& host);

  // Runs phases [first, end) in order.
  Result<void, KernelError> run(std::uint64_t first, std::uint64_t end);
  Result<void, KernelError> run() { return run(0, phase_count_); }

 private:
  struct TileCommands {
    std::uint16_t tile;
    std::vector<const compiler::LoweredComputeCommand*> commands;
  };

  ScheduleExecutor() = default;
  Result<void, KernelError> run_exchange(const compiler::LoweredExchangePhase& phase);
  Result<void, KernelError> run_compute(std::uint64_t phase, const std::vector<TileCommands>& work);
  Result<std::uint16_t, KernelError> logical_tile(std::uint32_t physical) const;

  KernelConstants constants_;
  std::uint64_t phase_count_ = 0;
  std::vector<compiler::LoweredTileProgram> programs_;
  std::vector<compiler::LoweredExchangePhase> exchanges_;
  // By phase: the lowered exchange's index in exchanges_, or none.
  std::vector<std::int64_t> exchange_of_phase_;
  // By phase: the tiles with commands, ascending, each with its commands in order.
  std::vector<std::vector<TileCommands>> compute_of_phase_;
  std::vector<std::unique_ptr<std::uint8_t[]>> memories_;
  std::vector<std::int32_t> logical_of_physical_;
};

// The receive address written into a receiver row, and the source address
// written into a sender row's send word; none when the row has no such word.
std::optional<std::uint32_t> receive_address(const exchange::Row& row);
std::optional<std::uint32_t> send_address(const exchange::Row& row);

}  // namespace ipu::kernel_models
