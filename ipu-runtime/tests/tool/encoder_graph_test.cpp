// The tool's graphs on the generated tiny model (image 16, patch 4, hidden
// 64, 2 heads, intermediate 100, 3 layers), built as the tool builds them and
// compiled through the stand-in SDK: the encoder with the head, a batch of
// two without it, one layer with its diagnostic outputs, the template
// records under the precision settings, the stops of the full model, and the
// MAP-head-only graphs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder_graph_fixture.hpp"
#include "ipu/runtime/tool/encoder_graph.hpp"
#include "ipu/runtime/tool/graph_assembly.hpp"
#include "ipu/support/testing/events.hpp"

namespace ipu::runtime::tool {
namespace {

using runtime::testing::tiny_weights;
using testing::build_encoder;
using testing::expect_encoder_graph;
using testing::graph_env;
using testing::names_of;
using testing::record_layers;
using testing::reference_for;
using Records = std::vector<std::vector<std::size_t>>;

// Sums binding_bytes over the bindings, giving 0 for an empty list, so the packed-input checks
// below can count the inputs once per invocation and the resident bindings once.
std::uint64_t bytes_of(const std::vector<package::Binding>& bindings) {
  std::uint64_t n = 0;
  for (const auto& b : bindings) n += binding_bytes(b);
  return n;
}

// Whether every command of phases [start, end) has lost its profile data.
bool metadata_discarded(const compiler::Schedule& schedule, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t p = start; p < end; ++p) {
    if (const compiler::ComputePhase* c = schedule.phases[p].compute()) {
      for (const auto& command : c->commands) {
        if (!command.key.role.empty() || !command.key.shape.empty() || !command.metadata.empty()) return false;
      }
    }
  }
  // Reached only when no command in the range kept anything, so the embedding check at 651 needs
  // at least one command there that kept its data.
  return true;
}

// The tiny model, a reference archive of its image and a folder of the
// test's own (kernel cache and build folder).
class TinyEncoderGraph : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: `reference` is built from `dir` and `weights`,
  // so both must stay declared above it.
  const models::SiglipWeights& weights = tiny_weights();
  elf::test::TempDir dir;
  const models::TensorArchive reference = reference_for(dir, weights.config());
};

TEST_F(TinyEncoderGraph, ThreeLayersWithTheHead) {
  // Three layers with the MAP head and two invocations, so the packed input below holds two copies
  // of the inputs.
  const MapEnv env = graph_env(dir, {{"IPU_SIGLIP_LAYER_COUNT", "3"},
                                     {"IPU_SIGLIP_FULL_MODEL", ""},
                                     {"IPU_SIGLIP_INVOCATIONS", "2"}});
  // Must exist before the build so that the build's info events are captured as JSON and their
  // fields can be read by name.
  log::testing::EventCapture events("info", log::Format::Json);
  const EncoderBuild build = build_encoder(weights, reference, env);
  ASSERT_FALSE(build.packaging.objects.empty());
  expect_encoder_graph(build, 3);
  const ExecutableGraph& graph = build.packaging.graph;

  // First, middle and last layer differ in shape: three records.
  EXPECT_EQ(record_layers(build), (Records{{0}, {1}, {2}}));
  // One template region per template record, the last named after the last layer.
  ASSERT_EQ(build.template_regions.size(), 3u);
  EXPECT_EQ(build.template_regions[2].name, "siglip_encoder_layer_2");
  // The layers' 4-row query tasks and the head's 12-row ones, one 16-row key
  // block each: one kernel family.
  EXPECT_EQ(build.attention_variant.suffix(), "q4_12_k16_16");

  const auto& regions = build.profile_regions;
  // 1 embedding region, 3 layers of 5 regions each (15), and 1 tail region for the post norm and
  // head: 17 in all.
  ASSERT_EQ(regions.size(), 1u + 15u + 1u);
  EXPECT_EQ(regions[1].name, "encoder_layer_00.norm1_qkv");
  // Index 6 is 1 + 5, the first region of the second layer; index 15 is 1 + 3 * 5 - 1, the last
  // region of the third.
  EXPECT_EQ(regions[6].name, "encoder_layer_01.norm1_qkv");
  EXPECT_EQ(regions[15].name, "encoder_layer_02.mlp_down");
  EXPECT_EQ(regions[16].name, "post_norm_map_head");

  // The layers' commands lost their profile data, the embedding kept it.
  const auto ranges = testing::layer_ranges(build);
  // The layers' ranges are contiguous (checked by expect_encoder_graph), so front().start to
  // back().end covers every layer phase.
  EXPECT_TRUE(metadata_discarded(graph.schedule, ranges.front().start, ranges.back().end));
  EXPECT_FALSE(metadata_discarded(graph.schedule, 0, ranges.front().start));

  EXPECT_EQ(names_of(graph.output_bindings), (std::vector<std::string>{"pooler_output"}));
  // The head yields 12 rows of the model's 64 hidden columns.
  EXPECT_EQ(graph.output_bindings[0].shape, (std::vector<std::uint32_t>{12, 64}));
  EXPECT_EQ(names_of(graph.input_bindings), (std::vector<std::string>{"patches", "map.probe"}));
  const std::vector<std::string> constants = names_of(graph.resident_bindings);
  ASSERT_GE(constants.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(constants.begin(), constants.begin() + 3),
            (std::vector<std::string>{"patch_weight", "position_bias", "encoder_layer_00.layer_norm1.affine"}));
  EXPECT_TRUE(graph.diagnostic_bindings.empty());
  EXPECT_TRUE(graph.initial_buffers.empty());
  EXPECT_EQ(build.packaging.invocations, 2u);
  // Two invocations each take their own copy of the inputs, while the resident bindings are packed
  // once.
  EXPECT_EQ(build.packaging.packed_input.size(), 2 * bytes_of(graph.input_bindings) + bytes_of(graph.resident_bindings));

  EXPECT_TRUE(build.outputs.full_model);
  EXPECT_FALSE(build.outputs.diagnostics.has_value());
  EXPECT_EQ(build.outputs.final_rows, 12);
  EXPECT_EQ(build.facts.layer_count, 3u);
  EXPECT_EQ(build.facts.invocations, 2u);
  EXPECT_EQ(build.facts.inner, 64);
  // The facts report 128 intermediate columns, not the model's 100.
  EXPECT_EQ(build.facts.intermediate_columns, 128);
  // The 16-pixel image cut into 4-pixel patches gives a 4 by 4 grid.
  EXPECT_EQ(build.facts.patch_grid, 4u);

  const auto configured = events.with_message("configured encoder tile-memory policy");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0]["fields"]["weight_storage"], "F143");
  EXPECT_EQ(configured[0]["fields"]["resident_f16_layers"], 3);
  // Compared as the exact text of the logged field, so any change to the arena layout or its
  // formatting fails here.
  EXPECT_EQ(configured[0]["fields"]["transient"],
            "[MemoryArena { base: 360448, limit: 524288, placement: High }, "
            "MemoryArena { base: 524288, limit: 557056, placement: Low }, "
            "MemoryArena { base: 557056, limit: 950272, placement: Low }]");
  const auto layers = events.with_message("accumulated SigLIP compiler state");
  // One compiler-state event per layer, in layer order.
  ASSERT_EQ(layers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(layers[i]["fields"]["layer"], i);
    // The head's probe comes later: only the patches are inputs yet.
    EXPECT_EQ(layers[i]["fields"]["host_bindings"], 1);
    // 16 patch rows of 64 columns at 2 bytes each: 2048 bytes.
    EXPECT_EQ(layers[i]["fields"]["host_bytes"], 16 * 64 * 2);
  }
  // The last layer's event reports the phase count so far, which is the end of the last layer's
  // range.
  EXPECT_EQ(layers[2]["fields"]["phases"], ranges.back().end);
}

TEST_F(TinyEncoderGraph, TwoImagesWithoutTheHead) {
  const MapEnv env = graph_env(dir, {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_BATCH_SIZE", "2"}});
  const EncoderBuild build = build_encoder(weights, reference, env);
  ASSERT_FALSE(build.packaging.objects.empty());
  expect_encoder_graph(build, 3);
  const ExecutableGraph& graph = build.packaging.graph;
  EXPECT_EQ(record_layers(build), (Records{{0}, {1}, {2}}));
  EXPECT_EQ(names_of(graph.output_bindings), (std::vector<std::string>{"encoder_layer_02"}));
  // Two images of 16 patch rows each, flattened to 32 rows.
  EXPECT_EQ(graph.output_bindings[0].shape, (std::vector<std::uint32_t>{32, 64}));
  EXPECT_EQ(names_of(graph.input_bindings), (std::vector<std::string>{"patches"}));
  EXPECT_EQ(graph.input_bindings[0].shape, (std::vector<std::uint32_t>{32, 64}));
  // Nothing follows the last layer: no tail region.
  EXPECT_EQ(build.profile_regions.back().name, "encoder_layer_02.mlp_down");
  EXPECT_FALSE(build.outputs.full_model);
  EXPECT_EQ(build.outputs.final_rows, 32);
  EXPECT_EQ(build.outputs.batch, 2);
  // Without an invocation setting the inputs are counted once here, unlike the two copies in the
  // three-layer test.
  EXPECT_EQ(build.packaging.packed_input.size(), bytes_of(graph.input_bindings) + bytes_of(graph.resident_bindings));
}

TEST_F(TinyEncoderGraph, OneLayerOutputsItsDiagnostics) {
  // With no layer count set, the build has a single layer and adds diagnostic outputs.
  const EncoderBuild build = build_encoder(weights, reference, graph_env(dir));
  expect_encoder_graph(build, 1);
  const ExecutableGraph& graph = build.packaging.graph;
  EXPECT_EQ(names_of(graph.output_bindings),
            (std::vector<std::string>{"layer_norm2", "mlp_gelu", "encoder_layer_00"}));
  // 16 rows by 128 intermediate columns for the GELU output.
  EXPECT_EQ(graph.output_bindings[1].shape, (std::vector<std::uint32_t>{16, 128}));
  ASSERT_TRUE(build.outputs.diagnostics.has_value());
  EXPECT_EQ(binding_bytes(graph.output_bindings[0]), 16u * 64u * 2u);
  // 16 * 128 * 2 = 4096 bytes, against 16 * 64 * 2 = 2048 for the norm output.
  EXPECT_EQ(binding_bytes(graph.output_bindings[1]), 16u * 128u * 2u);
  EXPECT_EQ(record_layers(build), (Records{{0}}));
  // 1 embedding region plus the one layer's 5, with no tail region.
  ASSERT_EQ(build.profile_regions.size(), 6u);
  EXPECT_EQ(build.profile_regions.back().name, "encoder_layer_00.mlp_down");
}

TEST_F(TinyEncoderGraph, DiagnosticBoundariesAddThePostLayerNormOnlyToTheFullModel) {
  // The same settings with and without the full model: only the full model gains the
  // post_layernorm output.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full model" : "encoder only");
    MapEnv env = graph_env(dir, {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""}});
    if (full) env.set("IPU_SIGLIP_FULL_MODEL", "");
    const EncoderBuild build = build_encoder(weights, reference, env);
    EXPECT_EQ(names_of(build.packaging.graph.output_bindings),
              full ? (std::vector<std::string>{"post_layernorm", "pooler_output"})
                   : (std::vector<std::string>{"encoder_layer_02"}));
    EXPECT_EQ(build.outputs.post_layernorm_output, full);
  }
}

// The generator's tiny model with five layers.
const models::SiglipWeights& five_layer_weights() {
  // A function-local static, built once on first use; the unique_ptr keeps the model alive so the
  // returned reference stays valid for the whole process.
  static const auto model = [] {
    models::SiglipVisionConfig c = models::tiny_siglip_config();
    c.num_hidden_layers = 5;
    return std::make_unique<runtime::testing::GeneratedModel>(c, "siglip-five-layers");
  }();
  return model->weights();
}

TEST(FiveLayerEncoderGraph, TemplateRecordsFollowThePrecisionOfEachLayer) {
  const auto& weights = five_layer_weights();
  elf::test::TempDir dir;
  const models::TensorArchive reference = reference_for(dir, weights.config());
  const SiglipEncoderPrecision f16{};
  const SiglipLinearPrecision e = SiglipLinearPrecision::f143_expanded();
  // All four linear precisions expanded; in f16_attention only the first two are F16.
  const SiglipEncoderPrecision expanded{e, e, e, e};
  const SiglipEncoderPrecision f16_attention{SiglipLinearPrecision::f16(), SiglipLinearPrecision::f16(), e, e};
  using Settled = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    Records records;
    std::vector<SiglipEncoderPrecision> precisions;  // per record
    // Per run of equal-precision layers, after its first layer: the GEMM
    // footprints settled together and the further layers they serve.
    Settled settled;
  };
  // In the second case the F16 run is layers 0 and 1 (1 further layer) and the expanded run is
  // layers 2 to 4 (2 further layers), giving {4, 1} and {4, 2}; with all five layers expanded, 4
  // further layers give {4, 4}.
  const Case cases[] = {
      {"defaults: FP8 weights everywhere", {}, {{0}, {1, 2, 3}, {4}}, {expanded, expanded, expanded}, {{4, 4}}},
      {"F16 weights, resident prefix 2",
       {{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}, {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "2"}},
       {{0}, {1}, {2, 3}, {4}},
       {f16, f16, expanded, expanded},
       {{4, 1}, {4, 2}}},
      // The MLP linears are expanded in both runs, so their footprints are
      // the same in both: the second run still settles all four of its own.
      {"F16 attention linears, resident prefix 2",
       {{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"},
        {"IPU_SIGLIP_MLP_UP_PRECISION", "f143-expanded"},
        {"IPU_SIGLIP_MLP_DOWN_PRECISION", "f143-expanded"},
        {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "2"}},
       {{0}, {1}, {2, 3}, {4}},
       {f16_attention, f16_attention, expanded, expanded},
       {{4, 1}, {4, 2}}},
      {"F16 weights, resident prefix 0: every layer expanded",
       {{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}, {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "0"}},
       {{0}, {1, 2, 3}, {4}},
       {expanded, expanded, expanded},
       {{4, 4}}},
      {"FP8 weights: the prefix changes nothing",
       {{"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "0"}},
       {{0}, {1, 2, 3}, {4}},
       {expanded, expanded, expanded},
       {{4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain environment with only the layer count. The build stops at build_encoder_graph;
    // finish_encoder_graph is not called here.
    MapEnv env{{"IPU_SIGLIP_LAYER_COUNT", "5"}};
    for (const auto& [name, value] : c.settings) env.set(name, value);
    // Silences everything but the compiler's debug events, where the settled-rotation events are
    // logged.
    log::testing::EventCapture events("off,ipu_compiler=debug", log::Format::Json);
    const auto graph = build_encoder_graph(weights, reference, std::nullopt, env);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    Settled settled;
    for (const auto& event : events.with_message("settled repeated-layer GEMM rotations"))
      settled.emplace_back(event["fields"]["footprints"], event["fields"]["repeats"]);
    EXPECT_EQ(settled, c.settled);
    // The head, appended with the graph's policy, is no repeated layer.
    EXPECT_EQ(graph->policy.repeated_rotations, nullptr);
    std::vector<SiglipEncoderPrecision> precisions;
    Records records;
    // Layer indices come from counting ranges across records in order, so this assumes the records
    // list their layers in layer order.
    std::size_t layer = 0;
    for (const TemplateRecord& r : graph->template_records) {
      precisions.push_back(r.precision);
      records.emplace_back();
      for (std::size_t k = 0; k < r.ranges.size(); ++k) records.back().push_back(layer++);
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(precisions, c.precisions);
  }
}

TEST_F(TinyEncoderGraph, ProfilingAtPhaseOrStepKeepsTheLayersMetadata) {
  struct Case {
    const char* what;
    std::optional<ProfileGranularity> profiling;
    bool retain_switch;
    bool kept;
  };
  const Case cases[] = {
      {"no profiling", std::nullopt, false, false},
      {"whole-graph profile", ProfileGranularity::Graph, false, false},
      {"phase profile", ProfileGranularity::Phase, false, true},
      {"step profile", ProfileGranularity::Step, false, true},
      {"the retain switch", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapEnv env;
    if (c.retain_switch) env.set("IPU_SIGLIP_RETAIN_PROFILE_METADATA", "");
    const auto graph = build_encoder_graph(weights, reference, c.profiling, env);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    // The first range of the first record is layer 0, which is compared below with the case's
    // expected retention.
    const PhaseRange layer = graph->template_records.at(0).ranges.at(0);
    EXPECT_EQ(graph->retain_metadata, c.kept);
    // Profile data is discarded exactly when it is not kept, whether retention comes from a phase
    // or step profile or from the switch.
    EXPECT_EQ(metadata_discarded(graph->schedule, layer.start, layer.end), !c.kept);
  }
}

TEST_F(TinyEncoderGraph, FullModelStops) {
  struct Case {
    const char* layers;
    const char* batch;
    const char* error;
  };
  // Both cases pass build_encoder_graph and fail only in finish_encoder_graph: a full model with 2
  // of the model's 3 layers, and a full model with a batch of 2.
  for (const Case c : {Case{"2", "1", "full-model execution requires every encoder layer"},
                       Case{"3", "2", "batched MAP-head execution is not implemented"}}) {
    SCOPED_TRACE(c.error);
    const MapEnv env = graph_env(dir, {{"IPU_SIGLIP_FULL_MODEL", ""},
                                       {"IPU_SIGLIP_LAYER_COUNT", c.layers},
                                       {"IPU_SIGLIP_BATCH_SIZE", c.batch}});
    auto graph = build_encoder_graph(weights, reference, std::nullopt, env);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    const auto built = finish_encoder_graph(std::move(*graph), weights, env);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(), c.error);
  }
}

TEST_F(TinyEncoderGraph, EncoderSettingsStopBeforeAnythingIsBuilt) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"IPU_SIGLIP_BATCH_SIZE", "70000", "SigLIP batch size exceeds u16"},
      {"IPU_SIGLIP_BATCH_SIZE", "4096", "SigLIP flattened row count exceeds u16"},
      {"IPU_SIGLIP_RESIDENT_ORDER", "ordinary-high,ordinary-high", "SRAM allocation failed: invalid allocatable IPU21 SRAM bounds"},
      {"IPU_SIGLIP_LAYER_COUNT", "4", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets a single variable, and every case must fail before a graph exists.
    const auto graph = build_encoder_graph(weights, reference, std::nullopt, MapEnv{{c.name, c.value}});
    ASSERT_FALSE(graph.has_value());
    if (c.error != nullptr) EXPECT_EQ(graph.error().to_string(), c.error);
    else EXPECT_NE(graph.error().to_string().find("layer_count"), std::string::npos) << graph.error().to_string();
  }
}

TEST(Patch14EncoderGraph, PadsThePatchValuesTo640) {
  models::SiglipVisionConfig config = models::tiny_siglip_config();
  // A 56-pixel image in 14-pixel patches gives a 4 by 4 grid, so 16 rows of patch values, each
  // padded to 640.
  config.image_size = 56;
  config.patch_size = 14;
  config.num_hidden_layers = 1;
  const runtime::testing::GeneratedModel model(config, "siglip-patch14-graph");
  elf::test::TempDir dir;
  const models::TensorArchive reference = reference_for(dir, config);
  const EncoderBuild build = build_encoder(model.weights(), reference, graph_env(dir));
  expect_encoder_graph(build, 1);
  const ExecutableGraph& graph = build.packaging.graph;
  ASSERT_EQ(names_of(graph.input_bindings), (std::vector<std::string>{"patches"}));
  EXPECT_EQ(graph.input_bindings[0].shape, (std::vector<std::uint32_t>{16, 640}));
  EXPECT_EQ(graph.resident_bindings.at(0).name, "patch_weight");
  EXPECT_EQ(graph.resident_bindings.at(0).shape, (std::vector<std::uint32_t>{640, 64}));
  EXPECT_EQ(build.facts.inner, 640);
}

// ---- MAP-head-only graphs ---------------------------------------------------

// A reference archive holding one 16 x 64 layer output named `name`.
models::TensorArchive archive_with_layer_output(const elf::test::TempDir& dir, const std::string& name) {
  const std::filesystem::path file = dir / "reference.safetensors";
  // A single 16 x 64 tensor under `name`, filled from random_matrix with 9 as its last argument.
  testing::write_archive(file, {{name, {16, 64}, runtime::testing::random_matrix(16, 64, 9)}});
  return models::TensorArchive::open(file).value();
}

TEST(TinyMapOnlyGraph, TheLastLayerOutputFeedsThePostLayerNormAndTheHead) {
  const auto& weights = tiny_weights();
  elf::test::TempDir dir;
  // The model has three layers: its last layer's output is "encoder_layer_02".
  const models::TensorArchive reference = archive_with_layer_output(dir, "encoder_layer_02");
  struct Case {
    bool post_norm_only;
    const char* output;
    std::uint32_t rows;
    std::vector<std::string> inputs;
  };
  // With the head the output has 12 rows and the probe is an input; with only the post norm the 16
  // token rows come out unchanged in count and no probe is needed.
  for (const Case& c : {Case{false, "pooler_output", 12, {"map.input", "map.probe"}},
                        Case{true, "post_layernorm", 16, {"map.input"}}}) {
    SCOPED_TRACE(c.output);
    MapEnv env = graph_env(dir);
    if (c.post_norm_only) env.set("IPU_SIGLIP_POST_NORM_ONLY", "");
    const auto build = build_map_only_graph(weights, reference, env);
    ASSERT_TRUE(build.has_value()) << build.error().to_string();
    const ExecutableGraph& graph = build->packaging.graph;
    EXPECT_FALSE(build->packaging.objects.empty());
    EXPECT_EQ(build->output.post_norm_only, c.post_norm_only);
    EXPECT_EQ(build->output.rows, c.rows);
    EXPECT_EQ(names_of(graph.output_bindings), (std::vector<std::string>{c.output}));
    EXPECT_EQ(graph.output_bindings[0].shape, (std::vector<std::uint32_t>{c.rows, 64}));
    EXPECT_EQ(names_of(graph.input_bindings), c.inputs);
    EXPECT_EQ(graph.resident_bindings.at(0).name, "post_layernorm.affine");
    // Even without the head the attention kernels are compiled for a 12-row
    // query over the 16 tokens.
    EXPECT_EQ(build->attention_variant.suffix(), "q12_12_k16_16");
    EXPECT_EQ(build->packaging.packed_input.size(),
              bytes_of(graph.input_bindings) + bytes_of(graph.resident_bindings));
    runtime::testing::expect_lowerable(graph.schedule);
  }
}

TEST(TinyMapOnlyGraph, NamesTheMissingReferenceOfTheModelsLastLayer) {
  const auto& weights = tiny_weights();
  elf::test::TempDir dir;
  // The archive names layer 26, but the tiny model's last layer is layer 2, and the error must
  // name that missing reference.
  const models::TensorArchive reference = archive_with_layer_output(dir, "encoder_layer_26");
  const auto build = build_map_only_graph(weights, reference, graph_env(dir));
  ASSERT_FALSE(build.has_value());
  EXPECT_NE(build.error().to_string().find("encoder_layer_02"), std::string::npos) << build.error().to_string();
}

TEST(AgreeingAttentionShapes, OneKernelFamilyServesOnlyEqualShapes) {
  compiler::FlashAttentionPlan encoder;
  encoder.head_dimension = 72;
  encoder.padded_head_dimension = 80;
  encoder.key_block_columns = 96;
  compiler::FlashAttentionPlan head;
  head.head_dimension = 72;
  head.padded_head_dimension = 80;
  head.key_block_columns = 96;
  // The array holds pointers, so changing head at 975 changes what the second call sees.
  const std::array<const compiler::FlashAttentionPlan*, 2> plans{&encoder, &head};
  const auto same = agreeing_attention_shapes(plans);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->size(), 2u);
  // Agreeing plans give one shape per plan, each equal to the shared head dimension, padded head
  // dimension and key block columns.
  EXPECT_EQ(same->front(), (AttentionKernelShape{72, 80, 96}));

  head.key_block_columns = 32;
  const auto different = agreeing_attention_shapes(plans);
  ASSERT_FALSE(different.has_value());
  // The error lists every field as a pair of values, the agreeing ones included.
  EXPECT_EQ(different.error().to_string(),
            "attention plans need different kernels: head dimension 72 and 72, padded head dimension 80 and 80, "
            "key block columns 96 and 32");
}

}  // namespace
}  // namespace ipu::runtime::tool
