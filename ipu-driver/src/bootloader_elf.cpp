// Reading the secondary bootloader out of the SDK's tile bootloader image
// with libelf, which handles both ELF classes and byte orders. Only the one
// loadable segment at 0x4C000 is used; its file range is checked against the
// image before a byte is copied.
#include <gelf.h>
#include <libelf.h>

#include <fmt/format.h>

#include <memory>

#include "ipu/driver/loader.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu::driver {

namespace {

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

unexpected<DriverError> reader_error() {
  const char* text = elf_errmsg(elf_errno());
  return unexpected(DriverError::elf(text != nullptr ? text : "unknown libelf error"));
}

}  // namespace

Result<std::vector<std::uint8_t>, DriverError> extract_bootloader(std::span<const std::uint8_t> elf_bytes) {
  if (elf_version(EV_CURRENT) == EV_NONE) return reader_error();
  // libelf wants a writable image; it reads a private copy.
  std::vector<char> image(elf_bytes.begin(), elf_bytes.end());
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(image.data(), image.size()));
  if (!elf) return reader_error();
  if (elf_kind(elf.get()) != ELF_K_ELF) return unexpected(DriverError::elf("not an ELF object"));
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return reader_error();
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) return reader_error();

  std::optional<GElf_Phdr> chosen;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) == nullptr) return reader_error();
    if (segment.p_type != PT_LOAD || segment.p_vaddr != kBootloaderAddress || segment.p_memsz == 0) continue;
    if (chosen) return unexpected(DriverError::invalid("multiple bootloader load segments"));
    chosen = segment;
  }
  if (!chosen) return unexpected(DriverError::invalid("missing bootloader segment"));

  std::uint64_t end = 0;
  if (!checked_add<std::uint64_t>(chosen->p_offset, chosen->p_filesz, end) || end > elf_bytes.size()) {
    return unexpected(DriverError::elf(fmt::format("bootloader segment data {}..+{} lies outside the {}-byte file",
                                                   Hex{chosen->p_offset}, chosen->p_filesz, elf_bytes.size())));
  }
  // A segment with memory but no file bytes would make an empty bootloader
  // whose word count underflows the autoloader command.
  if (chosen->p_filesz == 0) return unexpected(DriverError::invalid("empty bootloader segment"));
  if (chosen->p_filesz > kBootloaderLimit) return unexpected(DriverError::invalid("bootloader exceeds descriptor area"));

  const auto length = static_cast<std::size_t>(chosen->p_filesz);
  std::vector<std::uint8_t> bootloader((length + 1023) / 1024 * 1024, 0);
  std::copy_n(elf_bytes.begin() + static_cast<std::ptrdiff_t>(chosen->p_offset), length, bootloader.begin());
  return bootloader;
}

}  // namespace ipu::driver
