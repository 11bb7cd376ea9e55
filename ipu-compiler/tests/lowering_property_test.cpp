// Randomized exchange phases on the C600, lowered and then replayed word by
// word: every send must reach each receiver's mux at the cycle the timing
// model predicts, each receiver must have selected that sender's mux at that
// very cycle and armed its receive at the expected address, and every tile's
// program must last exactly the epoch's horizon.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "ipu/compiler/lowering.hpp"
#include "lowering_fixture.hpp"

namespace ipu::compiler {
namespace {

using namespace ipu::compiler::testing;
using exchange::kC600Tiles;

constexpr std::uint32_t kDeselect = 0x640;

struct Key {
  TensorId tensor;
  std::uint16_t tile;
  bool operator<(const Key& o) const { return std::tie(tensor, tile) < std::tie(o.tensor, o.tile); }
};

// One random exchange phase with what the lowering must produce for it.
struct RandomPhase {
  std::vector<ExchangeTransfer> transfers;
  std::map<Key, std::uint32_t> sent_from;  // where each source reads the tensor
  std::map<Key, std::uint32_t> lands_at;   // where each receiver gets it
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  std::uint32_t word_count() {
    static constexpr std::uint32_t kEdges[] = {1, 2, 3, 17, 50, 51, 52, 53, 54, 64, 65, 128, 129, 1000, 4148};
    if (below(3) == 0) return 1 + below(4148);
    return kEdges[below(std::size(kEdges))];
  }

  // Appends one exchange phase (index p) and its allocations.
  RandomPhase phase(std::uint64_t p, std::vector<Allocation>& allocations) {
    RandomPhase out;
    std::map<std::uint16_t, std::uint32_t> window;  // next free receive address per tile
    std::set<Key> receiving;
    auto reserve = [&](std::uint16_t tile, std::uint32_t bytes) -> std::optional<std::uint32_t> {
      auto [it, _] = window.try_emplace(tile, 0x50000);
      if (it->second + bytes > 0x58000) return std::nullopt;
      const std::uint32_t at = it->second;
      it->second += bytes;
      return at;
    };
    // Receives `tensor` on `tile` at a fresh address, explicit or through a
    // staging allocation of this phase.
    auto receive = [&](TensorId tensor, std::uint32_t bytes, std::uint16_t from, std::uint16_t tile) {
      if (tile == from || receiving.contains({tensor, tile}) || out.sent_from.contains({tensor, tile})) return false;
      const auto at = reserve(tile, bytes);
      if (!at) return false;
      std::optional<std::uint32_t> explicit_address;
      if (below(4) == 0) {
        allocations.push_back(staging(tensor, tile, p, *at, bytes, p, p + 1));
      } else {
        explicit_address = *at;
      }
      out.transfers.push_back(transfer(tensor, bytes, from, tile, explicit_address));
      out.lands_at[{tensor, tile}] = *at;
      receiving.insert({tensor, tile});
      return true;
    };

    // Half of the phases crowd their transfers onto 48 neighbouring tiles,
    // so that tiles take several roles and the phase needs many classes.
    const bool crowded = below(2) == 0;
    const std::uint32_t first_tile = crowded ? below(kC600Tiles - 48) : 0;
    const std::uint32_t span = crowded ? 48 : kC600Tiles;
    auto any_tile = [&] { return static_cast<std::uint16_t>(first_tile + below(span)); };
    const std::uint32_t groups = 1 + below(40);
    std::vector<std::pair<TensorId, std::uint16_t>> copies;  // (tensor, receiver) of this phase
    std::map<TensorId, std::uint32_t> sizes;
    for (std::uint32_t k = 0; k < groups; ++k) {
      const TensorId tensor = 1 + p * 1000 + k;
      const std::uint32_t bytes = 4 * word_count();
      sizes[tensor] = bytes;
      const std::uint16_t source = any_tile();
      const std::uint32_t home_address = 0x60000 + 4 * below(0x20000);
      allocations.push_back(home(tensor, source, home_address, bytes));
      out.sent_from[{tensor, source}] = home_address;
      const std::uint32_t fanout = below(5) == 0 ? 1 + below(12) : 1 + below(3);
      for (std::uint32_t d = 0; d < fanout; ++d) {
        const std::uint16_t tile = any_tile();
        if (receive(tensor, bytes, source, tile)) copies.emplace_back(tensor, tile);
      }
    }
    // A relay: one receiver sends the copy it has just received on. Colour
    // classes ignore such dependencies, so two relays (or a relay of a relay)
    // may meet in classes that wait on each other, which the lowering
    // reports; a single one-hop relay group is always orderable.
    if (!copies.empty() && below(2) == 0) {
      const auto [tensor, relay] = copies[below(static_cast<std::uint32_t>(copies.size()))];
      const std::uint32_t fanout = 1 + below(3);
      bool any = false;
      for (std::uint32_t d = 0; d < fanout; ++d) {
        any |= receive(tensor, sizes.at(tensor), relay, any_tile());
      }
      if (any) out.sent_from[{tensor, relay}] = out.lands_at.at({tensor, relay});
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// Per-tile replay with cursors over its events.
struct TileReplay {
  Replay events;
  std::size_t send = 0, mux = 0, pic = 0;
  std::uint32_t busy_until = 0;  // end of the tile's previous role
};

// The most roles (sends and receives) any tile took in one epoch, and the
// most classes of one epoch.
std::size_t most_roles = 0;
std::size_t most_classes = 0;

void check_epoch(const LoweredExchangePhase& entry, const RandomPhase& expected, const std::string& where) {
  ASSERT_EQ(entry.epochs.size(), 1u) << where;
  const LoweredExchangeEpoch& epoch = entry.epochs[0];
  const exchange::Topology& topology = c600();

  std::map<std::uint16_t, TileReplay> tiles;
  for (const auto& [tile, words] : epoch.programs) {
    tiles[tile].events = replay(words);
    EXPECT_EQ(tiles[tile].events.cycles, epoch.horizon) << where << " tile " << tile;
    EXPECT_EQ(exchange::plan_event_cycles(words).value(), epoch.horizon) << where << " tile " << tile;
  }

  std::multiset<std::tuple<TensorId, std::uint16_t, std::uint16_t>> sent, wanted;
  for (const ExchangeTransfer& t : expected.transfers) wanted.insert({t.tensor, t.source, t.destination});
  std::set<std::uint16_t> used;
  std::uint64_t words = 0;

  // Groups come in emission order, and on every tile roles run in that order.
  for (const LoweredExchangeGroup& g : epoch.groups) {
    const std::uint32_t count = g.bytes / 4;
    words += count;
    used.insert(g.source);
    const std::uint32_t s_phys = topology[g.source];
    const std::string group = where + " tensor " + std::to_string(g.tensor) + " from " + std::to_string(g.source);

    ASSERT_TRUE(tiles.contains(g.source)) << group;
    TileReplay& sender = tiles[g.source];
    ASSERT_LT(sender.send, sender.events.sends.size()) << group;
    const SendEvent send = sender.events.sends[sender.send++];
    EXPECT_EQ(send.words, count) << group;
    EXPECT_EQ(send.address, expected.sent_from.at({g.tensor, g.source})) << group;
    const std::uint32_t dir =
        g.destinations.size() == 1 ? exchange::direction(s_phys, topology[g.destinations[0]]) : 3;
    EXPECT_EQ(send.direction, dir) << group;
    EXPECT_GE(send.start, sender.busy_until) << group << ": overlaps an earlier role on its tile";
    sender.busy_until = send.start + count;

    for (const std::uint16_t d : g.destinations) {
      used.insert(d);
      sent.insert({g.tensor, g.source, d});
      const std::string role = group + " to " + std::to_string(d);
      ASSERT_TRUE(tiles.contains(d)) << role;
      TileReplay& receiver = tiles[d];
      const std::uint32_t r_phys = topology[d];
      const std::uint32_t row2 = 2 * exchange::row_position(r_phys);

      // The mux selection names the sender and takes effect exactly when
      // its first word arrives.
      ASSERT_LT(receiver.mux, receiver.events.muxes.size()) << role;
      const MuxEvent select = receiver.events.muxes[receiver.mux++];
      EXPECT_EQ(select.selection, s_phys) << role;
      const std::int64_t arrival = std::int64_t{send.start} + exchange::time_to_mux(s_phys, r_phys);
      EXPECT_EQ(std::int64_t{select.cycle}, arrival) << role;
      EXPECT_GE(select.cycle, receiver.busy_until) << role << ": overlaps an earlier role on its tile";

      // The mux stays on the sender while its words pass.
      while (receiver.mux < receiver.events.muxes.size() &&
             receiver.events.muxes[receiver.mux].selection == kDeselect) {
        EXPECT_GE(receiver.events.muxes[receiver.mux].cycle, select.cycle + count) << role;
        ++receiver.mux;
      }

      // The receive is armed at the expected address as the first word
      // leaves the receiver's pipeline (2 cycles per row, plus 52; one cycle
      // earlier for 52 words, where the deselection follows the receive).
      ASSERT_LT(receiver.pic, receiver.events.pics.size()) << role;
      const PicEvent pic = receiver.events.pics[receiver.pic++];
      EXPECT_EQ(pic.address, expected.lands_at.at({g.tensor, d})) << role;
      EXPECT_EQ(pic.cycle, select.cycle + row2 + (count == 52 ? 51 : 52)) << role;
      receiver.busy_until = select.cycle + row2 + count + 58;
    }
  }

  for (const auto& [tile, r] : tiles) {
    most_roles = std::max(most_roles, r.send + r.events.pics.size());
    EXPECT_EQ(r.send, r.events.sends.size()) << where << " tile " << tile << ": unexpected sends";
    EXPECT_EQ(r.mux, r.events.muxes.size()) << where << " tile " << tile << ": unexpected mux selections";
    EXPECT_EQ(r.pic, r.events.pics.size()) << where << " tile " << tile << ": unexpected receives";
    EXPECT_LE(r.busy_until, epoch.horizon) << where << " tile " << tile;
  }
  EXPECT_EQ(sent, wanted) << where;

  // Classes: a group's start offset is 0 for the point-to-point encoding
  // (one destination, receiver row without a leading delay); otherwise its
  // send starts at offset + max(0, -earliest arrival). Groups of one class
  // share the offset, use every tile at most once, and each class starts one
  // cycle after the longest row of the classes before it.
  std::map<std::uint32_t, std::set<std::uint16_t>> classes;
  std::map<std::uint32_t, std::uint32_t> class_end;
  {
    std::map<std::uint16_t, std::size_t> sends_seen;
    for (const LoweredExchangeGroup& g : epoch.groups) {
      const std::uint32_t s_phys = topology[g.source];
      const SendEvent& send = tiles[g.source].events.sends[sends_seen[g.source]++];
      const bool point = g.destinations.size() == 1 &&
                         exchange::word_kind(g.receiver_rows[0][1]) == exchange::WordKind::Xpic;
      std::int32_t earliest = 0;
      for (const std::uint16_t d : g.destinations) {
        earliest = std::min(earliest, exchange::time_to_mux(s_phys, topology[d]));
      }
      const std::uint32_t offset = point ? 0 : send.start - static_cast<std::uint32_t>(-earliest);
      auto& members = classes[offset];
      EXPECT_TRUE(members.insert(g.source).second) << where << ": tile " << g.source << " twice in a class";
      for (const std::uint16_t d : g.destinations) {
        EXPECT_TRUE(members.insert(d).second) << where << ": tile " << d << " twice in a class";
      }
      std::uint32_t longest = exchange::plan_event_cycles(g.sender_row).value();
      for (const exchange::Row& row : g.receiver_rows) {
        longest = std::max(longest, exchange::plan_event_cycles(row).value());
      }
      class_end[offset] = std::max(class_end[offset], longest);
    }
  }
  std::uint32_t previous_end = 0;
  bool first_class = true;
  for (const auto& [offset, end] : class_end) {
    EXPECT_EQ(offset, first_class ? 0 : previous_end + 1) << where;
    first_class = false;
    previous_end = std::max(previous_end, end);
  }
  EXPECT_EQ(epoch.horizon, previous_end) << where;
  most_classes = std::max(most_classes, class_end.size());
  EXPECT_EQ(std::set<std::uint16_t>(used), [&] {
    std::set<std::uint16_t> keys;
    for (const auto& [tile, _] : epoch.programs) keys.insert(tile);
    return keys;
  }()) << where;
  EXPECT_EQ(epoch.words, words) << where;
  EXPECT_EQ(entry.horizon, epoch.horizon) << where;
  EXPECT_EQ(entry.words, words) << where;
}

TEST(LoweringProperty, RandomPhasesReplayOnTheC600) {
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    Generator gen(seed);
    Schedule s;
    s.tiles = kC600Tiles;
    std::vector<RandomPhase> expected;
    for (std::uint64_t p = 0; p < 16; ++p) {
      if (p % 4 == 3) {
        s.phases.push_back(ComputePhase{{}, p});
        continue;
      }
      expected.push_back(gen.phase(p, s.allocations));
      s.phases.push_back(ExchangePhase{expected.back().transfers});
    }
    const auto lowered = lower(s);
    ASSERT_TRUE(lowered.has_value()) << "seed " << seed << ": " << lowered.error().debug();
    ASSERT_EQ(lowered->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      check_epoch((*lowered)[i], expected[i], "seed " + std::to_string(seed) + " phase " +
                                                  std::to_string((*lowered)[i].phase));
    }

    // The same schedule lowers to the same result.
    EXPECT_EQ(lower(s).value(), *lowered) << "seed " << seed;

    // Per tile: one exchange step per epoch on every tile, each lasting the
    // epoch's horizon or being the shared idle program.
    const auto programs = lower_tile_programs(s, c600());
    ASSERT_TRUE(programs.has_value()) << programs.error().debug();
    ASSERT_EQ(programs->size(), kC600Tiles);
    for (const LoweredTileProgram& p : *programs) {
      ASSERT_EQ(p.steps.size(), s.phases.size()) << "tile " << p.tile;
      std::size_t entry = 0;
      for (std::size_t i = 0; i < p.steps.size(); ++i) {
        if (s.phases[i].is_compute()) {
          EXPECT_TRUE(std::holds_alternative<IdleStep>(p.steps[i]));
          continue;
        }
        const auto& step = std::get<ExchangeStep>(p.steps[i]);
        const LoweredExchangeEpoch& epoch = (*lowered)[entry++].epochs[0];
        if (epoch.programs.contains(p.tile)) {
          EXPECT_EQ(*step.words, epoch.programs.at(p.tile));
        } else {
          EXPECT_EQ(step.words->front(), kIdleExchangeWord);
        }
      }
    }
  }
  // The generator does reach crowded tiles, where class composition matters.
  EXPECT_GE(most_roles, 4u);
  EXPECT_GE(most_classes, 4u);
}

}  // namespace
}  // namespace ipu::compiler
