// The one credential pass, as failed-job logs and crash reports both get it:
// the forms of secret it must take out, and the ordinary text it must leave.
#include "base/secret_redaction.hpp"

#include <gtest/gtest.h>

#include "features/pipelines/pipeline_jobs.hpp"
#include "features/support/redact.hpp"
#include "support/sandbox.hpp"

namespace ondrel::secret_redaction {
namespace {

TEST(SecretRedaction, TakesOutEachFormAndLeavesOrdinaryText) {
  testing::Sandbox box;
  box.set_env("HOME", "/home/ana");
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA0Z3VS5JJcds3xfn\n/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2y\n"
      "-----END RSA PRIVATE KEY-----";
  struct Case {
    std::string text;
    std::string secret;  // what must not survive; empty: the text stays as it is
    std::string masked;  // the job-log pass's result, when it is worth pinning
  } cases[] = {
      {"key AKIAIOSFODNN7EXAMPLE used", "AKIAIOSFODNN7EXAMPLE", "key [redacted] used"},
      {"aws_access_key_id=AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE", "aws_access_key_id=[redacted]"},
      {"sessionid=8f7a6b5c4d3e2f1a0b9c", "8f7a6b5c4d3e2f1a0b9c", "sessionid=[redacted]"},
      {"Set-Cookie: PHPSESSID=k3j4h5g6f7d8; path=/", "k3j4h5g6f7d8", "Set-Cookie: [redacted]"},
      {"Cookie: _gitlab_session=a1b2c3d4e5; theme=dark", "a1b2c3d4e5", "Cookie: [redacted]"},
      {"laravel_session=eyXyZ123abc", "eyXyZ123abc", "laravel_session=[redacted]"},
      {"PASSWORD hunter2", "hunter2", "PASSWORD [redacted]"},
      {"export OPENAI_API_KEY sk-proj-Abc123Def456Ghi789Jkl012", "sk-proj-Abc123Def456Ghi789Jkl012",
       "export OPENAI_API_KEY [redacted]"},
      {"using sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123", "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123",
       "using [redacted]"},
      {"maps key AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe",
       "maps key [redacted]"},
      {"stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc and rk_live_51H8abcdEFGH", "4eC39HqLyjWDarjtT1zdp7dc",
       "stripe [redacted] and [redacted]"},
      {"token " + jwt + " expired", "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c", "token [redacted] expired"},
      {"error: bad key\n" + pem + "\nnext", "MIIEowIBAAKCAQEA", "error: bad key\n[redacted]\nnext"},
      {"error: " + pem.substr(0, 70), "MIIEowIBAAKCAQEA", "error: [redacted]"},
      {"password= x", "password= x", "password= [redacted]"},
      {"db.password: hunter22", "hunter22", "db.password: [redacted]"},
      {"HF_TOKEN hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567",
       "HF_TOKEN [redacted]"},
      {"twine -p pypi-AgEIcHlwaS5vcmcCJDU3ZjA4ZGJmLTZlNGQtNDc2Zi1hYjZhLWE3ZGQ0ZTM1YmQ4NQ",
       "AgEIcHlwaS5vcmcCJDU3ZjA4ZGJmLTZlNGQtNDc2Zi1hYjZhLWE3ZGQ0ZTM1YmQ4NQ", "twine -p [redacted]"},
      {"doctl auth init -t dop_v1_" + sha256, sha256, "doctl auth init -t [redacted]"},
      {"access ya29.a0AfH6SMBx3jK9qLmN0pQrStUvWxYz1234567890 denied", "a0AfH6SMBx3jK9qLmN0pQrStUvWxYz",
       "access [redacted] denied"},
      {"client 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", "1a2B3c4D5e6F7g8H9i0J1k2L3m4N", "client [redacted]"},
      {"signing with whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       "signing with [redacted]"},
      {"mail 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 sent", "ngeVfQFYQlKU0ufo8x5d1A",
       "mail [redacted] sent"},
      {"DefaultEndpointsProtocol=https;AccountName=ana;AccountKey=Eby8vdM02xNOcqFlqUwJPLlmEt/K1SZFPTOtr+KBHBeksoGMGw==;"
       "EndpointSuffix=core.windows.net",
       "Eby8vdM02xNOcqFlqUwJPLlmEt",
       "DefaultEndpointsProtocol=https;AccountName=ana;AccountKey=[redacted];EndpointSuffix=core.windows.net"},
      {"MYSQL_PWD=s3cr3tPw mysql -u root", "s3cr3tPw", "MYSQL_PWD=[redacted] mysql -u root"},
      {"pass: hunter2-ci", "hunter2-ci", "pass: [redacted]"},
      {"connecting to ana:hunter2@db.example.com:3306", "hunter2", "connecting to ana:[redacted]@db.example.com:3306"},
      {"post https://hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/aBcDeFgHiJkLmNoPqRsTuVwX failed",
       "aBcDeFgHiJkLmNoPqRsTuVwX", "post https://hooks.slack.com/services/[redacted] failed"},
      {"key:\n-----begin openssh private key-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----end openssh private key-----",
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", "key:\n[redacted]"},
      // What must stay.
      {"password: x", "", ""},
      {"db.password: hunter", "", ""},
      {"pass: hunter2", "", ""},
      {"SyntaxError: Unexpected token: punc", "", ""},
      {"build id 0123456789abcdef0123456789abcdef done", "", ""},
      {"md5 9f86d081884c7d659a2feaa0c55ad015 ok", "", ""},
      {"commit " + sha1, "", ""},
      {"HEAD is now at " + sha1 + " Fix the build", "", ""},
      {"Checking out " + sha1 + " as detached HEAD", "", ""},
      {"Merge " + sha1 + " into " + sha1, "", ""},
      {sha1 + " refs/heads/main", "", ""},
      {"image@sha256:" + sha256, "", ""},
      {"diff " + sha1 + ".." + sha1, "", ""},
      {"https://github.com/o/r/commit/" + sha1, "", ""},
      {"error: password authentication failed for user \"ci\"", "", ""},
      {"the secret of a quick build is caching", "", ""},
      {"password: ${{ secrets.DB_PASSWORD }}", "", ""},
      {"task-1234567890abcdefghijklmnop done", "", ""},
      {"id 123e4567-e89b-12d3-a456-426614174000", "", ""},
      {"PASS: test_login (3 pass: 12)", "", ""},
      {"bypass: on", "", ""},
      {"pull ubuntu:22.04@sha256:" + sha256, "", ""},
      {"clone git@github.com:o/r.git for mailto:ana@example.com", "", ""},
      {"SG.setup done; hf_cache warm; pypi-mirror up", "", ""},
  };
  for (const auto& c : cases) {
    const std::string logged = pipelines::log_tail("error: " + c.text);
    const std::string once = redact_secrets(c.text);
    EXPECT_EQ(replace_ranges(c.text, secret_ranges(c.text)), once) << c.text;
    if (c.secret.empty()) {
      EXPECT_EQ(once, c.text) << c.text;
      continue;
    }
    if (!c.masked.empty()) {
      EXPECT_EQ(once, c.masked) << c.text;
    }
    EXPECT_EQ(redact_secrets(once), once) << c.text;
    EXPECT_EQ(once.find(c.secret), std::string::npos) << c.text;
    EXPECT_EQ(logged.find(c.secret), std::string::npos) << c.text << " in the log tail " << logged;
    const std::string reported = redact::redact_report_text(c.text, 10000);
    EXPECT_EQ(reported.find(c.secret), std::string::npos) << c.text << " in the crash report " << reported;
  }
  // A key printed over lines of its own in a job log goes whole, however
  // the tail is cut into lines.
  const std::string log = "step failed\nerror: key follows\n" + pem + "\nerror: done\n";
  EXPECT_EQ(pipelines::log_tail(log), "step failed\nerror: key follows\nerror: done");
}

}  // namespace
}  // namespace ondrel::secret_redaction
