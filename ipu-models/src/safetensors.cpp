// The safetensors reader: a SAX handler builds the index while the header is
// parsed, so that duplicate names and malformed entries are found with their
// line and column, and each entry is checked against the file before it is
// kept.
#include "ipu/models/safetensors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "file_io.hpp"
#include "json_input.hpp"

namespace ipu::models {
namespace {

// Builds only on little-endian hosts, because the header length and the F32 data are copied bit
// for bit.
static_assert(std::endian::native == std::endian::little, "tensor data is decoded as little-endian");

using nlohmann::json;

// The index in both tables is the SafeTensorsDtype value, so the order must match the enumeration.
// Each name is the exact dtype string of the header, and each size is the number of bytes per
// element.
constexpr std::array<std::string_view, 15> kDtypeNames = {"BOOL", "U8",  "I8",   "F8_E5M2", "F8_E4M3",
                                                          "I16",  "U16", "F16",  "BF16",    "I32",
                                                          "U32",  "F32", "F64",  "I64",     "U64"};
constexpr std::array<std::size_t, 15> kDtypeSizes = {1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 8, 8, 8};

// Linear, case-sensitive exact match; an unknown name gives nullopt, which the handler reports
// with the tensor's name.
std::optional<SafeTensorsDtype> parse_dtype(std::string_view name) {
  for (std::size_t i = 0; i < kDtypeNames.size(); ++i) {
    if (kDtypeNames[i] == name) return static_cast<SafeTensorsDtype>(i);
  }
  return std::nullopt;
}

// State machine over the header's SAX events. where_ tracks the nesting, field_ the info key being
// read, and skip_ the depth inside the value of an unknown info key, which is ignored whatever its
// content. A tensor's fields gather in current_ and offsets_ and are committed to entries_ only
// when its info object closes. Each false return stops the parser, and fail keeps only the first
// message.
class HeaderHandler : public detail::SaxErrors {
 public:
  HeaderHandler(std::string_view text, const std::size_t* consumed, std::size_t data_size,
                std::map<std::string, SafeTensorsEntry, std::less<>>* entries)
      : SaxErrors(text, consumed, " of the header"), data_size_(data_size), entries_(entries) {}

  bool null() { number_ = false; return scalar("null"); }
  bool boolean(bool) { number_ = false; return scalar("a boolean"); }
  // Non-negative integers arrive through number_unsigned, so inside shape or data_offsets this
  // callback only sees negative values.
  bool number_integer(json::number_integer_t n) {
    number_ = true;
    if (skip_ == 0 && (where_ == Where::Shape || where_ == Where::Offsets))
      return fail(fmt::format("tensor `{}`: negative number {} in {}", name_, n, list_name()));
    return scalar("a number");
  }
  // Shape values are appended in order. data_offsets fails as soon as a third number arrives, so
  // [0, 4, 8] fails on the 8.
  bool number_unsigned(json::number_unsigned_t n) {
    number_ = true;
    if (skip_ == 0 && (where_ == Where::Shape || where_ == Where::Offsets)) {
      if (where_ == Where::Shape) {
        current_.shape.push_back(n);
      } else {
        if (offsets_.size() == 2) return fail(fmt::format("tensor `{}`: data_offsets must hold 2 numbers", name_));
        offsets_.push_back(n);
      }
      return true;
    }
    return scalar("a number");
  }
  // Any literal with a fraction or exponent lands here, so 4.0 is rejected in a shape as well.
  bool number_float(json::number_float_t, const json::string_t& literal) {
    number_ = true;
    if (skip_ == 0 && (where_ == Where::Shape || where_ == Where::Offsets))
      return fail(fmt::format("tensor `{}`: {} in {} is not a non-negative integer", name_, literal, list_name()));
    return scalar("a number");
  }
  // Strings are accepted only as a dtype value or as a __metadata__ value; everywhere else scalar
  // decides.
  bool string(json::string_t& s) {
    number_ = false;
    if (skip_ == 0 && where_ == Where::Info && field_ == Field::Dtype) {
      const auto dtype = parse_dtype(s);
      if (!dtype) return fail(fmt::format("tensor `{}`: unknown dtype {:?}", name_, s));
      current_.dtype = *dtype;
      return true;
    }
    if (skip_ == 0 && where_ == Where::Metadata) return true;
    return scalar("a string");
  }
  bool binary(json::binary_t&) { number_ = false; return scalar("binary data"); }

  // An object is accepted as the root, as a tensor's info, or as the value of an unknown info key,
  // where skipping starts at depth 1. Under the root key "__metadata__" it opens a string map
  // instead of an entry.
  bool start_object(std::size_t) {
    number_ = false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (where_) {
      case Where::Top: where_ = Where::Root; return true;
      case Where::Root:
        if (name_ == "__metadata__") {
          where_ = Where::Metadata;
        } else {
          where_ = Where::Info;
          // A fresh entry, offset list and field set, so nothing carries over from the previous
          // tensor.
          current_ = SafeTensorsEntry{};
          offsets_.clear();
          has_ = {};
        }
        return true;
      case Where::Info:
        if (field_ == Field::Other) {
          skip_ = 1;
          return true;
        }
        return fail(fmt::format("tensor `{}`: {} must be {}", name_, field_text(), field_kind()));
      default: return fail(where_ == Where::Metadata ? "__metadata__ values must be strings" : wrong_here("an object"));
    }
  }
  // Only the shape and data_offsets fields open a list that is read; an array under an unknown key
  // is skipped whole.
  bool start_array(std::size_t) {
    number_ = false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (where_ == Where::Info) {
      if (field_ == Field::Shape) {
        where_ = Where::Shape;
        return true;
      }
      if (field_ == Field::Offsets) {
        where_ = Where::Offsets;
        return true;
      }
      if (field_ == Field::Other) {
        skip_ = 1;
        return true;
      }
      return fail(fmt::format("tensor `{}`: {} must be {}", name_, field_text(), field_kind()));
    }
    if (where_ == Where::Metadata) return fail("__metadata__ values must be strings");
    return fail(wrong_here("an array"));
  }
  // Closes a skipped value or a shape or data_offsets list. Fewer than two offsets fail here; a
  // third offset already failed when it arrived.
  bool end_array() {
    number_ = false;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (where_ == Where::Offsets && offsets_.size() != 2)
      return fail(fmt::format("tensor `{}`: data_offsets must hold 2 numbers", name_));
    where_ = Where::Info;
    return true;
  }

  // Entries are committed before the next root key is reported, so checking entries_ catches a
  // repeated tensor name. __metadata__ is never stored, so seen_metadata_ tracks it.
  bool key(json::string_t& k) {
    number_ = false;
    if (skip_ > 0) return true;
    if (where_ == Where::Root) {
      if (entries_->contains(k) || (k == "__metadata__" && seen_metadata_))
        return fail(fmt::format("duplicate tensor `{}`", k));
      if (k == "__metadata__") seen_metadata_ = true;
      name_ = k;
      return true;
    }
    if (where_ == Where::Info) {
      // has_ is indexed by the Field value 0 to 2. Unknown keys are not tracked and may repeat.
      field_ = k == "dtype" ? Field::Dtype : k == "shape" ? Field::Shape : k == "data_offsets" ? Field::Offsets : Field::Other;
      if (field_ != Field::Other) {
        const auto bit = static_cast<unsigned>(field_);
        if (has_[bit]) return fail(fmt::format("tensor `{}`: duplicate field `{}`", name_, k));
        has_[bit] = true;
      }
    }
    return true;
  }

  // Closing an object at Root level means the whole header has ended, so the state becomes Done.
  bool end_object() {
    number_ = false;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (where_) {
      case Where::Metadata: where_ = Where::Root; return true;
      case Where::Info: {
        where_ = Where::Root;
        return finish_entry();
      }
      default: where_ = Where::Done; return true;
    }
  }

  // `at` is the parser's own count of the characters it has taken.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& ex) {
    return parser_failed(at, where_ == Where::Done, ex);
  }

 private:
  enum class Where { Top, Root, Metadata, Info, Shape, Offsets, Done };
  enum class Field : unsigned { Dtype = 0, Shape = 1, Offsets = 2, Other = 3 };

  // Used only in the shape and data_offsets states, so any other state reads as data_offsets.
  std::string_view list_name() const { return where_ == Where::Shape ? "shape" : "data_offsets"; }
  std::string_view field_text() const {
    return field_ == Field::Dtype ? "dtype" : field_ == Field::Shape ? "shape" : "data_offsets";
  }
  std::string_view field_kind() const { return field_ == Field::Dtype ? "a string" : "an array of integers"; }

  // The last case covers the shape and data_offsets lists, where a nested value or a non-number is
  // out of place.
  std::string wrong_here(std::string_view what) const {
    switch (where_) {
      case Where::Top: return fmt::format("the header must be a JSON object, not {}", what);
      case Where::Root: return fmt::format("tensor `{}` must be an object, not {}", name_, what);
      default: return fmt::format("tensor `{}`: {} found in {}, expected integers", name_, what, list_name());
    }
  }

  // A scalar is accepted only while skipping or as the value of an unknown info key.
  bool scalar(std::string_view what) {
    if (skip_ > 0) return true;
    switch (where_) {
      case Where::Info:
        if (field_ == Field::Other) return true;
        return fail(fmt::format("tensor `{}`: {} must be {}", name_, field_text(), field_kind()));
      case Where::Metadata: return fail("__metadata__ values must be strings");
      default: return fail(wrong_here(what));
    }
  }

  // Checks run in order: the fields are present, the offsets form a range inside the data, and the
  // product of the element size and the dimensions equals that range. F32 with shape [2, 3] needs
  // 4*2*3 = 24 bytes, for example [0, 24]. An empty shape needs one element, and a zero dimension
  // needs begin == end.
  bool finish_entry() {
    if (!has_[0] || !has_[1] || !has_[2]) {
      // Names the first missing field in the order dtype, shape, data_offsets.
      const char* missing = !has_[0] ? "dtype" : !has_[1] ? "shape" : "data_offsets";
      return fail(fmt::format("tensor `{}`: missing field `{}`", name_, missing));
    }
    current_.begin = offsets_[0];
    current_.end = offsets_[1];
    // This bound lets data() slice the file without checking it again.
    if (current_.begin > current_.end || current_.end > data_size_)
      return fail(fmt::format("tensor `{}`: data_offsets [{}, {}] are not a range inside the {} data bytes", name_,
                              current_.begin, current_.end, data_size_));
    std::size_t bytes = dtype_size(current_.dtype);
    for (const std::size_t d : current_.shape) {
      // An overflowing product fails; it is not wrapped around.
      if (__builtin_mul_overflow(bytes, d, &bytes))
        return fail(fmt::format("tensor `{}`: shape [{}] overflows the byte count", name_, fmt::join(current_.shape, ", ")));
    }
    if (bytes != current_.end - current_.begin)
      return fail(fmt::format("tensor `{}`: shape [{}] of {} needs {} bytes but data_offsets [{}, {}] hold {}", name_,
                              fmt::join(current_.shape, ", "), dtype_name(current_.dtype), bytes, current_.begin,
                              current_.end, current_.end - current_.begin));
    // The key check has already made the name unique.
    entries_->emplace(name_, std::move(current_));
    current_ = SafeTensorsEntry{};
    return true;
  }

  std::size_t data_size_;
  std::map<std::string, SafeTensorsEntry, std::less<>>* entries_;

  Where where_ = Where::Top;
  // Depth of nested arrays and objects inside a skipped value; 0 when nothing is being skipped.
  int skip_ = 0;
  std::string name_;
  bool seen_metadata_ = false;
  Field field_ = Field::Other;
  std::array<bool, 3> has_{};
  SafeTensorsEntry current_;
  std::vector<std::size_t> offsets_;
};

}  // namespace

// Indexes the tables directly; the value must be one of the 15 enumerators, as parse_dtype yields.
std::string_view dtype_name(SafeTensorsDtype dtype) noexcept { return kDtypeNames[static_cast<std::size_t>(dtype)]; }
std::size_t dtype_size(SafeTensorsDtype dtype) noexcept { return kDtypeSizes[static_cast<std::size_t>(dtype)]; }

// The layout is an 8-byte little-endian header length, the JSON header, then the data region that
// the offsets index. "{}" is the smallest header, hence the minimum of 2. A 100-byte file with a
// 50-byte header has data at offset 58 and 42 data bytes.
Result<SafeTensorsIndex, ModelError> SafeTensorsIndex::parse(std::span<const std::byte> file) {
  if (file.size() < 8)
    return unexpected(ModelError::safetensors(
        fmt::format("file of {} bytes is too short for the 8-byte header length", file.size())));
  std::uint64_t header_length = 0;
  std::memcpy(&header_length, file.data(), 8);
  const std::size_t available = file.size() - 8;
  if (header_length < 2)
    return unexpected(ModelError::safetensors(fmt::format("header length {} is below the minimum of 2", header_length)));
  if (header_length > available)
    return unexpected(ModelError::safetensors(
        fmt::format("header length {} exceeds the {} bytes after the length field", header_length, available)));

  SafeTensorsIndex index;
  // This fits size_t because header_length is at most `available`.
  index.data_offset_ = 8 + static_cast<std::size_t>(header_length);
  const std::string_view text(reinterpret_cast<const char*>(file.data()) + 8, static_cast<std::size_t>(header_length));
  std::size_t consumed = 0;
  HeaderHandler handler(text, &consumed, file.size() - index.data_offset_, &index.entries_);
  try {
    // Both iterators share `consumed`, so the handler can see how far the parser has read whenever
    // it fails.
    const detail::CountingIterator first(text.data(), text.data(), &consumed);
    const detail::CountingIterator last(text.data(), text.data() + text.size(), &consumed);
    // Strict parsing makes text after the root object an error, which the handler reports as
    // trailing characters.
    const bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, true);
    if (!ok || handler.error())
      return unexpected(ModelError::safetensors(handler.error().value_or("malformed header")));
  } catch (const std::exception& e) {
    // An exception leaving the parser or the handler is turned into a SafeTensors error carrying
    // its text.
    return unexpected(ModelError::safetensors(fmt::format("malformed header: {}", e.what())));
  }
  return index;
}

// The std::less<> comparator lets a string_view be looked up without building a std::string.
const SafeTensorsEntry* SafeTensorsIndex::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<const SafeTensorsEntry*, ModelError> SafeTensorsIndex::lookup(std::string_view name) const {
  const SafeTensorsEntry* entry = find(name);
  if (entry == nullptr) return unexpected(ModelError::safetensors(fmt::format("tensor `{}` not found", name)));
  return entry;
}

// No bounds check here: `file` must be the span that parse() validated, whose offsets finish_entry
// bounded.
std::span<const std::byte> SafeTensorsIndex::data(std::span<const std::byte> file, const SafeTensorsEntry& entry) const {
  return file.subspan(data_offset_ + entry.begin, entry.end - entry.begin);
}

namespace {
// The data bytes of an F32 tensor, or `Invalid` for another stored type.
Result<std::span<const std::byte>, ModelError> f32_bytes(const SafeTensorsIndex& index,
                                                         std::span<const std::byte> file, std::string_view name) {
  const SafeTensorsEntry* entry = IPU_TRY(index.lookup(name));
  if (entry->dtype != SafeTensorsDtype::F32)
    return unexpected(ModelError::invalid(fmt::format("{} has {} data, expected F32", name, dtype_name(entry->dtype))));
  return index.data(file, *entry);
}

// finish_entry makes the byte count a multiple of the element size. memcpy avoids alignment
// requirements, and the guard keeps a possibly null data() of an empty vector away from memcpy.
std::vector<float> copy_f32(std::span<const std::byte> bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}
}  // namespace

Result<std::vector<float>, ModelError> SafeTensorsIndex::read_f32(std::span<const std::byte> file,
                                                                   std::string_view name) const {
  return copy_f32(IPU_TRY(f32_bytes(*this, file, name)));
}

// Aligned, non-empty data is returned as a view into `file` and lives only as long as it; anything
// else is copied.
Result<F32Values, ModelError> SafeTensorsIndex::view_f32(std::span<const std::byte> file, std::string_view name) const {
  const std::span<const std::byte> bytes = IPU_TRY(f32_bytes(*this, file, name));
  // The stored floats are little-endian; in place they are read as native
  // floats, which needs a little-endian host and float alignment.
  const bool aligned = reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0;
  if (std::endian::native == std::endian::little && aligned && !bytes.empty())
    return F32Values::borrowed({reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)});
  return F32Values::copied(copy_f32(bytes));
}

// --- TensorArchive -----------------------------------------------------------

struct TensorArchive::State {
  std::filesystem::path path;
  detail::MappedFile mapping;
  SafeTensorsIndex index;
};

TensorArchive::TensorArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
TensorArchive::TensorArchive(TensorArchive&&) noexcept = default;
TensorArchive& TensorArchive::operator=(TensorArchive&&) noexcept = default;
TensorArchive::~TensorArchive() = default;

// An empty file maps to an empty span, and parse then reports it as too short. Errors from mapping
// pass through unchanged; index errors are rewrapped with the path in front.
Result<TensorArchive, ModelError> TensorArchive::open(const std::filesystem::path& file) {
  auto state = std::make_unique<State>();
  state->path = file;
  state->mapping = IPU_TRY(detail::MappedFile::open(file));
  auto index = SafeTensorsIndex::parse(state->mapping.bytes());
  // detail() is used so that the rewrapped message does not repeat the kind's prefix.
  if (!index) return unexpected(ModelError::safetensors(fmt::format("{}: {}", file.string(), index.error().detail())));
  state->index = std::move(index).value();
  return TensorArchive(std::move(state));
}

namespace {
// Names the archive in a failed lookup.
ModelError in_file(ModelError error, const std::filesystem::path& file) {
  // Only SafeTensors errors, such as a missing tensor, get the path; a wrong dtype (`Invalid`)
  // passes through unchanged.
  if (error.kind() != ModelError::Kind::SafeTensors) return error;
  return ModelError::safetensors(fmt::format("{} in {}", error.detail(), file.string()));
}
}  // namespace

Result<std::vector<std::size_t>, ModelError> TensorArchive::tensor_shape(std::string_view name) const {
  auto entry = state_->index.lookup(name);
  if (!entry) return unexpected(in_file(std::move(entry).error(), state_->path));
  return (*entry)->shape;
}

Result<std::vector<float>, ModelError> TensorArchive::tensor_f32(std::string_view name) const {
  auto values = state_->index.read_f32(state_->mapping.bytes(), name);
  if (!values) return unexpected(in_file(std::move(values).error(), state_->path));
  return values;
}

Result<F32Values, ModelError> TensorArchive::tensor_f32_values(std::string_view name) const {
  auto values = state_->index.view_f32(state_->mapping.bytes(), name);
  if (!values) return unexpected(in_file(std::move(values).error(), state_->path));
  // Only a view into the mapping is prefaulted; a copy has already touched its pages.
  if (values->is_borrowed()) state_->mapping.prefault(std::as_bytes(values->values()));
  return values;
}

const SafeTensorsIndex& TensorArchive::index() const noexcept { return state_->index; }
const std::filesystem::path& TensorArchive::path() const noexcept { return state_->path; }

}  // namespace ipu::models
