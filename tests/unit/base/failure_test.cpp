#include "base/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/test_dirs.hpp"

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
  EXPECT_EQ(r.error().sentence, "Give a number of zero or more.");
  EXPECT_EQ(code_name(ErrorCode::none), "");
  EXPECT_EQ(code_name(ErrorCode::not_installed), "not_installed");
  EXPECT_EQ(code_name(ErrorCode::insecure_remote), "insecure_remote");
  // Two failures are the same only with the same code.
  EXPECT_FALSE(Failure(ErrorCode::cancelled, "x") == Failure("x"));
}

// The names cross the bridge: the page's ErrorCode list spells them so.
TEST(Failure, CodesHaveTheirPageNames) {
  struct Case {
    ErrorCode code;
    const char* name;
  } cases[] = {
      {ErrorCode::none, ""},
      {ErrorCode::not_connected, "not_connected"},
      {ErrorCode::permission_denied, "permission_denied"},
      {ErrorCode::refused, "refused"},
      {ErrorCode::timed_out, "timed_out"},
      {ErrorCode::unreachable, "unreachable"},
      {ErrorCode::not_answering, "not_answering"},
      {ErrorCode::missing, "missing"},
      {ErrorCode::unknown_command, "unknown_command"},
      {ErrorCode::session_gone, "session_gone"},
      {ErrorCode::not_a_file, "not_a_file"},
      {ErrorCode::too_large, "too_large"},
      {ErrorCode::stale, "stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_name(c.code), c.name) << c.name;
}

// Each system error the page has a sentence for gets its code; the rest
// none, so the page falls back to the text.
TEST(Failure, SystemErrorsCarryTheirCode) {
  struct Case {
    int err;
    ErrorCode code;
  } cases[] = {
      {EACCES, ErrorCode::permission_denied},
      {EPERM, ErrorCode::permission_denied},
      {ECONNREFUSED, ErrorCode::refused},
      {ETIMEDOUT, ErrorCode::timed_out},
      {ENETUNREACH, ErrorCode::unreachable},
      {EHOSTUNREACH, ErrorCode::unreachable},
      {EPIPE, ErrorCode::not_answering},
      {ECONNRESET, ErrorCode::not_answering},
      {ENOENT, ErrorCode::missing},
      {ETXTBSY, ErrorCode::busy},
      {EAGAIN, ErrorCode::none},
      {ENOSPC, ErrorCode::none},
      {0, ErrorCode::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errno_code(c.err), c.code) << std::strerror(c.err);
    Failure f = system_failure(c.err, std::strerror(c.err));
    EXPECT_EQ(f.code, c.code) << f;
    EXPECT_EQ(f.sentence, std::strerror(c.err));
  }
}

// The page's ErrorCode list (web/src/core/errors.ts) names every code the
// core sends, so the page cannot miss one it should branch on.
TEST(Failure, ThePageKnowsEveryCode) {
  std::ifstream in(std::string(ONDREL_TEST_SOURCE_DIR) + "/web/src/core/errors.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  ASSERT_NE(page.find("export type ErrorCode"), std::string::npos);
  // The codes run from 1 without a gap; past the last one code_name is empty.
  int codes = 0;
  for (int c = 1; c < 256; ++c) {
    std::string name(code_name(static_cast<ErrorCode>(c)));
    if (name.empty()) break;
    ++codes;
    EXPECT_NE(page.find("| \"" + name + "\""), std::string::npos) << name;
  }
  EXPECT_GE(codes, static_cast<int>(ErrorCode::busy));
}
