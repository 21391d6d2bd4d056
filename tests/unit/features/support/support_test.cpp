// Crash-report consent and status, the support address and the mail subject.
#include "features/support/support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::EnvGuard;
namespace fs = std::filesystem;

namespace {

// One data folder that every test here shares; it goes when the process ends.
fs::path data() {
  // Files written by one test are still there for the next, so a test that needs a clean start has
  // to remove them itself, as the consent test does.
  static const ondrel::testing::Sandbox box;
  return box.root;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next read. Truncating matters because the cases differ in length: a shorter one must not keep
// the tail of a longer one.
void store(const std::string& text) { std::ofstream(data() / "crash-reports.json", std::ios::trunc) << text; }

}  // namespace

TEST(CrashReports, EndpointChoice) {
  // Wraps a literal so that an empty string stays a present value, distinct from nullopt.
  auto s = [](const char* v) { return std::optional<std::string>(v); };
  std::string def(default_crash_endpoint());
  struct Case {
    std::optional<std::string> stored, over;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, def},
      {s("  "), s(""), def},
      {s("https://mine.example/r"), std::nullopt, "https://mine.example/r"},
      {s("https://mine.example/r"), s(" https://over.example/x "), "https://over.example/x"},
      {std::nullopt, s("http://127.0.0.1:9000/r"), "http://127.0.0.1:9000/r"},
      {std::nullopt, s("http://localhost/r"), "http://localhost/r"},
      {std::nullopt, s("http://example.com/r"), std::nullopt},  // no falling back to the default
      {std::nullopt, s("https://a b"), std::nullopt},
      {std::nullopt, s("https://"), std::nullopt},
      {std::nullopt, s("http://localhostx/r"), std::nullopt},
      {std::nullopt, s("http://127.0.0.1"), std::nullopt},
      // The local form is taken as given after its ":" or "/".
      {std::nullopt, s("http://localhost:8080/a b"), "http://localhost:8080/a b"},
      {std::nullopt, s("http://localhost:"), "http://localhost:"},
      {std::nullopt, s("http://127.0.0.1:/x"), "http://127.0.0.1:/x"},
      {std::nullopt, s("http://localhost:abc"), "http://localhost:abc"},
      {std::nullopt, s("http://localhost/x@y"), "http://localhost/x@y"},
      // ...unless the loopback name is only a user name of another host.
      {std::nullopt, s("http://127.0.0.1:1@example.com/x"), std::nullopt},
      {std::nullopt, s("http://localhost:@example.com"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_endpoint(c.stored, c.over), c.want) << c.over.value_or("-");
}

// An "enabled": true without a consent number is reported as off with reconfirm set, while 2 and 7
// both count as consent. Damaged or mistyped content is off without reconfirm, since no earlier
// choice could be read from it.
TEST(CrashReports, ConsentCountsOnlyUnderTheCurrentText) {
  EnvGuard over("ONDREL_CRASH_REPORT_ENDPOINT", std::nullopt);
  // Matching by prefix also removes a leftover crash-reports.json.damaged, which the last check of
  // this test expects not to exist.
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("crash-reports.json")) fs::remove(e.path());
  // With no file there is no decision: the date is null, and the destination is a readable
  // description of the default and not a URL. A custom endpoint is shown as its own address, as
  // the next test expects.
  Json st = crash_status(data());
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["reconfirm"], false);
  EXPECT_EQ(st["decided_at"], nullptr);
  EXPECT_EQ(st["destination"], "Ondrel, hosted in Switzerland");
  struct Case {
    const char* file;
    bool enabled, reconfirm;
  } cases[] = {
      {R"({"enabled": true})", false, true},
      {R"({"enabled": true, "consent": 2})", true, false},
      {R"({"enabled": true, "consent": 7})", true, false},
      {R"({"enabled": true, "consent": 2, "enabled": true})", false, false},  // a repeated key: defaults
      {R"({"enabled": "yes", "consent": 2})", false, false},
      {R"({"enabled": true, "consent": 2} x)", false, false},
  };
  for (const auto& c : cases) {
    store(c.file);
    st = crash_status(data());
    EXPECT_EQ(st["enabled"], c.enabled) << c.file;
    EXPECT_EQ(st["reconfirm"], c.reconfirm) << c.file;
  }
  // A file that does not read is left as it is, and nothing is set aside.
  std::ifstream in(data() / "crash-reports.json");
  // The loop ended with the last case, so its text must still be in the file byte for byte. Its
  // trailing x keeps it from parsing, so this shows that a failed read does not rewrite the file.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::end(cases)[-1].file);
  EXPECT_FALSE(fs::exists(data() / "crash-reports.json.damaged"));
}

// Both calls rewrite the stored file, so the custom endpoint has to survive two rounds of reading
// and writing. The pending report stays when reports are turned on and is removed when they are
// turned off.
TEST(CrashReports, SettingKeepsTheEndpointAndClearsThePendingReport) {
  // The file starts without a consent number; the 2 checked further down must therefore come from
  // the setter.
  store(R"({"enabled": false, "endpoint": "https://mine.example/r"})");
  std::ofstream(data() / "crash-pending.json") << "{}";
  auto on = set_crash_reports(data(), true);
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["destination"], "https://mine.example/r");
  EXPECT_TRUE(fs::exists(data() / "crash-pending.json"));
  auto off = set_crash_reports(data(), false);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(fs::exists(data() / "crash-pending.json"));
  std::ifstream in(data() / "crash-reports.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["endpoint"], "https://mine.example/r");
  EXPECT_EQ((*v)["consent"], 2);
  // The zero fraction means the decision is stored in whole seconds, in the same shape that
  // format_utc_timestamp gives for zero microseconds.
  EXPECT_TRUE((*v)["decided_at"].get<std::string>().ends_with(".000000Z"));
  // Position 2 leaves room for just the opening brace and a line break, which makes "enabled" the
  // first member, indented by two spaces.
  EXPECT_EQ(text.find("  \"enabled\": false"), 2u);
  EXPECT_TRUE(text.ends_with("\n}")) << text;
}

TEST(CrashReports, TimestampsAndSupportAddress) {
  EXPECT_EQ(format_utc_timestamp(0, 0), "1970-01-01T00:00:00.000000Z");
  // 2000 is a century year that divides by 400, so it has a 29 February; a rule that skips leap
  // days in all century years would give 1 March here.
  EXPECT_EQ(format_utc_timestamp(951782400, 0), "2000-02-29T00:00:00.000000Z");
  // Times before the epoch are clamped to it and do not run back into 1969.
  EXPECT_EQ(format_utc_timestamp(-5, 0), "1970-01-01T00:00:00.000000Z");
  {
    EnvGuard g("ONDREL_SUPPORT_ADDRESS", "help@example.org");
    EXPECT_EQ(support_address(), "help@example.org");
  }
  // An unusable value falls back to another address that has an "@". The one with a leading space
  // is refused and not trimmed, unlike the endpoint override above.
  for (const char* bad : {"", "  ", "no-at-sign", " help@example.org", "he lp@example.org"}) {
    EnvGuard g("ONDREL_SUPPORT_ADDRESS", std::string(bad));
    EXPECT_NE(support_address(), bad);
    EXPECT_NE(support_address().find('@'), std::string::npos);
  }
}

// Each space becomes its own %20, so two in a row give "%20%20". Tabs, no-break spaces, accents
// and characters such as % and & pass through unchanged.
TEST(SupportMail, OnlySpacesAreEncodedInTheSubject) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b c", "a%20b%20c"},
      {"a  b", "a%20%20b"},
      {"a\tb%&?#=", "a\tb%&?#="},
      {"\u00e9t\u00e9\u00a0x", "\u00e9t\u00e9\u00a0x"},
      {"", ""},
      {"Ondrel 0.5.2", "Ondrel%200.5.2"},
  };
  for (const auto& [subject, encoded] : cases) EXPECT_EQ(encode_mail_subject(subject), encoded) << subject;
}
