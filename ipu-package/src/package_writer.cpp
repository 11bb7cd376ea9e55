// Application::write: the package file. Objects are created in a fixed order
// (root, label, target, blobs, tiles, bindings, host exchange, entry points,
// configuration writes, digest) so the message bytes depend on the
// application alone.
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/parallel.hpp"
#include "message_file.hpp"
#include "package.capnp.h"

namespace ipu::package {

namespace {

namespace s = schema;
using detail::data;
using detail::list_length;
using detail::text;

// Used only as the log target of the IPU_DEBUG and IPU_INFO calls here; the package's own target
// field is set to the separate text "ipu21" in build_package.
constexpr std::string_view kTarget = "ipu_package";
// Stored as the root's formatVersion; the digest tests also expect 2 as the first hashed word.
constexpr std::uint32_t kFormatVersion = 2;
constexpr int kZstdLevel = 3;
// Blobs are compressed in parallel in batches of at most this many raw bytes
// (or one bigger blob), which bounds the frames held at once.
constexpr std::size_t kBatchBytes = std::size_t{32} << 20;

// compressed_bytes records the zstd frame size even when the frame is dropped, so the debug log
// can report it for raw blobs too.
struct EncodedBlob {
  std::vector<std::uint8_t> frame;  // kept only when smaller than the blob
  std::size_t compressed_bytes = 0;
};

// Compresses into a buffer of ZSTD_compressBound bytes, which is large enough for any input, and
// keeps the frame only if it is strictly shorter than the raw bytes. For example, 100 zero bytes
// shrink and are kept, while an empty blob still yields a frame with a header, so size < 0 fails
// and it is stored raw. A zstd failure becomes an I/O error carrying zstd's error name.
Result<EncodedBlob, PackageError> compress_blob(const Blob& blob) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(blob.bytes.size()));
  const std::size_t size =
      ZSTD_compress(frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), kZstdLevel);
  if (ZSTD_isError(size))
    return unexpected(PackageError::io(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(size))));
  EncodedBlob encoded{{}, size};
  if (size < blob.bytes.size()) {
    frame.resize(size);
    encoded.frame = std::move(frame);
  }
  return encoded;
}

Result<void, PackageError> write_blobs(const Application& app, s::Application::Builder root) {
  // The list is sized once for every blob and each entry is filled by index, so the output order
  // matches app.blobs however the parallel work completes.
  auto blobs = root.initBlobs(list_length(app.blobs.size()));
  std::size_t first = 0;
  while (first < app.blobs.size()) {
    // A batch always takes at least one blob, so a blob bigger than kBatchBytes forms a batch
    // alone; further blobs join while the running total stays within the limit. With blobs of 20,
    // 10 and 5 MiB: 20 + 10 = 30 fits, 30 + 5 = 35 exceeds 32, so the batches are [0, 2) and [2,
    // 3).
    std::size_t last = first + 1;
    std::size_t batch_bytes = app.blobs[first].bytes.size();
    while (last < app.blobs.size() && batch_bytes + app.blobs[last].bytes.size() <= kBatchBytes)
      batch_bytes += app.blobs[last++].bytes.size();

    // encoded[i] belongs to blob first + i; if a compression fails, IPU_TRY returns its error and
    // nothing after the blobs is built.
    auto encoded = IPU_TRY(parallel_map(last - first, [&](std::size_t i) { return compress_blob(app.blobs[first + i]); }));
    for (std::size_t i = first; i < last; ++i) {
      const Blob& blob = app.blobs[i];
      EncodedBlob& enc = encoded[i - first];
      auto out = blobs[list_length(i)];
      out.setRawLength(blob.bytes.size());
      out.setDigest(data(blob.digest.data(), blob.digest.size()));
      IPU_DEBUG(kTarget, "encoded package blob", {"blob", i}, {"raw_bytes", blob.bytes.size()},
                {"compressed_bytes", enc.compressed_bytes});
      // An empty frame marks a blob that did not shrink, an empty blob included.
      if (!enc.frame.empty()) {
        out.setEncoding(s::BlobEncoding::ZSTD);
        out.setPayload(data(enc.frame.data(), enc.frame.size()));
        // Once setPayload has copied the frame into the message, its storage is released by
        // swapping with an empty vector, so frames from earlier batches are not kept alive.
        std::vector<std::uint8_t>().swap(enc.frame);
      } else {
        out.setEncoding(s::BlobEncoding::RAW);
        out.setPayload(data(blob.bytes.data(), blob.bytes.size()));
      }
    }
    first = last;
  }
  return {};
}

void write_tiles(const Application& app, s::Application::Builder root) {
  auto tiles = root.initTiles(list_length(app.tiles.size()));
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    const TileImage& tile = app.tiles[t];
    auto out = tiles[list_length(t)];
    out.setPhysicalTile(tile.physical_tile);
    out.setEntryAddress(tile.entry_address);
    out.setAuxWord(tile.aux_word);
    out.setCompletionAddress(tile.completion_address);
    auto segments = out.initSegments(list_length(tile.segments.size()));
    for (std::size_t i = 0; i < tile.segments.size(); ++i) {
      const TileSegment& segment = tile.segments[i];
      auto seg = segments[list_length(i)];
      seg.setAddress(segment.address);
      seg.setMemorySize(segment.memory_size);
      seg.setBlobIndex(static_cast<std::uint32_t>(segment.blob_index));  // its low 32 bits
      seg.setLoadedBytes(segment.loaded_bytes);
      seg.setBlobOffset(segment.blob_offset);
      seg.setFlags(segment.flags);
    }
  }
}

// Fills a list the caller has already sized to bindings.size(); build_package calls it once each
// for inputs, outputs and resident, each into its own list.
void write_bindings(const std::vector<Binding>& bindings, capnp::List<s::Binding>::Builder out) {
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    const Binding& binding = bindings[b];
    auto item = out[list_length(b)];
    item.setName(text(binding.name));
    item.setElementType(text(binding.element_type));
    auto shape = item.initShape(list_length(binding.shape.size()));
    for (std::size_t i = 0; i < binding.shape.size(); ++i) shape.set(list_length(i), binding.shape[i]);
    auto slices = item.initSlices(list_length(binding.slices.size()));
    for (std::size_t i = 0; i < binding.slices.size(); ++i) {
      const BindingSlice& slice = binding.slices[i];
      auto s = slices[list_length(i)];
      s.setTile(slice.tile);
      s.setTileAddress(slice.tile_address);
      s.setHostOffset(slice.host_offset);
      s.setLength(slice.length);
    }
  }
}

// Shared by a host call's inputs and outputs; out must already hold slices.size() entries.
void write_host_slices(const std::vector<HostSlice>& slices, capnp::List<s::HostSlice>::Builder out) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    auto s = out[list_length(i)];
    s.setPage(slices[i].page);
    s.setPageOffset(slices[i].page_offset);
    s.setBufferOffset(slices[i].buffer_offset);
    s.setLength(slices[i].length);
  }
}

// Pages, required page ids and calls are written in their source order.
void write_host_exchange(const HostExchange& host, s::Application::Builder root) {
  auto out = root.initHostExchange();
  out.setStartupMark(host.startup_mark);
  out.setCommandPage(host.command_page);
  out.setCommandOffset(host.command_offset);
  auto pages = out.initPages(list_length(host.pages.size()));
  for (std::size_t i = 0; i < host.pages.size(); ++i) {
    pages[list_length(i)].setId(host.pages[i].id);
    pages[list_length(i)].setSize(host.pages[i].size);
  }
  auto required = out.initRequiredPages(list_length(host.required_pages.size()));
  for (std::size_t i = 0; i < host.required_pages.size(); ++i) required.set(list_length(i), host.required_pages[i]);
  auto calls = out.initCalls(list_length(host.calls.size()));
  for (std::size_t c = 0; c < host.calls.size(); ++c) {
    const HostCall& call = host.calls[c];
    auto item = calls[list_length(c)];
    item.setCommandId(call.command_id);
    item.setPhases(call.phases);
    item.setInvocations(call.invocations);  // stored XOR the schema default 1
    item.setName(text(call.name));
    write_host_slices(call.inputs, item.initInputs(list_length(call.inputs.size())));
    write_host_slices(call.outputs, item.initOutputs(list_length(call.outputs.size())));
  }
}

// The digest is computed by the caller from the Application rather than from these message bytes,
// which is why it can be stored inside the same message as its last field.
Result<void, PackageError> build_package(const Application& app, const Sha256Digest& digest,
                                         capnp::MessageBuilder& message) {
  auto root = message.initRoot<s::Application>();
  root.setFormatVersion(kFormatVersion);
  root.setLabel(text(app.label));
  root.setTarget("ipu21");
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  // Blob compression is the only step here that returns an error of its own; the others can fail
  // only through exceptions thrown by list_length.
  IPU_TRY_VOID(write_blobs(app, root));
  write_tiles(app, root);
  write_bindings(app.inputs, root.initInputs(list_length(app.inputs.size())));
  write_bindings(app.outputs, root.initOutputs(list_length(app.outputs.size())));
  write_bindings(app.resident, root.initResident(list_length(app.resident.size())));
  write_host_exchange(app.host_exchange, root);

  auto entries = root.initEntryPoints(list_length(app.entry_points.size()));
  for (std::size_t i = 0; i < app.entry_points.size(); ++i) {
    const EntryPoint& entry = app.entry_points[i];
    auto item = entries[list_length(i)];
    item.setId(entry.id);
    item.setExternalSyncs(entry.external_syncs);
    item.setName(text(entry.name));
  }
  auto writes = root.initConfigWrites(list_length(app.config_writes.size()));
  for (std::size_t i = 0; i < app.config_writes.size(); ++i) {
    writes[list_length(i)].setAddress(app.config_writes[i].address);
    writes[list_length(i)].setValue(app.config_writes[i].value);
  }
  root.setDigest(data(digest.data(), digest.size()));
  return {};
}

}  // namespace

// Validation runs first, so an invalid application gets no message written, and the file is still
// closed when owned goes out of scope.
Result<void, PackageError> Application::write(File file) const {
  File owned = std::move(file);  // closed when this function returns
  IPU_TRY_VOID(validate());
  IPU_INFO(kTarget, "writing application package", {"tiles", tiles.size()}, {"blobs", blobs.size()});
  // Computed before the message builder exists and captured by reference in the lambda, so
  // build_package stores the same digest that the log reports afterwards.
  const Sha256Digest digest = build_digest(*this);
  IPU_TRY_VOID(detail::write_message_file(std::move(owned), [&](capnp::MessageBuilder& message) {
    return build_package(*this, digest, message);
  }));
  IPU_INFO(kTarget, "application package written", {"digest", hex_digest(digest)});
  return {};
}

}  // namespace ipu::package
