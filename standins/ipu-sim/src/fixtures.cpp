/*
 * Builds synthetic inputs for the simulated device: raw ELF images from a segment spec, a
 * patterned bootloader ELF, and a whole echo application whose tiles each get an entry stub, their
 * own tile number and optional shared data. Resident and input bindings are echoed back as outputs
 * that reuse the same slices, plus a completion word. `derive_host_calls` rebuilds the host call
 * list from whatever bindings the application holds, so `echo_application` fills resident, inputs
 * and outputs before calling it.
 */
#include "ipu/sim/fixtures.hpp"

#include <algorithm>

#include "ipu/sim/echo_executor.hpp"

namespace ipu::sim {

namespace {

// Appends integers of a chosen width in one fixed byte order, keeping only the low `bytes` bytes
// of each value.
class Writer {
 public:
  explicit Writer(bool big_endian) : big_endian_(big_endian) {}
  void put(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      // For 0x1234 with two bytes, big-endian gives i=0 shift 8 (0x12) then shift 0 (0x34);
      // little-endian gives 0x34 then 0x12.
      const int shift = 8 * (big_endian_ ? bytes - 1 - i : i);
      out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  bool big_endian_;
  std::vector<std::uint8_t> out_;
};

constexpr std::uint32_t kSliceLimit = 8192;

// One slice per tile, at most 8 KiB each, from `first_tile` on.
std::vector<package::BindingSlice> spread(std::uint32_t bytes, std::uint32_t first_tile, std::uint32_t tiles,
                                          std::uint32_t address) {
  // Pieces run on consecutive tiles and wrap modulo `tiles`, all at the same tile address; 20000
  // bytes from tile 1 over 2 tiles gives (0, 8192, tile 1), (8192, 8192, tile 0), (16384, 3616,
  // tile 1).
  std::vector<package::BindingSlice> slices;
  for (std::uint32_t done = 0, tile = first_tile; done < bytes; done += kSliceLimit, ++tile)
    slices.push_back({done, std::min(kSliceLimit, bytes - done), tile % tiles, address});
  return slices;
}

}  // namespace

std::vector<std::uint8_t> build_elf(const ElfSpec& spec) {
  const int word = spec.class32 ? 4 : 8;
  const std::uint64_t header_bytes = spec.class32 ? 52 : 64;
  const std::uint64_t entry_bytes = spec.class32 ? 32 : 56;
  // Segment bytes start right after the ELF header and the program header table; for ELF64 with
  // two segments that is 64 + 2 * 56 = 176.
  std::uint64_t data = header_bytes + entry_bytes * spec.segments.size();

  Writer w(spec.big_endian);
  for (const int b : {0x7F, int{'E'}, int{'L'}, int{'F'}}) w.put(static_cast<std::uint64_t>(b), 1);
  w.put(spec.class32 ? 1 : 2, 1);
  w.put(spec.big_endian ? 2 : 1, 1);
  w.put(1, 1);  // EV_CURRENT
  // Pads e_ident out to its 16 bytes.
  for (int i = 0; i < 9; ++i) w.put(0, 1);
  w.put(2, 2);       // ET_EXEC
  w.put(0, 2);       // no machine the host knows
  w.put(1, 4);       // version
  w.put(0x4C000, word);  // entry
  w.put(header_bytes, word);  // program headers
  w.put(0, word);             // no section headers
  w.put(0, 4);                // flags
  // e_ehsize, e_phentsize, e_phnum, then e_shentsize; both section-header counts stay 0.
  w.put(header_bytes, 2);
  w.put(entry_bytes, 2);
  w.put(spec.segments.size(), 2);
  w.put(spec.class32 ? 40 : 64, 2);
  w.put(0, 2);
  w.put(0, 2);

  for (const ElfSegment& s : spec.segments) {
    // An explicit offset or size replaces the value that matches the bytes, so a header can
    // describe something other than what follows.
    const std::uint64_t offset = s.file_offset.value_or(data);
    const std::uint64_t file_size = s.file_size.value_or(s.bytes.size());
    const std::uint64_t memory_size = s.memory_size.value_or(s.bytes.size());
    w.put(s.type, 4);
    // ELF64 puts p_flags right after p_type, ELF32 after p_memsz, hence the two conditional
    // writes.
    if (!spec.class32) w.put(7, 4);  // flags: read, write, execute
    w.put(offset, word);
    w.put(s.address, word);
    w.put(s.address, word);
    w.put(file_size, word);
    w.put(memory_size, word);
    if (spec.class32) w.put(7, 4);
    w.put(8, word);
    // Advances by the real byte count even when sizes are overridden, so later default offsets
    // still point where the bytes land.
    data += s.bytes.size();
  }
  // Segment bytes follow all headers, in segment order, which is what the default offsets assume.
  for (const ElfSegment& s : spec.segments) w.bytes().insert(w.bytes().end(), s.bytes.begin(), s.bytes.end());
  return std::move(w.bytes());
}

std::vector<std::uint8_t> bootloader_elf(std::size_t code_bytes) {
  ElfSegment segment;
  segment.bytes.resize(code_bytes);
  // Deterministic filler, i * 37 + 11 truncated to a byte.
  for (std::size_t i = 0; i < code_bytes; ++i) segment.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return build_elf({false, false, {segment}});
}

package::Application echo_application(const EchoApplicationShape& shape) {
  package::Application app;
  // The stub is placed at 0x4C010, the entry address every tile gets below.
  const std::uint64_t stub = app.add_blob({0x10, 0xC0, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43});
  std::vector<std::uint8_t> data(shape.image_bytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint64_t data_blob = app.add_blob(std::move(data));
  for (std::uint32_t t = 0; t < shape.tiles; ++t) {
    package::TileImage tile;
    tile.physical_tile = t;
    tile.entry_address = 0x4C010;
    tile.completion_address = 0x60000;
    tile.segments.push_back({stub, 0, 0x4C010, 8, 8, package::segment_flags::kCode});
    std::vector<std::uint8_t> id(8, 0);
    // The tile number goes little-endian into the first 4 bytes of an 8-byte static segment at
    // 0x4C018.
    for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(t >> (8 * i));
    tile.segments.push_back({app.add_blob(std::move(id)), 0, 0x4C018, 8, 8, package::segment_flags::kStatic});
    // All tiles share one data blob, added only when there is image data.
    if (shape.image_bytes != 0)
      tile.segments.push_back({data_blob, 0, 0x4C020, shape.image_bytes, shape.image_bytes, package::segment_flags::kCode});
    app.tiles.push_back(std::move(tile));
  }

  // Element counts are bytes / 2 since the bindings are f16; resident data is spread from tile 1
  // at 0x70000, inputs from tile 3 at 0x90000.
  if (shape.resident_bytes != 0)
    app.resident.push_back({"weights", "f16", {shape.resident_bytes / 2}, spread(shape.resident_bytes, 1, shape.tiles, 0x70000)});
  if (shape.input_bytes != 0) {
    app.inputs.push_back({"pixels", "f16", {shape.input_bytes / 2}, spread(shape.input_bytes, 3, shape.tiles, 0x90000)});
    // The echo output reads back exactly the slices the input was written to.
    app.outputs.push_back({"pixels_echo", "f16", {shape.input_bytes / 2}, app.inputs.back().slices});
  }
  if (shape.resident_bytes != 0)
    app.outputs.push_back({"weights_echo", "f16", {shape.resident_bytes / 2}, app.resident.back().slices});
  // Four bytes on tile 0 at 0x60000, the same address as each tile's completion_address.
  app.outputs.push_back({"runtime-completion", "u32", {1}, {{0, 4, 0, 0x60000}}});

  package::HostExchange& host = app.host_exchange;
  host.pages = {{4096, 0}, {4096, 1}};
  host.required_pages = {0, 1};
  host.startup_mark = shape.startup_mark;
  // Called after every binding is in place, since the calls are cut from them.
  derive_host_calls(app, shape.invocations);
  app.entry_points.push_back({"graph", 0, 1});
  return app;
}

void derive_host_calls(package::Application& application, std::uint32_t invocations) {
  const auto slices = [](const std::vector<HostChunk>& chunks) {
    std::vector<package::HostSlice> out;
    for (const HostChunk& chunk : chunks) out.push_back(chunk_slice(chunk));
    return out;
  };
  std::vector<package::Binding> outputs;
  for (const package::Binding& binding : application.outputs)
    if (binding.name != "runtime-completion") outputs.push_back(binding);
  std::vector<package::HostCall>& calls = application.host_exchange.calls;
  // Clearing makes a repeated call replace the list instead of appending to it.
  calls.clear();
  const auto resident = slices(cut_host_chunks(application.resident, true));
  // The initialize call exists only when there is resident data and runs once, with two phases per
  // resident slice.
  if (!resident.empty()) calls.push_back({"initialize", resident, {}, 0, static_cast<std::uint32_t>(2 * resident.size()), 1});
  const auto inputs = slices(cut_host_chunks(application.inputs, true));
  const auto results = slices(cut_host_chunks(outputs, false));
  // The graph call's phase count comes from the total number of input and result slices and the
  // invocation count.
  const auto phases = static_cast<std::uint32_t>(host_call_phases(inputs.size() + results.size(), invocations));
  calls.push_back({"graph", inputs, results, 0, phases, invocations});
}

}  // namespace ipu::sim
