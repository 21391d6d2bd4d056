#include "features/support/redact.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace ondrel::redact {
namespace {

struct Case {
  std::string in, out;
};

// Each text redacted whole with a large limit, HOME set to /home/ana.
void expect_redacted(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_report_text(c.in, 10000), c.out) << c.in;
}

struct HomeBox : testing::Sandbox {
  HomeBox() { set_env("HOME", "/home/ana"); }
};

TEST(Redact, SecretValuesAndAuthorizationHeaders) {
  HomeBox box;
  expect_redacted({
      {"password=hunter2 next", "password=[redacted] next"},
      {"api_key: 'abc def'", "api_key: '[redacted]'"},
      {R"({"token": "abc\"def", "n": 1})", R"({"token": "[redacted]", "n": 1})"},
      {"secret=\"abc def", "secret=\"[redacted]"},
      {"mykey=abc", "mykey=[redacted]"},
      {"resid=5", "resid=5"},
      {"sid=abc", "sid=[redacted]"},
      {"session_id=abc123", "session_id=abc123"},
      {"pwd=abc.", "pwd=[redacted]."},
      {"pwd=...", "pwd=[redacted]"},
      {"pwd=\"\"abc", "pwd=\"\"[redacted]"},
      {"x key", "x key"},
      {"key=", "key="},
      {"token: ", "token: "},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},
      {"Authorization: Digest username=\"ana\", realm=\"x\"\nnext", "Authorization: Digest [redacted]\nnext"},
      {"use basic word here", "use basic [redacted] here"},
      {"a token word", "a token [redacted]"},
      {"bearer ...", "bearer ..."},
  });
}

TEST(Redact, PathsUrlsAndQuotedPaths) {
  HomeBox box;
  expect_redacted({
      {"open /home/ana/src/app.c:12:3", "open [path]:12:3"},
      {"/home/ana", "~"},
      {"see `src/main.c` now", "see `[path]` now"},
      {"'hello'", "'hello'"},
      {"'http://x/y'", "'http://[host]/[path]'"},
      {"it's a/b", "it's [path]"},
      {"(see https://github.com/o/r)", "(see https://github.com/[path])"},
      {"https://en.wikipedia.org/wiki/A_(b)", "https://[host]/[path]"},
      {"https://ana:pw@github.com:8443/x?y=1", "https://github.com:8443/[path]?[query]"},
      {"http://user:pass@example.com:80/a/b?q", "http://[host]/[path]?[query]"},
      {"http://localhost:8080/a", "http://localhost:8080/[path]"},
      {"https://api.github.com/x", "https://api.github.com/[path]"},
      {"https://github.com.evil.io/x", "https://[host]/[path]"},
      {"http://[::1]:8080/x", "http://[host]/[path]"},
      {"https://example.com/", "https://[host]/"},
      {"https://example.com", "https://[host]"},
      {"https://", "https://[host]"},
      {"https://example.com/src/a.c:10:2", "https://[host]/[path]:10:2"},
      {"https://example.com/a.c%3A10", "https://[host]/[path]:10"},
      {"ondrel://app/assets/index-abc.js:1:200", "ondrel://app/[path]/index-abc.js:1:200"},
      {"ondrel://app/index.html", "ondrel://app/index.html"},
      {"at FILE:///etc/passwd", "at [path]"},
      {"C:\\Users\\ana\\x.txt", "[path]"},
      {"in D:/x/y.c:4: boom", "in [path]:4: boom"},
      {"\\\\server\\share", "[path]"},
      {"//host/x", "[path]"},
      {"and/or", "[path]"},
      {"src/a.c:3:4.", "[path]:3:4."},
      // Circled letters and vowel signs are letters too, so the apostrophe
      // between them does not end the path.
      {"/a/ⓐ'ⓑ x", "[path]"},
      {"/a/का'ि x", "[path]"},
  });
}

TEST(Redact, TokensEmailsAndSecretLookingPieces) {
  HomeBox box;
  expect_redacted({
      {"1234567890 10.0.0.1:8080 v1.2.3 2025/05/01 ~", "1234567890 10.0.0.1:8080 v1.2.3 2025/05/01 ~"},
      {std::string(32, '7'), "[redacted]"},
      {std::string(31, '7'), std::string(31, '7')},
      {"~x", "[path]"},
      {"mail ana@example.com.", "mail [email]."},
      {"@ana a@-b", "@ana a@-b"},
      {"me@ⓐb.org", "[email]"},
      {"commit 0123456789abcdef0123456789abcdef01234567", "commit [redacted]"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "id [redacted]"},
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
       "[redacted]"},
      {"sk- ghp_x glpat-y", "[redacted] [redacted] [redacted]"},
  });
  EXPECT_EQ(mask_secret_token("x?token=abc&y=1"), "x?token=[redacted]");
  EXPECT_EQ(mask_secret_token("authorization:Bearer"), "authorization:Bearer");
  EXPECT_EQ(mask_secret_token("a1b2c3d4e5f6a1b2c3d4e5f6.x.a1b2c3d4e5f6a1b2c3d4e5f6"), "[redacted].x.[redacted]");
}

// A vendor prefix marks a secret only as its issuer writes it, and only the
// forms whose whole shape is known; a word that merely begins the same way
// is left alone.
TEST(Redact, VendorPrefixesCountOnlyAsWritten) {
  HomeBox box;
  const std::string letters36 = "abcdefghijklmnopqrstuvwxyzabcdefghij";
  expect_redacted({
      {"GHP_abc Glpat-x Sk-x", "GHP_abc Glpat-x Sk-x"},
      {"see hf_transfer failed", "see hf_transfer failed"},
      {"pypi-upload AKIAfoo xoxb-x gho_x glft-x", "pypi-upload AKIAfoo xoxb-x gho_x glft-x"},
      {"GHP_" + letters36, "GHP_" + letters36},
      {"XOXB-abcdefgh", "XOXB-abcdefgh"},
      {"ghp_" + letters36, "[redacted]"},
      {"xoxb-abcdefgh", "[redacted]"},
  });
}

TEST(Redact, TheCutComesLastAndHomeNeedsTwoCharacters) {
  {
    HomeBox box;
    EXPECT_EQ(redact_report_text("", 5), "");
    EXPECT_EQ(redact_report_text("abc", 0), "…");
    EXPECT_EQ(redact_report_text("abcde", 5), "abcde");
    EXPECT_EQ(redact_report_text("abcdef", 5), "abcde…");
    EXPECT_EQ(redact_report_text("éééé", 3), "ééé…");
    // The secret is found before the cut, not cut in half first.
    EXPECT_EQ(redact_report_text("password=hunter2", 12), "password=[re…");
  }
  for (const char* home : {"/", ""}) {
    testing::Sandbox box;
    box.set_env("HOME", home);
    EXPECT_EQ(redact_report_text("/home/ana", 100), "[path]") << home;
  }
}

TEST(Redact, NothingOfAKnownSecretSurvives) {
  HomeBox box;
  const std::string corpus =
      "Error at /home/ana/work/secret-project/main.ts:4:2 while fetching "
      "https://ana:hunter2@example.com/repo.git (token=ghp_abcdef) for ana.smith@example.org, "
      "commit deadbeefdeadbeefdeadbeefdeadbeefdeadbeef, Authorization: Bearer eyJabc.def";
  const std::string out = redact_report_text(corpus, 300);
  for (const char* leak : {"/home/ana", "secret-project", "hunter2", "ghp_abcdef", "ana.smith", "example.org",
                           "deadbeef", "eyJabc", "example.com"})
    EXPECT_EQ(out.find(leak), std::string::npos) << leak << " in " << out;
  EXPECT_LE(out.size(), 301u + 3);
}

}  // namespace
}  // namespace ondrel::redact
