#include "elf_object.hpp"

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <mutex>

namespace ipu::elf::detail {
namespace {

ElfError reader_error() { return ElfError::object(elf_errmsg(-1)); }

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
  (void)elf_errno();  // clears an earlier, already reported error
  GElf_Shdr shdr;
  if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error());
  if ((shdr.sh_flags & SHF_COMPRESSED) != 0) {
    if (elf_compress(scn, 0, 0) < 0) return unexpected(reader_error());
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error());
  }
  if (const char* name = elf_strptr(elf, strtab, shdr.sh_name)) {
    out.name = name;
    out.name_readable = true;
  }
  out.type = shdr.sh_type;
  out.flags = shdr.sh_flags;
  out.alignment = shdr.sh_addralign;
  out.size = shdr.sh_size;
  if (shdr.sh_type == SHT_NOBITS || shdr.sh_type == SHT_NULL) return {};
  Elf_Data* data = nullptr;
  while ((data = elf_getdata(scn, data)) != nullptr) {
    if (data->d_buf == nullptr) {
      out.bytes.resize(out.bytes.size() + data->d_size);
    } else {
      const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
      out.bytes.insert(out.bytes.end(), p, p + data->d_size);
    }
  }
  if (elf_errno() != 0) return unexpected(reader_error());
  return {};
}

Result<void, ElfError> read_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, Elf_Data* extended,
                                    std::vector<ElfSymbol>& out) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return unexpected(reader_error());
  const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    Elf32_Word xindex = 0;
    if (gelf_getsymshndx(data, extended, static_cast<int>(i), &sym, &xindex) == nullptr) {
      return unexpected(reader_error());
    }
    ElfSymbol& s = out[i];
    if (const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name)) {
      s.name = name;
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
  if (data == nullptr) return unexpected(reader_error());
  const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    ElfRelocation r;
    if (shdr.sh_type == SHT_RELA) {
      GElf_Rela rela;
      if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) return unexpected(reader_error());
      r = {rela.r_offset, static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info)),
           static_cast<std::uint32_t>(GELF_R_SYM(rela.r_info)), rela.r_addend};
    } else {
      GElf_Rel rel;
      if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) return unexpected(reader_error());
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
  if (elf == nullptr) return unexpected(reader_error());
  if (elf_kind(elf) != ELF_K_ELF) return unexpected(ElfError::object("not an ELF file"));

  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return unexpected(reader_error());
  std::size_t section_count = 0;
  std::size_t strtab = 0;
  if (elf_getshdrnum(elf, &section_count) != 0 || elf_getshdrstrndx(elf, &strtab) != 0) {
    return unexpected(reader_error());
  }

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
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error());
    if (shdr.sh_type == SHT_SYMTAB_SHNDX) extended = elf_getdata(scn, nullptr);
  }

  for (std::size_t i = 1; i < section_count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    IPU_TRY_VOID(read_section(elf, scn, strtab, object.sections[i]));
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error());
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
    if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(reader_error());
    if (shdr.sh_info == 0 || shdr.sh_info >= section_count) continue;  // not bound to a section
    IPU_TRY_VOID(read_relocations(scn, shdr, object.relocations[shdr.sh_info]));
  }
  return object;
}

}  // namespace ipu::elf::detail
