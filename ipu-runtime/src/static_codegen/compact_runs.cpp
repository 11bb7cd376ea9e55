#include "ipu/runtime/static_codegen/compact_runs.hpp"

#include <optional>
#include <variant>

#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::static_codegen {

namespace {

using compiler::ComputeStep;
using compiler::ExchangeStep;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileStep;

// A run table holds one word per pair; at most 0x3FFFFFFF words keep its byte
// size within 32 bits.
constexpr std::uint64_t kMaxRunPairs = 0x3FFFFFFF;

const LoweredComputeCommand* compute_command(const LoweredTileStep& step) {
  const auto* compute = std::get_if<ComputeStep>(&step);
  return compute ? compute->command.get() : nullptr;
}

// The first pair of a run: its compute command takes exactly two inputs and
// no arguments.
bool starts_run(const LoweredComputeCommand* command) {
  return command != nullptr && command->args.empty() && command->input_addresses.size() == 2;
}

// A later pair repeats the first pair's kernel on the same buffers.
bool continues_run(const LoweredComputeCommand& first, const LoweredComputeCommand* command) {
  return command != nullptr && command->args.empty() && command->key.kernel == first.key.kernel &&
         command->output_address == first.output_address && command->input_addresses == first.input_addresses;
}

}  // namespace

Result<ExchangeComputeRuns, DynError> plan_exchange_compute_runs(const compiler::LoweredTileProgram& program,
                                                                 std::span<const std::uint32_t> plan_addresses,
                                                                 std::uint32_t table_address, bool enabled) {
  ExchangeComputeRuns result{{}, table_address};
  if (!enabled) return result;
  const auto& steps = program.steps;
  const std::size_t n = steps.size();
  const auto unused = [] { return DynError::message("unused exchange plan while finding compact compute runs"); };
  if (n == 0) {
    if (!plan_addresses.empty()) return unexpected(unused());
    return result;
  }

  // The plan address of every exchange step, in one pass.
  std::vector<std::optional<std::uint32_t>> step_plan(n);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::holds_alternative<ExchangeStep>(steps[i]) && taken < plan_addresses.size()) {
      step_plan[i] = plan_addresses[taken++];
    }
  }
  if (taken < plan_addresses.size()) return unexpected(unused());
  if (n < 4) return result;

  std::uint32_t cursor = table_address;
  std::size_t j = 0;
  while (j + 3 < n) {
    const LoweredComputeCommand* first = compute_command(steps[j + 1]);
    if (!std::holds_alternative<ExchangeStep>(steps[j]) || !starts_run(first)) {
      ++j;
      continue;
    }
    std::size_t pairs = 1;
    while (j + 2 * pairs + 1 < n && std::holds_alternative<ExchangeStep>(steps[j + 2 * pairs]) &&
           continues_run(*first, compute_command(steps[j + 2 * pairs + 1]))) {
      ++pairs;
    }
    if (pairs < 2) {
      ++j;
      continue;
    }

    ExchangeComputeRun run;
    run.entries.reserve(pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::size_t step = j + 2 * k;
      if (!step_plan[step]) {
        return unexpected(DynError::message("compact compute run exchange has no plan address"));
      }
      const std::uint32_t address = *step_plan[step];
      if (address % 4 != 0) return unexpected(DynError::message("exchange plan address is not word aligned"));
      const bool work = has_exchange_work(std::get<ExchangeStep>(steps[step]));
      run.entries.push_back(address | (work ? 1U : 0U));
    }
    const auto count = IPU_TRY(checked_cast<std::uint32_t>(pairs));
    if (count > kMaxRunPairs) {
      return unexpected(DynError::message("compact exchange/compute run table size overflow"));
    }
    // Rounding up a start within 3 of the top of the address space would wrap
    // to 0 and put the table over the loader entry; it is an overflow too.
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (!checked_add(cursor, 3U, start) || !checked_add(start & ~3U, count * 4, end)) {
      return unexpected(DynError::message("compact exchange/compute run table address overflow"));
    }
    run.first_step = j;
    run.pairs = pairs;
    run.table_address = start & ~3U;
    result.runs.push_back(std::move(run));
    cursor = end;
    j += 2 * pairs;
  }
  result.end = cursor;
  return result;
}

}  // namespace ipu::runtime::static_codegen
