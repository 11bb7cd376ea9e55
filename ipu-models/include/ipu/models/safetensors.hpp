// Reading of safetensors files: an 8-byte little-endian header length, a JSON
// header that maps each tensor name to its data type, shape and data offsets
// (plus an optional "__metadata__" object of texts), then the data bytes.
//
// Everything in the header comes from the file and is checked once, when the
// index is built: the header length (at least 2, inside the file), a JSON
// object with unique names, known data types, a shape whose element count
// times the element size is computed without overflow and equals the byte
// range, and offsets inside the data section. After that no lookup can read
// outside the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/models/model_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::models {

enum class SafeTensorsDtype : std::uint8_t {
  BOOL, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64
};

// The format's own name of a data type ("F32", "BF16", ...).
std::string_view dtype_name(SafeTensorsDtype dtype) noexcept;
std::size_t dtype_size(SafeTensorsDtype dtype) noexcept;

struct SafeTensorsEntry {
  SafeTensorsDtype dtype = SafeTensorsDtype::F32;
  std::vector<std::size_t> shape;  // outermost dimension first
  std::size_t begin = 0;           // byte range inside the data section
  std::size_t end = 0;
};

// The float32 values of one tensor: read in place from the archive's mapping
// when its bytes are aligned for float on a little-endian host, else an owned
// copy. A borrowed view is valid while the archive that gave it lives.
// Move-only, so a copy can never point into another value's buffer.
class F32Values {
 public:
  static F32Values borrowed(std::span<const float> values) noexcept { return F32Values(values, {}, true); }
  static F32Values copied(std::vector<float> values) noexcept {
    const std::span<const float> view(values);
    return F32Values(view, std::move(values), false);
  }

  F32Values(F32Values&&) noexcept = default;  // a moved vector keeps its buffer, so the view stays valid
  F32Values& operator=(F32Values&&) noexcept = default;
  F32Values(const F32Values&) = delete;
  F32Values& operator=(const F32Values&) = delete;
  ~F32Values() = default;

  std::span<const float> values() const noexcept { return values_; }
  std::size_t size() const noexcept { return values_.size(); }
  // Whether the values are read in place from the mapping.
  bool is_borrowed() const noexcept { return borrowed_; }

 private:
  F32Values(std::span<const float> values, std::vector<float> owned, bool borrowed) noexcept
      : values_(values), owned_(std::move(owned)), borrowed_(borrowed) {}
  std::span<const float> values_;
  std::vector<float> owned_;
  bool borrowed_ = false;
};

// The checked header of one safetensors file.
class SafeTensorsIndex {
 public:
  // Parses and checks the header of a whole file's bytes. Every failure is a
  // `SafeTensors` error.
  static Result<SafeTensorsIndex, ModelError> parse(std::span<const std::byte> file);

  const SafeTensorsEntry* find(std::string_view name) const;
  // The entry, or a `SafeTensors` "tensor `{}` not found" error.
  Result<const SafeTensorsEntry*, ModelError> lookup(std::string_view name) const;
  // The tensor's data bytes inside `file` (the same bytes the index was parsed from).
  std::span<const std::byte> data(std::span<const std::byte> file, const SafeTensorsEntry& entry) const;
  // The tensor as float32 values (`Invalid` when it is stored in another type).
  Result<std::vector<float>, ModelError> read_f32(std::span<const std::byte> file, std::string_view name) const;
  // The same values without a copy where they can be read in place (the
  // result borrows from `file`); checks and failures as read_f32.
  Result<F32Values, ModelError> view_f32(std::span<const std::byte> file, std::string_view name) const;

  // Tensor names in ascending byte order.
  const std::map<std::string, SafeTensorsEntry, std::less<>>& entries() const noexcept { return entries_; }
  std::size_t data_offset() const noexcept { return data_offset_; }

 private:
  std::map<std::string, SafeTensorsEntry, std::less<>> entries_;
  std::size_t data_offset_ = 0;
};

// One safetensors file, mapped read-only for the archive's life, with its
// header parsed and checked once at open. Move-only; lookups only read, so
// any number of threads may look tensors up at once.
class TensorArchive {
 public:
  // `Io` when the file cannot be opened, measured or mapped; `SafeTensors`
  // when it is not a well-formed safetensors file (an empty file included).
  static Result<TensorArchive, ModelError> open(const std::filesystem::path& file);

  TensorArchive(TensorArchive&&) noexcept;
  TensorArchive& operator=(TensorArchive&&) noexcept;
  TensorArchive(const TensorArchive&) = delete;
  TensorArchive& operator=(const TensorArchive&) = delete;
  ~TensorArchive();

  // A copy of the tensor's shape; `SafeTensors` for an unknown name.
  Result<std::vector<std::size_t>, ModelError> tensor_shape(std::string_view name) const;
  // The tensor's values copied out of the mapping, row-major; `Invalid`
  // "{} has {} data, expected F32" when it is stored in another type.
  Result<std::vector<float>, ModelError> tensor_f32(std::string_view name) const;
  // The same values, read in place from the mapping when they are aligned
  // for float (else copied); failures as tensor_f32. The values live as long
  // as the archive.
  Result<F32Values, ModelError> tensor_f32_values(std::string_view name) const;

  const SafeTensorsIndex& index() const noexcept;
  const std::filesystem::path& path() const noexcept;

 private:
  struct State;
  explicit TensorArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ipu::models
