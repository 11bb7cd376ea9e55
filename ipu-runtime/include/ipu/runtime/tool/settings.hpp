// The settings of the vantor tool. It takes no arguments and reads no
// configuration file: every setting is an environment variable, read through
// an `EnvView` at the moment the step that needs it runs (nothing is read up
// front or cached). Each function below reads the variables of one step, in
// the order that step reads them, and fails with the setting's own stop text.
//
// Two ways of reading a variable (ipu/support/env.hpp):
//  - raw bytes: paths and presence switches (a switch is on when the variable
//    exists at all, an empty value included);
//  - text: numbers, names and orders; a value that is not valid UTF-8 counts
//    as unset and the default applies.
//
// Moments, in the run order of the tool:
//   start (both modes)        profile_output_path, model_folder, reference_archive, map_only_mode
//   MAP-only graph            post_norm_only
//   encoder sizes             batch_size, flattened_rows, region_orders, row_block_override
//   encoder layer settings    layer_settings (layer count, storage, precisions, resident prefix,
//                             tuning), then retain_profile_metadata
//   encoder tail              full_model, diagnostic_boundaries
//   host data                 invocations
//   output files              memory_profile_output, package_output, packed_input_output, build_only
//   kernel compilation        sdk_root
//   device run                device_settings (after the build-only stop)
//   cycle profile             clock_hz
//   verification              f16_max_error, min_cosine
// Logging is set up first of all by `ipu::log::init_tracing` (SPDLOG_LEVEL,
// IPU_LOG_FORMAT).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/runtime/host_tensors.hpp"
#include "ipu/runtime/siglip/tuning.hpp"
#include "ipu/support/env.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime::tool {

// How the encoder's linear weights are stored by default.
enum class WeightStorage : std::uint8_t { F16, F143 };

// "F16" or "F143".
std::string_view debug_text(WeightStorage storage) noexcept;

// ---- Shared readers ---------------------------------------------------------

// Reads "{prefix}_PRECISION": "f16", "f143-expanded" or "f143-native" (whole
// value, case-sensitive); unset or not UTF-8: `fallback`. Native FP8 also
// reads "{prefix}_ACTIVATION_SCALE", a signed 8-bit decimal, which is then
// required. Stops: "{} is required for native FP8", "{} must be an i8"
// (the scale variable), "unsupported precision {} in {}" (quoted value, the
// precision variable).
Result<SiglipLinearPrecision, SettingError> linear_precision(std::string_view prefix,
                                                             SiglipLinearPrecision fallback,
                                                             const EnvView& env = process_env());

// Reads a comma-separated list of IPU21 SRAM regions ("ordinary-low",
// "interleaved", "ordinary-high"; each piece trimmed of Unicode white space)
// as region codes in the order written; unset or not UTF-8: `fallback`.
// Any other piece, an empty one included, stops with "invalid IPU21 SRAM
// region {}". Repeats are passed on (the memory policy rejects them).
Result<std::vector<std::uint8_t>, SettingError> memory_region_order(std::string_view name,
                                                                    std::span<const std::uint8_t> fallback,
                                                                    const EnvView& env = process_env());

// `value` as 16 bits, or `message` when it is above 65535.
Result<std::uint16_t, SettingError> narrow_u16(std::uint32_t value, std::string_view message);

// ---- Start ------------------------------------------------------------------

// IPU_PROFILE_OUTPUT: the cycle-profile file; set, it turns profiling on.
std::optional<std::filesystem::path> profile_output_path(const EnvView& env = process_env());
// IPU_SIGLIP_MODEL, or the model folder fixed when the tool was built.
std::filesystem::path model_folder(const EnvView& env = process_env());
// The model folder used when IPU_SIGLIP_MODEL is unset.
std::filesystem::path default_model_folder();
// IPU_SIGLIP_REFERENCE, or "profiles/siglip/reference-b1.safetensors".
std::filesystem::path reference_archive(const EnvView& env = process_env());
// IPU_SIGLIP_MAP_ONLY: the MAP-head-only mode.
bool map_only_mode(const EnvView& env = process_env());

// ---- MAP-head-only mode -----------------------------------------------------

// IPU_SIGLIP_POST_NORM_ONLY: stop the graph after the post LayerNorm.
bool post_norm_only(const EnvView& env = process_env());

// ---- Encoder sizes and memory policy ----------------------------------------

// IPU_SIGLIP_BATCH_SIZE (default 1); above 65535: "SigLIP batch size exceeds u16".
Result<std::uint16_t, SettingError> batch_size(const EnvView& env = process_env());
// batch x sequence length; above 65535: "SigLIP flattened row count exceeds u16".
Result<std::uint16_t, SettingError> flattened_rows(std::uint16_t batch, std::uint16_t sequence_length);

struct RegionOrders {
  std::vector<std::uint8_t> resident;   // region codes, by preference
  std::vector<std::uint8_t> transient;  // region codes, by preference
  bool operator==(const RegionOrders&) const = default;
};
// IPU_SIGLIP_RESIDENT_ORDER (default ordinary-high, ordinary-low,
// interleaved) then IPU_SIGLIP_TRANSIENT_ORDER (default ordinary-low,
// interleaved, ordinary-high).
Result<RegionOrders, SettingError> region_orders(const EnvView& env = process_env());

// IPU_SIGLIP_ROW_BLOCK_ROWS as an unsigned 16-bit decimal; nullopt when unset
// (the patch-embedding GEMM's own choice applies).
Result<std::optional<std::uint16_t>, SettingError> row_block_override(const EnvView& env = process_env());

// ---- Encoder layer settings (after the patch embedding) ---------------------

// IPU_SIGLIP_WEIGHT_STORAGE: "f16" or "f143" (default); anything else stops
// with "unsupported SigLIP weight storage {}".
Result<WeightStorage, SettingError> weight_storage(const EnvView& env = process_env());

// The four linear precisions (QKV, attention output, MLP up, MLP down), each
// defaulting to F16 with F16 storage and to F143Expanded otherwise.
Result<SiglipEncoderPrecision, SettingError> encoder_precision(WeightStorage storage,
                                                               const EnvView& env = process_env());

// The thirteen blocking overrides, in field order, each 0 (automatic) by
// default and narrowed to 16 bits with its own stop text;
// IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS defaults to 1 and is on when non-zero.
Result<SiglipEncoderTuning, SettingError> encoder_tuning(const EnvView& env = process_env());

struct LayerSettings {
  std::uint32_t layer_count = 1;
  WeightStorage weight_storage = WeightStorage::F143;
  SiglipEncoderPrecision precision;
  // Layers from this index on run every F16 linear as F143Expanded.
  std::uint32_t resident_f16_layers = 1;
  SiglipEncoderTuning tuning;

  // The precision of layer `layer`: `precision`, with every F16 linear turned
  // into F143Expanded from `resident_f16_layers` on.
  SiglipEncoderPrecision layer_precision(std::uint32_t layer) const noexcept;

  bool operator==(const LayerSettings&) const = default;
};

// Reads, in this order: IPU_SIGLIP_LAYER_COUNT (unsigned 64-bit decimal,
// default 1, in 1..num_hidden_layers, fitting 32 bits); the weight storage;
// the four precisions; IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS (default the
// layer count; above it stops with "assertion failed: resident_f16_layers <=
// layer_count"); the tuning.
Result<LayerSettings, SettingError> layer_settings(std::uint64_t num_hidden_layers,
                                                   const EnvView& env = process_env());

// IPU_SIGLIP_RETAIN_PROFILE_METADATA: keep the layers' profiling metadata.
bool retain_profile_metadata(const EnvView& env = process_env());

// ---- After the encoder layers -----------------------------------------------

// IPU_SIGLIP_FULL_MODEL: append the post LayerNorm and the MAP head.
bool full_model(const EnvView& env = process_env());
// IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES: with the full model, also output the
// post-LayerNorm activations.
bool diagnostic_boundaries(const EnvView& env = process_env());

// ---- Host data --------------------------------------------------------------

// IPU_SIGLIP_INVOCATIONS (default 1). 0 is left for packaging to reject.
Result<std::uint32_t, SettingError> invocations(const EnvView& env = process_env());

// ---- Output files -----------------------------------------------------------

std::optional<std::filesystem::path> memory_profile_output(const EnvView& env = process_env());  // IPU_MEMORY_PROFILE_OUTPUT
std::optional<std::filesystem::path> package_output(const EnvView& env = process_env());  // IPU_SIGLIP_PACKAGE_OUTPUT
std::optional<std::filesystem::path> packed_input_output(const EnvView& env = process_env());  // IPU_SIGLIP_INPUT_OUTPUT
// IPU_SIGLIP_BUILD_ONLY: stop after the output files, before any device access.
bool build_only(const EnvView& env = process_env());

// ---- Kernel compilation and the device run ----------------------------------

// POPLAR_SDK_ENABLED (required: "{} must be set"). Read again, not cached,
// by every step that needs it.
Result<std::filesystem::path, SettingError> sdk_root(const EnvView& env = process_env());

struct DeviceSettings {
  std::filesystem::path sdk_root;    // POPLAR_SDK_ENABLED
  std::filesystem::path config;      // IPU_CONFIG
  std::filesystem::path bootloader;  // IPU_BOOTLOADER, or sdk_root/bin/ipu/tile_bootloader_ipu2.elf
  std::string device;                // IPU_DEVICE, or "/dev/ipu0"
  bool operator==(const DeviceSettings&) const = default;
};
// The device-run settings, in the order the run reads them. The files are
// not examined here; the step that reads them reports their errors.
Result<DeviceSettings, SettingError> device_settings(const EnvView& env = process_env());

// IPU_CLOCK_HZ (default 1500000000) as an unsigned 64-bit decimal; a value
// that does not parse stops with "IPU_CLOCK_HZ must be an integer" and the
// parse failure.
Result<std::uint64_t, SettingError> clock_hz(const EnvView& env = process_env());

// ---- Verification -----------------------------------------------------------

// IPU_F16_MAX_ERROR (default 0.2): the largest accepted absolute FP16 error.
Result<float, SettingError> f16_max_error(const EnvView& env = process_env());
// IPU_SIGLIP_MIN_COSINE (default 0.995): the smallest accepted cosine
// similarity of the pooled output.
Result<float, SettingError> min_cosine(const EnvView& env = process_env());

}  // namespace ipu::runtime::tool
