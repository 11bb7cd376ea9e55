// The last step of packaging: every tile's linked image with its per-tile
// runtime words patched, its entry stub, program, plan region, static data,
// template storage and initial buffers become segments backed by
// deduplicated blobs; the host bindings, the "runtime-completion" binding,
// the "graph" entry point and the host exchange complete the application,
// which must pass validation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/packaging/final_link.hpp"
#include "ipu/runtime/packaging/host_layout.hpp"
#include "ipu/runtime/packaging/host_plans.hpp"
#include "ipu/runtime/packaging/static_data.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::packaging {

// The name of the output binding that marks the completion tile and word.
inline constexpr std::string_view kCompletionBinding = "runtime-completion";

// The loader's 8-byte jump to the image entry (setzi of register 0, branch
// through it), little-endian. The exchange "setzi operand" error for an entry
// of 0x100000 or more.
Result<std::array<std::uint8_t, 8>, DynError> entry_stub(std::uint32_t entry);

// The per-tile values of the static runtime's patched data words.
struct RuntimeWords {
  std::uint32_t program_address = 0;  // the program base
  std::uint16_t logical_tile = 0;
  std::uint32_t physical_tile = 0;
  std::uint32_t runtime_state_base = 0;  // also the completion address
  std::uint32_t staging_address = 0;     // the host layout's
  bool profiled = false;                 // patch the two sampling bases too
};

// Patches the setzi immediates of the data words in `bytes`, a copy of
// `image`'s bytes: the program base, logical tile x 8, state base + 0xE0,
// physical tile x 8 + 8, the staging address, (profiled: state base + 0xE0
// twice,) the completion address. Errors: "static runtime has no {} symbol",
// "{} is outside linked image segments", the patch error.
Result<void, DynError> patch_runtime_words(std::span<std::uint8_t> bytes, const elf::LinkedImage& image,
                                           const RuntimeWords& words);

// The runtime-completion binding: one u32 at the completion address.
package::Binding completion_binding(const CompletionTile& completion);

// Everything assembly reads; per-tile lists are in program order.
struct AssemblyInputs {
  const ExecutableGraph& graph;
  const exchange::Topology& topology;
  std::span<const compiler::LoweredTileProgram> programs;
  std::span<const TileExchangePlans> exchanges;
  std::span<const TileHostPlans> host_plans;
  const HostPhases& phases;
  std::span<const PlacedStaticData> placed;
  std::span<const std::uint32_t> program_bases;
  const FinalLinks& images;
  CompletionTile completion;
  std::uint32_t staging_address = 0;
  bool profiled = false;
  std::size_t launch_count = 0;
};

// The application, validated, and the info event "packaged static
// executable graph". The final programs and the host exchange are taken
// over. Tiles are sorted by physical tile.
Result<package::Application, DynError> assemble_application(const AssemblyInputs& inputs,
                                                            std::vector<std::vector<std::uint8_t>> final_programs,
                                                            package::HostExchange host_exchange);

}  // namespace ipu::runtime::packaging
