// Region buffers, setzi patches, initial segments and word packings.
#include "ipu/runtime/packaging/region_images.hpp"

#include <algorithm>
#include <cstring>

namespace ipu::runtime {
namespace {

// A setzi word carries a 20-bit immediate below its opcode and register.
constexpr std::uint32_t kSetziImmediateLimit = 0xFFFFF;
// With the 20-bit limit this splits the word exactly, so a patch keeps the top 12 bits and
// replaces only the immediate.
constexpr std::uint32_t kSetziKeptBits = 0xFFF00000;

// Assembled byte by byte, so the result is little-endian whatever the host byte order.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

}  // namespace

// The offset is 64-bit, so offset plus length cannot wrap. For a region at 0x1000 with a
// 0x100-byte buffer, 0x20 bytes at 0x10F0 give offset 0xF0, end at 0x110 and fail.
Result<void, DynError> write_region_bytes(std::span<std::uint8_t> buffer, std::uint32_t region_start,
                                          std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < region_start) return unexpected(DynError::message("static data address precedes its region"));
  const std::uint64_t offset = address - region_start;
  if (offset + bytes.size() > buffer.size()) {
    return unexpected(DynError::message("static plan exceeds reserved plan region"));
  }
  // Skipping empty input keeps memcpy from receiving a possibly null source pointer.
  if (!bytes.empty()) std::memcpy(buffer.data() + offset, bytes.data(), bytes.size());
  return {};
}

// The first region that holds the whole range [address, address + size) gets the write; a range no
// single region contains, or one passing 2^32 - 1, fails.
Result<void, DynError> write_sparse_region_bytes(std::span<RegionBuffer> regions, std::uint32_t address,
                                                 std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  if (end <= 0xFFFFFFFFu) {
    for (RegionBuffer& region : regions) {
      const std::uint64_t region_end = std::uint64_t{region.start} + region.bytes.size();
      if (region.start <= address && region_end >= end) return write_region_bytes(region.bytes, region.start, address, bytes);
    }
  }
  return unexpected(DynError::message("static data object is outside its packed regions"));
}

// Four bytes per word, lowest byte first.
std::vector<std::uint8_t> little_endian_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(4 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) store_le32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

// Checking offset before subtracting keeps image.size() - offset from wrapping. Word 0xABCDEF01
// patched with 0x12345 becomes 0xABC12345.
Result<void, DynError> patch_setzi_immediate(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t value) {
  if (value > kSetziImmediateLimit || offset > image.size() || image.size() - offset < 4) {
    return unexpected(DynError::message("setzi patch is outside its encoding range"));
  }
  std::uint8_t* word = image.data() + offset;
  store_le32(word, (load_le32(word) & kSetziKeptBits) | value);
  return {};
}

// Keyed by tile then address; a later buffer with the same tile and address replaces the earlier
// one.
InitialBufferMap initial_buffer_map(std::span<const InitialBuffer> buffers) {
  InitialBufferMap map;
  for (const InitialBuffer& b : buffers) map.insert_or_assign({b.tile, b.address}, little_endian_bytes(b.words));
  return map;
}

// Adds nothing to application or segments unless every initializer of the tile merges without
// conflict.
Result<void, DynError> append_initial_segments(package::Application& application,
                                               std::vector<package::TileSegment>& segments,
                                               const InitialBufferMap& initializers, std::uint16_t tile) {
  // The non-empty initializers of the tile, as ranges sorted by start then
  // end (the map is ordered by address, equal starts cannot repeat).
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    const std::vector<std::uint8_t>* bytes;
  };
  std::vector<Range> ranges;
  // lower_bound on (tile, 0) finds the tile's first entry; the loop stops at the next tile.
  for (auto it = initializers.lower_bound({tile, 0}); it != initializers.end() && it->first.first == tile; ++it) {
    const std::vector<std::uint8_t>& bytes = it->second;
    if (bytes.empty()) continue;
    const std::uint32_t length = IPU_TRY(checked_cast<std::uint32_t>(bytes.size()));
    std::uint32_t end = 0;
    if (!checked_add(it->first.second, length, end)) return unexpected(DynError::message("initializer range overflow"));
    ranges.push_back({it->first.second, end, &bytes});
  }

  // Spans of merged ranges, each filled and checked before anything is added.
  struct Span {
    std::uint32_t start;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Span> spans;
  std::size_t i = 0;
  while (i < ranges.size()) {
    std::uint32_t s = ranges[i].start;
    std::uint32_t e = ranges[i].end;
    std::size_t j = i + 1;
    while (j < ranges.size() && ranges[j].start <= e) e = std::max(e, ranges[j++].end);
    std::vector<std::uint8_t> buffer(e - s, 0);
    std::vector<bool> written(e - s, false);
    for (std::size_t k = i; k < j; ++k) {
      const std::vector<std::uint8_t>& bytes = *ranges[k].bytes;
      const std::size_t at = ranges[k].start - s;
      for (std::size_t b = 0; b < bytes.size(); ++b) {
        // Overlapping initializers are allowed only where they write the same bytes.
        if (written[at + b] && buffer[at + b] != bytes[b]) {
          return unexpected(DynError::format("conflicting initializers on tile {}", tile));
        }
        buffer[at + b] = bytes[b];
        written[at + b] = true;
      }
    }
    spans.push_back({s, std::move(buffer)});
    i = j;
  }

  // Blobs are added only after every span has been built and checked, so an error leaves
  // application and segments unchanged.
  for (Span& span : spans) {
    const auto length = static_cast<std::uint32_t>(span.bytes.size());
    const std::uint64_t blob = application.add_blob(std::move(span.bytes));
    segments.push_back({blob, 0, span.start, length, length, package::segment_flags::kInitial});
  }
  return {};
}

// Flag i sets bit i % 32 of word i / 32; any nonzero byte counts. 33 flags take 2 words.
std::vector<std::uint32_t> pack_flag_masks(std::span<const std::uint8_t> flags) {
  std::vector<std::uint32_t> words((flags.size() + 31) / 32, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) words[i / 32] |= 1u << (i % 32);
  }
  return words;
}

// Even indices fill the low half and odd indices the high half: [1, 2, 3] gives [0x00020001,
// 0x00000003].
std::vector<std::uint32_t> pack_u16_pairs(std::span<const std::uint16_t> values) {
  std::vector<std::uint32_t> words((values.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < values.size(); ++i) words[i / 2] |= std::uint32_t{values[i]} << (16 * (i % 2));
  return words;
}

}  // namespace ipu::runtime
