// The program executor on schedules lowered and emitted by the real code
// generator: every tile's memory agrees with the schedule executor after
// every exchange, the figures count what ran, results do not depend on the
// thread count, and a broken program, timetable or kernel call stops the
// run naming tile, address or exchange and cycle.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <functional>

#include "gemm_fixture.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/rowwise.hpp"
#include "model_fixture.hpp"
#include "oracle_fixture.hpp"

namespace ipu::sim {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::kOpenEnd;
using kernel_models::testing::Graph;
using kernel_models::testing::Matrix;
using testing::OracleRun;
using testing::run_against_oracle;

// Tensor 1 (`words` words) on tile 0 goes to tiles 1 and 2 (one multicast
// into explicit staging) and to tile 3 (into its staging allocation); each
// adds it to its own tensor.
compiler::Schedule multicast_schedule(std::uint32_t words = 2) {
  compiler::Schedule s;
  s.tiles = 4;
  // Each word is four bytes, or two f16 values, so with the default 2 words every tensor is 8
  // bytes holding four halves.
  const std::uint32_t bytes = 4 * words;
  // Tensors 1 to 4 stay for the whole run on tiles 0 to 3, at the addresses where multicast_inputs
  // writes them: 0x88000 on tile 0 and 0x90000 on the rest. The fifth entry gives tile 3 a staging
  // allocation for tensor 1 at 0x52000.
  s.allocations = {
      Allocation{AllocationKind::home(), 1, 0, kOpenEnd, 0x88000, bytes, 0},
      Allocation{AllocationKind::home(), 2, 0, kOpenEnd, 0x90000, bytes, 1},
      Allocation{AllocationKind::home(), 3, 0, kOpenEnd, 0x90000, bytes, 2},
      Allocation{AllocationKind::home(), 4, 0, kOpenEnd, 0x90000, bytes, 3},
      Allocation{AllocationKind::exchange_staging(0), 1, 0, 2, 0x52000, bytes, 3},
  };
  compiler::ExchangePhase exchange;
  // The first two transfers name the same explicit address, 0x50040, which makes them one
  // multicast to tiles 1 and 2. The third names no address, so tile 3 receives into its staging
  // allocation.
  exchange.transfers = {compiler::ExchangeTransfer{0x50040, 1, bytes, 0, 1},
                        compiler::ExchangeTransfer{0x50040, 1, bytes, 0, 2},
                        compiler::ExchangeTransfer{std::nullopt, 1, bytes, 0, 3}};
  compiler::ComputePhase compute;
  compute.operation_id = 1;
  using kernel_models::testing::add_command;
  // There is one add per receiving tile. The figures check expects exactly three kernel calls, and
  // the broken-call case rewrites the arguments of the second add.
  compute.commands = {add_command(1, 2, 1, words), add_command(2, 3, 1, words), add_command(3, 4, 1, words)};
  // The exchange goes first so that tensor 1 has arrived before any add reads it. The broken-call
  // case reaches this compute phase as phases[1].
  s.phases.emplace_back(std::move(exchange));
  s.phases.emplace_back(std::move(compute));
  return s;
}

// Every tile's input tensors hold distinct values.
runtime::HostTensorSet multicast_inputs(std::uint32_t words = 2) {
  runtime::HostTensorSet host;
  // The topology maps a logical tile to the physical tile where its binding's slice is placed.
  const exchange::Topology topology = exchange::Topology::c600();
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    std::vector<std::uint8_t> bytes(4 * words);
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
      // Element i of tile t holds t*100+i, so tile 1's fourth half is 103.
      const std::uint16_t h = f32_to_f16(static_cast<float>(tile * 100 + i));
      // The half is stored low byte first.
      bytes[2 * i] = static_cast<std::uint8_t>(h), bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    package::Binding binding{fmt::format("t{}", tile), "f16", {2 * words}, {{0, 4 * words, topology[tile], tile == 0 ? 0x88000u : 0x90000u}}};
    EXPECT_TRUE(host.push(binding, bytes));
  }
  return host;
}

// The exchange phases' horizons as the lowering timed them, in phase order.
std::vector<std::uint64_t> horizons(const compiler::Schedule& schedule) {
  std::vector<std::uint64_t> out;
  for (const auto& [phase, horizon] : testing::exchange_horizons(schedule)) out.push_back(horizon);
  return out;
}

TEST(ProgramExecutorTest, PointToPointAndMulticastTransfersFeedTheKernels) {
  // 2 words: one send word; 70 words: a send and a continuation; 1000: long
  // receives whose PIC comes first.
  for (const std::uint32_t words : {2u, 70u, 1000u}) {
    SCOPED_TRACE(words);
    // run_against_oracle runs the schedule both on the device and on the schedule executor and
    // compares them after each exchange, so a single exchange phase gives one comparison.
    const OracleRun run = run_against_oracle(multicast_schedule(words), multicast_inputs(words));
    ASSERT_EQ(run.device->violations, std::vector<std::string>{});
    ASSERT_TRUE(run.executor->completed());
    EXPECT_EQ(run.mismatches, std::vector<std::string>{});
    EXPECT_EQ(run.compared_phases, 1u);

    const RunFigures& f = run.executor->figures();
    EXPECT_EQ(f.tiles, 4u);
    EXPECT_EQ(f.exchange_phases, 1u);
    EXPECT_EQ(f.compute_phases, 1u);
    EXPECT_EQ(f.kernel_calls, 3u);
    // The add kernels add nothing to the flop count.
    EXPECT_EQ(f.flops, 0u);
    // The exchange takes exactly the one horizon the lowering timed for it.
    EXPECT_EQ(f.exchange_cycles, horizons(multicast_schedule(words)).at(0));
    ASSERT_EQ(f.phases.size(), 2u);
    // The last figure is three transfers of 4*words bytes each, for example 840 for 70 words.
    EXPECT_EQ(f.phases[0], (PhaseFigures{PhaseFigures::Kind::Exchange, 0, 4, f.exchange_cycles, 0, 0, 3 * 4 * words}));
    // Every supervisor ends in the completion trap, its word 1.
    for (const std::uint32_t physical : run.images.physical) {
      EXPECT_EQ(run.device->contexts.at({physical, 0}).stopped, true);
      EXPECT_EQ(run.device->memory().read_u32(physical, testing::kState), 1u);
    }
  }
}

// A GEMM from A16 row shards, its bias, GeLU into A16 blocks and a second
// GEMM reading them: the real planners' exchanges and kernels.
struct MlpGraph {
  Graph graph{16};
  std::uint64_t flops = 0;
};

MlpGraph mlp_graph() {
  MlpGraph m;
  Graph& g = m.graph;
  // Every step below takes its memory from this policy: the GEMMs take it directly, the bias uses
  // the resident arena and the GeLU uses the transient one.
  g.policy = compiler::MemoryPolicy::contiguous(0x88000, 0xE8000);
  const Matrix x = kernel_models::testing::random_matrix(24, 64, 6);
  // Twelve-row shards split the 24 rows of x into two.
  const auto shards = g.host_matrix("x", x, 12);
  // Both GEMMs use 24 rows and 64-wide column and inner blocks. Only the inner size, the column
  // count and the row block change between them.
  auto spec = [](std::uint16_t inner, std::uint16_t columns, std::uint16_t row_block) {
    compiler::BlockedGemmSpec s = compiler::testing::gemm_spec(24, inner, columns, row_block, 16);
    s.column_block = 64;
    s.inner_block = 64;
    return s;
  };
  auto up = compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(g.schedule, shards, spec(64, 128, 12),
                                                                                 g.policy);
  EXPECT_TRUE(up) << up.error().to_string();
  // Each host_blocks call supplies one weight tensor from its own seed, so the host set ends up
  // holding x and three weight tensors.
  g.host_blocks("up", up->right_blocks, 4, kernel_models::testing::random_matrix(64, 128, 7, 0.125f));
  auto bias = compiler::append_bias_f16_c16_in_arenas(g.schedule, up->output_blocks, g.policy.resident);
  EXPECT_TRUE(bias);
  g.host_blocks("up_bias", *bias, 7, kernel_models::testing::random_matrix(1, 128, 8, 0.5f));
  // The GeLU reads up's output blocks after the bias step was appended on them, so it sees biased
  // values. It writes the A16 blocks that the second GEMM takes as input.
  auto gelu = compiler::append_c16_to_a16_blocks_gelu_f16_in_arenas(g.schedule, up->output_blocks, g.policy.transient);
  EXPECT_TRUE(gelu) << gelu.error().to_string();
  auto down = compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(g.schedule, *gelu,
                                                                                     spec(128, 64, 24), g.policy);
  EXPECT_TRUE(down) << down.error().to_string();
  g.host_blocks("down", down->right_blocks, 4, kernel_models::testing::random_matrix(128, 64, 9, 0.1f));
  // Only the two GEMMs count: 2*24*64*128 = 393216 each, 786432 together. The bias and the GeLU
  // add none.
  m.flops = 2ull * 24 * 64 * 128 + 2ull * 24 * 128 * 64;
  return m;
}

TEST(ProgramExecutorTest, PlannedGemmChainAgreesWithTheOracleAfterEveryExchange) {
  MlpGraph m = mlp_graph();
  const OracleRun run = run_against_oracle(m.graph.schedule, m.graph.host);
  ASSERT_EQ(run.device->violations, std::vector<std::string>{});
  ASSERT_TRUE(run.executor->completed());
  EXPECT_EQ(run.mismatches, std::vector<std::string>{});
  const RunFigures& f = run.executor->figures();
  EXPECT_EQ(run.compared_phases, f.exchange_phases);
  EXPECT_EQ(f.exchange_phases, horizons(m.graph.schedule).size());
  EXPECT_EQ(f.flops, m.flops);
  std::uint64_t cycles = 0;
  for (const std::uint64_t h : horizons(m.graph.schedule)) cycles += h;
  // The device's total exchange time must equal the sum of the lowering's horizons exactly.
  EXPECT_EQ(f.exchange_cycles, cycles);
}

TEST(ProgramExecutorTest, RepeatedInvocationsRunTheProgramAgain) {
  MlpGraph m = mlp_graph();
  // The third argument is the invocation count. Three invocations must run the same program three
  // times and still agree with the oracle.
  const OracleRun once = run_against_oracle(m.graph.schedule, m.graph.host, 1);
  const OracleRun thrice = run_against_oracle(m.graph.schedule, m.graph.host, 3);
  ASSERT_EQ(thrice.device->violations, std::vector<std::string>{});
  ASSERT_TRUE(thrice.executor->completed());
  EXPECT_EQ(thrice.mismatches, std::vector<std::string>{});
  EXPECT_EQ(thrice.executor->figures().exchange_phases, 3 * once.executor->figures().exchange_phases);
  EXPECT_EQ(thrice.executor->figures().flops, 3 * once.executor->figures().flops);
}

TEST(ProgramExecutorTest, ResultsDoNotDependOnTheThreadCount) {
  auto memory_with = [](std::size_t threads) {
    // The limit holds only while this object lives, so each call of the lambda builds and runs the
    // graph under its own thread count.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    MlpGraph m = mlp_graph();
    const OracleRun run = run_against_oracle(m.graph.schedule, m.graph.host);
    std::vector<std::uint8_t> all;
    // The whole memory of every tile, from kBase to kEnd, is compared, not just the outputs.
    for (const std::uint32_t physical : run.images.physical) {
      const auto bytes = run.device->memory().read_bytes(physical, SparseTileMemory::kBase,
                                                         SparseTileMemory::kEnd - SparseTileMemory::kBase);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  };
  // One thread and eight threads must leave byte-identical memories.
  EXPECT_TRUE(memory_with(1) == memory_with(8));
}

}  // namespace
}  // namespace ipu::sim

namespace ipu::sim {
namespace {

using testing::TestDevice;

std::uint32_t word_at(TestDevice& d, std::uint32_t physical, std::uint32_t address) {
  return d.memory().read_u32(physical, address).value();
}

// The address of the first word of the tile's program equal to `word`.
std::uint32_t find_word(TestDevice& d, std::uint32_t physical, std::uint32_t word) {
  // The scan moves word by word from kProgram, and the first match wins.
  for (std::uint32_t a = testing::kProgram; a < testing::kProgramEnd; a += 4)
    if (word_at(d, physical, a) == word) return a;
  ADD_FAILURE() << "no word " << word << " on tile " << physical;
  return 0;
}

struct BrokenProgram {
  const char* what;
  std::uint16_t tile;  // logical
  // This hook is applied to the loaded device, with its images and the tile's physical number. It
  // is empty for cases that break the schedule instead.
  std::function<void(TestDevice&, const testing::Images&, std::uint32_t physical)> corrupt;
  // This edits the schedule before it runs. It is empty for cases that corrupt memory.
  std::function<void(compiler::Schedule&)> change_schedule;
  // This becomes the executor's word budget. The spinning case lowers it to 1000 so the run stops
  // early.
  std::uint64_t word_budget;
  std::string expected;  // the first violation
  // This is checked against the supervisor context's status, which holds it shifted left by four
  // bits. It is empty where no tile traps.
  std::optional<std::uint32_t> exception;  // of the trapped supervisor
};

TEST(ProgramExecutorTest, ABrokenControlProgramStopsTheRunNamingTileAndAddress) {
  const exchange::Topology topology = exchange::Topology::c600();
  // This is the add kernel's body address, which the kernel-call message names twice.
  const std::uint32_t add_body = testing::runtime_image({"add_f16"}).symbols.at("quarn_add_f16");
  const BrokenProgram cases[] = {
      {"a word that is neither a control word nor a native body", 2,
       [](TestDevice& d, const testing::Images&, std::uint32_t p) { d.memory().write_u32(p, testing::kProgram, 0xDEADBEEF); },
       {}, 1 << 20,
       fmt::format("tile {} (logical 2) traps at 0x68000: word 0xdeadbeef at 0x68000 is neither a control word nor a "
                   "native body", topology[2]),
       9},
      {"a kernel call its model rejects", 2, {},
       [](compiler::Schedule& s) { s.phases[1].compute()->commands[1].args = {2, 1, 0}; }, 1 << 20,
       fmt::format("tile {} (logical 2) traps at 0x{:x}: kernel at 0x{:x}: kernel model: kernel add_f16 argument words "
                   "2, 1, 0 do not split 2 words over 6 workers", topology[2], add_body, add_body),
       8},
      {"a tile that skips its exchange", 3,
       [](TestDevice& d, const testing::Images&, std::uint32_t p) {
         // This overwrites tile 3's first program word equal to call_word(10, 0x58000) with
         // 0x19000000. As the expected message shows, tile 3 then reaches completion while tile 0
         // waits at the exchange.
         d.memory().write_u32(p, find_word(d, p, runtime::static_codegen::call_word(10, 0x58000)), 0x19000000);
       },
       {}, 1 << 20,
       fmt::format("tile 0 (logical 0) waits at an exchange after 0 host phases while tile {} (logical 3) waits at "
                   "completion after 0", topology[3]),
       std::nullopt},
      {"a tile that spins", 1,
       [](TestDevice& d, const testing::Images&, std::uint32_t p) {
         // This is a two-word program at kProgram that, as the expected message shows, keeps
         // running without reaching a synchronisation. The case's word budget of 1000 stops it
         // with exception 10.
         const std::vector<std::uint32_t> loop{0x19000000u | testing::kProgram, 0x43000000u};
         testing::write_words(d.memory(), p, testing::kProgram, loop);
       },
       {}, 1000, fmt::format("tile {} (logical 1) traps at 0x68000: runs 1000 words without reaching a synchronisation",
                             topology[1]),
       10},
  };
  for (const BrokenProgram& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh schedule, since change_schedule edits it in place.
    compiler::Schedule schedule = multicast_schedule();
    if (c.change_schedule) c.change_schedule(schedule);
    ProgramExecutorOptions options;
    options.word_budget = c.word_budget;
    const std::uint32_t physical = topology[c.tile];
    // The run uses one invocation. The hook receives the device and its images and leaves them
    // untouched when the case has no corruption.
    const OracleRun run = run_against_oracle(schedule, multicast_inputs(), 1, std::move(options),
                                             [&](TestDevice& d, const testing::Images& images) {
                                               if (c.corrupt) c.corrupt(d, images, physical);
                                             });
    EXPECT_FALSE(run.executor->completed());
    ASSERT_FALSE(run.device->violations.empty());
    // Only the first violation is checked.
    EXPECT_EQ(run.device->violations.front(), c.expected);
    // The skipped exchange stalls rather than traps, so that case carries no exception.
    if (c.exception) {
      const ContextState state = run.device->contexts.at({physical, 0});
      EXPECT_TRUE(state.stopped);
      // For example, exception 9 expects status 0x90.
      EXPECT_EQ(state.status, *c.exception << 4);
    }
  }
}

TEST(ProgramExecutorTest, ASwappedOutputLayoutShowsInTheGemmResults) {
  MlpGraph m = mlp_graph();
  ProgramExecutorOptions options;
  // This swaps output columns 3 and 9 of the gemm_f16_init kernel. The run still completes without
  // violations, so only the oracle comparison can reveal it.
  options.faults.column_swaps = {InjectedFaults::ColumnSwap{"gemm_f16_init", 3, 9}};
  const OracleRun run = run_against_oracle(m.graph.schedule, m.graph.host, 1, std::move(options));
  ASSERT_EQ(run.device->violations, std::vector<std::string>{});
  ASSERT_TRUE(run.executor->completed());
  EXPECT_FALSE(run.mismatches.empty());
}

TEST(ProgramExecutorTest, InjectedFaultsParseFromTheirTextForm) {
  using Shift = InjectedFaults::ReceiveShift;
  using Swap = InjectedFaults::ColumnSwap;
  using Flip = InjectedFaults::ByteFlip;
  // The faults a text must give, set member by member.
  const auto faults = [](auto set) {
    // The helper starts from default faults and lets the setter fill in only the members the text
    // names.
    InjectedFaults f;
    set(f);
    return f;
  };
  // An empty text parses to no faults, and items are joined with ';'. A receive may carry a
  // negative cycle count and an optional tile, and a mask may be decimal or hex with either 0x or
  // 0X.
  const std::pair<std::string, InjectedFaults> good[] = {
      {"", {}},
      {"receive:4:1", faults([](InjectedFaults& f) { f.receive_shift = Shift{4, 1, {}}; })},
      {"receive:0:-2:130", faults([](InjectedFaults& f) { f.receive_shift = Shift{0, -2, 130}; })},
      {"columns:gemm_f16:0:15", faults([](InjectedFaults& f) { f.column_swaps = {Swap{"gemm_f16", 0, 15}}; })},
      {"receive:7:1;columns:attention_pv:2:3;columns:gemm:4:5", faults([](InjectedFaults& f) {
         f.receive_shift = Shift{7, 1, {}};
         f.column_swaps = {Swap{"attention_pv", 2, 3}, Swap{"gemm", 4, 5}};
       })},
      {"weight-byte:encoder_layer_00.mlp_up.weight:4097:0x80",
       faults([](InjectedFaults& f) { f.byte_flips = {Flip{"encoder_layer_00.mlp_up.weight", 4097, 0x80}}; })},
      {"weight-byte:w:0:255;weight-byte:v:3:0X0f",
       faults([](InjectedFaults& f) { f.byte_flips = {Flip{"w", 0, 255}, Flip{"v", 3, 0x0F}}; })},
      {"softmax-uniform", faults([](InjectedFaults& f) { f.uniform_softmax = true; })},
      {"score-scale:head_dim", faults([](InjectedFaults& f) { f.scores_over_head_dim = true; })},
  };
  for (const auto& [text, expected] : good) {
    const auto parsed = parse_injected_faults(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // Each of these is refused: a missing, zero, non-numeric or empty field, an unknown fault, a
  // column swapped with itself, column 16 (15 passes), a trailing ';', masks of 0, 256 or a bare
  // 0x, a negative offset, an argument on softmax-uniform, and a score-scale other than head_dim.
  for (const std::string text :
       {"receive:4", "receive:4:0", "receive:x:1", "columns:gemm:3:3", "columns:gemm:0:16", "columns::0:1", "drop:1",
        "receive:1:1;", "weight-byte:w:1:0", "weight-byte:w:1:256", "weight-byte:w:-1:1", "weight-byte::1:1",
        "weight-byte:w:1", "weight-byte:w:1:0x", "softmax-uniform:1", "score-scale", "score-scale:2"}) {
    const auto parsed = parse_injected_faults(text);
    EXPECT_FALSE(parsed) << text;
  }
  // A bad item after a good one still fails the whole text, and the message quotes only the bad
  // item.
  EXPECT_EQ(parse_injected_faults("receive:1:1;drop").error(),
            "injected fault \"drop\" is none of receive:EXCHANGE:CYCLES[:TILE], columns:KERNEL:FIRST:SECOND, "
            "weight-byte:BINDING:OFFSET:MASK, softmax-uniform or score-scale:head_dim");
}

}  // namespace
}  // namespace ipu::sim
