// libFuzzer target for the kernel-object reader and the tile-image linker.
// Kernel objects come from an SDK compiler and from a cache on disk, so a
// malformed one must end in an error, never in a crash or a read past a
// table. Each input is inspected, then linked alone and behind a valid
// runtime-like object, into a small fixed pair of executable regions. A
// successful link must keep its promises (every span inside a region and
// inside the image, spans in placement order without overlap); a failure
// must be an Object or Link error with a text of its own. The input buffer
// is exactly `size` bytes, so AddressSanitizer stops any read past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipu/elf/inspect.hpp"
#include "ipu/elf/linker.hpp"
#include "standin/sdk/assembler.hpp"
#include "standin/sdk/object_writer.hpp"
#include "standin/sdk/preprocessor.hpp"

namespace {

using ipu::elf::ElfError;

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "broken reader or linker promise: %s %s\n", what, detail.c_str());
  std::abort();
}

// The object linked in front of the input: an entry that calls "kernel",
// which the input may define, and loads the address of a word of its own.
const char* const kRuntimeSource = R"(
    .section .text.fuzz_entry
    .globl fuzz_entry
fuzz_entry:
    setzi $m1, .Ltable
    call $m10, kernel
    br $m1
    .section .data.fuzz_table
.Ltable:
    .word 7, fuzz_entry
)";

std::vector<std::uint8_t> runtime_object() {
  auto text = standin::sdk::preprocess(kRuntimeSource, {});
  if (!text) broken("runtime fixture does not preprocess");
  auto assembled = standin::sdk::assemble(*text, standin::sdk::SourceKind::Assembly);
  if (!assembled) broken("runtime fixture does not assemble");
  auto bytes = standin::sdk::write_relocatable(assembled->object);
  if (!bytes) broken("runtime fixture does not write", bytes.error());
  return std::move(*bytes);
}

const std::vector<ipu::elf::ExecutableRegion> kRegions = {{0x60000, 0x61000}, {0x4C018, 0x4D000}};

void check_error(const ElfError& error) {
  if (error.kind() != ElfError::Kind::Object && error.kind() != ElfError::Kind::Link) {
    broken("error of a kind the reader and linker never make", error.to_string());
  }
  // The reader's text of a failure must be the failing call's, never the
  // "no error" of a cleared error state.
  if (error.detail().empty() || (error.kind() == ElfError::Kind::Object && error.detail() == "no error")) {
    broken("error without a text of its own", error.to_string());
  }
}

void check_image(const ipu::elf::LinkedImage& image) {
  std::uint64_t image_end = 0;
  std::uint64_t address_end = 0;
  for (const auto& span : image.spans) {
    if (span.image_offset < image_end) broken("spans out of image order");
    if (span.image_offset + span.length > image.bytes.size()) broken("span past the image");
    bool inside = false;
    for (const auto& region : kRegions) {
      inside = inside || (span.address >= region.start && span.address + span.length <= region.end);
    }
    if (!inside) broken("span outside the executable regions");
    if (span.address < address_end) broken("spans out of address order");
    image_end = span.image_offset + span.length;
    address_end = span.address + span.length;
  }
  if (image.base != 0x4C018) broken("image base is not the lowest region's start");
}

// Links with `entry` and the retained names; a retained name that is not a
// global of the objects is dropped and the link tried again, so that the
// inspection's local names do not stop it before placement.
void link_and_check(const ipu::elf::LinkInputs& inputs, const std::string& entry,
                    std::vector<std::string> retained) {
  for (;;) {
    ipu::elf::LinkOptions options;
    options.regions = kRegions;
    options.entry = entry;
    options.retained = retained;
    options.predefined = {{"quarn_predefined", 0x4C010}};
    const auto linked = ipu::elf::link(inputs, options);
    if (linked) {
      check_image(*linked);
      return;
    }
    check_error(linked.error());
    const std::string prefix = "missing retained symbol ";
    const std::string& detail = linked.error().detail();
    if (!detail.starts_with(prefix) || detail == prefix + entry) return;
    std::erase(retained, detail.substr(prefix.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> runtime = runtime_object();
  const std::vector<std::uint8_t> input(data, data + size);

  std::vector<std::string> defined;
  if (const auto summary = ipu::elf::inspect_object(input)) {
    defined = summary->defined_symbols;
  } else {
    check_error(summary.error());
  }

  const std::vector<std::vector<std::uint8_t>> alone = {input};
  if (const auto inputs = ipu::elf::LinkInputs::parse(alone)) {
    if (!defined.empty()) link_and_check(*inputs, defined.front(), {defined.begin() + 1, defined.end()});
  } else {
    check_error(inputs.error());
  }

  const std::vector<std::vector<std::uint8_t>> beside = {runtime, input};
  if (const auto inputs = ipu::elf::LinkInputs::parse(beside)) {
    link_and_check(*inputs, "fuzz_entry", defined);
  } else {
    check_error(inputs.error());
  }
  return 0;
}
