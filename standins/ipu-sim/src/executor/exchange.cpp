/*
 * Decodes each tile's exchange program into timed sends and receives, then checks and performs one
 * exchange across all running tiles. read_exchange_program walks the words after the entry word
 * and advances a cycle counter. It turns each XPIC, PIC and closing delay into one receive, and
 * each send word with its continuations into one send. run_exchange builds a Timetable over the
 * decoded programs: check matches every receive to the send its sender drives at the right cycle,
 * order turns overlapping tile accesses into waves or reports races, and copy moves the words wave
 * by wave. A stage runs only if the earlier ones left no violation, so tile memory changes only
 * when the whole exchange holds.
 */
#include "exchange.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/tile_memory.hpp"
#include "ipu/sim/tile_memory.hpp"
#include "words.hpp"

namespace ipu::sim::detail {

namespace {

using exchange::WordKind;

// The mux selection that carries no tile (a receive row's closing XPIC).
constexpr std::uint32_t kNoSender = 0x640;
// Bits 14 and 16 of a PIC word: it carries a receive address.
constexpr std::uint32_t kPicAddress = 0x14000;
// A word that passes a receiver's mux lands in its memory this many cycles
// later, plus 2 per row position of the receiver (the rows' wiring).
constexpr std::int64_t kLandingLatency = 52;
// A receive row keeps its tile 5 cycles beyond its last word's landing.
constexpr std::int64_t kReceiveSettle = 5;
// One transfer carries at most 4148 words.
constexpr std::int64_t kMaxReceiveWords = 4148;
// An exchange program longer than this has lost its return word.
constexpr std::size_t kLongestProgram = 1 << 16;

// Example: a receiver at row position 3 has 52 + 2 * 3 = 58 cycles between its mux selection and
// the landing of its first word.
std::int64_t row_latency(std::uint32_t physical) {
  return kLandingLatency + 2 * static_cast<std::int64_t>(exchange::row_position(physical));
}

}  // namespace

// ---- Reading one program ------------------------------------------------------

Result<ExchangeProgram, std::string> read_exchange_program(std::span<const std::uint8_t> memory,
                                                           std::uint32_t address, std::uint32_t physical) {
  ExchangeProgram program;
  const auto first = load_word(memory, address);
  if (!first) return unexpected(fmt::format("exchange program at 0x{:x} is outside tile memory", address));
  // The shared idle program has no sends, no receives and zero cycles, and nothing past its first
  // word is read.
  if (*first == compiler::kIdleExchangeWord) {
    program.idle = true;
    return program;
  }
  if (*first != exchange::kEntryWord) {
    return unexpected(fmt::format("exchange program at 0x{:x} begins with 0x{:08x}, not the entry word", address,
                                  *first));
  }
  const std::int64_t latency = row_latency(physical);
  std::int64_t cycle = 0;
  std::optional<ExchangeReceive> open;  // selected, not yet closed by its delay
  bool open_has_address = false;
  // Whether the previous word was a send or continuation send; a continuation is accepted only
  // directly after one of them.
  bool after_send = false;
  std::int64_t last_landing = -1;  // of the tile's previous receive
  // Word 0 is the entry word. Reading gives up with an error after 65535 further words without a
  // return.
  for (std::size_t i = 1; i < kLongestProgram; ++i) {
    const std::uint64_t at = address + 4 * i;
    const auto w = load_word(memory, at);
    if (!w) return unexpected(fmt::format("exchange program at 0x{:x} runs out of tile memory", address));
    const WordKind kind = exchange::word_kind(*w);
    const std::int64_t cycles = exchange::word_cycles(*w);
    const bool send = kind == WordKind::Send || kind == WordKind::ContinuationSend;
    switch (kind) {
      case WordKind::Return:
        // A program may not end while a receive still waits for its closing delay; otherwise the
        // cycle count so far becomes the program's length.
        if (open) return unexpected(fmt::format("receive selected at 0x{:x} is never closed by a delay", at));
        program.cycles = static_cast<std::uint64_t>(cycle);
        return program;
      case WordKind::Delay:
        cycle += cycles;
        if (open) {
          // The row's tail after its selection: the words, the landing
          // latency and the settling cycles.
          const std::int64_t tail = cycle - (open->select + 1);
          // Worked example at latency 58: an XPIC ending at cycle 10 gives select 9, and a delay
          // ending at cycle 77 gives tail 67 and 67 - 58 - 5 = 4 words, which land in cycles
          // 67..70.
          const std::int64_t words = tail - latency - kReceiveSettle;
          if (words < 1 || words > kMaxReceiveWords) {
            return unexpected(fmt::format("receive closed at 0x{:x} lasts {} cycles after its selection, {} words",
                                          at, tail, words));
          }
          if (!open_has_address) return unexpected(fmt::format("receive closed at 0x{:x} has no receive address", at));
          open->words = static_cast<std::uint32_t>(words);
          if (open->address + 4 * std::uint64_t{open->words} > tile_memory::kExchangeWindowEnd) {
            return unexpected(fmt::format("receive of {} words at 0x{:x} runs past the exchange window", words,
                                          open->address));
          }
          // The address pointer must be in place no later than the first landing and strictly
          // after the previous receive's last landing, so two receives never use the pointer at
          // the same time.
          const std::int64_t first_landing = open->select + latency;
          if (open->pointer > first_landing) {
            return unexpected(fmt::format("receive address of the receive closed at 0x{:x} takes effect at cycle {}, "
                                          "after its first word lands at cycle {}",
                                          at, open->pointer, first_landing));
          }
          if (open->pointer <= last_landing) {
            return unexpected(fmt::format("receive address of the receive closed at 0x{:x} takes effect at cycle {} "
                                          "while the previous receive lands until cycle {}",
                                          at, open->pointer, last_landing));
          }
          // Kept for the next receive's pointer check. Clearing the open state lets the next XPIC
          // select a sender again.
          last_landing = first_landing + open->words - 1;
          program.receives.push_back(*open);
          open.reset();
          open_has_address = false;
        }
        break;
      case WordKind::Pic:
        cycle += cycles;
        // A PIC is accepted only with bits 14 and 16 both set, and only as the first address of
        // the currently open receive.
        if ((*w & kPicAddress) != kPicAddress || !open || open_has_address) {
          return unexpected(fmt::format("PIC word 0x{:08x} at 0x{:x} sets no receive address of an open receive", *w,
                                        at));
        }
        // The low 13 bits count words from the exchange window start, and the pointer takes effect
        // on the PIC's last cycle.
        open->address = tile_memory::kExchangeWindowStart + 4 * (*w & 0x1FFF);
        open->pointer = cycle - 1;
        open_has_address = true;
        break;
      case WordKind::Xpic: {
        cycle += cycles;
        const std::uint32_t selection = *w & 0x1FFF;
        // A row's closing XPIC only spends its cycles and neither opens nor closes a receive.
        if (selection == kNoSender) break;
        if (open) return unexpected(fmt::format("XPIC at 0x{:x} selects tile {} while a receive is open", at, selection));
        // select is the XPIC's last cycle. The following PIC fills in the address and pointer, and
        // the closing delay fills in the word count.
        open = ExchangeReceive{cycle - 1, selection, 0, 0, 0};
        break;
      }
      case WordKind::Send:
        // A send starts at the current cycle and drives one word per cycle, so it takes as many
        // cycles as words. Its source address is the masked word bits shifted right by one.
        program.sends.push_back({cycle, static_cast<std::uint32_t>(cycles), (*w & 0x1FFFF8u) >> 1});
        cycle += cycles;
        break;
      case WordKind::ContinuationSend:
        if (!after_send) return unexpected(fmt::format("continuation send at 0x{:x} follows no send", at));
        // Extends the preceding send in place, so a send and its continuations form one transfer
        // that check_receive must match as a whole.
        program.sends.back().words += static_cast<std::uint32_t>(cycles);
        cycle += cycles;
        break;
      case WordKind::Entry:
      case WordKind::Other:
        return unexpected(fmt::format("word 0x{:08x} at 0x{:x} is not an exchange word", *w, at));
    }
    // Any other word kind, delays and XPICs included, breaks the chain of continuations.
    after_send = send;
  }
  return unexpected(fmt::format("exchange program at 0x{:x} has no return word", address));
}

// ---- The timetable ------------------------------------------------------------

namespace {

// One checked receive, ready to copy.
struct Copy {
  std::size_t sender = 0;    // index into the exchange's tiles
  std::size_t receiver = 0;
  // Tile addresses of the first word on the sender and on the receiver. SparseTileMemory::kBase is
  // subtracted from them when copying.
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t words = 0;
  std::int64_t drive = 0;    // cycles the sender drives the words
  std::int64_t landing = 0;  // cycle the first word lands on the receiver
  // Depth in the ordering graph: a copy in wave n runs only after every copy it waits for has run
  // in an earlier wave.
  std::size_t wave = 0;
};

// One side of a copy on one tile: the sender reads, the receiver writes.
struct Access {
  // An index into copies_; write is true on the receiver's side. The byte range is half-open,
  // [start, end), and the cycles are inclusive.
  std::size_t copy = 0;
  bool write = false;
  std::uint32_t start = 0, end = 0;   // tile addresses
  std::int64_t first = 0, last = 0;   // cycles
};

class Timetable {
 public:
  // index_ maps every physical id to the tile's position in tiles, or to -1 for a tile that is not
  // running. Each physical id must be below SparseTileMemory::kTiles.
  Timetable(std::vector<ExchangeTile>& tiles, std::uint64_t ordinal) : tiles_(tiles), ordinal_(ordinal) {
    index_.assign(SparseTileMemory::kTiles, -1);
    for (std::size_t i = 0; i < tiles_.size(); ++i) index_[tiles_[i].physical] = static_cast<std::int64_t>(i);
  }

  // Moves one tile's first receive by fault.cycles: the first tile that has receives, or only the
  // named tile when fault.tile is set. It runs before check, so the shifted select is what gets
  // matched against the sender.
  void shift(const InjectedFaults::ReceiveShift& fault) {
    for (ExchangeTile& tile : tiles_) {
      if (tile.program.receives.empty() || (fault.tile && *fault.tile != tile.physical)) continue;
      tile.program.receives.front().select += fault.cycles;
      return;
    }
  }

  // Every receive against its sender's sends.
  void check() {
    for (std::size_t r = 0; r < tiles_.size(); ++r) {
      for (const ExchangeReceive& receive : tiles_[r].program.receives) check_receive(r, receive);
    }
  }

  // For every tile, lists each copy's read range on its sender and write range on its receiver,
  // with the cycles each access takes.
  void order() {
    std::vector<std::vector<Access>> accesses(tiles_.size());
    for (std::size_t c = 0; c < copies_.size(); ++c) {
      const Copy& copy = copies_[c];
      const std::uint32_t bytes = 4 * copy.words;
      accesses[copy.sender].push_back({c, false, copy.source, copy.source + bytes, copy.drive, copy.drive + copy.words - 1});
      accesses[copy.receiver].push_back(
          {c, true, copy.target, copy.target + bytes, copy.landing, copy.landing + copy.words - 1});
    }
    // Copy b after copy a when both touch overlapping bytes of one tile, at
    // least one writing, and a's access ends before b's begins.
    std::vector<std::vector<std::size_t>> after(copies_.size());
    std::vector<std::size_t> waiting(copies_.size(), 0);
    for (std::size_t t = 0; t < accesses.size(); ++t) {
      const std::vector<Access>& list = accesses[t];
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].write) continue;
        for (std::size_t j = 0; j < list.size(); ++j) {
          const Access& w = list[i];
          const Access& o = list[j];
          // Skips the access itself, the other side of the same copy, and write-write pairs
          // already met from the lower index, so each pair is judged once.
          if (j == i || o.copy == w.copy || (o.write && j < i)) continue;
          // Example: [0x100, 0x110) and [0x110, 0x120) touch but do not overlap.
          if (o.end <= w.start || w.end <= o.start) continue;
          // Accesses that share bytes must not share cycles. The copy whose access ends first must
          // run first. Overlapping cycles are a race that stops tile t.
          if (w.last < o.first) {
            after[w.copy].push_back(o.copy);
            ++waiting[o.copy];
          } else if (o.last < w.first) {
            after[o.copy].push_back(w.copy);
            ++waiting[w.copy];
          } else {
            race(t, w, o);
          }
        }
      }
    }
    // After a race the graph is incomplete, so no waves are worked out.
    if (!violations_.empty()) return;
    // Waves: a copy runs after everything it waits for.
    std::vector<std::size_t> ready;
    // Level-by-level topological sort: copies with nothing to wait for form wave 0, and each other
    // copy's wave is one more than the latest wave it waits for. A duplicated edge is counted and
    // released the same number of times.
    for (std::size_t c = 0; c < copies_.size(); ++c)
      if (waiting[c] == 0) ready.push_back(c);
    std::size_t done = 0;
    while (!ready.empty()) {
      std::vector<std::size_t> next;
      for (const std::size_t c : ready) {
        ++done;
        for (const std::size_t d : after[c]) {
          copies_[d].wave = std::max(copies_[d].wave, copies_[c].wave + 1);
          if (--waiting[d] == 0) next.push_back(d);
        }
      }
      ready = std::move(next);
    }
    // Copies never released wait on each other in a cycle, so no order satisfies them.
    if (done != copies_.size()) violations_.push_back(fmt::format("exchange {}: copies wait on each other", ordinal_));
  }

  // The copies wave by wave; within a wave every receiving tile on its own.
  void copy() {
    // The map is ordered by wave first, so iterating it visits every receiver of wave 0, then of
    // wave 1, and so on.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> work;  // (wave, receiver) -> copies
    for (std::size_t c = 0; c < copies_.size(); ++c) work[{copies_[c].wave, copies_[c].receiver}].push_back(c);
    std::vector<std::vector<std::size_t>> wave;
    std::size_t current = 0;
    auto flush = [&] {
      // Each task writes only its receiver's memory. order() places any two copies that touch
      // shared bytes of one tile, one of them writing, into different waves, so tasks within a
      // wave do not touch the same bytes.
      tbb::parallel_for(std::size_t{0}, wave.size(), [&](std::size_t i) {
        std::vector<std::size_t>& list = wave[i];
        // Sorting by landing cycle, then by index, gives each receiver a fixed copy order.
        std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
          return std::tie(copies_[a].landing, a) < std::tie(copies_[b].landing, b);
        });
        for (const std::size_t c : list) {
          const Copy& copy = copies_[c];
          // SparseTileMemory::kBase is subtracted to turn tile addresses into offsets into each
          // tile's span.
          std::memcpy(tiles_[copy.receiver].memory.data() + (copy.target - SparseTileMemory::kBase),
                      tiles_[copy.sender].memory.data() + (copy.source - SparseTileMemory::kBase), 4 * copy.words);
        }
      });
      wave.clear();
    };
    // Each change of wave number flushes the receivers collected so far. The last flush runs the
    // final wave, and does nothing when there are no copies.
    for (auto& [key, list] : work) {
      if (key.first != current) {
        flush();
        current = key.first;
      }
      wave.push_back(std::move(list));
    }
    flush();
  }

  std::vector<std::string>& violations() { return violations_; }
  std::vector<std::uint32_t>& broken_tiles() { return broken_tiles_; }
  // The bytes moved by all recorded copies; run_exchange reads it only after a run with no
  // violations.
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const Copy& c : copies_) total += 4ull * c.words;
    return total;
  }

 private:
  std::string who(std::size_t r, std::uint32_t sender, std::int64_t cycle) const {
    const ExchangeTile& tile = tiles_[r];
    return fmt::format("exchange {}: tile {} (logical {}) receiving from tile {} at cycle {}", ordinal_,
                       tile.physical, tile.logical, sender, cycle);
  }

  void check_receive(std::size_t r, const ExchangeReceive& receive) {
    const ExchangeTile& receiver = tiles_[r];
    const std::int64_t s = receive.select;
    // A sender id outside the index table, or one of a tile that is not running, counts as no
    // sender.
    const std::int64_t found = receive.sender < index_.size() ? index_[receive.sender] : -1;
    if (found < 0) {
      broken(r, fmt::format("{} takes nothing: no running tile has that id", who(r, receive.sender, s)));
      return;
    }
    const ExchangeTile& sender = tiles_[static_cast<std::size_t>(found)];
    // The sender must start driving word 0 exactly time_to_mux cycles before the receiver's mux
    // selects it.
    const std::int64_t drive = s - exchange::time_to_mux(sender.physical, receiver.physical);
    const std::vector<ExchangeSend>& sends = sender.program.sends;
    // The send that drives at `drive`, or the first one after it.
    const auto it = std::upper_bound(sends.begin(), sends.end(), drive,
                                     [](std::int64_t d, const ExchangeSend& x) { return d < x.start; });
    // upper_bound relies on sends kept in program order. The candidate is the last send starting
    // at or before drive, kept only if drive falls within its words. Example: with sends at 10 (4
    // words) and 20 (3 words), drive 12 reports word 2 of the first send, and drive 15 takes
    // nothing.
    const ExchangeSend* at = nullptr;
    if (it != sends.begin() && drive < std::prev(it)->start + std::prev(it)->words) at = &*std::prev(it);
    if (at == nullptr) {
      broken(r, fmt::format("{} takes nothing", who(r, receive.sender, s)));
      return;
    }
    if (at->start != drive) {
      broken(r, fmt::format("{} takes word {} of the {}-word send that tile began at cycle {}",
                                        who(r, receive.sender, s), drive - at->start, at->words, at->start));
      return;
    }
    // The receive must take exactly the send's word count: fewer cuts the send short, and more
    // takes words nobody drives.
    if (at->words > receive.words) {
      broken(r, fmt::format("{} stops after {} of the send's {} words",
                                        who(r, receive.sender, s + receive.words), receive.words, at->words));
      return;
    }
    if (at->words < receive.words) {
      broken(r, fmt::format("{} takes nothing after the send's {} words of {}",
                                        who(r, receive.sender, s + at->words), at->words, receive.words));
      return;
    }
    // Computed in 64 bits so that source + 4 * words cannot wrap before the range check.
    const std::uint64_t source_end = at->source + 4ull * at->words;
    if (at->source < SparseTileMemory::kBase || source_end > SparseTileMemory::kEnd) {
      broken(r, fmt::format("{}: the send reads 0x{:x}..0x{:x}, outside tile memory",
                                        who(r, receive.sender, s), at->source, source_end));
      return;
    }
    // The first word lands at select + row_latency(receiver), the same landing cycle
    // read_exchange_program used. wave starts at 0.
    copies_.push_back({static_cast<std::size_t>(found), r, at->source, receive.address, receive.words, drive,
                       s + row_latency(receiver.physical), 0});
  }

  // A violation of receiving tile `r`, which stops with it.
  void broken(std::size_t r, std::string what) {
    // A tile can gather several messages; run_exchange deduplicates the id list.
    violations_.push_back(std::move(what));
    broken_tiles_.push_back(tiles_[r].physical);
  }

  // `tile` is the index of the tile where the accesses collide. w is always a receive, and o is
  // either a send or another receive.
  void race(std::size_t tile, const Access& w, const Access& o) {
    broken(tile, fmt::format(
        "exchange {}: tile {} {} 0x{:x}..0x{:x} in cycles {}..{} while it receives into 0x{:x}..0x{:x} in cycles {}..{}",
        ordinal_, tiles_[tile].physical, o.write ? "receives into" : "sends", o.start, o.end, o.first, o.last,
        w.start, w.end, w.first, w.last));
  }

  std::vector<ExchangeTile>& tiles_;
  std::uint64_t ordinal_;
  std::vector<std::int64_t> index_;
  std::vector<Copy> copies_;
  std::vector<std::string> violations_;
  std::vector<std::uint32_t> broken_tiles_;
};

}  // namespace

// cycles and tiles are filled in even when the exchange fails, but bytes stays 0 unless the copies
// ran.
ExchangeOutcome run_exchange(std::vector<ExchangeTile>& tiles, std::uint64_t ordinal,
                             const std::optional<InjectedFaults::ReceiveShift>& shift) {
  ExchangeOutcome outcome;
  for (const ExchangeTile& tile : tiles) {
    outcome.cycles = std::max(outcome.cycles, tile.program.cycles);
    if (!tile.program.sends.empty() || !tile.program.receives.empty()) ++outcome.tiles;
  }
  Timetable timetable(tiles, ordinal);
  // The fault applies only to the exchange whose ordinal it names.
  if (shift && shift->exchange == ordinal) timetable.shift(*shift);
  timetable.check();
  if (timetable.violations().empty()) timetable.order();
  if (timetable.violations().empty()) {
    timetable.copy();
    outcome.bytes = timetable.bytes();
  }
  outcome.violations = std::move(timetable.violations());
  outcome.broken_tiles = std::move(timetable.broken_tiles());
  // A tile's id is added once per violation, so the ids are sorted and deduplicated.
  std::sort(outcome.broken_tiles.begin(), outcome.broken_tiles.end());
  outcome.broken_tiles.erase(std::unique(outcome.broken_tiles.begin(), outcome.broken_tiles.end()),
                             outcome.broken_tiles.end());
  return outcome;
}

}  // namespace ipu::sim::detail
