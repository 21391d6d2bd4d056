// Masking credentials in outside text: each detector's forms and the texts
// it must leave alone.
#include <gtest/gtest.h>

#include "features/pipelines/pipeline_jobs.hpp"

namespace ondrel::pipelines {
namespace {

TEST(Redaction, MasksWhatItFindsAndLeavesTheRest) {
  const std::string gh36 = "ghp_" + std::string(36, 'a');
  const std::string fine = "github_pat_" + std::string(82, 'b');
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      // credentials in addresses, also escaped or encoded
      {"clone https://bob:pw@host/x failed", "clone https://[redacted]@host/x failed"},
      {R"({"u":"https:\/\/bob:pw@host\/x"})", R"({"u":"https:\/\/[redacted]@host\/x"})"},
      {"u=https%3A%2F%2Fbob%3Apw%40host%2Fx", "u=https%3A%2F%2F[redacted]%40host%2Fx"},
      {"u=https%253A%252F%252Fbob%253Apw%2540host", "u=https%253A%252F%252F[redacted]%2540host"},
      {"see https://host/a@b", "see https://host/a@b"},
      // headers
      {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization: [redacted]' x"},
      {"Authorization: Basic QWxhZGRpbjpvcGVu\nnext line", "Authorization: [redacted]"},
      {R"({"authorization":"tok123","x":1})", R"({"authorization":"[redacted]","x":1})"},
      {"authorization: failed to read the header", "authorization: failed to read the header"},
      {"authorization: failed to read the token", "authorization: [redacted]"},
      {"if authorization == x", "if authorization == x"},
      {"authorization:%3Dabcdef", "authorization:%3Dabcdef"},
      {"authorization: failed%20to%20read%20the%20header", "authorization: failed%20to%20read%20the%20header"},
      {"preauthorization: abc", "preauthorization: abc"},
      {"x-authorization: abc", "x-authorization: abc"},
      {"PRIVATE-TOKEN: glbad", "PRIVATE-TOKEN: [redacted]"},
      // schemes inline
      {"use bearer 1234567 now", "use bearer 1234567 now"},
      {"use bearer 12345678 now", "use bearer [redacted] now"},
      {"xbearer 12345678", "xbearer 12345678"},
      // vendor tokens
      {"key AKIAIOSFODNN7EXAMPLE end", "key [redacted] end"},
      {"key akiaiosfodnn7example end", "key akiaiosfodnn7example end"},
      {"key AKIAIOSFODNN7EXAMPL end", "key AKIAIOSFODNN7EXAMPL end"},
      {"key AKIAIOSFODNN7EXAMPLEX end", "key AKIAIOSFODNN7EXAMPLEX end"},
      {"t " + gh36 + " end", "t [redacted] end"},
      {"t " + gh36.substr(0, 39) + " end", "t " + gh36.substr(0, 39) + " end"},
      {"t " + gh36 + "a end", "t " + gh36 + "a end"},
      {"t " + fine, "t [redacted]"},
      {"t glpat-abcdefgh.ij2 end", "t [redacted] end"},
      {"t xoxb-1234567 end", "t xoxb-1234567 end"},
      // assignments and options
      {"password=x", "password=[redacted]"},
      {"password: abcdefg", "password: abcdefg"},
      {"password: abcdefg1", "password: [redacted]"},
      {"password: \"abcdefg\"", "password: \"[redacted]\""},
      {"password: пароль1", "password: пароль1"},
      {"password: пароль12", "password: [redacted]"},
      {"run --db-password пароль1", "run --db-password пароль1"},
      {"password=$SECRET", "password=$SECRET"},
      {"password=%24HOME", "password=%24HOME"},
      {"password:%3Dabcdefg1", "password:%3Dabcdefg1"},
      {"\"password\": abcdefg", "\"password\": [redacted]"},
      {"password=null", "password=null"},
      {"api_key='v a l'", "api_key='[redacted]'"},
      {R"({"password":"\\hunter2","x":1})", R"({"password":"\\[redacted]","x":1})"},
      {"secret=' hunter2'", "secret=' [redacted]'"},
      {"token='abc\r\nnext", "token='[redacted]\r\nnext"},
      // control characters inside the quotes are part of the value
      {"password=\"abc\rHunter2Secret\" x", "password=\"[redacted]\" x"},
      {"password=\"\rHunter2Secret\"", "password=\"[redacted]\""},
      {"secret='abc\tHunter2Secret' x", "secret='[redacted]' x"},
      {"api_key=\"k\x1b[0mHunter2Secret\"", "api_key=\"[redacted]\""},
      {"--db-password \"abc\rHunter2Secret\" x", "--db-password \"[redacted]\" x"},
      {"run --db-password s3cretvalue x", "run --db-password [redacted] x"},
      {"run --db-password short x", "run --db-password short x"},
      {"run -db-password s3cretvalue x", "run -db-password s3cretvalue x"},
      {"run%20--db-password s3cretvalue x", "run%20--db-password [redacted] x"},
      {"run --db-password %2Ds3cretvalue", "run --db-password %2Ds3cretvalue"},
      {"run --db-password %22s3cret%22", "run --db-password %22[redacted]"},
      {"curl -u bob:hunter2 x", "curl -u bob:[redacted] x"},
      {"curl --user=bob x", "curl --user=bob x"},
      // already masked
      {"password=[redacted]", "password=[redacted]"},
      {"curl -u bob:[redacted]", "curl -u bob:[redacted]"},
      {"plain text with no secret", "plain text with no secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(redact_secrets(redact_secrets(c.in)), redact_secrets(c.in)) << c.in;
    EXPECT_EQ(secret_redaction::replace_ranges(c.in, secret_redaction::secret_ranges(c.in)), c.out) << c.in;
  }
}

TEST(Redaction, FindsNeedlesWithoutRegardToCase) {
  EXPECT_EQ(find_all_ignore_case("Token tOKEN token", "token"), (std::vector<size_t>{0, 6, 12}));
  EXPECT_EQ(find_all_ignore_case("aaaa", "aa"), (std::vector<size_t>{0, 2}));
}

}  // namespace
}  // namespace ondrel::pipelines
