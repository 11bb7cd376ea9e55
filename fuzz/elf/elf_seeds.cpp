// Writes the seed corpus of the kernel-object fuzz target into a folder: the
// device kernel sources compiled by the stand-in SDK's compiler (the objects
// the linker sees on every run here), and small hand-made objects that reach
// each relocation type against each kind of target, REL and RELA records,
// compressed and zero-filled sections and symbols in sections the object
// does not have.
//
//   vantor-fuzz-elf-seeds DEVICE_SOURCE_FOLDER OUTPUT_FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "standin/sdk/compiler.hpp"
#include "standin/sdk/graph_program.hpp"
#include "standin/sdk/object_writer.hpp"

namespace fs = std::filesystem;
using standin::sdk::RelocatableObject;

namespace {

// Every macro a device source asks for, with small consistent values; a
// source ignores the ones it does not read.
const std::vector<std::string> kDefines = {
    "-DGEMM_INNER_BLOCK_DIMENSION=64",
    "-DGEMM_OUTPUT_COLUMNS=64",
    "-DGEMM_SMALL_ROWS=12",
    "-DGEMM_SINGLE_ROWS=1",
    "-DGEMM_INIT_SMALL_SYMBOL=quarn_gemm_f16_init_rows_12_inner_64_output_64",
    "-DGEMM_ACCUMULATE_SMALL_SYMBOL=quarn_gemm_f16_accumulate_rows_12_inner_64_output_64",
    "-DATTENTION_HEAD_DIMENSION=32",
    "-DATTENTION_PADDED_HEAD_DIMENSION=32",
    "-DATTENTION_KEY_BLOCK_COLUMNS=16",
    "-DATTENTION_SMALL_QUERY_ROWS=4",
    "-DATTENTION_LARGE_QUERY_ROWS=12",
    "-DATTENTION_SMALL_KEY_ROWS=16",
    "-DATTENTION_LARGE_KEY_ROWS=16",
};

bool write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The device sources through the stand-in compiler; the object is the ELF
// part of the graph program it writes.
int write_compiled(const fs::path& sources, const fs::path& out) {
  int written = 0;
  for (const auto& entry : fs::directory_iterator(sources)) {
    const fs::path path = entry.path();
    if (path.extension() != ".S" && path.extension() != ".cpp") continue;
    std::vector<std::string> arguments = {"--target", "ipu21", "-O1"};
    arguments.insert(arguments.end(), kDefines.begin(), kDefines.end());
    arguments.insert(arguments.end(), {path.string(), "-o", "kernel.gp"});
    auto request = standin::sdk::parse_compile_request(arguments);
    if (!request) {
      std::fprintf(stderr, "vantor-fuzz-elf-seeds: %s\n", request.error().c_str());
      return -1;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto program = standin::sdk::compile_graph_program(*request, text);
    if (!program) {
      std::fprintf(stderr, "vantor-fuzz-elf-seeds: %s: %s\n", path.c_str(), program.error().c_str());
      return -1;
    }
    auto decoded = standin::sdk::decode_graph_program(*program);
    if (!decoded || !write_file(out / fmt::format("kernel-{}{}.o", path.stem().string(),
                                                  path.extension() == ".S" ? "-asm" : "-codelet"),
                                decoded->elf)) {
      std::fprintf(stderr, "vantor-fuzz-elf-seeds: cannot write the object of %s\n", path.c_str());
      return -1;
    }
    ++written;
  }
  return written;
}

// Sections 1 .text.entry, 2 .data.table, 3 .bss; symbols 1 section symbol
// of .data.table, 2 local, 3 entry, 4 kernel (global), 5 undefined,
// 6 absolute, 7 common.
RelocatableObject base_object() {
  RelocatableObject object;
  object.sections = {{".text.entry", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::vector<std::uint8_t>(16, 0)},
                     {".data.table", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 8, std::vector<std::uint8_t>(16, 0x11)},
                     {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 4, {}, 32}};
  object.symbols = {{"", STB_LOCAL, STT_SECTION, 2, 0},
                    {".Llocal", STB_LOCAL, STT_NOTYPE, 2, 4},
                    {"entry", STB_GLOBAL, STT_FUNC, 1, 0},
                    {"kernel", STB_GLOBAL, STT_FUNC, 1, 8},
                    {"quarn_predefined", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0},
                    {"absolute", STB_GLOBAL, STT_NOTYPE, SHN_ABS, 0x4C020},
                    {"common", STB_GLOBAL, STT_OBJECT, SHN_COMMON, 4}};
  return object;
}

int write_handmade(const fs::path& out) {
  std::vector<std::pair<std::string, RelocatableObject>> objects;
  for (std::uint32_t type = 0; type <= 18; ++type) {
    for (std::uint32_t symbol = 1; symbol <= 7; ++symbol) {
      RelocatableObject object = base_object();
      object.relocations = {{1, 4, type, symbol, 0x10}};
      objects.emplace_back(fmt::format("reloc-type{}-symbol{}", type, symbol), object);
    }
  }
  RelocatableObject rel = base_object();
  rel.rela = false;
  rel.relocations = {{1, 0, 4, 1, 0}, {2, 4, 4, 3, 0}, {1, 8, 9, 4, 0}};
  objects.emplace_back("rel-records", rel);

  RelocatableObject compressed = base_object();
  compressed.sections.push_back({".debug_info", SHT_PROGBITS, 0, 1, std::vector<std::uint8_t>(512, 0x33)});
  compressed.sections.back().compress = true;
  compressed.relocations = {{4, 0, 4, 3, 0}};
  objects.emplace_back("compressed-debug", compressed);

  RelocatableObject missing = base_object();
  missing.symbols.push_back({"lost", STB_GLOBAL, STT_FUNC, 40, 0});
  missing.relocations = {{1, 0, 4, 8, 0}};
  objects.emplace_back("symbol-in-missing-section", missing);

  RelocatableObject duplicate = base_object();
  duplicate.symbols.push_back({"entry", STB_GLOBAL, STT_FUNC, 2, 0});
  objects.emplace_back("duplicate-global", duplicate);

  for (const auto& [name, object] : objects) {
    auto bytes = standin::sdk::write_relocatable(object);
    if (!bytes || !write_file(out / (name + ".o"), *bytes)) {
      std::fprintf(stderr, "vantor-fuzz-elf-seeds: cannot write %s: %s\n", name.c_str(),
                   bytes ? "I/O error" : bytes.error().c_str());
      return -1;
    }
  }
  return static_cast<int>(objects.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantor-fuzz-elf-seeds DEVICE_SOURCE_FOLDER OUTPUT_FOLDER\n");
    return 2;
  }
  const fs::path out = argv[2];
  std::error_code error;
  fs::create_directories(out, error);
  const int compiled = write_compiled(argv[1], out);
  const int handmade = compiled < 0 ? -1 : write_handmade(out);
  if (handmade < 0) return 1;
  std::printf("wrote %d compiled and %d hand-made kernel objects to %s\n", compiled, handmade, out.c_str());
  return 0;
}
