// Writers of the cycle-profile and memory-profile files. Both fill the
// message in record order and store the records unchanged.
#include "ipu/package/profile.hpp"
#include "memory_profile.capnp.h"
#include "message_file.hpp"
#include "profile.capnp.h"

namespace ipu::package {

namespace {

namespace s = schema;
using detail::list_length;
using detail::text;

// Written as formatVersion of the cycle-profile and memory-profile roots respectively; the two
// formats are versioned independently.
constexpr std::uint32_t kProfileFormatVersion = 3;
constexpr std::uint32_t kMemoryProfileFormatVersion = 1;

// numbers must hold at least three values, read as index, phase and epoch in that order; metadata
// pairs are written in their stored order, duplicates included.
void write_step(const ProfileStep& step, s::ProfileStep::Builder out) {
  out.setIndex(step.numbers[0]);
  out.setPhase(step.numbers[1]);
  out.setEpoch(step.numbers[2]);
  // Kinds outside the schema's enumerants are stored as their number.
  out.setKind(static_cast<s::StepKind>(step.kind));
  out.setName(text(step.name));
  out.setDetail(text(step.detail));
  auto metadata = out.initMetadata(list_length(step.metadata.size()));
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    auto pair = metadata[list_length(i)];
    pair.setKey(text(step.metadata[i].key));
    pair.setValue(text(step.metadata[i].value));
  }
}

}  // namespace

// Samples are grouped under their tile in the order of tiles, and each sample's step is built in
// place through initStep.
Result<void, PackageError> ProfileReport::write(File file) const {
  // The lambda names its return type because a bare return {} gives nothing to deduce it from.
  return detail::write_message_file(std::move(file), [&](capnp::MessageBuilder& message) -> Result<void, PackageError> {
    auto root = message.initRoot<s::Profile>();
    root.setFormatVersion(kProfileFormatVersion);
    root.setClock(clock);
    auto out_tiles = root.initTiles(list_length(tiles.size()));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const TileProfile& tile = tiles[t];
      auto out = out_tiles[list_length(t)];
      out.setTile(tile.tile);
      auto samples = out.initSamples(list_length(tile.samples.size()));
      for (std::size_t i = 0; i < tile.samples.size(); ++i) {
        const CycleSample& sample = tile.samples[i];
        auto item = samples[list_length(i)];
        item.setStart(sample.start);
        item.setEnd(sample.end);
        write_step(sample.step, item.initStep());
      }
    }
    return {};
  });
}

// memory_base and memory_size are copied unchanged; each tile carries both its logical and its
// physical tile number.
Result<void, PackageError> MemoryProfile::write(File file) const {
  return detail::write_message_file(std::move(file), [&](capnp::MessageBuilder& message) -> Result<void, PackageError> {
    auto root = message.initRoot<s::MemoryProfile>();
    root.setFormatVersion(kMemoryProfileFormatVersion);
    root.setMemoryBase(memory_base);
    root.setMemorySize(memory_size);
    auto out_tiles = root.initTiles(list_length(tiles.size()));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const TileMemory& tile = tiles[t];
      auto out = out_tiles[list_length(t)];
      out.setLogicalTile(tile.logical_tile);
      out.setPhysicalTile(tile.physical_tile);
      auto regions = out.initRegions(list_length(tile.regions.size()));
      for (std::size_t i = 0; i < tile.regions.size(); ++i) {
        const MemoryRegion& region = tile.regions[i];
        auto item = regions[list_length(i)];
        item.setAddress(region.address);
        item.setBytes(region.bytes);
        // An absent tensor is written as hasTensor false with tensor 0, so a reader must check
        // hasTensor to tell it apart from tensor id 0.
        item.setHasTensor(region.tensor.has_value());
        item.setTensor(region.tensor.value_or(0));
        item.setFirstPhase(region.first_phase);
        item.setLastPhase(region.last_phase);
        item.setKind(text(region.kind));
        item.setName(text(region.name));
      }
    }
    return {};
  });
}

}  // namespace ipu::package
