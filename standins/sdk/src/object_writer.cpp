/*
 * Builds ELF files in memory with libelf: write_relocatable turns a RelocatableObject into an
 * ET_REL file, and write_executable wraps one block of code in a 32-bit ET_EXEC file with a single
 * PT_LOAD segment. Both use MemoryElf, which points libelf at an anonymous memory file, copies
 * each section's contents into buffers it owns, and reads the finished file back in finish().
 * StringTable collects NUL-terminated names and returns the offsets that section and symbol
 * headers store. Sections are created in a fixed order, so the indices of later sections can be
 * computed up front and stored in sh_link before those sections exist.
 */
#include "standin/sdk/object_writer.hpp"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <deque>
#include <mutex>

namespace standin::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ipu::unexpected;

// elf_errmsg(-1) returns the text of the most recent libelf error, so this must be called right
// after the failing libelf call, before any other libelf call can replace it.
std::string libelf_error(std::string_view what) { return fmt::format("{}: {}", what, elf_errmsg(-1)); }

// A libelf handle writing into an anonymous memory file, whose bytes are read
// back once the file is complete. Buffers handed to libelf live as long as
// the handle.
class MemoryElf {
 public:
  MemoryElf() {
    static std::once_flag once;
    // elf_version has to be called before any other libelf call; call_once runs it once per
    // process, even when several threads build files at the same time.
    std::call_once(once, [] { elf_version(EV_CURRENT); });
    // If memfd_create fails, fd_ stays negative and elf_ stays null; callers detect this through
    // get() returning null.
    fd_ = ::memfd_create("standin-elf", MFD_CLOEXEC);
    if (fd_ >= 0) elf_ = elf_begin(fd_, ELF_C_WRITE, nullptr);
  }
  ~MemoryElf() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryElf(const MemoryElf&) = delete;
  MemoryElf& operator=(const MemoryElf&) = delete;

  Elf* get() const noexcept { return elf_; }

  // Stores bytes that libelf reads at update time.
  void* keep(std::size_t size) {
    // A deque does not move existing elements when it grows at the back, so pointers returned by
    // earlier calls stay valid. The new buffer is zero-filled, which the symbol table relies on
    // for its null entry.
    buffers_.emplace_back(size, 0);
    return buffers_.back().data();
  }

  // Creates a section with one data descriptor that points at the caller's buffer. An alignment of
  // 0 is stored as 1. A failure in either elf_newscn or elf_newdata is reported with the libelf
  // message, prefixed by what.
  ipu::Result<Elf_Scn*, std::string> add_section(std::string_view what, void* buffer, std::size_t size,
                                                 Elf_Type type, std::size_t alignment) {
    Elf_Scn* scn = elf_newscn(elf_);
    Elf_Data* data = scn == nullptr ? nullptr : elf_newdata(scn);
    if (data == nullptr) return unexpected(libelf_error(what));
    data->d_buf = buffer;
    data->d_size = size;
    data->d_type = type;
    data->d_align = alignment == 0 ? 1 : alignment;
    data->d_version = EV_CURRENT;
    return scn;
  }

  // ELF_C_WRITE lays out the file and writes it to the memory file. The size is taken from the end
  // offset, and pread reads from offset 0, so the current file position does not matter. A
  // negative size or a short read is reported as an error instead of returning partial bytes.
  ipu::Result<Bytes, std::string> finish() {
    if (elf_update(elf_, ELF_C_WRITE) < 0) return unexpected(libelf_error("write ELF"));
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    Bytes bytes(static_cast<std::size_t>(size < 0 ? 0 : size));
    if (size < 0 || ::pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      return unexpected(std::string("cannot read back the written ELF file"));
    }
    return bytes;
  }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
  std::deque<Bytes> buffers_;
};

// Offset 0 always names the empty string because the table starts with one NUL byte. add appends
// the name and a NUL and returns where the name starts. Example: on a new table, add(".text")
// returns 1 and the next add returns 7. A name added twice is stored twice.
class StringTable {
 public:
  std::uint32_t add(std::string_view s) {
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(s);
    bytes_.push_back('\0');
    return offset;
  }
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  // Brace initialisation with a char creates a string that holds exactly one '\0' byte.
  std::string bytes_{'\0'};
};

// Reads the current header and overwrites only the fields shown here; sh_offset and sh_size are
// left for libelf to fill in at layout time.
ipu::Result<void, std::string> set_header(Elf_Scn* scn, std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                                          std::uint64_t alignment, std::uint32_t link = 0, std::uint32_t info = 0,
                                          std::uint64_t entry_size = 0, std::uint64_t address = 0) {
  GElf_Shdr shdr;
  if (gelf_getshdr(scn, &shdr) == nullptr) return unexpected(libelf_error("section header"));
  shdr.sh_name = name;
  shdr.sh_type = type;
  shdr.sh_flags = flags;
  shdr.sh_addralign = alignment;
  shdr.sh_link = link;
  shdr.sh_info = info;
  shdr.sh_entsize = entry_size;
  shdr.sh_addr = address;
  if (gelf_update_shdr(scn, &shdr) == 0) return unexpected(libelf_error("section header"));
  return {};
}

// gelf_newehdr creates the header for the given class; byte order, file type and machine are then
// set on a copy, which is written back.
ipu::Result<void, std::string> new_header(Elf* elf, std::uint8_t elf_class, std::uint8_t data, std::uint16_t type,
                                          std::uint16_t machine) {
  if (gelf_newehdr(elf, elf_class) == nullptr) return unexpected(libelf_error("ELF header"));
  GElf_Ehdr ehdr;
  gelf_getehdr(elf, &ehdr);
  ehdr.e_ident[EI_DATA] = data;
  ehdr.e_type = type;
  ehdr.e_machine = machine;
  ehdr.e_version = EV_CURRENT;
  if (gelf_update_ehdr(elf, &ehdr) == 0) return unexpected(libelf_error("ELF header"));
  return {};
}

ipu::Result<void, std::string> set_string_index(Elf* elf, std::size_t index) {
  GElf_Ehdr ehdr;
  gelf_getehdr(elf, &ehdr);
  // The index is stored in a 16-bit field, so it is narrowed here.
  ehdr.e_shstrndx = static_cast<std::uint16_t>(index);
  if (gelf_update_ehdr(elf, &ehdr) == 0) return unexpected(libelf_error("ELF header"));
  return {};
}

}  // namespace

// The output sections are, in order: the null section, the content sections 1..N in input order,
// one relocation section for each content section that has relocations, then .symtab, .strtab and
// .shstrtab.
ipu::Result<Bytes, std::string> write_relocatable(const RelocatableObject& object) {
  MemoryElf out;
  Elf* elf = out.get();
  if (elf == nullptr) return unexpected(libelf_error("create ELF"));
  IPU_TRY_VOID(new_header(elf, object.elf_class, object.data, ET_REL, object.machine));

  // Locals first (ELF requires it), keeping the order within each group.
  std::vector<std::size_t> order;
  // Pass 0 collects the local symbols and pass 1 collects every other binding; order[k] is the
  // input index of the k-th symbol written out.
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < object.symbols.size(); ++i) {
      if ((object.symbols[i].binding == STB_LOCAL) == (pass == 0)) order.push_back(i);
    }
  }
  // Maps 1-based input symbol numbers to output numbers; slot 0 stays 0 for the null symbol.
  // Example: inputs [global G, local L] give order [1, 0], new_index[2] = 1, new_index[1] = 2 and
  // first_global = 2.
  std::vector<std::uint32_t> new_index(object.symbols.size() + 1, 0);
  std::uint32_t first_global = 1;
  for (std::size_t k = 0; k < order.size(); ++k) {
    new_index[order[k] + 1] = static_cast<std::uint32_t>(k + 1);
    // The local symbol at position k gets output index k+1, so the first non-local index is k+2.
    // With no local symbols, first_global stays 1, just past the null symbol.
    if (object.symbols[order[k]].binding == STB_LOCAL) first_global = static_cast<std::uint32_t>(k + 2);
  }

  // Which sections carry relocations, in section order.
  std::vector<std::vector<const ObjectRelocation*>> by_section(object.sections.size() + 1);
  // Relocation section numbers are 1-based, so 0 and any value above the section count are
  // rejected. Within a section, relocations keep their input order.
  for (const auto& r : object.relocations) {
    if (r.section == 0 || r.section > object.sections.size()) return unexpected(std::string("bad relocation section"));
    by_section[r.section].push_back(&r);
  }
  std::size_t relocation_sections = 0;
  for (const auto& list : by_section) relocation_sections += list.empty() ? 0 : 1;
  // Example: with 3 content sections and relocations in 2 of them, .symtab is index 6, .strtab is
  // 7 and .shstrtab is 8.
  const std::size_t symtab_index = object.sections.size() + relocation_sections + 1;
  const std::size_t strtab_index = symtab_index + 1;
  const std::size_t shstrtab_index = strtab_index + 1;

  StringTable names;
  StringTable strings;
  for (const auto& s : object.sections) {
    const bool nobits = s.type == SHT_NOBITS;
    // A NOBITS section gets no buffer; its size comes from nobits_size, so the header records a
    // size without any bytes in the file.
    void* buffer = nobits ? nullptr : out.keep(s.bytes.size());
    if (!nobits) std::copy(s.bytes.begin(), s.bytes.end(), static_cast<std::uint8_t*>(buffer));
    Elf_Scn* scn = IPU_TRY(out.add_section(s.name, buffer, nobits ? s.nobits_size : s.bytes.size(), ELF_T_BYTE,
                                           s.alignment));
    IPU_TRY_VOID(set_header(scn, names.add(s.name), s.type, s.flags, s.alignment));
    // Compression runs after the header is set. ELF_CHF_FORCE compresses even when the result
    // would not be smaller.
    if (s.compress && elf_compress(scn, ELFCOMPRESS_ZLIB, ELF_CHF_FORCE) < 0) {
      return unexpected(libelf_error("compress " + s.name));
    }
  }

  const bool wide = object.elf_class == ELFCLASS64;
  // The buffer is sized in on-file record sizes for the file's class and for REL or RELA records.
  const std::size_t record_size = object.rela ? (wide ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela))
                                              : (wide ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel));
  for (std::size_t i = 1; i < by_section.size(); ++i) {
    const auto& list = by_section[i];
    if (list.empty()) continue;
    const std::string name = (object.rela ? ".rela" : ".rel") + object.sections[i - 1].name;
    void* buffer = out.keep(list.size() * record_size);
    Elf_Scn* scn = IPU_TRY(out.add_section(name, buffer, list.size() * record_size,
                                           object.rela ? ELF_T_RELA : ELF_T_REL, wide ? 8 : 4));
    // The relocation section gets its own name, built from the name of the section it applies to.
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t k = 0; k < list.size(); ++k) {
      const ObjectRelocation& r = *list[k];
      // Numbers up to the symbol count are remapped to the reordered table, with 0 staying 0;
      // larger numbers are passed through unchanged.
      const std::uint32_t symbol = r.symbol <= object.symbols.size() ? new_index[r.symbol] : r.symbol;
      const auto info = GELF_R_INFO(symbol, r.type);  // gelf records use the 64-bit layout
      GElf_Rela rela{r.offset, info, r.addend};
      GElf_Rel rel{r.offset, info};
      // gelf_update_rela and gelf_update_rel convert the GElf record to the file's class as they
      // store entry k.
      const bool ok = object.rela ? gelf_update_rela(data, static_cast<int>(k), &rela) != 0
                                  : gelf_update_rel(data, static_cast<int>(k), &rel) != 0;
      if (!ok) return unexpected(libelf_error("relocation"));
    }
    // sh_link names .symtab. sh_info is i, the output index of the target section, because content
    // sections keep their 1-based positions. SHF_INFO_LINK marks sh_info as a section index.
    IPU_TRY_VOID(set_header(scn, names.add(name), object.rela ? SHT_RELA : SHT_REL, SHF_INFO_LINK, wide ? 8 : 4,
                            static_cast<std::uint32_t>(symtab_index), static_cast<std::uint32_t>(i),
                            gelf_fsize(elf, object.rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT)));
  }

  {
    // The count includes the null symbol at index 0, which is left as the zero-filled entry from
    // keep; real symbols are written from index 1.
    const std::size_t count = object.symbols.size() + 1;
    const std::size_t size = count * (wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym));
    void* buffer = out.keep(size);
    Elf_Scn* scn = IPU_TRY(out.add_section(".symtab", buffer, size, ELF_T_SYM, wide ? 8 : 4));
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const ObjectSymbol& s = object.symbols[order[k]];
      GElf_Sym sym{};
      // An empty name uses offset 0, the table's leading NUL, instead of adding a new entry.
      sym.st_name = s.name.empty() ? 0 : strings.add(s.name);
      sym.st_info = GELF_ST_INFO(s.binding, s.type);
      sym.st_shndx = static_cast<std::uint16_t>(s.section);
      sym.st_value = s.value;
      if (gelf_update_sym(data, static_cast<int>(k + 1), &sym) == 0) return unexpected(libelf_error("symbol"));
    }
    // sh_link names .strtab and sh_info is first_global, which is one past the last local symbol.
    IPU_TRY_VOID(set_header(scn, names.add(".symtab"), SHT_SYMTAB, 0, wide ? 8 : 4,
                            static_cast<std::uint32_t>(strtab_index), first_global,
                            gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT)));
  }
  {
    // .strtab is copied only now, after every symbol name has been added to it.
    void* buffer = out.keep(strings.bytes().size());
    std::copy(strings.bytes().begin(), strings.bytes().end(), static_cast<char*>(buffer));
    Elf_Scn* scn = IPU_TRY(out.add_section(".strtab", buffer, strings.bytes().size(), ELF_T_BYTE, 1));
    IPU_TRY_VOID(set_header(scn, names.add(".strtab"), SHT_STRTAB, 0, 1));
  }
  {
    // The table's own name is added before the copy, so the copied bytes include it.
    const std::uint32_t own = names.add(".shstrtab");
    void* buffer = out.keep(names.bytes().size());
    std::copy(names.bytes().begin(), names.bytes().end(), static_cast<char*>(buffer));
    Elf_Scn* scn = IPU_TRY(out.add_section(".shstrtab", buffer, names.bytes().size(), ELF_T_BYTE, 1));
    IPU_TRY_VOID(set_header(scn, own, SHT_STRTAB, 0, 1));
    IPU_TRY_VOID(set_string_index(elf, shstrtab_index));
  }
  return out.finish();
}

// Produces a 32-bit little-endian executable with a null section, .text loaded at address, and
// .shstrtab as section 2.
ipu::Result<Bytes, std::string> write_executable(std::uint32_t address, const Bytes& bytes) {
  MemoryElf out;
  Elf* elf = out.get();
  if (elf == nullptr) return unexpected(libelf_error("create ELF"));
  IPU_TRY_VOID(new_header(elf, ELFCLASS32, ELFDATA2LSB, ET_EXEC, 0xF8));
  // Reserves a single program header, which is filled in after layout.
  if (gelf_newphdr(elf, 1) == nullptr) return unexpected(libelf_error("program header"));

  StringTable names;
  void* buffer = out.keep(bytes.size());
  std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(buffer));
  Elf_Scn* text = IPU_TRY(out.add_section(".text", buffer, bytes.size(), ELF_T_BYTE, 4));
  IPU_TRY_VOID(set_header(text, names.add(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, 0, 0, 0, address));
  const std::uint32_t own = names.add(".shstrtab");
  void* name_buffer = out.keep(names.bytes().size());
  std::copy(names.bytes().begin(), names.bytes().end(), static_cast<char*>(name_buffer));
  Elf_Scn* shstrtab = IPU_TRY(out.add_section(".shstrtab", name_buffer, names.bytes().size(), ELF_T_BYTE, 1));
  IPU_TRY_VOID(set_header(shstrtab, own, SHT_STRTAB, 0, 1));
  IPU_TRY_VOID(set_string_index(elf, 2));

  // Lay the file out first, then point the segment at the section's bytes.
  if (elf_update(elf, ELF_C_NULL) < 0) return unexpected(libelf_error("layout"));
  GElf_Shdr shdr;
  gelf_getshdr(text, &shdr);
  GElf_Phdr phdr{};
  phdr.p_type = PT_LOAD;
  // The segment covers exactly the .text bytes, both in the file and in memory.
  phdr.p_offset = shdr.sh_offset;
  phdr.p_vaddr = address;
  phdr.p_paddr = address;
  phdr.p_filesz = bytes.size();
  phdr.p_memsz = bytes.size();
  phdr.p_flags = PF_R | PF_X;
  phdr.p_align = 4;
  if (gelf_update_phdr(elf, 0, &phdr) == 0) return unexpected(libelf_error("program header"));
  GElf_Ehdr ehdr;
  gelf_getehdr(elf, &ehdr);
  // Execution starts at the first byte of .text.
  ehdr.e_entry = address;
  gelf_update_ehdr(elf, &ehdr);
  return out.finish();
}

}  // namespace standin::sdk
