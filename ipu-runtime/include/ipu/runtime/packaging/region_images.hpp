// Byte-level services of a tile image's last stage: writing words into
// zero-filled buffers that stand for address ranges of one tile's memory (the
// plan region at 0x58000, the placed static data ranges), patching the 20-bit
// immediate of a setzi word in a linked image, turning a tile's initial
// buffers and a linked image's spans into segments, and the two word packings
// of template storage.
//
// Nothing is written when a function fails.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/runtime/executable.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

// A buffer standing for [start, start + bytes.size()) of one tile's memory.
struct RegionBuffer {
  std::uint32_t start = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const RegionBuffer&) const = default;
};

// Copies `bytes` to `address` in a buffer that stands for memory from
// `region_start` on. Fails with "static data address precedes its region" or
// "static plan exceeds reserved plan region".
Result<void, DynError> write_region_bytes(std::span<std::uint8_t> buffer, std::uint32_t region_start,
                                          std::uint32_t address, std::span<const std::uint8_t> bytes);

// Writes into the first region (in list order) that holds the whole write;
// none: "static data object is outside its packed regions".
Result<void, DynError> write_sparse_region_bytes(std::span<RegionBuffer> regions, std::uint32_t address,
                                                 std::span<const std::uint8_t> bytes);

// The words as little-endian bytes.
std::vector<std::uint8_t> little_endian_bytes(std::span<const std::uint32_t> words);

// Sets the 20-bit immediate of the little-endian setzi word at `offset`,
// keeping its opcode and register field. Fails with "setzi patch is outside
// its encoding range" for a value above 0xFFFFF or a word past the image.
Result<void, DynError> patch_setzi_immediate(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t value);

// Initial buffers by (logical tile, address), as little-endian bytes; a later
// buffer with the same key replaces an earlier one.
using InitialBufferMap = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

InitialBufferMap initial_buffer_map(std::span<const InitialBuffer> buffers);

// Merges the tile's non-empty initializers into spans (overlapping and
// adjacent ones join) and appends one segment per span, flags 3, its bytes
// stored as a blob. Fails with the integer-conversion error for an
// initializer of 2^32 bytes or more, "initializer range overflow" past 2^32 - 1
// and "conflicting initializers on tile {}" where two write different bytes.
Result<void, DynError> append_initial_segments(package::Application& application,
                                               std::vector<package::TileSegment>& segments,
                                               const InitialBufferMap& initializers, std::uint16_t tile);

// A piece of a linked image: `length` bytes at `image_offset` of the image,
// placed at tile address `address`. The linker's spans have these fields.
template <class S>
concept ImageSpanLike = requires(const S& s) {
  { s.image_offset } -> std::convertible_to<std::uint64_t>;
  { s.length } -> std::convertible_to<std::uint64_t>;
  { s.address } -> std::convertible_to<std::uint32_t>;
};

// One code segment (flags 5) per span of a linked image stored as blob
// `image_blob`, in span order. A span of 2^32 bytes or more fails with the
// integer-conversion error.
template <ImageSpanLike S>
Result<std::vector<package::TileSegment>, DynError> span_segments(std::uint64_t image_blob, std::span<const S> spans) {
  std::vector<package::TileSegment> segments;
  segments.reserve(spans.size());
  for (const S& span : spans) {
    const std::uint32_t length = IPU_TRY(checked_cast<std::uint32_t>(std::uint64_t{span.length}));
    segments.push_back({image_blob, std::uint64_t{span.image_offset}, static_cast<std::uint32_t>(span.address), length,
                        length, package::segment_flags::kCode});
  }
  return segments;
}

// Flags (0 or 1) packed 32 to a word: bit i of word k is flag 32k + i.
std::vector<std::uint32_t> pack_flag_masks(std::span<const std::uint8_t> flags);

// 16-bit values packed two to a word, the first in the low half; an odd last
// value fills the low half alone.
std::vector<std::uint32_t> pack_u16_pairs(std::span<const std::uint16_t> values);

}  // namespace ipu::runtime
