/*
 * Tests the exchange encoders on the c600 topology. point_to_point and multicast build 9-word
 * sender and receiver rows bracketed by entry and return words. The tests pin exact words, the
 * order in which errors are reported, and cycle totals from plan_event_cycles. The row-edit
 * helpers are checked for in-place edits that leave the row untouched on failure.
 * PlanProgramBuilder is checked to chain rows in absolute time, shortening each appended row's
 * first timed word by the running horizon, and to pad to a requested horizon on finish. The last
 * group checks the single debug event each successful encoding emits.
 */
#include "ipu/exchange/tile_programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ipu/support/testing/events.hpp"
#include "program_words.hpp"

namespace ipu::exchange {
namespace {

using test::E;
using test::R;

// Built once on first call as a function-local static, so every test shares one topology instead
// of rebuilding the 1472-entry table each time.
const Topology& c600() {
  static const Topology t = Topology::c600();
  return t;
}

// Unwraps with value(), so tests call it only on rows they expect plan_event_cycles to time.
std::uint32_t cycles(const Row& row) { return plan_event_cycles(row).value(); }

// First logical tile (ascending) whose mux offset from `sender` is exactly t.
std::optional<std::uint16_t> receiver_at(std::uint16_t sender, std::int32_t t) {
  // Skips the sender itself and compares physical ids looked up through the topology. Returns
  // nullopt when no tile has exactly that offset, which callers assert against.
  for (std::uint16_t r = 0; r < c600().size(); ++r) {
    if (r != sender && time_to_mux(c600()[sender], c600()[r]) == t) return r;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- point to point

TEST(PointToPoint, RejectsInOrder) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // The cases pin the check order. Count comes before endpoint equality, so {2000, 2000, 0}
  // reports Count. Equality comes before the range check, so {2000, 2000, 1} reports
  // DuplicateTile. The sender's range comes before the receiver's, so {1500, 1472, 1} reports
  // Tile(1500).
  const Case cases[] = {
      {46, 0, 0, ExchangeError::count(0)},
      {46, 0, 4149, ExchangeError::count(4149)},
      {2000, 2000, 0, ExchangeError::count(0)},  // count first
      {2000, 2000, 1, ExchangeError::duplicate_tile()},  // duplicate before range
      {1472, 0, 1, ExchangeError::tile(1472)},
      {0, 1472, 1, ExchangeError::tile(1472)},
      {1500, 1472, 1, ExchangeError::tile(1500)},  // sender checked first
  };
  for (const Case& c : cases) {
    const auto r = point_to_point(c600(), c.sender, c.receiver, c.count);
    ASSERT_FALSE(r.has_value()) << c.sender << "->" << c.receiver << " count " << c.count;
    EXPECT_EQ(r.error(), c.error) << c.sender << "->" << c.receiver << " count " << c.count;
  }
}

TEST(PointToPoint, SenderRows) {
  // 46 (physical 1409) -> 0 has t = 19, direction 2; 0 -> 46 has t = -69, direction 1.
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    Row row;
  };
  // The leading delay makes every send arrive at 112. A delay costs its low field plus one, so
  // 0x40A0005C is 93 cycles and 93 + 19 = 112, while 0x40A000B4 is 181 and 181 - 69 = 112. Count
  // 64 still fits one send word (0x7FE00002), and 65 adds a continuation word. The direction sits
  // in each send word's low bits.
  const Case cases[] = {
      {46, 0, 1, {E, 0x40A0005C, 0x78000002, R, 0, 0, 0, 0, 0}},
      {46, 0, 64, {E, 0x40A0005C, 0x7FE00002, R, 0, 0, 0, 0, 0}},
      {46, 0, 65, {E, 0x40A0005C, 0x7FE00002, 0x70000002, R, 0, 0, 0, 0}},
      {0, 46, 1, {E, 0x40A000B4, 0x78000001, R, 0, 0, 0, 0, 0}},
      // 4148 - 65 = 4083 = 63 * 64 + 51: low field 51 at bit 21, high field 63 at bit 14.
      {0, 46, 4148, {E, 0x40A000B4, 0x7FE00001, 0x766FC001, R, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto r = point_to_point(c600(), c.sender, c.receiver, c.count);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sender, c.row) << c.sender << "->" << c.receiver << " count " << c.count;
    // Word 1 of the receiver record is where finalize_point_receiver later writes the sender's
    // physical id.
    EXPECT_EQ(r->receiver.patch_index, 1u);
  }
}

TEST(PointToPoint, ReceiverLayoutsByCount) {
  // Receiver 46 is at row position 22 (row2 = 44), receiver 0 at row 0. The
  // sender's physical id is patched into word 1.
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    Row row;
  };
  // Word 1 carries the sender's physical id in its low bits: 0x581 is 1409 for sender 46. Counts
  // 51, 52 and 53 straddle the point where the two middle words swap places and the final delay
  // stops growing at 0x40A00038.
  const Case cases[] = {
      {0, 46, 1, {E, 0x641C0000, 0x64000640, 0x62F00000, 0x40A00005, R, 0, 0, 0}},
      {0, 46, 51, {E, 0x641C0000, 0x640C8640, 0x61600000, 0x40A00037, R, 0, 0, 0}},
      {0, 46, 52, {E, 0x641C0000, 0x62F00000, 0x64000640, 0x40A00038, R, 0, 0, 0}},
      {0, 46, 53, {E, 0x641C0000, 0x62F80000, 0x64000640, 0x40A00038, R, 0, 0, 0}},
      {0, 46, 4148, {E, 0x641C0000, 0x62F80000, 0x67FFC640, 0x40A00038, R, 0, 0, 0}},
      {46, 0, 1, {E, 0x641C0581, 0x64000640, 0x61900000, 0x40A00005, R, 0, 0, 0}},
      {46, 0, 52, {E, 0x641C0581, 0x61900000, 0x64000640, 0x40A00038, R, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto r = point_to_point(c600(), c.sender, c.receiver, c.count);
    ASSERT_TRUE(r.has_value());
    // The receiver row is only complete once the sender's physical id is supplied, hence the
    // second call.
    const auto row = finalize_point_receiver(r->receiver, c600()[c.sender]);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, c.row) << c.sender << "->" << c.receiver << " count " << c.count;
    const std::uint32_t row2 = 2 * row_position(c600()[c.receiver]);
    // For example, receiver 46 has row2 44, so count 1 must time to 170 + 44 + 1 = 215 cycles.
    EXPECT_EQ(cycles(*row), 170 + row2 + c.count) << "count " << c.count;
  }
}

// 112 is the largest offset over all c600 pairs (see topology_test). With no leading delay, a
// 1-cycle send plus the 5-cycle trailing delay 0x40A00004 gives the 6 cycles.
TEST(PointToPoint, LatestArrivalNeedsNoLeadingDelayButATrailingOne) {
  // Find a pair with t = 112: the send starts right after the entry word and
  // a trailing delay keeps the row 6 cycles past the arrival.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pair;
  // The !pair condition stops the scan at the first sender that has a receiver at offset 112.
  for (std::uint16_t s = 0; s < c600().size() && !pair; ++s) {
    if (const auto r = receiver_at(s, 112)) pair = {s, *r};
  }
  ASSERT_TRUE(pair.has_value());
  const auto rows = point_to_point(c600(), pair->first, pair->second, 1);
  ASSERT_TRUE(rows.has_value());
  const std::uint32_t dir = direction(c600()[pair->first], c600()[pair->second]);
  const Row expected{E, 0x78000000 | dir, 0x40A00004, R, 0, 0, 0, 0, 0};
  EXPECT_EQ(rows->sender, expected);
}

// The default index with value 0x2000, and index 8 (past the 8-word record) with value 5, both
// fail with the same reason. Index 7 with 0x1FFF, the largest value shown accepted, succeeds. The
// finished row has a ninth word, which is zero.
TEST(FinalizePointReceiver, RejectsBadIndexOrValue) {
  PointReceiverRecord record;
  record.words = {E, 0x641C0000, 0, 0, 0, R, 0, 0};
  EXPECT_EQ(finalize_point_receiver(record, 0x2000).error(), ExchangeError::schedule("point receiver patch index"));
  record.patch_index = 8;
  EXPECT_EQ(finalize_point_receiver(record, 5).error(), ExchangeError::schedule("point receiver patch index"));
  record.patch_index = 7;
  const auto row = finalize_point_receiver(record, 0x1FFF);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[7], 0x1FFFu);
  EXPECT_EQ((*row)[8], 0u);
}

// ---------------------------------------------------------------- multicast

TEST(Multicast, RejectsInOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  // Count is checked before anything else, even an empty receiver list, then the sender's range.
  // An empty list, a duplicate, the sender itself, or an out-of-range receiver are all reported as
  // ReceiverSet, never as Tile.
  const Case cases[] = {
      {5, {}, 0, ExchangeError::count(0)},
      {1472, {}, 1, ExchangeError::tile(1472)},
      {5, {}, 1, ExchangeError::receiver_set()},
      {5, {7, 9, 7}, 1, ExchangeError::receiver_set()},
      {5, {7, 5}, 1, ExchangeError::receiver_set()},
      {5, {7, 1472}, 1, ExchangeError::receiver_set()},  // not a Tile error
  };
  for (const Case& c : cases) {
    // The last argument is the schedule offset; 0 asks for no extra start delay.
    const auto r = multicast(c600(), c.sender, c.receivers, c.count, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
  }
}

// Needs one sender that has receivers at both t = -10 and t = 5, so it scans senders until both
// lookups succeed.
TEST(Multicast, EarliestReceiverSetsTheStart) {
  std::uint16_t sender = 0;
  std::optional<std::uint16_t> early, late;
  for (; sender < c600().size(); ++sender) {
    early = receiver_at(sender, -10);
    late = receiver_at(sender, 5);
    if (early && late) break;
  }
  ASSERT_TRUE(early && late);
  const std::vector<std::uint16_t> receivers{*early, *late};
  const auto r = multicast(c600(), sender, receivers, 1, 0);
  ASSERT_TRUE(r.has_value());
  // The 10-cycle delay (0x40A00009) lifts the earliest receiver, at t = -10, to cycle 0. Two
  // receivers give direction code 3 in the send word.
  const Row sender_row{E, 0x40A00009, 0x78000003, R, 0, 0, 0, 0, 0};
  EXPECT_EQ(r->sender, sender_row);
  ASSERT_EQ(r->receivers.size(), 2u);
  // Bits 14..25 of receiver word 1 hold the receive cycle, t plus the shift: -10 + 10 = 0 and 5 +
  // 10 = 15. The low 13 bits hold the sender's physical id.
  EXPECT_EQ((r->receivers[0][1] >> 14) & 0xFFF, 0u);
  EXPECT_EQ((r->receivers[1][1] >> 14) & 0xFFF, 15u);
  EXPECT_EQ(r->receivers[0][1] & 0x1FFF, c600()[sender]);
}

TEST(Multicast, DirectionCodeAndContinuation) {
  // One receiver: the pair's direction (46 -> 0 is 2); several: 3. The
  // continuation word always carries 3.
  const std::vector<std::uint16_t> one{0};
  const std::vector<std::uint16_t> two{0, 1};
  const auto a = multicast(c600(), 46, one, 65, 0);
  const auto b = multicast(c600(), 46, two, 65, 0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // With t = 19 and offset 0 no shift is needed, so the send word follows the entry word directly.
  EXPECT_EQ(a->sender[1], 0x7FE00002u);  // t = 19: no leading delay
  EXPECT_EQ(a->sender[2], 0x70000003u);
  // The send word is found by mask rather than fixed index because a two-receiver row's leading
  // words are not pinned here.
  const auto send = std::find_if(b->sender.begin(), b->sender.end(),
                                 [](std::uint32_t w) { return (w & kSendMask) == kSendTag; });
  ASSERT_NE(send, b->sender.end());
  EXPECT_EQ(*send, 0x7FE00003u);
}

TEST(Multicast, ReceiverRowsByCount) {
  // Sender 46 (physical 1409, t = 19 to receiver 0, row2 0) and receiver 2
  // (physical 64, row position 1, row2 2).
  const std::vector<std::uint16_t> receivers{0, 2};
  struct Case {
    std::uint32_t count;
    std::array<std::uint32_t, 4> tail;  // words 2..5 of receiver 0
  };
  // Counts 1, 2, 51, 52, 53 and 4148 cover each receiver layout the test expects. The PIC word's
  // field at bit 19 changes with count.
  const Case cases[] = {
      {1, {0x60014000 | (51u << 19), 0x40A00005, R, 0}},
      {2, {0x64004640, 0x60014000 | (49u << 19), 0x40A00006, R}},
      {51, {0x640C8640, 0x60014000, 0x40A00037, R}},
      {52, {0x60014000 | (50u << 19), 0x64000640, 0x40A00038, R}},
      {53, {0x60014000 | (51u << 19), 0x64000640, 0x40A00038, R}},
      {4148, {0x60014000 | (51u << 19), 0x67FFC640, 0x40A00038, R}},
  };
  for (const Case& c : cases) {
    const auto r = multicast(c600(), 46, receivers, c.count, 7);
    ASSERT_TRUE(r.has_value());
    // 1409 is the physical id of logical tile 46.
    const std::int32_t t0 = time_to_mux(1409, c600()[receivers[0]]);
    const std::int32_t t1 = time_to_mux(1409, c600()[receivers[1]]);
    // v is the shift that lifts the earliest receiver to zero plus the requested offset of 7. Each
    // receiver's cycle field must then equal its own t + v.
    const std::int32_t v = 7 + std::max(0, -std::min(t0, t1));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const Row& row = r->receivers[i];
      const std::uint32_t ci = (row[1] >> 14) & 0xFFF;
      const std::int32_t t = time_to_mux(1409, c600()[receivers[i]]);
      EXPECT_EQ(static_cast<std::int32_t>(ci), t + v) << "count " << c.count;
      const std::uint32_t row2 = 2 * row_position(c600()[receivers[i]]);
      // Every receiver row lasts its receive cycle plus row2 plus the count plus a fixed 58.
      EXPECT_EQ(cycles(row), ci + row2 + c.count + 58) << "count " << c.count;
    }
    const Row& row0 = r->receivers[0];
    EXPECT_EQ(row0[0], E);
    EXPECT_EQ((std::array<std::uint32_t, 4>{row0[2], row0[3], row0[4], row0[5]}), c.tail) << "count " << c.count;
  }
}

TEST(Multicast, StartAndReceiveCycleLimits) {
  // 0 -> 46 has t = -69, so the start moves by 69 cycles; 46 -> 0 has t = 19.
  const std::vector<std::uint16_t> e{46};
  const std::vector<std::uint16_t> l{0};
  // The start cycle is offset plus the 69-cycle shift and must stay within 4095: 4026 passes and
  // 4027 fails. 0xFFFFFFFF fails with the same reason rather than wrapping.
  EXPECT_TRUE(multicast(c600(), 0, e, 1, 4095 - 69).has_value());
  EXPECT_EQ(multicast(c600(), 0, e, 1, 4096 - 69).error(), ExchangeError::schedule("multicast start cycle"));
  EXPECT_EQ(multicast(c600(), 0, e, 1, 0xFFFFFFFF).error(), ExchangeError::schedule("multicast start cycle"));
  // With t = 19 there is no shift, but the receive cycle, offset + 19, has the same 4095 limit and
  // its own reason.
  EXPECT_TRUE(multicast(c600(), 46, l, 1, 4095 - 19).has_value());
  EXPECT_EQ(multicast(c600(), 46, l, 1, 4096 - 19).error(), ExchangeError::schedule("multicast receive cycle"));
}

TEST(Multicast, ShortRowsLastSixCycles) {
  const std::vector<std::uint16_t> receivers{0};
  // The offset only delays the 1-cycle send, so rows last max(6, offset + 1). Offsets 0 to 5 give
  // 6 and offset 6 gives 7.
  for (std::uint32_t offset : {0u, 2u, 5u, 6u}) {
    const auto r = multicast(c600(), 46, receivers, 1, offset);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(cycles(r->sender), std::max<std::uint32_t>(6, offset + 1)) << "offset " << offset;
  }
}

// ---------------------------------------------------------------- row edits

TEST(OffsetPlan, Cases) {
  const Row base{E, 0x78000003, R, 0, 0, 0, 0, 0, 0};
  const Row full{E, 1, 2, 3, 4, 5, 6, 7, R};
  const Row no_return{E, 1, 2, 3, 4, 5, 6, 7, 8};
  const Row no_entry{0, 0x78000003, R, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Row row;
    std::uint32_t offset;
    std::optional<Row> result;
    const char* reason;
  };
  // A nonzero offset inserts a delay word of offset minus one after the entry word, shifting the
  // body by one. Offset 0 returns any row unchanged, even one without an entry word. 0x80000 fills
  // one delay word and 0x80001 is out of range. A row with no free word (return already in word 8)
  // also fails as a range error.
  const Case cases[] = {
      {"zero accepts anything", no_entry, 0, no_entry, ""},
      {"one cycle", base, 1, Row{E, 0x40A00000, 0x78000003, R, 0, 0, 0, 0, 0}, ""},
      {"largest", base, 0x80000, Row{E, 0x40A7FFFF, 0x78000003, R, 0, 0, 0, 0, 0}, ""},
      {"too long", base, 0x80001, std::nullopt, "plan offset range"},
      {"no entry", no_entry, 1, std::nullopt, "plan offset entry"},
      {"full row", full, 1, std::nullopt, "plan offset range"},
      {"no return", no_return, 1, std::nullopt, "plan offset return"},
      {"return in word 7", Row{E, 1, 2, 3, 4, 5, 6, R, 0}, 3, Row{E, 0x40A00002, 1, 2, 3, 4, 5, 6, R}, ""},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    const auto r = offset_plan(row, c.offset);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(row, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), ExchangeError::schedule(c.reason)) << c.name;
      // A failed edit must not leave a partly shifted row behind.
      EXPECT_EQ(row, c.row) << c.name << ": row changed on failure";
    }
  }
}

TEST(PatchReceiverAddress, Cases) {
  const Row row{E, 0x641C0000, 0x64000640, 0x62F00000, 0x40A00005, R, 0, 0, 0};
  struct Case {
    std::uint32_t address;
    std::optional<std::uint32_t> pic;
  };
  // Accepted addresses lie in 0x50000..0x57FFC and are 4-byte aligned. Word 3 gains 0x14000 plus
  // (address - 0x50000) / 4, so 0x50100 adds 0x40 and 0x57FFC adds 0x1FFF. Addresses above the
  // range, unaligned, or below it are rejected.
  const Case cases[] = {
      {0x50000, 0x62F14000},
      {0x57FFC, 0x62F15FFF},
      {0x50100, 0x62F14040},
      {0x58000, std::nullopt},
      {0x50002, std::nullopt},
      {0x4FFFC, std::nullopt},
  };
  for (const Case& c : cases) {
    Row r = row;
    const auto result = patch_receiver_address(r, c.address);
    if (c.pic) {
      ASSERT_TRUE(result.has_value()) << std::hex << c.address;
      EXPECT_EQ(r[3], *c.pic) << std::hex << c.address;
      // Patching the address must not change the row's timing.
      EXPECT_EQ(plan_event_cycles(r).value(), plan_event_cycles(row).value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeError::address(c.address));
      EXPECT_EQ(r, row);
    }
  }
  // Patching twice moves the address instead of merging the offsets.
  Row twice = row;
  ASSERT_TRUE(patch_receiver_address(twice, 0x57FFC).has_value());
  ASSERT_TRUE(patch_receiver_address(twice, 0x50100).has_value());
  // The second patch replaces the low 13 bits, leaving 0x40 rather than 0x1FFF combined with 0x40.
  EXPECT_EQ(twice[3] & 0x1FFF, 0x40u);
  // A row without a PIC word cannot take an address.
  Row sender{E, 0x78000003, R, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(patch_receiver_address(sender, 0x50000).error(), ExchangeError::address(0x50000));
}

TEST(NormalizeSenderInstruction, ClearsTheFirstSendAddress) {
  // Word 2 (0x70000003) is a continuation, not a send, so the first send word is at index 3. Its
  // extra bits 0x58000 * 2 are cleared back to 0x78000003, and the returned index and former value
  // let a caller restore it.
  std::vector<std::uint32_t> words{E, 0x40A00009, 0x70000003, 0x78000003 | (0x58000u * 2), 0x78000003 | 0x100, R};
  const auto r = normalize_sender_instruction(words);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index, 3u);
  EXPECT_EQ(r->former, 0x78000003 | (0x58000u * 2));
  EXPECT_EQ(words[3], 0x78000003u);
  EXPECT_EQ(words[4], 0x78000103u);  // only the first one
  // With no send word there is nothing to normalize and no value is returned.
  std::vector<std::uint32_t> none{E, 0x40A00009, R};
  EXPECT_FALSE(normalize_sender_instruction(none).has_value());
}

// ---------------------------------------------------------------- builder

TEST(PlanProgramBuilder, AppendCases) {
  struct Case {
    const char* name;
    std::uint32_t horizon;  // reached by a first row of a single delay
    Row row;
    std::optional<std::uint32_t> first_word;  // the shortened first body word
    const char* reason;
  };
  // The second row keeps absolute timing, so its first timed word is shortened by the 10-cycle
  // horizon. A delay of 11 becomes 1 cycle (0x40A00000), and one of exactly 10 would vanish, which
  // is reported as overlapping roles. The XPIC field drops from 112 to 102 and the PIC field from
  // 40 to 30. Untimed words before the first timed word are kept as is.
  const Case cases[] = {
      {"delay exactly the horizon", 10, Row{E, 0x40A00009, 0x78000003, R, 0, 0, 0, 0, 0}, std::nullopt,
       "overlapping tile exchange roles"},
      {"delay one cycle longer", 10, Row{E, 0x40A0000A, 0x78000003, R, 0, 0, 0, 0, 0}, 0x40A00000u, ""},
      {"XPIC shortened", 10, Row{E, 0x641C0581, 0x40A00005, R, 0, 0, 0, 0, 0}, 0x64000581u | (102u << 14), ""},
      {"PIC shortened", 10, Row{E, 0x60000000 | (40u << 19), R, 0, 0, 0, 0, 0, 0}, 0x60000000 | (30u << 19), ""},
      {"send first", 10, Row{E, 0x7FE00003, R, 0, 0, 0, 0, 0, 0}, std::nullopt,
       "first scheduled event is not a delay"},
      {"short send first", 10, Row{E, 0x78000003, R, 0, 0, 0, 0, 0, 0}, std::nullopt,
       "overlapping tile exchange roles"},
      {"untimed words skipped", 10, Row{E, 0x12345678, 0x40A0000F, R, 0, 0, 0, 0, 0}, 0x12345678u, ""},
      {"no timed word", 10, Row{E, 0x12345678, R, 0, 0, 0, 0, 0, 0}, std::nullopt,
       "exchange row has no timed event"},
      {"empty row after work", 10, Row{E, R, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, "exchange row has no timed event"},
      {"no entry", 10, Row{0, 0x40A0000F, R, 0, 0, 0, 0, 0, 0}, std::nullopt, "exchange row entry"},
      {"no return", 10, Row{E, 0x40A0000F, 1, 2, 3, 4, 5, 6, 7}, std::nullopt, "exchange row return"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder b;
    // A delay field of horizon minus one gives exactly horizon cycles, for example 9 for 10.
    ASSERT_TRUE(b.append_scheduled_row(Row{E, 0x40A00000 | (c.horizon - 1), R, 0, 0, 0, 0, 0, 0}).has_value());
    ASSERT_EQ(b.horizon(), c.horizon);
    // The builder keeps one entry word and appends only row bodies, so index before is the
    // appended row's first body word.
    const std::size_t before = b.words().size();
    const auto r = b.append_scheduled_row(c.row);
    if (c.first_word) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
      EXPECT_EQ(b.words()[before], *c.first_word) << c.name;
      // The row keeps its absolute timing: it ends where it ended alone.
      EXPECT_EQ(b.horizon(), plan_event_cycles(c.row).value()) << c.name;
      EXPECT_EQ(b.horizon(), plan_event_cycles(b.words()).value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), ExchangeError::schedule(c.reason)) << c.name;
    }
  }
}

// Unlike "empty row after work" in AppendCases, an empty row at horizon 0 is accepted and adds no
// words.
TEST(PlanProgramBuilder, EmptyRowAtStartAddsNothing) {
  PlanProgramBuilder b;
  ASSERT_TRUE(b.append_scheduled_row(Row{E, R, 0, 0, 0, 0, 0, 0, 0}).has_value());
  EXPECT_EQ(b.words(), std::vector<std::uint32_t>{E});
  EXPECT_EQ(b.horizon(), 0u);
}

TEST(PlanProgramBuilder, FinishPadsExactlyToTheHorizon) {
  struct Case {
    std::uint32_t horizon;
    std::vector<std::uint32_t> tail;  // words after the row body
  };
  // The row lasts 6 cycles.
  const Case cases[] = {
      {6, {R}},
      {7, {0x40A00000, R}},
      {6 + 0x80000, {0x40A7FFFF, R}},
      // A gap longer than one delay word takes several words, exactly timed.
      {6 + 0x80001, {0x40A7FFFF, 0x40A00000, R}},
      {6 + 3 * 0x80000 + 5, {0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A00004, R}},
  };
  // The row lasts 6 cycles: entry 0 plus delay 0x40A00005. The cases pad 0, 1, 0x80000, 0x80001
  // and 3 * 0x80000 + 5 cycles, splitting into full delay words plus one remainder word.
  const Row row{E, 0x40A00005, R, 0, 0, 0, 0, 0, 0};
  for (const Case& c : cases) {
    PlanProgramBuilder b;
    ASSERT_TRUE(b.append_scheduled_row(row).has_value());
    // finish consumes the builder, so it is called on an rvalue.
    const auto words = std::move(b).finish(c.horizon);
    ASSERT_TRUE(words.has_value());
    std::vector<std::uint32_t> expected{E, 0x40A00005};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*words, expected) << "horizon " << c.horizon;
    EXPECT_EQ(plan_event_cycles(*words).value(), c.horizon);
  }
  PlanProgramBuilder b;
  ASSERT_TRUE(b.append_scheduled_row(row).has_value());
  // A horizon shorter than the 6 cycles already appended is rejected rather than truncating.
  EXPECT_EQ(std::move(b).finish(5).error(), ExchangeError::schedule("plan horizon precedes tile events"));
  // The largest horizon from an empty builder.
  const auto longest = PlanProgramBuilder().finish(0xFFFFFFFF);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(plan_event_cycles(*longest).value(), 0xFFFFFFFFu);
}

TEST(PlanProgramBuilder, RowsFromEncodersComposeInTimeOrder) {
  // A sender row of class 0 and, on the same tile, a receiver row of a later
  // class: the running horizon always equals the cycles of all words.
  const auto p2p = point_to_point(c600(), 46, 0, 100);
  ASSERT_TRUE(p2p.has_value());
  const std::uint32_t h = cycles(p2p->sender);
  const std::vector<std::uint16_t> receivers{46};
  // A multicast 0 -> 46 makes a receiver row for tile 46, the same tile that sends in p2p.
  auto mc = multicast(c600(), 0, receivers, 8, 0);
  ASSERT_TRUE(mc.has_value());
  Row receiver = mc->receivers[0];
  // The offset is h + 1 rather than h because a first delay exactly equal to the horizon is
  // rejected as overlapping roles.
  ASSERT_TRUE(offset_plan(receiver, h + 1).has_value());
  PlanProgramBuilder b;
  ASSERT_TRUE(b.append_scheduled_row(p2p->sender).has_value());
  EXPECT_EQ(b.horizon(), h);
  ASSERT_TRUE(b.append_scheduled_row(receiver).has_value());
  EXPECT_EQ(b.horizon(), cycles(receiver));
  EXPECT_EQ(b.horizon(), plan_event_cycles(b.words()).value());
}

// ---------------------------------------------------------------- events

TEST(EncoderEvents, NameTheTransferTheyAssembled) {
  struct Case {
    const char* name;
    bool point;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    const char* line;  // the end of the event line
  };
  // The multicast line reports the offset as passed (7), before any shift for the earliest
  // receiver.
  const Case cases[] = {
      {"point to point", true, {0}, 65, 0,
       "DEBUG ipu_exchange: assembled point-to-point exchange sender_logical=46 receiver_logical=0 count=65"},
      // The offset is the argument, before the shift the earliest receiver needs.
      {"multicast", false, {0, 2}, 3, 7,
       "DEBUG ipu_exchange: assembled multicast exchange sender_logical=46 receiver_logical=\"[0, 2]\" count=3 "
       "schedule_offset=7"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each case sees only its own line.
    log::testing::EventCapture events("ipu_exchange=debug");
    const bool ok = c.point ? point_to_point(c600(), 46, c.receivers[0], c.count).has_value()
                            : multicast(c600(), 46, c.receivers, c.count, c.offset).has_value();
    ASSERT_TRUE(ok) << c.name;
    const std::vector<std::string> lines = events.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string want = c.line;
    ASSERT_GE(lines[0].size(), want.size()) << c.name;
    // Only the line's end is compared, so whatever precedes the message is not checked.
    EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want) << c.name;
  }
  // A failed encoding reports nothing.
  log::testing::EventCapture events("ipu_exchange=debug");
  // Equal endpoints fail as DuplicateTile and must log nothing.
  EXPECT_FALSE(point_to_point(c600(), 46, 46, 1).has_value());
  EXPECT_TRUE(events.lines().empty());
}

}  // namespace
}  // namespace ipu::exchange
