/*
 * Tests for the builders of per-step profile records and their metadata texts. The StepRecords
 * fixture takes the shared fixture schedule, builds a ProfileScheduleIndex over its phases and
 * lowers one tile program per tile. The exchange, template-exchange, compute, idle, region and
 * graph builders read that index and those programs, and each result is compared whole against a
 * record made by the fixture's record helper. The exchange builders also set per-step sync and
 * step flags, which the tests check step by step. A death test closes the file by checking that
 * out-of-range phases, steps and flags and empty command lists stop the process with their
 * messages.
 */
#include "ipu/runtime/profile/step_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile_fixture.hpp"

namespace ipu::runtime {
namespace {

using namespace ipu::runtime::test;
using compiler::LoweredComputeCommand;
using package::step_kind::kCompute;
using package::step_kind::kExchange;
using package::step_kind::kIdle;
using package::step_kind::kSync;

// Each case pairs a converted value with the text it must give: an 8-bit integer prints as a
// number, the largest 64-bit value survives whole, Hex prints without padding so zero is "0x0",
// booleans print as words, a shape joins its extents with "x" and an empty shape gives an empty
// string, and both string kinds pass through unchanged.
TEST(ProfileMetadata, ValueTexts) {
  const std::vector<std::uint64_t> shape{16, 64, 128};
  const struct {
    ProfileMetadata got;
    std::string want;
  } cases[] = {
      {profile_metadata("workers", std::uint8_t{6}), "6"},  // 8-bit values are numbers, not characters
      {profile_metadata("count", std::size_t{0}), "0"},
      {profile_metadata("tensor", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {profile_metadata("address", Hex{0x88000}), "0x88000"},
      {profile_metadata("address", Hex{0}), "0x0"},
      {profile_metadata("active", true), "true"},
      {profile_metadata("active", false), "false"},
      {profile_metadata("shape", ProfileShape{shape}), "16x64x128"},
      {profile_metadata("shape", ProfileShape{}), ""},
      {profile_metadata("role", std::string("patch-position-bias")), "patch-position-bias"},
      {profile_metadata("role", "add-and-normalize"), "add-and-normalize"},
  };
  // Keys repeat across cases, so the printed key narrows a failure down but the SCOPED-free loop
  // relies on the value mismatch to tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(c.got.value, c.want) << c.got.key;
  // A std::string key is kept as given while an int value is converted, here the key is the part
  // under test.
  EXPECT_EQ(profile_metadata(std::string("next_layer"), 3).key, "next_layer");
}

// Members initialise in declaration order, and both index and programs are built from schedule, so
// schedule has to stay declared first.
class StepRecords : public ::testing::Test {
 protected:
  Schedule schedule = fixture_schedule();
  ProfileScheduleIndex index{schedule.phases};
  std::vector<compiler::LoweredTileProgram> programs = lowered(schedule);
};

// Every exchange step gives a synchronisation record and an exchange record,
// numbered after the records already in the list, and sets both flags of its
// step only.
TEST_F(StepRecords, ExchangePairs) {
  // The next-command entries expected whenever the command that follows the exchange is the
  // layer-0 add_f16 residual.
  const std::vector<ProfileMetadata> next_add{
      {"next_kernel", "add_f16"}, {"next_role", "residual"}, {"next_layer", "0"}};
  // Appends tail after a copy of head, so each expected metadata list keeps the builder's order:
  // counts first, then per-transfer entries, then next-command entries.
  const auto with = [](std::vector<ProfileMetadata> head, const std::vector<ProfileMetadata>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The five counts every exchange record starts with.
  const auto counts = [](const char* active, const char* sends, const char* receives, const char* sent,
                         const char* received) {
    return std::vector<ProfileMetadata>{{"active", active},
                                        {"send_count", sends},
                                        {"receive_count", receives},
                                        {"send_bytes", sent},
                                        {"receive_bytes", received}};
  };
  // Expected sync record for the add_f16 cases; it carries the same next entries as the exchange
  // record that follows it.
  const ProfileStep sync_add = record("sync before exchange for add_f16 (residual)", "",
                                      with({{"active", "true"}}, next_add), 3, 1, 0, kSync);
  // Only the metadata differs between the add_f16 exchange records, so the name, numbers and kind
  // are fixed here.
  const auto exchange_add = [](std::vector<ProfileMetadata> metadata) {
    return record("exchange for add_f16 (residual)", "", std::move(metadata), 4, 1, 0, kExchange);
  };
  const struct Case {
    const char* what;
    std::uint16_t tile;
    std::size_t step;
    bool reduce;
    ProfileStep sync;
    ProfileStep exchange;
  } cases[] = {
      {"sends, receives and its own next command", 1, 1, false, sync_add,
       exchange_add(with(with(counts("true", "1", "1", "16", "64"),
                              {{"send_0", "tensor=7,destination_tile=0,bytes=16"},
                               {"receive_0", "tensor=5,source_tile=0,bytes=64"}}),
                         next_add))},
      {"reduced: per-transfer entries go, next entries stay", 1, 1, true, sync_add,
       exchange_add(with(counts("true", "1", "1", "16", "64"), next_add))},
      {"two sends in transfer order, named after its own GeLU", 0, 1, false,
       record("sync before exchange for gelu_f16 ()", "",
              {{"active", "true"}, {"next_kernel", "gelu_f16"}, {"next_role", ""}}, 3, 1, 0, kSync),
       record("exchange for gelu_f16 ()", "",
              with(counts("true", "2", "1", "96", "16"), {{"send_0", "tensor=5,destination_tile=1,bytes=64"},
                                                          {"send_1", "tensor=6,destination_tile=2,bytes=32"},
                                                          {"receive_0", "tensor=7,source_tile=1,bytes=16"},
                                                          {"next_kernel", "gelu_f16"},
                                                          {"next_role", ""}}),
              4, 1, 0, kExchange)},
      {"receives for a phase it runs nothing in: the phase's first command", 2, 1, false, sync_add,
       exchange_add(with(with(counts("true", "0", "1", "0", "32"), {{"receive_0", "tensor=6,source_tile=0,bytes=32"}}),
                         next_add))},
      {"default program: inactive, nothing moved", 3, 1, false,
       record("sync before exchange for add_f16 (residual)", "", with({{"active", "false"}}, next_add), 3, 1, 0,
              kSync),
       exchange_add(with(counts("false", "0", "0", "0", "0"), next_add))},
      {"followed by a phase without commands: no next entries", 3, 3, false,
       record("sync before exchange phase 3", "", {{"active", "true"}}, 3, 3, 0, kSync),
       record("exchange phase 3", "",
              with(counts("true", "0", "1", "0", "32"), {{"receive_0", "tensor=8,source_tile=2,bytes=32"}}), 4, 3, 0,
              kExchange)},
  };
  // For each case, build the records for one exchange step of one tile's program and compare them
  // with the expected pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const compiler::LoweredTileProgram& program = programs[c.tile];
    // Three placeholder records come first, so the new pair must be appended at indices 3 and 4
    // rather than overwrite or restart the list.
    std::vector<ProfileStep> steps(3);
    ProfileFlags flags(program.steps.size());
    append_exchange_profile(index, program, steps, flags, c.step, c.reduce);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[3], c.sync);
    EXPECT_EQ(steps[4], c.exchange);
    // Only the exchange step named by the case may get its sync and step flags; every other step
    // keeps both false.
    for (std::size_t i = 0; i < program.steps.size(); ++i) {
      EXPECT_EQ(flags.sync(i), i == c.step) << i;
      EXPECT_EQ(flags.step(i), i == c.step) << i;
    }
  }
}

// Only a following compute phase with commands gives a next command.
TEST(ExchangeRecords, NoNextCommand) {
  // A single send that the test expects to read back as tensor 5 going to tile 1 with 64 bytes,
  // and a compute phase holding one add_f16 residual command.
  const Phase send = ExchangePhase{{staged(5, 64, 0, 1)}};
  const Phase compute = ComputePhase{{command(1, "add_f16", "residual", {5}, 6, {{"layer", "0"}})}, 9};
  const struct Case {
    const char* what;
    std::vector<Phase> phases;
    std::string name;
  } cases[] = {
      {"the last phase", {send}, "exchange phase 0"},
      {"followed by an exchange", {send, ExchangePhase{}, compute}, "exchange phase 0"},
      {"followed by a compute phase without commands", {send, ComputePhase{{}, 3}, compute}, "exchange phase 0"},
      {"followed by a command", {send, compute}, "exchange for add_f16 (residual)"},
  };
  // Each case builds an index over a different phase list and asks for the exchange record of
  // phase 0 on tile 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProfileScheduleIndex index(c.phases);
    const ProfileStep s = exchange_profile_step(index, 0, 0, 0, 0, true);
    EXPECT_EQ(s.name, c.name);
    // Only the case followed directly by a compute phase with commands renames the record, and
    // exactly then both next entries must be present.
    const bool has_next = c.name != "exchange phase 0";
    EXPECT_EQ(value_of(s, "next_kernel").has_value(), has_next);
    EXPECT_EQ(value_of(s, "next_layer").has_value(), has_next);
    // The send entry appears in every case, so a missing next command drops only the next entries.
    EXPECT_EQ(value_of(s, "send_0"), "tensor=5,destination_tile=1,bytes=64");
  }
}

// Inside a template instance the exchange step has one record, which covers
// the synchronisation too, and only its step flag.
TEST_F(StepRecords, TemplateExchangeIsOneRecordWithTheStepFlagOnly) {
  // On tile 2, step 1 is an exchange inside a template instance; the loop checks that reduce
  // changes only whether per-transfer entries such as receive_0 appear.
  const compiler::LoweredTileProgram& program = programs[2];
  for (const bool reduce : {false, true}) {
    std::vector<ProfileStep> steps(1);
    ProfileFlags flags(program.steps.size());
    append_template_exchange_profile(index, program, steps, flags, 1, reduce);
    ASSERT_EQ(steps.size(), 2u);
    const ProfileStep& s = steps[1];
    EXPECT_EQ(s.kind, kExchange);
    EXPECT_EQ(s.numbers, (std::array<std::uint32_t, 3>{1, 1, 0}));
    EXPECT_EQ(s.name, "exchange for add_f16 (residual)");
    ASSERT_FALSE(s.metadata.empty());
    EXPECT_EQ(s.metadata.back(), (ProfileMetadata{"includes_sync", "true"}));
    EXPECT_EQ(value_of(s, "receive_0").has_value(), !reduce);
    // No sync flag is set and only one sample is counted, since the single record covers both
    // synchronisation and exchange.
    EXPECT_EQ(flags.sync_flags(), std::vector<bool>(program.steps.size(), false));
    EXPECT_EQ(flags.samples(), 1u);
    EXPECT_TRUE(flags.step(1));
  }
}

// Naming follows a fixed choice: a label wins and also stays in the metadata, otherwise "kernel
// (role)", and the kernel alone when the role is empty.
TEST(ComputeRecords, StepGranularity) {
  const std::map<std::string, std::string> labelled{{"label", "ln1"}, {"layer", "0"}};
  const struct Case {
    const char* what;
    LoweredComputeCommand command;
    ProfileStep want;
  } cases[] = {
      {"named by its label, which stays in the metadata",
       {{1}, {0x60000}, {3, 9}, {{16, 64, 128}, "layer_norm_f16", "norm"}, 8, 6, 100, 0, 11, labelled, 0x60300},
       record("ln1", "layer_norm_f16",
              {{"role", "norm"},
               {"shape", "16x64x128"},
               {"worker_count", "6"},
               {"alignment", "8"},
               {"output_tensor", "11"},
               {"output_address", "0x60300"},
               {"input_0_tensor", "1"},
               {"input_0_address", "0x60000"},
               {"argument_0", "3"},
               {"argument_1", "9"},
               {"label", "ln1"},
               {"layer", "0"}},
              4, 0, 0, kCompute)},
      {"kernel and role; fewer addresses than inputs; address 0; no shape",
       {{22, 2}, {0x88000}, {}, {{}, "add_f16", "residual"}, 4, 1, 200, 2, 23, {}, 0},
       record("add_f16 (residual)", "add_f16",
              {{"role", "residual"},
               {"shape", ""},
               {"worker_count", "1"},
               {"alignment", "4"},
               {"output_tensor", "23"},
               {"output_address", "0x0"},
               {"input_0_tensor", "22"},
               {"input_0_address", "0x88000"}},
              4, 2, 0, kCompute)},
      {"no role: the kernel name alone",
       {{20}, {0x60400}, {}, {{12}, "gelu_f16", ""}, 4, 6, 200, 2, 21, {}, 0x60500},
       record("gelu_f16", "gelu_f16",
              {{"role", ""},
               {"shape", "12"},
               {"worker_count", "6"},
               {"alignment", "4"},
               {"output_tensor", "21"},
               {"output_address", "0x60500"},
               {"input_0_tensor", "20"},
               {"input_0_address", "0x60400"}},
              4, 2, 0, kCompute)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compute_profile_step(c.command, 4), c.want);
  }
}

// Phase 2's first two commands are both add_f16 residual, so the phase record keeps the kernel,
// role, shape and layer they share and counts them in active_commands.
TEST_F(StepRecords, PhaseGranularityComputeRecord) {
  const auto& commands = schedule.phases[2].compute()->commands;
  const std::vector<const KernelCommand*> adds{&commands[0], &commands[1]};
  EXPECT_EQ(phase_compute_profile_step(adds, 2, 6),
            record("add", "add_f16",
                   {{"role", "residual"},
                    {"shape", "16x64x128"},
                    {"worker_count", "6"},
                    {"active_commands", "2"},
                    {"layer", "0"}},
                   6, 2, 0, kCompute));
  const std::vector<const KernelCommand*> gelu{&commands[2]};
  // A lone GeLU command with an empty role names the record by its kernel alone.
  EXPECT_EQ(phase_compute_profile_step(gelu, 2, 0).name, "gelu_f16");
}

// Idle records for tile 2 keep only the metadata every command of the phase agrees on, never the
// label.
TEST_F(StepRecords, IdleRecords) {
  const struct Case {
    const char* what;
    std::uint64_t operation;
    std::uint64_t phase;
    ProfileStep want;
  } cases[] = {
      {"metadata every command agrees on, label excluded", 100, 0,
       record("idle during layer_norm_f16 (norm)", "",
              {{"active", "false"},
               {"scheduled_kernel", "layer_norm_f16"},
               {"scheduled_role", "norm"},
               {"scheduled_shape", "16x64x128"},
               {"layer", "0"}},
              2, 0, 0, kIdle)},
      {"a command without metadata rules out every entry", 200, 2,
       record("idle during add_f16 (residual)", "",
              {{"active", "false"},
               {"scheduled_kernel", "add_f16"},
               {"scheduled_role", "residual"},
               {"scheduled_shape", "16x64x128"}},
              2, 2, 0, kIdle)},
      {"a compute phase without commands", 400, 4,
       record("idle compute op 400", "", {{"active", "false"}}, 2, 4, 0, kIdle)},
      {"an exchange phase", 7, 3, record("idle compute op 7", "", {{"active", "false"}}, 2, 3, 0, kIdle)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(idle_compute_profile_step(index, 2, c.operation, c.phase), c.want);
  }
}

// A region record carries its phase range as metadata, while the graph record is empty apart from
// its name.
TEST(RegionAndGraphRecords, Contents) {
  EXPECT_EQ(region_profile_step("encoder_layer_00.attention", 3, 12, 20),
            record("encoder_layer_00.attention", "encoder_layer_00.attention",
                   {{"phase_start", "12"}, {"phase_end", "20"}}, 3, 12, 0, kCompute));
  EXPECT_EQ(graph_profile_step(), record("graph", "", {}, 0, 0, 0, kCompute));
}

// The index is queried as (phase, tile) and returns positions within that phase's transfer or
// command list in schedule order; tiles or phases with nothing give empty ranges, including
// compute queries on an exchange phase.
TEST_F(StepRecords, IndexGroupsByTileInOrder) {
  EXPECT_EQ(std::vector<std::uint32_t>(index.sends(1, 0).begin(), index.sends(1, 0).end()),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(index.sends(1, 3).empty());
  EXPECT_EQ(std::vector<std::uint32_t>(index.receives(1, 0).begin(), index.receives(1, 0).end()),
            (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(std::vector<std::uint32_t>(index.commands_on(2, 1).begin(), index.commands_on(2, 1).end()),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(index.commands_on(2, 2).empty());
  EXPECT_TRUE(index.commands_on(1, 0).empty());
  EXPECT_TRUE(index.sends(2, 1).empty());
}

using StepRecordsDeathTest = StepRecords;

// Each call breaks one precondition: step 0 of tile 0 is not an exchange, step 5 is past the five
// lowered steps, phase 5 or 9 is past the five-phase schedule, a flag index is past the tile's
// steps, or the command list is empty.
TEST_F(StepRecordsDeathTest, BrokenInvariantsStop) {
  std::vector<ProfileStep> steps;
  ProfileFlags flags(programs[0].steps.size());
  EXPECT_DEATH(append_exchange_profile(index, programs[0], steps, flags, 0, false),
               "internal error: entered unreachable code: expected a lowered exchange step");
  EXPECT_DEATH(append_exchange_profile(index, programs[0], steps, flags, 5, false), "lowered step 5 is beyond");
  EXPECT_DEATH((void)index.phase(5), "profile phase 5 is outside the 5-phase schedule");
  EXPECT_DEATH((void)idle_compute_profile_step(index, 0, 0, 9), "profile phase 9 is outside");
  EXPECT_DEATH(flags.set_step(5), "step flag 5 is beyond the tile's 5 steps");
  EXPECT_DEATH(flags.set_sync(7), "sync flag 7 is beyond");
  EXPECT_DEATH((void)flags.step(5), "step flag 5 is beyond");
  EXPECT_DEATH((void)phase_compute_profile_step({}, 0, 0), "needs at least one command");
}

}  // namespace
}  // namespace ipu::runtime
