// The application model: everything the device loader and the host run need
// to load and drive one compiled static program, with a blob store that
// deduplicates byte blobs by SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipu/package/error.hpp"
#include "ipu/package/file.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/sha256.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::package {

// Tile memory: [0x4C000, 0xE8000). Both numbers are also stored in the
// package and the memory profile.
inline constexpr std::uint32_t kTileMemoryBase = tile_memory::kBase;
inline constexpr std::uint32_t kTileMemorySize = tile_memory::kSize;
inline constexpr std::uint32_t kTileMemoryEnd = tile_memory::kEnd;

// TileSegment::flags values the executable packaging writes.
namespace segment_flags {
inline constexpr std::uint32_t kCode = 5;      // code and linked-image spans
inline constexpr std::uint32_t kStatic = 7;    // the plan region and static data
inline constexpr std::uint32_t kTemplate = 1;  // static template storage
inline constexpr std::uint32_t kInitial = 3;   // initial segments
}  // namespace segment_flags

struct Blob {
  std::vector<std::uint8_t> bytes;
  Sha256Digest digest{};  // SHA-256 of `bytes`
};

// One span of a tile's memory: `loaded_bytes` bytes from a blob at
// `blob_offset`, placed at `address`; the rest up to `memory_size` is zero.
struct TileSegment {
  std::uint64_t blob_index = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t loaded_bytes = 0;
  std::uint32_t flags = 0;

  bool operator==(const TileSegment&) const = default;
};

struct TileImage {
  std::vector<TileSegment> segments;
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_address = 0;  // the packaging stores 0x4C010
  std::uint32_t aux_word = 0;       // the packaging stores 0
  std::uint32_t completion_address = 0;

  bool operator==(const TileImage&) const = default;
};

struct BindingSlice {
  std::uint64_t host_offset = 0;  // byte offset in the host tensor
  std::uint64_t length = 0;       // bytes
  std::uint32_t tile = 0;         // physical tile
  std::uint32_t tile_address = 0;

  bool operator==(const BindingSlice&) const = default;
};

// A named host tensor and the tile memory that holds it. Names are unique
// over the inputs, outputs and resident lists together.
struct Binding {
  std::string name;
  std::string element_type;  // "f16", "f8-f143-block-scaled", "u32", ...
  std::vector<std::uint32_t> shape;
  std::vector<BindingSlice> slices;

  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint64_t size = 0;  // bytes
  std::uint32_t id = 0;

  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint64_t page_offset = 0;    // offset in the page
  std::uint64_t buffer_offset = 0;  // offset in the call's input or output buffer
  std::uint64_t length = 0;
  std::uint32_t page = 0;  // page id

  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;  // the packaging creates "initialize" and "graph"
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t command_id = 0;
  std::uint32_t phases = 0;
  std::uint32_t invocations = 1;  // at least 1

  bool operator==(const HostCall&) const = default;
};

// The host-exchange description the host run drives. Copies are deep (plain
// value semantics); the host run copies it for its run.
struct HostExchange {
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> required_pages;
  std::vector<HostCall> calls;
  std::uint64_t command_offset = 0;  // start-up command word in the command page
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;

  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t id = 0;              // 0 for the "graph" entry
  std::uint32_t external_syncs = 0;  // 1 for the "graph" entry

  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t address = 0;  // register address, a multiple of 4
  std::uint32_t value = 0;

  bool operator==(const DeviceConfigWrite&) const = default;
};

struct DigestHash {
  std::size_t operator()(const Sha256Digest& d) const noexcept;
};

// A compiled static program. Holds every tile's memory image, so copies are
// explicit (`clone`).
struct Application {
  std::string label = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;    // per-invocation host inputs
  std::vector<Binding> outputs;   // host outputs
  std::vector<Binding> resident;  // constant host data loaded once
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> config_writes;
  // Digest -> index into `blobs`, for add_blob. Not part of the package.
  std::unordered_map<Sha256Digest, std::uint64_t, DigestHash> blob_index;

  Application() = default;
  Application(Application&&) noexcept = default;
  Application& operator=(Application&&) noexcept = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // A deep copy, blobs included.
  Application clone() const;

  // Stores `bytes` as a blob and returns its index. Bytes equal to an
  // existing blob's are dropped and that blob's index is returned.
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // Checks the application; the first failing check is returned as
  // PackageError::Invalid. Changes nothing.
  Result<void, PackageError> validate() const;

  // The memory image of one tile: from its lowest segment address to its
  // highest segment end, zero-filled, each segment's loaded bytes copied in
  // segment order (later segments win where they overlap). The image's load
  // address is the lowest segment address. Each segment is bounds-checked,
  // so an application that was never validated yields an error, not a read
  // outside a blob.
  Result<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;

  // Validates the application and writes it as a package file to `file`,
  // which is closed before returning on every path. A failure after writing
  // began leaves a partial file.
  Result<void, PackageError> write(File file) const;
};

}  // namespace ipu::package
