/*
 * Reads the tool's settings from environment variables through EnvView: model and reference paths,
 * mode switches, sizes, memory-region orders, per-layer precision and tuning, device access and
 * verification thresholds. Most readers return a default when the variable is unset and a
 * SettingError when a value does not parse or fit its type. A UTF-8 white-space trimmer and small
 * parsers support the region lists and signed activation scales. The build stops unless
 * VANTOR_DEFAULT_MODEL_DIR is defined.
 */
#include "ipu/runtime/tool/settings.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "ipu/compiler/memory.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/narrow.hpp"
#include "ipu/support/utf8.hpp"

#ifndef VANTOR_DEFAULT_MODEL_DIR
#error "VANTOR_DEFAULT_MODEL_DIR must name the default model folder"
#endif

namespace ipu::runtime::tool {
namespace {

using Variant = SiglipLinearPrecision::Variant;

// Upper bound for every value narrowed to 16 bits here.
constexpr std::uint16_t kU16Max = std::numeric_limits<std::uint16_t>::max();

// Wraps a message as the error type of every reader here.
SettingError stop(std::string message) { return SettingError{std::move(message)}; }

// ---- Unicode white space ----------------------------------------------------

// The code point of the well-formed UTF-8 sequence of `length` bytes at the
// start of `text`.
char32_t decode_utf8(std::string_view text, std::size_t length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  // A one-byte sequence is returned whole, because the mask below would give 0x3F for length 1 and
  // drop bit 6.
  if (length == 1) return byte(0);
  // The lead byte keeps 7 - length payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t code = byte(0) & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3Fu);
  return code;
}

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c) noexcept {
  // C0 controls tab through carriage return, the space, NEL, no-break space and the other Unicode
  // spaces and separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    // A length of 0 means the leading bytes are not a valid sequence, so trimming stops there
    // instead of decoding them.
    if (length == 0 || !is_unicode_white_space(decode_utf8(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    const std::string_view last = text.substr(start);
    const std::size_t length = utf8_sequence_length(last);
    // When the trailing bytes are not exactly one whole sequence, trimming stops without removing
    // them.
    if (length != last.size() || !is_unicode_white_space(decode_utf8(last, length))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// ---- Small parsers ----------------------------------------------------------

// A signed 8-bit decimal: optional single "+" or "-", then one or more digits.
std::optional<std::int8_t> parse_i8(std::string_view text) noexcept {
  // "-128" parses because the magnitude may reach 128, while "128" and "+128" are rejected by the
  // check below. A magnitude of at most 128 keeps the negative side within range.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The unsigned parser takes a "+" of its own: a second sign is no digit.
  if (!text.empty() && text.front() == '+') return std::nullopt;
  auto magnitude = parse_unsigned_decimal(text, 128);
  if (!magnitude) return std::nullopt;
  const std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
  if (value > std::numeric_limits<std::int8_t>::max()) return std::nullopt;
  return static_cast<std::int8_t>(value);
}

// Only these three exact, case-sensitive names are accepted.
std::optional<std::uint8_t> region_code(std::string_view piece) noexcept {
  if (piece == "ordinary-low") return compiler::kOrdinaryLow;
  if (piece == "interleaved") return compiler::kInterleaved;
  if (piece == "ordinary-high") return compiler::kOrdinaryHigh;
  return std::nullopt;
}

// An unset tuning variable gives 0.
Result<std::uint16_t, SettingError> tuning_value(std::string_view name, std::string_view message, const EnvView& env) {
  return narrow_u16(IPU_TRY(env_u32(name, 0, env)), message);
}

// Native and expanded FP8 precisions pass through unchanged; only F16 is replaced.
SiglipLinearPrecision without_f16(SiglipLinearPrecision precision) noexcept {
  return precision.variant == Variant::F16 ? SiglipLinearPrecision::f143_expanded() : precision;
}

}  // namespace

std::string_view debug_text(WeightStorage storage) noexcept {
  return storage == WeightStorage::F16 ? "F16" : "F143";
}

// ---- Shared readers ---------------------------------------------------------

Result<SiglipLinearPrecision, SettingError> linear_precision(std::string_view prefix,
                                                             SiglipLinearPrecision fallback, const EnvView& env) {
  // With prefix "IPU_SIGLIP_QKV" this reads IPU_SIGLIP_QKV_PRECISION, and for "f143-native" also
  // IPU_SIGLIP_QKV_ACTIVATION_SCALE. The scale is read and required only for the native variant.
  // An unset precision returns the fallback.
  const std::string name = fmt::format("{}_PRECISION", prefix);
  const std::optional<std::string> value = env_text(name, env);
  if (!value) return fallback;
  if (*value == "f16") return SiglipLinearPrecision::f16();
  if (*value == "f143-expanded") return SiglipLinearPrecision::f143_expanded();
  if (*value == "f143-native") {
    const std::string scale_name = fmt::format("{}_ACTIVATION_SCALE", prefix);
    const std::optional<std::string> scale_text = env_text(scale_name, env);
    if (!scale_text) return unexpected(stop(fmt::format("{} is required for native FP8", scale_name)));
    const std::optional<std::int8_t> scale = parse_i8(*scale_text);
    if (!scale) return unexpected(stop(fmt::format("{} must be an i8", scale_name)));
    return SiglipLinearPrecision::f143_native(*scale);
  }
  return unexpected(stop(fmt::format("unsupported precision {} in {}", debug_quoted(*value), name)));
}

Result<std::vector<std::uint8_t>, SettingError> memory_region_order(std::string_view name,
                                                                    std::span<const std::uint8_t> fallback,
                                                                    const EnvView& env) {
  const std::optional<std::string> value = env_text(name, env);
  // An unset variable copies the fallback order.
  if (!value) return std::vector<std::uint8_t>(fallback.begin(), fallback.end());
  std::vector<std::uint8_t> codes;
  std::string_view rest = *value;
  // Splits on commas and trims each piece. For example, "interleaved, ordinary-high" gives two
  // codes, while an empty value or a trailing comma yields an empty piece that fails. Repeated
  // names are kept as given.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_white_space(rest.substr(0, comma));
    const std::optional<std::uint8_t> code = region_code(piece);
    if (!code) return unexpected(stop(fmt::format("invalid IPU21 SRAM region {}", piece)));
    codes.push_back(*code);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return codes;
}

Result<std::uint16_t, SettingError> narrow_u16(std::uint32_t value, std::string_view message) {
  // Values up to 65535 pass; anything larger fails with the caller's message.
  if (value > kU16Max) return unexpected(stop(std::string(message)));
  return static_cast<std::uint16_t>(value);
}

// ---- Start ------------------------------------------------------------------

std::optional<std::filesystem::path> profile_output_path(const EnvView& env) {
  return env_path("IPU_PROFILE_OUTPUT", env);
}

std::filesystem::path default_model_folder() { return std::filesystem::path(VANTOR_DEFAULT_MODEL_DIR); }

std::filesystem::path model_folder(const EnvView& env) {
  return env_path("IPU_SIGLIP_MODEL", env).value_or(default_model_folder());
}

std::filesystem::path reference_archive(const EnvView& env) {
  // The default is a relative path, resolved against the working directory.
  return env_path("IPU_SIGLIP_REFERENCE", env).value_or("profiles/siglip/reference-b1.safetensors");
}

bool map_only_mode(const EnvView& env) { return env_switch("IPU_SIGLIP_MAP_ONLY", env); }

bool post_norm_only(const EnvView& env) { return env_switch("IPU_SIGLIP_POST_NORM_ONLY", env); }

// ---- Encoder sizes and memory policy ----------------------------------------

Result<std::uint16_t, SettingError> batch_size(const EnvView& env) {
  // Defaults to one image.
  return narrow_u16(IPU_TRY(env_u32("IPU_SIGLIP_BATCH_SIZE", 1, env)), "SigLIP batch size exceeds u16");
}

Result<std::uint16_t, SettingError> flattened_rows(std::uint16_t batch, std::uint16_t sequence_length) {
  // The product of two 16-bit values fits in 32 bits, so only the narrowing can fail. For example,
  // batch 4 times sequence 729 gives 2916 rows.
  return narrow_u16(std::uint32_t{batch} * sequence_length, "SigLIP flattened row count exceeds u16");
}

Result<RegionOrders, SettingError> region_orders(const EnvView& env) {
  using compiler::kInterleaved, compiler::kOrdinaryHigh, compiler::kOrdinaryLow;
  // Resident data tries ordinary-high memory first, and transient data tries ordinary-low first.
  static constexpr std::array<std::uint8_t, 3> kResident{kOrdinaryHigh, kOrdinaryLow, kInterleaved};
  static constexpr std::array<std::uint8_t, 3> kTransient{kOrdinaryLow, kInterleaved, kOrdinaryHigh};
  RegionOrders orders;
  orders.resident = IPU_TRY(memory_region_order("IPU_SIGLIP_RESIDENT_ORDER", kResident, env));
  orders.transient = IPU_TRY(memory_region_order("IPU_SIGLIP_TRANSIENT_ORDER", kTransient, env));
  return orders;
}

Result<std::optional<std::uint16_t>, SettingError> row_block_override(const EnvView& env) {
  const std::optional<std::uint64_t> rows = IPU_TRY(env_unsigned("IPU_SIGLIP_ROW_BLOCK_ROWS", kU16Max, env));
  if (!rows) return std::optional<std::uint16_t>();
  // The cast relies on env_unsigned keeping the value within the kU16Max bound it is given.
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*rows));
}

// ---- Encoder layer settings -------------------------------------------------

Result<WeightStorage, SettingError> weight_storage(const EnvView& env) {
  const std::optional<std::string> value = env_text("IPU_SIGLIP_WEIGHT_STORAGE", env);
  // An unset variable and "f143" both select F143 storage.
  if (!value || *value == "f143") return WeightStorage::F143;
  if (*value == "f16") return WeightStorage::F16;
  return unexpected(stop(fmt::format("unsupported SigLIP weight storage {}", *value)));
}

Result<SiglipEncoderPrecision, SettingError> encoder_precision(WeightStorage storage, const EnvView& env) {
  // Any projection without its own precision variable follows the weight storage.
  const SiglipLinearPrecision fallback =
      storage == WeightStorage::F16 ? SiglipLinearPrecision::f16() : SiglipLinearPrecision::f143_expanded();
  SiglipEncoderPrecision precision;
  precision.qkv = IPU_TRY(linear_precision("IPU_SIGLIP_QKV", fallback, env));
  precision.attention_output = IPU_TRY(linear_precision("IPU_SIGLIP_ATTENTION_OUTPUT", fallback, env));
  precision.mlp_up = IPU_TRY(linear_precision("IPU_SIGLIP_MLP_UP", fallback, env));
  precision.mlp_down = IPU_TRY(linear_precision("IPU_SIGLIP_MLP_DOWN", fallback, env));
  return precision;
}

Result<SiglipEncoderTuning, SettingError> encoder_tuning(const EnvView& env) {
  SiglipEncoderTuning t;
  t.gemm_row_block_rows = IPU_TRY(tuning_value("IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", "GEMM row block rows exceed u16", env));
  // Automatic row blocking is on by default; any nonzero value keeps it on.
  t.automatic_gemm_row_blocks = IPU_TRY(env_u32("IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", 1, env)) != 0;
  t.row_gemm_inner_block_columns = IPU_TRY(tuning_value(
      "IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "row-sharded GEMM inner block columns exceed u16", env));
  // Each block size defaults to 0 when unset, through tuning_value.
  t.qkv_inner_block_columns =
      IPU_TRY(tuning_value("IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "QKV inner block columns exceed u16", env));
  t.attention_output_inner_block_columns = IPU_TRY(tuning_value(
      "IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", "attention-output inner block columns exceed u16", env));
  t.mlp_up_inner_block_columns =
      IPU_TRY(tuning_value("IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "MLP-up inner block columns exceed u16", env));
  t.gemm_output_block_columns =
      IPU_TRY(tuning_value("IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "GEMM output block columns exceed u16", env));
  t.qkv_output_block_columns =
      IPU_TRY(tuning_value("IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "QKV output block columns exceed u16", env));
  t.attention_output_block_columns = IPU_TRY(tuning_value(
      "IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", "attention-output block columns exceed u16", env));
  t.mlp_up_output_block_columns =
      IPU_TRY(tuning_value("IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "MLP-up output block columns exceed u16", env));
  t.mlp_down_output_block_columns = IPU_TRY(
      tuning_value("IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "MLP-down output block columns exceed u16", env));
  t.attention_query_block_rows =
      IPU_TRY(tuning_value("IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "attention query block rows exceed u16", env));
  t.attention_key_block_rows =
      IPU_TRY(tuning_value("IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "attention key block rows exceed u16", env));
  return t;
}

// Layers below resident_f16_layers keep the configured precision, and later layers have any F16
// replaced by expanded FP8. For example, 4 layers with a prefix of 2 and all-F16 precision run
// layers 0 and 1 in F16 and layers 2 and 3 in f143-expanded.
SiglipEncoderPrecision LayerSettings::layer_precision(std::uint32_t layer) const noexcept {
  if (layer < resident_f16_layers) return precision;
  return {without_f16(precision.qkv), without_f16(precision.attention_output), without_f16(precision.mlp_up),
          without_f16(precision.mlp_down)};
}

Result<LayerSettings, SettingError> layer_settings(std::uint64_t num_hidden_layers, const EnvView& env) {
  LayerSettings s;
  // An unset layer count means one layer; any count outside 1 to num_hidden_layers fails.
  const std::uint64_t count = IPU_TRY(env_unsigned("IPU_SIGLIP_LAYER_COUNT", std::numeric_limits<std::uint64_t>::max(), env))
                                  .value_or(1);
  if (count < 1 || count > num_hidden_layers) {
    return unexpected(stop(fmt::format("assertion failed: 1 <= layer_count && layer_count <= num_hidden_layers "
                                       "(layer_count {}, num_hidden_layers {})",
                                       count, num_hidden_layers)));
  }
  // The count already lies within num_hidden_layers, but that bound is 64-bit, so it is still
  // narrowed to 32 bits.
  auto narrowed = checked_cast<std::uint32_t>(count);
  if (!narrowed) return unexpected(stop(ConversionError::kText));
  s.layer_count = *narrowed;
  s.weight_storage = IPU_TRY(weight_storage(env));
  s.precision = IPU_TRY(encoder_precision(s.weight_storage, env));
  // Defaults to layer_count, so every layer keeps the configured precision unless a smaller prefix
  // is given.
  s.resident_f16_layers = IPU_TRY(env_u32("IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", s.layer_count, env));
  if (s.resident_f16_layers > s.layer_count) {
    return unexpected(stop("assertion failed: resident_f16_layers <= layer_count"));
  }
  s.tuning = IPU_TRY(encoder_tuning(env));
  return s;
}

bool retain_profile_metadata(const EnvView& env) { return env_switch("IPU_SIGLIP_RETAIN_PROFILE_METADATA", env); }

// ---- After the encoder layers -----------------------------------------------

bool full_model(const EnvView& env) { return env_switch("IPU_SIGLIP_FULL_MODEL", env); }

bool diagnostic_boundaries(const EnvView& env) { return env_switch("IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", env); }

// ---- Host data and output files ---------------------------------------------

Result<std::uint32_t, SettingError> invocations(const EnvView& env) { return env_u32("IPU_SIGLIP_INVOCATIONS", 1, env); }

std::optional<std::filesystem::path> memory_profile_output(const EnvView& env) {
  return env_path("IPU_MEMORY_PROFILE_OUTPUT", env);
}

std::optional<std::filesystem::path> package_output(const EnvView& env) {
  return env_path("IPU_SIGLIP_PACKAGE_OUTPUT", env);
}

std::optional<std::filesystem::path> packed_input_output(const EnvView& env) {
  return env_path("IPU_SIGLIP_INPUT_OUTPUT", env);
}

bool build_only(const EnvView& env) { return env_switch("IPU_SIGLIP_BUILD_ONLY", env); }

// ---- Kernel compilation and the device run ----------------------------------

Result<std::filesystem::path, SettingError> sdk_root(const EnvView& env) {
  // Both the SDK root and IPU_CONFIG are required, and a missing one fails the device run
  // settings.
  return std::filesystem::path(IPU_TRY(required_env("POPLAR_SDK_ENABLED", env)));
}

Result<DeviceSettings, SettingError> device_settings(const EnvView& env) {
  DeviceSettings s;
  s.sdk_root = IPU_TRY(sdk_root(env));
  s.config = IPU_TRY(required_env("IPU_CONFIG", env));
  // The bootloader and device path have defaults; the bootloader default lies under the SDK root.
  s.bootloader = env_path("IPU_BOOTLOADER", env).value_or(s.sdk_root / "bin/ipu/tile_bootloader_ipu2.elf");
  s.device = env_text("IPU_DEVICE", env).value_or("/dev/ipu0");
  return s;
}

Result<std::uint64_t, SettingError> clock_hz(const EnvView& env) {
  const std::optional<std::string> value = env_text("IPU_CLOCK_HZ", env);
  // Defaults to 1.5 GHz; a value must be a plain unsigned decimal within 64 bits.
  if (!value) return std::uint64_t{1'500'000'000};
  auto parsed = parse_unsigned_decimal(*value, std::numeric_limits<std::uint64_t>::max());
  if (!parsed) {
    return unexpected(stop(fmt::format("IPU_CLOCK_HZ must be an integer: {}", parse_failure_text(parsed.error()))));
  }
  return *parsed;
}

// ---- Verification -----------------------------------------------------------

Result<float, SettingError> f16_max_error(const EnvView& env) { return env_f32("IPU_F16_MAX_ERROR", 0.2f, env); }

// Verification thresholds: f16 values may differ by up to 0.2 by default, and the outputs need a
// cosine similarity of at least 0.995 by default.
Result<float, SettingError> min_cosine(const EnvView& env) { return env_f32("IPU_SIGLIP_MIN_COSINE", 0.995f, env); }

}  // namespace ipu::runtime::tool
