// The application model's blob store, validation and tile-image rebuild.
#include "ipu/package/application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::package {

namespace {

// Log target of the trace written by tile_image.
constexpr std::string_view kTarget = "ipu_package";
// Largest 32-bit value. A 64-bit sum above it means an address range left the 32-bit address
// space.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// Wraps a check's text as an Invalid PackageError in the error arm of a Result, so each check can
// return it directly.
unexpected<PackageError> invalid(std::string text) { return unexpected(PackageError::invalid(std::move(text))); }

// The per-segment checks shared by validation and the tile-image rebuild:
// the segment lies inside tile memory, loads no more than it occupies and
// reads only bytes its blob has. The blob range sum is checked, so a huge
// offset cannot wrap around and pass.
Result<void, PackageError> check_segment(const Application& app, std::uint32_t tile, const TileSegment& segment) {
  // The sum is formed in 64 bits so a wrap is seen. For example, 0xFFFFFF00 + 0x200 is 0x100000100
  // and fails here instead of wrapping to 0x100.
  const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
  if (end > kU32Max) return invalid("segment address overflow");
  // blob_index is compared with the blob count before the blob is indexed below, so the blob-range
  // check only runs with a valid index.
  bool ok = segment.address >= kTileMemoryBase && end <= kTileMemoryEnd &&
            segment.loaded_bytes <= segment.memory_size && segment.blob_index < app.blobs.size();
  if (ok) {
    std::uint64_t blob_end = 0;
    ok = checked_add<std::uint64_t>(segment.blob_offset, segment.loaded_bytes, blob_end) &&
         blob_end <= app.blobs[segment.blob_index].bytes.size();
  }
  // One message covers every failing bound and names only the tile.
  if (!ok) return invalid(fmt::format("invalid segment on tile {}", tile));
  return {};
}

// Rejects any address that is not a multiple of 4, and a second write to an address already seen.
// The first offender ends the check.
Result<void, PackageError> check_config_writes(const Application& app) {
  std::unordered_set<std::uint32_t> seen;
  for (const DeviceConfigWrite& write : app.config_writes) {
    if (write.address % 4 != 0 || !seen.insert(write.address).second)
      return invalid("unaligned or duplicate device configuration write");
  }
  return {};
}

// A physical tile may appear once. Every segment must pass check_segment before the overlap pass,
// which is why that pass can sum addresses in 32 bits.
Result<void, PackageError> check_tiles(const Application& app) {
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const TileImage& tile : app.tiles) {
    if (!seen.insert(tile.physical_tile).second)
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    for (const TileSegment& segment : tile.segments) IPU_TRY_VOID(check_segment(app, tile.physical_tile, segment));

    // Segments already passed the bounds checks, so their ends fit 32 bits.
    ranges.clear();
    // Zero-size segments occupy nothing. They are left out, so they may sit at any address, even
    // inside another segment.
    for (const TileSegment& segment : tile.segments) {
      if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
    }
    // Sorting by start lets each range be compared only with its predecessor. For example,
    // [0x4C000,0x4C100) and [0x4C080,0x4C200) overlap because 0x4C080 < 0x4C100. Ranges that only
    // touch, ending and starting at 0x4C100, pass.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      const auto& [prev_start, prev_end] = ranges[i - 1];
      const auto& [next_start, next_end] = ranges[i];
      if (next_start < prev_end) {
        return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                   tile.physical_tile, prev_start, prev_end, next_start, next_end));
      }
    }
  }
  return {};
}

// A single name set spans inputs, outputs and resident, so a name repeated across lists is caught.
// Every slice must name a tile the application defines.
Result<void, PackageError> check_bindings(const Application& app) {
  std::unordered_set<std::uint32_t> tiles;
  for (const TileImage& tile : app.tiles) tiles.insert(tile.physical_tile);
  // The string_view keys point into the bindings' own names, which outlive this check.
  std::unordered_set<std::string_view> names;
  for (const std::vector<Binding>* list : {&app.inputs, &app.outputs, &app.resident}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second)
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      for (const BindingSlice& slice : binding.slices) {
        if (slice.length > kU32Max) return invalid(fmt::format("binding {} slice is too large", binding.name));
        // Both terms fit 32 bits here, so the 64-bit sum is exact.
        const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.length;
        if (end > kU32Max) return invalid("binding address overflow");
        // The slice must lie wholly inside [kTileMemoryBase, kTileMemoryEnd) on a known tile.
        if (!tiles.contains(slice.tile) || slice.tile_address < kTileMemoryBase || end > kTileMemoryEnd)
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
      }
    }
  }
  return {};
}

// True when [offset, offset + length) lies inside a page of `size` bytes;
// a sum that wraps 64 bits does not.
bool inside_page(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // checked_add reports false when the sum wraps. For example, offset 2^64-2 with length 4 fails
  // instead of wrapping to 2.
  std::uint64_t end = 0;
  return checked_add(offset, length, end) && end <= size;
}

// Page ids must be unique, and every required page must name an existing page.
Result<void, PackageError> check_host_exchange(const HostExchange& host) {
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  for (const HostPage& page : host.pages) {
    if (!page_sizes.emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (std::uint32_t id : host.required_pages) {
    if (!page_sizes.contains(id)) return invalid("invalid host page table");
  }
  // With no calls, nothing else is checked, so the command page need not exist.
  if (host.calls.empty()) return {};

  // The start-up command word takes 4 bytes at command_offset and must fit in the command page. A
  // 16-byte page accepts offsets 0 through 12.
  const auto command_page = page_sizes.find(host.command_page);
  if (command_page == page_sizes.end() || !inside_page(host.command_offset, 4, command_page->second))
    return invalid("invalid host startup protocol");

  for (const HostCall& call : host.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    // Input and output slices get the same checks: the page must exist and page_offset + length
    // must fit its size. buffer_offset is not checked here.
    for (const std::vector<HostSlice>* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) return invalid(fmt::format("host call {} references missing page", call.name));
        if (!inside_page(slice.page_offset, slice.length, page->second))
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
      }
    }
  }
  return {};
}

}  // namespace

std::size_t DigestHash::operator()(const Sha256Digest& d) const noexcept {
  // The digest is already uniformly distributed; its first bytes suffice.
  std::size_t h;
  // memcpy reads the bytes with no alignment or aliasing demand on the digest array. The value
  // depends on host byte order, which only affects this in-memory map.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

// blob_index is copied too, so add_blob on the clone still deduplicates against the copied blobs.
// The copy constructor is deleted, so this is the only way to copy.
Application Application::clone() const {
  Application copy;
  copy.label = label;
  copy.blobs = blobs;
  copy.tiles = tiles;
  copy.inputs = inputs;
  copy.outputs = outputs;
  copy.resident = resident;
  copy.host_exchange = host_exchange;
  copy.entry_points = entry_points;
  copy.config_writes = config_writes;
  copy.blob_index = blob_index;
  return copy;
}

// try_emplace inserts only for a new digest, and it records blobs.size(), the slot the push_back
// below fills, so the map and the vector stay in step. For duplicate bytes, the moved-in vector is
// dropped and the stored index is returned.
std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  const Sha256Digest digest = Sha256::digest(bytes);
  const auto [it, inserted] = blob_index.try_emplace(digest, blobs.size());
  if (inserted) blobs.push_back(Blob{std::move(bytes), digest});
  return it->second;
}

Result<void, PackageError> Application::validate() const {
  // An application with no tiles fails before any other check. The checks below run in order and
  // stop at the first error.
  if (tiles.empty()) return invalid("application has no tiles");
  IPU_TRY_VOID(check_config_writes(*this));
  IPU_TRY_VOID(check_tiles(*this));
  IPU_TRY_VOID(check_bindings(*this));
  IPU_TRY_VOID(check_host_exchange(host_exchange));
  return {};
}

Result<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  // The first tile with a matching physical number is used.
  if (tile == tiles.end()) return invalid(fmt::format("unknown tile {}", physical_tile));
  if (tile->segments.empty()) return invalid("tile has no loadable segments");
  for (const TileSegment& segment : tile->segments) IPU_TRY_VOID(check_segment(*this, physical_tile, segment));

  // Every segment lies inside tile memory now, so these 32-bit sums are exact.
  std::uint32_t base = tile->segments.front().address;
  // The base is the lowest address, not necessarily the first segment's.
  for (const TileSegment& segment : tile->segments) base = std::min(base, segment.address);
  std::uint32_t length = 0;
  // The length reaches the furthest segment end from base. For example, 0x4C000 with size 0x100
  // and 0x4C200 with size 0x40 give a length of 0x240.
  for (const TileSegment& segment : tile->segments)
    length = std::max(length, segment.address - base + segment.memory_size);

  // Zero fill makes the gaps between segments, and each segment's tail past loaded_bytes, read as
  // zero.
  std::vector<std::uint8_t> image(length, 0);
  IPU_TRACE(kTarget, "reconstructing tile image", {"physical_tile", physical_tile}, {"load_base", hex(base)},
            {"image_bytes", length});
  for (const TileSegment& segment : tile->segments) {
    // A segment that loads nothing contributes only zeros.
    if (segment.loaded_bytes == 0) continue;
    const std::uint8_t* source = blobs[segment.blob_index].bytes.data() + segment.blob_offset;
    // The destination stays inside the image because each segment end is at most base + length,
    // and check_segment bounded the source read.
    std::memcpy(image.data() + (segment.address - base), source, segment.loaded_bytes);
  }
  return image;
}

}  // namespace ipu::package
