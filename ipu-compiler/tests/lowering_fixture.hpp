// Small schedule builders and a replay of exchange programs shared by the
// lowering tests.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"
#include "schedule_builders.hpp"

namespace ipu::compiler::testing {

inline Allocation staging(TensorId tensor, std::uint16_t tile, std::uint64_t phase, std::uint32_t address,
                          std::uint32_t bytes, std::uint64_t start, std::uint64_t end) {
  return Allocation{AllocationKind::exchange_staging(phase), tensor, start, end, address, bytes, tile};
}

inline ExchangeTransfer transfer(TensorId tensor, std::uint32_t bytes, std::uint16_t source, std::uint16_t destination,
                                 std::optional<std::uint32_t> staging = std::nullopt) {
  return ExchangeTransfer{staging, tensor, bytes, source, destination};
}

inline Schedule schedule_of(std::uint16_t tiles, std::vector<Phase> phases, std::vector<Allocation> allocations) {
  Schedule s;
  s.tiles = tiles;
  s.phases = std::move(phases);
  s.allocations = std::move(allocations);
  return s;
}

inline const exchange::Topology& c600() {
  static const exchange::Topology t = exchange::Topology::c600();
  return t;
}

inline Result<std::vector<LoweredExchangePhase>, CompileError> lower(const Schedule& s,
                                                                     const exchange::Topology& t = c600()) {
  const AllocationIndex index(s.allocations);
  return lower_exchanges_with_index(s, t, index);
}

// What a tile's exchange program does, cycle by cycle, as read from its words.
struct SendEvent {
  std::uint32_t start;  // first cycle of the send
  std::uint32_t words;  // including continuation sends
  std::uint32_t address;
  std::uint32_t direction;
};
struct MuxEvent {
  std::uint32_t cycle;  // the cycle the selection takes effect
  std::uint32_t selection;
};
struct PicEvent {
  std::uint32_t cycle;
  std::optional<std::uint32_t> address;  // when the receive address bits are set
};
struct Replay {
  std::vector<SendEvent> sends;
  std::vector<MuxEvent> muxes;  // first XPIC of each receive role, and the deselections
  std::vector<PicEvent> pics;
  std::uint32_t cycles = 0;
};

// Walks the words: delays wait; a PIC or XPIC with count c takes effect c
// cycles after it starts and costs c + 1; a send costs one cycle per word.
inline Replay replay(const std::vector<std::uint32_t>& words) {
  Replay r;
  std::uint32_t c = 0;
  for (const std::uint32_t w : words) {
    switch (exchange::word_kind(w)) {
      case exchange::WordKind::Pic: {
        const std::uint32_t k = (w >> 19) & 0x7F;
        std::optional<std::uint32_t> address;
        if ((w & 0x14000) == 0x14000) address = 0x50000 + 4 * (w & 0x1FFF);
        r.pics.push_back({c + k, address});
        break;
      }
      case exchange::WordKind::Xpic:
        r.muxes.push_back({c + ((w >> 14) & 0xFFF), w & 0x1FFF});
        break;
      case exchange::WordKind::Send:
        r.sends.push_back({c, ((w >> 21) & 0x3F) + 1, (w & 0x1FFFF8) >> 1, w & 7});
        break;
      case exchange::WordKind::ContinuationSend:
        if (!r.sends.empty()) r.sends.back().words += (((w >> 21) & 0x3F) | (((w >> 14) & 0x3F) << 6)) + 1;
        break;
      default:
        break;
    }
    c += exchange::word_cycles(w);
  }
  r.cycles = c;
  return r;
}

}  // namespace ipu::compiler::testing

namespace ipu::compiler {
// Readable failures: the debug rendering instead of the object's bytes.
inline void PrintTo(const CompileError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace ipu::compiler
