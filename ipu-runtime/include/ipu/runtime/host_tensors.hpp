// Host tensors: every tensor whose bytes come from the host (a weight, a
// bias, a LayerNorm parameter, an input image) as a package binding (which
// bytes go to which tile address) plus the bytes themselves.
//
// A `HostTensorSet` collects them in two groups, inputs (streamed in for every
// run of the graph) and constants (loaded once). This file also holds the
// operations that turn model data into host tensors: GEMM weights in FP16 or
// FP8 143 (with their per-block scales written into the graph's kernel
// commands), LayerNorm scale and bias rows, and host matrices placed as A16
// row shards in free tile memory; and the precision of each linear layer with
// its mapping onto the planners' GEMM data type.
//
// Every fallible operation returns a `DynError`: a formatted message, or the
// `CompileError` / `ModelError` / integer-conversion error of what it called.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipu/compiler/blocks.hpp"
#include "ipu/compiler/gemm.hpp"
#include "ipu/compiler/gemm_data_type.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/models/siglip_weights.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/blocked_data.hpp"
#include "ipu/support/dyn_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::runtime {

using compiler::GemmDataType;
using compiler::RowShardPlacement;

// The host tensors of one application, in push order. Only grows: a push
// appends a binding and its bytes, a failed push changes nothing. For each
// group the k-th tensor's bytes start at the sum of the byte counts of the
// tensors before it, and a binding's byte count (the sum of its slices'
// lengths) equals the length of its bytes; slice host offsets count from the
// start of the tensor's own bytes.
//
// A full model's constants are hundreds of megabytes, so the set is
// move-only.
class HostTensorSet {
 public:
  // The four lists, handed over whole (to the executable packaging).
  struct Parts {
    std::vector<package::Binding> input_bindings;
    std::vector<std::uint8_t> input_bytes;
    std::vector<package::Binding> constant_bindings;
    std::vector<std::uint8_t> constant_bytes;
  };

  HostTensorSet() = default;
  HostTensorSet(HostTensorSet&&) noexcept = default;
  HostTensorSet& operator=(HostTensorSet&&) noexcept = default;
  HostTensorSet(const HostTensorSet&) = delete;
  HostTensorSet& operator=(const HostTensorSet&) = delete;
  ~HostTensorSet() = default;

  // Appends a per-invocation input tensor. Fails with "host tensor {} has {}
  // binding bytes but {} data bytes" when the binding's slices do not add up
  // to the bytes' length; the set is then unchanged.
  Result<void, DynError> push_input(package::Binding binding, std::vector<std::uint8_t> bytes);
  // Appends a constant tensor; fails as push_input.
  Result<void, DynError> push(package::Binding binding, std::vector<std::uint8_t> bytes);
  // Appends a constant tensor of `size` bytes that `fill` writes straight into
  // the set's byte buffer: fill(std::span<std::uint8_t>) gets the tensor's
  // zeroed bytes and returns nothing or a Result<void, DynError>. Fails as
  // push when the binding's slices do not add up to `size`, without calling
  // `fill`; when `fill` fails its bytes are dropped and its error returned.
  // Either way the set is then unchanged.
  template <class Fill>
  Result<void, DynError> push_written(package::Binding binding, std::size_t size, Fill&& fill) {
    IPU_TRY_VOID(check_push(binding, size));
    const std::size_t at = grow_for_push(parts_.constant_bindings, parts_.constant_bytes, size);
    const std::span<std::uint8_t> bytes = std::span<std::uint8_t>(parts_.constant_bytes).subspan(at, size);
    if constexpr (std::is_void_v<std::invoke_result_t<Fill&, std::span<std::uint8_t>>>) {
      fill(bytes);
    } else {
      Result<void, DynError> filled = fill(bytes);
      if (!filled) {
        parts_.constant_bytes.resize(at);
        return filled;
      }
    }
    parts_.constant_bindings.push_back(std::move(binding));
    return {};
  }
  // Makes room for this many more bytes in each group, so that the pushes
  // that follow append without moving the bytes already held.
  void reserve(std::size_t more_input_bytes, std::size_t more_constant_bytes);

  const std::vector<package::Binding>& input_bindings() const noexcept { return parts_.input_bindings; }
  const std::vector<std::uint8_t>& input_bytes() const noexcept { return parts_.input_bytes; }
  const std::vector<package::Binding>& constant_bindings() const noexcept { return parts_.constant_bindings; }
  const std::vector<std::uint8_t>& constant_bytes() const noexcept { return parts_.constant_bytes; }

  // Gives up the four lists; the set is left empty.
  Parts into_parts() && { return std::move(parts_); }

 private:
  // The push's byte-count check.
  static Result<void, DynError> check_push(const package::Binding& binding, std::size_t size);
  // Grows a group by one binding slot and `size` zeroed bytes (the bytes at
  // the returned offset); the binding list is grown first, so that a failed
  // allocation leaves the group as it was.
  static std::size_t grow_for_push(std::vector<package::Binding>& bindings, std::vector<std::uint8_t>& data,
                                   std::size_t size);
  static Result<void, DynError> push_to(std::vector<package::Binding>& bindings, std::vector<std::uint8_t>& data,
                                        package::Binding binding, std::vector<std::uint8_t> bytes);

  Parts parts_;
};

// The sum of the slice lengths of a binding.
std::uint64_t binding_bytes(const package::Binding& binding) noexcept;

// The binding of an FP16 tensor held as A16 row shards: element type "f16",
// shape [rows, columns], one slice per shard in list order, back to back from
// host offset 0, each shard rows x shard columns x 2 bytes long, at the
// shard's address on the C600 physical tile of its tile.
package::Binding row_shard_binding(std::string name, std::uint16_t rows, std::uint16_t columns,
                                   std::span<const RowShardPlacement> shards);

// The storage and arithmetic of one linear layer.
struct SiglipLinearPrecision {
  enum class Variant : std::uint8_t {
    F16 = 0,           // FP16 weights, FP16 GEMM
    F143Expanded = 1,  // FP8 143 weights expanded to FP16 on the device
    F143Native = 2,    // native FP8 GEMM with FP8 activations
  };

  Variant variant = Variant::F16;
  // F143Native only: power-of-two scale exponent of the FP8 activations.
  std::int8_t activation_scale = 0;

  static constexpr SiglipLinearPrecision f16() noexcept { return {Variant::F16, 0}; }
  static constexpr SiglipLinearPrecision f143_expanded() noexcept { return {Variant::F143Expanded, 0}; }
  static constexpr SiglipLinearPrecision f143_native(std::int8_t activation_scale) noexcept {
    return {Variant::F143Native, activation_scale};
  }

  // The GEMM data type over one weight matrix: F16 gives kind F16 (scales
  // 0); F143Expanded kind F16F8W with `activation_scale` = s; F143Native kind
  // F8 with its own activation scale and `weight_scale` = s, where s is the
  // FP8 block scale of all the values (one scale for the whole matrix).
  GemmDataType gemm_data_type(std::span<const float> weight) const noexcept;
  // The same over several matrices taken together (query, key and value);
  // F143Expanded also copies s into `weight_scale`.
  GemmDataType gemm_data_type(std::span<const std::span<const float>> weights) const noexcept;

  // "F16", "F143Expanded" or "F143Native { activation_scale: -3 }".
  std::string debug() const;

  bool operator==(const SiglipLinearPrecision&) const = default;
};

// The precision of the four linears of an encoder layer.
struct SiglipEncoderPrecision {
  SiglipLinearPrecision qkv;
  SiglipLinearPrecision attention_output;
  SiglipLinearPrecision mlp_up;
  SiglipLinearPrecision mlp_down;

  // "SiglipEncoderPrecision { qkv: F16, attention_output: F16, mlp_up: ..., mlp_down: ... }"
  std::string debug() const;

  bool operator==(const SiglipEncoderPrecision&) const = default;
};

namespace detail {
[[noreturn]] void host_tensor_invariant(const char* what) noexcept;
}  // namespace detail

// Element source of a checkpoint linear weight W, stored [outputs, inputs]
// row-major and read transposed, so that the logical matrix is
// [inputs, outputs]: element (r, c) = W[c][r]. With `Padding::Inner` rows at
// or beyond `inputs` read 0, with `Padding::Output` columns at or beyond
// `outputs` read 0, with `Padding::Both` either; any other read outside W is
// a broken invariant.
class LinearWeightSource {
 public:
  enum class Padding : std::uint8_t { None, Inner, Output, Both };

  // `weight` must hold outputs x inputs values.
  LinearWeightSource(std::span<const float> weight, std::uint16_t outputs, std::uint16_t inputs,
                     Padding padding = Padding::None)
      : weight_(weight), outputs_(outputs), inputs_(inputs), padding_(padding) {
    if (weight.size() != std::size_t{outputs} * inputs) detail::host_tensor_invariant("linear weight size differs from its shape");
  }

  float operator()(std::uint16_t row, std::uint16_t column) const noexcept {
    if (row < inputs_ && column < outputs_) return weight_[std::size_t{column} * inputs_ + row];
    if ((row >= inputs_ && padding_ == Padding::Inner && column < outputs_) ||
        (column >= outputs_ && padding_ == Padding::Output && row < inputs_) || padding_ == Padding::Both)
      return 0.0f;
    detail::host_tensor_invariant("linear weight read outside the checkpoint matrix");
  }

  // Rows row..row+n-1 of logical column `column` are W[column][row..row+n-1],
  // consecutive in the checkpoint; null where the run leaves W.
  const float* column_run(std::uint16_t row, std::uint16_t column, std::uint16_t n) const noexcept {
    if (column >= outputs_ || unsigned{row} + n > inputs_) return nullptr;
    return weight_.data() + std::size_t{column} * inputs_ + row;
  }

 private:
  std::span<const float> weight_;
  std::uint16_t outputs_;
  std::uint16_t inputs_;
  Padding padding_;
};

// Element source of the fused query/key/value weight: three square D x D
// checkpoint matrices side by side, element (r, c) = W_k[c mod D][r] with
// k = c / D (0 query, 1 key, 2 value). A read past 3D columns or D rows is a
// broken invariant.
class QkvWeightSource {
 public:
  // Each weight must hold side x side values.
  QkvWeightSource(std::array<std::span<const float>, 3> weights, std::uint16_t side)
      : weights_(weights), side_(side) {
    for (const auto& w : weights)
      if (w.size() != std::size_t{side} * side) detail::host_tensor_invariant("QKV weight size differs from its shape");
  }

  float operator()(std::uint16_t row, std::uint16_t column) const noexcept {
    // k = column / side by comparison: this runs once per weight element.
    const unsigned c = column;
    const unsigned k = (c >= side_) + (c >= 2u * side_);
    if (c >= 3u * side_ || row >= side_) detail::host_tensor_invariant("QKV weight read outside the three matrices");
    return weights_[k][std::size_t{c - k * side_} * side_ + row];
  }

  // Rows row..row+n-1 of logical column `column`, consecutive in W_k; null
  // where the run leaves the three matrices.
  const float* column_run(std::uint16_t row, std::uint16_t column, std::uint16_t n) const noexcept {
    const unsigned c = column;
    if (c >= 3u * side_ || unsigned{row} + n > side_) return nullptr;
    const unsigned k = (c >= side_) + (c >= 2u * side_);
    return weights_[k].data() + std::size_t{c - k * side_} * side_ + row;
  }

 private:
  std::array<std::span<const float>, 3> weights_;
  std::uint16_t side_;
};

// One FP8 scale per block, in block order: the block scale rule over the
// block's rows x columns logical elements, read through `source` (so
// zero-filled positions count as 0).
template <ElementSource Source>
std::vector<std::int8_t> gemm_weight_block_scales(std::span<const BlockPlacement> blocks, Source& source) {
  std::vector<std::int8_t> scales(blocks.size(), 0);
  auto scale_of = [&](const BlockPlacement& b) {
    float largest = 0.0f;
    // Column by column: the checkpoint stores a logical column contiguously.
    for (unsigned c = 0; c < b.columns; ++c) {
      const auto column = static_cast<std::uint16_t>(b.column_start + c);
      if constexpr (ColumnRunSource<Source>) {
        // Each column is a short run of its own checkpoint row: fetch the run
        // a few columns ahead, which no hardware prefetcher would guess.
        if (c + 4 < b.columns) {
          if (const float* ahead = source.column_run(b.row_start, static_cast<std::uint16_t>(column + 4), b.rows))
            for (unsigned at = 0; at < b.rows; at += 16) __builtin_prefetch(ahead + at);
        }
        if (const float* run = source.column_run(b.row_start, column, b.rows)) {
          largest = std::max(largest, detail::largest_finite_magnitude(run, b.rows));
          continue;
        }
      }
      for (unsigned r = 0; r < b.rows; ++r) {
        const float a = std::fabs(static_cast<float>(source(static_cast<std::uint16_t>(b.row_start + r), column)));
        largest = (a > largest && a <= 0x1.fffffep127f) ? a : largest;  // NaN and infinity skipped
      }
    }
    return f143_scale_of_max(largest);
  };
  if constexpr (ColumnRunSource<Source>) {
    // Each block's scale is its own: blocks run in parallel on the pool.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) scales[k] = scale_of(blocks[k]);
    });
  } else {
    for (std::size_t k = 0; k < blocks.size(); ++k) scales[k] = scale_of(blocks[k]);
  }
  return scales;
}

namespace detail {
// Binds a weight of `blocks` and pushes it as a constant whose bytes
// `write(out)` serializes straight into the set.
template <class Write>
Result<void, DynError> push_weight_written(HostTensorSet& host, std::string name, std::uint16_t rows,
                                           std::uint16_t columns, std::span<const BlockPlacement> blocks,
                                           const char* element_type, std::size_t element_bytes, Write&& write) {
  return host.push_written(block_binding_typed(std::move(name), rows, columns, blocks, element_type, element_bytes),
                           total_elements(blocks) * element_bytes, write);
}
Result<void, DynError> unsupported_weight_type();
}  // namespace detail

// Serializes one GEMM weight (logical [rows, columns] = [inner, output]) over
// the GEMM's weight blocks and pushes it as a constant host tensor `name`:
//   F16     FP16 in layout kind 4, element type "f16";
//   F16F8W  FP8 143 in kind 4 with per-block scales, which are first written
//           into the blocks' expansion commands of phases
//           [first_phase, phase count);
//   F8      FP8 143 in kind 5 with per-block scales, written with the data
//           type's activation scale into the native GEMM commands of those
//           phases;
//   F32     "SigLIP weight serialization does not support this GEMM data type".
// The GEMM must already be in the schedule, starting at `first_phase`.
template <ElementSource Source>
Result<void, DynError> push_gemm_weight(compiler::Schedule& schedule, HostTensorSet& host, std::string name,
                                        std::uint16_t rows, std::uint16_t columns,
                                        const std::vector<BlockPlacement>& blocks, GemmDataType data_type,
                                        std::uint64_t first_phase, Source&& source) {
  const std::span<const BlockPlacement> view(blocks);
  switch (data_type.kind) {
    case compiler::GemmKind::F16:
      return detail::push_weight_written(host, std::move(name), rows, columns, view, "f16", 2,
                                         [&](std::span<std::uint8_t> out) {
                                           write_blocked_matrix_f16(view, 4, source, out);
                                         });
    case compiler::GemmKind::F16F8W:
    case compiler::GemmKind::F8: {
      // One pass: each block's scale comes from its own gathered values just
      // before they are encoded. The scales then go into the schedule; if
      // that fails, the encoded bytes are dropped and the set is unchanged.
      const bool native = data_type.kind == compiler::GemmKind::F8;
      std::vector<std::int8_t> scales(blocks.size(), 0);
      return detail::push_weight_written(
          host, std::move(name), rows, columns, view, "f8-f143-block-scaled", 1,
          [&](std::span<std::uint8_t> out) -> Result<void, DynError> {
            write_blocked_matrix_f8_f143_own_scales(view, native ? 5 : 4, source, std::span<std::int8_t>(scales), out);
            if (native) {
              IPU_TRY_VOID(compiler::set_native_f8_weight_block_scales_in_phases(
                  schedule, first_phase, schedule.phases.size(), data_type.activation_scale, blocks, scales));
            } else {
              IPU_TRY_VOID(compiler::set_f8_weight_block_scales_in_phases(schedule, first_phase, schedule.phases.size(),
                                                                          blocks, scales));
            }
            return {};
          });
    }
    case compiler::GemmKind::F32:
      break;
  }
  return detail::unsupported_weight_type();
}

// Pushes a LayerNorm's scale and bias as one constant FP16 tensor `name` of
// shape [2, columns]: each affine shard holds, for each row it covers, the
// scale (row 0) or the bias (row 1) as `columns` FP16 values. Then makes the
// shards' Home allocations from index `resident_from` on permanent.
// Fails with "{} affine dimensions do not match {} columns" when scale or
// bias is not `columns` long, "layer norm affine row {} is outside
// scale/bias" for a shard row above 1 (nothing is pushed then), or with the
// push's or the lifetime edit's error.
Result<void, DynError> push_named_layer_norm_affine(compiler::Schedule& schedule, HostTensorSet& host,
                                                    std::string name, std::uint16_t columns,
                                                    std::span<const RowShardPlacement> affine_shards,
                                                    std::span<const float> scale, std::span<const float> bias,
                                                    std::uint64_t resident_from);

// Reads "{norm}.weight" and "{norm}.bias" of encoder layer `layer` from the
// checkpoint (a lookup's ModelError is returned as is) and pushes them as
// "encoder_layer_{:02}.{norm}.affine".
Result<void, DynError> push_layer_norm_affine(compiler::Schedule& schedule, HostTensorSet& host,
                                              const models::SiglipWeights& weights, std::size_t layer,
                                              std::string_view norm, std::uint16_t columns,
                                              std::span<const RowShardPlacement> affine_shards,
                                              std::uint64_t resident_from);

// Places a rows x columns host matrix (row-major `data`) as new A16 row
// shards of about `shard_rows` rows (balanced: ceil(rows / shard_rows)
// shards, the first rows mod count one row taller) in free tile memory of the
// arenas, each shard on the least resident-loaded tile where it fits (ties to
// the lower tile), as permanent Home allocations of new tensor ids; pushes
// the FP16 bytes as the input host tensor `name` and returns the shards.
// Fails, changing nothing, with "host A16 matrix has incompatible dimensions
// or data" or "no tile can hold {} bytes for host matrix {}".
Result<std::vector<RowShardPlacement>, DynError> append_host_a16_matrix_in_arenas(
    compiler::Schedule& schedule, std::string name, std::span<const float> data, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t shard_rows, std::span<const compiler::MemoryArena> arenas,
    HostTensorSet& host);

// The same with the one arena [arena_start, arena_end) placed High.
Result<std::vector<RowShardPlacement>, DynError> append_host_a16_matrix(compiler::Schedule& schedule, std::string name,
                                                                        std::span<const float> data, std::uint16_t rows,
                                                                        std::uint16_t columns, std::uint16_t shard_rows,
                                                                        std::uint32_t arena_start,
                                                                        std::uint32_t arena_end, HostTensorSet& host);

}  // namespace ipu::runtime
