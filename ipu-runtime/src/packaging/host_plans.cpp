// Host phase programs, per-tile host plans, the emitter's host phase runs
// and the writer of the plans.
#include "ipu/runtime/packaging/host_plans.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/host_programs.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime {
namespace {

using namespace host_plans;
using placement::round_up;

// A block of words is addressed in bytes by a 32-bit address.
constexpr std::uint64_t kMaxBlockWords = 0x3FFFFFFF;
// Run tables: 12 bytes per phase must fit 32 bits.
constexpr std::uint64_t kMaxRunPhases = 357'913'941;
// Run-table word 1 packs the descriptor count in bits 24-31, the packet
// window flag in bit 23 and the staged word count below.
constexpr std::uint32_t kMaxRunDescriptorWords = 0xFF;
// Fills bits 0–22 of run-table word 1.
constexpr std::uint32_t kMaxStagedWords = 0x7FFFFF;
// Bit 23 of word 1. For example, 5 descriptor words, 4 staged words and the target window give (5
// << 24) | 0x800000 | 4 = 0x05800004.
constexpr std::uint32_t kTargetWindowFlag = 0x800000;

// Every layout error in this file is a plain message error with the given text.
DynError message(const char* text) { return DynError::message(text); }

// The owner of a transfer that another tile requests.
bool owner_not_requester(std::uint16_t tile, std::uint32_t c) { return tile == c && (c & ~kRequesterMask) != 0; }

// Places a block of `words` words at the next `alignment` boundary of the
// cursor and advances it.
Result<std::uint32_t, DynError> place_block(std::uint32_t& cursor, std::uint64_t words, std::uint32_t alignment,
                                            const char* address_overflow) {
  // Rounds the cursor up to alignment, reserves 4 × words bytes and moves the cursor to the
  // block's end. Cursor 0x1004, alignment 8 and 3 words place the block at 0x1008 and leave the
  // cursor at 0x1014. Callers bound words so that 4 × words fits 32 bits.
  const std::optional<std::uint32_t> at = round_up(cursor, alignment);
  std::uint32_t end = 0;
  if (!at || !checked_add(*at, static_cast<std::uint32_t>(4 * words), end)) {
    return unexpected(message(address_overflow));
  }
  cursor = end;
  return *at;
}

// The first active phase at or after `phase`.
std::vector<ActiveHostPhase>::const_iterator first_active_from(const TileHostPlans& plans, std::uint32_t phase) {
  // Requires plans.active sorted by phase. It is, because active_on lists phases in ascending
  // order and the plans are built in that order.
  return std::lower_bound(plans.active.begin(), plans.active.end(), phase,
                          [](const ActiveHostPhase& a, std::uint32_t p) { return a.phase < p; });
}

// Returns null when the tile is idle in that phase.
const ActiveHostPhase* find_active(const TileHostPlans& plans, std::uint32_t phase) {
  const auto it = first_active_from(plans, phase);
  return it != plans.active.end() && it->phase == phase ? &*it : nullptr;
}

// The plans must stand for every phase of the layout, and list exactly the
// phases the tile takes part in.
Result<void, DynError> check_coverage(const TileHostPlans& plans, const HostPhases& phases) {
  // Walks the expected and planned phase lists side by side; at the first mismatch, the smaller
  // phase shows which side is missing it. Expected {2, 5} with planned {2, 7} reports phase 5 as
  // unplanned. Expected {2, 5} with planned {2, 4} reports phase 4 as a phase the tile has no part
  // in.
  if (plans.phase_count != phases.size()) {
    return unexpected(DynError::format("host plans of physical tile {} cover {} host phases, the layout has {}",
                                       plans.physical_tile, plans.phase_count, phases.size()));
  }
  const std::span<const std::uint32_t> expected = phases.active_on(plans.physical_tile);
  for (std::size_t i = 0; i < std::max(expected.size(), plans.active.size()); ++i) {
    const bool have_expected = i < expected.size();
    const bool have_planned = i < plans.active.size();
    if (have_expected && have_planned && expected[i] == plans.active[i].phase) continue;
    if (have_expected && (!have_planned || expected[i] < plans.active[i].phase)) {
      return unexpected(DynError::format("host phase {} of physical tile {} has no host plan", expected[i],
                                         plans.physical_tile));
    }
    return unexpected(DynError::format("host plan of physical tile {} names host phase {}, which the tile takes no part in",
                                       plans.physical_tile, plans.active[i].phase));
  }
  return {};
}

// --- building -------------------------------------------------------------

// Each distinct word list of one tile placed once.
class DistinctBlocks {
 public:
  // Looks up a block by its exact word content, so equal programs or descriptor lists on one tile
  // share one address.
  const std::uint32_t* find(const std::vector<std::uint32_t>& words) const {
    const auto it = placed_.find(words);
    return it == placed_.end() ? nullptr : &it->second;
  }
  // emplace keeps the first address if the same words are ever added twice.
  void add(const std::vector<std::uint32_t>& words, std::uint32_t address) { placed_.emplace(words, address); }

 private:
  // Keyed by the whole word vector, so a lookup compares contents, not addresses.
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_;
};

// Places one active phase's program and descriptor words.
Result<ActiveHostPhase, DynError> place_active_phase(std::uint16_t tile, std::uint32_t phase,
                                                     const HostTransfer& transfer, std::uint32_t& cursor,
                                                     DistinctBlocks& programs, DistinctBlocks& descriptors,
                                                     TileHostPlans& plans) {
  // Places the phase's program, 8-byte aligned and recorded in program_ranges, and its descriptor
  // words, 4-byte aligned and recorded in data_ranges. Each block is reused if identical words
  // were already placed on this tile. The packet copy then records where the descriptors are, how
  // many words they have and which packet window they go to.
  HostPhaseInstructions instructions = IPU_TRY(host_phase_instructions(tile, transfer));
  if (!instructions.descriptors) return unexpected(message("active host phase has no packet"));
  ActiveHostPhase active;
  active.phase = phase;
  if (const std::uint32_t* at = programs.find(instructions.words)) {
    active.program_address = *at;
  } else {
    // Larger programs could not be addressed in bytes by a 32-bit address.
    if (instructions.words.size() > kMaxBlockWords) {
      return unexpected(DynError(ConversionError{}));
    }
    active.program_address =
        IPU_TRY(place_block(cursor, instructions.words.size(), 8, "static host plan address overflow"));
    plans.program_ranges.emplace_back(active.program_address, cursor);
    programs.add(instructions.words, active.program_address);
  }
  const std::vector<std::uint32_t>& words = *instructions.descriptors;
  const std::uint32_t count = IPU_TRY(checked_cast<std::uint32_t>(words.size()));
  std::uint32_t descriptor_address = 0;
  if (const std::uint32_t* at = descriptors.find(words)) {
    descriptor_address = *at;
  } else {
    if (count > kMaxBlockWords) return unexpected(message("host packet size overflow"));
    descriptor_address = IPU_TRY(place_block(cursor, count, 4, "static host packet address overflow"));
    plans.data_ranges.emplace_back(descriptor_address, cursor);
    descriptors.add(words, descriptor_address);
  }
  // Only an owner that is not also the requester copies into the target packet; every other active
  // tile uses the request packet.
  const std::uint32_t window = owner_not_requester(tile, transfer.tile) ? kTargetPacket : kRequestPacket;
  active.packet_copy = {1, descriptor_address, window, count};
  return active;
}

// Gives every run (consecutive active phases of one segment with one
// program) a table of 12 bytes per phase.
Result<void, DynError> place_run_tables(const HostPhases& phases, std::uint32_t& cursor, TileHostPlans& plans) {
  // Within each segment, a run is a stretch of active phases with consecutive numbers and the same
  // program address; a run never crosses a segment boundary. Only the first phase of a run gets a
  // table, sized for the whole run. Active phases {3, 4, 5, 8} sharing one program in segment [0,
  // 10) make runs {3, 4, 5} and {8}, with tables of 3 entries and 1 entry.
  for (const HostSegment segment : {HostSegment::Resident, HostSegment::Input, HostSegment::Output}) {
    const auto [first, last] = phases.segment(segment);
    auto it = first_active_from(plans, first);
    const auto end = plans.active.end();
    while (it != end && it->phase < last) {
      auto run_end = it + 1;
      while (run_end != end && run_end->phase < last && run_end->phase == (run_end - 1)->phase + 1 &&
             run_end->program_address == it->program_address) {
        ++run_end;
      }
      const auto length = static_cast<std::uint64_t>(run_end - it);
      if (length > kMaxRunPhases) return unexpected(message("static host run descriptor size overflow"));
      const std::uint32_t table =
          IPU_TRY(place_block(cursor, length * kRunEntryBytes / 4, 4, "static host run descriptor address overflow"));
      plans.data_ranges.emplace_back(table, cursor);
      plans.active[static_cast<std::size_t>(it - plans.active.begin())].run_table = table;
      it = run_end;
    }
  }
  return {};
}

// --- writing --------------------------------------------------------------

Result<void, DynError> write_words(std::span<RegionBuffer> regions, std::uint32_t address,
                                   std::span<const std::uint32_t> words) {
  // Serialises the words little-endian and writes them at the address into whichever region
  // buffers cover it.
  return write_sparse_region_bytes(regions, address, little_endian_bytes(words));
}

// One run-table entry for an active phase.
Result<std::array<std::uint32_t, 3>, DynError> run_entry(std::uint16_t tile, const HostTransfer& transfer,
                                                         const HostPacketCopy& copy) {
  // Builds one run-table entry of three words: the staged source address, the packed counts word
  // and the descriptor address.
  if (copy.present == 0) return unexpected(message("active host run has no packet copy"));
  if (copy.window != kRequestPacket && copy.window != kTargetPacket) {
    return unexpected(message("host packet destination is not encodable"));
  }
  // The staged source and word count apply only on the tile that owns a staged transfer; elsewhere
  // both are 0. The word count is length / 4, which is exact because staged transfers are
  // word-aligned.
  const std::uint32_t staged_from = tile == transfer.tile && transfer.staged_from ? *transfer.staged_from : 0;
  const std::uint32_t staged_words = staged_from != 0 ? transfer.length / 4 : 0;
  if (copy.word_count > kMaxRunDescriptorWords || staged_words > kMaxStagedWords) {
    return unexpected(message("host descriptor copy count exceeds packed field"));
  }
  const std::uint32_t counts =
      (copy.window == kTargetPacket ? kTargetWindowFlag : 0) | copy.word_count << 24 | staged_words;
  return std::array<std::uint32_t, 3>{staged_from, counts, copy.descriptor_address};
}

}  // namespace

// A tile takes part in a transfer if it owns it, or if it is the requester found by masking the
// owner with kRequesterMask. An owner number of kHostPacketTiles or more takes part nowhere.
bool takes_part(std::uint16_t tile, const HostTransfer& transfer) noexcept {
  const std::uint32_t c = transfer.tile;
  return c < kHostPacketTiles && (c == tile || (c & kRequesterMask) == tile);
}

// Assembles the owner's target program for the transfer's direction, then picks this tile's role.
// An owner that is its own requester gets a combined program, with descriptors {1, 0} followed by
// the target's descriptors. The requester alone gets a request program, with its tile mask as
// descriptors. The owner alone gets the target program and descriptors. Any other tile gets the
// idle program and no descriptors.
Result<HostPhaseInstructions, DynError> host_phase_instructions(std::uint16_t tile, const HostTransfer& transfer) {
  const std::uint32_t c = transfer.tile;
  exchange::TileToHostProgram target =
      transfer.direction == HostTransferDirection::ToHost
          ? IPU_TRY(exchange::assemble_tile_to_host_target_program(c, transfer.address, transfer.host_offset,
                                                                   transfer.length, kTargetPacket, kCompletionWindow))
          : IPU_TRY(exchange::assemble_host_to_tile_target_program(c, transfer.address, transfer.host_offset,
                                                                   transfer.length, kTargetPacket));
  if (c >= kHostPacketTiles) return unexpected(exchange::ExchangeError::host_packet());
  const std::uint32_t requester = c & kRequesterMask;
  HostPhaseInstructions out;
  if (tile == c && requester == c) {
    // The owner requests its own transfer.
    out.words = IPU_TRY(exchange::wrap_combined_host_operation(tile, target.program, kRequestPacket));
    std::vector<std::uint32_t> descriptors = {1, 0};
    descriptors.insert(descriptors.end(), target.descriptors.begin(), target.descriptors.end());
    out.descriptors = std::move(descriptors);
  } else if (tile == requester) {
    const exchange::HostXreqProgram request = IPU_TRY(exchange::assemble_host_xreq_program(c, kRequestPacket));
    out.words = IPU_TRY(exchange::wrap_host_xreq_operation(tile, request.program));
    out.descriptors = std::vector<std::uint32_t>(request.tile_mask.begin(), request.tile_mask.end());
  } else if (tile == c) {
    out.words = IPU_TRY(exchange::wrap_host_target_operation(tile, target.program));
    out.descriptors = std::move(target.descriptors);
  } else {
    out.words.assign(std::begin(kIdleProgram), std::end(kIdleProgram));
  }
  return out;
}

// Phase numbers are positions in the concatenation of resident, input and output transfers. With 2
// resident, 3 input and 1 output transfer, the segments are [0, 2), [2, 5) and [5, 6).
Result<HostPhases, DynError> HostPhases::index(const StaticHostLayout& layout) {
  HostPhases out;
  const std::size_t total =
      layout.resident_transfers.size() + layout.input_transfers.size() + layout.output_transfers.size();
  IPU_TRY(checked_cast<std::uint32_t>(total));
  out.transfers_.reserve(total);
  for (const auto* list : {&layout.resident_transfers, &layout.input_transfers, &layout.output_transfers}) {
    out.transfers_.insert(out.transfers_.end(), list->begin(), list->end());
  }
  out.resident_end_ = static_cast<std::uint32_t>(layout.resident_transfers.size());
  out.input_end_ = out.resident_end_ + static_cast<std::uint32_t>(layout.input_transfers.size());

  // Counting sort of (tile, phase) pairs: each transfer is active on its
  // owner and, when that is another tile, on its requester.
  out.offsets_.assign(kHostPacketTiles + 1, 0);
  // Visits every (tile, phase) pair in ascending phase order: the owner, then the requester when
  // it differs. Transfers whose owner is out of range are skipped.
  auto for_each_pair = [&](auto&& visit) {
    for (std::uint32_t p = 0; p < out.transfers_.size(); ++p) {
      const std::uint32_t c = out.transfers_[p].tile;
      if (c >= kHostPacketTiles) continue;
      visit(c, p);
      if ((c & kRequesterMask) != c) visit(c & kRequesterMask, p);
    }
  };
  // offsets_[t + 1] first counts the pairs for tile t. The prefix sum then turns offsets_ into
  // start positions, so tile t's phases occupy active_[offsets_[t], offsets_[t + 1]).
  for_each_pair([&](std::uint32_t tile, std::uint32_t) { ++out.offsets_[tile + 1]; });
  for (std::size_t t = 1; t < out.offsets_.size(); ++t) out.offsets_[t] += out.offsets_[t - 1];
  out.active_.resize(out.offsets_.back());
  // fill holds one write cursor per tile, starting at that tile's offset. Because phases are
  // visited in ascending order, each tile's list comes out sorted.
  std::vector<std::uint32_t> fill(out.offsets_.begin(), out.offsets_.end() - 1);
  for_each_pair([&](std::uint32_t tile, std::uint32_t phase) { out.active_[fill[tile]++] = phase; });
  return out;
}

// Returns the half-open phase range [first, last) of a segment.
std::pair<std::uint32_t, std::uint32_t> HostPhases::segment(HostSegment segment) const noexcept {
  switch (segment) {
    case HostSegment::Resident: return {0, resident_end_};
    case HostSegment::Input: return {resident_end_, input_end_};
    case HostSegment::Output: break;
  }
  return {input_end_, size()};
}

// Returns an empty span for an out-of-range tile, or when index() has not filled the offsets.
std::span<const std::uint32_t> HostPhases::active_on(std::uint16_t physical_tile) const noexcept {
  if (physical_tile >= kHostPacketTiles || offsets_.empty()) return {};
  return std::span<const std::uint32_t>(active_).subspan(offsets_[physical_tile],
                                                         offsets_[physical_tile + 1] - offsets_[physical_tile]);
}

// Phases in which the tile is idle fall back to the idle program.
std::uint32_t TileHostPlans::program_address(std::uint32_t phase) const noexcept {
  const ActiveHostPhase* a = find_active(*this, phase);
  return a ? a->program_address : idle_program;
}

HostPacketCopy TileHostPlans::packet_copy(std::uint32_t phase) const noexcept {
  const ActiveHostPhase* a = find_active(*this, phase);
  return a ? a->packet_copy : HostPacketCopy{};
}

std::optional<std::uint32_t> TileHostPlans::run_table(std::uint32_t phase) const noexcept {
  const ActiveHostPhase* a = find_active(*this, phase);
  return a ? a->run_table : std::nullopt;
}

// Lays out one tile's host plans from exchange_plan_end rounded up to kPlanAlignment: the idle
// program, then each active phase's program and descriptors, then the run tables. end is where the
// last block stops. With no host phases the cursor stays at the unrounded plan end, and start and
// idle_program still hold the rounded address.
Result<TileHostPlans, DynError> build_tile_host_plans(std::uint16_t logical_tile, const exchange::Topology& topology,
                                                      std::uint32_t exchange_plan_end, const HostPhases& phases) {
  TileHostPlans plans;
  plans.physical_tile = IPU_TRY(topology.physical(logical_tile));
  plans.phase_count = phases.size();
  const std::optional<std::uint32_t> start = round_up(exchange_plan_end, kPlanAlignment);
  std::uint32_t idle_end = 0;
  // The idle program's end is checked for overflow even when no phase will use it.
  if (!start || !checked_add(*start, static_cast<std::uint32_t>(sizeof kIdleProgram), idle_end)) {
    return unexpected(message("static host plan address overflow"));
  }
  plans.start = *start;
  plans.idle_program = *start;
  // Without any host phase there is no idle program to place either.
  std::uint32_t cursor = exchange_plan_end;
  if (phases.size() > 0) {
    plans.program_ranges.emplace_back(*start, idle_end);
    cursor = idle_end;
  }

  const std::span<const std::uint32_t> active = phases.active_on(plans.physical_tile);
  plans.active.reserve(active.size());
  DistinctBlocks programs, descriptors;
  for (const std::uint32_t phase : active) {
    plans.active.push_back(IPU_TRY(place_active_phase(plans.physical_tile, phase, phases.transfers()[phase], cursor,
                                                      programs, descriptors, plans)));
  }
  IPU_TRY_VOID(place_run_tables(phases, cursor, plans));
  plans.end = cursor;
  return plans;
}

// Compresses one segment into call records. Each stretch of idle phases becomes one idle record
// whose count is the stretch length, and each active phase with a table starts an active record.
// For segment [0, 8) with a run {2, 3, 4} and a lone phase 6, the records are: idle ×2, active ×3,
// idle ×1, active ×1, idle ×1.
Result<std::vector<HostPhaseCall>, DynError> host_phase_calls(const TileHostPlans& plans, const HostPhases& phases,
                                                              HostSegment segment) {
  IPU_TRY_VOID(check_coverage(plans, phases));
  const auto [first, last] = phases.segment(segment);
  std::vector<HostPhaseCall> calls;
  std::uint32_t next = first;  // first phase not yet in a record
  for (auto it = first_active_from(plans, first); it != plans.active.end() && it->phase < last; ++it) {
    if (it->phase > next) calls.push_back({std::nullopt, plans.idle_program, false, it->phase - next});
    // A phase without a table of its own continues the host run before it.
    const bool continues = !it->run_table && it->phase == next && !calls.empty() && calls.back().active &&
                           calls.back().argument == it->program_address;
    if (continues) {
      ++calls.back().count;
    } else {
      calls.push_back({it->run_table, it->program_address, true, 1});
    }
    next = it->phase + 1;
  }
  if (next < last) calls.push_back({std::nullopt, plans.idle_program, false, last - next});
  return calls;
}

// Resident phases form the prologue, input phases the per-invocation list and output phases the
// epilogue. Coverage is checked once for each list.
Result<HostPhaseLists, DynError> host_phase_lists(const TileHostPlans& plans, const HostPhases& phases) {
  HostPhaseLists lists;
  lists.prologue = IPU_TRY(host_phase_calls(plans, phases, HostSegment::Resident));
  lists.per_invocation = IPU_TRY(host_phase_calls(plans, phases, HostSegment::Input));
  lists.epilogue = IPU_TRY(host_phase_calls(plans, phases, HostSegment::Output));
  return lists;
}

// Rebuilds each active phase's instructions and writes them at the addresses build_tile_host_plans
// chose. A phase whose descriptor count no longer matches the layout fails. Phases that share a
// program write the same words to the same address.
Result<void, DynError> write_static_host_plans(const TileHostPlans& plans, const HostPhases& phases,
                                               std::span<RegionBuffer> regions) {
  IPU_TRY_VOID(check_coverage(plans, phases));
  const std::uint16_t tile = plans.physical_tile;
  const std::span<const HostTransfer> transfers = phases.transfers();
  // Every idle phase runs the one idle program.
  if (plans.active.size() < plans.phase_count) IPU_TRY_VOID(write_words(regions, plans.idle_program, kIdleProgram));

  for (const ActiveHostPhase& a : plans.active) {
    const HostPhaseInstructions instructions = IPU_TRY(host_phase_instructions(tile, transfers[a.phase]));
    IPU_TRY_VOID(write_words(regions, a.program_address, instructions.words));
    if (!instructions.descriptors) continue;
    if (a.packet_copy.present == 0) return unexpected(message("active host phase has no packet copy"));
    const std::uint32_t count = IPU_TRY(checked_cast<std::uint32_t>(instructions.descriptors->size()));
    if (count != a.packet_copy.word_count) return unexpected(message("host packet copy size changed after layout"));
    IPU_TRY_VOID(write_words(regions, a.packet_copy.descriptor_address, *instructions.descriptors));
  }

  // A run's table: one entry for its first phase and for each following
  // active phase without a table of its own.
  std::vector<std::uint32_t> table;
  // Groups a phase with a table together with the following consecutive phases that have none, the
  // same grouping place_run_tables used. Each table is written as three words per phase at its
  // recorded address.
  for (auto it = plans.active.begin(); it != plans.active.end(); ++it) {
    if (!it->run_table) continue;
    table.clear();
    auto entry = it;
    do {
      const std::array<std::uint32_t, 3> words = IPU_TRY(run_entry(tile, transfers[entry->phase], entry->packet_copy));
      table.insert(table.end(), words.begin(), words.end());
      ++entry;
    } while (entry != plans.active.end() && !entry->run_table && entry->phase == (entry - 1)->phase + 1);
    IPU_TRY_VOID(write_words(regions, *it->run_table, table));
  }
  return {};
}

}  // namespace ipu::runtime
