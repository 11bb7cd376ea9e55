// A SAX reader for "config.json". The DOM reader of nlohmann-json keeps the
// last of two equal keys silently; the event interface lets us reject them,
// name the first missing field in declaration order, and report every error
// with its line and column.
#include "ipu/models/siglip_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "file_io.hpp"
#include "json_input.hpp"

namespace ipu::models {
namespace {

using nlohmann::json;

// Field indices follow this alphabetical order everywhere: positional arrays are read in it,
// missing fields are reported in it, and set_field switches on these numbers. kEpsField,
// kChannelsField and the cases there must change with it.
constexpr std::size_t kFieldCount = 8;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "hidden_size",         "image_size",   "intermediate_size", "layer_norm_eps",
    "num_attention_heads", "num_channels", "num_hidden_layers", "patch_size"};
constexpr std::size_t kEpsField = 3;
constexpr std::size_t kChannelsField = 5;

// Narrows a double to float with round to nearest; values beyond the float
// range become infinities instead of undefined behaviour.
float narrow_to_f32(double d) {
  // 0x1.ffffffp127 is the midpoint between the largest float and the next power of two. At or
  // above it, round-to-nearest-even gives infinity. Values between the largest float and it round
  // down, which the next check returns explicitly with the input's sign; for example,
  // 0x1.fffffe8p127 gives the largest float.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // largest float plus half an ulp
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (d <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(d > 0 ? 1 : -1));
  return static_cast<float>(d);
}

// Value carries one SAX event's payload, and only the member matching kind is meaningful: u for
// Unsigned and Bool (0 or 1), i for Integer, f plus its literal in text for Float, and text for
// String.
enum class ValueKind { Null, Bool, Unsigned, Integer, Float, String, Object, Array, Binary };

struct Value {
  ValueKind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text{};  // string contents or the float's literal
};

Value make(ValueKind kind) { return Value{kind, 0, 0, 0, {}}; }

// Words the type of a rejected value for error messages; floats are described from their literal
// text rather than from the parsed double.
std::string describe(const Value& v) {
  switch (v.kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return v.u ? "boolean `true`" : "boolean `false`";
    case ValueKind::Unsigned: return detail::describe_unsigned(v.u);
    case ValueKind::Integer: return detail::describe_integer(v.i);
    case ValueKind::Float: return detail::describe_float(v.text);
    case ValueKind::String: return fmt::format("string {:?}", v.text);
    case ValueKind::Object: return "map";
    case ValueKind::Array: return "sequence";
    case ValueKind::Binary: return "byte array";
  }
  return "value";
}

// Walks the SAX events as a small state machine. It is in Top until the root opens and in Root
// while inside it. It moves to Vision inside vision_config or the root array's first element,
// returns to Root when that closes, and reaches Done once the root closes. Unwanted compounds are
// skipped by counting their depth in skip_. A false return from any callback makes nlohmann's
// sax_parse stop, and each rejection goes through fail.
class ConfigHandler : public detail::SaxErrors {
 public:
  // consumed points at the count kept by the CountingIterators in parse_siglip_config, which the
  // SaxErrors base reads to place errors.
  explicit ConfigHandler(std::string_view text, const std::size_t* consumed) : SaxErrors(text, consumed, "") {}

  bool null() { return value(make(ValueKind::Null)); }
  bool boolean(bool b) { return value(Value{ValueKind::Bool, b ? 1u : 0u, 0, 0, {}}); }
  bool number_integer(json::number_integer_t n) { return value(Value{ValueKind::Integer, 0, n, 0, {}}); }
  bool number_unsigned(json::number_unsigned_t n) { return value(Value{ValueKind::Unsigned, n, 0, 0, {}}); }
  bool number_float(json::number_float_t f, const json::string_t& literal) {
    return value(Value{ValueKind::Float, 0, 0, f, literal});
  }
  bool string(json::string_t& s) { return value(Value{ValueKind::String, 0, 0, 0, s}); }
  bool binary(json::binary_t&) { return value(make(ValueKind::Binary)); }
  // Opening an object or array is routed through value() like a scalar, so the state machine
  // classifies compounds as they start.
  bool start_object(std::size_t) { return value(make(ValueKind::Object)); }
  bool start_array(std::size_t) { return value(make(ValueKind::Array)); }

  // number_ belongs to the base; value() sets it only for numbers, and every other event clears
  // it.
  bool key(json::string_t& k) {
    number_ = false;
    // Keys inside skipped values are ignored, so duplicates there pass unchecked.
    if (skip_ > 0) return true;
    // At the root only vision_config is tracked. Any other key, even a repeated one, gets pending_
    // -1 so its value is skipped.
    if (where_ == Where::Root) {
      if (k == "vision_config") {
        if (has_vision_) return fail("duplicate field `vision_config`");
        has_vision_ = true;
        pending_ = 0;
      } else {
        pending_ = -1;
      }
      return true;
    }
    // where_ == Where::Vision
    pending_ = -1;
    // No break is needed since the names are distinct. A key matching none leaves pending_ at -1,
    // and its value is ignored.
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (k == kFieldNames[f]) {
        if (seen_[f]) return fail(fmt::format("duplicate field `{}`", kFieldNames[f]));
        seen_[f] = true;
        pending_ = static_cast<int>(f);
      }
    }
    return true;
  }

  bool end_object() {
    number_ = false;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Closing vision_config in object form visits absent fields in index order, so with
    // hidden_size and patch_size both absent the error names hidden_size. layer_norm_eps and
    // num_channels take defaults and are appended to defaulted_keys in that same order.
    if (where_ == Where::Vision) {
      for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (seen_[f]) continue;
        if (f == kEpsField) {
          result_.vision_config.layer_norm_eps = kDefaultLayerNormEps;
        } else if (f == kChannelsField) {
          result_.vision_config.num_channels = kDefaultNumChannels;
        } else {
          return fail(fmt::format("missing field `{}`", kFieldNames[f]));
        }
        result_.defaulted_keys.emplace_back(kFieldNames[f]);
      }
      where_ = Where::Root;
      return true;
    }
    // Reaching here means the root object closed; without a vision_config key the file is
    // rejected.
    if (!has_vision_) return fail("missing field `vision_config`");
    where_ = Where::Done;
    return true;
  }

  // In positional form, count_vision_ and count_root_ count every element, extras included, so a
  // root array of the vision object followed by 5 reports length 2.
  bool end_array() {
    number_ = false;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (where_ == Where::Vision) {
      if (count_vision_ != kFieldCount)
        return fail(fmt::format("invalid length {}, expected struct SiglipVisionConfig with 8 elements",
                                count_vision_));
      where_ = Where::Root;
      return true;
    }
    if (count_root_ != 1)
      return fail(fmt::format("invalid length {}, expected struct SiglipConfigFile with 1 element", count_root_));
    where_ = Where::Done;
    return true;
  }

  // `at` is the parser's own count of the characters it has taken.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& ex) {
    return parser_failed(at, where_ == Where::Done, ex);
  }

  const SiglipConfigFile& result() const { return result_; }

 private:
  enum class Where { Top, Root, Vision, Done };

  bool is_compound(const Value& v) const { return v.kind == ValueKind::Object || v.kind == ValueKind::Array; }

  // Top demands an object or array. In Root, the vision value is either the root array's first
  // element or the value after the vision_config key. Any other compound sets skip_ to 1, so its
  // contents are ignored until the matching end event brings skip_ back to zero.
  bool value(const Value& v) {
    number_ = v.kind == ValueKind::Unsigned || v.kind == ValueKind::Integer || v.kind == ValueKind::Float;
    if (skip_ > 0) {
      if (is_compound(v)) ++skip_;
      return true;
    }
    switch (where_) {
      case Where::Top:
        if (!is_compound(v)) return fail(fmt::format("invalid type: {}, expected struct SiglipConfigFile", describe(v)));
        root_array_ = v.kind == ValueKind::Array;
        where_ = Where::Root;
        return true;
      case Where::Root: {
        bool is_vision = false;
        if (root_array_) {
          is_vision = count_root_ == 0;
          ++count_root_;
        } else {
          is_vision = pending_ == 0;
        }
        if (!is_vision) {
          if (is_compound(v)) skip_ = 1;
          return true;
        }
        if (!is_compound(v))
          return fail(fmt::format("invalid type: {}, expected struct SiglipVisionConfig", describe(v)));
        vision_array_ = v.kind == ValueKind::Array;
        where_ = Where::Vision;
        return true;
      }
      case Where::Vision: {
        // Object form uses the field chosen by the last key. Array form uses the position,
        // ignoring elements past the eighth while still counting them for end_array.
        int field = pending_;
        if (vision_array_) {
          field = count_vision_ < kFieldCount ? static_cast<int>(count_vision_) : -1;
          ++count_vision_;
        }
        if (field < 0) {
          if (is_compound(v)) skip_ = 1;
          return true;
        }
        return set_field(static_cast<std::size_t>(field), v);
      }
      // Done means a value arrived after the root had closed.
      case Where::Done:
        break;
    }
    return fail("trailing characters");
  }

  // layer_norm_eps accepts any number, with integers converted to float; every other field takes
  // only an Unsigned value. nlohmann reports non-negative integers as unsigned, so Integer here
  // means negative and gets "invalid value". Floats such as 3.0 and all other types get "invalid
  // type".
  bool set_field(std::size_t field, const Value& v) {
    const std::string_view name = kFieldNames[field];
    if (field == kEpsField) {
      float eps = 0;
      switch (v.kind) {
        case ValueKind::Unsigned: eps = static_cast<float>(v.u); break;
        case ValueKind::Integer: eps = static_cast<float>(v.i); break;
        case ValueKind::Float: eps = narrow_to_f32(v.f); break;
        default: return fail(fmt::format("invalid type: {}, expected a number for `{}`", describe(v), name));
      }
      result_.vision_config.layer_norm_eps = eps;
      return true;
    }
    if (v.kind == ValueKind::Integer)
      return fail(fmt::format("invalid value: {}, expected a non-negative integer for `{}`", describe(v), name));
    if (v.kind != ValueKind::Unsigned)
      return fail(fmt::format("invalid type: {}, expected a non-negative integer for `{}`", describe(v), name));
    const std::size_t n = v.u;
    auto& c = result_.vision_config;
    switch (field) {
      case 0: c.hidden_size = n; break;
      case 1: c.image_size = n; break;
      case 2: c.intermediate_size = n; break;
      case 4: c.num_attention_heads = n; break;
      case 5: c.num_channels = n; break;
      case 6: c.num_hidden_layers = n; break;
      case 7: c.patch_size = n; break;
      // kEpsField returned earlier, so index 3 never reaches this switch.
      default: break;
    }
    return true;
  }

  SiglipConfigFile result_;

  Where where_ = Where::Top;
  // Depth of the skipped compound being walked; 0 when nothing is being skipped.
  int skip_ = 0;
  bool root_array_ = false;
  bool vision_array_ = false;
  bool has_vision_ = false;
  int pending_ = -1;  // root: 0 for "vision_config", -1 other; vision: field index or -1
  std::size_t count_root_ = 0;
  std::size_t count_vision_ = 0;
  // Set only by keys in object form; positional vision arrays rely on the length check instead.
  std::array<bool, kFieldCount> seen_{};
};

}  // namespace

// Both iterators share consumed, so the count advances as the parser reads and the handler sees
// the position. Strict mode, the last argument, makes text after the root value a parse error. A
// failed parse with no recorded handler message becomes "malformed JSON", and exceptions thrown
// while parsing become JSON errors carrying their what() text.
Result<SiglipConfigFile, ModelError> parse_siglip_config(std::string_view text) {
  std::size_t consumed = 0;
  ConfigHandler handler(text, &consumed);
  try {
    const detail::CountingIterator first(text.data(), text.data(), &consumed);
    const detail::CountingIterator last(text.data(), text.data() + text.size(), &consumed);
    const bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, true);
    if (!ok || handler.error()) {
      return unexpected(ModelError::json(handler.error().value_or("malformed JSON")));
    }
  } catch (const std::exception& e) {
    return unexpected(ModelError::json(e.what()));
  }
  return handler.result();
}

Result<SiglipConfigFile, ModelError> read_siglip_config(const std::filesystem::path& file) {
  // Read failures pass through unchanged; only parse errors are prefixed with the file path.
  const std::string text = IPU_TRY(detail::read_whole_file(file));
  auto parsed = parse_siglip_config(text);
  if (!parsed) return unexpected(ModelError::json(fmt::format("{}: {}", file.string(), parsed.error().detail())));
  return parsed;
}

}  // namespace ipu::models
