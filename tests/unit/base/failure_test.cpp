#include "base/failure.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

using namespace ondrel;

namespace {

std::expected<int, std::string> number(int n) {
  if (n < 0) return std::unexpected("Give a number of zero or more.");
  return n;
}

std::expected<void, Failure> check(int n) {
  if (n > 9) return std::unexpected(Failure(ErrorCode::invalid_argument, "Give one digit."));
  return {};
}

std::expected<std::unique_ptr<int>, Failure> boxed(int n) {
  TRY(check(n));
  return std::make_unique<int>(TRY(number(n)));
}

// A string error and a coded one pass through the same function; the first
// failing step ends it.
std::expected<int, Failure> twice(int n, int& steps) {
  int v = TRY(number(n));
  ++steps;
  TRY(check(v));
  ++steps;
  std::unique_ptr<int> box = TRY(boxed(v));  // move-only values come out whole
  ++steps;
  return *box * 2;
}

std::expected<void, std::string> plain(bool fail) {
  if (fail) return std::unexpected("Nothing was changed.");
  return {};
}

std::expected<void, std::string> plain_twice(bool fail) {
  TRY(plain(false));
  TRY(plain(fail));
  return {};
}

}  // namespace

TEST(Failure, TryPassesValuesAndReturnsTheFirstError) {
  struct Case {
    int n;
    int steps;
    ErrorCode code;
    std::string sentence;
  } cases[] = {
      {4, 3, ErrorCode::none, ""},
      {-1, 0, ErrorCode::none, "Give a number of zero or more."},
      {12, 1, ErrorCode::invalid_argument, "Give one digit."},
  };
  for (const auto& c : cases) {
    int steps = 0;
    auto r = twice(c.n, steps);
    EXPECT_EQ(steps, c.steps) << c.n;
    if (c.sentence.empty()) {
      ASSERT_TRUE(r) << c.n;
      EXPECT_EQ(*r, 8);
    } else {
      ASSERT_FALSE(r) << c.n;
      EXPECT_EQ(r.error().code, c.code) << c.n;
      EXPECT_EQ(r.error().sentence, c.sentence) << c.n;
    }
  }
  EXPECT_TRUE(plain_twice(false));
  EXPECT_EQ(plain_twice(true).error(), "Nothing was changed.");
}

TEST(Failure, PlainSentencesConvertWithoutACode) {
  std::expected<int, Failure> r = number(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::none);
  EXPECT_EQ(r.error(), "Give a number of zero or more.");
  EXPECT_EQ(code_name(ErrorCode::none), "");
  EXPECT_EQ(code_name(ErrorCode::not_installed), "not_installed");
  EXPECT_EQ(code_name(ErrorCode::insecure_remote), "insecure_remote");
  // Two failures are the same only with the same code.
  EXPECT_FALSE(Failure(ErrorCode::cancelled, "x") == Failure("x"));
}
