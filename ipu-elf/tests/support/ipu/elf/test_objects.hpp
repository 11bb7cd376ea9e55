// Small relocatable kernel objects for tests, built from stand-in assembly
// (the assembler the stand-in compiler uses) or from an object description.
// Shared by the linker tests of ipu-elf and the packaging tests of
// ipu-runtime.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/sdk/assembler.hpp"
#include "standin/sdk/object_writer.hpp"
#include "standin/sdk/preprocessor.hpp"

namespace ipu::elf::test {

// A relocatable object from stand-in assembly.
inline std::vector<std::uint8_t> assemble_object(const std::string& source,
                                                 standin::sdk::SourceKind kind = standin::sdk::SourceKind::Assembly) {
  auto text = standin::sdk::preprocess(source, {});
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().render("fixture"));
  auto assembled = standin::sdk::assemble(text.value(), kind);
  EXPECT_TRUE(assembled.has_value()) << (assembled ? "" : assembled.error().render("fixture"));
  return standin::sdk::write_relocatable(assembled.value().object).value();
}

inline std::vector<std::uint8_t> write_object(const standin::sdk::RelocatableObject& object) {
  auto bytes = standin::sdk::write_relocatable(object);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  return bytes.value();
}

}  // namespace ipu::elf::test
