/*
 * Checks the bytes returned by SigLIP runs against reference tensors read from an archive.
 * Reference values are replicated per copy, checked to be finite, and reordered into the device's
 * output layout: row shards of 16-column blocks, or MLP GeLU block placements. This lets them be
 * compared element by element with the little-endian FP16 output. split_invocations cuts the flat
 * output into equal per-invocation slices. verify_map_only and verify_encoder then take each
 * stage's largest absolute error over every invocation, log it, and fail when it exceeds the
 * environment's limit. For a full model, the encoder check fails instead when the smallest cosine
 * similarity falls below its minimum.
 */
#include "ipu/runtime/tool/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ipu/runtime/blocked_data.hpp"
#include "ipu/runtime/tool/settings.hpp"
#include "ipu/support/half.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::runtime::tool {
namespace {

// Log target shared by every message emitted here.
constexpr std::string_view kTarget = "vantor";

// Values in a row shard's 16-column blocks; its last columns beyond a whole
// block are not returned by the device.
constexpr std::uint16_t kA16BlockColumns = 16;

// Element index occupies bytes 2*index (low) and 2*index+1 (high). Callers must make sure both
// bytes exist.
float f16_at(std::span<const std::uint8_t> bytes, std::size_t index) noexcept {
  return f16_to_f32(static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8)));
}

// Requires two bytes per expected value; extra trailing bytes are allowed and ignored. For
// example, 7 bytes hold 3 values.
Result<void, DynError> check_holds_expected(std::span<const std::uint8_t> actual, std::span<const float> expected) {
  if (actual.size() / 2 < expected.size())
    return unexpected(DynError::message("assertion failed: actual.len() >= expected.len() * 2"));
  return {};
}

// The bytes of one invocation from `offset` on, which must exist.
Result<InvocationBytes, DynError> bytes_from(InvocationBytes invocation, std::size_t offset, std::string_view what) {
  // An offset equal to the size is accepted and gives an empty span, which a later size check then
  // rejects.
  if (invocation.size() < offset)
    return unexpected(DynError::format("assertion failed: invocation.len() >= {} ({} < {})", what, invocation.size(),
                                       offset));
  return invocation.subspan(offset);
}

// The largest error of one stage over every invocation, each reported.
template <class Compare>
Result<float, DynError> stage_error(std::span<const InvocationBytes> invocations, std::string_view stage,
                                    Compare&& compare) {
  // Starts at zero, so no invocations gives 0. The first invocation whose comparison fails stops
  // the loop and returns its error.
  float largest = 0.0f;
  for (std::size_t i = 0; i < invocations.size(); ++i) {
    const float error = IPU_TRY(compare(invocations[i]));
    IPU_INFO(kTarget, "SigLIP invocation error", {"invocation", i}, {"error", error}, {"stage", std::string(stage)});
    largest = error > largest ? error : largest;  // NaN never becomes the largest
  }
  return largest;
}

// An absent optional adds no field, so log lines carry only the stages that were measured.
void push_optional(std::vector<log::Field>& fields, std::string_view name, const std::optional<float>& value) {
  if (value) fields.emplace_back(name, *value);
}
void push_optional(std::vector<log::Field>& fields, std::string_view name, const std::optional<double>& value) {
  if (value) fields.emplace_back(name, *value);
}

// Emits only when Info is enabled for this target.
void emit_info(std::string_view message, std::vector<log::Field> fields) {
  if (log::enabled(kTarget, log::Level::Info)) log::emit(log::Level::Info, kTarget, message, std::move(fields));
}

}  // namespace

// Pads to at least two digits: 3 gives encoder_layer_03, while 123 gives encoder_layer_123.
std::string encoder_layer_name(std::uint64_t layer) { return fmt::format("encoder_layer_{:02}", layer); }

// ---- Reference values -------------------------------------------------------

Result<void, DynError> check_reference_finite(std::string_view name, std::span<const float> values) {
  // Reports only the first non-finite value, together with its index.
  const auto bad = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
  if (bad == values.end()) return {};
  return unexpected(DynError::format("reference tensor {} has non-finite value {} at index {}", name, *bad,
                                     static_cast<std::size_t>(bad - values.begin())));
}

// Checks finiteness once and then concatenates `copies` copies of the tensor. For example, 3
// values with copies 2 give 6 values, and copies 0 gives an empty vector.
Result<std::vector<float>, DynError> read_reference(const models::TensorArchive& reference, std::string_view name,
                                                    std::size_t copies) {
  const models::F32Values values = IPU_TRY(reference.tensor_f32_values(name));
  IPU_TRY_VOID(check_reference_finite(fmt::format("{} in {}", name, reference.path().string()), values.values()));
  std::vector<float> out;
  out.reserve(values.size() * copies);
  for (std::size_t k = 0; k < copies; ++k) out.insert(out.end(), values.values().begin(), values.values().end());
  return out;
}

// Reorders a row-major rows x columns reference into the device's order: shard by shard, then
// 16-column block, then row, each row adding 16 consecutive values. Blocks always begin at column
// 0. Example: a shard of rows 2..4 with 40 columns has 2 blocks, and the 8 trailing columns are
// dropped. The output is then row 2 columns 0-15, row 3 columns 0-15, row 2 columns 16-31, row 3
// columns 16-31.
Result<std::vector<float>, DynError> serialize_a16_row_shards(std::span<const float> values, std::uint16_t rows,
                                                              std::uint16_t columns,
                                                              std::span<const RowShardPlacement> shards) {
  if (values.size() != std::size_t{rows} * columns)
    return unexpected(DynError::format("assertion failed: values.len() == rows * columns ({} != {} * {})",
                                       values.size(), rows, columns));
  std::size_t total = 0;
  for (const RowShardPlacement& s : shards) {
    // Integer division drops any partial block at the end of a shard.
    const unsigned blocks = s.columns / kA16BlockColumns;
    // Shards with no whole block or no rows contribute nothing and are not range-checked; the
    // second pass skips them too.
    if (blocks == 0 || s.rows == 0) continue;
    // Widening to unsigned keeps row_start + rows from wrapping in 16 bits. Only the whole-block
    // width is checked against columns.
    if (unsigned{s.row_start} + s.rows > rows || blocks * kA16BlockColumns > columns)
      return unexpected(DynError::format("row shard of rows {}..{} and {} columns lies outside the {} x {} reference",
                                         s.row_start, unsigned{s.row_start} + s.rows, s.columns, rows, columns));
    // Every shard is validated and the exact output size is summed before any value is copied.
    total += std::size_t{blocks} * kA16BlockColumns * s.rows;
  }
  std::vector<float> out;
  out.reserve(total);
  for (const RowShardPlacement& s : shards) {
    const unsigned blocks = s.columns / kA16BlockColumns;
    for (unsigned g = 0; g < blocks && s.rows > 0; ++g)
      for (unsigned r = 0; r < s.rows; ++r) {
        // Row-major offset of row (row_start + r) at the start of block g.
        const float* row = values.data() + (std::size_t{s.row_start} + r) * columns + g * kA16BlockColumns;
        out.insert(out.end(), row, row + kA16BlockColumns);
      }
  }
  return out;
}

// Lays out the reference GeLU activations in block-placement order. Blocks may reach past
// `columns` up to `padded_columns`, and those positions read as zero.
Result<std::vector<float>, DynError> serialize_mlp_gelu_blocks(std::span<const float> values, std::uint16_t rows,
                                                               std::uint64_t columns, std::uint16_t padded_columns,
                                                               std::span<const BlockPlacement> blocks) {
  std::uint64_t count = 0;
  // A rows * columns product that overflows 64 bits is reported the same way as a size mismatch.
  if (!checked_mul<std::uint64_t>(rows, columns, count) || values.size() != count)
    return unexpected(DynError::format("assertion failed: values.len() == rows * columns ({} values, {} x {})",
                                       values.size(), rows, columns));
  if (padded_columns < columns) return unexpected(DynError::message("assertion failed: padded_columns >= columns"));
  for (const BlockPlacement& b : blocks) {
    // Blocks are checked against the padded width, not the reference width, because padding
    // columns are legitimate block contents.
    if (unsigned{b.row_start} + b.rows > rows || unsigned{b.column_start} + b.columns > padded_columns)
      return unexpected(DynError::format("MLP GeLU block at row {}, column {} ({} x {}) lies outside the {} x {} output",
                                         b.row_start, b.column_start, b.rows, b.columns, rows, padded_columns));
  }
  // The reference row widened with zeros past its own columns.
  const auto widened = [&](std::uint16_t row, std::uint16_t column) -> float {
    return column < columns ? values[std::size_t{row} * columns + column] : 0.0f;
  };
  // Each block's values are written back to back: `at` advances by rows * columns after each
  // block.
  std::vector<float> out(detail::total_elements(blocks));
  float* at = out.data();
  for (const BlockPlacement& b : blocks) {
    detail::gather_block(1, b, widened, at);
    at += std::size_t{b.rows} * b.columns;
  }
  return out;
}

// ---- Comparisons ------------------------------------------------------------

Result<F16Comparison, DynError> compare_linear_f16(std::span<const std::uint8_t> actual,
                                                   std::span<const float> expected) {
  // Only the first expected.size() device values are compared.
  IPU_TRY_VOID(check_holds_expected(actual, expected));
  F16Comparison c;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const float observed = f16_at(actual, i);
    // A non-finite device value fails the whole comparison instead of producing an infinite error.
    if (!std::isfinite(observed)) return unexpected(DynError::message("assertion failed: observed.is_finite()"));
    const float error = std::fabs(observed - expected[i]);
    // The strict comparison keeps the first index among equal largest errors.
    if (error > c.max_error) {
      c.max_error = error;
      c.worst_index = i;
      c.worst_observed = observed;
      c.worst_expected = expected[i];
    }
    c.observed_min = std::min(c.observed_min, observed);
    c.observed_max = std::max(c.observed_max, observed);
  }
  return c;
}

// Logs where the worst element was and the observed range, but returns only the largest error.
Result<float, DynError> verify_linear_f16(std::span<const std::uint8_t> actual, std::span<const float> expected) {
  const F16Comparison c = IPU_TRY(compare_linear_f16(actual, expected));
  IPU_INFO(kTarget, "FP16 comparison diagnostics", {"worst_index", c.worst_index}, {"worst_observed", c.worst_observed},
           {"worst_expected", c.worst_expected}, {"observed_min", c.observed_min}, {"observed_max", c.observed_max});
  return c.max_error;
}

// Accumulates in double. The float x promotes in x * y, and the final result is dot /
// sqrt(|expected|^2 * |actual|^2).
Result<double, DynError> cosine_similarity(std::span<const std::uint8_t> actual, std::span<const float> expected) {
  IPU_TRY_VOID(check_holds_expected(actual, expected));
  double dot = 0.0, actual_norm = 0.0, expected_norm = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const float x = f16_at(actual, i);
    if (!std::isfinite(x)) return unexpected(DynError::message("assertion failed: actual.is_finite()"));
    const double y = expected[i];
    dot += x * y;
    actual_norm += double{x} * x;
    expected_norm += y * y;
  }
  // An all-zero side makes the cosine undefined, so it is reported as an error. A NaN norm also
  // fails this negated test.
  if (!(actual_norm > 0.0 && expected_norm > 0.0))
    return unexpected(DynError::message("assertion failed: actual_norm > 0.0 && expected_norm > 0.0"));
  return dot / std::sqrt(expected_norm * actual_norm);
}

// Splits the output into equal views over `output` without copying. For example, 1000 bytes over 3
// invocations gives 333 per slice, and since 999 != 1000 it is rejected. Fewer bytes than
// invocations gives per == 0, which is also rejected.
Result<std::vector<InvocationBytes>, DynError> split_invocations(std::span<const std::uint8_t> output,
                                                                 std::uint32_t invocations) {
  if (invocations == 0) return unexpected(DynError::message("assertion failed: invocations > 0"));
  const std::size_t per = output.size() / invocations;
  if (per == 0 || per * invocations != output.size())
    return unexpected(DynError::format(
        "runtime returned a partial invocation output: {} bytes, expected {} ({} invocations of {} bytes)",
        output.size(), per * invocations, invocations, per));
  std::vector<InvocationBytes> slices;
  slices.reserve(invocations);
  for (std::size_t i = 0; i < invocations; ++i) slices.push_back(output.subspan(i * per, per));
  return slices;
}

// ---- MAP-head-only mode -----------------------------------------------------

Result<void, DynError> verify_map_only(const models::TensorArchive& reference, const MapOutput& output,
                                       std::span<const InvocationBytes> invocations, const EnvView& env) {
  // In post-norm-only mode the post_layernorm tensor is used. Otherwise pooler_output is repeated
  // output.rows times before being reordered into the shard layout.
  const std::vector<float> expected = output.post_norm_only ? IPU_TRY(read_reference(reference, "post_layernorm"))
                                                            : IPU_TRY(read_reference(reference, "pooler_output", output.rows));
  const std::vector<float> reordered =
      IPU_TRY(serialize_a16_row_shards(expected, output.rows, output.hidden, output.shards));
  float error = 0.0f;
  // Every invocation is compared against the same reordered reference, and the largest error is
  // kept.
  for (const InvocationBytes invocation : invocations) {
    const float e = IPU_TRY(verify_linear_f16(invocation, reordered));
    error = e > error ? e : error;
  }
  const float limit = IPU_TRY(f16_max_error(env));
  IPU_INFO(kTarget, "SigLIP MAP verification result", {"error", error}, {"limit", limit});
  // Written as a negation so that a NaN limit or error fails rather than passes.
  if (!(limit >= error)) return unexpected(DynError::format("MAP max error {} exceeds {}", error, limit));
  return {};
}

// ---- Encoder mode -----------------------------------------------------------

Result<EncoderResults, DynError> verify_encoder(const models::TensorArchive& reference, const EncoderOutputs& outputs,
                                                std::span<const InvocationBytes> invocations, const EnvView& env) {
  EncoderResults results;
  // FP16 size of one rows x hidden activation, at 2 bytes per element.
  const std::size_t activation_bytes = std::size_t{outputs.rows} * outputs.hidden * 2;
  std::size_t offset = 0;
  if (outputs.diagnostics) {
    const EncoderOutputs::Diagnostics& d = *outputs.diagnostics;
    const std::vector<float> norm2 = IPU_TRY(read_reference(reference, encoder_layer_name(0) + "_norm2"));
    const std::vector<float> norm2_order =
        IPU_TRY(serialize_a16_row_shards(norm2, outputs.rows, outputs.hidden, d.norm2_shards));
    // The norm2 stage occupies the first activation_bytes bytes of each invocation.
    results.norm2_error = IPU_TRY(stage_error(invocations, "norm2", [&](InvocationBytes bytes) -> Result<float, DynError> {
      if (bytes.size() < activation_bytes)
        return unexpected(DynError::format("assertion failed: invocation.len() >= norm2_bytes ({} < {})", bytes.size(),
                                           activation_bytes));
      return verify_linear_f16(bytes.first(activation_bytes), norm2_order);
    }));

    const std::vector<float> gelu = IPU_TRY(read_reference(reference, encoder_layer_name(0) + "_mlp_gelu"));
    const std::vector<float> gelu_order = IPU_TRY(serialize_mlp_gelu_blocks(
        gelu, outputs.rows, outputs.intermediate_size, outputs.padded_intermediate, d.mlp_gelu_blocks));
    results.mlp_gelu_error =
        IPU_TRY(stage_error(invocations, "mlp_gelu", [&](InvocationBytes bytes) -> Result<float, DynError> {
          // The GeLU stage starts right after norm2. Any bytes beyond its block elements are
          // ignored by the size check.
          return verify_linear_f16(IPU_TRY(bytes_from(bytes, activation_bytes, "norm2_bytes")), gelu_order);
        }));
    // The final output follows norm2 and a rows x padded_intermediate FP16 GeLU section. For
    // example, rows 2, hidden 16 and padded 32 give 64 + 128 = 192.
    offset = activation_bytes + std::size_t{outputs.rows} * outputs.padded_intermediate * 2;
  }
  // A post-layernorm section, when present, is skipped without being compared.
  if (outputs.post_layernorm_output) offset += activation_bytes;

  // A full model compares against pooler_output repeated final_rows times. Otherwise it compares
  // against the last encoder layer's output repeated batch times.
  const std::vector<float> expected =
      outputs.full_model ? IPU_TRY(read_reference(reference, "pooler_output", outputs.final_rows))
                         : IPU_TRY(read_reference(reference, encoder_layer_name(outputs.layer_count - 1), outputs.batch));
  const std::vector<float> reordered =
      IPU_TRY(serialize_a16_row_shards(expected, outputs.final_rows, outputs.hidden, outputs.final_shards));
  results.layer_error = IPU_TRY(stage_error(invocations, "output", [&](InvocationBytes bytes) -> Result<float, DynError> {
    return verify_linear_f16(IPU_TRY(bytes_from(bytes, offset, "offset")), reordered);
  }));
  // Keeps the smallest cosine over the invocations. With no invocations it stays at infinity.
  if (outputs.full_model) {
    double smallest = std::numeric_limits<double>::infinity();
    for (const InvocationBytes bytes : invocations) {
      const double cosine = IPU_TRY(cosine_similarity(IPU_TRY(bytes_from(bytes, offset, "offset")), reordered));
      smallest = std::min(smallest, cosine);
    }
    results.cosine_similarity = smallest;
  }

  const float limit = IPU_TRY(f16_max_error(env));
  std::vector<log::Field> fields;
  push_optional(fields, "norm2_error", results.norm2_error);
  push_optional(fields, "mlp_gelu_error", results.mlp_gelu_error);
  fields.emplace_back("layer_error", results.layer_error);
  push_optional(fields, "cosine_similarity", results.cosine_similarity);
  fields.emplace_back("limit", limit);
  emit_info("SigLIP verification results", std::move(fields));

  // The checks run in order norm2, GeLU, then the final stage, and the first failing stage is the
  // one reported.
  if (results.norm2_error && !(limit >= *results.norm2_error))
    return unexpected(DynError::format("norm2 max error {} exceeds {}", *results.norm2_error, limit));
  if (results.mlp_gelu_error && !(limit >= *results.mlp_gelu_error))
    return unexpected(DynError::format("MLP GeLU max error {} exceeds {}", *results.mlp_gelu_error, limit));
  // For a full model only the cosine gates the result. layer_error is logged but not checked
  // against the limit.
  if (outputs.full_model) {
    const float minimum = IPU_TRY(min_cosine(env));
    if (!(*results.cosine_similarity >= double{minimum}))
      return unexpected(DynError::format("pooler output cosine {} is below {}", *results.cosine_similarity, minimum));
  } else if (!(limit >= results.layer_error)) {
    return unexpected(DynError::format("encoder layer max error {} exceeds {}", results.layer_error, limit));
  }
  return results;
}

// Returns before any field is built when Info logging is off.
void report_encoder_success(const EncoderRunFacts& facts, const EncoderResults& results) {
  if (!log::enabled(kTarget, log::Level::Info)) return;
  std::vector<log::Field> fields;
  fields.emplace_back("image_size", facts.image_size);
  fields.emplace_back("patch_size", facts.patch_size);
  fields.emplace_back("patch_grid", facts.patch_grid);
  // Pixels that do not fill a whole patch, e.g. 230 % 16 = 6. A zero patch size reports 0 instead
  // of dividing by zero.
  fields.emplace_back("discarded_pixels", facts.patch_size == 0 ? 0 : facts.image_size % facts.patch_size);
  fields.emplace_back("batch_size", facts.batch_size);
  fields.emplace_back("sequence_length", facts.sequence_length);
  fields.emplace_back("rows", facts.rows);
  fields.emplace_back("inner", facts.inner);
  fields.emplace_back("columns", facts.columns);
  fields.emplace_back("intermediate_columns", facts.intermediate_columns);
  fields.emplace_back("row_block_dimension", facts.row_block_dimension);
  fields.emplace_back("layer_count", facts.layer_count);
  fields.emplace_back("invocations", facts.invocations);
  push_optional(fields, "norm2_error", results.norm2_error);
  push_optional(fields, "mlp_gelu_error", results.mlp_gelu_error);
  fields.emplace_back("layer_error", results.layer_error);
  push_optional(fields, "cosine_similarity", results.cosine_similarity);
  fields.emplace_back("full_model", facts.full_model);
  emit_info("SigLIP encoder prefix passed against Hugging Face", std::move(fields));
}

}  // namespace ipu::runtime::tool
