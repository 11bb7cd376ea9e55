// Writes the stand-in SDK's tile bootloader image: a little-endian ELF32
// executable for Colossus with one 1024-byte loadable segment at 0x4C000
// whose first word is the native marker of the bootloader family (the
// simulated device models what the secondary bootloader does). Usage:
// make_bootloader OUTPUT.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ipu/elf/native_bodies.hpp"
#include "standin/sdk/object_writer.hpp"

namespace {

constexpr std::uint32_t kSegmentAddress = 0x4C000;
constexpr std::size_t kSegmentBytes = 1024;
constexpr std::string_view kName = "tile_bootloader";

void put_u32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bootloader OUTPUT\n");
    return 2;
  }
  namespace native = ipu::elf::native;
  std::vector<std::uint8_t> segment(kSegmentBytes, 0);
  // Descriptor: the family, then the name in whole words.
  const std::size_t name_words = kName.size() / 4 + 1;
  put_u32(segment, 0, native::marker_word(static_cast<std::uint8_t>(1 + name_words)));
  put_u32(segment, 4, static_cast<std::uint32_t>(native::Family::Bootloader));
  for (std::size_t i = 0; i < kName.size(); ++i) segment[8 + i] = static_cast<std::uint8_t>(kName[i]);

  auto elf = standin::sdk::write_executable(kSegmentAddress, segment);
  if (!elf) {
    std::fprintf(stderr, "make_bootloader: %s\n", elf.error().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(elf->data()), static_cast<std::streamsize>(elf->size()));
  if (!out) {
    std::fprintf(stderr, "make_bootloader: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
