// File access of the model readers: whole-file reads for small texts and a
// read-only memory mapping for archives. Failures are `ModelError::Io` values
// naming the file and the operation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "ipu/models/model_error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::models::detail {

Result<std::string, ModelError> read_whole_file(const std::filesystem::path& file);

// A read-only private mapping of a whole file. The descriptor is closed once
// the mapping exists; the mapping is released when the value is dropped. An
// empty file has no mapping and an empty byte view.
class MappedFile {
 public:
  static Result<MappedFile, ModelError> open(const std::filesystem::path& file);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const noexcept { return {static_cast<const std::byte*>(data_), size_}; }
  // Maps the pages of `range` (a part of bytes()) up front, so that reading
  // it in place takes no page fault per page; only a hint, failures ignored.
  void prefault(std::span<const std::byte> range) const noexcept;

 private:
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ipu::models::detail
