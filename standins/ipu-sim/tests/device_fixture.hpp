// Test support for the program executor: tile memory images built the way
// a stand-in link and packaging lay them out (entry stub, static runtime and
// kernel bodies as native bodies, exchange plans, the generated program,
// the runtime state block), a device that hands the executor that memory,
// and the host's start-up marks.
//
// The images carry no host phases: a schedule's inputs are written straight
// into tile memory, so a run goes from the start-up rendezvous to
// completion. Allocations must stay clear of the fixed places below (the
// graphs of these tests allocate in [0x88000, 0xE8000) and the exchange
// window).
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/elf/native_bodies.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/kernel_models/kernels.hpp"
#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/packaging/exchange_plans.hpp"
#include "ipu/runtime/static_codegen/emit.hpp"
#include "ipu/sim/program_executor.hpp"

namespace ipu::sim::testing {

namespace native = elf::native;
using runtime::static_codegen::SymbolMap;

// Where the images put things.
inline constexpr std::uint32_t kStub = 0x4C010;
inline constexpr std::uint32_t kRuntime = 0x4C100;
inline constexpr std::uint32_t kKernels = 0x4D000;
inline constexpr std::uint32_t kPlanEnd = 0x68000;  // plans from 0x58000 up to here
inline constexpr std::uint32_t kProgram = 0x68000;
inline constexpr std::uint32_t kProgramEnd = 0x7C000;
inline constexpr std::uint32_t kState = 0x7C000;  // the runtime state block and completion word

// ---- Native bodies ------------------------------------------------------------

inline void append_name(std::vector<std::uint32_t>& words, std::string_view name) {
  const std::size_t count = name.size() / 4 + 1;  // NUL-terminated, zero-padded
  for (std::size_t w = 0; w < count; ++w) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t i = 4 * w + b;
      if (i < name.size()) word |= std::uint32_t{static_cast<std::uint8_t>(name[i])} << (8 * b);
    }
    words.push_back(word);
  }
}

// Marker, descriptor (family, constants, name) and the family's exit word.
inline std::vector<std::uint32_t> body_words(native::Family family, const std::vector<std::uint32_t>& constants,
                                             std::string_view name) {
  std::vector<std::uint32_t> descriptor{static_cast<std::uint32_t>(family)};
  descriptor.insert(descriptor.end(), constants.begin(), constants.end());
  append_name(descriptor, name);
  std::vector<std::uint32_t> words{native::marker_word(static_cast<std::uint8_t>(descriptor.size()))};
  words.insert(words.end(), descriptor.begin(), descriptor.end());
  const native::FamilyInfo* info = native::find_family(static_cast<std::uint32_t>(family));
  words.push_back(0x43000000u | std::uint32_t{info->link_register} << 20);
  return words;
}

// A kernel's body as the device sources define it: its family and
// constants, and for a codelet wrapper its codelet's.
struct KernelBody {
  native::Family family = native::Family::AddF16;
  std::vector<std::uint32_t> constants;
  std::optional<native::Family> codelet;
  std::vector<std::uint32_t> codelet_constants;
};

// The bodies of the kernels these tests call (the GEMMs after the tool's
// renaming, which puts the block shape in the name).
inline KernelBody kernel_body(const std::string& name, const kernel_models::KernelConstants& attention) {
  using F = native::Family;
  static const std::map<std::string, KernelBody, std::less<>> fixed = {
      {"add_f16", {F::AddF16, {}, {}, {}}},
      {"add_bias_f16_c16", {F::AddBiasF16C16, {}, {}, {}}},
      {"relayout_f16_c16_to_a16", {F::RelayoutF16C16ToA16, {}, {}, {}}},
      {"reblock_f16_a16_to_a16", {F::ReblockF16, {0}, {}, {}}},
      {"reblock_f16_c16_to_a16", {F::ReblockF16, {1}, {}, {}}},
      {"copy_u64", {F::CopyU64, {}, {}, {}}},
      {"gelu_f16_c16_to_a16", {F::GeluF16C16ToA16, {}, {}, {}}},
      {"layer_norm_affine_f16", {F::CodeletWrapper, {}, F::LayerNormCodelet, {0}}},
      {"add_layer_norm_affine_f16", {F::CodeletWrapper, {}, F::LayerNormCodelet, {1}}},
  };
  if (const auto it = fixed.find(name); it != fixed.end()) return it->second;
  if (name.starts_with("attention_pack_")) {
    const std::uint32_t operand = name.find("query") != std::string::npos ? 0 : name.find("key") != std::string::npos ? 1 : 2;
    return {F::CodeletWrapper, {}, F::AttentionPackCodelet,
            {operand, attention.head_dimension, attention.padded_head_dimension, attention.key_block_columns}};
  }
  unsigned rows = 0, inner = 0, columns = 0;
  char kind[16] = {}, step[16] = {};
  if (std::sscanf(name.c_str(), "gemm_%15[a-z0-9]_%15[a-z]_rows_%u_inner_%u_output_%u", kind, step, &rows, &inner,
                  &columns) == 5) {
    return {F::Gemm, {std::string_view(step) == "accumulate" ? 1u : 0u, rows, inner, columns, 0}, {}, {}};
  }
  ADD_FAILURE() << "the fixture has no body for kernel " << name;
  return {};
}

// The static runtime and the kernels at fixed addresses, as one link would
// place them on every tile.
struct RuntimeImage {
  std::map<std::uint32_t, std::vector<std::uint32_t>> words;  // address -> words
  SymbolMap symbols;
};

inline RuntimeImage runtime_image(const std::set<std::string>& kernels,
                                  const kernel_models::KernelConstants& attention = {}) {
  using F = native::Family;
  RuntimeImage image;
  std::uint32_t at = kRuntime;
  auto place = [&](std::string name, std::vector<std::uint32_t> words) {
    image.symbols[name] = at;
    const std::uint32_t address = at;
    at += 4 * static_cast<std::uint32_t>(words.size());
    image.words[address] = std::move(words);
    return address;
  };
  // The entry: eight setzi words (written per tile), its marker, br $m1.
  std::vector<std::uint32_t> start(8, 0);
  for (const std::uint32_t w : body_words(F::StaticStart, {}, "quarn_static_start")) start.push_back(w);
  place("quarn_static_start", start);
  const std::pair<F, const char*> routines[] = {
      {F::StaticWorkerBarrier, "quarn_static_worker_barrier"},
      {F::StaticComplete, "quarn_static_complete"},
      {F::StaticHostRun, "quarn_static_host_run"},
      {F::StaticRepeatCall, "quarn_static_repeat_call"},
      {F::StaticSampleCycle, "quarn_static_sample_cycle"},
      {F::StaticSampleCycleNext, "quarn_static_sample_cycle_next"},
      {F::StaticTemplatePatch, "quarn_static_template_patch"},
      {F::StaticExchangeComputeRun, "quarn_static_exchange_compute_run"},
      {F::WorkerRunCodelets, "quarn_worker_run_codelets"},
  };
  for (const auto& [family, name] : routines) place(name, body_words(family, {}, name));
  at = kKernels;
  for (const std::string& kernel : kernels) {
    KernelBody body = kernel_body(kernel, attention);
    if (body.codelet) {
      const std::string codelet_name = "__runCodelet_" + kernel;
      const std::uint32_t codelet = place(codelet_name, body_words(*body.codelet, body.codelet_constants, codelet_name));
      body.constants = {codelet, image.symbols.at("quarn_worker_run_codelets")};
    }
    place("quarn_" + kernel, body_words(body.family, body.constants, "quarn_" + kernel));
  }
  return image;
}

// The entry stub: a jump to the entry.
inline std::vector<std::uint32_t> entry_stub(std::uint32_t entry) { return {0x19000000u | entry, 0x43000000u}; }

inline void write_words(SparseTileMemory& memory, std::uint32_t tile, std::uint32_t address,
                        std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(4 * words.size());
  std::memcpy(bytes.data(), words.data(), bytes.size());
  ASSERT_TRUE(memory.write(tile, address, bytes)) << fmt::format("tile {} 0x{:x}", tile, address);
}

// ---- Images of a schedule ---------------------------------------------------------

struct Images {
  std::vector<std::uint32_t> physical;  // every tile that runs
  std::map<std::uint32_t, std::vector<std::uint32_t>> programs;  // by physical tile
  RuntimeImage runtime;
};

// Every tile of the lowered schedule gets its image: stub, runtime, kernels,
// plans and runs, program. The setzi words carry the per-tile values
// packaging patches in (program, logical x 8, worker base, PRNG base,
// staging, completion).
inline Images write_images(SparseTileMemory& memory, const std::vector<compiler::LoweredTileProgram>& programs,
                           std::uint32_t invocations, const kernel_models::KernelConstants& attention = {}) {
  Images images;
  std::set<std::string> kernels;
  for (const auto& program : programs)
    for (const auto& step : program.steps)
      if (const auto* compute = std::get_if<compiler::ComputeStep>(&step)) kernels.insert(compute->command->key.kernel);
  images.runtime = runtime_image(kernels, attention);
  const exchange::Topology topology = exchange::Topology::c600();
  for (const compiler::LoweredTileProgram& program : programs) {
    const std::uint32_t physical = topology[program.tile];
    images.physical.push_back(physical);
    const std::size_t launches = static_cast<std::size_t>(std::count_if(
        program.steps.begin(), program.steps.end(), [](const auto& s) { return std::holds_alternative<compiler::ExchangeStep>(s); }));
    auto plans = runtime::packaging::plan_tile_exchanges(program, {}, launches, 0, invocations);
    EXPECT_TRUE(plans) << plans.error().to_string();
    if (!plans) return images;
    EXPECT_LE(plans->plan_end, kPlanEnd);
    const runtime::HostPhaseLists host;
    auto code = runtime::static_codegen::emit_code(
        program, {images.runtime.symbols, plans->plan_addresses, plans->runs, {}, host, nullptr, kProgram, invocations});
    EXPECT_TRUE(code) << code.error().to_string();
    if (!code) return images;
    EXPECT_LE(kProgram + 4 * code->size(), kProgramEnd);

    write_words(memory, physical, kStub, entry_stub(kRuntime));
    for (const auto& [address, words] : images.runtime.words) {
      std::vector<std::uint32_t> copy = words;
      if (address == kRuntime) {
        const std::uint32_t values[8] = {kProgram, 8u * program.tile, kState + 0xE0, 8 * physical + 8, 0, kState, kState + 0xE0, kState + 0xE0};
        for (std::uint32_t r = 0; r < 8; ++r) copy[r] = 0x19000000u | (r + 1) << 20 | values[r];
      }
      write_words(memory, physical, address, copy);
    }
    for (const auto& plan : plans->plans) write_words(memory, physical, plan.address, plan.words);
    for (const auto& run : plans->runs) write_words(memory, physical, run.table_address, run.entries);
    write_words(memory, physical, kProgram, code->words());
    images.programs[physical] = code->words();
  }
  return images;
}

// A host tensor set's bytes into the slices of its bindings.
inline void load_host_tensors(SparseTileMemory& memory, const runtime::HostTensorSet& host) {
  auto load = [&](const std::vector<package::Binding>& bindings, const std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    for (const package::Binding& binding : bindings) {
      for (const package::BindingSlice& slice : binding.slices) {
        ASSERT_TRUE(memory.write(slice.tile, slice.tile_address,
                                 std::span(bytes).subspan(offset + slice.host_offset, slice.length)));
      }
      offset += runtime::binding_bytes(binding);
    }
  };
  load(host.input_bindings(), host.input_bytes());
  load(host.constant_bindings(), host.constant_bytes());
}

// ---- The device -------------------------------------------------------------------

class TestDevice final : public DeviceAccess {
 public:
  TestDevice() : pages_(2, std::vector<std::uint8_t>(4096)) {}

  SparseTileMemory& memory() override { return memory_; }
  std::span<std::uint8_t> host_buffer(std::uint32_t id) override {
    return id < pages_.size() ? std::span<std::uint8_t>(pages_[id]) : std::span<std::uint8_t>{};
  }
  bool tile_loaded(std::uint32_t tile) const override { return loaded.contains(tile); }
  std::chrono::nanoseconds now() const override { return {}; }
  void schedule(std::chrono::nanoseconds, std::function<void(DeviceAccess&)>) override {}
  void clear_mark(HspRegister) override {}
  void set_context(std::uint32_t tile, std::uint32_t context, ContextState state) override {
    contexts[{tile, context}] = state;
  }
  void violation(std::string what) override { violations.push_back(std::move(what)); }

  std::set<std::uint32_t> loaded;
  std::map<std::pair<std::uint32_t, std::uint32_t>, ContextState> contexts;
  std::vector<std::string> violations;
  std::vector<std::vector<std::uint8_t>> pages_;

 private:
  SparseTileMemory memory_;
};

// An application as the executor sees it: its tiles and the start-up mark.
inline package::Application application_of(const std::vector<std::uint32_t>& physical) {
  package::Application app;
  for (const std::uint32_t p : physical) app.tiles.push_back(package::TileImage{{}, p, kStub, 0, kState});
  app.host_exchange.startup_mark = 23;
  app.host_exchange.required_pages = {0, 1};
  return app;
}

// The tiles start, then the host's start-up marks: the final mark, the
// session's GS1, the GS2 rendezvous. Without host phases the tiles run to
// completion inside the last of them.
inline void start(TestDevice& device, TileExecutor& executor) {
  executor.on_execute(device);
  std::uint64_t index = 0;
  for (const auto& [reg, mark] : {std::pair{HspRegister::Gs1, 23u}, {HspRegister::Gs1, 1u}, {HspRegister::Gs2, 1u}}) {
    if (!device.violations.empty()) return;
    executor.on_mark(device, MarkWrite{reg, mark, true, ++index});
  }
}

}  // namespace ipu::sim::testing
