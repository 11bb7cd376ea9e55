// Residual deferral and fusion on small hand-built schedules: which endings
// defer, which fail and leave the schedule alone, and how the LayerNorm
// commands change when the adds are fused into them.
#include "ipu/runtime/siglip/residual_fusion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ipu::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::ExchangeTransfer;
using compiler::KernelCommand;
using compiler::kOpenEnd;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;

// A command on `tile` labelled "original" in its metadata.
KernelCommand labelled_command(std::string kernel, std::vector<TensorId> inputs, TensorId output, std::uint16_t tile) {
  KernelCommand c;
  c.key.kernel = std::move(kernel);
  c.key.role = "role";
  c.inputs = std::move(inputs);
  c.output = output;
  c.tile = tile;
  c.metadata = {{"label", "original"}, {"rows", "12"}};
  return c;
}

// Builds the only add shape the deferral accepts: two inputs, with the output written over the
// first one (the destination). The two AbiError cases each break one of these rules.
KernelCommand add(TensorId destination, TensorId source, std::uint16_t tile) {
  return labelled_command("add_f16", {destination, source}, destination, tile);
}

// The compute phase's second field is always 0 here. The exchange phase has no transfers by
// default, which is the "exchange that moves nothing" the deferral needs.
Phase compute(std::vector<KernelCommand> commands) { return ComputePhase{std::move(commands), 0}; }
Phase exchange(std::vector<ExchangeTransfer> transfers = {}) { return ExchangePhase{std::move(transfers)}; }

// Four tiles and no allocations; the tests that check liveness fill in allocations afterwards.
Schedule schedule_of(std::vector<Phase> phases) {
  Schedule s;
  s.tiles = 4;
  s.phases = std::move(phases);
  return s;
}

// Nothing means success with an empty optional and an untouched schedule. Pairs means
// (destination, source) pairs are returned and the last two phases are dropped. AbiError means an
// error with an untouched schedule.
enum class Outcome { Nothing, Pairs, AbiError };

struct DeferCase {
  const char* what;
  std::vector<Phase> phases;
  Outcome outcome;
  // Only read when the outcome is Pairs.
  DeferredResidual pairs = {};
};

TEST(DeferTerminalResidualAdd, RemovesOnlyAnAddThatNeedsNoExchange) {
  // A pure LayerNorm phase in front of the add. It must survive the deferral unchanged, and it
  // also makes an add phase follow a compute phase.
  const Phase norm = compute({labelled_command("layer_norm_affine_f16", {1, 2}, 3, 0)});
  const DeferCase cases[] = {
      {"adds after an exchange that moves nothing", {norm, exchange(), compute({add(10, 20, 0), add(11, 21, 1)})},
       Outcome::Pairs, {{10, 20}, {11, 21}}},
      {"the same at the very start of the schedule", {exchange(), compute({add(10, 20, 0)})}, Outcome::Pairs,
       {{10, 20}}},
      {"an add phase mixed with another kernel",
       {exchange(), compute({add(10, 20, 0), labelled_command("gelu", {4}, 5, 1)})}, Outcome::Nothing},
      {"sources brought from other tiles first",
       {exchange({ExchangeTransfer{0x50000, 20, 64, 1, 0}}), compute({add(10, 20, 0)})}, Outcome::Nothing},
      {"a single phase", {compute({add(10, 20, 0)})}, Outcome::Nothing},
      {"no phases", {}, Outcome::Nothing},
      {"an add phase after a compute phase", {norm, compute({add(10, 20, 0)})}, Outcome::Nothing},
      {"an exchange phase last", {compute({add(10, 20, 0)}), exchange()}, Outcome::Nothing},
      {"an empty compute phase last", {exchange(), compute({})}, Outcome::Nothing},
      {"an add with three inputs",
       {exchange(), compute({add(10, 20, 0), labelled_command("add_f16", {11, 21, 22}, 11, 1)})}, Outcome::AbiError},
      {"an add whose output is not its first input",
       {exchange(), compute({labelled_command("add_f16", {10, 20}, 20, 0)})}, Outcome::AbiError},
  };
  for (const DeferCase& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s = schedule_of(c.phases);
    // Snapshot for same_contents, so a failed or declined deferral can be shown to have changed
    // nothing.
    const Schedule before = s.deep_copy();
    auto deferred = defer_terminal_residual_add(s);
    if (c.outcome == Outcome::AbiError) {
      ASSERT_FALSE(deferred.has_value());
      EXPECT_EQ(deferred.error().to_string(), "terminal residual add has an incompatible command ABI");
      EXPECT_TRUE(s.same_contents(before));
      continue;
    }
    ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
    if (c.outcome == Outcome::Nothing) {
      EXPECT_FALSE(deferred->has_value());
      EXPECT_TRUE(s.same_contents(before));
    } else {
      ASSERT_TRUE(deferred->has_value());
      EXPECT_EQ(**deferred, c.pairs);
      // Only the trailing exchange and add phases go. For example, the first case has 3 phases and
      // keeps 1, the norm, which must equal the original.
      ASSERT_EQ(s.phases.size(), c.phases.size() - 2);
      for (std::size_t p = 0; p < s.phases.size(); ++p) EXPECT_EQ(s.phases[p], c.phases[p]);
    }
  }
}

// The source allocation ends at phase 2 even though no phases remain. Its end is not clipped, so
// the caller can still see where the residual was live.
TEST(DeferTerminalResidualAdd, LeavesAllocationsOfRemovedPhasesAlone) {
  Schedule s = schedule_of({exchange(), compute({add(10, 20, 0)})});
  s.allocations = {Allocation{AllocationKind::home(), 20, 0, 2, 0x88000, 64, 0}};
  ASSERT_TRUE(defer_terminal_residual_add(s).has_value());
  ASSERT_EQ(s.allocations.size(), 1u);
  EXPECT_EQ(s.allocations[0].end, 2u);
}

// Two LayerNorm shards, 10 on tile 0 and 11 on tile 1, read with the affine
// row 30; their residual sources 20 and 21 live on the same tiles.
struct FuseCase {
  const char* what;
  std::vector<Phase> phases;
  // Allocations that decide whether each residual source is live and on its shard's tile when the
  // LayerNorm runs.
  std::vector<Allocation> sources;
  // Phase index where the search for a pure LayerNorm phase begins.
  std::uint64_t first_phase;
  DeferredResidual pairs;
  const char* failure;  // nullptr: fused
  // How many leading commands of the last phase are expected in fused form after the call, whether
  // the call succeeded or not. 0 means every phase must equal the input.
  std::size_t fused;    // commands of the target phase fused
};

TEST(FuseDeferredResidualIntoLayerNorm, FusesTheFirstPureLayerNormPhase) {
  const Phase norm = compute({labelled_command("layer_norm_affine_f16", {10, 30}, 40, 0),
                              labelled_command("layer_norm_affine_f16", {11, 30}, 41, 1)});
  // Not pure, because a gelu shares the phase, so it is never chosen as the fusion target.
  const Phase mixed =
      compute({labelled_command("layer_norm_affine_f16", {10, 30}, 42, 0), labelled_command("gelu", {4}, 5, 1)});
  // Sources 20 and 21 sit on tiles 0 and 1, matching shards 10 and 11. They are live from phase 0
  // with no end.
  const std::vector<Allocation> colocated = {Allocation{AllocationKind::home(), 20, 0, kOpenEnd, 0x88000, 64, 0},
                                             Allocation{AllocationKind::home(), 21, 0, kOpenEnd, 0x88000, 64, 1}};
  const DeferredResidual pairs = {{10, 20}, {11, 21}};
  const char* no_layer_norm = "deferred residual add has no following affine LayerNorm";
  const char* not_colocated = "deferred residual source is not colocated with LayerNorm";
  // Liveness uses an exclusive end. With the norm in phase 1, a source ending at 1 or starting at
  // 2 is not live. A staging allocation over [0, 2) is live. Starting the search at 2 (the phase
  // count) or at 1 past a norm in phase 0 finds no LayerNorm. Count and duplicate checks fail with
  // nothing rewritten. The unmatched shard 11, the dead sources and the tile-2 source each fail
  // after shard 10's command is already fused.
  const FuseCase cases[] = {
      {"plain", {exchange(), norm}, colocated, 0, pairs, nullptr, 2},
      {"a mixed phase is skipped for the later pure one", {mixed, exchange(), norm}, colocated, 0, pairs, nullptr, 2},
      {"an empty compute phase is skipped", {compute({}), norm}, colocated, 0, pairs, nullptr, 2},
      {"a source held by a staging allocation is live", {exchange(), norm},
       {colocated[0], Allocation{AllocationKind::exchange_staging(0), 21, 0, 2, 0x50000, 64, 1}}, 0, pairs, nullptr, 2},
      {"first phase at the phase count", {exchange(), norm}, colocated, 2, pairs, no_layer_norm, 0},
      {"first phase past the LayerNorm", {norm, exchange()}, colocated, 1, pairs, no_layer_norm, 0},
      {"only a mixed phase", {exchange(), mixed}, colocated, 0, pairs, no_layer_norm, 0},
      {"one pair for two shards", {exchange(), norm}, colocated, 0, {{10, 20}},
       "deferred residual add and LayerNorm shard counts differ", 0},
      {"two pairs for one destination", {exchange(), norm}, colocated, 0, {{10, 20}, {10, 21}},
       "deferred residual add has duplicate destination shards", 0},
      {"a shard without a pair", {exchange(), norm}, colocated, 0, {{10, 20}, {12, 21}},
       "deferred residual add has no source for a LayerNorm shard", 1},
      {"a source that ends as the LayerNorm starts", {exchange(), norm},
       {colocated[0], Allocation{AllocationKind::home(), 21, 0, 1, 0x88000, 64, 1}}, 0, pairs, not_colocated, 1},
      {"a source that starts after the LayerNorm", {exchange(), norm},
       {colocated[0], Allocation{AllocationKind::home(), 21, 2, kOpenEnd, 0x88000, 64, 1}}, 0, pairs, not_colocated,
       1},
      {"a source on another tile", {exchange(), norm},
       {colocated[0], Allocation{AllocationKind::home(), 21, 0, kOpenEnd, 0x88000, 64, 2}}, 0, pairs, not_colocated,
       1},
  };
  for (const FuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s = schedule_of(c.phases);
    s.allocations = c.sources;
    auto fused = fuse_deferred_residual_into_layer_norm(s, c.first_phase, c.pairs);
    if (c.failure == nullptr) {
      EXPECT_TRUE(fused.has_value()) << fused.error().to_string();
    } else {
      ASSERT_FALSE(fused.has_value());
      EXPECT_EQ(fused.error().to_string(), c.failure);
    }
    // The whole phase list is compared, including any earlier exchange or mixed phase.
    if (c.fused == 0) {
      EXPECT_EQ(s.phases, c.phases);
      continue;
    }
    // Only the last phase's commands change, the first `fused` of them.
    for (std::size_t p = 0; p + 1 < s.phases.size(); ++p) EXPECT_EQ(s.phases[p], c.phases[p]) << "phase " << p;
    const auto& commands = s.phases.back().compute()->commands;
    const auto& original = c.phases.back().compute()->commands;
    for (std::size_t k = 0; k < commands.size(); ++k) {
      if (k >= c.fused) {
        EXPECT_EQ(commands[k], original[k]) << "command " << k;
        continue;
      }
      // [x, affine] became [x, source, affine]; the rest of the command stays.
      EXPECT_EQ(commands[k].inputs, (std::vector<TensorId>{original[k].inputs[0], 20 + k, 30}));
      EXPECT_EQ(commands[k].key.kernel, "add_layer_norm_affine_f16");
      EXPECT_EQ(commands[k].key.role, "add-and-normalize");
      EXPECT_EQ(commands[k].metadata.at("label"), "fused residual add and LayerNorm");
      // The label is replaced but other metadata, such as rows "12", carries over; output and tile
      // are kept too.
      EXPECT_EQ(commands[k].metadata.at("rows"), "12");
      EXPECT_EQ(commands[k].output, original[k].output);
      EXPECT_EQ(commands[k].tile, original[k].tile);
    }
  }
}

}  // namespace
}  // namespace ipu::runtime
