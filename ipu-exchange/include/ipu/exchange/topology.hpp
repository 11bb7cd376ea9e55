// Exchange vocabulary shared by every exchange encoder: physical tile ids and
// their fields, the C600 logical-to-physical tile table, the exchange
// instruction word kinds with their cycle costs, and the mux timing model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::exchange {

// A physical tile id: 16 bits, of which 11 are used.
using PhysicalTile = std::uint16_t;

// Fields of a physical tile id.
constexpr std::uint32_t column_parity(std::uint32_t p) noexcept { return p & 1u; }       // bit 0
constexpr std::uint32_t pair_bit(std::uint32_t p) noexcept { return (p >> 1) & 1u; }     // bit 1
constexpr std::uint32_t column_pair(std::uint32_t p) noexcept { return (p >> 2) & 0xFu; }  // bits 2..5
constexpr std::uint32_t side(std::uint32_t p) noexcept { return (p >> 5) & 1u; }         // bit 5
constexpr std::uint32_t low_column_pair(std::uint32_t p) noexcept { return (p >> 2) & 7u; }  // bits 2..4
constexpr std::uint32_t row_position(std::uint32_t p) noexcept { return (p >> 6) & 0x1Fu; }  // bits 6..10

// Tile count of the C600 card.
inline constexpr std::uint16_t kC600Tiles = 1472;

// The physical tile id of every logical tile, indexed by logical tile number.
struct Topology {
  std::vector<PhysicalTile> tiles;

  // The C600 table: 1472 entries, a permutation of 0..1471.
  static Topology c600();

  std::size_t size() const noexcept { return tiles.size(); }
  PhysicalTile operator[](std::size_t logical) const noexcept { return tiles[logical]; }
  // The physical id of a logical tile, or `Tile` when it is out of range.
  Result<PhysicalTile, ExchangeError> physical(std::uint16_t logical) const;

  bool operator==(const Topology&) const = default;
};

// Exchange instruction words and their kinds.
inline constexpr std::uint32_t kEntryWord = 0x41800003;
inline constexpr std::uint32_t kReturnWord = 0x43A00000;
inline constexpr std::uint32_t kDelayMask = 0xFFF80000, kDelayTag = 0x40A00000;
inline constexpr std::uint32_t kPicMask = 0xFC000000, kPicTag = 0x60000000;
inline constexpr std::uint32_t kXpicMask = 0xFC000000, kXpicTag = 0x64000000;
inline constexpr std::uint32_t kContinuationMask = 0xF8000000, kContinuationTag = 0x70000000;
inline constexpr std::uint32_t kSendMask = 0xF8000000, kSendTag = 0x78000000;
// Longest single delay word, in cycles.
inline constexpr std::uint32_t kMaxDelayCycles = 0x80000;

enum class WordKind : std::uint8_t { Entry, Return, Delay, Pic, Xpic, ContinuationSend, Send, Other };

// Classifies a word: entry and return by value, then delay, PIC, XPIC,
// continuation send and send by mask, in that order.
WordKind word_kind(std::uint32_t word) noexcept;

// Cycles one word costs: delay n; PIC and XPIC c + 1; continuation send and
// send their count; every other word 0.
std::uint32_t word_cycles(std::uint32_t word) noexcept;

// Sum of the cycles of the words, in 32 bits; a carry out of 32 bits fails
// with Schedule("plan event horizon overflow").
Result<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words);

// Signed cycle offset at which data sent by `sender` reaches the exchange mux
// of `receiver` (both physical ids).
std::int32_t time_to_mux(std::uint32_t sender, std::uint32_t receiver) noexcept;

// Send direction code for a single receiver: 1 or 2 (physical ids).
std::uint32_t direction(std::uint32_t sender, std::uint32_t receiver) noexcept;

}  // namespace ipu::exchange
