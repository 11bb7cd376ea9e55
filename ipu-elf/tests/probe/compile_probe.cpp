// Compiles one kernel through the toolchain in a process of its own:
//   ipu-elf-compile-probe SDK_ROOT SOURCE BUILD_FOLDER [ARGUMENT...]
// The cache root comes from this process's environment. Prints "object PATH"
// on success (exit 0) or "error TEXT" (exit 1) on standard output, which
// otherwise stays empty.
#include <cstdio>
#include <string>
#include <vector>

#include "ipu/elf/toolchain.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ipu-elf-compile-probe SDK_ROOT SOURCE BUILD_FOLDER [ARGUMENT...]\n");
    return 2;
  }
  const std::vector<std::string> arguments(argv + 4, argv + argc);
  const auto toolchain = ipu::elf::Toolchain::from_sdk(argv[1]);
  auto artifact = toolchain.compile(argv[2], argv[3], "probe", arguments);
  if (!artifact) {
    std::printf("error %s\n", artifact.error().to_string().c_str());
    return 1;
  }
  std::printf("object %s\n", artifact->object.c_str());
  return 0;
}
