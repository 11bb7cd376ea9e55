// Stand-in for the SDK's object tool "pop-objdump": `extract ipu21 FILE`
// writes the ELF object held in a stand-in graph program to standard output,
// `metadata ipu21 FILE` its metadata JSON. Exit 0 on success, 1 when the file
// cannot be read or is not a graph program, 2 for a command line it rejects.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standin/sdk/compiler.hpp"
#include "standin/sdk/graph_program.hpp"

namespace {

constexpr const char* kUsage = "usage: pop-objdump extract|metadata ipu21 FILE";

bool write_all(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 3 || (arguments[0] != "extract" && arguments[0] != "metadata") ||
      arguments[1] != standin::sdk::kTarget) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  std::ifstream in(arguments[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pop-objdump: error: cannot open %s: %s\n", arguments[2].c_str(), std::strerror(errno));
    return 1;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "pop-objdump: error: cannot read %s: %s\n", arguments[2].c_str(), std::strerror(errno));
    return 1;
  }
  auto program = standin::sdk::decode_graph_program(bytes);
  if (!program) {
    std::fprintf(stderr, "pop-objdump: error: %s: %s\n", arguments[2].c_str(), program.error().c_str());
    return 1;
  }
  const bool ok = arguments[0] == "extract" ? write_all(program->elf.data(), program->elf.size())
                                            : write_all(program->metadata.data(), program->metadata.size());
  if (!ok) {
    std::fprintf(stderr, "pop-objdump: error: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
