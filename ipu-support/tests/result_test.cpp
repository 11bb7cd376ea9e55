/*
 * Tests Result, its IPU_TRY early-return macro and its monadic helpers, along with DynError and
 * checked_cast. Small helpers chain halvings, so an odd value at any step shows where the error
 * arose. A TestError can then be converted into a type-erased DynError and recovered from it.
 */
#include "ipu/support/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipu/support/dyn_error.hpp"
#include "ipu/support/narrow.hpp"

namespace ipu {
namespace {

// to_string and debug supply the texts a DynError built from this type reports.
struct TestError {
  int code;
  std::string to_string() const { return "test failure " + std::to_string(code); }
  std::string debug() const { return "Test(" + std::to_string(code) + ")"; }
};

// Odd input fails carrying the value itself as the code.
Result<int, TestError> half_of(int v) {
  if (v % 2 != 0) return unexpected(TestError{v});
  return v / 2;
}

// IPU_TRY returns the error at once. For 6: half_of(6) gives 3, then half_of(3) fails with code 3.
Result<int, TestError> quarter_of(int v) {
  const int h = IPU_TRY(half_of(v));
  return IPU_TRY(half_of(h));
}

// For 12 the steps are 12, 6, 3, and 3 is boxed. For 5 the first halving fails, and the TestError
// is wrapped into a DynError.
Result<std::unique_ptr<int>, DynError> boxed(int v) {
  const int q = IPU_TRY(quarter_of(v));  // TestError converts into DynError
  return std::make_unique<int>(q);
}

TEST(Result, ValueErrorAndPropagation) {
  EXPECT_EQ(*quarter_of(8), 2);
  ASSERT_FALSE(quarter_of(6));
  EXPECT_EQ(quarter_of(6).error().code, 3);  // the inner failure travels out
  EXPECT_EQ(half_of(3).value_or(-1), -1);

  auto moved = boxed(12);
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 3);  // move-only values pass through IPU_TRY

  auto failed = boxed(5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "test failure 5");
  EXPECT_EQ(failed.error().debug(), "Test(5)");
  // get<T> recovers the concrete error, and asking for any other type gives nullptr.
  ASSERT_NE(failed.error().get<TestError>(), nullptr);
  EXPECT_EQ(failed.error().get<TestError>()->code, 5);
  EXPECT_EQ(failed.error().get<ConversionError>(), nullptr);
}

TEST(Result, MonadicHelpers) {
  // Goes 20, then 10, then 5, and the transform turns 5 into "5".
  auto r = half_of(20).and_then(half_of).transform([](int v) { return std::to_string(v); });
  EXPECT_EQ(*r, "5");
  // half_of(7) fails with code 7, and the mapped error is 7 times 10, which is 70.
  auto e = half_of(7).transform_error([](const TestError& t) { return t.code * 10; });
  EXPECT_EQ(e.error(), 70);
  auto recovered = half_of(7).or_else([](TestError) -> Result<int, TestError> { return 0; });
  EXPECT_EQ(*recovered, 0);

  // A default-built Result<void> counts as success.
  Result<void, TestError> ok;
  EXPECT_TRUE(ok);
  Result<void, TestError> bad = unexpected(TestError{1});
  EXPECT_EQ(bad.error().code, 1);
}

TEST(Result, SameValueAndErrorType) {
  Result<std::string, std::string> v = std::string("value");
  // With identical value and error types, only unexpected marks the error side.
  Result<std::string, std::string> e = unexpected(std::string("error"));
  EXPECT_TRUE(v.has_value());
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "error");
}

TEST(DynError, FormattedMessage) {
  // Builds a message-only error; its debug text is the message in quotes.
  auto e = DynError::format("tile {} has {} bytes", 7, 12);
  EXPECT_TRUE(e.is_message());
  EXPECT_EQ(e.to_string(), "tile 7 has 12 bytes");
  EXPECT_EQ(e.debug(), "\"tile 7 has 12 bytes\"");
  EXPECT_EQ(fmt::format("{}", e), "tile 7 has 12 bytes");
}

TEST(CheckedCast, BoundsAndText) {
  // uint16 tops out at 65535, so 65536 fails; -1 cannot become unsigned, and int8 spans -128 to
  // 127.
  EXPECT_EQ(*checked_cast<std::uint16_t>(65535u), 65535);
  EXPECT_FALSE(checked_cast<std::uint16_t>(65536u));
  EXPECT_FALSE(checked_cast<std::uint32_t>(-1));
  EXPECT_FALSE(checked_cast<std::int8_t>(128));
  EXPECT_EQ(*checked_cast<std::int8_t>(-128), -128);
  EXPECT_EQ(*checked_cast<std::uint32_t>(std::uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  EXPECT_EQ(checked_cast<std::uint8_t>(300).error().to_string(), "out of range integral type conversion attempted");
  // A checked_cast error converts into DynError and keeps its message.
  DynError boxed_error = checked_cast<std::uint8_t>(300).error();
  EXPECT_EQ(boxed_error.to_string(), "out of range integral type conversion attempted");
}

}  // namespace
}  // namespace ipu
