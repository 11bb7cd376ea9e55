#include "ipu/runtime/tool/kernel_compilation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "ipu/elf/inspect.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/elf/native_bodies.hpp"
#include "ipu/elf/testing.hpp"
#include "ipu/support/testing/events.hpp"
#include "kernel_fixture.hpp"

namespace ipu::runtime {
namespace {

using namespace testing;
using elf::test::RecordingSdk;
using elf::test::TempDir;

// Flattens the kernel names of all commands, in phase and command order. Phases without a compute
// part, such as an exchange, contribute nothing.
std::vector<std::string> kernel_names_of(const std::vector<Phase>& phases) {
  std::vector<std::string> names;
  for (const auto& p : phases) {
    // compute() yields null for a non-compute phase, which is how the exchange phase is skipped.
    if (const auto* c = p.compute()) {
      for (const auto& command : c->commands) names.push_back(command.key.kernel);
    }
  }
  return names;
}

// ---- GEMM row specialisation ----------------------------------------------

TEST(SpecializeGemmRowOperations, NamesRowCommandsByTheirBlockShape) {
  // One command before specialisation, the block shape it carries, and the name expected after the
  // pass.
  struct Case {
    std::string before;
    std::vector<std::uint64_t> shape;
    std::string after;
  };
  // Only the first three shape entries are used, as rows, inner and output. So {61, 64, 128, 9}
  // turns gemm_f8_init_large_rows into gemm_f8_init_rows_61_inner_64_output_128. Names without a
  // GEMM kind and a small or large rows marker stay as they are, already specialised names stay,
  // and copy_u64 shows that a non-row command may carry an empty shape.
  const Case cases[] = {
      {"gemm_f16_init_small_rows", {16, 64, 64}, "gemm_f16_init_rows_16_inner_64_output_64"},
      {"gemm_f16_f8w_accumulate_large_rows", {128, 64, 32}, "gemm_f16_f8w_accumulate_rows_128_inner_64_output_32"},
      {"gemm_f8_init_large_rows", {61, 64, 128, 9}, "gemm_f8_init_rows_61_inner_64_output_128"},
      {"attention_qk_init_small_rows", {9, 80, 96}, "attention_qk_init_small_rows"},  // not a GEMM row kernel
      {"gemm_small_rows", {1, 2, 3}, "gemm_small_rows"},                              // prefix "gemm" only
      {"_small_rows", {1, 2, 3}, "_small_rows"},
      {"gemm_f16_init_rows_16_inner_64_output_64", {16, 64, 64}, "gemm_f16_init_rows_16_inner_64_output_64"},
      {"copy_u64", {}, "copy_u64"},
  };
  std::vector<KernelCommand> commands;
  for (const auto& c : cases) commands.push_back(kernel_command(c.before, c.shape));
  // Each compute phase holds the same eight commands, so phase 1 and phase 2 can be compared name
  // by name afterwards.
  std::vector<Phase> phases = {ExchangePhase{}, compute_phase(commands), compute_phase(commands)};
  // Phase 0 is an exchange and is ignored. Phase 1 is specialised, and phase 2 keeps its original
  // names because the range ends before it.
  specialize_gemm_row_operations(phases, 0, 2);  // the last phase is outside the range

  // The expected list is the eight specialised names of phase 1, followed by the eight untouched
  // names of phase 2.
  std::vector<std::string> expected, untouched;
  for (const auto& c : cases) {
    expected.push_back(c.after);
    untouched.push_back(c.before);
  }
  expected.insert(expected.end(), untouched.begin(), untouched.end());
  EXPECT_EQ(kernel_names_of(phases), expected);

  // Covering all three phases now specialises phase 2 as well. The repeated call leaves every name
  // unchanged, because specialised names no longer match the row markers.
  specialize_gemm_row_operations(phases, 0, 3);
  specialize_gemm_row_operations(phases, 0, 3);  // a second pass changes nothing
  const auto twice = kernel_names_of(phases);
  // The last eight names (phase 2) are compared with the first eight (phase 1). They are equal
  // only if phase 2 was specialised exactly as phase 1 was and the second pass changed nothing.
  EXPECT_TRUE(std::equal(twice.begin() + 8, twice.end(), twice.begin()));
}

// A row command with fewer than three shape entries aborts. The message names the first dimension
// that is missing: all of them, then inner, then output.
TEST(SpecializeGemmRowOperationsDeathTest, StopsWhenARowCommandLacksItsBlockShape) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::string message;
  };
  const Case cases[] = {{{}, "GEMM row specialization requires its block shape"},
                        {{16}, "GEMM specialization requires its inner block shape"},
                        {{16, 64}, "GEMM specialization requires its output block shape"}};
  for (const auto& c : cases) {
    // Each case runs on a single-phase graph, with the range covering that one phase.
    std::vector<Phase> phases = {compute_phase({kernel_command("gemm_f16_init_small_rows", c.shape)})};
    EXPECT_DEATH(specialize_gemm_row_operations(phases, 0, 1), c.message);
  }
}

// ---- GEMM shapes ----------------------------------------------------------

TEST(CollectGemmShapes, OneShapePerKindAndBlockShapeInSetOrder) {
  // Init and accumulate names with the same kind and block map to one shape, and "+16" parses like
  // 16, so both collapse into existing entries. The f32 kind, the unspecialised name and the
  // attention name add no shape.
  const std::vector<Phase> phases = {compute_phase({
      kernel_command("gemm_f8_init_rows_16_inner_64_output_64"),
      kernel_command("gemm_f16_init_rows_128_inner_64_output_64"),
      kernel_command("gemm_f16_accumulate_rows_16_inner_64_output_64"),
      kernel_command("gemm_f16_init_rows_16_inner_64_output_64"),  // same object as the accumulate above
      kernel_command("gemm_f16_f8w_init_rows_16_inner_64_output_64"),
      kernel_command("gemm_f16_init_rows_16_inner_128_output_32"),
      kernel_command("gemm_f16_init_rows_+16_inner_64_output_64"),  // "+16" reads as 16
      kernel_command("gemm_f32_init_rows_16_inner_64_output_64"),   // not compiled
      kernel_command("gemm_f16_init_small_rows"),                   // not specialised: no markers
      kernel_command("attention_qk_init_small_rows_q9_9_k91_92"),
  })};
  const std::set<GemmShape> shapes = collect_gemm_shapes(phases).value();
  // The expected order matches comparing the kind text first, so "gemm_f16" precedes
  // "gemm_f16_f8w", which precedes "gemm_f8". Rows, inner and output follow, so (16, 64, 64) comes
  // before (16, 128, 32).
  const std::vector<GemmShape> expected = {{"gemm_f16", 16, 64, 64},     {"gemm_f16", 16, 128, 32},
                                           {"gemm_f16", 128, 64, 64},    {"gemm_f16_f8w", 16, 64, 64},
                                           {"gemm_f8", 16, 64, 64}};
  EXPECT_EQ(std::vector<GemmShape>(shapes.begin(), shapes.end()), expected);
}

// A field must parse as an unsigned number that fits in 16 bits. The error names the failing field
// and the whole command name.
TEST(CollectGemmShapes, RejectsShapeFieldsThatAreNotSixteenBitNumbers) {
  struct Case {
    std::string name;
    std::string text;
  };
  // 70000 exceeds 65535, -1 is negative, "6 4" contains a space, and an empty field between
  // underscores or at the end is also rejected.
  const Case cases[] = {
      {"gemm_f16_init_rows_16_inner_64_output_70000", "invalid GEMM output operation"},
      {"gemm_f16_init_rows_-1_inner_64_output_64", "invalid GEMM row operation"},
      {"gemm_f16_init_rows_16_inner_6 4_output_64", "invalid GEMM inner operation"},
      {"gemm_f8_init_rows_16_inner__output_64", "invalid GEMM inner operation"},
      {"gemm_f16_f8w_init_rows_16_inner_64_output_", "invalid GEMM output operation"},
  };
  for (const auto& c : cases) {
    const auto r = collect_gemm_shapes(std::vector<Phase>{compute_phase({kernel_command(c.name)})});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), "link error: " + c.text + " " + c.name);
  }
}

// ---- the driver -----------------------------------------------------------

const AttentionKernelShape kAttention{72, 80, 96};
// The four variant numbers appear as the _q9_9_k91_92 suffix of attention symbols. Its first two
// also become the QK GEMM's small and large row counts, as the command line checked below shows.
const AttentionKernelVariant kVariant{9, 9, 91, 92};

// A graph with two FP16 shapes, one FP16-with-FP8-weights shape, one native
// FP8 shape (which needs quantisation) and an FP8 expansion.
std::vector<Phase> fp8_graph() {
  // Rows 61 and 62 give two distinct FP16 shapes, because init and accumulate differ in rows.
  // gemm_f8_ calls for the quantisation objects, expand_f8_f143_to_f16 for the expansion objects,
  // and add_f16 is not a GEMM.
  return {ExchangePhase{},
          compute_phase({kernel_command("gemm_f16_init_rows_61_inner_64_output_64"),
                         kernel_command("gemm_f16_accumulate_rows_62_inner_64_output_64"),
                         kernel_command("expand_f8_f143_to_f16"),
                         kernel_command("gemm_f16_f8w_init_rows_61_inner_64_output_128")}),
          compute_phase({kernel_command("gemm_f8_accumulate_rows_16_inner_64_output_64"), kernel_command("add_f16")})};
}

// Each test gets a fresh temporary directory, a recording SDK inside it, and an event capture at
// trace level.
class CompileObjectsTest : public ::testing::Test {
 protected:
  // TMPDIR is placed inside the test directory, so the driver's build folder can be inspected and
  // removed there.
  MapEnv env() const {
    return MapEnv{{"POPLAR_SDK_ENABLED", sdk_.root().string()},
                  {"IPU_KERNEL_CACHE", (dir_ / "cache").string()},
                  {"TMPDIR", (dir_ / "tmp").string()}};
  }
  // The per-process build folder the driver creates under TMPDIR; the tests check whether it
  // exists.
  fs::path build_folder() const { return dir_ / "tmp" / ("vantor-" + std::to_string(::getpid())); }

  // The source and first define of each popc run, e.g. "gemm_f16_64_amp.S
  // -DGEMM_INNER_BLOCK_DIMENSION=64".
  std::vector<std::string> popc_runs() const {
    // Splits each popc command at single spaces. For "popc --target ipu21 -O2 src -o out", words 0
    // to 3 are the fixed options and the source is third from last, just before "-o out".
    std::vector<std::string> out;
    for (const auto& line : sdk_.runs()) {
      if (!line.starts_with("popc ")) continue;
      std::vector<std::string> words;
      for (std::size_t at = 0; at < line.size();) {
        // find returns npos after the last word, so min clamps the end to the line length.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      const std::string source = fs::path(words[words.size() - 3]).filename().string();
      // Seven words mean no define. Beyond that, word 4 is the first define, right after -O2.
      out.push_back(words.size() > 7 ? source + " " + words[4] : source);
    }
    return out;
  }

  // Events of every level are built (their fields evaluated) as the
  // compilations run.
  log::testing::EventCapture events_{"trace"};
  TempDir dir_;
  // Built from dir_, so dir_ must stay declared before sdk_ for the path to exist when the SDK is
  // created.
  RecordingSdk sdk_{dir_ / "sdk", kStandinSdk};
};

// The object's defined symbols, comma-separated (its identity in the list).
std::string identify(const std::vector<std::uint8_t>& object) {
  // Lists the object's defined symbols with some filtered out, so each object gets a short, stable
  // label.
  const auto summary = elf::inspect_object(object).value();
  std::string s;
  for (const auto& name : summary.defined_symbols) {
    // The runtime object's helper symbols are dropped, so it is labelled by quarn_static_start
    // alone.
    if (name.starts_with("quarn_static_") && name != "quarn_static_start") continue;
    // Attention symbols are kept only for the few stems listed, which keeps the attention objects'
    // labels short.
    if (name.starts_with("quarn_attention_") && !name.starts_with("quarn_attention_qk_init_small") &&
        !name.starts_with("quarn_attention_pv_init_small") && !name.starts_with("quarn_attention_softmax_small_query_small") &&
        !name.starts_with("quarn_attention_pack_query") && !name.starts_with("quarn_attention_unpack")) {
      continue;
    }
    // A codelet name is kept only when it is the object's first defined symbol, so codelet objects
    // are labelled by their leading codelet.
    if (name.starts_with("__runCodelet_") && name != summary.defined_symbols.front()) continue;
    s += (s.empty() ? "" : ",") + name;
  }
  return s;
}

TEST_F(CompileObjectsTest, CompilesInItsOrderAndListsInLinkOrder) {
  const MapEnv environment = env();
  const auto objects = compile_objects(fp8_graph(), std::vector{kAttention}, kVariant, environment).value();

  std::vector<std::string> listed;
  for (const auto& o : objects) listed.push_back(identify(o));
  // Link order: the runtime start, the support kernels with their codelets, the worker routine,
  // the GEMMs in shape-set order, the attention objects, then the expansion and quantisation
  // objects. Counting from zero, the QK object is entry 19.
  const std::vector<std::string> expected_list = {
      "quarn_static_start",
      "quarn_add_f16",
      "quarn_add_bias_f16_c16",
      "quarn_relayout_f16_c16_to_a16",
      "quarn_copy_u64,quarn_reblock_f16_a16_to_a16,quarn_reblock_f16_c16_to_a16",
      "quarn_gelu_f16_c16_to_a16",
      "__runCodelet_AddLayerNormAffineF16",
      "quarn_add_layer_norm_affine_f16,quarn_layer_norm_affine_f16",
      "__runCodelet_AttentionPackKeyF16",
      "quarn_attention_pack_query_f16",
      "__runCodelet_AttentionUnpackHeadF16",
      "quarn_attention_unpack_head_f16",
      "quarn_worker_run_codelets",
      "quarn_gemm_f16_accumulate_rows_61_inner_64_output_64,quarn_gemm_f16_init_rows_61_inner_64_output_64",
      "quarn_gemm_f16_accumulate_rows_62_inner_64_output_64,quarn_gemm_f16_init_rows_62_inner_64_output_64",
      "quarn_gemm_f16_f8w_accumulate_rows_61_inner_64_output_128,quarn_gemm_f16_f8w_init_rows_61_inner_64_output_128",
      "quarn_gemm_f8_accumulate_rows_16_inner_64_output_64,quarn_gemm_f8_init_rows_16_inner_64_output_64",
      "__runCodelet_AttentionMergeLargeQueryFinalBlockF16Q9_9K91_92",
      "quarn_attention_softmax_small_query_small_key_f16_q9_9_k91_92",
      "quarn_attention_qk_init_small_rows_q9_9_k91_92",
      "quarn_attention_pv_init_small_rows_q9_9_k91_92",
      "__runCodelet_ExpandF8F143ToF16",
      "quarn_expand_f8_f143_to_f16",
      "__runCodelet_QuantizeA16ToA32F143",
      "quarn_quantize_a16_to_a32_f143,quarn_quantize_reblock_a16_to_a32_f143",
  };
  EXPECT_EQ(listed, expected_list);

  // Compilation order differs from link order. The runtime comes first, then one GEMM run per
  // shape (four here), the FP8 sources, the support sources and the attention sources. The two
  // attention GEMMs with inner 80 and 96 follow, and worker_support.S comes last.
  const std::vector<std::string> expected_compilation = {
      "static_runtime.S",
      "gemm_f16_64_amp.S -DGEMM_INNER_BLOCK_DIMENSION=64",
      "gemm_f16_64_amp.S -DGEMM_INNER_BLOCK_DIMENSION=64",
      "gemm_f16_64_amp.S -DGEMM_INNER_BLOCK_DIMENSION=64",
      "gemm_f16_64_amp.S -DGEMM_INNER_BLOCK_DIMENSION=64",
      "expand_f8_f143_to_f16.cpp",
      "expand_f8_f143_to_f16.S",
      "quantize_a16_to_a32_f143.cpp",
      "quantize_a16_to_a32_f143.S",
      "add_f16.S",
      "add_bias_f16.S",
      "relayout_f16.S",
      "reblock_f16.S",
      "gelu_relayout_f16.S",
      "layer_norm_f16.cpp",
      "layer_norm_f16.S",
      "attention_pack_f16.cpp -DATTENTION_HEAD_DIMENSION=72",
      "attention_pack_f16.S",
      "attention_unpack_f16.cpp -DATTENTION_HEAD_DIMENSION=72",
      "attention_unpack_f16.S",
      "flash_attention_f16.cpp -DATTENTION_HEAD_DIMENSION=72",
      "flash_attention_f16.S -D__runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16=__runCodelet_"
      "AttentionSoftmaxSmallQuerySmallKeyF16Q9_9K91_92",
      "gemm_f16_64_amp.S -DGEMM_INNER_BLOCK_DIMENSION=80",
      "gemm_f16_64_amp.S -DGEMM_INNER_BLOCK_DIMENSION=96",
      "worker_support.S",
  };
  EXPECT_EQ(popc_runs(), expected_compilation);

  // The QK product's command line, whose output is the temporary renamed
  // into its cache entry.
  std::string qk;
  // The QK run is found by its init symbol on the command line; the last matching line wins.
  for (const auto& line : sdk_.runs()) {
    if (line.find("quarn_attention_qk_init_small") != std::string::npos) qk = line;
  }
  const std::string source = (device_source_folder() / "gemm_f16_64_amp.S").string();
  // The QK product reuses the FP16 GEMM source with inner 80 and output 96 from kAttention, row
  // counts of 9 from kVariant, and all four entry symbols carrying the variant suffix.
  const std::string prefix =
      "popc --target ipu21 -O2 -DGEMM_INNER_BLOCK_DIMENSION=80 -DGEMM_OUTPUT_COLUMNS=96 -DGEMM_SMALL_ROWS=9 "
      "-DGEMM_LARGE_ROWS=9 -DGEMM_INIT_SMALL_SYMBOL=quarn_attention_qk_init_small_rows_q9_9_k91_92 "
      "-DGEMM_INIT_LARGE_SYMBOL=quarn_attention_qk_init_large_rows_q9_9_k91_92 "
      "-DGEMM_ACCUMULATE_SMALL_SYMBOL=quarn_attention_qk_accumulate_small_rows_q9_9_k91_92 "
      "-DGEMM_ACCUMULATE_LARGE_SYMBOL=quarn_attention_qk_accumulate_large_rows_q9_9_k91_92 " +
      source + " -o ";
  ASSERT_TRUE(qk.starts_with(prefix)) << qk;
  // Everything after "-o " is the output path popc wrote.
  const fs::path temporary = qk.substr(prefix.size());
  // The temporary output no longer exists, while its folder holds kernel.gp and a kernel.o whose
  // bytes equal listed object 19, the QK object.
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::exists(temporary.parent_path() / "kernel.gp"));
  EXPECT_EQ(elf::read_file(temporary.parent_path() / "kernel.o").value(), objects[19]);
  // The build folder is left in place after a compiling run.
  EXPECT_TRUE(fs::is_directory(build_folder()));
}

// The second call must return byte-identical objects from the cache, add no SDK run, and not
// recreate the build folder that was removed.
TEST_F(CompileObjectsTest, ACachedGraphRunsNoToolAndCreatesNoBuildFolder) {
  const MapEnv environment = env();
  const std::vector<Phase> graph = {compute_phase({kernel_command("gemm_f16_init_rows_16_inner_64_output_64")})};
  const auto first = compile_objects(graph, std::vector{kAttention}, kVariant, environment).value();
  // 13 objects are compiled for any graph, plus one GEMM shape and the four attention objects.
  EXPECT_EQ(first.size(), 13u + 1u + 4u);  // no FP8 command: no FP8 kernels
  const std::size_t runs = sdk_.runs().size();
  fs::remove_all(build_folder());

  EXPECT_EQ(compile_objects(graph, std::vector{kAttention}, kVariant, environment).value(), first);
  EXPECT_EQ(sdk_.runs().size(), runs);
  EXPECT_FALSE(fs::exists(build_folder()));
}

TEST_F(CompileObjectsTest, TriggersOnlyOnTheExactFp8Names) {
  const MapEnv environment = env();
  // An expansion needs the exact name; quantisation any "gemm_f8_" name.
  const std::vector<Phase> graph = {
      compute_phase({kernel_command("expand_f8_f143_to_f16_x"), kernel_command("gemm_f8_anything")})};
  const auto objects = compile_objects(graph, std::vector{kAttention}, kVariant, environment).value();
  // 13 fixed objects, four attention objects and the two quantisation objects; no GEMM object,
  // because no shape parsed.
  ASSERT_EQ(objects.size(), 13u + 4u + 2u);
  // Indices 13 to 16 are attention, so the quantisation codelet sits at 17.
  EXPECT_EQ(identify(objects[17]), "__runCodelet_QuantizeA16ToA32F143");
}

// Shape parsing fails after the runtime is compiled but before any GEMM run. The error is a link
// error that carries an elf::ElfError.
TEST_F(CompileObjectsTest, ABadGemmNameStopsAfterTheRuntimeAndBeforeAnyGemm) {
  const MapEnv environment = env();
  const std::vector<Phase> graph = {compute_phase({kernel_command("gemm_f16_init_rows_16_inner_64_output_70000")})};
  const auto r = compile_objects(graph, std::vector{kAttention}, kVariant, environment);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "link error: invalid GEMM output operation gemm_f16_init_rows_16_inner_64_output_70000");
  EXPECT_NE(r.error().get<elf::ElfError>(), nullptr);
  EXPECT_EQ(popc_runs(), std::vector<std::string>{"static_runtime.S"});
}

TEST_F(CompileObjectsTest, NeedsTheSdkSetting) {
  // Only the cache setting is given, so the missing SDK setting is reported before any tool runs.
  const MapEnv environment{{"IPU_KERNEL_CACHE", (dir_ / "cache").string()}};
  const auto r = compile_objects({}, std::vector{kAttention}, kVariant, environment);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "POPLAR_SDK_ENABLED must be set");
  EXPECT_TRUE(sdk_.runs().empty());
}

TEST_F(CompileObjectsTest, AToolFailureEndsTheDriverWithTheToolchainError) {
  sdk_.use_popc("case \"$*\" in *add_bias_f16.S*) exit 1;; esac\n");
  const MapEnv environment = env();
  const auto r = compile_objects({}, std::vector{kAttention}, kVariant, environment);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "tool failed: popc exited with exit status: 1");
  // The driver stops at the failing run, so add_bias_f16.S is the last popc run recorded.
  EXPECT_EQ(popc_runs().back(), "add_bias_f16.S");
}

// Both contract checks abort: an empty list of attention plans, and a plan that differs from the
// first one.
TEST(CompileObjectsDeathTest, AttentionPlansMustAgree) {
  TempDir dir;
  const MapEnv environment = standin_env(dir);
  EXPECT_DEATH((void)compile_objects({}, std::vector<AttentionKernelShape>{}, kVariant, environment),
               "at least one attention plan");
  // The second plan differs from kAttention only in its third number.
  const std::vector<AttentionKernelShape> disagreeing = {kAttention, {72, 80, 64}};
  EXPECT_DEATH((void)compile_objects({}, disagreeing, kVariant, environment),
               "every attention plan carries the first plan's");
}

// ---- linking what was compiled ---------------------------------------------

TEST(KernelObjectsLink, EveryKernelNameOfATinyGraphIsDefinedAndLinks) {
  TempDir dir;
  const MapEnv environment = standin_env(dir);
  const GraphKernels graph = graph_kernels(kTinyShape);
  const auto objects = compile_objects(graph.phases, std::vector{graph.attention}, graph.variant, environment).value();

  // The kernel names the tiny graph's commands call; fixture helpers build the graph and its
  // attention plan.
  std::vector<std::string> roots = quarn_names(graph.phases);
  // Every GEMM kind and the attention family are among them.
  for (const std::string name : {"quarn_gemm_f16_init_rows_16_inner_64_output_64",
                                 "quarn_gemm_f16_f8w_accumulate_rows_16_inner_64_output_64",
                                 "quarn_gemm_f8_init_rows_16_inner_64_output_64", "quarn_expand_f8_f143_to_f16",
                                 "quarn_attention_qk_init_small_rows_q4_4_k16_16",
                                 "quarn_attention_merge_small_query_single_block_f16_q4_4_k16_16"}) {
    ASSERT_TRUE(std::find(roots.begin(), roots.end(), name) != roots.end()) << name;
  }
  roots.insert(roots.end(), kRuntimeRoutines.begin(), kRuntimeRoutines.end());
  // Linking retains every root, so each must be defined somewhere in the compiled objects.
  const elf::LinkedImage image = elf::link(objects, retaining(roots)).value();
  for (const auto& name : roots) EXPECT_TRUE(image.symbols.contains(name)) << name;
  // The runtime words are required in the image too, though they are not passed as roots.
  for (const auto& name : kRuntimeWords) EXPECT_TRUE(image.symbols.contains(name)) << name;
  EXPECT_EQ(image.entry, 0x4C018u);
}

// The tiny model's whole graph as the SigLIP builders make it, at each
// precision of the linears: every kernel name its commands call is defined
// by the objects compiled for it (with the last layer's and the head's
// attention plans) and links with the runtime's routines.
TEST(KernelObjectsLink, EveryKernelNameOfTheTinyEncoderGraphLinks) {
  TempDir dir;
  const MapEnv environment = standin_env(dir);
  const auto expanded = SiglipLinearPrecision::f143_expanded();
  const auto native = SiglipLinearPrecision::f143_native(0);
  struct Case {
    std::string what;
    SiglipEncoderPrecision precision;
    std::string marker;  // a name only that precision calls
  };
  const Case cases[] = {
      {"FP16", {}, "quarn_gemm_f16_init_rows_"},
      {"FP8 weights expanded", {expanded, expanded, expanded, expanded}, "quarn_expand_f8_f143_to_f16"},
      {"native FP8", {native, native, native, native}, "quarn_gemm_f8_init_rows_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each precision produces its own graph, with several attention plans that compile_objects
    // requires to agree.
    const SiglipGraphKernels graph = siglip_graph_kernels(tiny_weights(), 3, c.precision);
    ASSERT_FALSE(graph.phases.empty());
    const auto objects = compile_objects(graph.phases, graph.attentions, graph.variant, environment);
    ASSERT_TRUE(objects.has_value()) << objects.error().to_string();

    std::vector<std::string> roots = quarn_names(graph.phases);
    // The marker proves this precision's kernels were actually called and compiled.
    EXPECT_TRUE(std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return r.starts_with(c.marker); }));
    // The f32-to-f16 attention conversion, named with the variant's suffix, must be among the
    // roots for every precision.
    EXPECT_TRUE(std::find(roots.begin(), roots.end(), "quarn_attention_f32_to_f16_" + graph.variant.suffix()) !=
                roots.end());
    roots.insert(roots.end(), kRuntimeRoutines.begin(), kRuntimeRoutines.end());
    const auto image = elf::link(*objects, retaining(roots));
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    for (const auto& name : roots) EXPECT_TRUE(image->symbols.contains(name)) << name;
  }
}

TEST(KernelObjectsLink, AbsentRootAndMismatchedVariantsFail) {
  TempDir dir;
  const MapEnv environment = standin_env(dir);
  const std::vector<Phase> graph = {compute_phase({kernel_command("gemm_f16_init_rows_16_inner_64_output_64")})};
  const auto objects = compile_objects(graph, std::vector{kAttention}, kVariant, environment).value();
  // No row-32 shape was compiled, so retaining that name fails with a missing-symbol error.
  EXPECT_EQ(elf::link(objects, retaining({"quarn_gemm_f16_init_rows_32_inner_64_output_64"})).error().to_string(),
            "link error: missing retained symbol quarn_gemm_f16_init_rows_32_inner_64_output_64");

  // The codelets of one variant with the wrappers of another.
  const auto toolchain = elf::Toolchain::from_sdk(kStandinSdk, environment);
  // Two variants that differ only in their second number.
  const auto a = compile_attention_variant(toolchain, dir / "build", kAttention, {9, 9, 91, 92}).value();
  const auto b = compile_attention_variant(toolchain, dir / "build", kAttention, {9, 12, 91, 92}).value();
  // The runtime (object 0), the worker routine (object 12), the first object of variant 9_9 and
  // the second object of variant 9_12. The 9_12 softmax then refers to a 9_12 codelet that nothing
  // defines.
  const std::vector<std::vector<std::uint8_t>> mixed = {objects[0], objects[12], elf::read_file(a[0].object).value(),
                                                        elf::read_file(b[1].object).value()};
  EXPECT_EQ(
      elf::link(mixed, retaining({"quarn_attention_softmax_small_query_small_key_f16_q9_12_k91_92"})).error().to_string(),
      "link error: undefined symbol __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16Q9_12K91_92");
}

// Every global body of the device sources, linked, follows its family's
// layout in the native-body table: marker, family, constants, its own final
// name, then its exit; wrappers point at their codelet and the worker routine.
TEST(KernelObjectsLink, EveryBodyFollowsItsNativeFamily) {
  TempDir dir;
  const MapEnv environment = standin_env(dir);
  const std::vector<Phase> graph = {
      compute_phase({kernel_command("gemm_f16_f8w_init_rows_61_inner_64_output_128"),
                     kernel_command("expand_f8_f143_to_f16"), kernel_command("gemm_f8_x")})};
  const auto objects = compile_objects(graph, std::vector{kAttention}, kVariant, environment).value();
  std::vector<std::string> all;
  for (const auto& o : objects) {
    const elf::ObjectSummary summary = elf::inspect_object(o).value();
    all.insert(all.end(), summary.defined_symbols.begin(), summary.defined_symbols.end());
  }
  // Every defined symbol is retained, so no body is dropped and each can be decoded below.
  const elf::LinkedImage image = elf::link(objects, retaining(all)).value();

  auto words_at = [&](std::uint32_t address) {
    std::vector<std::uint32_t> words;
    // At most 64 words are read, stopping early at the image's end.
    const std::uint64_t offset = address - image.base;  // one region: the image is contiguous
    for (std::uint64_t at = offset; at + 4 <= image.bytes.size() && words.size() < 64; at += 4) {
      words.push_back(elf::read_u32(image.bytes, at).value());
    }
    return words;
  };
  std::map<elf::native::Family, int> families;
  for (const auto& [name, address] : image.symbols) {
    // Runtime words are data rather than bodies, so they are not decoded.
    if (std::find(kRuntimeWords.begin(), kRuntimeWords.end(), name) != kRuntimeWords.end()) continue;
    std::vector<std::uint32_t> words = words_at(address);
    if (name == "quarn_static_start") {
      // The start routine begins with eight words, one per register 1 to 8. These are checked and
      // then removed, so decoding starts at its body.
      for (std::uint32_t r = 1; r <= 8; ++r) EXPECT_EQ(words[r - 1], 0x19000000u | r << 20) << "setzi $m" << r;
      words.erase(words.begin(), words.begin() + 8);
    }
    const auto body = elf::native::decode_body(words);
    ASSERT_TRUE(body.has_value()) << name;
    EXPECT_EQ(body->name, name);
    ++families[body->family->family];
    const std::uint32_t exit = words[body->exit_word];
    // The exit word is checked according to the family's exit kind. A return or program exit must
    // name the family's link register.
    switch (body->family->exit) {
      case elf::native::Exit::Return:
      case elf::native::Exit::Program:
        EXPECT_EQ(exit, 0x43000000u | std::uint32_t{body->family->link_register} << 20) << name;
        break;
      case elf::native::Exit::Halt:
        EXPECT_EQ(exit, 0x19000000u) << name;  // setzi $m0, 0, then a brz to itself
        // For a halt, the word after the exit must carry its own word address: its byte address,
        // address + 4 * (exit_word + 1), shifted right by two.
        EXPECT_EQ(words[body->exit_word + 1], 0x13000000u | (address + 4 * (body->exit_word + 1)) >> 2) << name;
        break;
    }
    // A wrapper's second constant is the worker routine's address, and its first must be the
    // address of some __runCodelet_ symbol.
    if (body->family->family == elf::native::Family::CodeletWrapper) {
      EXPECT_EQ(body->constants[1], image.symbols.at("quarn_worker_run_codelets")) << name;
      const auto codelet = std::find_if(image.symbols.begin(), image.symbols.end(),
                                        [&](const auto& s) { return s.second == body->constants[0]; });
      ASSERT_NE(codelet, image.symbols.end()) << name;
      EXPECT_TRUE(codelet->first.starts_with("__runCodelet_")) << name;
    }
  }
  // Families present: 10 runtime and support routines, 9 kernel families,
  // 7 codelet families (the bootloader family lives in the SDK's image).
  EXPECT_EQ(families.size(), 26u);
  // The expected count of codelet wrappers in this image is 21.
  EXPECT_EQ(families[elf::native::Family::CodeletWrapper], 2 + 3 + 1 + 12 + 1 + 2);

  // The GEMM constants are the shape in the name; attention codelets carry
  // the plan's dimensions and the variant.
  // A decoded body's constants point into the words it was given.
  const auto gemm_words = words_at(image.symbols.at("quarn_gemm_f16_f8w_init_rows_61_inner_64_output_128"));
  const auto gemm = elf::native::decode_body(gemm_words);
  EXPECT_EQ(std::vector<std::uint32_t>(gemm->constants.begin(), gemm->constants.end()),
            (std::vector<std::uint32_t>{0, 61, 64, 128, 1}));
  const auto merge_words = words_at(image.symbols.at("__runCodelet_AttentionMergeLargeQueryMiddleBlockF16Q9_9K91_92"));
  const auto merge = elf::native::decode_body(merge_words);
  // 72, 80 and 96 are kAttention's numbers, and 9, 9, 91 and 92 are kVariant's, after two leading
  // constants.
  EXPECT_EQ(std::vector<std::uint32_t>(merge->constants.begin(), merge->constants.end()),
            (std::vector<std::uint32_t>{1, 2, 72, 80, 96, 9, 9, 91, 92}));
}

}  // namespace
}  // namespace ipu::runtime
