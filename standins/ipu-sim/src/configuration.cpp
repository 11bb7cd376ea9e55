/*
 * Builds the fixed register writes the simulated device is configured with, and turns any list of
 * writes into an image. The image is the eight header bytes, then the write count, then each
 * write's offset and value, all as 32-bit little-endian words. For example, the six writes here
 * give an image of 8 + 4 + 6 × 8 = 60 bytes.
 */
#include "ipu/sim/configuration.hpp"

namespace ipu::sim {

std::vector<ConfigurationWrite> simulated_configuration() {
  return {
      {kConfigurationIdentityRegister, kConfigurationIdentity},
      {0x2000, kConfiguredExchangeControl},
      {0x302C, 23},  // captured handshakes: GS1 startup mark, GS2 phase
      {0x3030, 1},
      {0x5404, 0x00000002},
      {0x1B804, 0x0020820A},
  };
}

std::vector<std::uint8_t> configuration_image(std::span<const ConfigurationWrite> writes) {
  std::vector<std::uint8_t> image = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  const auto put = [&](std::uint32_t v) {
    // The least significant byte goes first whatever the host's byte order, so 0x0020820A is
    // stored as 0A 82 20 00.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(writes.size()));
  for (const ConfigurationWrite& write : writes) {
    put(write.offset);
    put(write.value);
  }
  return image;
}

std::vector<std::uint8_t> simulated_configuration_image() {
  const std::vector<ConfigurationWrite> writes = simulated_configuration();
  return configuration_image(writes);
}

}  // namespace ipu::sim
