// Writes the device configuration image the simulated device accepts to
// the path given as the only argument (the build puts it into the stand-in
// SDK folder as device-config.ipucfg).
#include <cstdio>
#include <fstream>

#include "ipu/sim/configuration.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const auto image = ipu::sim::simulated_configuration_image();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
