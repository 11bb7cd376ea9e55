// Encoders of tile-to-tile exchange rows and the per-tile program builder.
//
// Timing convention: a receiver's first XPIC word selects the sender's mux at
// the cycle its count field names (counted from the row's entry word); the
// sender's first send word starts at the cycle its leading delays add up to.
// A row is correct when selection cycle = send cycle + time_to_mux.
#include "ipu/exchange/tile_programs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::exchange {
namespace {

// Log target shared by the debug records that the point-to-point and multicast builders emit.
constexpr const char* kTarget = "ipu_exchange";

// The latest mux arrival the point-to-point timetable can absorb.
constexpr std::int32_t kPointArrival = 112;

// The field holds cycles minus one and word_cycles adds the one back, so delay_word(5) stores 4
// and reads back as 5 cycles; a zero-cycle delay has no encoding, which is why every caller skips
// the word when the wait is 0.
constexpr std::uint32_t delay_word(std::uint32_t cycles) noexcept { return kDelayTag | (cycles - 1); }

// At most 64 words fit the 6-bit count field at bit 21, stored minus one: count 100 stores 63, so
// this word covers 64 words and a continuation word carries the remaining 36; the direction goes
// in the low bits.
constexpr std::uint32_t send_word(std::uint32_t count, std::uint32_t dir) noexcept {
  return kSendTag | ((std::min<std::uint32_t>(count, 64) - 1) << 21) | dir;
}

// The 12-bit "words after the first 64, minus one" field of a continuation
// send: low 6 bits at bit 21, high 6 bits at bit 14.
constexpr std::uint32_t continuation_field(std::uint32_t count) noexcept {
  // Called only when count exceeds 64. For count 200, n = 135, so the low 6 bits (7) go to bit 21
  // and the high bits (2) go to bit 14; word_cycles puts them back together as 136, the words
  // after the first 64.
  const std::uint32_t n = count - 65;
  return ((n & 0x3F) << 21) | (((n >> 6) & 0x3F) << 14);
}

// Run before any encoding, so the count - 1 steps in the send and receiver fields never see 0.
Result<void, ExchangeError> check_count(std::uint32_t count) {
  if (count < 1 || count > kMaxExchangeWords) return unexpected(ExchangeError::count(count));
  return {};
}

// Receiver words after the entry word and the first XPIC (the mux
// selection), by count; `pic_bits` is 0x14000 when the PIC words carry the
// "address attached" bits from the start.
void receiver_tail(std::uint32_t count, std::uint32_t row2, std::uint32_t pic_bits, std::uint32_t* out) {
  // Writes exactly three words from out[0], and the tail layout depends on count. For count 10 and
  // row2 8, out[1] gets the field (8 - 10 + 51) = 49 at bit 19 and out[2] becomes a delay of 15
  // cycles. With count at most 51, row2 - count + 51 cannot drop below row2.
  const std::uint32_t pic = kPicTag | pic_bits;
  if (count <= 51) {
    out[0] = 0x64000640 | ((count - 1) << 14);
    out[1] = pic | (((row2 - count + 51) & 0x7F) << 19);
    out[2] = kDelayTag | (count + 4);
  } else if (count == 52) {
    out[0] = pic | ((row2 + 50) << 19);
    out[1] = 0x64000640;
    out[2] = 0x40A00038;
  } else {
    out[0] = pic | (((row2 + 51) & 0x7F) << 19);
    out[1] = 0x64000640 | (((count - 53) & 0xFFF) << 14);
    out[2] = 0x40A00038;
  }
}

// Renders {3, 7} as "[3, 7]" so the whole receiver set fits in one log field.
std::string tiles_text(std::span<const std::uint16_t> tiles) { return fmt::format("[{}]", fmt::join(tiles, ", ")); }

// Index of the return word among words [from, to) of a row, if any.
std::optional<std::size_t> find_return(const Row& row, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (row[i] == kReturnWord) return i;
  }
  return std::nullopt;
}

}  // namespace

// The sender waits kPointArrival - t cycles before its send, so the send cycle plus time_to_mux is
// always kPointArrival. For example, t = 40 gives a 72-cycle delay. The receiver's mux selection
// stays unfilled until finalize_point_receiver.
Result<PointToPointRows, ExchangeError> point_to_point(const Topology& topology, std::uint16_t sender,
                                                        std::uint16_t receiver, std::uint32_t count) {
  IPU_TRY_VOID(check_count(count));
  // Checked before the topology lookups, so an equal pair is reported as a duplicate even when the
  // tile is out of range.
  if (sender == receiver) return unexpected(ExchangeError::duplicate_tile());
  const PhysicalTile s = IPU_TRY(topology.physical(sender));
  const PhysicalTile r = IPU_TRY(topology.physical(receiver));
  const std::int32_t t = time_to_mux(s, r);
  // A later arrival would need a negative delay before the send.
  if (t > kPointArrival) return unexpected(ExchangeError::schedule("sender delay"));
  const std::uint32_t dir = direction(s, r);

  PointToPointRows out;
  std::size_t i = 0;
  out.sender[i++] = kEntryWord;
  // When t equals kPointArrival the send starts right after the entry word, because a zero delay
  // cannot be encoded.
  if (t != kPointArrival) out.sender[i++] = delay_word(static_cast<std::uint32_t>(kPointArrival - t));
  out.sender[i++] = send_word(count, dir);
  if (count > 64) out.sender[i++] = kContinuationTag | continuation_field(count) | dir;
  // Keep the row at least 6 cycles past the data's arrival.
  if (t - static_cast<std::int64_t>(count) > 106) {
    out.sender[i++] = kDelayTag + static_cast<std::uint32_t>(t - static_cast<std::int32_t>(count) - 107);
  }
  out.sender[i++] = kReturnWord;

  // row2 feeds receiver_tail's PIC delay fields.
  const std::uint32_t row2 = 2 * row_position(r);
  // Marks words[1], the XPIC word, as the one whose low 13 bits get the sender's physical id
  // later.
  out.receiver.patch_index = 1;
  out.receiver.words[0] = kEntryWord;
  out.receiver.words[1] = 0x641C0000;  // XPIC of 113 cycles, mux selection patched later
  // receiver_tail fills words 2 to 4, which leaves words[5] for the return.
  receiver_tail(count, row2, 0, &out.receiver.words[2]);
  out.receiver.words[5] = kReturnWord;

  IPU_DEBUG(kTarget, "assembled point-to-point exchange", {"sender_logical", sender},
            {"receiver_logical", receiver}, {"count", count});
  return out;
}

Result<Row, ExchangeError> finalize_point_receiver(const PointReceiverRecord& record,
                                                   std::uint32_t sender_physical) {
  // The sender id must fit the 13 bits that the patch replaces.
  if (record.patch_index >= record.words.size() || sender_physical >= 0x2000) {
    return unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  // Words past the record stay zero because Row{} zero-initialises them.
  Row row{};
  std::copy(record.words.begin(), record.words.end(), row.begin());
  row[record.patch_index] = (row[record.patch_index] & 0xFFFFE000) | sender_physical;
  return row;
}

// Receivers must be non-empty, in range, distinct and different from the sender. Each receiver's
// XPIC names its own arrival cycle, shifted so that no cycle is negative.
Result<MulticastRows, ExchangeError> multicast(const Topology& topology, std::uint16_t sender,
                                               std::span<const std::uint16_t> receivers, std::uint32_t count,
                                               std::uint32_t schedule_offset) {
  IPU_TRY_VOID(check_count(count));
  const PhysicalTile s = IPU_TRY(topology.physical(sender));
  if (receivers.empty()) return unexpected(ExchangeError::receiver_set());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t r = receivers[i];
    if (r >= topology.size() || r == sender) return unexpected(ExchangeError::receiver_set());
    // Searches only the earlier entries [0, i), so the first repeat fails the whole call.
    if (std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i), r) !=
        receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return unexpected(ExchangeError::receiver_set());
    }
  }

  std::vector<std::int32_t> arrival(receivers.size());
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    arrival[i] = time_to_mux(s, topology[receivers[i]]);
    earliest = std::min(earliest, arrival[i]);
  }
  // Shifting by the most negative arrival makes every receive cycle at least schedule_offset. For
  // arrivals {-5, 3} and offset 10, shift is 5, v is 15, and the receivers select at cycles 10 and
  // 18.
  const std::uint32_t shift = earliest < 0 ? static_cast<std::uint32_t>(-earliest) : 0;
  std::uint32_t v = 0;
  // v must also fit the 12-bit cycle range that the XPIC fields use.
  if (!checked_add<std::uint32_t>(schedule_offset, shift, v) || v >= 4096) {
    return unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  // With several receivers the value is 3, the bitwise union of the 1 and 2 that direction can
  // return.
  const std::uint32_t dir = receivers.size() == 1 ? direction(s, topology[receivers[0]]) : 3;

  MulticastRows out;
  std::size_t i = 0;
  out.sender[i++] = kEntryWord;
  if (v > 0) out.sender[i++] = delay_word(v);
  out.sender[i++] = send_word(count, dir);
  // Carries the words after the first 64 in the continuation field.
  if (count > 64) out.sender[i++] = 0x70000003 | continuation_field(count);
  // Pads short rows so the timed words total 6 cycles. For v = 0 and count 1, the field is 4,
  // which is a 5-cycle delay.
  if (v + count < 6) out.sender[i++] = kDelayTag | (5 - v - count);
  out.sender[i++] = kReturnWord;

  out.receivers.reserve(receivers.size());
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::int64_t c = static_cast<std::int64_t>(arrival[k]) + v;
    // The receive cycle must fit the XPIC's 12-bit field at bit 14.
    if (c > 4095) return unexpected(ExchangeError::schedule("multicast receive cycle"));
    const std::uint32_t row2 = 2 * row_position(topology[receivers[k]]);
    Row row{};
    row[0] = kEntryWord;
    // Unlike point-to-point rows, the sender's physical id is written here directly into the low
    // 13 bits.
    row[1] = kXpicTag | (static_cast<std::uint32_t>(c) << 14) | (s & 0x1FFFu);
    // A single-word transfer uses a two-word tail, so the return moves up to word 4.
    if (count == 1) {
      row[2] = 0x60014000 | (((row2 + 51) & 0x7F) << 19);
      row[3] = 0x40A00005;
      row[4] = kReturnWord;
    } else {
      // Multicast PIC words carry the 0x14000 bits from the start, the same bits
      // patch_receiver_address sets.
      receiver_tail(count, row2, 0x14000, &row[2]);
      row[5] = kReturnWord;
    }
    out.receivers.push_back(row);
  }

  IPU_DEBUG(kTarget, "assembled multicast exchange", {"sender_logical", sender},
            {"receiver_logical", tiles_text(receivers)}, {"count", count}, {"schedule_offset", schedule_offset});
  return out;
}

// Inserts a delay of offset cycles right after the entry word and moves the words up to the return
// one place right. Row {E, A, B, Ret} with offset 10 becomes {E, delay 10, A, B, Ret}. An offset
// of 0 leaves the row unchanged.
Result<void, ExchangeError> offset_plan(Row& row, std::uint32_t offset) {
  if (offset == 0) return {};
  if (row[0] != kEntryWord) return unexpected(ExchangeError::schedule("plan offset entry"));
  const auto ret = find_return(row, 1, kRowWords - 1);
  if (!ret) {
    // A return in the last slot leaves no room to shift, so it counts as a range error rather than
    // a missing return.
    if (row[kRowWords - 1] == kReturnWord) return unexpected(ExchangeError::schedule("plan offset range"));
    return unexpected(ExchangeError::schedule("plan offset return"));
  }
  if (offset > kMaxDelayCycles) return unexpected(ExchangeError::schedule("plan offset range"));
  // Copies from the top down so that no word is overwritten before it has moved.
  for (std::size_t i = *ret + 1; i > 1; --i) row[i] = row[i - 1];
  row[1] = delay_word(offset);
  return {};
}

// Only the first PIC word is patched. The address must be 4-aligned inside the window and is
// stored as a word offset: base + 0x40 becomes 16.
Result<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t address) {
  if (address < kExchangeWindowBase || address > kExchangeWindowLast || address % 4 != 0) {
    return unexpected(ExchangeError::address(address));
  }
  for (std::uint32_t& w : row) {
    if (word_kind(w) == WordKind::Pic) {
      // The mask clears the low 13 bits together with bits 14 and 16, and adding 0x14000 sets
      // those two bits again.
      w = (w & 0xFFFEA000) + ((address - kExchangeWindowBase) / 4) + 0x14000;
      return {};
    }
  }
  return unexpected(ExchangeError::address(address));
}

// Finds the first word matching the send tag and keeps only bits 0-2 and 21-30. It returns the
// index together with the word as it was before, so the caller can put the word back.
std::optional<SenderInstruction> normalize_sender_instruction(std::span<std::uint32_t> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if ((words[i] & kSendMask) == kSendTag) {
      const std::uint32_t former = words[i];
      words[i] = former & 0x7FE00007;
      return SenderInstruction{i, former};
    }
  }
  return std::nullopt;
}

// Adds rows to a single program, with horizon_ holding the total cycles appended so far. Each
// row's times count from its own entry, so the first timed word of a later row is shortened by
// horizon_. With horizon_ 20, a row that starts with a 50-cycle delay gets a 30-cycle delay, and
// its events still land at cycle 50.
Result<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != kEntryWord) return unexpected(ExchangeError::schedule("exchange row entry"));
  // An entry-return row adds no events and is accepted only before any timed row.
  if (row[1] == kReturnWord) {
    if (horizon_ != 0) return unexpected(ExchangeError::schedule("exchange row has no timed event"));
    return {};
  }
  const auto ret = find_return(row, 2, kRowWords);
  if (!ret) return unexpected(ExchangeError::schedule("exchange row return"));

  Row body = row;
  if (horizon_ != 0) {
    // Skips words that are not timed, up to the first delay, PIC, XPIC or send.
    std::size_t first = 1;
    while (first < *ret) {
      const WordKind kind = word_kind(body[first]);
      if (kind == WordKind::Delay || kind == WordKind::Pic || kind == WordKind::Xpic || kind == WordKind::Send ||
          kind == WordKind::ContinuationSend) {
        break;
      }
      ++first;
    }
    if (first == *ret) return unexpected(ExchangeError::schedule("exchange row has no timed event"));
    std::uint32_t& w = body[first];
    const std::uint32_t cycles = word_cycles(w);
    // An event at or before the current horizon would overlap the previous row's events.
    if (cycles <= horizon_) return unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    switch (word_kind(w)) {
      case WordKind::Delay:
        w = delay_word(cycles - horizon_);
        break;
      case WordKind::Pic: {
        // The field holds cycles minus one, so subtracting horizon_ leaves the word lasting cycles
        // - horizon_. For example, field 60 (61 cycles) with horizon_ 20 becomes field 40.
        const std::uint32_t c = ((w >> 19) & 0x7F) - horizon_;
        if (c > 0x7F) return unexpected(ExchangeError::schedule("PIC delay advance overflow"));
        w = (w & ~(0x7Fu << 19)) | (c << 19);
        break;
      }
      case WordKind::Xpic: {
        const std::uint32_t c = ((w >> 14) & 0xFFF) - horizon_;
        if (c > 0xFFF) return unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
        w = (w & ~(0xFFFu << 14)) | (c << 14);
        break;
      }
      default:
        // A send cannot be shortened, so it may not be the first timed word once horizon_ is
        // non-zero.
        return unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
    }
  }

  // Only the words between the entry and the return are summed and kept, and finish adds the
  // single closing return.
  const std::span<const std::uint32_t> timed(body.data() + 1, *ret - 1);
  const std::uint32_t added = IPU_TRY(plan_event_cycles(timed));
  std::uint32_t next = 0;
  if (!checked_add<std::uint32_t>(horizon_, added, next)) {
    return unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  words_.insert(words_.end(), timed.begin(), timed.end());
  horizon_ = next;
  return {};
}

// Consumes the builder. It pads to the requested horizon with delays of at most kMaxDelayCycles
// each: a horizon of 10 with horizon_ 3 gets one 7-cycle delay, and an equal horizon gets only the
// return.
Result<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < horizon_) return unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  std::uint32_t gap = horizon - horizon_;
  while (gap > 0) {
    const std::uint32_t n = std::min(gap, kMaxDelayCycles);
    words_.push_back(delay_word(n));
    gap -= n;
  }
  words_.push_back(kReturnWord);
  return std::move(words_);
}

}  // namespace ipu::exchange
