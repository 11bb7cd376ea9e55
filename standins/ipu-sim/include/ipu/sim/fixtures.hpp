// Inputs that stand in for what the real platform provides, for the tests
// and benchmarks that drive the simulated device: ELF images of a tile
// bootloader, and small packaged applications the echo executor runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu/package/application.hpp"

namespace ipu::sim {

// One program header and its file bytes.
struct ElfSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint64_t address = 0x4C000;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> memory_size;  // default: the byte count
  std::optional<std::uint64_t> file_offset;  // default: where the bytes are written
  std::optional<std::uint64_t> file_size;    // default: the byte count
};

struct ElfSpec {
  bool big_endian = false;
  bool class32 = false;
  std::vector<ElfSegment> segments;
};

// An ELF executable with the given program headers and no sections.
std::vector<std::uint8_t> build_elf(const ElfSpec& spec);
// A bootloader image: one loadable segment of `code_bytes` at 0x4C000.
std::vector<std::uint8_t> bootloader_elf(std::size_t code_bytes = 2048);

// An application the echo executor runs: `tiles` tiles (physical ids 0 to
// tiles - 1) whose images begin at 0x4C010 (entry stub, the tile id, then
// `image_bytes` of data); a resident binding "weights", a per-invocation
// input "pixels", the outputs "pixels_echo" and "weights_echo" over the
// same tile memory (so the outputs return the inputs) and the
// runtime-completion word on tile 0; the host calls packaging would make.
struct EchoApplicationShape {
  std::uint32_t tiles = 64;
  std::uint32_t image_bytes = 0;
  std::uint32_t resident_bytes = 0;
  std::uint32_t input_bytes = 256;
  std::uint32_t invocations = 1;
  std::uint32_t startup_mark = 23;
};

package::Application echo_application(const EchoApplicationShape& shape);

// Sets the application's host calls from its bindings as packaging makes
// them: "initialize" for the resident chunks (when there are any) and
// "graph" for the input and output chunks (the runtime-completion binding
// left out), the graph call running `invocations` times.
void derive_host_calls(package::Application& application, std::uint32_t invocations);

}  // namespace ipu::sim
