// Host transfer packets and the tile programs that carry them.
#include "ipu/exchange/host_programs.hpp"

#include <algorithm>

#include "ipu/exchange/topology.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::exchange {
namespace {

// Tile ids at and above these would corrupt the words they are packed into:
// a packet's tile field (tile << 15) reaches bit 26, the host's last-packet
// marker, from tile 2048; the request mask's bit index wraps from tile 1792.
constexpr std::uint32_t kEncodableTiles = 4096;
constexpr std::uint32_t kPacketTiles = 2048;
constexpr std::uint32_t kXreqTiles = 1792;

// Packets never span a 4096-byte host page: each one is capped at the bytes left before the next
// page boundary.
constexpr std::uint32_t kHostPage = 4096;
constexpr std::uint32_t kPacketWindowBase = tile_memory::kExchangeWindowStart;
// Receive windows must stay below this bound and be 32-byte aligned, because header0 carries the
// window as a 32-byte index counted from kPacketWindowBase.
constexpr std::uint32_t kPacketWindowEnd = 0x54000;
// Keeps the host field clear of bit 31 after header1 shifts it left by 4, since tile_bits puts the
// tile parity in bit 31.
constexpr std::uint32_t kHostFieldLimit = 1u << 27;
// Largest send operand. Doubled it is 0x1FFFF8, which stays below bit 21 of the send words, so an
// address cannot carry into the fields above it.
constexpr std::uint32_t kSendOperandLimit = 0xFFFFC;

constexpr std::uint32_t kTargetEndWord = 0x41800000;
constexpr std::uint32_t kTrailer[] = {0x41800007, 0x19800640, 0x438080A0, kReturnWord};

// Reported for a value too large for a send word's operand, as Schedule rather than HostPacket.
ExchangeError operand() { return ExchangeError::schedule("send instruction operand"); }

bool packet_tile_ok(std::uint32_t tile) { return tile < kEncodableTiles && tile < kPacketTiles; }

// Moves the tile's parity (bit 0) to bit 31 of header1.
std::uint32_t tile_bits(std::uint32_t tile) { return (tile & 1u) << 31; }

// The two-word descriptor send: 2 words from `address`, direction 3.
std::uint32_t descriptor_send(std::uint32_t address) { return 0x78200003 + 2 * address; }

bool in_packet_window(std::uint32_t w) { return w >= kPacketWindowBase && w < kPacketWindowEnd && w % 32 == 0; }

}  // namespace

// Cuts host memory from host_address for bytes bytes into packets that never cross a host page.
// When the host address is 64-byte aligned and at least 64 bytes fit, a large packet takes a
// multiple of 64, up to 1024 bytes. Otherwise the packet is 32 bytes, or the whole remainder when
// fewer than 61 bytes remain. For example, host 0x1FC0 with 200 bytes gives 64 bytes up to the
// page end, then 128, then a small tail of 8.
Result<std::vector<PacketChunk>, ExchangeError> plan_host_to_tile(std::uint32_t tile, std::uint32_t window,
                                                                  std::uint32_t host_address, std::uint32_t bytes) {
  if (bytes == 0 || window % 32 != 0 || host_address % 4 != 0 || bytes % 4 != 0) {
    return unexpected(ExchangeError::host_packet());
  }
  if (!packet_tile_ok(tile)) return unexpected(ExchangeError::host_packet());

  std::vector<PacketChunk> chunks;
  std::uint32_t h = host_address, w = window, n = bytes;
  while (n > 0) {
    const std::uint32_t room = std::min(kHostPage - h % kHostPage, n);
    const bool large = h % 64 == 0 && room >= 64;
    // Stepping by 32 leaves an unaligned host address unaligned. Such a transfer stays in 32-byte
    // packets until a page tail shorter than 61 bytes brings it onto a page boundary.
    const std::uint32_t size = large ? std::min<std::uint32_t>(room, 1024) / 64 * 64 : (room >= 61 ? 32 : room);
    const std::uint32_t field = large ? h / 64 : h / 4;
    // Each packet's window is checked here. A non-final packet whose size is not a multiple of 32
    // leaves w unaligned, so the next pass fails at this check.
    if (!in_packet_window(w) || size < 4 || field >= kHostFieldLimit) return unexpected(ExchangeError::host_packet());
    PacketChunk c{};
    // The low bits hold the window offset in 32-byte units; a window 64 bytes above
    // kPacketWindowBase gives 2.
    const std::uint32_t base = (large ? 0xEC000200u : 0xCC000200u) | (tile << 15) | ((w - kPacketWindowBase) / 32);
    c.header0 = base;
    // Large packets count 64-byte units in 4 bits, so a full 1024-byte packet encodes as 0. Small
    // packets count words, at most 15.
    c.header1 = (large ? (size / 64) & 0xF : size / 4) | (field << 4) | tile_bits(tile);
    c.tile_address = w;
    c.host_address = h;
    c.size = size;
    chunks.push_back(c);
    n -= size;
    w += size;
    // The host address must advance without passing 32 bits; if checked_add fails, the plan ends
    // with HostPacket.
    if (!checked_add<std::uint32_t>(h, size, h)) return unexpected(ExchangeError::host_packet());
  }
  return chunks;
}

// Uses the same page walk as plan_host_to_tile, with two differences. Large packets stop at 256
// bytes, which is at most 64 words. The tile side is a word-aligned source address that is not
// bound to the 32-byte window.
Result<std::vector<PacketChunk>, ExchangeError> plan_tile_to_host(std::uint32_t tile, std::uint32_t tile_address,
                                                                  std::uint32_t host_address, std::uint32_t bytes) {
  if (bytes == 0 || tile_address % 4 != 0 || host_address % 4 != 0 || bytes % 4 != 0) {
    return unexpected(ExchangeError::host_packet());
  }
  if (!packet_tile_ok(tile)) return unexpected(ExchangeError::host_packet());

  std::vector<PacketChunk> chunks;
  std::uint32_t a = tile_address, h = host_address, n = bytes;
  while (n > 0) {
    const std::uint32_t room = std::min(kHostPage - h % kHostPage, n);
    const bool large = h % 64 == 0 && room >= 64;
    const std::uint32_t size = large ? std::min<std::uint32_t>(room, 256) / 64 * 64 : (room > 60 ? 32 : room);
    const std::uint32_t field = large ? h / 64 : h / 4;
    if (size < 4 || size % 4 != 0 || field >= kHostFieldLimit) return unexpected(ExchangeError::host_packet());
    PacketChunk c{};
    // Unlike host-to-tile headers, header0 takes no window offset; only the tile is ORed into the
    // size-class constant.
    c.header0 = (large ? 0xA0000000u : 0x80000000u) | (tile << 15);
    c.header1 = (large ? size / 64 : size / 4) | (field << 4) | tile_bits(tile);
    c.tile_address = a;
    c.host_address = h;
    c.size = size;
    chunks.push_back(c);
    n -= size;
    if (!checked_add<std::uint32_t>(a, size, a) || !checked_add<std::uint32_t>(h, size, h)) {
      return unexpected(ExchangeError::host_packet());
    }
  }
  return chunks;
}

Result<HostToTileProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint32_t tile,
                                                                              std::uint32_t window,
                                                                              std::uint32_t host_address,
                                                                              std::uint32_t bytes,
                                                                              std::uint32_t descriptor_address) {
  const std::vector<PacketChunk> chunks = IPU_TRY(plan_host_to_tile(tile, window, host_address, bytes));
  if (descriptor_address % 8 != 0) return unexpected(ExchangeError::host_packet());
  if (descriptor_address > kSendOperandLimit) return unexpected(operand());

  HostToTileProgram out;
  // Two setup words come first, the first ORing in the transfer's word count. Then comes a send of
  // the first two-word header from descriptor_address.
  out.program = {0x19800000 | (bytes / 4), 0x438080A6, descriptor_send(descriptor_address)};
  // The plan emits at least one packet because bytes > 0, so size() - 1 cannot wrap. Each later
  // header gets a word that word_kind classifies as a continuation send.
  out.program.insert(out.program.end(), chunks.size() - 1, 0x70200003);
  out.program.push_back(kTargetEndWord);
  out.program.push_back(kReturnWord);
  out.descriptors.reserve(2 * chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    // Only the last header0 keeps bits 26 and 27; the mask clears them on every earlier packet.
    out.descriptors.push_back(last ? chunks[i].header0 : chunks[i].header0 & 0xF3FFFFFF);
    out.descriptors.push_back(chunks[i].header1);
  }
  return out;
}

Result<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint32_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t descriptor_address, std::uint32_t completion_window) {
  const std::vector<PacketChunk> chunks = IPU_TRY(plan_tile_to_host(tile, tile_address, host_address, bytes));
  if (descriptor_address % 8 != 0) return unexpected(ExchangeError::host_packet());

  TileToHostProgram out;
  out.descriptors.reserve(2 * chunks.size() + 2);
  for (const PacketChunk& c : chunks) {
    out.descriptors.push_back(c.header0);
    out.descriptors.push_back(c.header1);
  }
  // k counts the header words so far. The completion pair goes right after them at
  // descriptor_address + 4 * k, so that sum is checked against 32 bits in 64-bit arithmetic.
  const std::uint64_t k = out.descriptors.size();
  if (k >= (1ull << 30) || descriptor_address + 4 * k > 0xFFFFFFFFull) {
    return unexpected(ExchangeError::host_packet());
  }
  if (!packet_tile_ok(tile) || !in_packet_window(completion_window)) {
    return unexpected(ExchangeError::host_packet());
  }
  if (chunks.empty()) return unexpected(ExchangeError::host_packet());
  // The completion pair: a small packet of 0 bytes into the completion window.
  out.descriptors.push_back(0xCC000200 | (tile << 15) | ((completion_window - kPacketWindowBase) / 32));
  out.descriptors.push_back(tile_bits(tile));

  out.program = {0x19800001, 0x438080A6};
  // Each packet gets a send of its header pair at descriptor_address + 8 * i, then a send of its
  // data: word count minus one from bit 21, and the source address doubled. For example,
  // descriptor_address 0x100 with two packets puts the headers at 0x100 and 0x108 and the
  // completion pair at 0x110.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::uint64_t header_address = descriptor_address + 8ull * i;
    const std::uint32_t words = chunks[i].size / 4;
    if (header_address > kSendOperandLimit || chunks[i].tile_address > 0xFFFFF || words > 64) {
      return unexpected(operand());
    }
    out.program.push_back(descriptor_send(static_cast<std::uint32_t>(header_address)));
    out.program.push_back(0x78000003 | ((words - 1) << 21) | ((chunks[i].tile_address & 0xFFFFC) * 2));
  }
  const std::uint64_t completion_address = descriptor_address + 4 * k;
  if (completion_address > 0xFFFFF) return unexpected(operand());
  // After the data sends, a word that word_kind classifies as a delay is followed by the send of
  // the completion pair.
  out.program.push_back(0x40A00001);
  out.program.push_back(descriptor_send(static_cast<std::uint32_t>(completion_address) & 0xFFFFC));
  out.program.push_back(kTargetEndWord);
  out.program.push_back(kReturnWord);
  return out;
}

// The mask bit index k is 2 * (tile / 64) plus bit 1 of the tile. Rows 0..11 use bits 0..23 of
// word 0, and rows 12..27 restart at bit 0 of word 1 through (k + 8) & 31. For example, tile 770
// is row 12 with bit 1 set, so k = 25 and the result is word 1, bit 1.
Result<HostXreqProgram, ExchangeError> assemble_host_xreq_program(std::uint32_t tile, std::uint32_t request_address) {
  if (tile >= kEncodableTiles || tile >= kXreqTiles || request_address % 8 != 0) {
    return unexpected(ExchangeError::host_packet());
  }
  if (request_address > kSendOperandLimit) return unexpected(operand());
  HostXreqProgram out;
  // The program is only a send of the request pair at request_address, followed by the return
  // word.
  out.program = {descriptor_send(request_address), kReturnWord};
  const std::uint32_t row = tile / 64;
  const std::uint32_t k = 2 * row + ((tile / 2) & 1);
  if (row < 12) {
    out.tile_mask = {1u << k, 0};
  } else {
    out.tile_mask = {0, 1u << ((k + 8) & 31)};
  }
  return out;
}

Result<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint32_t tile,
                                                                      std::span<const std::uint32_t> program,
                                                                      std::uint32_t start) {
  if (program.empty() || program.back() != kReturnWord) {
    return unexpected(ExchangeError::schedule("host target operation return"));
  }
  if (tile >= kEncodableTiles) return unexpected(ExchangeError::host_packet());
  std::vector<std::uint32_t> out;
  out.reserve(program.size() + 6);
  // Keeps bits 0 and 2..5 of the tile (0x3D), dropping bit 1 and the row bits; tile 71 (0b1000111)
  // gives 5.
  out.push_back(0x19800600 | (tile & 0x3D));
  out.push_back(0x438080A0);
  out.push_back(start);
  // The program's own return word is dropped, and kTrailer ends with kReturnWord. The output is 3
  // + (size - 1) + 4 = size + 6 words, matching the reserve.
  out.insert(out.end(), program.begin(), program.end() - 1);
  out.insert(out.end(), std::begin(kTrailer), std::end(kTrailer));
  return out;
}

Result<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(std::uint32_t tile,
                                                                           std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, kXreqStartWord);
}

Result<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(std::uint32_t tile,
                                                                             std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, kTargetStartWord);
}

// Works like wrap_host_operation with kXreqStartWord, but places the request send after the
// program's first two words. That is why at least three words (two plus the return) are required.
// An empty program fails the return check before the prefix check.
Result<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program, std::uint32_t request_address) {
  if (program.empty() || program.back() != kReturnWord) {
    return unexpected(ExchangeError::schedule("local host operation return"));
  }
  if (program.size() < 3 || request_address % 8 != 0) {
    return unexpected(ExchangeError::schedule("local host operation prefix"));
  }
  if (tile >= kEncodableTiles) return unexpected(ExchangeError::host_packet());
  if (request_address > kSendOperandLimit) return unexpected(operand());
  std::vector<std::uint32_t> out;
  out.reserve(program.size() + 7);
  out.push_back(0x19800600 | (tile & 0x3D));
  out.push_back(0x438080A0);
  out.push_back(kXreqStartWord);
  out.push_back(program[0]);
  out.push_back(program[1]);
  out.push_back(descriptor_send(request_address));
  // The output is 6 + (size - 3) + 4 = size + 7 words, matching the reserve.
  out.insert(out.end(), program.begin() + 2, program.end() - 1);
  out.insert(out.end(), std::begin(kTrailer), std::end(kTrailer));
  return out;
}

}  // namespace ipu::exchange
