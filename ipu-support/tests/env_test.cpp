/*
 * Tests the environment readers against a MapEnv, which stands in for the process environment, and
 * also once against the real one. Each case sets a variable, or leaves it unset, and checks either
 * the parsed value or the exact error message.
 */
#include "ipu/support/env.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ipu {
namespace {

// Unsigned parsing accepts one leading '+' and leading zeros. It rejects whitespace, '-', hex and
// overflow past 4294967295. An unset variable, or one that is not valid UTF-8, yields the default.
TEST(EnvReaders, U32Grammar) {
  struct Case {
    const char* value;  // nullptr: unset
    Result<std::uint32_t, SettingError> expected;
  };
  // Error messages carry the variable name and ": " in front of the parser's own text.
  const auto fail = [](const char* text) { return unexpected(SettingError{std::string("N: ") + text}); };
  const Case cases[] = {
      {nullptr, 7u},
      {"2", 2u},
      {"+2", 2u},
      {"0", 0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", fail("number too large to fit in target type")},
      {"99999999999999999999999", fail("number too large to fit in target type")},
      {"", fail("cannot parse number from empty string")},
      {"+", fail("cannot parse number from empty string")},
      {"2 ", fail("invalid digit found in string")},
      {" 2", fail("invalid digit found in string")},
      {"-1", fail("invalid digit found in string")},
      {"++2", fail("invalid digit found in string")},
      {"0x10", fail("invalid digit found in string")},
      {"\xff", 7u},  // not valid UTF-8: treated as unset
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set("N", c.value);
    EXPECT_EQ(env_u32("N", 7, env), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Float parsing accepts a sign, an exponent and a bare leading or trailing dot. It rejects hex
// floats and trailing spaces, and an overflowing value such as 1e999 gives infinity rather than an
// error.
TEST(EnvReaders, F32Grammar) {
  struct Case {
    const char* value;
    std::optional<float> expected;  // nullopt: parse failure
  };
  const Case cases[] = {
      {nullptr, 0.5f}, {"0.2", 0.2f},     {"+1.5", 1.5f},  {"-2", -2.0f}, {"1e-3", 1e-3f},
      {"3.", 3.0f},    {".25", 0.25f},    {"1E2", 100.0f}, {"", std::nullopt},
      {"1.0 ", std::nullopt},             {"abc", std::nullopt},          {"--1", std::nullopt},
      {"0x1p3", std::nullopt},            {"1e999", INFINITY},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set("F", c.value);
    auto r = env_f32("F", 0.5f, env);
    if (c.expected) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.expected) << c.value;
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
  MapEnv nan_env{{"F", "NaN"}};
  EXPECT_TRUE(std::isnan(*env_f32("F", 0.0f, nan_env)));
}

// required_env reports a value that is not valid UTF-8 with the same message as a missing one, but
// it accepts an empty value. env_switch counts mere presence as on.
TEST(EnvReaders, RequiredPathAndSwitch) {
  MapEnv env{{"SDK", "/opt/sdk"}, {"EMPTY", ""}, {"BAD", "/opt/\xff"}};
  EXPECT_EQ(*required_env("SDK", env), "/opt/sdk");
  EXPECT_EQ(required_env("MISSING", env).error().message, "MISSING must be set");
  EXPECT_EQ(required_env("BAD", env).error().message, "BAD must be set");
  EXPECT_EQ(*required_env("EMPTY", env), "");

  EXPECT_TRUE(env_switch("EMPTY", env));  // present with an empty value: on
  EXPECT_FALSE(env_switch("MISSING", env));
  // Paths keep raw bytes, while env_text refuses the same non-UTF-8 value.
  EXPECT_EQ(env_path("BAD", env)->native(), "/opt/\xff");  // paths take any bytes
  EXPECT_FALSE(env_path("MISSING", env));
  EXPECT_FALSE(env_text("BAD", env));
}

// Without a MapEnv argument the readers consult the real process environment, so setting and
// unsetting the variable changes the result.
TEST(EnvReaders, ProcessEnvironment) {
  ::setenv("VANTOR_TEST_PROCESS_ENV", "+42", 1);
  EXPECT_EQ(*env_u32("VANTOR_TEST_PROCESS_ENV", 0), 42u);
  ::unsetenv("VANTOR_TEST_PROCESS_ENV");
  EXPECT_EQ(*env_u32("VANTOR_TEST_PROCESS_ENV", 3), 3u);
}

}  // namespace
}  // namespace ipu
