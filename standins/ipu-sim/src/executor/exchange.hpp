// One exchange of the simulated device: every tile's exchange program run on
// the cycle-exact timetable. README.md ("Exchange") gives the rules; in
// short, cycles count from the common start, a sender drives word i of a
// send at the send word's start cycle + i, the word reaches a receiver's mux
// time_to_mux(sender, receiver) cycles later, and a receive takes one word
// per cycle from the cycle its selecting XPIC ends, as many words as its row
// says, into the address of its PIC.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/sim/program_executor.hpp"
#include "ipu/support/result.hpp"

namespace ipu::sim::detail {

// One send: `words` consecutive words from `source`, driven one per cycle
// from `start` (a send word and the continuation words after it).
struct ExchangeSend {
  std::int64_t start = 0;
  std::uint32_t words = 0;
  std::uint32_t source = 0;
};

// One receive of a tile's program.
struct ExchangeReceive {
  std::int64_t select = 0;   // the cycle its mux first carries the sender
  std::uint32_t sender = 0;  // the mux selection: the sender's physical id
  std::uint32_t words = 0;   // how many words it takes
  std::uint32_t address = 0;
  std::int64_t pointer = 0;  // the cycle its receive address takes effect
};

struct ExchangeProgram {
  bool idle = false;  // the shared program of tiles without exchange work
  std::vector<ExchangeSend> sends;
  std::vector<ExchangeReceive> receives;
  std::uint64_t cycles = 0;
};

// Reads and checks the exchange program at `address` of the tile with
// physical id `physical` (its row position sets the receive latency).
// `memory` is the tile's memory from 0x4C000. The error names the address of
// the word that does not fit.
Result<ExchangeProgram, std::string> read_exchange_program(std::span<const std::uint8_t> memory,
                                                           std::uint32_t address, std::uint32_t physical);

// A tile taking part in an exchange: every running tile does.
struct ExchangeTile {
  std::uint32_t physical = 0;
  std::uint32_t logical = 0;
  std::span<std::uint8_t> memory;
  ExchangeProgram program;
};

struct ExchangeOutcome {
  std::vector<std::string> violations;  // empty when the timetable held
  std::vector<std::uint32_t> broken_tiles;  // the tiles they stop (physical ids, ascending)
  std::uint64_t cycles = 0;             // the longest program
  std::uint32_t tiles = 0;              // tiles that send or receive
  std::uint64_t bytes = 0;              // bytes received
};

// Checks every receive against the senders' timetable and, when all hold,
// copies the words. `ordinal` names the exchange in messages. Copies run on
// the pool, each receiving tile writing only its own memory; a tile that
// passes on in a later cycle what it received earlier sends the new words.
ExchangeOutcome run_exchange(std::vector<ExchangeTile>& tiles, std::uint64_t ordinal,
                             const std::optional<InjectedFaults::ReceiveShift>& shift);

}  // namespace ipu::sim::detail
