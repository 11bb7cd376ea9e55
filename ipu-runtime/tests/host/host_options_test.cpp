/*
 * Tests how environment numbers for the host options are read from a MapEnv.
 * optional_environment_number accepts decimal or lowercase-"0x" hexadecimal, with one optional "+"
 * that may even follow the prefix. It rejects blanks, signs other than "+", an uppercase prefix,
 * values past 64 bits and non-UTF-8 bytes, and each error text quotes the variable's name and its
 * raw value. HostRunOptions::from_environment builds on it: the maximum delay gates everything,
 * and the seed is read and checked only when a maximum is set.
 */
#include <gtest/gtest.h>

#include "ipu/runtime/host/options.hpp"

namespace ipu::runtime {
namespace {

// The two variables the host run options read; each error text starts with the name of the
// variable that failed.
constexpr const char* kMax = "IPU_HOST_WRITE_JITTER_MAX_US";
constexpr const char* kSeed = "IPU_HOST_WRITE_JITTER_SEED";

TEST(HostOptions, EnvironmentNumbers) {
  struct Case {
    // An unset variable is distinct from one set to the empty string: the first reads as no
    // number, the second is a parse error.
    std::optional<std::string> value;  // unset when absent
    std::optional<std::uint64_t> number;
    // An empty text means the case must parse, possibly to no number at all.
    std::string error;
  };
  // Edge cases: "0x+a" parses as 10, so the "+" is allowed after the hex prefix, while "0X10"
  // fails. "0x" and "" both count as empty digits. The 64-bit maximum is accepted in both bases,
  // and one more fails as too large.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"0", 0, ""},
      {"1000", 1000, ""},
      {"+7", 7, ""},
      {"0x10", 16, ""},
      {"0xfF", 255, ""},
      {"0x+a", 10, ""},
      {"18446744073709551615", ~std::uint64_t{0}, ""},
      {"0xFFFFFFFFFFFFFFFF", ~std::uint64_t{0}, ""},
      {"", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "": cannot parse integer from empty string)"},
      {"0x", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "0x": cannot parse integer from empty string)"},
      {"-1", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "-1": invalid digit found in string)"},
      {"+", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "+": invalid digit found in string)"},
      {"++1", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "++1": invalid digit found in string)"},
      {"0X10", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "0X10": invalid digit found in string)"},
      {" 5", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value " 5": invalid digit found in string)"},
      {"0x1g", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "0x1g": invalid digit found in string)"},
      {"18446744073709551616", std::nullopt,
       R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "18446744073709551616": number too large to fit in target type)"},
      {"0x10000000000000000", std::nullopt,
       R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "0x10000000000000000": number too large to fit in target type)"},
      {"a\tb", std::nullopt, R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "a\tb": invalid digit found in string)"},
      {"\xff", std::nullopt, "IPU_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, so no value leaks into the next case.
    MapEnv env;
    if (c.value) env.set(kMax, *c.value);
    // An unset variable gives a success holding no number, not an error.
    const auto number = optional_environment_number(kMax, env);
    const std::string label = c.value.value_or("(unset)");
    if (c.error.empty()) {
      ASSERT_TRUE(number.has_value()) << label << ": " << number.error().to_string();
      EXPECT_EQ(*number, c.number) << label;
    } else {
      ASSERT_FALSE(number.has_value()) << label;
      EXPECT_EQ(number.error().to_string(), c.error) << label;
    }
  }
}

TEST(HostOptions, JitterFromTheEnvironment) {
  // With no maximum set, the seed is never parsed: even "nonsense" yields the default options
  // rather than an error.
  EXPECT_EQ(HostRunOptions::from_environment(MapEnv{{kSeed, "nonsense"}}).value(), HostRunOptions{});

  // A maximum of "0" still counts as set, so the seed is read here; "0x2a" gives 42.
  const HostRunOptions zero = HostRunOptions::from_environment(MapEnv{{kMax, "0"}, {kSeed, "0x2a"}}).value();
  EXPECT_EQ(zero.max_delay, driver::Microseconds(0));
  EXPECT_EQ(zero.seed, 42u);

  // Once a maximum is set, a bad seed fails the whole reading, and the text names the seed
  // variable.
  EXPECT_EQ(HostRunOptions::from_environment(MapEnv{{kMax, "0x10"}, {kSeed, "-3"}}).error().to_string(),
            R"(invalid IPU_HOST_WRITE_JITTER_SEED value "-3": invalid digit found in string)");
  EXPECT_EQ(HostRunOptions::from_environment(MapEnv{{kMax, "ten"}}).error().to_string(),
            R"(invalid IPU_HOST_WRITE_JITTER_MAX_US value "ten": invalid digit found in string)");

  // Without a seed variable each reading draws a fresh seed.
  const HostRunOptions a = HostRunOptions::from_environment(MapEnv{{kMax, "100"}}).value();
  // Two readings with the same maximum and no seed must differ in seed, which shows that each
  // reading draws its own.
  const HostRunOptions b = HostRunOptions::from_environment(MapEnv{{kMax, "100"}}).value();
  EXPECT_EQ(a.max_delay, driver::Microseconds(100));
  EXPECT_NE(a.seed, b.seed);
}

}  // namespace
}  // namespace ipu::runtime
