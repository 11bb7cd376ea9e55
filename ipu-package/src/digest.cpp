// The application digest. The byte sequence is fixed field by field so the
// digest depends on the application alone, not on the message layout.
#include "ipu/package/digest.hpp"

#include <vector>

namespace ipu::package {

namespace {

// Version and target name are hashed first, so changing either changes every digest.
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::string_view kTargetName = "ipu21";

// Counts go in as u64 little-endian whatever the width of size_t, so the bytes match across hosts.
void hash_count(Sha256& h, std::size_t count) { h.update_u64_le(static_cast<std::uint64_t>(count)); }

// Each binding adds its name, element type, shape and slices. The count prefixes keep the
// boundaries between the variable-length lists unambiguous.
void hash_bindings(Sha256& h, const std::vector<Binding>& bindings) {
  hash_count(h, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(h, binding.name);
    hash_string(h, binding.element_type);
    hash_count(h, binding.shape.size());
    for (std::uint32_t dim : binding.shape) h.update_u32_le(dim);
    hash_count(h, binding.slices.size());
    for (const BindingSlice& slice : binding.slices) {
      // The fields are hashed in a fixed order that differs from the declaration order. Reordering
      // them changes every digest.
      h.update_u32_le(slice.tile).update_u32_le(slice.tile_address);
      h.update_u64_le(slice.host_offset).update_u64_le(slice.length);
    }
  }
}

void hash_host_slices(Sha256& h, const std::vector<HostSlice>& slices) {
  hash_count(h, slices.size());
  for (const HostSlice& slice : slices) {
    h.update_u32_le(slice.page);
    h.update_u64_le(slice.page_offset).update_u64_le(slice.buffer_offset).update_u64_le(slice.length);
  }
}

}  // namespace

// The length prefix keeps concatenations apart: "ab","c" and "a","bc" hash differently.
void hash_string(Sha256& hasher, std::string_view text) {
  hasher.update_u64_le(static_cast<std::uint64_t>(text.size()));
  hasher.update(text);
}

// Fields go in this order: header, blobs, tiles, the three binding lists, host exchange, entry
// points, then config writes. Any change of order changes every digest.
Sha256Digest build_digest(const Application& app) {
  Sha256 h;
  h.update_u32_le(kFormatVersion);
  hash_string(h, kTargetName);
  h.update_u32_le(kTileMemoryBase).update_u32_le(kTileMemorySize);
  hash_string(h, app.label);

  hash_count(h, app.blobs.size());
  // Each blob contributes its stored digest field, not its bytes. add_blob fills that field from
  // the bytes.
  for (const Blob& blob : app.blobs) h.update(blob.digest);

  hash_count(h, app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    h.update_u32_le(tile.physical_tile).update_u32_le(tile.entry_address);
    h.update_u32_le(tile.aux_word).update_u32_le(tile.completion_address);
    hash_count(h, tile.segments.size());
    for (const TileSegment& s : tile.segments) {
      h.update_u32_le(s.address).update_u32_le(s.memory_size);
      h.update_u64_le(s.blob_index).update_u64_le(s.blob_offset);
      h.update_u32_le(s.loaded_bytes).update_u32_le(s.flags);
    }
  }

  // The three lists are hashed separately with their counts, so moving a
  // binding from one list to another changes the digest.
  hash_bindings(h, app.inputs);
  hash_bindings(h, app.outputs);
  hash_bindings(h, app.resident);

  const HostExchange& host = app.host_exchange;
  // The host exchange's scalar fields come before its pages, required pages and calls.
  h.update_u32_le(host.startup_mark).update_u32_le(host.command_page).update_u64_le(host.command_offset);
  hash_count(h, host.pages.size());
  for (const HostPage& page : host.pages) h.update_u32_le(page.id).update_u64_le(page.size);
  hash_count(h, host.required_pages.size());
  for (std::uint32_t id : host.required_pages) h.update_u32_le(id);
  hash_count(h, host.calls.size());
  for (const HostCall& call : host.calls) {
    hash_string(h, call.name);
    h.update_u32_le(call.command_id).update_u32_le(call.phases).update_u32_le(call.invocations);
    hash_host_slices(h, call.inputs);
    hash_host_slices(h, call.outputs);
  }

  hash_count(h, app.entry_points.size());
  for (const EntryPoint& entry : app.entry_points) {
    hash_string(h, entry.name);
    h.update_u32_le(entry.id);
    // Only non-zero external syncs are hashed, after a bare marker text.
    if (entry.external_syncs != 0) {
      // An entry with zero external syncs adds no bytes at all, so its hash depends on its name
      // and id only.
      h.update(std::string_view("external-syncs"));
      h.update_u32_le(entry.external_syncs);
    }
  }

  hash_count(h, app.config_writes.size());
  for (const DeviceConfigWrite& write : app.config_writes) h.update_u32_le(write.address).update_u32_le(write.value);
  // Yields the SHA-256 of every byte fed in above.
  return h.finish();
}

std::string hex_digest(const Sha256Digest& digest) { return to_hex(digest); }

}  // namespace ipu::package
