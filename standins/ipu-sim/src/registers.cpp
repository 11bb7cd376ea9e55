// The simulated configuration window: plain registers, the hardware
// autoloader, the HSP marks with their acknowledgements, and the secondary
// bootloader that receives tile images in batches and starts the tiles on
// the execute sentinel.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "debug_block.hpp"
#include "ipu/sim/configuration.hpp"
#include "ipu/sim/simulated_device.hpp"
#include "protocol.hpp"

namespace ipu::sim {

namespace {

// The mark a register keeps when the `stuck_after_clear` knob is on.
constexpr std::uint32_t kStaleMark = 7;
// ORed into every mark read, never stored, while the `mark_high_bit` knob is on.
constexpr std::uint32_t kMarkHighBit = 0x10000;
// How many data words the host may write between two reads of the autoloader control register.
constexpr std::uint32_t kPacingWords = 32;

// Reads a native-order word from possibly unaligned bytes.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t register_of(HspRegister reg) { return reg == HspRegister::Gs1 ? protocol::kGs1 : protocol::kGs2; }
const char* name_of(HspRegister reg) { return reg == HspRegister::Gs1 ? "GS1" : "GS2"; }

}  // namespace

// ---- Register dispatch ------------------------------------------------------

std::uint32_t SimulatedDevice::read_register(std::uint32_t offset) {
  // Runs scheduled actions whose time has come first, so an access sees expired busy states and
  // acknowledgements.
  run_due_actions();
  if (offset >= protocol::kDebugBase) {
    // Each tile owns a 64-byte debug block from 0x30000; offset 0x30084 is tile 2, field 0x04, the
    // stop request.
    const std::uint32_t tile = (offset - protocol::kDebugBase) / protocol::kDebugBlockBytes;
    return read_debug(tile, (offset - protocol::kDebugBase) % protocol::kDebugBlockBytes);
  }
  const std::uint32_t stored = registers_[offset / 4];
  switch (offset) {
    case protocol::kAutoloaderControl:
      // Reading the control register restarts the pacing count.
      words_since_pacing_read_ = 0;
      // The busy bit comes from live autoloader state, not from the stored value.
      return (stored & ~protocol::kAutoloaderBusy) | (autoloader_busy_ ? protocol::kAutoloaderBusy : 0);
    case protocol::kGs1: return read_mark(HspRegister::Gs1);
    case protocol::kGs2: return read_mark(HspRegister::Gs2);
    default:
      return stored;
  }
}

void SimulatedDevice::write_register(std::uint32_t offset, std::uint32_t value) {
  run_due_actions();
  if (offset >= protocol::kDebugBase) {
    const std::uint32_t tile = (offset - protocol::kDebugBase) / protocol::kDebugBlockBytes;
    write_debug(tile, (offset - protocol::kDebugBase) % protocol::kDebugBlockBytes, value);
    return;
  }
  switch (offset) {
    case protocol::kAutoloaderControl:
      registers_[offset / 4] = value;
      // 0 is the control write before the data; commands carry the busy bit.
      if ((value & protocol::kAutoloaderBusy) != 0) autoloader_command(value);
      return;
    case protocol::kAutoloaderData:
      autoloader_words_.push_back(value);
      // The 33rd data word since the last control read is the first one reported.
      if (++words_since_pacing_read_ > kPacingWords) violation("autoloader data written past 32 words without a pacing read");
      return;
    case protocol::kGs1: mark_written(HspRegister::Gs1, value); return;
    case protocol::kGs2: mark_written(HspRegister::Gs2, value); return;
    case protocol::kHostTransferSetup:
      // Any value other than 0x800 is reported, but it is still stored.
      if (value != protocol::kHostTransferSetupValue)
        violation(fmt::format("host transfer set-up written with {:#x}", value));
      registers_[offset / 4] = value;
      return;
    default: registers_[offset / 4] = value; return;
  }
}

// ---- Hardware autoloader ----------------------------------------------------

// Two commands: the first takes the collected bootloader words, the second
// installs them on every tile. Each is busy for the device latency.
void SimulatedDevice::autoloader_command(std::uint32_t value) {
  if (autoloader_busy_) violation("autoloader command while the autoloader is busy");
  if (knobs_.require_configuration &&
      registers_[kConfigurationIdentityRegister / 4] != kConfigurationIdentity)
    violation("autoloader started before the device configuration was replayed");
  const std::uint32_t descriptor = registers_[protocol::kAutoloaderDescriptor / 4];
  // The low six bits of every command must be 63.
  const std::uint32_t last_word = value & 0x3F;
  if (last_word != 63) violation(fmt::format("autoloader word field {} is not 63", last_word));

  // The first command takes 1 to 4 KiB of collected words in whole KiB; for 2048 bytes the
  // descriptor must be 0x02000800 and the command 0x10013F.
  if (stage_ == Stage::Configuring) {
    const auto bytes = static_cast<std::uint32_t>(autoloader_words_.size() * 4);
    if (bytes == 0 || bytes % 1024 != 0 || bytes > 4096)
      violation(fmt::format("autoloader received {} bootloader bytes", bytes));
    if (descriptor != ((bytes / 1024) * 1024 | 0x02000000))
      violation(fmt::format("autoloader descriptor {:#x} does not describe {} bytes", descriptor, bytes));
    if (value != 0x100100 + 63) violation(fmt::format("first autoloader command {:#x}", value));
    bootloader_bytes_ = bytes;
    stage_ = Stage::BootloaderReceived;
  } else if (stage_ == Stage::BootloaderReceived) {
    // The install descriptor carries the KiB count instead: 2 KiB gives 0x0209C002.
    if (descriptor != ((bootloader_bytes_ / 1024) | 0x0209C000))
      violation(fmt::format("autoloader install descriptor {:#x}", descriptor));
    // A command encodes tiles * 512 - 256 + 63; 64 tiles is 0x7F3F, and (0x7F3F - 63 + 256) / 512
    // = 64. Re-encoding catches commands not of this form.
    const std::uint32_t tiles = (value - 63 + 256) / 512;
    if (value != tiles * 512 - 256 + 63 || tiles == 0 || tiles % protocol::kBatchTiles != 0 ||
        tiles > protocol::kMaxTiles)
      violation(fmt::format("autoloader install command {:#x} names no complete tile batches", value));
    tile_count_ = tiles;
  } else {
    violation("autoloader command after the bootloader was installed");
  }

  autoloader_busy_ = true;
  // With `autoloader_stuck` on, nothing clears the busy bit, so the autoloader reads busy from now
  // on.
  if (knobs_.autoloader_stuck) return;
  // Only the install command moves the stage on, and only once its latency has passed.
  const bool installs = stage_ == Stage::BootloaderReceived && tile_count_ != 0;
  schedule(knobs_.latency, [this, installs] {
    autoloader_busy_ = false;
    if (installs) stage_ = Stage::Installed;
  });
}

// ---- HSP marks -------------------------------------------------------------

void SimulatedDevice::mark_written(HspRegister reg, std::uint32_t value) {
  std::uint32_t& stored = registers_[register_of(reg) / 4];
  // A zero write is the host clearing the register, not a mark; with `stuck_after_clear` naming
  // this register, the device's first such clear leaves kStaleMark instead.
  if (value == 0) {
    // The host clears a register only after a configuration replay.
    const bool stale = knobs_.stuck_after_clear == reg && !stale_mark_used_;
    stale_mark_used_ = stale_mark_used_ || stale;
    stored = stale ? kStaleMark : 0;
    return;
  }
  stored = value;
  // The index is the write's 1-based position in the log, matched against the `silent_mark` knob.
  const MarkWrite write{reg, value, fenced_since_mark_, mark_writes_.size() + 1};
  // Each nonzero mark consumes the fence flag, so every handover needs a fence of its own.
  fenced_since_mark_ = false;
  mark_writes_.push_back(write);
  if (!violations_.empty()) return;  // a broken protocol is never acknowledged

  Reply reply = Reply::Hold;
  switch (stage_) {
    case Stage::Configuring:
    case Stage::BootloaderReceived:
      violation(fmt::format("{} mark {} before the secondary bootloader is installed", name_of(reg), value));
      break;
    case Stage::Installed: reply = bootloader_mark(write); break;
    case Stage::Executing: reply = executor_->on_mark(*access_, write); break;
  }
  // The acknowledgement, clearing the register to 0, comes after the device latency unless a
  // violation exists, the handler holds, or `silent_mark` picks this write.
  if (!violations_.empty() || reply == Reply::Hold || knobs_.silent_mark == write.index) return;
  schedule(knobs_.latency, [this, reg] { acknowledge(reg); });
}

void SimulatedDevice::acknowledge(HspRegister reg) {
  // Once a violation exists, an acknowledgement already scheduled leaves the mark in place.
  if (violations_.empty()) registers_[register_of(reg) / 4] = 0;
}

std::uint32_t SimulatedDevice::read_mark(HspRegister reg) {
  std::uint32_t& stored = registers_[register_of(reg) / 4];
  // One zero-read counter per spontaneous mark, sized from the knobs on first use.
  spontaneous_clear_reads_.resize(knobs_.spontaneous_marks.size(), 0);
  for (std::size_t i = 0; i < knobs_.spontaneous_marks.size(); ++i) {
    const SpontaneousMark& mark = knobs_.spontaneous_marks[i];
    std::uint32_t& seen = spontaneous_clear_reads_[i];
    // A spontaneous mark acts on its own register once `after` marks have been written, and only
    // on reads that find it 0. With clear_reads 2, the first two zero reads pass (seen 0, 1), the
    // third stores the value, and seen 3 then skips it for good.
    if (mark.reg != reg || mark_writes_.size() < mark.after || seen > mark.clear_reads || stored != 0) continue;
    if (seen++ == mark.clear_reads) stored = mark.value;
  }
  return stored | (knobs_.mark_high_bit ? kMarkHighBit : 0);
}

// ---- Secondary bootloader -----------------------------------------------------

// GS1 := 1 hands over the transport buffer: a batch of tile images, or,
// when the whole descriptor area is 0xFF, the execute sentinel.
Reply SimulatedDevice::bootloader_mark(const MarkWrite& write) {
  // While tiles load, only GS1 := 1 is accepted.
  if (write.reg != HspRegister::Gs1 || write.mark != 1) {
    violation(fmt::format("{} mark {} while tiles load", name_of(write.reg), write.mark));
    return Reply::Hold;
  }
  if (auto unfenced = protocol::unfenced_handover(write, "the transport buffer")) violation(std::move(*unfenced));
  const std::uint32_t control = registers_[protocol::kExchangeControl / 4];
  // Exchange control must have bits 0x402 clear while batches stream in.
  if ((control & protocol::kStreamingBits) != 0)
    violation(fmt::format("exchange control {:#x} keeps bits 0x402 while tiles stream in", control));
  const std::span<const std::uint8_t> transport = host_buffer(protocol::kTransportId);
  if (transport.size() < protocol::kDescriptorArea) {
    violation("tile handshake without the transport buffer attached as host buffer 0");
    return Reply::Hold;
  }
  // The sentinel is a descriptor area, the first 4096 bytes, that is entirely 0xFF.
  const bool sentinel = std::all_of(transport.begin(), transport.begin() + protocol::kDescriptorArea,
                                    [](std::uint8_t b) { return b == 0xFF; });
  if (sentinel) {
    start_tiles();
  } else {
    receive_batch(transport);
  }
  // No acknowledgement follows when a check here or in the batch reported a violation, since
  // `mark_written` tests for violations before scheduling one.
  return Reply::Acknowledge;
}

void SimulatedDevice::receive_batch(std::span<const std::uint8_t> transport) {
  // The 64 descriptors, each an (offset, frames) word pair, fill the first 512 bytes; the rest of
  // the 4 KiB area must be zero.
  for (std::size_t i = 8 * protocol::kBatchTiles; i < protocol::kDescriptorArea; ++i) {
    if (transport[i] != 0) {
      violation(fmt::format("descriptor area byte {} is not zero", i));
      return;
    }
  }
  // Tile images are packed back to back after the descriptor area: tile 0 at 4096 with 3 frames
  // puts tile 1 at 4096 + 3072 = 7168.
  std::uint64_t expected = protocol::kDescriptorArea;
  for (std::uint32_t k = 0; k < protocol::kBatchTiles; ++k) {
    const std::uint32_t offset = load_u32(transport.data() + 8 * k);
    const std::uint32_t frames = load_u32(transport.data() + 8 * k + 4);
    if (offset != expected || frames == 0 ||
        std::uint64_t{frames} * protocol::kFrameBytes > transport.size() - std::min<std::uint64_t>(offset, transport.size())) {
      violation(fmt::format("descriptor {} ({:#x}, {} frames) is not packed after the previous tile", k, offset, frames));
      return;
    }
    if (!receive_tile(transport, k, offset, frames)) return;
    expected = offset + std::uint64_t{frames} * protocol::kFrameBytes;
  }
}

bool SimulatedDevice::receive_tile(std::span<const std::uint8_t> transport, std::uint32_t slot,
                                   std::uint32_t offset, std::uint32_t frames) {
  const std::uint8_t* first = transport.data() + offset;
  // The tile number is read from the second word of the first frame.
  const std::uint32_t tile = load_u32(first + 4);
  if (tile >= SparseTileMemory::kTiles) {
    violation(fmt::format("batch slot {} names tile {}", slot, tile));
    return false;
  }
  if (loaded_[tile]) {
    violation(fmt::format("tile {} loaded twice", tile));
    return false;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = first + std::size_t{i} * protocol::kFrameBytes;
    const std::uint32_t flags = i + 1 == frames ? protocol::kLastFrame : 0;
    const bool trailer = std::all_of(frame + 16 + protocol::kPayloadBytes, frame + protocol::kFrameBytes,
                                     [](std::uint8_t b) { return b == 0xFF; });
    // A frame is a 16-byte header (index, tile, kLastFrame only on the last frame, zero), then 992
    // payload bytes, then 16 bytes of 0xFF.
    if (load_u32(frame) != i || load_u32(frame + 4) != tile || load_u32(frame + 8) != flags ||
        load_u32(frame + 12) != 0 || !trailer) {
      violation(fmt::format("bad frame {} of tile {}", i, tile));
      return false;
    }
    // The last frame's padding may run past tile memory; it must be zero.
    const std::uint32_t address = protocol::kLoadAddressBase + i * protocol::kPayloadBytes;
    // A frame wholly past tile memory stores nothing, and its entire payload must then be zero.
    const std::uint32_t room = address < SparseTileMemory::kEnd ? SparseTileMemory::kEnd - address : 0;
    const std::uint32_t stored = std::min(protocol::kPayloadBytes, room);
    if (!std::all_of(frame + 16 + stored, frame + 16 + protocol::kPayloadBytes, [](std::uint8_t b) { return b == 0; })) {
      violation(fmt::format("frame {} of tile {} runs past tile memory", i, tile));
      return false;
    }
    memory_.write(tile, address, {frame + 16, stored});
  }
  loaded_[tile] = true;
  ++loaded_count_;
  return true;
}

void SimulatedDevice::start_tiles() {
  // The sentinel is accepted only once every tile named by the install command has loaded.
  if (loaded_count_ != tile_count_) {
    violation(fmt::format("execute sentinel after {} of {} tiles were loaded", loaded_count_, tile_count_));
    return;
  }
  stage_ = Stage::Executing;
  for (std::uint32_t tile = 0; tile < loaded_.size(); ++tile) {
    // Context 0 of each loaded tile is set with the load base 0x4C010, where the first frame's
    // payload was written.
    if (loaded_[tile]) access_->set_context(tile, 0, ContextState{true, false, 0, protocol::kLoadAddressBase});
  }
  // From here on, marks go to the executor, because the stage is now Executing.
  executor_->on_execute(*access_);
}

}  // namespace ipu::sim
