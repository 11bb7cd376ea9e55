// Tile images, bindings, entry point and host exchange of the application.
#include "ipu/runtime/packaging/assembly.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ipu/runtime/packaging/region_images.hpp"
#include "ipu/runtime/packaging/template_storage.hpp"
#include "ipu/runtime/packaging/tile_plans.hpp"
#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/parallel.hpp"

namespace ipu::runtime::packaging {

namespace sc = static_codegen;
namespace flags = package::segment_flags;

namespace {

// The entry stub's setzi immediate is 20 bits.
constexpr std::uint32_t kEntryLimit = 0x100000;

// One tile's bytes, made on the pool before its blobs are added in tile order.
struct TileContents {
  std::uint32_t physical = 0;
  std::array<std::uint8_t, 8> stub{};
  std::vector<std::uint8_t> image;  // the final image with its runtime words patched
  std::uint32_t program_length = 0;
  std::vector<std::uint8_t> plan_region;  // [0x58000, plan_end)
  std::vector<RegionBuffer> static_data;  // one per placed range
  std::vector<StoragePiece> storage;
};

// The image offset of a data word symbol.
Result<std::size_t, DynError> word_offset(const elf::LinkedImage& image, std::string_view name) {
  // The containment test is written as address - span.address < span.length so that no address +
  // length sum is formed, which could overflow 32 bits near the top of the address space.
  const std::uint32_t address = IPU_TRY(sc::symbol(image.symbols, name));
  for (const elf::ImageSpan& span : image.spans) {
    if (address >= span.address && address - span.address < span.length) {
      return static_cast<std::size_t>(span.image_offset + (address - span.address));
    }
  }
  // A symbol that resolves but lies in no span, for example in a gap between segments, is an error
  // rather than offset zero.
  return unexpected(DynError::format("{} is outside linked image segments", name));
}

Result<std::vector<std::uint8_t>, DynError> plan_region(const TileExchangePlans& plans) {
  // The region starts zero-filled and runs from kPlanRegionBase to plan_end, so bytes that no plan
  // or table covers stay zero. For example, a plan_end of 0x58010 gives 16 bytes, and a plan_end
  // at or below the base gives an empty region.
  std::vector<std::uint8_t> region(plans.plan_end > kPlanRegionBase ? plans.plan_end - kPlanRegionBase : 0, 0);
  for (const ExchangePlanWords& plan : plans.plans) {
    // Each plan's words are written little-endian at the plan's absolute address, taken relative
    // to kPlanRegionBase. A failing write returns at once.
    IPU_TRY_VOID(write_region_bytes(region, kPlanRegionBase, plan.address, little_endian_bytes(plan.words)));
  }
  // Compute-run entry tables go into the same region after the plans, at their own table
  // addresses.
  for (const sc::ExchangeComputeRun& run : plans.runs) {
    IPU_TRY_VOID(write_region_bytes(region, kPlanRegionBase, run.table_address, little_endian_bytes(run.entries)));
  }
  return region;
}

// Builds one tile's bytes from index i into the parallel arrays of in (programs, images.of_tile,
// program_bases, placed, exchanges, host_plans). It reads only shared inputs and returns an owned
// value, so tiles can be built concurrently.
Result<TileContents, DynError> tile_contents(const AssemblyInputs& in, std::size_t i, std::size_t program_bytes) {
  TileContents out;
  const std::uint16_t tile = in.programs[i].tile;
  out.physical = IPU_TRY(in.topology.physical(tile));
  const elf::LinkedImage& image = in.images.images[in.images.of_tile[i]];
  out.stub = IPU_TRY(entry_stub(image.entry));
  // The image bytes are copied because of_tile lets several tiles map to one linked image, and the
  // patches below write values for this tile only.
  out.image = image.bytes;
  const RuntimeWords words{in.program_bases[i], tile, out.physical, in.placed[i].runtime_state_base,
                           in.staging_address, in.profiled};
  IPU_TRY_VOID(patch_runtime_words(out.image, image, words));
  // The final program is passed only by size here. Its bytes are moved into a blob later, and its
  // length must fit 32 bits.
  out.program_length = IPU_TRY(checked_cast<std::uint32_t>(program_bytes));
  out.plan_region = IPU_TRY(plan_region(in.exchanges[i]));
  // Each placed range [first, second) gets a zero buffer of second - first bytes, which the host
  // plans are then written into.
  for (const AddressInterval& range : in.placed[i].placed_ranges) {
    out.static_data.push_back({range.first, std::vector<std::uint8_t>(range.second - range.first, 0)});
  }
  IPU_TRY_VOID(write_static_host_plans(in.host_plans[i], in.phases, out.static_data));
  out.storage = IPU_TRY(template_storage_pieces(in.exchanges[i].templates, image.symbols));
  return out;
}

// A segment of a whole blob.
Result<package::TileSegment, DynError> blob_segment(std::uint64_t blob, std::uint32_t address, std::size_t bytes,
                                                    std::uint32_t segment_flags) {
  // The segment starts at offset 0 of the blob and uses the same length for both size fields, so
  // it always covers the whole blob.
  const std::uint32_t length = IPU_TRY(checked_cast<std::uint32_t>(bytes));
  return package::TileSegment{blob, 0, address, length, length, segment_flags};
}

void report_application(const AssemblyInputs& in, const package::Application& app, std::uint32_t max_program) {
  // Returning early skips the min/max scan when nothing would be logged.
  if (!log::enabled(kLogTarget, log::Level::Info)) return;
  std::optional<std::uint32_t> lowest_image, highest_image, lowest_program, highest_program;
  // value_or(v) makes the first value seen both bounds. For bases 0x60000 then 0x50000, lo ends at
  // 0x50000 and hi at 0x60000. Bounds never set are logged as 0.
  const auto widen = [](std::optional<std::uint32_t>& lo, std::optional<std::uint32_t>& hi, std::uint32_t v) {
    lo = std::min(lo.value_or(v), v);
    hi = std::max(hi.value_or(v), v);
  };
  for (const elf::LinkedImage& image : in.images.images) {
    for (const elf::ImageSpan& span : image.spans) widen(lowest_image, highest_image, span.address);
  }
  for (const std::uint32_t base : in.program_bases) widen(lowest_program, highest_program, base);
  log::emit(log::Level::Info, kLogTarget, "packaged static executable graph",
            {{"tiles", app.tiles.size()},
             {"exchange_launches", in.launch_count},
             {"host_inputs", in.graph.input_bindings.size()},
             {"host_outputs", in.graph.output_bindings.size()},
             {"max_program_bytes", max_program},
             {"distinct_image_bases", in.images.images.size()},
             {"minimum_image_base", hex(lowest_image.value_or(0))},
             {"maximum_image_base", hex(highest_image.value_or(0))},
             {"minimum_program_base", hex(lowest_program.value_or(0))},
             {"maximum_program_base", hex(highest_program.value_or(0))}});
}

}  // namespace

Result<std::array<std::uint8_t, 8>, DynError> entry_stub(std::uint32_t entry) {
  // setzi takes a 20-bit immediate: 0xFFFFF is accepted and 0x100000 is rejected.
  if (entry >= kEntryLimit) return unexpected(exchange::ExchangeError::schedule("setzi operand"));
  const std::uint32_t words[] = {sc::setzi_word(0, entry), sc::branch_word(0)};
  const std::vector<std::uint8_t> bytes = little_endian_bytes(words);
  std::array<std::uint8_t, 8> stub{};
  // Two 32-bit words give exactly 8 bytes, so the copy fills the stub array completely.
  std::copy(bytes.begin(), bytes.end(), stub.begin());
  return stub;
}

Result<void, DynError> patch_runtime_words(std::span<std::uint8_t> bytes, const elf::LinkedImage& image,
                                           const RuntimeWords& words) {
  const std::uint32_t worker_base = words.runtime_state_base + kWorkerStateOffset;
  struct Word {
    std::string_view name;
    std::uint32_t value;
  };
  // The logical tile is widened before the multiply so the product is unsigned 32-bit. The seed
  // base is offset one slot, for example physical tile 3 gives 3 * 8 + 8 = 32.
  std::vector<Word> patched{{"quarn_static_program_address", words.program_address},
                            {"quarn_static_worker_sync_context_base", std::uint32_t{words.logical_tile} * 8},
                            {"quarn_static_worker_base", worker_base},
                            {"quarn_static_prng_seed_base", words.physical_tile * 8 + 8},
                            {"quarn_static_host_staging_address", words.staging_address}};
  // Both sampling words start at the worker base. They are patched only in profiled builds, so
  // unprofiled images need not define these symbols.
  if (words.profiled) {
    patched.push_back({"quarn_static_sample_worker_base", worker_base});
    patched.push_back({"quarn_static_sample_next_worker_base", worker_base});
  }
  patched.push_back({"quarn_static_completion_address", words.runtime_state_base});

  // Every offset is resolved before any byte is patched, so a missing symbol returns an error
  // without leaving the buffer half-patched.
  std::vector<std::size_t> offsets;
  offsets.reserve(patched.size());
  for (const Word& w : patched) offsets.push_back(IPU_TRY(word_offset(image, w.name)));
  for (std::size_t k = 0; k < patched.size(); ++k) IPU_TRY_VOID(patch_setzi_immediate(bytes, offsets[k], patched[k].value));
  return {};
}

package::Binding completion_binding(const CompletionTile& completion) {
  // The binding holds one u32 element whose 4 bytes come from the completion tile's physical tile
  // at its completion address.
  return package::Binding{std::string(kCompletionBinding), "u32", {1}, {{0, 4, completion.physical, completion.address}}};
}

Result<package::Application, DynError> assemble_application(const AssemblyInputs& in,
                                                            std::vector<std::vector<std::uint8_t>> final_programs,
                                                            package::HostExchange host_exchange) {
  // The initializer map is built once and reused for every tile's initial segments.
  const InitialBufferMap initializers = initial_buffer_map(in.graph.initial_buffers);
  std::uint32_t max_program = 0;

  // Every tile's contents on the pool; a tile's failure is kept to be
  // returned in tile order, before anything of a later tile.
  struct Never {};
  // The pool's own result type uses the empty Never error, so .value() cannot fail. Each tile's
  // failure stays inside its element and is seen only in the loop below.
  std::vector<Result<TileContents, DynError>> contents = std::move(
      parallel_map(in.programs.size(), [&](std::size_t i) -> Result<Result<TileContents, DynError>, Never> {
        return tile_contents(in, i, final_programs[i].size());
      }).value());

  package::Application app;
  app.tiles.reserve(in.programs.size());
  for (std::size_t i = 0; i < in.programs.size(); ++i) {
    // Unwrapping in index order returns the lowest-indexed failing tile's error, whatever order
    // the pool finished in.
    TileContents tile = IPU_TRY(std::move(contents[i]));
    std::vector<package::TileSegment> segments;
    // Segments are added in a fixed order: entry stub, image spans, program, plan region, static
    // data, template storage, then initial buffers. Blob ids follow the same order.
    segments.push_back(IPU_TRY(blob_segment(app.add_blob({tile.stub.begin(), tile.stub.end()}), kEntryStubAddress, 8,
                                            flags::kCode)));
    const elf::LinkedImage& image = in.images.images[in.images.of_tile[i]];
    const std::uint64_t image_blob = app.add_blob(std::move(tile.image));
    const auto spans = IPU_TRY(span_segments(image_blob, std::span<const elf::ImageSpan>(image.spans)));
    segments.insert(segments.end(), spans.begin(), spans.end());
    max_program = std::max(max_program, tile.program_length);
    segments.push_back(IPU_TRY(blob_segment(app.add_blob(std::move(final_programs[i])), in.program_bases[i],
                                            tile.program_length, flags::kCode)));
    // An empty plan region adds no blob, so no zero-length segment is produced.
    if (!tile.plan_region.empty()) {
      const std::size_t length = tile.plan_region.size();
      segments.push_back(IPU_TRY(blob_segment(app.add_blob(std::move(tile.plan_region)), kPlanRegionBase, length,
                                              flags::kStatic)));
    }
    for (RegionBuffer& buffer : tile.static_data) {
      const std::size_t length = buffer.bytes.size();
      segments.push_back(IPU_TRY(blob_segment(app.add_blob(std::move(buffer.bytes)), buffer.start, length, flags::kStatic)));
    }
    for (StoragePiece& piece : tile.storage) {
      const std::size_t length = piece.bytes.size();
      segments.push_back(IPU_TRY(blob_segment(app.add_blob(std::move(piece.bytes)), piece.address, length,
                                              flags::kTemplate)));
    }
    IPU_TRY_VOID(append_initial_segments(app, segments, initializers, in.programs[i].tile));
    // Every tile starts at the entry stub, which jumps to its image's entry.
    app.tiles.push_back({std::move(segments), tile.physical, kEntryStubAddress, 0, in.placed[i].runtime_state_base});
  }
  // Tiles are ordered by physical tile. stable_sort keeps equal physical ids in logical order.
  std::stable_sort(app.tiles.begin(), app.tiles.end(),
                   [](const package::TileImage& a, const package::TileImage& b) { return a.physical_tile < b.physical_tile; });

  app.inputs = in.graph.input_bindings;
  // Outputs are diagnostics first, then graph outputs, with the completion word always last.
  app.outputs = in.graph.diagnostic_bindings;
  app.outputs.insert(app.outputs.end(), in.graph.output_bindings.begin(), in.graph.output_bindings.end());
  app.outputs.push_back(completion_binding(in.completion));
  app.resident = in.graph.resident_bindings;
  app.entry_points.push_back({"graph", 0, 1});
  app.host_exchange = std::move(host_exchange);
  // Validation runs on the finished application, and the report is logged only after it passes.
  if (auto valid = app.validate(); !valid) return unexpected(DynError(std::move(valid).error()));
  report_application(in, app, max_program);
  return app;
}

}  // namespace ipu::runtime::packaging
