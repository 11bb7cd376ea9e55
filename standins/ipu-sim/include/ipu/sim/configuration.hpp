// The device configuration the simulated device accepts, and the image
// format that carries it ("IPUCFG1\0", a 32-bit count, then (offset, value)
// pairs, little-endian). The build writes this configuration as
// device-config.ipucfg into the stand-in SDK folder.
//
// Like an image captured from a real device it holds HSP handshake writes
// (which a replay must skip) besides the register values; the simulated
// device refuses to autoload before its identity word is set.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ipu::sim {

inline constexpr std::uint32_t kConfigurationIdentityRegister = 0x0100;
inline constexpr std::uint32_t kConfigurationIdentity = 0x53494D31;  // "1MIS"
// The exchange control word the configuration sets; its bits 0x402 must be
// cleared while tiles stream in.
inline constexpr std::uint32_t kConfiguredExchangeControl = 0x00000406;

struct ConfigurationWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

std::vector<ConfigurationWrite> simulated_configuration();
std::vector<std::uint8_t> configuration_image(std::span<const ConfigurationWrite> writes);
// The image of `simulated_configuration()`: what device-config.ipucfg holds.
std::vector<std::uint8_t> simulated_configuration_image();

}  // namespace ipu::sim
