/*
 * Decodes the cycle samples that a profiled run wrote into the host result into a ProfileReport.
 * Each tile's block is found at the layout's output offset plus the tile's byte offset, and each
 * record's start and end are read as little-endian 32-bit words. The layout is either copied from
 * or consumed, depending on which decode overload is called.
 */
#include <cstring>
#include <type_traits>
#include <utility>

#include "ipu/runtime/profile/profiled_packaging.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {

namespace {

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
std::uint32_t word_at(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A chained block has one word per record boundary (record i runs from word
// i to word i + 1); an unchained one a start and an end word per record.
template <class Layout>
Result<package::ProfileReport, DynError> decode_layout(Layout&& layout, std::span<const std::uint8_t> result,
                                                       std::uint64_t clock_hz) {
  if (layout.output_offset > result.size()) {
    return unexpected(DynError::message("profile output offset exceeds host result"));
  }
  const auto area = result.subspan(layout.output_offset);
  package::ProfileReport report;
  report.clock = clock_hz;
  report.tiles.reserve(layout.tiles.size());
  for (auto& tile : layout.tiles) {
    const std::uint64_t records = tile.steps.size();
    // Three chained records take 4 * 3 + 4 = 16 bytes; three unchained records take 24.
    const std::uint64_t size = tile.chained ? 4 * records + 4 : 8 * records;
    std::uint64_t end = 0;
    // The record bound keeps 8 * records from overflowing, and checked_add guards the offset sum;
    // together they make every word read below in bounds.
    if (records > (UINT64_MAX - 4) / 8 || !checked_add(tile.byte_offset, size, end) || end > area.size()) {
      return unexpected(DynError::message("profile tile range exceeds host result"));
    }
    const std::uint8_t* block = area.data() + tile.byte_offset;
    const std::uint64_t stride = tile.chained ? 4 : 8;
    package::TileProfile out;
    out.tile = tile.tile;
    out.samples.reserve(tile.steps.size());
    for (std::uint64_t i = 0; i < records; ++i) {
      // With the chained stride of 4, record i's end word is record i + 1's start word.
      const std::uint8_t* start = block + stride * i;
      package::CycleSample sample;
      // A const layout is copied from; a non-const layout has its step descriptions moved out,
      // leaving them moved-from.
      if constexpr (std::is_const_v<std::remove_reference_t<Layout>>) {
        sample.step = tile.steps[i];
      } else {
        sample.step = std::move(tile.steps[i]);
      }
      sample.start = word_at(start);
      sample.end = word_at(start + 4);
      out.samples.push_back(std::move(sample));
    }
    report.tiles.push_back(std::move(out));
  }
  return report;
}

}  // namespace

Result<package::ProfileReport, DynError> ProfileLayout::decode(std::span<const std::uint8_t> host_result,
                                                               std::uint64_t clock_hz) const& {
  return decode_layout(*this, host_result, clock_hz);
}

Result<package::ProfileReport, DynError> ProfileLayout::decode(std::span<const std::uint8_t> host_result,
                                                               std::uint64_t clock_hz) && {
  // Consumes the layout: its steps are moved into the report.
  return decode_layout(std::move(*this), host_result, clock_hz);
}

}  // namespace ipu::runtime
