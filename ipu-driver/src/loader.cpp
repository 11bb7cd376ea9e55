// Loading an application: the autoloader installs the secondary bootloader,
// the tile images stream in through the transport buffer in batches of 64,
// and the execute sentinel and final mark start the application.
#include "ipu/driver/loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "ipu/driver/pinned.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"
#include "wire.hpp"

namespace ipu::driver {

namespace {

constexpr std::string_view kTarget = "ipu_driver";

// The autoloader takes the bootloader word by word; the control register is
// read after every 32nd word to pace the writes.
constexpr std::size_t kPacingWords = 32;
constexpr std::uint32_t kHostBufferTransport = 0;

std::string render_lowest(std::optional<std::uint32_t> lowest) {
  return lowest ? fmt::format("Some({})", *lowest) : std::string("None");
}

// Wraps a failed handshake wait: the wait's own text (itself a Timeout) is
// embedded whole, so the message carries the timeout prefix twice.
auto handshake_failure(std::string context) {
  return [context = std::move(context)](DriverError error) {
    return DriverError::timeout(fmt::format("{}: {}", context, error.to_string()));
  };
}

// GS1 := 1, read it back, then wait for the device to clear it.
Result<void, DriverError> gs1_handshake(const Device& device) {
  device.write(reg::kGs1, 1);
  (void)device.read(reg::kGs1);
  return device.wait_mark(reg::kGs1.offset, 0, kMarkTimeout);
}

// Holds host buffer `id` attached and detaches it when dropped.
class AttachedBuffer {
 public:
  AttachedBuffer(const Device& device, std::uint32_t id) : device_(device), id_(id) {}
  AttachedBuffer(const AttachedBuffer&) = delete;
  AttachedBuffer& operator=(const AttachedBuffer&) = delete;
  ~AttachedBuffer() { device_.detach_buffer(id_); }

 private:
  const Device& device_;
  std::uint32_t id_;
};

std::size_t frame_count(std::size_t image_bytes) { return (image_bytes + kFramePayloadBytes - 1) / kFramePayloadBytes; }

// Writes the frames of an image zero-padded to `padded_bytes` (at least its
// length) to `out`, which holds frame_count(padded_bytes) frames.
void write_frames(std::uint32_t tile, std::span<const std::uint8_t> image, std::size_t padded_bytes,
                  std::uint8_t* out) {
  const std::size_t count = frame_count(padded_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* frame = out + i * kFrameBytes;
    wire::store_u32(frame, static_cast<std::uint32_t>(i));
    wire::store_u32(frame + 4, tile);
    wire::store_u32(frame + 8, i + 1 == count ? kLastFrameFlag : 0);
    wire::store_u32(frame + 12, 0);
    const std::size_t begin = i * kFramePayloadBytes;
    const std::size_t length = begin < image.size() ? std::min(kFramePayloadBytes, image.size() - begin) : 0;
    if (length != 0) std::memcpy(frame + 16, image.data() + begin, length);
    std::memset(frame + 16 + length, 0, kFramePayloadBytes - length);
    std::memset(frame + 16 + kFramePayloadBytes, 0xFF, kFrameBytes - 16 - kFramePayloadBytes);
  }
}

// Writes one batch (tiles [first, first + 64) of the list) into the
// transport buffer: descriptors, then each tile's frames back to back,
// framed in place. Returns the end of the frames.
Result<std::size_t, DriverError> fill_batch(const package::Application& application, std::size_t first,
                                            std::span<std::uint8_t> transport) {
  std::size_t offset = kDescriptorAreaBytes;
  for (std::uint32_t k = 0; k < kTilesPerBatch; ++k) {
    const package::TileImage& tile = application.tiles[first + k];
    const std::uint32_t physical = tile.physical_tile;
    std::optional<std::uint32_t> lowest;
    for (const package::TileSegment& segment : tile.segments)
      lowest = lowest ? std::min(*lowest, segment.address) : segment.address;
    if (lowest != kSecondaryLoaderAddress) {
      return unexpected(DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address {}",
                                                         physical, render_lowest(lowest),
                                                         Hex{kSecondaryLoaderAddress})));
    }
    const std::vector<std::uint8_t> image = IPU_TRY(application.tile_image(physical));
    const std::size_t frames = frame_count(std::max(image.size(), kMinimumImageBytes));
    const std::size_t bytes = frames * kFrameBytes;
    if (bytes > transport.size() - offset) return unexpected(DriverError::invalid("tile batch exceeds transport"));

    wire::store_u32(transport.data() + 8 * k, static_cast<std::uint32_t>(offset));
    wire::store_u32(transport.data() + 8 * k + 4, static_cast<std::uint32_t>(frames));
    write_frames(physical, image, std::max(image.size(), kMinimumImageBytes), transport.data() + offset);
    offset += bytes;
  }
  return offset;
}

}  // namespace

// ---- Framing ---------------------------------------------------------------

Result<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> frames(frame_count(image.size()) * kFrameBytes);
  write_frames(tile, image, image.size(), frames.data());
  return frames;
}

// ---- Exchange buffer registers ---------------------------------------------

std::array<std::uint32_t, 8> ExchangeBufferGuard::group_a() {
  std::array<std::uint32_t, 8> offsets{};
  for (std::uint32_t i = 0; i < 8; ++i) offsets[i] = 0x5404 + i * 0x400;
  return offsets;
}

std::array<std::uint32_t, 8> ExchangeBufferGuard::group_b() {
  std::array<std::uint32_t, 8> offsets{};
  for (std::uint32_t i = 0; i < 8; ++i) offsets[i] = 0x1B804 + i * 0x400;
  return offsets;
}

// The offsets above are fixed, aligned and inside the window, so the
// checked accessors cannot fail here.
ExchangeBufferGuard::ExchangeBufferGuard(const Device& device)
    : device_(device), saved_control_(device.read(reg::kExchangeControl)) {
  for (const auto& group : {group_a(), group_b()})
    for (const std::uint32_t offset : group) (void)device_.write_config(offset, kParked);
  device_.write(reg::kExchangeControl, saved_control_ & ~kStreamingClearedBits);
  (void)device_.read(reg::kExchangeControl);
  for (const std::uint32_t offset : group_a()) (void)device_.write_config(offset, kGroupARestore);
}

void ExchangeBufferGuard::restore_all() const {
  for (const std::uint32_t offset : group_a()) (void)device_.write_config(offset, kGroupARestore);
  for (const std::uint32_t offset : group_b()) (void)device_.write_config(offset, kGroupBRestore);
  device_.write(reg::kExchangeControl, saved_control_);
  (void)device_.read(reg::kExchangeControl);
}

// ---- Loader ----------------------------------------------------------------

Result<Loader, DriverError> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  return Loader(device, IPU_TRY(extract_bootloader(bootloader_elf)));
}

Result<void, DriverError> Loader::install_bootloader(std::uint32_t tile_count) const {
  const Device& device = *device_;
  const auto bytes = static_cast<std::uint32_t>(bootloader_.size());
  // The autoloader's word-count field is 6 bits: 63 for every size accepted.
  const std::uint32_t last_word = (bytes / 4 - 1) & 0x3F;
  IPU_DEBUG(kTarget, "installing secondary bootloader", {"tile_count", tile_count}, {"bootloader_bytes", bytes});

  device.write(reg::kAutoloaderControl, 0);
  for (std::size_t i = 0; i < bootloader_.size() / 4; ++i) {
    device.write(reg::kAutoloaderData, wire::load_u32(bootloader_.data() + 4 * i));
    if ((i + 1) % kPacingWords == 0) (void)device.read(reg::kAutoloaderControl);
  }
  device.write(reg::kAutoloaderDescriptor, (bytes / 1024) * 1024 | 0x02000000);
  device.write(reg::kAutoloaderControl, 0x100100 + last_word);
  IPU_TRY_VOID(device.wait_autoloader());
  device.write(reg::kAutoloaderDescriptor, (bytes / 1024) | 0x0209C000);
  device.write(reg::kAutoloaderControl, tile_count * 512 - 256 + last_word);
  return device.wait_autoloader();
}

Result<void, DriverError> Loader::load(const package::Application& application, std::uint32_t final_mark) const {
  const Device& device = *device_;
  IPU_TRY_VOID(application.validate());
  const std::size_t tiles = application.tiles.size();
  IPU_INFO(kTarget, "loading application", {"tile_count", tiles}, {"final_mark", final_mark});
  if (tiles == 0 || tiles % kTilesPerBatch != 0 || tiles > kMaxLoaderTiles)
    return unexpected(DriverError::invalid("tile count is not complete loader batches"));
  const auto tile_count = static_cast<std::uint32_t>(tiles);

  IPU_TRY_VOID(install_bootloader(tile_count));
  device.write(reg::kHostTransferSetup, reg::kHostTransferSetupValue);

  // A fresh anonymous mapping is already zero. Dropped last: after the
  // guard's restore and the detach.
  const PinnedBuffer transport = IPU_TRY(PinnedBuffer::allocate(device.port(), kTransportBytes));
  IPU_TRY_VOID(device.attach_buffer(kHostBufferTransport, transport.address(), transport.size()));
  const AttachedBuffer attached(device, kHostBufferTransport);
  const ExchangeBufferGuard guard(device);

  // Bytes past the previous batch's frames are still zero, so each batch
  // clears only what the one before it wrote.
  std::size_t written = 0;
  for (std::uint32_t batch = 0; batch < tile_count / kTilesPerBatch; ++batch) {
    std::memset(transport.data(), 0, written);
    written = IPU_TRY(fill_batch(application, std::size_t{batch} * kTilesPerBatch, transport.bytes()));
    device.fence();
    IPU_DEBUG(kTarget, "submitting application tile batch", {"batch", batch}, {"first_tile", batch * kTilesPerBatch},
              {"transport_bytes", written});
    IPU_TRY_VOID(gs1_handshake(device).transform_error(handshake_failure(fmt::format("bootloader batch {}", batch))));
  }

  std::memset(transport.data(), 0xFF, transport.size());
  device.fence();
  IPU_TRY_VOID(device.wait_mark(reg::kGs1.offset, 0, kMarkTimeout).transform_error(handshake_failure("before execute sentinel")));
  IPU_TRY_VOID(gs1_handshake(device).transform_error(handshake_failure("execute sentinel")));
  IPU_TRY_VOID(device.set_mark(final_mark != 0 ? final_mark : tile_count / kTilesPerBatch));
  IPU_TRY_VOID(device.wait_mark(reg::kGs1.offset, 0, kMarkTimeout).transform_error(handshake_failure("application initial sync")));
  guard.restore_all();
  IPU_INFO(kTarget, "application loaded and initial synchronization completed", {"tile_count", tile_count});
  return {};
}

}  // namespace ipu::driver
