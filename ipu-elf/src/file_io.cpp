// Whole-file reads for kernel objects and sources.
#include <cerrno>
#include <cstdio>

#include "ipu/elf/toolchain.hpp"

namespace ipu::elf {

Result<std::vector<std::uint8_t>, ElfError> read_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return unexpected(ElfError::io_errno(path.string(), errno));
  std::vector<std::uint8_t> bytes;
  // A 64 KiB stack buffer; the loop appends each chunk until fread returns 0.
  std::uint8_t buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // A return of 0 from fread does not tell end of file from a read error, so ferror decides; errno
  // is saved first because fclose could change it.
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return unexpected(ElfError::io_errno(path.string(), error));
  return bytes;
}

}  // namespace ipu::elf
