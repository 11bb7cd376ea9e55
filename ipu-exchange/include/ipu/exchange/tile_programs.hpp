// Tile-to-tile exchange programs: one transfer (a sender, one or more
// receivers, a word count) encoded as 9-word rows timed by the mux model, the
// edits the lowering makes to rows (delaying a row, writing the receive
// address), and the builder that composes the rows of one tile into that
// tile's program for one exchange epoch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/result.hpp"
#include "ipu/support/tile_memory.hpp"

namespace ipu::exchange {

// One transfer role: starts with the entry word, ends with the return word,
// zero words after it.
inline constexpr std::size_t kRowWords = 9;
using Row = std::array<std::uint32_t, kRowWords>;

// The receive window every receiver row writes into.
inline constexpr std::uint32_t kExchangeWindowBase = tile_memory::kExchangeWindowStart;
inline constexpr std::uint32_t kExchangeWindowLast = tile_memory::kExchangeWindowEnd - 4;

// A point-to-point receiver before the sender's physical id is known: the
// index of the word that takes the mux selection, then 8 words.
struct PointReceiverRecord {
  std::uint32_t patch_index = 1;
  std::array<std::uint32_t, 8> words{};

  bool operator==(const PointReceiverRecord&) const = default;
};

struct PointToPointRows {
  Row sender{};
  PointReceiverRecord receiver;
};

struct MulticastRows {
  std::vector<Row> receivers;  // in the order the receivers were given
  Row sender{};
};

// A transfer from `sender` to `receiver` (logical tiles) of `count` words,
// timed so that the data reaches the receiver's mux at cycle 112.
Result<PointToPointRows, ExchangeError> point_to_point(const Topology& topology, std::uint16_t sender,
                                                        std::uint16_t receiver, std::uint32_t count);

// Writes the sender's physical id into the record's mux selection word.
Result<Row, ExchangeError> finalize_point_receiver(const PointReceiverRecord& record,
                                                   std::uint32_t sender_physical);

// A transfer from `sender` to every tile of `receivers` (logical tiles),
// starting `schedule_offset` cycles (plus what the earliest receiver needs)
// after the entry word.
Result<MulticastRows, ExchangeError> multicast(const Topology& topology, std::uint16_t sender,
                                               std::span<const std::uint16_t> receivers, std::uint32_t count,
                                               std::uint32_t schedule_offset);

// Delays a row by `offset` cycles with a leading delay word. The row is
// changed only on success.
Result<void, ExchangeError> offset_plan(Row& row, std::uint32_t offset);

// Writes the receive address (0x50000..0x57FFC, word aligned) into the row's
// first PIC word. The row is changed only on success.
Result<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t address);

struct SenderInstruction {
  std::size_t index;
  std::uint32_t former;

  bool operator==(const SenderInstruction&) const = default;
};

// Clears the source address of the first send word; returns its index and
// former value, or nothing when the program has no send word.
std::optional<SenderInstruction> normalize_sender_instruction(std::span<std::uint32_t> words);

// One tile's program under construction: its words so far and the cycles
// they take. Rows must arrive in time order; each keeps its absolute timing.
class PlanProgramBuilder {
 public:
  PlanProgramBuilder() : words_{kEntryWord} {}

  // Appends a row's body, shortening its first timed word by the cycles
  // already used on this tile.
  Result<void, ExchangeError> append_scheduled_row(const Row& row);

  // Pads the program with delay words to `horizon` cycles and closes it with
  // the return word. A gap longer than one delay word takes several.
  Result<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;

  const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  std::uint32_t horizon() const noexcept { return horizon_; }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t horizon_ = 0;
};

}  // namespace ipu::exchange
