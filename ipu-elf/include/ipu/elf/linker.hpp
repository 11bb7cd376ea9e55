// The tile-image linker: turns the compiled kernel objects (little-endian
// ELF32 for Colossus, the static runtime first) into one tile image. It keeps
// only the sections reachable from the entry and the retained symbols, places
// them in the tile's executable regions, resolves every symbol, copies the
// section bytes into one image and applies the Colossus relocations.
//
// Packaging links the same objects up to twice per tile, so the objects are
// parsed once into `LinkInputs` (sections, symbols, the global symbol map and
// each section's references) and every link reads only that.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ipu/elf/error.hpp"
#include "ipu/support/result.hpp"

namespace ipu::elf {

// [start, end) of tile memory where code may be placed.
struct ExecutableRegion {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const ExecutableRegion&) const = default;
};

struct LinkOptions {
  std::vector<ExecutableRegion> regions;  // empty: one region [base, 0xFFFFFFFF)
  std::string entry;                      // the image's entry symbol
  std::vector<std::string> retained;      // linked in with everything they reach
  std::map<std::string, std::uint32_t> predefined;  // added to (and replacing in) the symbol table
  std::uint32_t base = 0;
};

// One placed input section.
struct PlacedSection {
  std::size_t object = 0;
  std::size_t section = 0;
  std::uint64_t image_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t address = 0;
  bool operator==(const PlacedSection&) const = default;
};

// One contiguous piece of the image: adjacent placed sections that are
// contiguous both in the image and in tile memory share a span.
struct ImageSpan {
  std::uint64_t image_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t address = 0;
  bool operator==(const ImageSpan&) const = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<ImageSpan> spans;                     // placement order
  std::map<std::string, std::uint32_t> symbols;     // name -> tile address
  std::uint32_t base = 0;                           // start of the lowest region
  std::uint32_t entry = 0;                          // address of the entry symbol
  bool operator==(const LinkedImage&) const = default;
};

// The kernel objects parsed once. Copies share the parsed data (it is never
// changed), so one value can serve every link of a packaging run, from any
// thread.
class LinkInputs {
 public:
  // Parses every object in order (their order is the placement order and the
  // order of duplicate detection) and builds the global symbol map. Errors:
  // the reader's Object error, Link "duplicate symbol {}", Link "symbol {} of
  // object {} refers to missing section {} ({} sections)" for a symbol whose
  // section index lies below the reserved range but past the object's sections.
  static Result<LinkInputs, ElfError> parse(std::span<const std::vector<std::uint8_t>> objects);

  std::size_t object_count() const noexcept;

  struct Parsed;

 private:
  explicit LinkInputs(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
  friend Result<LinkedImage, ElfError> link(const LinkInputs& inputs, const LinkOptions& options);

  std::shared_ptr<const Parsed> parsed_;
};

// Links one tile image from parsed inputs.
Result<LinkedImage, ElfError> link(const LinkInputs& inputs, const LinkOptions& options);
// Parses the objects and links them (one-off links).
Result<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

// Applies one Colossus relocation of `type` with the final `value` (S + A) at
// `offset` of the image; `base` is the image base. Types 0-9 and 14-17;
// texts "unrepresentable relocation type {} value 0x{:x}", "unknown Colossus
// relocation {}", "relocation outside section" (a write past the image end).
Result<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                                        std::uint64_t value, std::uint32_t base);

// The bytes a relocation of `type` writes (0 for type 0 and unknown types).
std::uint64_t relocation_width(std::uint32_t type) noexcept;

// Little-endian word access; past the image end: "relocation outside section".
Result<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset);
Result<void, ElfError> write_u32(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t word);

}  // namespace ipu::elf
