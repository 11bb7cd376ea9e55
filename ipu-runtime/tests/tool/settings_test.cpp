/*
 * Checks the tool's setting readers against environments built in the test rather than the process
 * environment: batch size, memory region orders, weight storage and per-linear precisions, layer
 * settings, row block, paths, device, clock, error limits and the tuning overrides. Each reader is
 * wrapped in a Read function that turns its result into one line of text, either the value or
 * "stop: " and the error message. That lets a single table of cases compare plain strings. A
 * recording environment captures the order of lookups, so the tests can fix which variables
 * layer_settings reads and where it stops.
 */
#include "ipu/runtime/tool/settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

namespace ipu::runtime::tool {
namespace {

// An environment that remembers which variables were looked up, in order.
class RecordingEnv final : public EnvView {
 public:
  // Takes the map by value and moves it in, so each recording environment owns its own variables.
  explicit RecordingEnv(MapEnv vars) : vars_(std::move(vars)) {}
  // Records the name before delegating, so reads() lists every lookup, including variables that
  // turn out to be unset.
  std::optional<std::string> raw(std::string_view name) const override {
    // Builds a std::string from the view, so the log does not depend on the caller's buffer
    // outliving the call.
    reads_.emplace_back(name);
    return vars_.raw(name);
  }
  // Lookups in call order, repeats included, which lets a test compare the whole sequence.
  const std::vector<std::string>& reads() const { return reads_; }

 private:
  MapEnv vars_;
  // Mutable because raw is a const override but still has to append.
  mutable std::vector<std::string> reads_;
};

// A setting's value, or "stop: " and the stop text, as one line of text.
template <class T, class Show>
std::string shown(const Result<T, SettingError>& r, Show show) {
  // Turns success into the caller's rendering and failure into "stop: " plus the message. For
  // example, batch 70000 becomes "stop: SigLIP batch size exceeds u16".
  return r ? show(*r) : "stop: " + r.error().message;
}
// Joins region codes with commas, e.g. {2, 0, 1} becomes "2,0,1". The uint8_t values are formatted
// as numbers, not characters, which the expected strings rely on.
std::string codes(const std::vector<std::uint8_t>& v) { return fmt::format("{}", fmt::join(v, ",")); }

using Read = std::function<std::string(const EnvView&)>;

// Shows the batch size in decimal. Unset gives 1, per the cases below.
const Read kBatch = [](const EnvView& env) { return shown(batch_size(env), [](auto v) { return std::to_string(v); }); };
const Read kTransient = [](const EnvView& env) {
  // The default {0, 1, 2} is passed in by the caller, and it is what comes back when the variable
  // is unset or not UTF-8. The cases map ordinary-low to 0, interleaved to 1 and ordinary-high to
  // 2.
  return shown(memory_region_order("IPU_SIGLIP_TRANSIENT_ORDER", std::vector<std::uint8_t>{0, 1, 2}, env), codes);
};
const Read kRegions = [](const EnvView& env) {
  // Shows both orders as "resident / transient". With nothing set they are "2,0,1 / 0,1,2".
  return shown(region_orders(env), [](const RegionOrders& o) { return codes(o.resident) + " / " + codes(o.transient); });
};
const Read kPrecision = [](const EnvView& env) {
  // Storage is read first and fed into encoder_precision through and_then, so a bad storage value
  // stops before any precision variable is read. The storage also sets each linear's default:
  // unset storage gives F143Expanded everywhere and f16 gives F16 everywhere.
  return shown(weight_storage(env).and_then([&](WeightStorage s) { return encoder_precision(s, env); }),
               [](const SiglipEncoderPrecision& p) { return p.debug(); });
};
const Read kStorage = [](const EnvView& env) {
  // Shows only the parsed storage, so storage errors can be checked without going through the
  // precision step.
  return shown(weight_storage(env), [](WeightStorage s) { return std::string(debug_text(s)); });
};
const Read kLayers = [](const EnvView& env) {
  // Asks for the settings of a three-layer model, so layer counts 0 and 4 fall outside the allowed
  // range.
  return shown(layer_settings(3, env), [](const LayerSettings& s) {
    return fmt::format("{} layers, {} F16-resident", s.layer_count, s.resident_f16_layers);
  });
};
const Read kRowBlock = [](const EnvView& env) {
  // An unset override is shown as "auto"; a set one is shown as its 16-bit value.
  return shown(row_block_override(env), [](std::optional<std::uint16_t> v) { return v ? std::to_string(*v) : "auto"; });
};
const Read kSdk = [](const EnvView& env) { return shown(sdk_root(env), [](const auto& p) { return p.string(); }); };
const Read kDevice = [](const EnvView& env) {
  // Joins SDK root, configuration, bootloader and device with " | ". The bootloader defaults to a
  // path under the SDK root.
  return shown(device_settings(env), [](const DeviceSettings& d) {
    return fmt::format("{} | {} | {} | {}", d.sdk_root.string(), d.config.string(), d.bootloader.string(), d.device);
  });
};
// The clock is not limited to 32 bits: +5000000000 is accepted as is.
const Read kClock = [](const EnvView& env) { return shown(clock_hz(env), [](auto v) { return std::to_string(v); }); };
const Read kInvocations = [](const EnvView& env) {
  return shown(invocations(env), [](auto v) { return std::to_string(v); });
};
const Read kLimits = [](const EnvView& env) {
  // The maximum error is read first. If it stops, its message is the whole line and the cosine
  // result is not shown; otherwise the inner shown call produces the line.
  return shown(f16_max_error(env), [&](float e) {
    return shown(min_cosine(env), [&](float c) { return fmt::format("{} {}", e, c); });
  });
};
const Read kSwitches = [](const EnvView& env) {
  // Switches have no error path, so the booleans are formatted directly as true or false.
  return fmt::format("map_only={} post_norm_only={} full_model={} boundaries={} retain={} build_only={}",
                     map_only_mode(env), post_norm_only(env), full_model(env), diagnostic_boundaries(env),
                     retain_profile_metadata(env), build_only(env));
};
const Read kPaths = [](const EnvView& env) {
  // Renders unset optional paths as "-". Model folder and reference archive always have a value.
  const auto opt = [](const std::optional<std::filesystem::path>& p) { return p ? p->string() : "-"; };
  return fmt::format("{} {} {} {} {} {}", model_folder(env).string(), reference_archive(env).string(),
                     opt(profile_output_path(env)), opt(memory_profile_output(env)), opt(package_output(env)),
                     opt(packed_input_output(env)));
};

// Two bytes that are not valid UTF-8. Most readers treat such a value as unset, but switches count
// it as present and path readers take the bytes as they are.
constexpr const char* kNotUtf8 = "\xff\xfe";

// One table drives every Read function. Each case names its environment, the reader to apply and
// the exact line it must produce.
TEST(ToolSettings, EdgeCasesOverAnInjectedEnvironment) {
  struct Case {
    const char* what;
    MapEnv env;
    Read read;
    std::string expected;
  };
  // The precision line expected when weight storage is unset: every linear is expanded FP8.
  const std::string f143 =
      "SiglipEncoderPrecision { qkv: F143Expanded, attention_output: F143Expanded, mlp_up: F143Expanded, "
      "mlp_down: F143Expanded }";
  // The cases are independent, since each builds its own environment, so their order does not
  // matter.
  const Case cases[] = {
      // Switches are on whenever the variable exists, an empty value included.
      {"switches unset", {}, kSwitches,
       "map_only=false post_norm_only=false full_model=false boundaries=false retain=false build_only=false"},
      {"switches with empty values",
       {{"IPU_SIGLIP_MAP_ONLY", ""}, {"IPU_SIGLIP_POST_NORM_ONLY", ""}, {"IPU_SIGLIP_FULL_MODEL", ""},
        {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""}, {"IPU_SIGLIP_RETAIN_PROFILE_METADATA", "0"},
        {"IPU_SIGLIP_BUILD_ONLY", kNotUtf8}},
       kSwitches, "map_only=true post_norm_only=true full_model=true boundaries=true retain=true build_only=true"},
      // Batch size: env_u32's grammar, then the 16-bit limit.
      {"batch unset", {}, kBatch, "1"},
      {"batch +2", {{"IPU_SIGLIP_BATCH_SIZE", "+2"}}, kBatch, "2"},
      {"batch '2 '", {{"IPU_SIGLIP_BATCH_SIZE", "2 "}}, kBatch, "stop: IPU_SIGLIP_BATCH_SIZE: invalid digit found in string"},
      {"batch -1", {{"IPU_SIGLIP_BATCH_SIZE", "-1"}}, kBatch, "stop: IPU_SIGLIP_BATCH_SIZE: invalid digit found in string"},
      {"batch empty", {{"IPU_SIGLIP_BATCH_SIZE", ""}}, kBatch,
       "stop: IPU_SIGLIP_BATCH_SIZE: cannot parse number from empty string"},
      {"batch 65535", {{"IPU_SIGLIP_BATCH_SIZE", "65535"}}, kBatch, "65535"},
      {"batch 70000", {{"IPU_SIGLIP_BATCH_SIZE", "70000"}}, kBatch, "stop: SigLIP batch size exceeds u16"},
      {"batch above 32 bits", {{"IPU_SIGLIP_BATCH_SIZE", "4294967296"}}, kBatch,
       "stop: IPU_SIGLIP_BATCH_SIZE: number too large to fit in target type"},
      {"batch not UTF-8 is unset", {{"IPU_SIGLIP_BATCH_SIZE", kNotUtf8}}, kBatch, "1"},
      // Region orders: split at commas, trimmed of Unicode white space, case-sensitive.
      {"order with spaces", {{"IPU_SIGLIP_TRANSIENT_ORDER", " interleaved ,  ordinary-low\t"}}, kTransient, "1,0"},
      {"order with Unicode spaces", {{"IPU_SIGLIP_TRANSIENT_ORDER", "\u00a0ordinary-high\u3000,\u2028interleaved"}},
       kTransient, "2,1"},
      {"zero-width space is not white space", {{"IPU_SIGLIP_TRANSIENT_ORDER", "\u200binterleaved"}}, kTransient,
       "stop: invalid IPU21 SRAM region \u200binterleaved"},
      {"order with trailing comma", {{"IPU_SIGLIP_TRANSIENT_ORDER", "ordinary-low,"}}, kTransient,
       "stop: invalid IPU21 SRAM region "},
      {"order empty", {{"IPU_SIGLIP_TRANSIENT_ORDER", ""}}, kTransient, "stop: invalid IPU21 SRAM region "},
      {"order in other case", {{"IPU_SIGLIP_TRANSIENT_ORDER", "Interleaved"}}, kTransient,
       "stop: invalid IPU21 SRAM region Interleaved"},
      {"order repeats pass", {{"IPU_SIGLIP_TRANSIENT_ORDER", "interleaved,interleaved"}}, kTransient, "1,1"},
      {"order not UTF-8 is unset", {{"IPU_SIGLIP_TRANSIENT_ORDER", kNotUtf8}}, kTransient, "0,1,2"},
      {"default orders", {}, kRegions, "2,0,1 / 0,1,2"},
      {"resident order read", {{"IPU_SIGLIP_RESIDENT_ORDER", "ordinary-low"}}, kRegions, "0 / 0,1,2"},
      // Storage and precisions.
      {"storage unset", {}, kPrecision, f143},
      {"storage f16",
       {{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}},
       kPrecision,
       "SiglipEncoderPrecision { qkv: F16, attention_output: F16, mlp_up: F16, mlp_down: F16 }"},
      {"storage F16 in capitals", {{"IPU_SIGLIP_WEIGHT_STORAGE", "F16"}}, kStorage,
       "stop: unsupported SigLIP weight storage F16"},
      {"storage f143", {{"IPU_SIGLIP_WEIGHT_STORAGE", "f143"}}, kStorage, "F143"},
      {"each precision read",
       {{"IPU_SIGLIP_QKV_PRECISION", "f16"}, {"IPU_SIGLIP_ATTENTION_OUTPUT_PRECISION", "f143-expanded"},
        {"IPU_SIGLIP_MLP_UP_PRECISION", "f143-native"}, {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALE", "-3"},
        {"IPU_SIGLIP_MLP_DOWN_PRECISION", "f16"}},
       kPrecision,
       "SiglipEncoderPrecision { qkv: F16, attention_output: F143Expanded, mlp_up: F143Native { activation_scale: -3 "
       "}, mlp_down: F16 }"},
      {"native without a scale", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}}, kPrecision,
       "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE is required for native FP8"},
      {"native scale not UTF-8", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", kNotUtf8}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE is required for native FP8"},
      {"native scale -128",
       {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "-128"}},
       kPrecision,
       "SiglipEncoderPrecision { qkv: F143Native { activation_scale: -128 }, attention_output: F143Expanded, mlp_up: "
       "F143Expanded, mlp_down: F143Expanded }"},
      {"native scale +127",
       {{"IPU_SIGLIP_MLP_DOWN_PRECISION", "f143-native"}, {"IPU_SIGLIP_MLP_DOWN_ACTIVATION_SCALE", "+127"}},
       kPrecision,
       "SiglipEncoderPrecision { qkv: F143Expanded, attention_output: F143Expanded, mlp_up: F143Expanded, mlp_down: "
       "F143Native { activation_scale: 127 } }"},
      {"native scale 128", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "128"}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"native scale -129", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "-129"}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"native scale +-1", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "+-1"}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"native scale ++1", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "++1"}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"native scale -+1", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "-+1"}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"native scale empty", {{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", ""}},
       kPrecision, "stop: IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {"precision F16 in capitals", {{"IPU_SIGLIP_MLP_DOWN_PRECISION", "F16"}}, kPrecision,
       "stop: unsupported precision \"F16\" in IPU_SIGLIP_MLP_DOWN_PRECISION"},
      {"precision with a newline, shown escaped", {{"IPU_SIGLIP_QKV_PRECISION", "f16\n"}}, kPrecision,
       "stop: unsupported precision \"f16\\n\" in IPU_SIGLIP_QKV_PRECISION"},
      {"precision not UTF-8 is unset", {{"IPU_SIGLIP_QKV_PRECISION", kNotUtf8}}, kPrecision, f143},
      // Layer count (model with 3 layers) and the resident F16 prefix.
      {"layer count unset", {}, kLayers, "1 layers, 1 F16-resident"},
      {"layer count 3", {{"IPU_SIGLIP_LAYER_COUNT", "3"}}, kLayers, "3 layers, 3 F16-resident"},
      {"layer count 0", {{"IPU_SIGLIP_LAYER_COUNT", "0"}}, kLayers,
       "stop: assertion failed: 1 <= layer_count && layer_count <= num_hidden_layers (layer_count 0, num_hidden_layers 3)"},
      {"layer count above the model", {{"IPU_SIGLIP_LAYER_COUNT", "4"}}, kLayers,
       "stop: assertion failed: 1 <= layer_count && layer_count <= num_hidden_layers (layer_count 4, num_hidden_layers 3)"},
      {"layer count too large for 64 bits", {{"IPU_SIGLIP_LAYER_COUNT", "18446744073709551616"}}, kLayers,
       "stop: IPU_SIGLIP_LAYER_COUNT: number too large to fit in target type"},
      {"layer count x", {{"IPU_SIGLIP_LAYER_COUNT", "x"}}, kLayers,
       "stop: IPU_SIGLIP_LAYER_COUNT: invalid digit found in string"},
      {"resident prefix 0", {{"IPU_SIGLIP_LAYER_COUNT", "2"}, {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "0"}}, kLayers,
       "2 layers, 0 F16-resident"},
      {"resident prefix above the layer count",
       {{"IPU_SIGLIP_LAYER_COUNT", "2"}, {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "3"}},
       kLayers,
       "stop: assertion failed: resident_f16_layers <= layer_count"},
      // The in-place 16-bit parse of the row block.
      {"row block unset", {}, kRowBlock, "auto"},
      {"row block +24", {{"IPU_SIGLIP_ROW_BLOCK_ROWS", "+24"}}, kRowBlock, "24"},
      {"row block 70000", {{"IPU_SIGLIP_ROW_BLOCK_ROWS", "70000"}}, kRowBlock,
       "stop: IPU_SIGLIP_ROW_BLOCK_ROWS: number too large to fit in target type"},
      // Invocations, paths, device and checks.
      {"invocations unset", {}, kInvocations, "1"},
      {"invocations 0 left to packaging", {{"IPU_SIGLIP_INVOCATIONS", "0"}}, kInvocations, "0"},
      {"paths unset", {}, kPaths,
       default_model_folder().string() + " profiles/siglip/reference-b1.safetensors - - - -"},
      {"paths take any bytes",
       {{"IPU_SIGLIP_MODEL", "/m/\xff"}, {"IPU_SIGLIP_REFERENCE", ""}, {"IPU_PROFILE_OUTPUT", "p"},
        {"IPU_MEMORY_PROFILE_OUTPUT", "mem"}, {"IPU_SIGLIP_PACKAGE_OUTPUT", "pkg"}, {"IPU_SIGLIP_INPUT_OUTPUT", "in"}},
       kPaths, "/m/\xff  p mem pkg in"},
      {"SDK not UTF-8", {{"POPLAR_SDK_ENABLED", kNotUtf8}}, kSdk, "stop: POPLAR_SDK_ENABLED must be set"},
      {"SDK missing", {}, kSdk, "stop: POPLAR_SDK_ENABLED must be set"},
      {"device defaults", {{"POPLAR_SDK_ENABLED", "/sdk"}, {"IPU_CONFIG", "/c.ipucfg"}}, kDevice,
       "/sdk | /c.ipucfg | /sdk/bin/ipu/tile_bootloader_ipu2.elf | /dev/ipu0"},
      {"device set",
       {{"POPLAR_SDK_ENABLED", "/sdk"}, {"IPU_CONFIG", "c"}, {"IPU_BOOTLOADER", "/b.elf"}, {"IPU_DEVICE", "sim:0"}},
       kDevice, "/sdk | c | /b.elf | sim:0"},
      {"device config missing", {{"POPLAR_SDK_ENABLED", "/sdk"}}, kDevice, "stop: IPU_CONFIG must be set"},
      {"clock unset", {}, kClock, "1500000000"},
      {"clock beyond 32 bits", {{"IPU_CLOCK_HZ", "+5000000000"}}, kClock, "5000000000"},
      {"clock 1.5e9", {{"IPU_CLOCK_HZ", "1.5e9"}}, kClock,
       "stop: IPU_CLOCK_HZ must be an integer: invalid digit found in string"},
      {"clock empty", {{"IPU_CLOCK_HZ", ""}}, kClock,
       "stop: IPU_CLOCK_HZ must be an integer: cannot parse number from empty string"},
      {"limits unset", {}, kLimits, "0.2 0.995"},
      {"limits set", {{"IPU_F16_MAX_ERROR", "1e-1"}, {"IPU_SIGLIP_MIN_COSINE", "+0.5"}}, kLimits, "0.1 0.5"},
      {"limit not a number", {{"IPU_F16_MAX_ERROR", "0.2 "}}, kLimits, "stop: IPU_F16_MAX_ERROR: invalid float literal"},
  };
  // Each case runs its reader on its own environment, and the case's label is streamed in so a
  // failure names it.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.env), c.expected) << c.what;
}

// Checks that each tuning variable sets its own field, and that values beyond 16 bits stop with
// the text belonging to that variable.
TEST(ToolSettings, EachTuningVariableFillsItsOwnFieldAndStopsWithItsOwnText) {
  // Ties a variable to the field it should fill and to the stop text it gives when the value is
  // too large.
  struct Override {
    const char* variable;
    // A pointer to a 16-bit member of the tuning struct, so one loop can set and check any of the
    // fields.
    std::uint16_t SiglipEncoderTuning::*field;
    const char* stop;
  };
  const Override overrides[] = {
      {"IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", &SiglipEncoderTuning::gemm_row_block_rows, "GEMM row block rows exceed u16"},
      {"IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", &SiglipEncoderTuning::row_gemm_inner_block_columns,
       "row-sharded GEMM inner block columns exceed u16"},
      {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", &SiglipEncoderTuning::qkv_inner_block_columns,
       "QKV inner block columns exceed u16"},
      {"IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", &SiglipEncoderTuning::attention_output_inner_block_columns,
       "attention-output inner block columns exceed u16"},
      {"IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", &SiglipEncoderTuning::mlp_up_inner_block_columns,
       "MLP-up inner block columns exceed u16"},
      {"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", &SiglipEncoderTuning::gemm_output_block_columns,
       "GEMM output block columns exceed u16"},
      {"IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", &SiglipEncoderTuning::qkv_output_block_columns,
       "QKV output block columns exceed u16"},
      {"IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", &SiglipEncoderTuning::attention_output_block_columns,
       "attention-output block columns exceed u16"},
      {"IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", &SiglipEncoderTuning::mlp_up_output_block_columns,
       "MLP-up output block columns exceed u16"},
      {"IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", &SiglipEncoderTuning::mlp_down_output_block_columns,
       "MLP-down output block columns exceed u16"},
      {"IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", &SiglipEncoderTuning::attention_query_block_rows,
       "attention query block rows exceed u16"},
      {"IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", &SiglipEncoderTuning::attention_key_block_rows,
       "attention key block rows exceed u16"},
  };

  // Unset: every override automatic, automatic row blocks on.
  SiglipEncoderTuning automatic;
  automatic.automatic_gemm_row_blocks = true;
  EXPECT_EQ(*encoder_tuning(MapEnv{}), automatic);

  // Distinct values land in distinct fields: a swapped pair of variables shows.
  MapEnv all;
  SiglipEncoderTuning expected;
  // The twelve overrides get 16, 32, ..., 192. Because every value is different, a variable wired
  // to the wrong field changes the compared struct.
  std::uint16_t value = 16;
  for (const Override& o : overrides) {
    all.set(o.variable, std::to_string(value));
    expected.*o.field = value;
    // The cast is needed because the addition promotes to int. The largest value, 192, stays well
    // inside 16 bits.
    value = static_cast<std::uint16_t>(value + 16);
  }
  // "0" switches automatic row blocks off, which matches the default-constructed expected value.
  all.set("IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "0");
  EXPECT_EQ(*encoder_tuning(all), expected);
  // Any nonzero number turns the switch on, not just 1.
  EXPECT_TRUE(encoder_tuning(MapEnv{{"IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "7"}})->automatic_gemm_row_blocks);
  // The switch is parsed as a number, and a value this large is refused with the generic parse
  // text rather than read as on.
  EXPECT_EQ(encoder_tuning(MapEnv{{"IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "99999999999"}}).error().message,
            "IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS: number too large to fit in target type");

  for (const Override& o : overrides) {
    // 65535 is the largest value accepted. 65536 gives the field's own stop text, unlike the row
    // block override, which reports the generic "number too large" message.
    EXPECT_EQ((*encoder_tuning(MapEnv{{o.variable, "65535"}})).*o.field, 65535) << o.variable;
    EXPECT_EQ(encoder_tuning(MapEnv{{o.variable, "65536"}}).error().message, o.stop) << o.variable;
  }
}

TEST(ToolSettings, LayerSettingsReadTheirVariablesInOrderAndNothingElse) {
  // Only the attention-output linear is native, so only its activation scale should be looked up.
  RecordingEnv env(MapEnv{{"IPU_SIGLIP_LAYER_COUNT", "3"},
                          {"IPU_SIGLIP_ATTENTION_OUTPUT_PRECISION", "f143-native"},
                          {"IPU_SIGLIP_ATTENTION_OUTPUT_ACTIVATION_SCALE", "2"}});
  // The model has 27 layers, so a count of 3 is within range.
  ASSERT_TRUE(layer_settings(27, env));
  // The fixed read order: count, storage, the four precisions with a scale only after a native
  // one, the resident prefix, then the tuning variables in their own order. Each is read exactly
  // once.
  const std::vector<std::string> expected = {
      "IPU_SIGLIP_LAYER_COUNT",
      "IPU_SIGLIP_WEIGHT_STORAGE",
      "IPU_SIGLIP_QKV_PRECISION",
      "IPU_SIGLIP_ATTENTION_OUTPUT_PRECISION",
      "IPU_SIGLIP_ATTENTION_OUTPUT_ACTIVATION_SCALE",
      "IPU_SIGLIP_MLP_UP_PRECISION",
      "IPU_SIGLIP_MLP_DOWN_PRECISION",
      "IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS",
      "IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS",
      "IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS",
      "IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS",
      "IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS",
      "IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS",
      "IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS",
      "IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS",
      "IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS",
      "IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS",
      "IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS",
      "IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS",
      "IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS",
      "IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS",
  };
  EXPECT_EQ(env.reads(), expected);

  // The first bad setting in read order stops, and nothing after it is read.
  RecordingEnv stopped(MapEnv{{"IPU_SIGLIP_WEIGHT_STORAGE", "fp8"}, {"IPU_SIGLIP_QKV_PRECISION", "bad"}});
  EXPECT_EQ(layer_settings(27, stopped).error().message, "unsupported SigLIP weight storage fp8");
  // The last lookup is the storage variable, which shows that reading stopped right at the first
  // error.
  EXPECT_EQ(stopped.reads().back(), "IPU_SIGLIP_WEIGHT_STORAGE");
}

TEST(ToolSettings, LayersFromTheResidentPrefixOnRunF16LinearsAsExpandedFp8) {
  const SiglipLinearPrecision f16 = SiglipLinearPrecision::f16();
  const SiglipLinearPrecision expanded = SiglipLinearPrecision::f143_expanded();
  const SiglipLinearPrecision native = SiglipLinearPrecision::f143_native(-2);
  // Storage f16 makes QKV and attention output F16. MLP-up is native with scale -2, MLP-down is
  // expanded, and the first two of three layers are F16-resident.
  MapEnv env{{"IPU_SIGLIP_LAYER_COUNT", "3"},
             {"IPU_SIGLIP_WEIGHT_STORAGE", "f16"},
             {"IPU_SIGLIP_MLP_UP_PRECISION", "f143-native"},
             {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALE", "-2"},
             {"IPU_SIGLIP_MLP_DOWN_PRECISION", "f143-expanded"},
             {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "2"}};
  // layer_settings returns the configured precision plus a per-layer view that depends on the
  // resident prefix.
  const LayerSettings s = *layer_settings(3, env);
  const SiglipEncoderPrecision configured{f16, f16, native, expanded};
  EXPECT_EQ(s.precision, configured);
  // Layers below the prefix keep the configured precisions unchanged.
  EXPECT_EQ(s.layer_precision(0), configured);
  EXPECT_EQ(s.layer_precision(1), configured);
  // Layer 2 is past the prefix, so its F16 linears become expanded FP8. The native and expanded
  // linears keep their settings.
  EXPECT_EQ(s.layer_precision(2), (SiglipEncoderPrecision{expanded, expanded, native, expanded}));

  // With a prefix of 0, even layer 0 gets the converted precisions.
  env.set("IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "0");
  EXPECT_EQ(layer_settings(3, env)->layer_precision(0), (SiglipEncoderPrecision{expanded, expanded, native, expanded}));
}

TEST(ToolSettings, FlattenedRowsMustFitSixteenBits) {
  // 89 images of 729 rows are 64881 rows, which fits 16 bits. 90 images make 65610, which does
  // not.
  EXPECT_EQ(*flattened_rows(89, 729), 64881);
  EXPECT_EQ(*flattened_rows(65535, 1), 65535);
  EXPECT_EQ(flattened_rows(90, 729).error().message, "SigLIP flattened row count exceeds u16");
  // Even a product far beyond 32 bits gives the same u16 stop message.
  EXPECT_EQ(flattened_rows(65535, 65535).error().message, "SigLIP flattened row count exceeds u16");
}

}  // namespace
}  // namespace ipu::runtime::tool
