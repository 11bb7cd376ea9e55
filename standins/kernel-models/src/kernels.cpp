// Kernel names to models: the fixed names of the row-wise, data-movement and
// attention-packing kernels; the GEMM names with their block shape (from the
// tool's "_rows_{}_inner_{}_output_{}" or, for the planners' own names, from
// the command's shape); the attention kernels with their row counts (from the
// variant suffix "_q{}_{}_k{}_{}" or the command's shape).
#include <charconv>
#include <optional>

#include "model_support.hpp"

namespace ipu::kernel_models {

using namespace detail;

namespace {

// inputs and arguments are the register counts that KernelModel::run requires at minimum: input
// addresses first, then argument words.
struct Fixed {
  std::string_view name;
  Family family;
  unsigned inputs;
  unsigned arguments;
};

constexpr Fixed kFixed[] = {
    {"copy_u64", CopyU64, 2, 3},
    {"reblock_f16_a16_to_a16", ReblockA16, 2, 3},
    {"reblock_f16_c16_to_a16", ReblockC16, 2, 3},
    {"relayout_f16_c16_to_a16", RelayoutC16, 2, 2},
    {"quantize_a16_to_a32_f143", QuantizeA16, 2, 3},
    {"quantize_reblock_a16_to_a32_f143", QuantizeReblockA16, 2, 3},
    {"expand_f8_f143_to_f16", ExpandF8, 2, 2},
    {"add_f16", AddF16, 2, 3},
    {"add_bias_f16_c16", AddBiasC16, 2, 3},
    {"layer_norm_affine_f16", LayerNorm, 2, 3},
    {"add_layer_norm_affine_f16", AddLayerNorm, 3, 3},
    {"gelu_f16_c16_to_a16", GeluC16, 2, 3},
    {"attention_pack_query_f16", PackQuery, 2, 5},
    {"attention_pack_key_f16", PackKey, 2, 5},
    {"attention_pack_value_f16", PackValue, 2, 5},
    {"attention_unpack_head_f16", UnpackHead, 2, 2},
};

// Depends on the order of the Family enum: PackQuery and every family declared after it count as
// attention. QK and PV products have family Gemm, so find_kernel also checks the name prefix.
bool is_attention(unsigned family) { return family >= PackQuery; }

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal number at the front of `text` (consumed), at most 65535.
std::optional<std::uint32_t> number(std::string_view& text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Names are rejected when no digit starts the text or the value is above 65535. from_chars also
  // reports values that do not fit 32 bits as an error, which is caught here too.
  if (ec != std::errc() || end == text.data() || value > 0xFFFF) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

struct Variant {
  std::uint32_t small_query, large_query, small_key, large_key;
};

// Splits a trailing "_q{}_{}_k{}_{}" off `name`.
std::optional<Variant> strip_variant(std::string_view& name) {
  const auto at = name.rfind("_q");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 2);
  Variant v{};
  const auto a = number(rest);
  if (!a || !consume(rest, "_")) return std::nullopt;
  const auto b = number(rest);
  if (!b || !consume(rest, "_k")) return std::nullopt;
  const auto c = number(rest);
  if (!c || !consume(rest, "_")) return std::nullopt;
  const auto d = number(rest);
  if (!d || !rest.empty()) return std::nullopt;
  v = {*a, *b, *c, *d};
  name = name.substr(0, at);
  return v;
}

// "small" or "large" at the front of `text`, consumed; nullopt otherwise.
std::optional<bool> size_word(std::string_view& text) {
  if (consume(text, "small")) return false;
  if (consume(text, "large")) return true;
  return std::nullopt;
}

// "init_" (true) or "accumulate_" (false) at the front of `text`, consumed.
std::optional<bool> init_word(std::string_view& text) {
  if (consume(text, "init_")) return true;
  if (consume(text, "accumulate_")) return false;
  return std::nullopt;
}

}  // namespace

// The fixed table is tried first, then the "gemm_" grammar, then the "attention_" grammar. inputs_
// stays 0 until a name matches, and that zero is the "not found" signal checked after parsing. In
// shape_value, a missing, zero or over-65535 shape entry counts as absent.
Result<KernelModel, KernelError> find_kernel(std::string_view name, const KernelConstants& constants,
                                             std::span<const std::uint64_t> shape) {
  KernelModel model;
  model.name_ = std::string(name);
  model.constants_ = constants;
  KernelModel::Parameters& p = model.parameters_;
  auto shape_value = [&](std::size_t i) -> std::optional<std::uint32_t> {
    if (i >= shape.size() || shape[i] == 0 || shape[i] > 0xFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(shape[i]);
  };
  auto needs_shape = [&] { return unexpected(KernelError::call(name, "needs its block shape")); };

  // The loop does not stop at a match. The table names are distinct, so at most one entry sets the
  // fields.
  for (const Fixed& f : kFixed) {
    if (name == f.name) {
      p.family = f.family;
      model.inputs_ = f.inputs;
      model.arguments_ = f.arguments;
    }
  }
  std::string_view rest = name;
  if (model.inputs_ == 0 && consume(rest, "gemm_")) {
    p.family = Gemm;
    // "f16_f8w_" must be tried before "f16_", which is its prefix. Otherwise "f16_" would be
    // consumed and "f8w_..." would then fail. Both forms use the FP16 GEMM model.
    if (consume(rest, "f16_f8w_") || consume(rest, "f16_")) {
      p.variant = GemmF16;
    } else if (consume(rest, "f8_")) {
      p.variant = GemmF8;
    } else {
      return unexpected(KernelError::unknown_kernel(name));
    }
    const auto init = init_word(rest);
    if (!init) return unexpected(KernelError::unknown_kernel(name));
    p.init = *init;
    // The size-word forms take rows, inner and output from the command's shape [R, Z, Y]. The
    // explicit form parses them from the name. Example: "gemm_f16_init_rows_32_inner_64_output_48"
    // gives 32, 64 and 48. The block checks are left to run_gemm.
    if (rest == "small_rows" || rest == "large_rows") {
      const auto r = shape_value(0), z = shape_value(1), y = shape_value(2);
      if (!r || !z || !y) return needs_shape();
      p.rows = *r, p.inner = *z, p.columns = *y;
    } else {
      std::optional<std::uint32_t> r, z, y;
      if (!consume(rest, "rows_") || !(r = number(rest)) || !consume(rest, "_inner_") || !(z = number(rest)) ||
          !consume(rest, "_output_") || !(y = number(rest)) || !rest.empty()) {
        return unexpected(KernelError::unknown_kernel(name));
      }
      p.rows = *r, p.inner = *z, p.columns = *y;
    }
    model.inputs_ = 2;
    // Only the FP8 GEMM reads an argument register: the six-bit product scale field.
    model.arguments_ = p.variant == GemmF8 ? 1 : 0;
  } else if (model.inputs_ == 0 && consume(rest, "attention_")) {
    // The variant suffix is stripped before the remaining name is parsed, so the exact string
    // comparisons below never see it.
    const std::optional<Variant> variant = strip_variant(rest);
    // The row count of a "small"/"large" word: from the variant, else from
    // the command's shape at `index`.
    auto rows_of = [&](bool large, bool key, std::size_t index) -> std::optional<std::uint32_t> {
      if (variant) return key ? (large ? variant->large_key : variant->small_key)
                              : (large ? variant->large_query : variant->small_query);
      return shape_value(index);
    };
    const bool qk = consume(rest, "qk_");
    if (qk || consume(rest, "pv_")) {
      p.family = Gemm;
      p.variant = GemmF16;
      const auto init = init_word(rest);
      if (!init) return unexpected(KernelError::unknown_kernel(name));
      p.init = *init;
      const auto large = size_word(rest);
      // The size word chooses between the small and large query counts. Row counts come from the
      // variant, or else from shape index 0.
      if (!large || rest != "_rows") return unexpected(KernelError::unknown_kernel(name));
      const auto rows = rows_of(*large, false, 0);
      if (!rows) return needs_shape();
      p.rows = *rows;
      // QK multiplies over the padded head dimension into key-block columns. PV multiplies over
      // the key-block columns back into the padded head dimension.
      p.inner = qk ? constants.padded_head_dimension : constants.key_block_columns;
      p.columns = qk ? constants.key_block_columns : constants.padded_head_dimension;
      model.inputs_ = 2;
    } else if (consume(rest, "softmax_")) {
      p.family = Softmax;
      const auto query = size_word(rest);
      // The expected form is "{small|large}_query_{small|large}_key_f16". If any part is missing,
      // `key` stays empty and the name is rejected. Key rows come from the variant's key counts or
      // from shape index 1.
      const bool middle = query && consume(rest, "_query_");
      const auto key = middle ? size_word(rest) : std::nullopt;
      if (!key || rest != "_key_f16") return unexpected(KernelError::unknown_kernel(name));
      const auto rows = rows_of(*query, false, 0), keys = rows_of(*key, true, 1);
      if (!rows || !keys) return needs_shape();
      p.rows = *rows, p.key_rows = *keys;
      model.inputs_ = 2;
    } else if (consume(rest, "merge_")) {
      p.family = Merge;
      const auto query = size_word(rest);
      if (!query || !consume(rest, "_query_")) return unexpected(KernelError::unknown_kernel(name));
      if (rest == "single_block_f16") {
        p.variant = Single;
      } else if (rest == "initial_block_f16") {
        p.variant = Initial;
      } else if (rest == "middle_block_f16") {
        p.variant = Middle;
      } else if (rest == "final_block_f16") {
        p.variant = Final;
      } else {
        return unexpected(KernelError::unknown_kernel(name));
      }
      const auto rows = rows_of(*query, false, 0);
      if (!rows) return needs_shape();
      p.rows = *rows;
      model.inputs_ = 2;
    } else if (rest == "f32_to_f16") {
      p.family = ToF16;
      model.inputs_ = 2;
      model.arguments_ = 1;
    } else {
      return unexpected(KernelError::unknown_kernel(name));
    }
  }
  if (model.inputs_ == 0) return unexpected(KernelError::unknown_kernel(name));

  // The name check covers QK and PV products, whose family is Gemm rather than an attention
  // family.
  const bool attention = is_attention(p.family) || name.starts_with("attention_");
  if (attention) {
    const std::uint32_t hd = constants.head_dimension, pd = constants.padded_head_dimension;
    const std::uint32_t pkr = constants.key_block_columns;
    // The head dimension must be non-zero and even, the padded dimension must equal it rounded up
    // to a multiple of 16 (72 gives 80), and the key block columns must be a non-zero multiple of
    // 16.
    if (hd == 0 || hd % 2 != 0 || pd != (hd + 15) / 16 * 16 || pkr == 0 || pkr % 16 != 0) {
      return unexpected(KernelError::call(
          name, fmt::format("needs the attention build constants: head dimension {}, padded {}, key block columns {}",
                            hd, pd, pkr)));
    }
    // A softmax row cannot hold more keys than one key block has columns.
    if (p.family == Softmax && p.key_rows > pkr) {
      return unexpected(KernelError::call(name, fmt::format("has {} key rows, more than {} key block columns",
                                                            p.key_rows, pkr)));
    }
  }
  return model;
}

Result<void, KernelError> KernelModel::run(TileMemory memory, std::uint32_t output,
                                           std::span<const std::uint32_t> operands) const {
  // Operands beyond inputs_ + arguments_ are ignored. Fewer operands than that fail before any
  // memory is touched.
  if (operands.size() < inputs_ + arguments_) {
    return unexpected(KernelError::call(name_, fmt::format("needs {} input and {} argument registers, got {}", inputs_,
                                                           arguments_, operands.size())));
  }
  // Call holds references to constants_ and parameters_, and lives only for the duration of this
  // dispatch.
  const Call call{name_,     memory, output, operands.subspan(0, inputs_), operands.subspan(inputs_, arguments_),
                  constants_, parameters_};
  switch (parameters_.family) {
    case Gemm: return run_gemm(call);
    case ExpandF8: return run_expand_f8(call);
    case CopyU64: return run_copy_u64(call);
    case ReblockA16:
    case ReblockC16: return run_reblock(call);
    case RelayoutC16: return run_relayout(call);
    case QuantizeA16: return run_quantize(call);
    case QuantizeReblockA16: return run_quantize_reblock(call);
    case AddF16: return run_add(call);
    case AddBiasC16: return run_add_bias(call);
    case LayerNorm:
    case AddLayerNorm: return run_layer_norm(call);
    case GeluC16: return run_gelu(call);
    case PackQuery:
    case PackKey:
    case PackValue: return run_pack(call);
    case UnpackHead: return run_unpack(call);
    case Softmax: return run_softmax(call);
    case Merge: return run_merge(call);
    case ToF16: return run_to_f16(call);
  }
  // Reached only if the family holds a value outside the enum.
  return unexpected(KernelError::unknown_kernel(name_));
}

// The name is parsed again on every call, since no model is cached between calls.
Result<void, KernelError> run_kernel(std::string_view name, const KernelConstants& constants, TileMemory memory,
                                     std::uint32_t output, std::span<const std::uint32_t> operands,
                                     std::span<const std::uint64_t> shape) {
  const KernelModel model = IPU_TRY(find_kernel(name, constants, shape));
  return model.run(memory, output, operands);
}

// Bit 7 is the sign, bits 3-6 the exponent with bias 8, and bits 0-2 the mantissa. Exponent 0 is
// subnormal, with value mantissa * 2^-10. Example: 0x40 has exponent 8 and mantissa 0, so it is
// 1.0. 0x47 is 1.875. The largest magnitude is 1.875 * 2^7 = 240, since no code is reserved for
// infinity. The table is built once, on the first call.
float f143_to_f32(std::uint8_t byte) noexcept {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      const float sign = (b & 0x80) != 0 ? -1.0f : 1.0f;
      const unsigned exponent = (b >> 3) & 0xF, mantissa = b & 7;
      t[b] = exponent == 0 ? sign * static_cast<float>(mantissa) * 0x1p-10f
                           : sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, static_cast<int>(exponent) - 8);
    }
    // The negative-zero pattern 0x80 decodes as NaN instead of -0.
    t[0x80] = NAN;
    return t;
  }();
  return table[byte];
}

}  // namespace ipu::kernel_models
