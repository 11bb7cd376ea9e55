// The tile program emitter: one tile's whole control program. Host phases
// before, inside and after the counted invocation loop; the exchange set-up;
// one call per kernel command, per exchange step (into its plan), per compact
// run and per static-template instance; cycle samples when profiled; the jump
// to the completion routine; then the template trampoline and bodies.
//
// Every operand is an immediate fixed at packaging time, and the program's
// length depends only on the tile's steps, runs, templates, host phases and
// profile: measuring (base 0, every symbol at 0x4C010) and final emission
// give programs of equal length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/static_codegen/compact_runs.hpp"
#include "ipu/runtime/static_codegen/template_plan.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::static_codegen {

// What `emit` needs of one tile besides its program.
struct EmitInputs {
  const SymbolMap& symbols;                      // static runtime and kernel symbols
  std::span<const std::uint32_t> plan_addresses;  // one per exchange step, in step order
  std::span<const ExchangeComputeRun> runs;       // by first step
  std::span<const StaticTemplatePlan> templates;  // region order, storage addresses placed
  const HostPhaseLists& host_phases;
  const ProfileCode* profile = nullptr;  // profiled packages only
  std::uint32_t base = 0;                // tile address of word 0 (0 when measuring)
  std::uint32_t invocations = 1;         // non-zero
};

// The program as words. Errors: "static graph invocation count must be
// nonzero", the profile checks ("profile boundary count differs from tile
// step count", "static templates cannot profile exchange sync boundaries",
// "static template instances have different profile boundaries"), missing
// symbols, "missing exchange plan address", "unused exchange plan address",
// "kernel input register overflow", "kernel {} on tile {} needs {}
// input/argument registers; at most {} are available", "active host run has
// no descriptor table", the operand errors and address overflows.
Result<TileCode, DynError> emit_code(const compiler::LoweredTileProgram& program, const EmitInputs& inputs);

// The program as little-endian bytes: `emit_code` in the argument order
// packaging uses.
Result<std::vector<std::uint8_t>, DynError> emit(const compiler::LoweredTileProgram& program, const SymbolMap& symbols,
                                                 std::span<const std::uint32_t> plan_addresses,
                                                 std::span<const ExchangeComputeRun> runs,
                                                 std::span<const StaticTemplatePlan> templates,
                                                 const HostPhaseLists& host_phases, const ProfileCode* profile,
                                                 std::uint32_t base, std::uint32_t invocations);

// Appends the calls of one list of host phases (records in runs, see
// `HostPhaseCall`): one `quarn_static_repeat_call` per run of idle phases,
// one `quarn_static_host_run` per run of active phases with one program.
// Records merge exactly as the phases they stand for would.
Result<void, DynError> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                                        std::span<const HostPhaseCall> calls);

}  // namespace ipu::runtime::static_codegen
