/*
 * Simulates one host phase, in which tiles exchange packets with host memory pages. For each tile,
 * prepare reads its three-word run table entry, copies the descriptor words into the request or
 * target window and notes any staged copy. interpret then runs the tile's host program and
 * collects its sent words. After all tiles are read, serve plays the host's side of each tile's
 * packets against the device's host pages, and unstage moves staged chunks to their destinations.
 * The first failing step ends the phase; the messages, bytes moved and whether host memory was
 * read come back in the outcome.
 */
#include "host_phase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ipu/exchange/topology.hpp"
#include "ipu/support/tile_memory.hpp"
#include "words.hpp"

namespace ipu::sim::detail {

namespace {

using exchange::WordKind;

// Words of host phase programs besides sends, delays and the return word.
constexpr std::uint32_t kRequestStart = 0x4180000F;  // an exchange-request operation follows
constexpr std::uint32_t kTargetStart = 0x41800007;   // a target operation (or the trailer) follows
constexpr std::uint32_t kTargetEnd = 0x41800000;
constexpr std::uint32_t kControlWrites[] = {0x438080A0, 0x438080A6};
constexpr std::uint32_t kSetziForm = 0x19000000, kSetziMask = 0xFF000000;
constexpr std::uint32_t kIdleProgram[] = {0x40C00001, 0x41800001, 0x43A00000};

// Run table entry word 1: the descriptor window flag, the descriptor word
// count and the staged copy's length in words.
constexpr std::uint32_t kTargetWindowFlag = 0x800000;
// Example: entry word 1 of 0x02800010 gives 2 descriptor words, the target window and a staged
// copy of 16 words.
constexpr std::uint32_t kStagedWordsMask = 0x7FFFFF;
constexpr std::uint32_t kRequestWindow = 0x50000;
constexpr std::uint32_t kTargetWindow = 0x50008;
constexpr std::uint32_t kCompletionWindow = 0x50160;
constexpr std::uint64_t kHostPageBytes = 4096;
// A host program longer than this has lost its return word.
constexpr std::size_t kLongestProgram = 4096;

// Packet header word 0.
constexpr std::uint32_t kHeader = 0x80000000, kToTile = 0x40000000, kLarge = 0x20000000;
constexpr std::uint32_t kLastPacket = 0x0C000000;

struct Sent {
  bool request = false;
  std::vector<std::uint32_t> words;
};

// A tile's phase: its sends in program order.
struct TilePhase {
  const HostPhaseTile* tile = nullptr;
  std::vector<std::uint32_t> request;  // the exchange request's two words
  std::vector<std::uint32_t> target;   // packet headers and tile-to-host data
  // The tile address the staged chunk moves to; 0 means the tile has no staged copy.
  std::uint32_t staged_from = 0;
  std::uint32_t staged_words = 0;
};

std::string named(std::uint64_t ordinal, const HostPhaseTile& tile) {
  return fmt::format("host phase {}: tile {}", ordinal, tile.physical);
}

// The row-position and pair bit of a target in its requester's mask.
bool requested(std::span<const std::uint32_t> mask, std::uint32_t target) {
  if (mask.size() != 2) return false;
  // Example: target 130 gives k = 2 * 2 + (65 & 1) = 5, which is bit 5 of the first word. Target
  // 1600 gives k = 50, which is bit 26 of the second word.
  const std::uint32_t k = 2 * (target / 64) + ((target / 2) & 1);
  return k < 24 ? (mask[0] >> k & 1) != 0 : (mask[1] >> (k - 24) & 1) != 0;
}

// Holds the shared failure list and byte count. Every step records its message through fail and
// then returns false.
class Phase {
 public:
  Phase(DeviceAccess& device, std::uint64_t ordinal, const LandedBytes& landed)
      : device_(device), ordinal_(ordinal), landed_(landed) {}

  // The run table entry: descriptor words into the window, the staged copy.
  bool prepare(const HostPhaseTile& tile, TilePhase& phase) {
    std::array<std::uint32_t, 3> entry{};
    for (std::uint32_t i = 0; i < 3; ++i) {
      const auto w = load_word(tile.memory, tile.table_entry + 4 * i);
      if (!w) return fail(fmt::format("{}: run table entry at 0x{:x} is outside tile memory", named(ordinal_, tile),
                                      tile.table_entry));
      entry[i] = *w;
    }
    phase.staged_from = entry[0];
    phase.staged_words = entry[1] & kStagedWordsMask;
    // The top byte of word 1 counts the descriptor words. There must be at least one, and they
    // must fit both at entry[2] and in the chosen window.
    const std::uint32_t window = (entry[1] & kTargetWindowFlag) != 0 ? kTargetWindow : kRequestWindow;
    const std::uint32_t count = entry[1] >> 24;
    const auto from = bytes_at(std::span<const std::uint8_t>(tile.memory), entry[2], 4ull * count);
    const auto to = bytes_at(tile.memory, window, 4ull * count);
    if (count == 0 || !from || !to) {
      return fail(fmt::format("{}: {} descriptor words at 0x{:x} do not fit tile memory or the window",
                              named(ordinal_, tile), count, entry[2]));
    }
    // memmove, because the descriptor source may overlap the window.
    std::memmove(to->data(), from->data(), from->size());
    return true;
  }

  // Runs the tile's phase program, reading what each send sends.
  bool interpret(const HostPhaseTile& tile, TilePhase& phase) {
    enum class Mode { None, Request, Target } mode = Mode::None;
    bool request_sent = false;
    std::uint64_t next = ~0ull;  // where a continuation send reads on (nowhere yet)
    for (std::size_t i = 0; i < kLongestProgram; ++i) {
      const std::uint64_t at = tile.program + 4 * i;
      const auto w = load_word(tile.memory, at);
      if (!w) return fail(fmt::format("{}: host program at 0x{:x} runs out of tile memory", named(ordinal_, tile),
                                      tile.program));
      const WordKind kind = exchange::word_kind(*w);
      if (kind == WordKind::Return) return true;
      if (kind == WordKind::Send || kind == WordKind::ContinuationSend) {
        // A continuation reads on from where the previous send stopped. Any non-send word in
        // between resets next.
        const std::uint64_t from = kind == WordKind::Send ? (*w & 0x1FFFF8u) >> 1 : next;
        const std::uint32_t count = exchange::word_cycles(*w);
        const auto bytes = bytes_at(std::span<const std::uint8_t>(tile.memory), from, 4ull * count);
        if (mode == Mode::None || !bytes) {
          return fail(fmt::format("{}: send word 0x{:08x} at 0x{:x} {}", named(ordinal_, tile), *w, at,
                                  mode == Mode::None ? "comes before any operation" : "reads outside tile memory"));
        }
        std::vector<std::uint32_t> words(count);
        std::memcpy(words.data(), bytes->data(), bytes->size());
        // Only the first send after a request start fills request; every later send, in any mode,
        // adds to target.
        const bool request = mode == Mode::Request && !request_sent;
        if (request) {
          request_sent = true;
          phase.request.insert(phase.request.end(), words.begin(), words.end());
        } else {
          phase.target.insert(phase.target.end(), words.begin(), words.end());
        }
        next = from + 4ull * count;
        continue;
      }
      next = ~0ull;
      if (*w == kRequestStart) {
        mode = Mode::Request;
      } else if (*w == kTargetStart) {
        mode = Mode::Target;
      } else if (*w == kTargetEnd || kind == WordKind::Delay || (*w & kSetziMask) == kSetziForm ||
                 std::find(std::begin(kControlWrites), std::end(kControlWrites), *w) != std::end(kControlWrites)) {
        // Ends the target program, waits, or sets up the exchange: nothing moves.
      } else {
        return fail(fmt::format("{}: word 0x{:08x} at 0x{:x} is not a host phase word", named(ordinal_, tile), *w, at));
      }
    }
    return fail(fmt::format("{}: host program at 0x{:x} has no return word", named(ordinal_, tile), tile.program));
  }

  // The host's side: every packet the target words ask for.
  bool serve(const TilePhase& phase, std::span<const TilePhase> all) {
    const HostPhaseTile& tile = *phase.tile;
    const std::span<const std::uint32_t> words = phase.target;
    if (words.empty()) return true;
    // The tile whose exchange request must cover this one has this tile's physical id with the
    // bits outside 0x3D cleared.
    const std::uint32_t requester = tile.physical & 0x3D;
    const auto request = std::find_if(all.begin(), all.end(), [&](const TilePhase& p) {
      return p.tile->physical == requester && requested(p.request, tile.physical);
    });
    if (request == all.end()) {
      return fail(fmt::format("{}: sends packets without an exchange request of tile {}", named(ordinal_, tile),
                              requester));
    }
    std::size_t to_tile_packets = 0;
    bool ended = false;
    for (std::size_t i = 0; i < words.size();) {
      // Every packet starts with a two-word header whose word 0 has its top bit set.
      if (i + 2 > words.size() || (words[i] & kHeader) == 0) {
        return fail(fmt::format("{}: word 0x{:08x} is not a packet header", named(ordinal_, tile), words[i]));
      }
      const std::uint32_t w0 = words[i], w1 = words[i + 1];
      i += 2;
      const std::uint32_t packet_tile = (w0 >> 15) & 0x7FF;
      // Bits 15..25 of word 0 name the tile and must match this tile, and the top bit of word 1
      // must repeat the id's lowest bit.
      if (packet_tile != tile.physical || (w1 >> 31) != (packet_tile & 1)) {
        return fail(fmt::format("{}: packet header 0x{:08x} 0x{:08x} names tile {}", named(ordinal_, tile), w0, w1,
                                packet_tile));
      }
      const bool large = (w0 & kLarge) != 0;
      const std::uint32_t code = w1 & 0xF;
      // The 27-bit host field of word 1 counts 4-byte units, or 64-byte units for large packets.
      const std::uint64_t host = std::uint64_t{(w1 >> 4) & 0x7FFFFFF} * (large ? 64 : 4);
      if ((w0 & kToTile) != 0) {
        const std::uint32_t window = tile_memory::kExchangeWindowStart + (w0 & 0x1FF) * 32;
        // Example: a large packet with code 3 moves 192 bytes and one with code 0 moves 1024,
        // while a small packet with code 5 moves 20 bytes.
        const std::uint32_t size = large ? (code == 0 ? 1024 : code * 64) : code * 4;
        if (!large && size == 0) {
          // The tile-to-host completion pair: an empty packet into the
          // completion window.
          if (window != kCompletionWindow) {
            return fail(fmt::format("{}: empty packet into 0x{:x}, not the completion window", named(ordinal_, tile),
                                    window));
          }
          ended = true;
          continue;
        }
        if (ended) return fail(fmt::format("{}: packet after the completion pair", named(ordinal_, tile)));
        ++to_tile_packets;
        // The last-packet mark must appear on the final header of the target words and on no
        // other.
        const bool last = i == words.size();
        if (((w0 & kLastPacket) == kLastPacket) != last) {
          return fail(fmt::format("{}: packet {} {} the last-packet mark", named(ordinal_, tile), to_tile_packets,
                                  last ? "lacks" : "carries"));
        }
        if (!to_tile(tile, host, window, size)) return false;
        // Without a staged copy the packet's bytes have already landed where they stay; with one,
        // unstage reports the destination instead.
        if (landed_ && phase.staged_from == 0) landed_(tile, window, size);
      } else {
        const std::uint32_t size = code * (large ? 64 : 4);
        // A tile-to-host packet's data follows its header in the target words; for example, a
        // small packet with code 3 carries the next 3 words.
        if (size == 0 || i + size / 4 > words.size()) {
          return fail(fmt::format("{}: tile-to-host packet of {} bytes lacks its data", named(ordinal_, tile), size));
        }
        if (!to_host(tile, host, words.subspan(i, size / 4))) return false;
        i += size / 4;
      }
    }
    // A target stream must hold at least one to-tile packet or the completion pair.
    if (to_tile_packets == 0 && !ended) {
      return fail(fmt::format("{}: tile-to-host packets without the completion pair", named(ordinal_, tile)));
    }
    return true;
  }

  // A staged chunk moves from the staging buffer to its destination.
  bool unstage(const TilePhase& phase) {
    // staged_from of 0 marks a tile without a staged copy.
    if (phase.staged_from == 0) return true;
    const HostPhaseTile& tile = *phase.tile;
    const std::uint64_t length = 4ull * phase.staged_words;
    const auto from = bytes_at(std::span<const std::uint8_t>(tile.memory), tile.staging, length);
    const auto to = bytes_at(tile.memory, phase.staged_from, length);
    // A zero staging address also counts as not fitting.
    if (!from || !to || tile.staging == 0) {
      return fail(fmt::format("{}: staged copy of {} bytes from 0x{:x} to 0x{:x} does not fit tile memory",
                              named(ordinal_, tile), length, tile.staging, phase.staged_from));
    }
    std::memmove(to->data(), from->data(), length);
    if (landed_) landed_(tile, phase.staged_from, length);
    return true;
  }

  std::vector<std::string> violations;
  std::uint64_t bytes = 0;
  bool read_host = false;

 private:
  bool fail(std::string what) {
    violations.push_back(std::move(what));
    return false;
  }

  std::optional<std::span<std::uint8_t>> host_bytes(const HostPhaseTile& tile, std::uint64_t host, std::uint32_t size) {
    // The host address splits into a page number and an offset, and the bytes must lie within that
    // one page's span. Example: 0x2FF0 with 32 bytes is page 2 at offset 4080, which fails if the
    // page holds 4096 bytes.
    const std::span<std::uint8_t> page = device_.host_buffer(static_cast<std::uint32_t>(host / kHostPageBytes));
    const std::uint64_t offset = host % kHostPageBytes;
    if (page.empty() || offset + size > page.size()) {
      fail(fmt::format("{}: host address 0x{:x} ({} bytes) lies in no attached host page", named(ordinal_, tile),
                       host, size));
      return std::nullopt;
    }
    return page.subspan(offset, size);
  }

  bool to_tile(const HostPhaseTile& tile, std::uint64_t host, std::uint32_t window, std::uint32_t size) {
    const auto from = host_bytes(tile, host, size);
    if (!from) return false;
    const auto to = bytes_at(tile.memory, window, size);
    // Besides fitting tile memory, the packet must end at or before the exchange window end.
    if (!to || window + size > tile_memory::kExchangeWindowEnd) {
      return fail(fmt::format("{}: packet of {} bytes into 0x{:x} leaves the exchange window", named(ordinal_, tile),
                              size, window));
    }
    std::memcpy(to->data(), from->data(), size);
    bytes += size;
    // Notes that this phase read host memory.
    read_host = true;
    return true;
  }

  bool to_host(const HostPhaseTile& tile, std::uint64_t host, std::span<const std::uint32_t> data) {
    const auto to = host_bytes(tile, host, static_cast<std::uint32_t>(4 * data.size()));
    if (!to) return false;
    // The packet's data words go into the host page, and bytes counts traffic in both directions.
    std::memcpy(to->data(), data.data(), to->size());
    bytes += to->size();
    return true;
  }

  DeviceAccess& device_;
  std::uint64_t ordinal_;
  const LandedBytes& landed_;
};

}  // namespace

bool is_idle_host_program(std::span<const std::uint8_t> memory, std::uint32_t address) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    // A word outside tile memory compares unequal, so such a program is not idle.
    if (load_word(memory, address + 4 * i) != kIdleProgram[i]) return false;
  }
  return true;
}

HostPhaseOutcome run_host_phase(std::span<HostPhaseTile> tiles, DeviceAccess& device, std::uint64_t ordinal,
                                const LandedBytes& landed) {
  Phase phase(device, ordinal, landed);
  std::vector<TilePhase> phases(tiles.size());
  bool ok = true;
  // Every tile is prepared and interpreted before any is served, because serve looks up another
  // tile's request words.
  for (std::size_t i = 0; i < tiles.size() && ok; ++i) {
    phases[i].tile = &tiles[i];
    ok = phase.prepare(tiles[i], phases[i]) && phase.interpret(tiles[i], phases[i]);
  }
  for (std::size_t i = 0; i < phases.size() && ok; ++i) ok = phase.serve(phases[i], phases);
  // Staged copies move only after every packet has been served.
  for (std::size_t i = 0; i < phases.size() && ok; ++i) ok = phase.unstage(phases[i]);
  return {std::move(phase.violations), phase.bytes, phase.read_host};
}

}  // namespace ipu::sim::detail
