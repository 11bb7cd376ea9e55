/*
 * Builds the ProfileStep records that describe each sample of a tile's profile: sync, exchange,
 * compute, idle, region and whole-graph records. It also builds the schedule indexes they read.
 * PhaseTileIndex keeps, for each phase, transfer positions sorted by source and by destination, or
 * command positions sorted by tile, so per-tile lookups are binary searches. ProfileScheduleIndex
 * adds one shared idle record for each compute phase that has commands. ProfileFlags marks which
 * lowered steps take a sync or a step sample; the append functions push one record for each flag
 * they set.
 */
#include "ipu/runtime/profile/step_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ipu/runtime/static_codegen/tile_code.hpp"
#include "ipu/support/invariant.hpp"

namespace ipu::runtime {

using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::ExchangeStep;
using compiler::KernelCommand;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::Phase;
using package::ProfileMetadata;
using package::ProfileStep;

namespace {

// numbers holds record, phase and epoch, in that order; some callers overwrite the record number
// afterwards.
ProfileStep make_step(std::string name, std::string detail, std::vector<ProfileMetadata> metadata,
                      std::uint64_t record, std::uint64_t phase, std::uint64_t epoch, std::uint8_t kind) {
  ProfileStep s;
  s.name = std::move(name);
  s.detail = std::move(detail);
  s.metadata = std::move(metadata);
  // The record keeps the low 32 bits of each count.
  s.numbers = {static_cast<std::uint32_t>(record), static_cast<std::uint32_t>(phase),
               static_cast<std::uint32_t>(epoch)};
  s.kind = kind;
  return s;
}

const std::string* label_of(const std::map<std::string, std::string>& metadata) {
  const auto it = metadata.find("label");
  // Points into the map, so it is valid only while the map lives; nullptr when there is no label.
  return it == metadata.end() ? nullptr : &it->second;
}

// Entries of the synchronisation record taken from its exchange record.
bool sync_key(std::string_view key) {
  // Only the next_layer entries are kept, whereas reduced_key keeps every next_ entry.
  return key == "active" || key == "next_kernel" || key == "next_role" || key.starts_with("next_layer");
}

// Entries an exchange record keeps at phase granularity.
bool reduced_key(std::string_view key) {
  return key == "active" || key == "send_count" || key == "send_bytes" || key == "receive_count" ||
         key == "receive_bytes" || key.starts_with("next_");
}

// Keeps the surviving entries in their original order; the reserve is their exact count.
std::vector<ProfileMetadata> filtered(const std::vector<ProfileMetadata>& metadata, bool (*keep)(std::string_view)) {
  std::vector<ProfileMetadata> out;
  out.reserve(static_cast<std::size_t>(
      std::count_if(metadata.begin(), metadata.end(), [&](const ProfileMetadata& m) { return keep(m.key); })));
  for (const ProfileMetadata& m : metadata) {
    if (keep(m.key)) out.push_back(m);
  }
  return out;
}

// The idle record shared by every tile without a command in a compute phase
// that has commands: named after the first command, with the metadata every
// command agrees on.
ProfileStep idle_record_of(const ComputePhase& compute) {
  // Requires at least one command; ProfileScheduleIndex calls it only for non-empty phases.
  const KernelCommand& c0 = compute.commands.front();
  std::vector<ProfileMetadata> metadata{
      profile_metadata("active", false),
      profile_metadata("scheduled_kernel", c0.key.kernel),
      profile_metadata("scheduled_role", c0.key.role),
      profile_metadata("scheduled_shape", ProfileShape{c0.key.shape}),
  };
  for (const auto& entry : c0.metadata) {
    const auto& key = entry.first;
    const auto& value = entry.second;
    if (key == "label") continue;
    // A key survives only if every command has it with the same value: layer=3 on all commands is
    // kept, while 3 and 4 drop it.
    const bool shared = std::all_of(compute.commands.begin(), compute.commands.end(), [&](const KernelCommand& c) {
      const auto it = c.metadata.find(key);
      return it != c.metadata.end() && it->second == value;
    });
    if (shared) metadata.push_back(ProfileMetadata{key, value});
  }
  // Record and phase are left at zero; idle_compute_profile_step fills them in for each use.
  return make_step(fmt::format("idle during {} ({})", c0.key.kernel, c0.key.role), {}, std::move(metadata), 0, 0, 0,
                   package::step_kind::kIdle);
}

std::uint32_t position(std::size_t i) {
  // Positions are stored as 32 bits, so a larger index aborts instead of truncating.
  if (i > UINT32_MAX) broken_invariant("internal error: a phase holds more than 2^32 transfers or commands");
  return static_cast<std::uint32_t>(i);
}

// Appends 0..n-1 stably sorted by key(i).
template <class Key>
void append_sorted_positions(std::vector<std::uint32_t>& out, std::size_t n, Key key) {
  const std::size_t first = out.size();
  // Stable: positions with equal keys stay in schedule order, so sources [5, 2, 5] give 1, 0, 2.
  for (std::size_t i = 0; i < n; ++i) out.push_back(position(i));
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
}

const ExchangeStep& exchange_step_at(const LoweredTileProgram& program, std::size_t step) {
  // Both the range and the step's kind are checked before the exchange step is returned.
  if (step >= program.steps.size()) {
    broken_invariant(fmt::format("internal error: lowered step {} is beyond tile {}'s {} steps", step, program.tile,
                                 program.steps.size()));
  }
  const auto* exchange = std::get_if<ExchangeStep>(&program.steps[step]);
  if (exchange == nullptr) broken_invariant("internal error: entered unreachable code: expected a lowered exchange step");
  return *exchange;
}

void check_flag(const char* kind, std::size_t step, std::size_t steps) {
  if (step >= steps) {
    broken_invariant(fmt::format("internal error: {} flag {} is beyond the tile's {} steps", kind, step, steps));
  }
}

}  // namespace

// A shape of {2, 3, 4} becomes "2x3x4".
std::string profile_value_text(ProfileShape shape) { return fmt::format("{}", fmt::join(shape.values, "x")); }

void ProfileFlags::set_sync(std::size_t step) {
  // Every flag access is bounds-checked against that flag vector's size.
  check_flag("sync", step, sync_.size());
  sync_[step] = true;
}

void ProfileFlags::set_step(std::size_t step) {
  check_flag("step", step, step_.size());
  step_[step] = true;
}

bool ProfileFlags::sync(std::size_t step) const {
  check_flag("sync", step, sync_.size());
  return sync_[step];
}

bool ProfileFlags::step(std::size_t step) const {
  check_flag("step", step, step_.size());
  return step_[step];
}

std::size_t ProfileFlags::samples() const noexcept {
  // The total of set flags of both kinds, which is one sample each.
  return static_cast<std::size_t>(std::count(sync_.begin(), sync_.end(), true) +
                                  std::count(step_.begin(), step_.end(), true));
}

// ---------------------------------------------------------------------------
// The schedule indexes

PhaseTileIndex::PhaseTileIndex(std::span<const Phase> phases) : phases_(phases), offsets_(phases.size()) {
  // The total reserves exactly: two orderings per exchange transfer, one entry per compute
  // command.
  std::size_t total = 0;
  for (const Phase& p : phases) {
    if (const ExchangePhase* e = p.exchange()) total += 2 * e->transfers.size();
    if (const ComputePhase* c = p.compute()) total += c->commands.size();
  }
  positions_.reserve(total);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    offsets_[p] = positions_.size();
    // An exchange phase stores its source-sorted block, then its destination-sorted block, both
    // starting at offsets_[p].
    if (const ExchangePhase* e = phases[p].exchange()) {
      const auto& t = e->transfers;
      append_sorted_positions(positions_, t.size(), [&](std::uint32_t i) { return t[i].source; });
      append_sorted_positions(positions_, t.size(), [&](std::uint32_t i) { return t[i].destination; });
    } else {
      // A phase that is not exchange is read as compute.
      const auto& commands = phases[p].compute()->commands;
      append_sorted_positions(positions_, commands.size(), [&](std::uint32_t i) { return commands[i].tile; });
    }
  }
}

ProfileScheduleIndex::ProfileScheduleIndex(std::span<const Phase> phases)
    : PhaseTileIndex(phases), idle_of_(phases.size(), 0) {
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const ComputePhase* c = phases[p].compute();
    if (c == nullptr || c->commands.empty()) continue;
    idle_.push_back(idle_record_of(*c));
    idle_of_[p] = position(idle_.size());
  }
}

const Phase& PhaseTileIndex::phase(std::uint64_t p) const {
  if (p >= phases_.size()) {
    broken_invariant(fmt::format("internal error: profile phase {} is outside the {}-phase schedule", p,
                                 phases_.size()));
  }
  return phases_[p];
}

std::span<const std::uint32_t> PhaseTileIndex::group(std::uint64_t p, std::uint16_t tile,
                                                           Grouping grouping) const {
  const Phase& ph = phase(p);
  // The phase's entries start at offsets_[p]; for a destination lookup the pointer is advanced
  // past the source block.
  const std::uint32_t* first = positions_.data() + offsets_[p];
  // The entries of one grouping are sorted by `key`; the tile's run is found
  // by two binary searches.
  const auto run = [&](std::size_t n, auto key) -> std::span<const std::uint32_t> {
    // lo is the first entry whose key is not below the tile; hi ends the run of keys equal to it.
    // Keys 1, 3, 3, 7 with tile 3 give entries 1 and 2.
    const std::uint32_t* lo = std::partition_point(first, first + n, [&](std::uint32_t i) { return key(i) < tile; });
    const std::uint32_t* hi = std::partition_point(lo, first + n, [&](std::uint32_t i) { return key(i) == tile; });
    return {lo, hi};
  };
  if (const ExchangePhase* e = ph.exchange()) {
    const auto& t = e->transfers;
    if (grouping == Grouping::Source) return run(t.size(), [&](std::uint32_t i) { return t[i].source; });
    if (grouping == Grouping::Destination) {
      first += t.size();
      return run(t.size(), [&](std::uint32_t i) { return t[i].destination; });
    }
    // A command grouping on an exchange phase, or a send or receive grouping on a compute phase,
    // yields an empty span.
    return {};
  }
  if (grouping != Grouping::Command) return {};
  const auto& commands = ph.compute()->commands;
  return run(commands.size(), [&](std::uint32_t i) { return commands[i].tile; });
}

std::span<const std::uint32_t> PhaseTileIndex::sends(std::uint64_t p, std::uint16_t tile) const {
  return group(p, tile, Grouping::Source);
}

std::span<const std::uint32_t> PhaseTileIndex::receives(std::uint64_t p, std::uint16_t tile) const {
  return group(p, tile, Grouping::Destination);
}

std::span<const std::uint32_t> PhaseTileIndex::commands_on(std::uint64_t p, std::uint16_t tile) const {
  return group(p, tile, Grouping::Command);
}

const ProfileStep* ProfileScheduleIndex::idle_template(std::uint64_t p) const {
  (void)phase(p);
  return idle_of_[p] == 0 ? nullptr : &idle_[idle_of_[p] - 1];
}

// ---------------------------------------------------------------------------
// Exchange records

ProfileStep exchange_profile_step(const ProfileScheduleIndex& index, std::uint16_t tile, std::uint64_t record,
                                  std::uint64_t phase, std::uint64_t epoch, bool active) {
  const Phase& ph = index.phase(phase);
  // The phase is read as an exchange phase.
  const ExchangePhase* exchange = ph.exchange();
  const auto sends = index.sends(phase, tile);
  const auto receives = index.receives(phase, tile);

  // When the next phase is compute with commands, the record names this tile's first command
  // there, or the phase's first command if the tile has none there.
  const KernelCommand* next = nullptr;
  if (phase + 1 < index.phases().size()) {
    if (const ComputePhase* c = index.phases()[phase + 1].compute(); c != nullptr && !c->commands.empty()) {
      const auto own = index.commands_on(phase + 1, tile);
      next = &c->commands[own.empty() ? 0 : own.front()];
    }
  }

  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  for (const std::uint32_t i : sends) send_bytes += exchange->transfers[i].bytes;
  for (const std::uint32_t i : receives) receive_bytes += exchange->transfers[i].bytes;

  std::vector<ProfileMetadata> metadata;
  metadata.reserve(5 + sends.size() + receives.size() + (next != nullptr ? 2 + next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", sends.size()));
  metadata.push_back(profile_metadata("receive_count", receives.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  // Transfers are numbered by their rank in the tile's sorted run, so send_0 is the send with the
  // lowest destination.
  for (std::size_t k = 0; k < sends.size(); ++k) {
    const compiler::ExchangeTransfer& t = exchange->transfers[sends[k]];
    metadata.push_back(ProfileMetadata{fmt::format("send_{}", k), fmt::format("tensor={},destination_tile={},bytes={}",
                                                                              t.tensor, t.destination, t.bytes)});
  }
  for (std::size_t k = 0; k < receives.size(); ++k) {
    const compiler::ExchangeTransfer& t = exchange->transfers[receives[k]];
    metadata.push_back(ProfileMetadata{fmt::format("receive_{}", k),
                                       fmt::format("tensor={},source_tile={},bytes={}", t.tensor, t.source, t.bytes)});
  }

  std::string name;
  if (next != nullptr) {
    name = fmt::format("exchange for {} ({})", next->key.kernel, next->key.role);
    metadata.push_back(profile_metadata("next_kernel", next->key.kernel));
    metadata.push_back(profile_metadata("next_role", next->key.role));
    for (const auto& [key, value] : next->metadata) {
      if (key != "label") metadata.push_back(ProfileMetadata{"next_" + key, value});
    }
  } else {
    name = fmt::format("exchange phase {}", phase);
  }
  return make_step(std::move(name), {}, std::move(metadata), record, phase, epoch, package::step_kind::kExchange);
}

void append_exchange_profile(const ProfileScheduleIndex& index, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, ProfileFlags& flags, std::size_t step, bool reduce) {
  const ExchangeStep& lowered = exchange_step_at(program, step);
  // The sync record takes number n and the exchange record n + 1, so the two stay in sample order.
  const std::uint64_t n = steps.size();
  ProfileStep exchange =
      exchange_profile_step(index, program.tile, n, lowered.phase, lowered.epoch, static_codegen::has_exchange_work(lowered));

  // The sync record takes its entries from the full exchange metadata, before any reduction.
  ProfileStep sync = make_step("sync before " + exchange.name, exchange.detail, filtered(exchange.metadata, sync_key),
                               n, lowered.phase, lowered.epoch, package::step_kind::kSync);
  steps.push_back(std::move(sync));
  // Sync flag, then step flag, on the same lowered step, matching the two records pushed.
  flags.set_sync(step);

  exchange.numbers[0] = static_cast<std::uint32_t>(n + 1);
  if (reduce) exchange.metadata = filtered(exchange.metadata, reduced_key);
  steps.push_back(std::move(exchange));
  flags.set_step(step);
}

void append_template_exchange_profile(const ProfileScheduleIndex& index, const LoweredTileProgram& program,
                                      std::vector<ProfileStep>& steps, ProfileFlags& flags, std::size_t step,
                                      bool reduce) {
  const ExchangeStep& lowered = exchange_step_at(program, step);
  // A single record covers both the sync and the exchange, so only the step flag is set.
  ProfileStep exchange = exchange_profile_step(index, program.tile, steps.size(), lowered.phase, lowered.epoch,
                                               static_codegen::has_exchange_work(lowered));
  if (reduce) exchange.metadata = filtered(exchange.metadata, reduced_key);
  exchange.metadata.reserve(exchange.metadata.size() + 1);
  exchange.metadata.push_back(profile_metadata("includes_sync", true));
  steps.push_back(std::move(exchange));
  flags.set_step(step);
}

// ---------------------------------------------------------------------------
// Compute, idle, region and whole-graph records

ProfileStep idle_compute_profile_step(const ProfileScheduleIndex& index, std::uint64_t record,
                                      std::uint64_t operation, std::uint64_t phase) {
  // Copies the phase's shared idle record and stamps it with this record and phase, with epoch 0.
  if (const ProfileStep* shared = index.idle_template(phase)) {
    ProfileStep s = *shared;
    s.numbers = {static_cast<std::uint32_t>(record), static_cast<std::uint32_t>(phase), 0};
    return s;
  }
  // Used when the phase has no shared template, i.e. it has no commands; the name uses the
  // operation number.
  return make_step(fmt::format("idle compute op {}", operation), {}, {profile_metadata("active", false)}, record,
                   phase, 0, package::step_kind::kIdle);
}

ProfileStep compute_profile_step(const LoweredComputeCommand& c, std::uint64_t record) {
  std::string name;
  // The name is the label if there is one, else "kernel (role)", else the bare kernel.
  if (const std::string* label = label_of(c.metadata)) {
    name = *label;
  } else if (!c.key.role.empty()) {
    name = fmt::format("{} ({})", c.key.kernel, c.key.role);
  } else {
    name = c.key.kernel;
  }

  // Inputs are paired only up to the shorter of the tensor and address lists.
  const std::size_t inputs = std::min(c.inputs.size(), c.input_addresses.size());
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(6 + 2 * inputs + c.args.size() + c.metadata.size());
  metadata.push_back(profile_metadata("role", c.key.role));
  metadata.push_back(profile_metadata("shape", ProfileShape{c.key.shape}));
  metadata.push_back(profile_metadata("worker_count", c.worker_count));
  metadata.push_back(profile_metadata("alignment", c.alignment));
  metadata.push_back(profile_metadata("output_tensor", c.output));
  metadata.push_back(profile_metadata("output_address", Hex{c.output_address}));
  for (std::size_t i = 0; i < inputs; ++i) {
    metadata.push_back(profile_metadata(fmt::format("input_{}_tensor", i), c.inputs[i]));
    metadata.push_back(profile_metadata(fmt::format("input_{}_address", i), Hex{c.input_addresses[i]}));
  }
  for (std::size_t j = 0; j < c.args.size(); ++j) {
    metadata.push_back(profile_metadata(fmt::format("argument_{}", j), c.args[j]));
  }
  // Unlike the phase record, every metadata entry is copied, label included.
  for (const auto& [key, value] : c.metadata) metadata.push_back(ProfileMetadata{key, value});
  return make_step(std::move(name), c.key.kernel, std::move(metadata), record, c.phase, 0,
                   package::step_kind::kCompute);
}

ProfileStep phase_compute_profile_step(std::span<const KernelCommand* const> commands, std::uint64_t phase,
                                       std::uint64_t record) {
  // The first command describes the whole phase; the other commands add only to active_commands.
  if (commands.empty()) broken_invariant("internal error: a phase record needs at least one command");
  const KernelCommand& c0 = *commands.front();
  const std::string* label = label_of(c0.metadata);
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(4 + c0.metadata.size());
  metadata.push_back(profile_metadata("role", c0.key.role));
  metadata.push_back(profile_metadata("shape", ProfileShape{c0.key.shape}));
  metadata.push_back(profile_metadata("worker_count", c0.worker_count));
  metadata.push_back(profile_metadata("active_commands", commands.size()));
  for (const auto& [key, value] : c0.metadata) {
    if (key != "label") metadata.push_back(ProfileMetadata{key, value});
  }
  return make_step(label != nullptr ? *label : c0.key.kernel, c0.key.kernel, std::move(metadata), record, phase, 0,
                   package::step_kind::kCompute);
}

ProfileStep region_profile_step(std::string_view name, std::uint64_t record, std::uint64_t start,
                                std::uint64_t end) {
  // The record keeps its phase range in metadata; its phase number is the start phase.
  return make_step(std::string(name), std::string(name),
                   {profile_metadata("phase_start", start), profile_metadata("phase_end", end)}, record, start, 0,
                   package::step_kind::kCompute);
}

// The single record of whole-graph profiling, with every number zero.
ProfileStep graph_profile_step() { return make_step("graph", {}, {}, 0, 0, 0, package::step_kind::kCompute); }

}  // namespace ipu::runtime
