/*
 * Tests the rendered text, debug form and cause of each ElfError kind, and the message built from
 * a path and an errno value.
 */
#include "ipu/elf/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ipu::elf {
namespace {

TEST(ElfError, RendersEachVariantWithItsFixedTextAndDebugForm) {
  struct Case {
    ElfError error;
    std::string text;
    std::string debug;
    bool has_cause;
  };
  const Case cases[] = {
      {ElfError::io("disk full"), "I/O error: disk full", R"(Io("disk full"))", true},
      {ElfError::object("invalid section header"), "object error: invalid section header",
       R"(Object("invalid section header"))", true},
      {ElfError::json("expected value"), "JSON error: expected value", R"(Json("expected value"))", true},
      {ElfError::tool("popc exited with exit status: 2"), "tool failed: popc exited with exit status: 2",
       R"(Tool("popc exited with exit status: 2"))", false},
      {ElfError::link("duplicate symbol quarn_add_f16"), "link error: duplicate symbol quarn_add_f16",
       R"(Link("duplicate symbol quarn_add_f16"))", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    // I/O, object and JSON errors carry a cause; tool and link errors do not.
    EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << c.text;
  }
}

TEST(ElfError, IoFromErrnoNamesThePathAndTheSystemText) {
  const ElfError e = ElfError::io_errno("/sdk/bin/popc", ENOENT);
  EXPECT_EQ(e.kind(), ElfError::Kind::Io);
  // The system text for the errno value follows the path, then the value's number.
  EXPECT_EQ(e.to_string(), "I/O error: /sdk/bin/popc: No such file or directory (os error 2)");
  // The cause is the message without its kind prefix.
  EXPECT_EQ(e.cause(), "/sdk/bin/popc: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ipu::elf
