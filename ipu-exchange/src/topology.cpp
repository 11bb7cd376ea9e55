/*
 * Builds the C600 table that maps logical tiles to physical ids, decodes the kind and cycle length
 * of exchange words, and models when data sent from one physical tile reaches another's mux and in
 * which direction it travels. word_kind is the single classifier behind word_cycles and
 * plan_event_cycles. Its checks run in order, so a word matching several tag patterns takes the
 * earliest one.
 */
#include "ipu/exchange/topology.hpp"

#include <cstdlib>

namespace ipu::exchange {

// Each logical pair shares x = logical / 2, with 23 rows per column. The id packs row position
// from bit 6, column / 2 at bits 2-5, the logical low bit at bit 1 and column parity at bit 0.
// Logical 47 gives column 1, row 0, row position 22, and id 1411.
Topology Topology::c600() {
  Topology topology;
  topology.tiles.reserve(kC600Tiles);
  for (std::uint32_t logical = 0; logical < kC600Tiles; ++logical) {
    const std::uint32_t x = logical / 2;
    const std::uint32_t column = x / 23;
    const std::uint32_t row = x % 23;
    // Odd columns run in the opposite direction.
    const std::uint32_t row_pos = (column & 1u) != 0 ? 22 - row : row;
    const std::uint32_t id = (row_pos << 6) | ((column / 2) << 2) | ((logical & 1u) << 1) | (column & 1u);
    topology.tiles.push_back(static_cast<PhysicalTile>(id));
  }
  return topology;
}

Result<PhysicalTile, ExchangeError> Topology::physical(std::uint16_t logical) const {
  // Ids past the table size are rejected, not read.
  if (logical >= tiles.size()) return unexpected(ExchangeError::tile(logical));
  return tiles[logical];
}

WordKind word_kind(std::uint32_t w) noexcept {
  if (w == kEntryWord) return WordKind::Entry;
  if (w == kReturnWord) return WordKind::Return;
  if ((w & kDelayMask) == kDelayTag) return WordKind::Delay;
  if ((w & kPicMask) == kPicTag) return WordKind::Pic;
  if ((w & kXpicMask) == kXpicTag) return WordKind::Xpic;
  if ((w & kContinuationMask) == kContinuationTag) return WordKind::ContinuationSend;
  if ((w & kSendMask) == kSendTag) return WordKind::Send;
  return WordKind::Other;
}

// Every timed field is stored minus one, so each decode adds one. The continuation count puts the
// 6 bits at 14 above the 6 bits at 21, the reverse of continuation_field.
std::uint32_t word_cycles(std::uint32_t w) noexcept {
  switch (word_kind(w)) {
    case WordKind::Delay: return (w & 0x7FFFFu) + 1;
    case WordKind::Pic: return ((w >> 19) & 0x7Fu) + 1;
    case WordKind::Xpic: return ((w >> 14) & 0xFFFu) + 1;
    case WordKind::ContinuationSend: return ((((w >> 14) & 0x3Fu) << 6) | ((w >> 21) & 0x3Fu)) + 1;
    case WordKind::Send: return ((w >> 21) & 0x3Fu) + 1;
    case WordKind::Entry:
    case WordKind::Return:
    case WordKind::Other: return 0;
  }
  return 0;
}

Result<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t w : words) {
    // Returns an error rather than letting the total wrap.
    if (__builtin_add_overflow(total, word_cycles(w), &total)) {
      return unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
  }
  return total;
}

namespace {

// Mirrors pair indices 8-15 onto 7-0, so 9 becomes 6 while 0-7 stay as they are.
std::int32_t fold(std::int32_t q) noexcept { return q < 8 ? q : 15 - q; }

// Step 1 and 2 of the timing model: the signed distance term D.
std::int32_t distance(std::uint32_t s, std::uint32_t r) noexcept {
  const bool same = side(r) == column_parity(r);
  std::int32_t base = 0;
  if (pair_bit(r) == 0) {
    base = same ? 1 : 5;
  } else {
    base = same ? 2 : 4;
  }
  const auto qs = static_cast<std::int32_t>(column_pair(s));
  const auto qr = static_cast<std::int32_t>(column_pair(r));
  const auto cross = static_cast<std::int32_t>(column_parity(s) ^ side(s));
  return base + 6 * (fold(qr) - fold(qs) - cross);
}

}  // namespace

// The result can be negative, which multicast absorbs with its shift and which point_to_point
// turns into a longer sender delay.
std::int32_t time_to_mux(std::uint32_t s, std::uint32_t r) noexcept {
  const std::int32_t d = distance(s, r);
  const auto ms = static_cast<std::int32_t>(low_column_pair(s));
  const std::int32_t x = side(s) == side(r) ? ms + 1 : 16 - ms;
  const auto es = static_cast<std::int32_t>(side(s));
  const auto qs = static_cast<std::int32_t>(column_pair(s));
  const auto qr = static_cast<std::int32_t>(column_pair(r));
  const auto rs = static_cast<std::int32_t>(row_position(s));
  const auto rr = static_cast<std::int32_t>(row_position(r));
  return 8 * es - qr + x + 4 * (fold(qs) - fold(qr)) + 2 * (rs - rr) + std::abs(d) - 31;
}

// A D of zero counts as direction 2.
std::uint32_t direction(std::uint32_t s, std::uint32_t r) noexcept { return distance(s, r) > 0 ? 1u : 2u; }

}  // namespace ipu::exchange
