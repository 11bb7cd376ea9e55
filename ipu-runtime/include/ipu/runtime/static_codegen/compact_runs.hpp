// Compact exchange/compute runs: stretches of a tile's program in which an
// exchange step refills the same staging buffers and a compute step calls the
// same kernel on them, pair after pair. The generated program replaces such a
// stretch by one call of `quarn_static_exchange_compute_run`, which walks a
// run table in the tile's plan region (one word per pair: the pair's exchange
// plan address, bit 0 set when the exchange step has exchange work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen {

struct ExchangeComputeRun {
  std::vector<std::uint32_t> entries;  // per pair: plan address | exchange-work bit
  std::size_t first_step = 0;          // an exchange step
  std::size_t pairs = 0;               // >= 2; covers steps [first_step, first_step + 2 * pairs)
  std::uint32_t table_address = 0;     // a multiple of 4

  bool operator==(const ExchangeComputeRun&) const = default;
};

struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;  // ascending first_step; tables back to back
  std::uint32_t end = 0;                 // first free address after the last table

  bool operator==(const ExchangeComputeRuns&) const = default;
};

// Finds the tile's compact runs, greedily from the left, and lays their
// tables out from `table_address` (each rounded up to a multiple of 4).
// `plan_addresses` holds the plan address of each exchange step in step
// order. With `enabled` false the result is no runs and `end` = table_address.
// Errors: "unused exchange plan while finding compact compute runs",
// "compact compute run exchange has no plan address", "exchange plan address
// is not word aligned", "compact exchange/compute run table size overflow",
// "compact exchange/compute run table address overflow" (also when rounding
// the start up to a multiple of 4 would wrap).
Result<ExchangeComputeRuns, DynError> plan_exchange_compute_runs(const compiler::LoweredTileProgram& program,
                                                                 std::span<const std::uint32_t> plan_addresses,
                                                                 std::uint32_t table_address, bool enabled);

}  // namespace ipu::runtime::static_codegen
