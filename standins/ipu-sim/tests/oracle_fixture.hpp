// A schedule run twice: by the program executor over the tile images the
// code generator emits for it, and by the schedule executor (the oracle).
// After every exchange the executor performs, the memory of every
// allocation (and of every explicit staging range) must be what the oracle
// holds after the same schedule phase; both start those ranges as 0xFF.
#pragma once

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <functional>
#include <map>
#include <memory>

#include "device_fixture.hpp"
#include "ipu/compiler/allocation_index.hpp"
#include "ipu/kernel_models/schedule_executor.hpp"
#include "ipu/runtime/tool/kernel_compilation.hpp"
#include "ipu/sim/program_executor.hpp"

namespace ipu::sim::testing {

// A range of a logical tile's memory that the schedule defines.
struct TensorRange {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
};

inline std::vector<TensorRange> tensor_ranges(const compiler::Schedule& schedule) {
  std::vector<TensorRange> ranges;
  for (const compiler::Allocation& a : schedule.allocations) ranges.push_back({a.tile, a.address, a.bytes});
  for (const compiler::Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const compiler::ExchangeTransfer& t : exchange->transfers)
        if (t.staging) ranges.push_back({t.destination, *t.staging, t.bytes});
    }
  }
  return ranges;
}

// The lowered horizon of every exchange phase with transfers, by phase.
inline std::map<std::uint64_t, std::uint64_t> exchange_horizons(const compiler::Schedule& schedule) {
  const compiler::AllocationIndex index(schedule.allocations);
  const auto lowered = compiler::lower_exchanges_with_index(schedule, exchange::Topology::c600(), index);
  EXPECT_TRUE(lowered) << lowered.error().to_string();
  std::map<std::uint64_t, std::uint64_t> out;
  if (!lowered) return out;
  for (const auto& phase : *lowered)
    if (phase.launches > 0) out[phase.phase] = phase.horizon;
  return out;
}

struct OracleRun {
  std::unique_ptr<TestDevice> device = std::make_unique<TestDevice>();
  std::unique_ptr<ProgramExecutor> executor;
  Images images;
  std::size_t compared_phases = 0;  // exchanges checked against the oracle
  std::vector<std::string> mismatches;
};

// Runs `schedule` (GEMM commands renamed with their block shape, as the
// tool does) on the program executor and compares it with the oracle.
inline OracleRun run_against_oracle(const compiler::Schedule& original, const runtime::HostTensorSet& host,
                                    std::uint32_t invocations = 1, ProgramExecutorOptions options = {},
                                    const std::function<void(TestDevice&, const Images&)>& before_start = {},
                                    const kernel_models::KernelConstants& attention = {}) {
  OracleRun run;
  compiler::Schedule schedule = original.deep_copy();
  runtime::specialize_gemm_row_operations(schedule.phases, 0, schedule.phases.size());
  auto programs = compiler::lower_tile_programs(schedule, exchange::Topology::c600());
  EXPECT_TRUE(programs) << programs.error().to_string();
  if (!programs) return run;
  auto oracle = kernel_models::ScheduleExecutor::create(schedule, attention);
  EXPECT_TRUE(oracle) << oracle.error().to_string();
  if (!oracle) return run;

  const exchange::Topology topology = exchange::Topology::c600();
  const std::vector<TensorRange> ranges = tensor_ranges(schedule);
  SparseTileMemory& memory = run.device->memory();
  for (const TensorRange& r : ranges) {
    EXPECT_TRUE(memory.write(topology[r.tile], r.address, std::vector<std::uint8_t>(r.bytes, 0xFF)));
  }
  run.images = write_images(memory, *programs, invocations, attention);
  load_host_tensors(memory, host);
  EXPECT_TRUE(oracle->load(host));
  run.device->loaded.insert(run.images.physical.begin(), run.images.physical.end());
  if (before_start) before_start(*run.device, run.images);

  std::vector<std::uint64_t> exchanges;  // schedule phases that the device's exchanges stand for
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = schedule.phases[p].exchange();
    if (exchange && !exchange->transfers.empty()) exchanges.push_back(p);
  }
  std::uint64_t oracle_phase = 0;
  auto compare = [&, oracle = &*oracle](const SparseTileMemory& device, std::string_view when) {
    for (const TensorRange& r : ranges) {
      const std::vector<std::uint8_t> expected = oracle->read(r.tile, r.address, r.bytes).value();
      if (device.read_bytes(topology[r.tile], r.address, r.bytes) != expected && run.mismatches.size() < 8)
        run.mismatches.push_back(fmt::format("{}: tile {} 0x{:x}..0x{:x}", when, r.tile, r.address, r.address + r.bytes));
    }
  };
  ProgramExecutorOptions with_oracle = std::move(options);
  auto chained = std::move(with_oracle.after_phase);
  with_oracle.after_phase = [&](const PhaseFigures& phase, const SparseTileMemory& device) {
    if (chained) chained(phase, device);
    if (phase.kind != PhaseFigures::Kind::Exchange || phase.ordinal >= exchanges.size()) return;
    const std::uint64_t through = exchanges[phase.ordinal] + 1;
    EXPECT_TRUE(oracle->run(oracle_phase, through));
    oracle_phase = through;
    compare(device, fmt::format("after exchange phase {}", through - 1));
    ++run.compared_phases;
  };
  run.executor = std::make_unique<ProgramExecutor>(application_of(run.images.physical), std::move(with_oracle));
  start(*run.device, *run.executor);
  if (run.executor->completed() && invocations == 1) {
    EXPECT_TRUE(oracle->run(oracle_phase, schedule.phases.size()));
    compare(memory, "at completion");
  }
  return run;
}

}  // namespace ipu::sim::testing
