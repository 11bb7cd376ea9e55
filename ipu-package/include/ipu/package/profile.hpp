// Profile records and their file writers: the per-tile cycle profile of a
// profiled run and the allocator memory profile of a compiled graph. The
// writers store the records as they are; they neither validate nor log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu/package/error.hpp"
#include "ipu/package/file.hpp"
#include "ipu/support/result.hpp"

namespace ipu::package {

struct ProfileMetadata {
  std::string key;
  std::string value;

  bool operator==(const ProfileMetadata&) const = default;
};

// Step kinds; any other value is stored unchanged.
namespace step_kind {
inline constexpr std::uint8_t kExchange = 0;
inline constexpr std::uint8_t kCompute = 1;
inline constexpr std::uint8_t kSync = 2;
inline constexpr std::uint8_t kIdle = 3;
}  // namespace step_kind

struct ProfileStep {
  std::string name;
  std::string detail;  // empty for exchange steps
  std::vector<ProfileMetadata> metadata;
  // Set by the profiled packaging: the step index, phase and epoch.
  std::array<std::uint32_t, 3> numbers{};
  std::uint8_t kind = 0;

  bool operator==(const ProfileStep&) const = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start = 0;  // cycle counter at the step's start
  std::uint32_t end = 0;    // cycle counter at the step's end

  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::vector<CycleSample> samples;  // in step order
  std::uint32_t tile = 0;

  bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
  std::vector<TileProfile> tiles;
  std::uint64_t clock = 0;  // device clock in Hz used to decode the samples

  // Writes the cycle-profile file to `file` and closes it on every path.
  Result<void, PackageError> write(File file) const;

  bool operator==(const ProfileReport&) const = default;
};

struct MemoryRegion {
  std::optional<std::uint64_t> tensor;
  std::string kind;  // "home", "home_alias" or "exchange_staging"
  std::string name;
  std::uint64_t first_phase = 0;
  std::uint64_t last_phase = 0;  // exclusive; all ones marks an open end
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;

  bool operator==(const MemoryRegion&) const = default;
};

struct TileMemory {
  std::vector<MemoryRegion> regions;
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;

  bool operator==(const TileMemory&) const = default;
};

struct MemoryProfile {
  std::vector<TileMemory> tiles;
  std::uint32_t memory_base = 0x4C000;
  std::uint32_t memory_size = 0x9C000;

  // Writes the memory-profile file to `file` and closes it on every path.
  Result<void, PackageError> write(File file) const;

  bool operator==(const MemoryProfile&) const = default;
};

}  // namespace ipu::package
