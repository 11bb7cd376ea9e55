// Exchange-phase lowering: validates a phase's transfers, groups transfers of
// one tensor from one source into multicasts, colours the groups that share
// a tile into classes (DSATUR), orders the classes so that relayed copies
// arrive before they are sent on, encodes every group with the row encoders,
// and composes each tile's rows into one program padded to the phase's
// horizon.
//
// Hash containers are used for lookups only; every output follows the
// transfer list, sorted tile order or the colouring's total priority order.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "exchange_lowering.hpp"
#include "internal.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/support/log.hpp"

namespace ipu::compiler {
namespace {

using detail::TensorTile;

using exchange::PlanProgramBuilder;
using exchange::Row;

// Target name for this file's debug and info log lines.
constexpr const char* kTarget = "ipu_compiler";
constexpr std::uint64_t kNoPhase = std::numeric_limits<std::uint64_t>::max();
// Send words keep source addresses below 1 MiB (address AND 0xFFFFC).
constexpr std::uint32_t kSourceAddressLimit = 0xFFFFC;

// Transfers with equal source, tensor and byte count become one multicast group; the same tensor
// from one source with a different size forms its own group.
struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;

  bool operator==(const GroupKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const GroupKey& k) {
    return H::combine(std::move(h), k.source, k.tensor, k.bytes);
  }
};

// staging holds the transfer's explicit receive address; when empty, receive_target takes the
// tile's staging allocation for the phase.
struct Receiver {
  std::uint16_t tile;
  std::optional<std::uint32_t> staging;
};

struct PendingGroup {
  std::vector<Receiver> receivers;
  TensorId tensor;
  std::uint32_t bytes;
  std::uint16_t source;
};

CompileError graph(std::string text) { return CompileError::graph(std::move(text)); }
CompileError memory(std::string text) { return CompileError::memory(std::move(text)); }

// ------------------------------------------------------------------ lookups

// The first allocation of (tensor, tile), in list order, that satisfies pred.
template <class Pred>
const Allocation* first_allocation(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, Pred pred) {
  // Walks the (tensor, tile) chain from the index and returns a pointer into the index's
  // allocation span, or nullptr when no allocation matches.
  const std::span<const Allocation> all = index.allocations();
  for (const std::uint64_t i : index.chain(tensor, tile)) {
    if (pred(all[i])) return &all[i];
  }
  return nullptr;
}

bool has_home(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  return first_allocation(index, tensor, tile, [](const Allocation& a) { return a.kind.is_home_like(); }) != nullptr;
}

// Debug text such as "[1, 2]".
std::string tiles_text(const std::vector<std::uint16_t>& tiles) { return fmt::format("[{}]", fmt::join(tiles, ", ")); }

// Each row's words in hex, e.g. "[[0x1, 0x2], [0x3]]".
std::string rows_text(const std::vector<Row>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("[{:#x}]", fmt::join(rows[i], ", "));
  }
  return out + "]";
}

// Tiles in ascending map order, e.g. "{3: [0x10, 0x20]}".
std::string programs_text(const std::map<std::uint16_t, std::vector<std::uint32_t>>& programs) {
  std::string out = "{";
  bool first = true;
  for (const auto& [tile, words] : programs) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: [{:#x}]", tile, fmt::join(words, ", "));
  }
  return out + "}";
}

// ------------------------------------------------------------------ staging lifetimes

// Begin and end lists of live staged copies by phase, and the live set as
// reference counts.
class StagingLifetimes {
 public:
  // Buckets have phases + 1 slots so an end equal to the phase count can be stored. A staged copy
  // counts as live from the phase after its own, and not before its start: phase 3, start 2, end 7
  // begins at 4 and ends at 7. Copies that would begin at or after their end, or at or after the
  // last phase, are dropped. Ends past the bucket range are not recorded, so those copies stay
  // live to the end.
  StagingLifetimes(std::span<const Allocation> allocations, std::uint64_t phases)
      : begins_(phases + 1), ends_(phases + 1) {
    for (const Allocation& a : allocations) {
      if (!a.kind.is_exchange_staging()) continue;
      const std::uint64_t s = a.kind.phase();
      const std::uint64_t after = s == kNoPhase ? kNoPhase : s + 1;
      const std::uint64_t b = std::max(after, a.start);
      if (b >= a.end || b >= phases) continue;
      begins_[b].push_back({a.tensor, a.tile});
      if (a.end < phases + 1) ends_[a.end].push_back({a.tensor, a.tile});
    }
  }

  // Moves the live set to phase p (phases must come in order).
  Result<void, CompileError> advance(std::uint64_t p) {
    // Removals run before additions, so a copy ending at p and another beginning at p leave the
    // right count. An end listed with no matching live entry is reported as underflow. Every phase
    // must be passed once, in ascending order, as State::advance_to does.
    for (const TensorTile& k : ends_[p]) {
      const auto it = counts_.find(k);
      if (it == counts_.end()) return unexpected(graph("staging lifetime removal underflow"));
      // Zero counts are erased, so live() only has to test presence.
      if (--it->second == 0) counts_.erase(it);
    }
    for (const TensorTile& k : begins_[p]) ++counts_[k];
    return {};
  }

  // True when at least one staged copy of the tensor on the tile is live at the last phase
  // advanced to.
  bool live(const TensorTile& k) const { return counts_.contains(k); }

 private:
  std::vector<std::vector<TensorTile>> begins_;
  std::vector<std::vector<TensorTile>> ends_;
  // Counts rather than a set, because several staging allocations of one tensor on one tile can be
  // live at once.
  absl::flat_hash_map<TensorTile, std::uint64_t> counts_;
};

// ------------------------------------------------------------------ grouping and colouring

std::vector<PendingGroup> group_transfers(std::span<const ExchangeTransfer> transfers) {
  // Groups follow the order in which their key first appears. Example: (0, T, 64 to 3), (0, T, 64
  // to 1), (0, T, 32 to 2) give groups with receivers {1, 3} and {2}.
  std::vector<PendingGroup> groups;
  absl::flat_hash_map<GroupKey, std::size_t> by_key;
  for (const ExchangeTransfer& t : transfers) {
    // The map stores the next group index only when the key is new.
    const auto [it, inserted] = by_key.try_emplace(GroupKey{t.source, t.tensor, t.bytes}, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{{{t.destination, t.staging}}, t.tensor, t.bytes, t.source});
    } else {
      groups[it->second].receivers.push_back({t.destination, t.staging});
    }
  }
  for (PendingGroup& g : groups) {
    // Stable sort keeps the receivers of a repeated tile in transfer order, so unique keeps the
    // first transfer's staging address and drops the rest.
    std::stable_sort(g.receivers.begin(), g.receivers.end(),
                     [](const Receiver& a, const Receiver& b) { return a.tile < b.tile; });
    g.receivers.erase(std::unique(g.receivers.begin(), g.receivers.end(),
                                  [](const Receiver& a, const Receiver& b) { return a.tile == b.tile; }),
                      g.receivers.end());
  }
  return groups;
}

// Neighbours of every group: the groups that share a tile with it, ascending.
std::vector<std::vector<std::uint32_t>> conflict_graph(const std::vector<PendingGroup>& groups) {
  // (tile, group) pairs sorted by tile then group index: each run of one tile
  // lists the groups that use it.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> uses;
  // Each group lists its source tile and every receiver tile, so two groups conflict when either
  // sends or receives on a tile the other uses.
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    uses.emplace_back(groups[g].source, g);
    for (const Receiver& r : groups[g].receivers) uses.emplace_back(r.tile, g);
  }
  std::sort(uses.begin(), uses.end());
  std::vector<std::vector<std::uint32_t>> neighbours(groups.size());
  // Every pair within one tile's run is linked both ways; the cost grows with the square of the
  // groups sharing a tile.
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    while (j < uses.size() && uses[j].first == uses[i].first) ++j;
    for (std::size_t a = i; a < j; ++a) {
      for (std::size_t b = a + 1; b < j; ++b) {
        neighbours[uses[a].second].push_back(uses[b].second);
        neighbours[uses[b].second].push_back(uses[a].second);
      }
    }
    i = j;
  }
  // Two groups sharing several tiles are linked once per tile, so duplicates are removed here.
  // Example: groups 0→{1}, 2→{1,3}, 3→{4} give neighbours 0:{1}, 1:{0,2}, 2:{1}.
  for (auto& n : neighbours) {
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
  }
  return neighbours;
}

// Queue entry holding the saturation and degree a group had when pushed; outdated entries are
// dropped when popped.
struct Priority {
  std::size_t saturation;
  std::size_t degree;
  TensorId tensor;
  std::uint16_t source;
  std::uint32_t group;
};

// True when a comes out of the queue after b: higher saturation, then higher
// degree, then lower source tile, then lower tensor, then higher group index
// come first.
struct LowerPriority {
  bool operator()(const Priority& a, const Priority& b) const {
    if (a.saturation != b.saturation) return a.saturation < b.saturation;
    if (a.degree != b.degree) return a.degree < b.degree;
    if (a.source != b.source) return a.source > b.source;
    if (a.tensor != b.tensor) return a.tensor > b.tensor;
    return a.group < b.group;
  }
};

// DSATUR colouring; returns the classes (groups of one colour, by index).
Result<std::vector<std::vector<std::uint32_t>>, CompileError> colour_groups(
    const std::vector<PendingGroup>& groups, const std::vector<std::vector<std::uint32_t>>& neighbours) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> colour(groups.size(), kNone);
  // Per group, the distinct colours already given to its neighbours.
  std::vector<absl::flat_hash_set<std::uint32_t>> saturation(groups.size());
  std::priority_queue<Priority, std::vector<Priority>, LowerPriority> queue;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    // Every group starts in the queue with saturation 0 and its full degree.
    queue.push({0, neighbours[g].size(), groups[g].tensor, groups[g].source, g});
  }
  std::uint32_t colours = 0;
  // One group is coloured per pass, so the loop runs once per group.
  for (std::size_t n = 0; n < groups.size(); ++n) {
    std::optional<std::uint32_t> pick;
    while (!queue.empty()) {
      const Priority top = queue.top();
      queue.pop();
      // An entry is used only if the group is still uncoloured and its saturation still matches;
      // entries pushed before the saturation grew are discarded.
      if (colour[top.group] == kNone && top.saturation == saturation[top.group].size() &&
          top.degree == neighbours[top.group].size()) {
        pick = top.group;
        break;
      }
    }
    if (!pick) return unexpected(graph("exchange coloring failed"));
    const std::uint32_t g = *pick;
    std::uint32_t c = 0;
    while (saturation[g].contains(c)) ++c;
    colour[g] = c;
    colours = std::max(colours, c + 1);
    for (const std::uint32_t m : neighbours[g]) {
      if (colour[m] != kNone) continue;
      // A new entry is pushed only when the neighbour's colour set grows; a colour it already had
      // leaves its priority unchanged.
      if (saturation[m].insert(c).second) {
        queue.push({saturation[m].size(), neighbours[m].size(), groups[m].tensor, groups[m].source, m});
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> classes(colours);
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    if (colour[g] == kNone) return unexpected(graph("uncolored exchange group"));
    // Groups are added by ascending index, so each class lists its groups in that order.
    classes[colour[g]].push_back(g);
  }
  return classes;
}

// Orders the classes so that every group's source holds its tensor (a home,
// a live staged copy, or a copy delivered by an earlier class).
Result<std::vector<std::vector<std::uint32_t>>, CompileError> order_classes(
    std::vector<std::vector<std::uint32_t>> remaining, const std::vector<PendingGroup>& groups,
    const StagingLifetimes& lifetimes, const AllocationIndex& index, std::uint64_t phase) {
  // Each pass takes the first remaining class whose every group has its tensor on the source tile,
  // then marks all that class's receivers as delivered. Example: if class B sends T from tile 5
  // onward and tile 5 holds T only once class A delivers it, A is placed first whatever their
  // colours. When no class is ready, the error lists every group still waiting.
  absl::flat_hash_set<TensorTile> delivered;
  auto ready = [&](const PendingGroup& g) {
    const TensorTile k{g.tensor, g.source};
    return lifetimes.live(k) || delivered.contains(k) || has_home(index, g.tensor, g.source);
  };
  std::vector<std::vector<std::uint32_t>> order;
  order.reserve(remaining.size());
  while (!remaining.empty()) {
    const auto it = std::find_if(remaining.begin(), remaining.end(), [&](const std::vector<std::uint32_t>& cls) {
      return std::all_of(cls.begin(), cls.end(), [&](std::uint32_t g) { return ready(groups[g]); });
    });
    if (it == remaining.end()) {
      std::vector<std::string> missing;
      for (const auto& cls : remaining) {
        for (const std::uint32_t g : cls) {
          if (!ready(groups[g])) missing.push_back(fmt::format("tensor {} on tile {}", groups[g].tensor, groups[g].source));
        }
      }
      return unexpected(graph(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                          phase, fmt::join(missing, ", "))));
    }
    for (const std::uint32_t g : *it) {
      for (const Receiver& r : groups[g].receivers) delivered.insert({groups[g].tensor, r.tile});
    }
    order.push_back(std::move(*it));
    remaining.erase(it);
  }
  return order;
}

// ------------------------------------------------------------------ addresses

Result<std::uint32_t, CompileError> source_address(const PendingGroup& g, const StagingLifetimes& lifetimes,
                                                   const absl::flat_hash_map<TensorTile, std::uint32_t>& explicit_staging,
                                                   const AllocationIndex& index, std::uint64_t p) {
  // With a live staged copy or a home on the source tile, an earlier phase's staging allocation
  // live at p is preferred over the home-like allocation. Otherwise the copy was delivered earlier
  // in this phase: first the explicit address of the transfer that delivered it, then the staging
  // allocation for this phase.
  const TensorTile k{g.tensor, g.source};
  const Allocation* found = nullptr;
  if (lifetimes.live(k) || has_home(index, g.tensor, g.source)) {
    found = first_allocation(index, g.tensor, g.source, [p](const Allocation& a) {
      return a.kind.is_exchange_staging() && a.kind.phase() < p && a.start <= p && p < a.end;
    });
    if (!found) {
      found = first_allocation(index, g.tensor, g.source, [](const Allocation& a) { return a.kind.is_home_like(); });
    }
  } else {
    if (const auto it = explicit_staging.find(k); it != explicit_staging.end()) return it->second;
    found = first_allocation(index, g.tensor, g.source, [p](const Allocation& a) {
      return a.kind.is_exchange_staging() && a.kind.phase() == p;
    });
  }
  if (!found) {
    return unexpected(memory(fmt::format("missing source allocation for tensor {} on tile {}", g.tensor, g.source)));
  }
  return found->address;
}

// Where a receiver's bytes land, and the staging allocation they land in when
// the address comes from one.
struct ReceiveTarget {
  // allocation stays null when the address is an explicit transfer address, so only the exchange
  // window check applies.
  std::uint32_t address;
  const Allocation* allocation;
};

Result<ReceiveTarget, CompileError> receive_target(const PendingGroup& g, const Receiver& r,
                                                   const AllocationIndex& index, std::uint64_t p) {
  // An explicit staging address on the transfer takes precedence over any allocation.
  if (r.staging) return ReceiveTarget{*r.staging, nullptr};
  const Allocation* a = first_allocation(index, g.tensor, r.tile, [p](const Allocation& x) {
    return x.kind.is_exchange_staging() && x.kind.phase() == p;
  });
  if (!a) return unexpected(memory(fmt::format("missing staging address for tensor {} on tile {}", g.tensor, r.tile)));
  return ReceiveTarget{a->address, a};
}

// The whole received region must stay inside the exchange window and inside
// the staging allocation it lands in; only its start is encoded.
Result<void, CompileError> check_receive_region(const PendingGroup& g, std::uint16_t tile, const ReceiveTarget& t) {
  // Summed in 64 bits so address plus bytes cannot wrap.
  const std::uint64_t end = std::uint64_t{t.address} + g.bytes;
  if (end > kExchangeWindowEnd) {
    return unexpected(memory(fmt::format(
        "exchange receive region {:#x}..{:#x} of tensor {} on tile {} passes the end of the exchange window {:#x}",
        t.address, end, g.tensor, tile, kExchangeWindowEnd)));
  }
  if (t.allocation && end > std::uint64_t{t.allocation->address} + t.allocation->bytes) {
    return unexpected(memory(fmt::format(
        "exchange receive region {:#x}..{:#x} of tensor {} on tile {} passes the end of its staging allocation "
        "{:#x}..{:#x}",
        t.address, end, g.tensor, tile, t.allocation->address,
        std::uint64_t{t.allocation->address} + t.allocation->bytes)));
  }
  return {};
}

// Patches the first send word of the row, matched by kSendMask and kSendTag. It keeps the bits
// selected by 0x7FE00007 and places the word-aligned address shifted left by one, e.g. address
// 0x40 adds 0x80. A misaligned or too-high address, or a row with no send word, gives the same
// address error.
Result<void, CompileError> write_source_address(Row& sender, std::uint32_t address) {
  if (address > kSourceAddressLimit || address % 4 != 0) {
    return unexpected(CompileError::exchange(exchange::ExchangeError::address(address)));
  }
  for (std::uint32_t& w : sender) {
    if ((w & exchange::kSendMask) == exchange::kSendTag) {
      w = (w & 0x7FE00007) + ((address & 0xFFFFC) * 2);
      return {};
    }
  }
  return unexpected(CompileError::exchange(exchange::ExchangeError::address(address)));
}

// ------------------------------------------------------------------ one phase

Result<LoweredExchangePhase, CompileError> lower_phase(const ExchangePhase& phase, std::uint64_t p,
                                                       const exchange::Topology& topology,
                                                       const AllocationIndex& index,
                                                       const StagingLifetimes& lifetimes) {
  // Validation runs first, so grouping and addressing only ever see accepted transfers.
  IPU_TRY_VOID(validate_transfers(phase.transfers));

  // validate_transfers already rejects a repeated (tensor, destination), so each key has one
  // address.
  absl::flat_hash_map<TensorTile, std::uint32_t> explicit_staging;
  for (const ExchangeTransfer& t : phase.transfers) {
    if (t.staging) explicit_staging.emplace(TensorTile{t.tensor, t.destination}, *t.staging);
  }

  const std::vector<PendingGroup> groups = group_transfers(phase.transfers);
  const auto neighbours = conflict_graph(groups);
  auto classes = IPU_TRY(colour_groups(groups, neighbours));
  classes = IPU_TRY(order_classes(std::move(classes), groups, lifetimes, index, p));

  // h is the largest event cycle count of any row lowered so far; words sums each group's word
  // count once, whatever the number of receivers.
  std::uint32_t h = 0;
  std::uint64_t words = 0;
  // Ordered map, so tile programs come out in ascending tile order.
  std::map<std::uint16_t, PlanProgramBuilder> builders;
  std::vector<LoweredExchangeGroup> lowered;
  lowered.reserve(groups.size());
  std::vector<std::uint32_t> receive_addresses;

  for (const auto& cls : classes) {
    // The first class starts at cycle 0; each later class starts one past the horizon reached
    // before it, e.g. after h 40 the next class starts at 41.
    const std::uint32_t offset = h == 0 ? 0 : h + 1;
    for (const std::uint32_t gi : cls) {
      const PendingGroup& g = groups[gi];
      LoweredExchangeGroup out;
      out.destinations.reserve(g.receivers.size());
      for (const Receiver& r : g.receivers) out.destinations.push_back(r.tile);
      // Only whole, non-empty words can be encoded.
      if (g.bytes == 0 || g.bytes % 4 != 0) {
        return unexpected(graph(fmt::format("tensor {} exchange size is not whole words", g.tensor)));
      }
      const std::uint32_t count = g.bytes / 4;
      const std::uint32_t source = IPU_TRY(source_address(g, lifetimes, explicit_staging, index, p));

      std::vector<ReceiveTarget> targets;
      targets.reserve(g.receivers.size());
      for (const Receiver& r : g.receivers) targets.push_back(IPU_TRY(receive_target(g, r, index, p)));

      // Only a single-receiver group in the first class uses the point-to-point rows; every other
      // group uses multicast rows shifted to the class offset.
      if (offset == 0 && out.destinations.size() == 1) {
        const auto rows = IPU_TRY(exchange::point_to_point(topology, g.source, out.destinations[0], count));
        out.sender_row = rows.sender;
        out.receiver_rows.push_back(IPU_TRY(exchange::finalize_point_receiver(rows.receiver, topology[g.source])));
      } else {
        auto rows = IPU_TRY(exchange::multicast(topology, g.source, out.destinations, count, 0));
        out.sender_row = rows.sender;
        out.receiver_rows = std::move(rows.receivers);
        IPU_TRY_VOID(exchange::offset_plan(out.sender_row, offset));
        for (Row& row : out.receiver_rows) IPU_TRY_VOID(exchange::offset_plan(row, offset));
      }

      // The source address is written after the offset is applied.
      IPU_TRY_VOID(write_source_address(out.sender_row, source));
      // receiver_rows[i] is paired with destinations[i] and targets[i] by position.
      for (std::size_t i = 0; i < out.receiver_rows.size(); ++i) {
        IPU_TRY_VOID(exchange::patch_receiver_address(out.receiver_rows[i], targets[i].address));
        IPU_TRY_VOID(check_receive_region(g, out.destinations[i], targets[i]));
      }

      IPU_DEBUG(kTarget, "lowered multicast rows", {"source", g.source}, {"destinations", tiles_text(out.destinations)},
                {"destination_addresses",
                 [&] {
                   std::vector<std::uint32_t> a;
                   for (const ReceiveTarget& t : targets) a.push_back(t.address);
                   return fmt::format("[{:#x}]", fmt::join(a, ", "));
                 }()},
                {"sender", fmt::format("[{:#x}]", fmt::join(out.sender_row, ", "))},
                {"receivers", rows_text(out.receiver_rows)});

      // Rows are appended to each tile's builder in class order, then group order within a class.
      IPU_TRY_VOID(builders[g.source].append_scheduled_row(out.sender_row));
      for (std::size_t i = 0; i < out.receiver_rows.size(); ++i) {
        IPU_TRY_VOID(builders[out.destinations[i]].append_scheduled_row(out.receiver_rows[i]));
      }

      h = std::max(h, IPU_TRY(exchange::plan_event_cycles(out.sender_row)));
      for (const Row& row : out.receiver_rows) h = std::max(h, IPU_TRY(exchange::plan_event_cycles(row)));
      words += count;

      out.tensor = g.tensor;
      out.bytes = g.bytes;
      out.source = g.source;
      lowered.push_back(std::move(out));
    }
  }

  std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
  for (auto& [tile, builder] : builders) {
    // Every tile program is finished at the common horizon h; emplace_hint at the end fits the
    // ascending iteration of builders.
    programs.emplace_hint(programs.end(), tile, IPU_TRY(std::move(builder).finish(h)));
  }
  IPU_DEBUG(kTarget, "composed exchange programs", {"horizon", h}, {"tile_rows", programs_text(programs)});

  LoweredExchangePhase entry;
  entry.phase = p;
  // A phase with no groups returns only its phase number, with no epochs; otherwise all groups
  // form one epoch and one launch.
  if (!lowered.empty()) {
    entry.horizon = h;
    entry.words = words;
    entry.launches = 1;
    LoweredExchangeEpoch epoch;
    epoch.groups = std::move(lowered);
    epoch.programs = std::move(programs);
    epoch.horizon = h;
    epoch.words = words;
    epoch.launches = 1;
    entry.epochs.push_back(std::move(epoch));
  }
  return entry;
}

}  // namespace

// Rejects self-transfers, empty transfers, unaligned or overflowing explicit staging, two
// transfers to one (tensor, destination), and overlapping explicit staging regions on one tile.
Result<void, CompileError> validate_transfers(std::span<const ExchangeTransfer> transfers) {
  struct Region {
    std::uint16_t tile;
    std::uint64_t start;
    std::uint64_t end;
    bool operator<(const Region& o) const { return std::tie(tile, start, end) < std::tie(o.tile, o.start, o.end); }
  };
  std::vector<Region> regions;
  absl::flat_hash_set<TensorTile> targets;
  for (const ExchangeTransfer& t : transfers) {
    if (t.source == t.destination || t.bytes == 0) return unexpected(graph("invalid exchange transfer"));
    if (t.staging) {
      if (*t.staging % 4 != 0) return unexpected(graph("exchange staging address is not word aligned"));
      const std::uint64_t end = std::uint64_t{*t.staging} + t.bytes;
      if (end > 0xFFFFFFFFull) return unexpected(memory("exchange staging address overflow"));
      regions.push_back({t.destination, *t.staging, end});
    }
    if (!targets.insert(TensorTile{t.tensor, t.destination}).second) {
      return unexpected(graph("multiple sends target one tensor region in an epoch"));
    }
  }
  // Sorting by tile and start puts any overlap next to each other: [0x100, 0x140) and [0x13C,
  // 0x180) on one tile clash, but [0x100, 0x140) and [0x140, 0x180) do not.
  std::sort(regions.begin(), regions.end());
  for (std::size_t i = 1; i < regions.size(); ++i) {
    if (regions[i - 1].tile == regions[i].tile && regions[i - 1].end > regions[i].start) {
      return unexpected(memory("direct exchange staging regions overlap on one tile"));
    }
  }
  return {};
}

namespace detail {

struct ExchangePhaseLowering::State {
  const ScheduleParts schedule;
  // Held by reference: the topology and the index must outlive the lowering.
  const exchange::Topology& topology;
  const AllocationIndex& index;
  StagingLifetimes lifetimes;
  std::uint64_t next = 0;  // the first phase the lifetimes have not reached
  // Phases lowered so far, and the sum of their launches, for the log in finish().
  std::uint64_t lowered = 0;
  std::uint64_t launches = 0;

  // Moves the lifetimes through every phase below `end`.
  Result<void, CompileError> advance_to(std::uint64_t end) {
    // Each phase is advanced exactly once and in order, as StagingLifetimes::advance requires.
    for (; next < end; ++next) IPU_TRY_VOID(lifetimes.advance(next));
    return {};
  }
};

ExchangePhaseLowering::ExchangePhaseLowering(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExchangePhaseLowering::ExchangePhaseLowering(ExchangePhaseLowering&&) noexcept = default;
ExchangePhaseLowering& ExchangePhaseLowering::operator=(ExchangePhaseLowering&&) noexcept = default;
ExchangePhaseLowering::~ExchangePhaseLowering() = default;

Result<ExchangePhaseLowering, CompileError> ExchangePhaseLowering::start(const ScheduleParts& schedule,
                                                                         const exchange::Topology& topology,
                                                                         const AllocationIndex& index) {
  // Every scheduled tile needs a topology entry.
  if (topology.size() < schedule.tiles) return unexpected(graph("exchange topology has too few tiles"));
  const std::uint64_t phases = schedule.phases.size();
  return ExchangePhaseLowering(std::unique_ptr<State>(
      new State{schedule, topology, index, StagingLifetimes(schedule.allocations, phases), 0, 0, 0}));
}

// Brings the lifetimes through phase p, so live() reflects phase p. Phases must be asked in
// ascending order, since the lifetimes never move back. Phase p must have an exchange;
// lower_exchanges_with_index checks this.
Result<LoweredExchangePhase, CompileError> ExchangePhaseLowering::lower(std::uint64_t p) {
  State& s = *state_;
  IPU_TRY_VOID(s.advance_to(p + 1));
  LoweredExchangePhase entry =
      IPU_TRY(lower_phase(*s.schedule.phases[p].exchange(), p, s.topology, s.index, s.lifetimes));
  ++s.lowered;
  s.launches += entry.launches;
  return entry;
}

// Advancing through the remaining phases still reports a lifetime underflow in phases after the
// last one lowered.
Result<void, CompileError> ExchangePhaseLowering::finish() {
  State& s = *state_;
  IPU_TRY_VOID(s.advance_to(s.schedule.phases.size()));
  IPU_INFO(kTarget, "lowered exchange schedule", {"phases", s.lowered},
           {"launches", static_cast<std::uint32_t>(s.launches)});
  return {};
}

}  // namespace detail

// Runs start, then lower for each phase that has an exchange in phase order, then finish; the
// result holds one entry per such phase.
Result<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(const Schedule& schedule,
                                                                                    const exchange::Topology& topology,
                                                                                    const AllocationIndex& index) {
  const ScheduleParts parts = schedule.parts();
  auto lowering = IPU_TRY(detail::ExchangePhaseLowering::start(parts, topology, index));
  std::vector<LoweredExchangePhase> out;
  for (std::uint64_t p = 0; p < parts.phases.size(); ++p) {
    if (parts.phases[p].exchange() != nullptr) out.push_back(IPU_TRY(lowering.lower(p)));
  }
  IPU_TRY_VOID(lowering.finish());
  return out;
}

}  // namespace ipu::compiler
