#include "elf_object.hpp"

#include <gelf.h>
#include <libelf.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace ipu::elf::detail {
namespace {

// The error of the libelf call that just failed. libelf keeps one error
// number per thread that the next failing call overwrites and elf_errno()
// clears, so it is read exactly once, right after the failing call. A call
// that fails without setting it is named instead of rendering "no error".
ElfError reader_error(std::string_view call) {
  const int error = elf_errno();
  if (error == 0) return ElfError::object(fmt::format("{} failed", call));
  return ElfError::object(elf_errmsg(error));
}

// A name lookup that fails marks the name unreadable and is not an error of
// the object; its error number is cleared so that no later check sees it.
std::optional<std::string> read_name(Elf* elf, std::size_t table, std::size_t offset) {
  if (const char* name = elf_strptr(elf, table, offset)) return std::string(name);
  (void)elf_errno();
  return std::nullopt;
}

void ensure_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// Owns the libelf handle over a private copy of the bytes (libelf may write
// into its image while decompressing).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : image_(bytes.begin(), bytes.end()) {
    ensure_libelf();
    elf_ = elf_memory(reinterpret_cast<char*>(image_.data()), image_.size());
  }
  ~Reader() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Elf* get() const noexcept { return elf_; }

 private:
  std::vector<std::uint8_t> image_;
  Elf* elf_ = nullptr;
};

Result<void, ElfError> read_section(Elf* elf, Elf_Scn* scn, std::size_t strtab, ElfSection& out) {
  GElf_Shdr shdr;
  if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error("gelf_getshdr"));
  if ((shdr.sh_flags & SHF_COMPRESSED) != 0) {
    if (elf_compress(scn, 0, 0) < 0) return unexpected(reader_error("elf_compress"));
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error("gelf_getshdr"));
  }
  if (auto name = read_name(elf, strtab, shdr.sh_name)) {
    out.name = std::move(*name);
    out.name_readable = true;
  }
  out.type = shdr.sh_type;
  out.flags = shdr.sh_flags;
  out.alignment = shdr.sh_addralign;
  out.size = shdr.sh_size;
  if (shdr.sh_type == SHT_NOBITS || shdr.sh_type == SHT_NULL) return {};
  // elf_getdata returns null both at the end of the list and on failure;
  // only a failure sets the error number, which is clear here.
  (void)elf_errno();
  Elf_Data* data = nullptr;
  while ((data = elf_getdata(scn, data)) != nullptr) {
    if (data->d_buf == nullptr) {
      out.bytes.resize(out.bytes.size() + data->d_size);
    } else {
      const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
      out.bytes.insert(out.bytes.end(), p, p + data->d_size);
    }
  }
  if (const int error = elf_errno(); error != 0) return unexpected(ElfError::object(elf_errmsg(error)));
  return {};
}

Result<void, ElfError> read_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, Elf_Data* extended,
                                    std::vector<ElfSymbol>& out) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return unexpected(reader_error("elf_getdata"));
  const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    Elf32_Word xindex = 0;
    if (gelf_getsymshndx(data, extended, static_cast<int>(i), &sym, &xindex) == nullptr) {
      return unexpected(reader_error("gelf_getsymshndx"));
    }
    ElfSymbol& s = out[i];
    if (auto name = read_name(elf, shdr.sh_link, sym.st_name)) {
      s.name = std::move(*name);
      s.name_readable = true;
    }
    s.value = sym.st_value;
    s.binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
    s.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
    s.section = sym.st_shndx == SHN_XINDEX ? xindex : sym.st_shndx;
  }
  return {};
}

Result<void, ElfError> read_relocations(Elf_Scn* scn, const GElf_Shdr& shdr, std::vector<ElfRelocation>& out) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return unexpected(reader_error("elf_getdata"));
  const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    ElfRelocation r;
    if (shdr.sh_type == SHT_RELA) {
      GElf_Rela rela;
      if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) return unexpected(reader_error("gelf_getrela"));
      r = {rela.r_offset, static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info)),
           static_cast<std::uint32_t>(GELF_R_SYM(rela.r_info)), rela.r_addend};
    } else {
      GElf_Rel rel;
      if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) return unexpected(reader_error("gelf_getrel"));
      r = {rel.r_offset, static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info)),
           static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info)), 0};
    }
    out.push_back(r);
  }
  return {};
}

}  // namespace

Result<ElfObject, ElfError> read_elf_object(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Elf* elf = reader.get();
  if (elf == nullptr) return unexpected(reader_error("elf_memory"));
  if (elf_kind(elf) != ELF_K_ELF) return unexpected(ElfError::object("not an ELF file"));

  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return unexpected(reader_error("gelf_getehdr"));
  std::size_t section_count = 0;
  std::size_t strtab = 0;
  if (elf_getshdrnum(elf, &section_count) != 0) return unexpected(reader_error("elf_getshdrnum"));
  if (elf_getshdrstrndx(elf, &strtab) != 0) return unexpected(reader_error("elf_getshdrstrndx"));

  // libelf reads a section header table that lies past the end as no
  // sections at all; a truncated object is an error here.
  if (ehdr.e_shoff != 0 &&
      (ehdr.e_shoff > bytes.size() || std::uint64_t{ehdr.e_shnum} * ehdr.e_shentsize > bytes.size() - ehdr.e_shoff)) {
    return unexpected(ElfError::object("section header table lies outside the file"));
  }

  ElfObject object;
  object.machine = ehdr.e_machine;
  object.sections.resize(section_count);
  object.relocations.resize(section_count);

  // The extended section index table, when the symbol table needs one.
  Elf_Data* extended = nullptr;
  for (std::size_t i = 1; i < section_count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr shdr;
    if (scn == nullptr) return unexpected(reader_error("elf_getscn"));
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error("gelf_getshdr"));
    if (shdr.sh_type == SHT_SYMTAB_SHNDX) extended = elf_getdata(scn, nullptr);
  }

  for (std::size_t i = 1; i < section_count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    IPU_TRY_VOID(read_section(elf, scn, strtab, object.sections[i]));
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error("gelf_getshdr"));
    if (shdr.sh_type == SHT_SYMTAB) {
      if (!object.symbols.empty()) return unexpected(ElfError::object("more than one symbol table"));
      IPU_TRY_VOID(read_symbols(elf, scn, shdr, extended, object.symbols));
    }
  }
  // Relocation sections after every section is known, so that a bad target
  // index is caught.
  for (std::size_t i = 1; i < section_count; ++i) {
    const ElfSection& s = object.sections[i];
    if (s.type != SHT_REL && s.type != SHT_RELA) continue;
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error("gelf_getshdr"));
    if (shdr.sh_info == 0 || shdr.sh_info >= section_count) continue;  // not bound to a section
    IPU_TRY_VOID(read_relocations(scn, shdr, object.relocations[shdr.sh_info]));
  }
  return object;
}

}  // namespace ipu::elf::detail
