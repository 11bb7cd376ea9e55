/*
 * Checks that lower_tile_programs turns a schedule into one program per tile, with one step per
 * non-empty phase: an exchange step holding word lists, an idle step, or one compute step per
 * command on that tile. Each test builds a schedule with the fixture builders and lowers it for
 * the C600 topology. Some tests also compare against lower(), the exchange-only lowering. Other
 * tests cover input and output address resolution, the ranking of errors, the code-generation
 * detail level and the log events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu/support/parallel.hpp"
#include "ipu/support/testing/events.hpp"

#include "ipu/compiler/lowering.hpp"
#include "lowering_fixture.hpp"

namespace ipu::compiler {
namespace {

using namespace ipu::compiler::testing;

// Builds a command whose fields other than tile, inputs, output and kernel are fixed, so that
// ThreeTileExample can spell out every field the lowering carries into LoweredComputeCommand.
KernelCommand command(std::uint16_t tile, std::vector<TensorId> inputs, TensorId output, std::string kernel = "add_f16") {
  KernelCommand c;
  c.inputs = std::move(inputs);
  c.args = {7, 8};
  c.key = SpecializationKey{{12, 64}, std::move(kernel), "row-sharded-residual"};
  c.alignment = 4;
  c.worker_count = 6;
  c.output = output;
  c.metadata = {{"label", "x"}};
  c.tile = tile;
  return c;
}

// EXPECT_TRUE records a readable failure before std::get, which throws std::bad_variant_access
// when the step holds another alternative.
const ExchangeStep& exchange_step(const LoweredTileStep& s) {
  EXPECT_TRUE(std::holds_alternative<ExchangeStep>(s));
  return std::get<ExchangeStep>(s);
}

TEST(LowerTilePrograms, ThreeTileExample) {
  // Tensor 1 goes from tile 0 to tile 1 with explicit staging address 0x50000, and tile 2 runs one
  // command in phase 9 that reads tensor 2 and writes tensor 3.
  const Schedule s = schedule_of(
      3, {exchange_phase({transfer(1, 64, 0, 1, 0x50000)}), compute_phase(9, {command(2, {2}, 3)})},
      {home(1, 0, 0x60000), home(2, 2, 0x61000), home(3, 2, 0x62000)});
  const auto programs = lower_tile_programs(s, c600());
  ASSERT_TRUE(programs.has_value()) << programs.error().debug();
  const auto exchanges = lower(s).value();
  // Epoch 0 of the exchange-only lowering holds the word lists that tiles 0 and 1 must receive
  // unchanged.
  const auto& own = exchanges[0].epochs[0].programs;
  ASSERT_EQ(programs->size(), 3u);

  // Tiles without a command in compute phase 9 get this idle step instead of nothing.
  const IdleStep idle{9, 1};
  for (std::uint16_t t = 0; t < 2; ++t) {
    const LoweredTileProgram& p = (*programs)[t];
    EXPECT_EQ(p.tile, t);
    ASSERT_EQ(p.steps.size(), 2u);
    const ExchangeStep& e = exchange_step(p.steps[0]);
    EXPECT_EQ(e.phase, 0u);
    EXPECT_EQ(e.epoch, 0u);
    EXPECT_EQ(*e.words, own.at(t));
    EXPECT_EQ(std::get<IdleStep>(p.steps[1]), idle);
  }

  // Tile 2 takes no part in the transfer, yet it still has an exchange step for phase 0, with the
  // fixed nine-word list below.
  const LoweredTileProgram& p2 = (*programs)[2];
  ASSERT_EQ(p2.steps.size(), 2u);
  EXPECT_EQ(*exchange_step(p2.steps[0]).words,
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(std::holds_alternative<ComputeStep>(p2.steps[1]));
  // Input tensor 2 resolves to its home 0x61000 on tile 2, and output tensor 3 resolves to
  // 0x62000. The 9 is the compute phase's number.
  const LoweredComputeCommand expected{{2}, {0x61000}, {7, 8}, SpecializationKey{{12, 64}, "add_f16",
                                        "row-sharded-residual"},
                                       4, 6, 9, 1, 3, {{"label", "x"}}, 0x62000};
  EXPECT_EQ(*std::get<ComputeStep>(p2.steps[1]).command, expected);
}

TEST(LowerTilePrograms, EmptyPhases) {
  // The exchange phase with no transfers adds no step to any tile, so each tile holds only the
  // idle step of compute phase 4.
  const Schedule s = schedule_of(3, {exchange_phase({}), compute_phase(4)}, {});
  const auto programs = lower_tile_programs(s, c600());
  ASSERT_TRUE(programs.has_value());
  for (const LoweredTileProgram& p : *programs) {
    ASSERT_EQ(p.steps.size(), 1u) << p.tile;
    EXPECT_EQ(std::get<IdleStep>(p.steps[0]), (IdleStep{4, 1}));
  }
  // With no phases, one program is still produced for each of the 4 tiles, numbered in order, each
  // with an empty step list.
  const Schedule none = schedule_of(4, {}, {});
  const auto empty = lower_tile_programs(none, c600());
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ((*empty)[t].tile, t);
    EXPECT_TRUE((*empty)[t].steps.empty());
  }
}

TEST(LowerTilePrograms, TilesWithoutExchangeWorkShareOneList) {
  // Tile 0 sends in both phases, tile 1 receives in phase 0 and tile 4 receives in phase 1. Tiles
  // 2, 3 and 5 never take part.
  const Schedule s = schedule_of(6, {exchange_phase({transfer(1, 64, 0, 1, 0x50000)}),
                                     exchange_phase({transfer(1, 64, 0, 4, 0x50000)})},
                                 {home(1, 0, 0x60000)});
  const auto programs = lower_tile_programs(s, c600());
  ASSERT_TRUE(programs.has_value());
  // Tile 5 is idle in phase 0, so its list serves as the reference for the single idle list.
  const std::vector<std::uint32_t>* idle = exchange_step((*programs)[5].steps[0]).words.get();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->front(), kIdleExchangeWord);
  for (const LoweredTileProgram& p : *programs) {
    ASSERT_EQ(p.steps.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const ExchangeStep& e = exchange_step(p.steps[i]);
      EXPECT_EQ(e.phase, i);
      // A tile works in a phase exactly when it is the sender or that phase's receiver. Every
      // other tile must point at the same idle vector, not at an equal copy.
      const bool works = p.tile == 0 || (i == 0 && p.tile == 1) || (i == 1 && p.tile == 4);
      if (works) {
        EXPECT_NE(e.words.get(), idle);
        EXPECT_EQ(e.words->front(), exchange::kEntryWord);
      } else {
        EXPECT_EQ(e.words.get(), idle) << "tile " << p.tile << " phase " << i;
      }
    }
  }
}

TEST(LowerTilePrograms, SharedWordsAreReadFromPoolThreads) {
  // The packaging reads tile programs on the pool: every thread takes and
  // drops its own references to the shared lists.
  const Schedule s = schedule_of(64, {exchange_phase({transfer(1, 64, 0, 1, 0x50000), transfer(2, 128, 5, 9, 0x50000)}),
                                      exchange_phase({transfer(1, 64, 0, 4, 0x50000)})},
                                 {home(1, 0, 0x60000), home(2, 5, 0x60000)});
  // Both phases are exchanges, so every step on every tile is an ExchangeStep, and words_of can
  // call std::get without checking.
  const auto programs = lower_tile_programs(s, c600());
  ASSERT_TRUE(programs.has_value());
  auto words_of = [&](std::size_t tile) {
    std::uint64_t sum = 0;
    for (const LoweredTileStep& step : (*programs)[tile].steps) {
      // Copying the handle takes a new reference on each thread, which is what this test exercises
      // concurrently.
      const SharedWords held = std::get<ExchangeStep>(step).words;
      for (const std::uint32_t w : *held) sum += w;
    }
    return sum;
  };
  // Each tile's sum on a pool thread must match the serial sum, so concurrent reading leaves the
  // shared lists unchanged.
  const auto parallel = ipu::parallel_map(programs->size(), [&](std::size_t tile) {
    return Result<std::uint64_t, CompileError>(words_of(tile));
  });
  ASSERT_TRUE(parallel.has_value());
  for (std::size_t t = 0; t < programs->size(); ++t) EXPECT_EQ((*parallel)[t], words_of(t)) << t;
  // All idle steps still share the one list afterwards.
  EXPECT_EQ(std::get<ExchangeStep>((*programs)[63].steps[0]).words.get(),
            std::get<ExchangeStep>((*programs)[62].steps[1]).words.get());
}

TEST(LowerTilePrograms, InputAddresses) {
  // Tensor 1 reaches tile 1 at the explicit staging address 0x50000; its
  // home on tile 1 is 0x61000.
  struct Case {
    const char* name;
    std::vector<Phase> (*phases)();
    std::vector<Allocation> extra;
    std::uint32_t address;
  };
  // The command on tile 1 runs in the phase right after the transfer, so tensor 1 is read from the
  // staging address the transfer named.
  auto direct = [] {
    std::vector<Phase> v;
    v.push_back(exchange_phase({transfer(1, 64, 0, 1, 0x50000)}));
    v.push_back(compute_phase(1, {command(1, {1, 2}, 3)}));
    return v;
  };
  // An empty compute phase separates the transfer from the command, so the explicit staging
  // address no longer serves and the home 0x61000 is used.
  auto later = [] {
    std::vector<Phase> v;
    v.push_back(exchange_phase({transfer(1, 64, 0, 1, 0x50000)}));
    v.push_back(compute_phase(1));
    v.push_back(compute_phase(2, {command(1, {1, 2}, 3)}));
    return v;
  };
  // The third case adds a staging allocation on tile 1 whose range 0 to 2 reaches the command's
  // phase 2. Its address 0x50800 wins over both the explicit 0x50000 and the home. The unary plus
  // converts each captureless lambda to the function pointer that Case holds.
  const Case cases[] = {
      {"directly after the exchange", +direct, {}, 0x50000},
      {"a compute phase in between", +later, {}, 0x61000},
      {"a compute phase in between, staged copy still serving", +later, {staging(1, 1, 0, 0x50800, 64, 0, 2)},
       0x50800},
  };
  // Tensor 2 always resolves to its home 0x63000 on tile 1, and output tensor 3 always resolves to
  // 0x62000.
  for (const Case& c : cases) {
    std::vector<Allocation> allocations{home(1, 0, 0x60000), home(1, 1, 0x61000), home(2, 1, 0x63000),
                                        home(3, 1, 0x62000)};
    allocations.insert(allocations.end(), c.extra.begin(), c.extra.end());
    const Schedule s = schedule_of(2, c.phases(), allocations);
    const auto programs = lower_tile_programs(s, c600());
    ASSERT_TRUE(programs.has_value()) << c.name << ": " << programs.error().debug();
    const auto& steps = (*programs)[1].steps;
    ASSERT_TRUE(std::holds_alternative<ComputeStep>(steps.back())) << c.name;
    const LoweredComputeCommand& cmd = *std::get<ComputeStep>(steps.back()).command;
    EXPECT_EQ(cmd.input_addresses, (std::vector<std::uint32_t>{c.address, 0x63000})) << c.name;
    EXPECT_EQ(cmd.output_address, 0x62000u) << c.name;
  }
}

TEST(LowerTilePrograms, SeveralCommandsOnOneTile) {
  // Two commands on one tile in one phase become two compute steps in command order. Tile 0 has no
  // command and keeps a single step.
  const Schedule s = schedule_of(2, {compute_phase(5, {command(1, {2}, 3, "first"), command(1, {3}, 2, "second")})},
                                 {home(2, 1, 0x61000), home(3, 1, 0x62000)});
  const auto programs = lower_tile_programs(s, c600());
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ((*programs)[0].steps.size(), 1u);
  ASSERT_EQ((*programs)[1].steps.size(), 2u);
  EXPECT_EQ(std::get<ComputeStep>((*programs)[1].steps[0]).command->key.kernel, "first");
  EXPECT_EQ(std::get<ComputeStep>((*programs)[1].steps[1]).command->key.kernel, "second");
  // The second command writes tensor 2, the first command's input, and its output resolves to
  // tensor 2's home 0x61000.
  EXPECT_EQ(std::get<ComputeStep>((*programs)[1].steps[1]).command->output_address, 0x61000u);
}

TEST(LowerTilePrograms, Errors) {
  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    CompileError error;
  };
  std::vector<Case> cases;
  // A command tile equal to the tile count is already out of range, so tiles must be below the
  // count.
  cases.push_back({"command tile beyond the schedule", 1472, {}, {},
                   CompileError::graph("compute command tile 1472 exceeds tile count 1472")});
  cases.back().phases.push_back(compute_phase(0, {command(1472, {1}, 2)}));
  // Only the input's home exists here, so the missing output home is the failure reported.
  cases.push_back({"missing output home", 3, {}, {home(1, 2, 0x61000)},
                   CompileError::memory("missing home allocation for tensor 2 on tile 2")});
  cases.back().phases.push_back(compute_phase(0, {command(2, {1}, 2)}));
  cases.push_back({"missing input home", 3, {}, {home(2, 2, 0x61000)},
                   CompileError::memory("missing home allocation for tensor 1 on tile 2")});
  cases.back().phases.push_back(compute_phase(0, {command(2, {1}, 2)}));
  // The compute phase would fail too, since there are no allocations, but the exchange lowering's
  // rejection of the tile 1 to tile 1 transfer is the error that comes back.
  cases.push_back({"exchange failure passed on", 3, {}, {}, CompileError::graph("invalid exchange transfer")});
  cases.back().phases.push_back(compute_phase(0, {command(2, {1}, 2)}));
  cases.back().phases.push_back(exchange_phase({transfer(1, 64, 1, 1)}));
  // The transfer to tile 5 lowers on the C600, but tile 5 lies outside this 3-tile schedule.
  cases.push_back({"exchange tile beyond the schedule", 3, {}, {home(1, 0, 0x61000), home(1, 5, 0x61000)},
                   CompileError::graph("exchange program tile 5 exceeds tile count 3")});
  cases.back().phases.push_back(exchange_phase({transfer(1, 64, 0, 5, 0x50000)}));
  // Exchange phases are lowered as they are reached, yet a failure to lower
  // one outranks the failures of earlier phases.
  cases.push_back({"a later exchange failure outranks a tile beyond the schedule", 3, {},
                   {home(1, 0, 0x61000), home(1, 5, 0x61000)}, CompileError::graph("invalid exchange transfer")});
  cases.back().phases.push_back(exchange_phase({transfer(1, 64, 0, 5, 0x50000)}));
  cases.back().phases.push_back(exchange_phase({transfer(1, 64, 1, 1)}));
  // Together with the previous cases, this fixes the ranking: exchange lowering failures first,
  // then compute failures, then exchange tiles beyond the schedule.
  cases.push_back({"an earlier compute failure outranks a tile beyond the schedule", 3, {},
                   {home(1, 0, 0x61000), home(1, 5, 0x61000)},
                   CompileError::memory("missing home allocation for tensor 2 on tile 2")});
  cases.back().phases.push_back(compute_phase(0, {command(2, {1}, 2)}));
  cases.back().phases.push_back(exchange_phase({transfer(1, 64, 0, 5, 0x50000)}));
  for (Case& c : cases) {
    // The phases are moved out of the case, which is why the loop takes each Case by non-const
    // reference.
    const Schedule s = schedule_of(c.tiles, std::move(c.phases), c.allocations);
    const auto r = lower_tile_programs(s, c600());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
}

// Packaging lowers the caller's phases with allocations held elsewhere (its
// relocated copy) and keeps of each command only what code generation reads.
TEST(LowerTilePrograms, CodeGenerationDetailOverSeparateParts) {
  const Schedule s = schedule_of(
      3,
      {exchange_phase({transfer(1, 64, 0, 1, 0x50000)}), compute_phase(9, {command(2, {2}, 3), command(1, {1}, 4)}),
       compute_phase(10, {command(0, {1}, 5, "second")})},
      {home(1, 0, 0x60000), home(2, 2, 0x61000), home(3, 2, 0x62000), home(4, 1, 0x63000), home(5, 0, 0x64000)});
  const auto full = lower_tile_programs(s, c600());
  ASSERT_TRUE(full.has_value()) << full.error().debug();

  std::vector<Allocation> moved = s.allocations;
  // Index 2 is tensor 3's home on tile 2. Only tile 2's command writes tensor 3, so only that
  // output address should change.
  moved[2].address = 0x88000;  // tensor 3 on tile 2
  const ScheduleParts parts{s.phases, moved, s.tiles};
  // The parts form lowers the same phases and tile count against the relocated allocations.
  const auto slim = lower_tile_programs(parts, c600(), LoweredCommandDetail::CodeGeneration);
  ASSERT_TRUE(slim.has_value()) << slim.error().debug();
  ASSERT_EQ(slim->size(), full->size());
  std::size_t commands = 0;
  for (std::size_t t = 0; t < full->size(); ++t) {
    const auto& a = (*full)[t].steps;
    const auto& b = (*slim)[t].steps;
    ASSERT_EQ(a.size(), b.size()) << t;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto* compute = std::get_if<ComputeStep>(&a[i]);
      if (compute == nullptr) {
        EXPECT_EQ(a[i], b[i]) << "tile " << t << " step " << i;
        continue;
      }
      ++commands;
      // At this detail level, only input and output addresses, args, kernel name and phase are
      // kept. Every other field must equal its default.
      LoweredComputeCommand expected;
      expected.input_addresses = compute->command->input_addresses;
      expected.args = compute->command->args;
      expected.key.kernel = compute->command->key.kernel;
      expected.phase = compute->command->phase;
      expected.output_address = t == 2 ? 0x88000 : compute->command->output_address;
      ASSERT_TRUE(std::holds_alternative<ComputeStep>(b[i])) << "tile " << t << " step " << i;
      EXPECT_EQ(*std::get<ComputeStep>(b[i]).command, expected) << "tile " << t << " step " << i;
    }
  }
  // One command each on tiles 2 and 1 in phase 9, and one on tile 0 in phase 10.
  EXPECT_EQ(commands, 3u);
}

TEST(LowerTilePrograms, EventNamesTheProgramCount) {
  // The capture collects debug and higher events of the ipu_compiler target for the rest of the
  // test.
  log::testing::EventCapture events("ipu_compiler=debug");
  const Schedule s = schedule_of(5, {compute_phase(1)}, {});
  ASSERT_TRUE(lower_tile_programs(s, c600()).has_value());
  const std::vector<std::string> lines = events.lines();
  // One line summarises the exchange lowering, which reports zero phases because only a compute
  // phase exists. The other line reports the per-tile programs.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO ipu_compiler: lowered exchange schedule phases=0 launches=0"), std::string::npos)
      << lines[0];
  const std::string last = "INFO ipu_compiler: lowered per-tile programs tiles=5";
  // The second line is compared by suffix, so any prefix the capture adds to each line does not
  // matter.
  EXPECT_EQ(lines[1].substr(lines[1].size() - last.size()), last) << lines[1];
  // A failed lowering does not report programs.
  events.clear();
  // Tile 5 equals the tile count of 5, so lowering fails. After that failure, no per-tile summary
  // line may appear.
  const Schedule bad = schedule_of(5, {compute_phase(1, {command(5, {1}, 2)})}, {});
  EXPECT_FALSE(lower_tile_programs(bad, c600()).has_value());
  for (const std::string& line : events.lines()) EXPECT_EQ(line.find("lowered per-tile programs"), std::string::npos) << line;
}

}  // namespace
}  // namespace ipu::compiler
