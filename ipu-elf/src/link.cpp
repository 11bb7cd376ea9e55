// The tile-image linker.
//
// Sections: parsed inputs; roots and reachability; placement; image and
// symbols; relocations; spans.
#include <absl/container/flat_hash_map.h>
#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "elf_object.hpp"
#include "ipu/elf/linker.hpp"
#include "ipu/support/format.hpp"
#include "ipu/support/log.hpp"

namespace ipu::elf {

namespace {

constexpr std::string_view kTarget = "ipu_elf";
// Addresses and sizes must stay below 2^32 because placed addresses and output symbols are 32-bit.
constexpr std::uint64_t kAddressLimit = std::uint64_t{1} << 32;

// Names a section across the whole link by the index of its input object and its section index
// within that object.
struct SectionRef {
  std::uint32_t object = 0;
  std::uint32_t section = 0;
  bool operator==(const SectionRef&) const = default;
};

// What a relocation's symbol resolves through.
enum class TargetKind : std::uint8_t {
  Undefined,   // the output symbol table, by name
  Absolute,    // the symbol's value
  InSection,   // the placed address of `section` plus `value`
  NoSection,   // a definition in a reserved section other than ABS (e.g. COMMON)
  Unsupported, // no symbol (index 0) or an index past the symbol table
};

// A relocation resolved before linking. Which target fields are used depends on kind, so the later
// stages can compute S without the ELF symbol table.
struct LinkRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::int64_t addend = 0;
  TargetKind kind = TargetKind::Unsupported;
  std::uint32_t section = 0;  // InSection
  std::uint64_t value = 0;    // Absolute and InSection
  std::uint32_t symbol = 0;   // the symbol index (Unsupported)
  std::string name;           // Undefined; "?" when unreadable
};

// One input section after parsing. Bytes are kept only for placeable sections, and reaches drives
// the reachability marking.
struct LinkSection {
  std::string name;  // "?" when unreadable
  bool placeable = false;
  bool nobits = false;
  std::uint64_t alignment = 0;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<SectionRef> reaches;  // sections its relocations pull in
  std::vector<LinkRelocation> relocations;
};

// A non-local definition that may enter the output symbol table.
struct LinkDefinition {
  std::string name;
  TargetKind kind = TargetKind::InSection;  // InSection, Absolute or NoSection
  std::uint32_t section = 0;
  std::uint64_t value = 0;
};

struct LinkObject {
  std::vector<LinkSection> sections;
  std::vector<LinkDefinition> definitions;  // symbol-table order
};

// True for an ordinary section index; false for SHN_UNDEF and for every reserved index, such as
// SHN_ABS or SHN_COMMON.
bool in_real_section(std::uint32_t index) { return index != SHN_UNDEF && index < SHN_LORESERVE; }

// Section and file symbols are excluded. A definition may still sit at a reserved index such as
// ABS or COMMON.
bool is_definition(const detail::ElfSymbol& s) {
  return s.section != SHN_UNDEF && s.type != STT_SECTION && s.type != STT_FILE;
}

// Only allocated PROGBITS and all NOBITS sections go into the image; thread-local sections are
// never placed, even when allocated.
bool is_placeable(const detail::ElfSection& s) {
  if ((s.flags & SHF_TLS) != 0) return false;
  return (s.type == SHT_PROGBITS && (s.flags & SHF_ALLOC) != 0) || s.type == SHT_NOBITS;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  // Callers pass an alignment of at least 1. Example: value 0x1003 with alignment 8 gives (0x100A
  // / 8) * 8 = 0x1008.
  return (value + alignment - 1) / alignment * alignment;
}

// Formats the symbol map in the map's name order for the debug log.
std::string symbols_debug(const std::map<std::string, std::uint32_t>& symbols) {
  std::string out = "{";
  for (const auto& [name, address] : symbols) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", debug_quoted(name), address);
  }
  return out + "}";
}

}  // namespace

// Everything the link needs from the inputs, built once by LinkInputs::parse and then only read by
// link.
struct LinkInputs::Parsed {
  std::vector<LinkObject> objects;
  // Maps a global definition's name to its defining section; names are unique because add_globals
  // rejects duplicates.
  absl::flat_hash_map<std::string, SectionRef> globals;
  std::vector<std::size_t> first_slot;  // flat index of each object's section 0
  // The total section count over all objects. Example: objects with 5 and 3 sections give
  // first_slot {0, 5} and slots 8, the size of LinkState's flat vectors.
  std::size_t slots = 0;
};

namespace {

using Parsed = LinkInputs::Parsed;

// Captures the relocation's target as the ELF symbol table has it, so later stages never need that
// table again.
LinkRelocation convert_relocation(const detail::ElfObject& object, const detail::ElfRelocation& r) {
  LinkRelocation out;
  out.offset = r.offset;
  out.type = r.type;
  out.addend = r.addend;
  out.symbol = r.symbol;
  if (r.symbol == 0 || r.symbol >= object.symbols.size()) return out;  // Unsupported
  const detail::ElfSymbol& s = object.symbols[r.symbol];
  if (s.section == SHN_UNDEF) {
    out.kind = TargetKind::Undefined;
    out.name = s.name_readable ? s.name : "?";
  } else if (s.section == SHN_ABS) {
    out.kind = TargetKind::Absolute;
    out.value = s.value;
  } else if (in_real_section(s.section)) {
    out.kind = TargetKind::InSection;
    out.section = s.section;
    out.value = s.value;
  } else {
    // target_address later rejects this kind with "relocation symbol has no section".
    out.kind = TargetKind::NoSection;
  }
  return out;
}

// Every symbol defined in a real section must name a section the object has:
// the later stages index their per-section tables with it.
Result<void, ElfError> check_symbol_sections(const detail::ElfObject& object, std::uint32_t index) {
  // This runs before conversion because convert_object, resolve_reaches and LinkState::slot all
  // use symbol sections as indices; the first bad symbol ends the parse.
  for (std::size_t i = 1; i < object.symbols.size(); ++i) {
    const auto& s = object.symbols[i];
    if (!in_real_section(s.section) || s.section < object.sections.size()) continue;
    // Unnamed or unreadable symbols are reported by their index, for example "#7".
    const std::string name = s.name_readable && !s.name.empty() ? s.name : fmt::format("#{}", i);
    return unexpected(ElfError::link(fmt::format("symbol {} of object {} refers to missing section {} ({} sections)",
                                                 name, index, s.section, object.sections.size())));
  }
  return {};
}

Result<void, ElfError> add_globals(Parsed& parsed, const detail::ElfObject& object, std::uint32_t index) {
  for (std::size_t i = 1; i < object.symbols.size(); ++i) {
    const auto& s = object.symbols[i];
    // Only non-local definitions in real sections with readable names become globals. Absolute and
    // COMMON definitions are left out, so they can be neither roots nor reach targets by name.
    if (!is_definition(s) || s.binding == STB_LOCAL || !in_real_section(s.section) || !s.name_readable) continue;
    // try_emplace keeps the first definition; a second one with the same name, in the same object
    // or another, fails the whole parse.
    if (!parsed.globals.try_emplace(s.name, SectionRef{index, s.section}).second) {
      return unexpected(ElfError::link(fmt::format("duplicate symbol {}", s.name)));
    }
  }
  return {};
}

// The sections each section's relocations reach: its own object's section
// for a section or locally defined symbol, the global definition by name for
// any other symbol.
void resolve_reaches(Parsed& parsed, const std::vector<detail::ElfObject>& elf) {
  // This runs after every object's globals are known, because a relocation may reach a section in
  // a later object.
  for (std::uint32_t o = 0; o < parsed.objects.size(); ++o) {
    for (std::size_t i = 0; i < parsed.objects[o].sections.size(); ++i) {
      LinkSection& section = parsed.objects[o].sections[i];
      // elf[o].relocations holds one list per section of object o, matching the layout of
      // parsed.objects[o].sections.
      for (const auto& r : elf[o].relocations[i]) {
        if (r.symbol == 0 || r.symbol >= elf[o].symbols.size()) continue;
        const auto& s = elf[o].symbols[r.symbol];
        std::optional<SectionRef> target;
        // Section symbols and definitions in a real section reach that section of their own
        // object. Any other symbol is looked up by name in globals, and a name not found there
        // reaches nothing.
        if (in_real_section(s.section) && (s.type == STT_SECTION || is_definition(s))) {
          target = SectionRef{o, s.section};
        } else if (s.name_readable) {
          if (auto it = parsed.globals.find(s.name); it != parsed.globals.end()) target = it->second;
        }
        // A linear search of the list skips duplicate targets.
        if (target && std::find(section.reaches.begin(), section.reaches.end(), *target) == section.reaches.end()) {
          section.reaches.push_back(*target);
        }
      }
    }
  }
}

// Takes the ELF object by non-const reference because the bytes of placeable sections are moved
// out; non-placeable sections keep no bytes.
LinkObject convert_object(detail::ElfObject& object) {
  LinkObject out;
  out.sections.resize(object.sections.size());
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    auto& s = object.sections[i];
    LinkSection& section = out.sections[i];
    section.name = s.name_readable ? s.name : "?";
    // Section 0 is never placed, whatever its header says.
    section.placeable = i != 0 && is_placeable(s);
    section.nobits = s.type == SHT_NOBITS;
    section.alignment = s.alignment;
    section.size = s.size;
    if (section.placeable) section.bytes = std::move(s.bytes);
    section.relocations.reserve(object.relocations[i].size());
    for (const auto& r : object.relocations[i]) section.relocations.push_back(convert_relocation(object, r));
  }
  // Unlike add_globals, this keeps ABS and other reserved-index definitions, so output_symbols can
  // consider them.
  for (std::size_t i = 1; i < object.symbols.size(); ++i) {
    const auto& s = object.symbols[i];
    if (!is_definition(s) || s.binding == STB_LOCAL || !s.name_readable) continue;
    LinkDefinition d{s.name, TargetKind::NoSection, s.section, s.value};
    if (s.section == SHN_ABS) {
      d.kind = TargetKind::Absolute;
    } else if (in_real_section(s.section)) {
      d.kind = TargetKind::InSection;
    }
    out.definitions.push_back(std::move(d));
  }
  return out;
}

// Per-link state: which sections are reachable and where each was placed.
class LinkState {
 public:
  // Both flat vectors have one entry per slot and start as unmarked and unplaced. parsed must
  // outlive this state.
  explicit LinkState(const Parsed& parsed)
      : parsed_(parsed), reachable_(parsed.slots, false), placed_index_(parsed.slots, kNotPlaced) {}

  // Assumes ref.section is below that object's section count.
  std::size_t slot(SectionRef ref) const { return parsed_.first_slot[ref.object] + ref.section; }

  // Marks everything reachable from the roots (a last-in, first-out worklist).
  std::size_t mark_reachable(std::vector<SectionRef> worklist) {
    std::size_t count = 0;
    while (!worklist.empty()) {
      const SectionRef ref = worklist.back();
      worklist.pop_back();
      // Sections already marked are skipped, so cycles in reaches end and count is the number of
      // distinct sections marked.
      if (reachable_[slot(ref)]) continue;
      reachable_[slot(ref)] = true;
      ++count;
      const auto& reaches = parsed_.objects[ref.object].sections[ref.section].reaches;
      worklist.insert(worklist.end(), reaches.begin(), reaches.end());
    }
    return count;
  }

  bool reachable(SectionRef ref) const { return reachable_[slot(ref)]; }

  // Called in placement order; placed_index_ maps the section's slot to its position in placed_.
  void record(const PlacedSection& placed) {
    placed_index_[slot({static_cast<std::uint32_t>(placed.object), static_cast<std::uint32_t>(placed.section)})] =
        placed_.size();
    placed_.push_back(placed);
  }
  const std::vector<PlacedSection>& placed() const { return placed_; }

  // The placed record of a section, or "symbol refers to discarded section".
  Result<const PlacedSection*, ElfError> placement(std::uint32_t object, std::uint32_t section) const {
    // A section index past the object's table counts as unplaced instead of being used to index
    // out of range.
    const std::size_t index = section < parsed_.objects[object].sections.size()
                                  ? placed_index_[slot({object, section})]
                                  : kNotPlaced;
    if (index == kNotPlaced) return unexpected(ElfError::link("symbol refers to discarded section"));
    return &placed_[index];
  }

 private:
  static constexpr std::size_t kNotPlaced = std::numeric_limits<std::size_t>::max();
  const Parsed& parsed_;
  std::vector<bool> reachable_;
  std::vector<std::size_t> placed_index_;
  std::vector<PlacedSection> placed_;
};

// Returns the entry symbol first, then each retained name. Each must be a global definition, and
// its defining section becomes a root. A name missing from globals, for example an absolute
// definition, fails here.
Result<std::vector<SectionRef>, ElfError> roots(const Parsed& parsed, const LinkOptions& options) {
  std::vector<SectionRef> out;
  out.reserve(options.retained.size() + 1);
  auto add = [&](const std::string& name) -> Result<void, ElfError> {
    auto it = parsed.globals.find(name);
    if (it == parsed.globals.end()) return unexpected(ElfError::link(fmt::format("missing retained symbol {}", name)));
    out.push_back(it->second);
    return {};
  };
  IPU_TRY_VOID(add(options.entry));
  for (const auto& name : options.retained) IPU_TRY_VOID(add(name));
  return out;
}

Result<std::vector<ExecutableRegion>, ElfError> sorted_regions(const LinkOptions& options) {
  std::vector<ExecutableRegion> regions = options.regions;
  // With no regions given, one region from options.base up to 0xFFFFFFFF is used.
  if (regions.empty()) regions.push_back({options.base, 0xFFFFFFFFu});
  // Sorting by start and then by end lets place_sections walk the regions in address order; each
  // region must have a start below its end.
  std::sort(regions.begin(), regions.end(),
            [](const auto& a, const auto& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  for (const auto& r : regions) {
    if (r.start >= r.end) return unexpected(ElfError::link("invalid executable region"));
  }
  return regions;
}

// Places every reachable placeable section in the regions, lowest first;
// returns the image length. A section that does not fit the rest of its
// region moves on to the first later region that holds it, and the image
// continues there without the gap between regions.
Result<std::uint64_t, ElfError> place_sections(const Parsed& parsed, const std::vector<ExecutableRegion>& regions,
                                               LinkState& state) {
  // region and cursor only move forward, so sections land at ascending addresses in object order,
  // then section order.
  std::size_t region = 0;
  std::uint64_t cursor = regions[0].start;
  std::uint64_t image_length = 0;
  for (std::uint32_t o = 0; o < parsed.objects.size(); ++o) {
    const auto& sections = parsed.objects[o].sections;
    for (std::uint32_t i = 0; i < sections.size(); ++i) {
      const LinkSection& s = sections[i];
      // Empty sections get no placement, so symbols in them are dropped from the output, and
      // relocations against them fail as discarded.
      if (!s.placeable || s.size == 0 || !state.reachable({o, i})) continue;
      const std::uint64_t alignment = s.alignment == 0 ? 1 : s.alignment;
      if ((alignment & (alignment - 1)) != 0) return unexpected(ElfError::link("non-power-of-two section alignment"));
      // Checked before fits, so that address + s.size stays far below the 64-bit limit.
      if (s.size >= kAddressLimit) return unexpected(ElfError::link("section size exceeds address space"));

      auto fits = [&](std::size_t r, std::uint64_t address) {
        return address + s.size <= regions[r].end && address + s.size <= kAddressLimit;
      };
      // Example: region start 0x1000, cursor 0x1006 and alignment 4 give 0x1008.
      std::uint64_t address = align_up(std::max<std::uint64_t>(regions[region].start, cursor), alignment);
      if (address >= kAddressLimit) return unexpected(ElfError::link("aligned address overflow"));
      std::size_t chosen = region;
      // Only regions after the current one are searched; earlier regions are never revisited, even
      // if they have room.
      if (!fits(region, address)) {
        chosen = regions.size();
        for (std::size_t r = region + 1; r < regions.size(); ++r) {
          address = align_up(regions[r].start, alignment);
          if (address >= kAddressLimit) return unexpected(ElfError::link("aligned address overflow"));
          if (fits(r, address)) {
            chosen = r;
            break;
          }
        }
        if (chosen == regions.size()) {
          return unexpected(ElfError::link(fmt::format("retained section {} cannot fit executable regions", s.name)));
        }
      } else {
        // Alignment padding inside a region becomes image bytes. Example: a cursor of 0x1006 with
        // placement at 0x1008 adds 2.
        image_length += address - cursor;
      }
      // Recorded at the current image offset, before image_length grows by the section's size.
      state.record({o, i, image_length, s.size, static_cast<std::uint32_t>(address)});
      if (image_length > std::numeric_limits<std::uint64_t>::max() - s.size) {
        return unexpected(ElfError::link("image size overflow"));
      }
      image_length += s.size;
      region = chosen;
      // The next section starts at or after this section's end, in the region that was chosen.
      cursor = address + s.size;
    }
  }
  return image_length;
}

Result<std::vector<std::uint8_t>, ElfError> copy_sections(const Parsed& parsed, const LinkState& state,
                                                          std::uint64_t image_length) {
  // The image is zero-filled, so padding and NOBITS sections stay zero.
  std::vector<std::uint8_t> image(image_length, 0);
  for (const PlacedSection& p : state.placed()) {
    const LinkSection& s = parsed.objects[p.object].sections[p.section];
    if (s.nobits) continue;
    // A placed PROGBITS section must carry exactly size bytes, because the image was laid out from
    // size.
    if (s.bytes.size() != s.size) return unexpected(ElfError::link("section data size mismatch"));
    std::copy(s.bytes.begin(), s.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(p.image_offset));
  }
  return image;
}

Result<std::map<std::string, std::uint32_t>, ElfError> output_symbols(const Parsed& parsed, const LinkState& state,
                                                                      const LinkOptions& options) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::uint32_t o = 0; o < parsed.objects.size(); ++o) {
    // Definitions whose section was never placed are skipped silently.
    for (const LinkDefinition& d : parsed.objects[o].definitions) {
      std::uint64_t address = 0;
      if (d.kind == TargetKind::Absolute) {
        if (d.value >= kAddressLimit) return unexpected(ElfError::link("absolute symbol value overflow"));
        address = d.value;
      } else if (d.kind == TargetKind::InSection) {
        auto placed = state.placement(o, d.section);
        if (!placed) continue;  // in a section that was not placed
        address = (*placed)->address + d.value;
        if (address >= kAddressLimit) return unexpected(ElfError::link("symbol address overflow"));
      } else {
        continue;
      }
      // Two non-local definitions with one name fail here, including absolute ones, which
      // add_globals does not record.
      if (!symbols.emplace(d.name, static_cast<std::uint32_t>(address)).second) {
        return unexpected(ElfError::link(fmt::format("duplicate symbol {}", d.name)));
      }
    }
  }
  // Predefined addresses override any linked definition of the same name.
  for (const auto& [name, address] : options.predefined) symbols[name] = address;
  return symbols;
}

// S for one relocation.
Result<std::uint64_t, ElfError> target_address(const LinkRelocation& r, std::uint32_t object, const LinkState& state,
                                               const std::map<std::string, std::uint32_t>& symbols) {
  // Undefined targets resolve by name through the output symbols, including predefined ones.
  // InSection targets fail if their section was not placed because it was unreachable, empty or
  // not placeable.
  switch (r.kind) {
    case TargetKind::Undefined: {
      auto it = symbols.find(r.name);
      if (it == symbols.end()) return unexpected(ElfError::link(fmt::format("undefined symbol {}", r.name)));
      return std::uint64_t{it->second};
    }
    case TargetKind::Absolute: return r.value;
    case TargetKind::InSection: {
      const PlacedSection* placed = IPU_TRY(state.placement(object, r.section));
      return placed->address + r.value;
    }
    case TargetKind::NoSection: return unexpected(ElfError::link("relocation symbol has no section"));
    case TargetKind::Unsupported: break;
  }
  return unexpected(ElfError::link(fmt::format("unsupported relocation target {}", r.symbol)));
}

// Patches the relocations of each placed section in placement order; sections that were not placed
// keep their relocations unapplied.
Result<void, ElfError> apply_relocations(const Parsed& parsed, const LinkState& state,
                                         const std::map<std::string, std::uint32_t>& symbols, std::uint32_t base,
                                         std::vector<std::uint8_t>& image) {
  for (const PlacedSection& p : state.placed()) {
    const LinkSection& section = parsed.objects[p.object].sections[p.section];
    for (const LinkRelocation& r : section.relocations) {
      const std::uint64_t s = IPU_TRY(target_address(r, static_cast<std::uint32_t>(p.object), state, symbols));
      // S must fit in int64 so that S + addend can be formed as a checked signed sum; a negative
      // result is rejected.
      if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return unexpected(ElfError::link("relocation value overflow"));
      }
      std::int64_t value = 0;
      if (__builtin_add_overflow(static_cast<std::int64_t>(s), r.addend, &value)) {
        return unexpected(ElfError::link("relocation value overflow"));
      }
      if (value < 0) return unexpected(ElfError::link("negative relocation value"));
      // A relocation writes inside its own section only: never into the
      // next section's bytes, never into zero-filled data.
      const std::uint64_t width = relocation_width(r.type);
      // A width of 0 skips the bounds check. Offset is checked against size first, so width > size
      // - offset cannot wrap as offset + width could.
      if (width != 0 && (section.nobits || r.offset > section.size || width > section.size - r.offset)) {
        return unexpected(ElfError::link("relocation outside section"));
      }
      std::uint64_t offset = 0;
      if (__builtin_add_overflow(p.image_offset, r.offset, &offset)) {
        return unexpected(ElfError::link("relocation offset overflow"));
      }
      // The value passed is S + A; base, the lowest region start, goes to apply_relocation with
      // it.
      IPU_TRY_VOID(apply_relocation(image, offset, r.type, static_cast<std::uint64_t>(value), base));
    }
  }
  return {};
}

// placed is in address order. Sections adjacent both in the image and in address space merge into
// one span; padding or a jump to a later region starts a new span.
std::vector<ImageSpan> merge_spans(const std::vector<PlacedSection>& placed) {
  std::vector<ImageSpan> spans;
  for (const PlacedSection& p : placed) {
    if (!spans.empty()) {
      ImageSpan& last = spans.back();
      if (last.image_offset + last.length == p.image_offset && last.address + last.length == p.address) {
        last.length += p.size;
        continue;
      }
    }
    spans.push_back({p.image_offset, p.size, p.address});
  }
  return spans;
}

}  // namespace

// Reads every object, then checks symbol sections and registers globals object by object, then
// converts and flattens. Reaches are resolved last, since that needs the full globals table and
// the unconverted ELF relocations.
Result<LinkInputs, ElfError> LinkInputs::parse(std::span<const std::vector<std::uint8_t>> objects) {
  auto parsed = std::make_shared<Parsed>();
  std::vector<detail::ElfObject> elf;
  elf.reserve(objects.size());
  // Any object the reader rejects fails the whole parse with the reader's error.
  for (const auto& bytes : objects) elf.push_back(IPU_TRY(detail::read_elf_object(bytes)));
  for (std::uint32_t o = 0; o < elf.size(); ++o) {
    IPU_TRY_VOID(check_symbol_sections(elf[o], o));
    IPU_TRY_VOID(add_globals(*parsed, elf[o], o));
  }
  parsed->objects.reserve(elf.size());
  for (auto& object : elf) {
    parsed->first_slot.push_back(parsed->slots);
    parsed->slots += object.sections.size();
    parsed->objects.push_back(convert_object(object));
  }
  resolve_reaches(*parsed, elf);
  // The parse result sits behind a shared_ptr, so link reads it without parsing again.
  return LinkInputs(std::move(parsed));
}

// A LinkInputs with no parse state counts as zero objects.
std::size_t LinkInputs::object_count() const noexcept { return parsed_ ? parsed_->objects.size() : 0; }

// Runs its stages in a fixed order: roots and reachability, region sorting, placement, image copy,
// output symbols, relocations, then the entry lookup and spans. Each stage after placement reads
// what LinkState recorded.
Result<LinkedImage, ElfError> link(const LinkInputs& inputs, const LinkOptions& options) {
  static const Parsed kEmpty;
  // Without parse state, the link runs on an empty input set, which fails in roots because the
  // entry symbol is not found.
  const Parsed& parsed = inputs.parsed_ ? *inputs.parsed_ : kEmpty;
  IPU_INFO(kTarget, "linking tile image", {"objects", parsed.objects.size()}, {"base", hex(options.base)},
           {"entry", options.entry});

  LinkState state(parsed);
  const std::size_t reachable = state.mark_reachable(IPU_TRY(roots(parsed, options)));
  IPU_DEBUG(kTarget, "retained reachable sections", {"sections", reachable});

  const std::vector<ExecutableRegion> regions = IPU_TRY(sorted_regions(options));
  const std::uint64_t image_length = IPU_TRY(place_sections(parsed, regions, state));

  LinkedImage linked;
  // The base is the lowest region start, which is not options.base when regions are given.
  linked.base = regions[0].start;
  linked.bytes = IPU_TRY(copy_sections(parsed, state, image_length));
  linked.symbols = IPU_TRY(output_symbols(parsed, state, options));
  IPU_DEBUG(kTarget, "resolved linked symbols", {"symbols", symbols_debug(linked.symbols)});
  IPU_TRY_VOID(apply_relocations(parsed, state, linked.symbols, linked.base, linked.bytes));

  // Looked up in the final symbols, so a predefined entry address overrides the linked one.
  auto entry = linked.symbols.find(options.entry);
  if (entry == linked.symbols.end()) {
    return unexpected(ElfError::link(fmt::format("missing entry symbol {}", options.entry)));
  }
  linked.entry = entry->second;
  linked.spans = merge_spans(state.placed());
  IPU_INFO(kTarget, "tile image linked", {"bytes", linked.bytes.size()}, {"symbols", linked.symbols.size()},
           {"entry", hex(linked.entry)});
  return linked;
}

// Parses and links in one call; the parse is not kept.
Result<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  const LinkInputs inputs = IPU_TRY(LinkInputs::parse(objects));
  return link(inputs, options);
}

}  // namespace ipu::elf
