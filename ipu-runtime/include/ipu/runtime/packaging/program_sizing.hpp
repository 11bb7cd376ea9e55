// What every tile's image must contain, the preliminary links that learn the
// static runtime's size and symbols, and the exact size of every tile's
// generated program.
//
// A tile's link roots are the static-runtime routines every tile calls, the
// compact-run routine when the tile has runs, and "quarn_" + the kernel of
// each of its compute steps, sorted byte-wise without repeats. Tiles with
// equal roots share one preliminary link (from 0x4C010 up, no regions).
// Programs are measured with code base 0 and every symbol at 0x4C010: the
// emitter's output length does not depend on either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// Where the loader's entry stub jumps from; preliminary images start here and
// measured programs call every symbol here.
inline constexpr std::uint32_t kEntryStubAddress = 0x4C010;

// The routines every tile links: barrier, completion, host run and repeat
// call; the two sampling routines when profiled; the template patch routine
// when the package has template regions.
std::vector<std::string> base_link_roots(bool profiled, bool templates);

// One tile's roots: `base`, the compact-run routine when `has_runs`, and the
// kernel of every compute step, sorted byte-wise without repeats.
std::vector<std::string> tile_link_roots(std::span<const std::string> base, const compiler::LoweredTileProgram& program,
                                         bool has_runs);

// The distinct root lists (in the order of the first tile that has each) and
// each tile's list.
struct LinkRoots {
  std::vector<std::vector<std::string>> lists;
  std::vector<std::size_t> of_tile;
};

// Every tile's roots, on the pool.
LinkRoots link_roots_for_all(std::span<const compiler::LoweredTileProgram> programs,
                             std::span<const TileExchangePlans> exchanges, bool profiled, bool templates);

// One preliminary link per distinct root list (image i for list i), on the
// calling thread. A link error is returned boxed.
Result<std::vector<elf::LinkedImage>, DynError> link_preliminary_images(const elf::LinkInputs& inputs,
                                                                        const LinkRoots& roots);

// What emitting one tile's program reads besides its symbols and base.
struct TileEmission {
  const compiler::LoweredTileProgram& program;
  const TileExchangePlans& exchanges;
  const TileHostPlans& host;
  const HostPhases& phases;
  const ProfileCode* profile = nullptr;  // profiled packages only
  std::uint32_t invocations = 1;
};

// The tile's program: its host phases from its host plans, its exchange
// plans, runs and templates.
Result<static_codegen::TileCode, DynError> emit_tile_program(const TileEmission& tile,
                                                             const static_codegen::SymbolMap& symbols,
                                                             std::uint32_t base);

// The program's byte length, which must fit 32 bits.
Result<std::uint32_t, DynError> program_bytes(const static_codegen::TileCode& code);

// Every name a measured program may call (the static-runtime routines and
// "quarn_" + each compute step's kernel), all at 0x4C010.
static_codegen::SymbolMap measuring_symbols(const compiler::LoweredTileProgram& program);

// The program size of one tile, emitted at base 0 with the measuring
// symbols. A logical tile outside the topology fails with the exchange
// `Tile` error.
Result<std::uint32_t, DynError> measure_program_size(const TileEmission& tile, const exchange::Topology& topology);

// The program grown by the tile's executable host-plan objects, each at the
// next multiple of 8; "generated program and host plan size overflow" past
// 32 bits. A tile without such objects keeps its size unrounded.
Result<std::uint32_t, DynError> executable_size(std::uint32_t program_size, const TileHostPlans& host);

}  // namespace ipu::runtime::packaging
