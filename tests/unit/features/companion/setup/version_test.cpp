// The companion tool's version status, from the version line and from the
// stand-in on a test login PATH.
#include "features/companion/setup/version.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/login_env.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::StandinWorld;
using testing::write_text;

// Builds a run that ended by itself, so the classification can be tested without starting a
// program.
TimedRun exited(int code, std::string out) {
  TimedRun r;
  r.out = std::move(out);
  r.status.exited = true;
  r.status.code = code;
  return r;
}

TEST(CompanionVersion, VersionLinesAndStates) {
  EXPECT_EQ(version_in_text("ondrel v3.12.16-beta (x)"), (VersionTriple{3, 12, 16}));
  // "1.2" has only two parts, so the search goes on to the next word, where the bracket and
  // "+meta" are set aside.
  EXPECT_EQ(version_in_text("tool 1.2 then (3.4.5+meta)"), (VersionTriple{3, 4, 5}));
  EXPECT_FALSE(version_in_text("ondrel 4"));
  // Any Unicode white space ends a word, a no-break space and an em space too.
  EXPECT_EQ(version_in_text("ondrel\u00a03.12.17"), (VersionTriple{3, 12, 17}));
  EXPECT_EQ(version_in_text("ondrel\u20033.12.17\u2003(2026-01-02)"), (VersionTriple{3, 12, 17}));
  // A word needs exactly three numbers: four are not cut down to three, and two are not filled up.
  EXPECT_FALSE(version_in_text("ondrel 1.2.3.4 5.6"));
  struct Case {
    std::string line;
    std::string state;
  };
  // The needed version itself is enough, so 3.12.15 is ok and 3.12.14 is old. "ondrel 4" has no
  // three-part version to compare, and such a line counts as ok, not as old.
  for (const auto& c : std::vector<Case>{{"ondrel 3.12.14", "old"},
                                         {"ondrel 3.12.15", "ok"},
                                         {"ondrel 3.13.0", "ok"},
                                         {"ondrel 4", "ok"},
                                         {"ondrel v3.12.16-beta", "ok"}}) {
    auto s = ondrel_cli_version_state({VersionCheck::Kind::Found, c.line});
    EXPECT_EQ(s["state"], c.state) << c.line;
    EXPECT_EQ(s["version"], c.line);
    EXPECT_EQ(s["need"], "3.12.15");
    EXPECT_EQ(s["pin"], "3.12.17");
  }
  // The home folder has to match up to a slash: /h/me is not the start of /h/meet. A slash at its
  // end makes no difference, and an empty home shortens nothing.
  for (const auto& [path, home, shown] : std::vector<std::array<std::string, 3>>{
           {"/h/me/.local/bin/ondrel", "/h/me", "~/.local/bin/ondrel"},
           {"/h/me/.local/bin/ondrel", "/h/me/", "~/.local/bin/ondrel"},
           {"/h/meet/ondrel", "/h/me", "/h/meet/ondrel"},
           {"/usr/local/bin/ondrel", "/", "~/usr/local/bin/ondrel"},
           {"/usr/local/bin/ondrel", "", "/usr/local/bin/ondrel"},
       })
    EXPECT_EQ(display_path(path, home), shown) << path << " under " << home;
}

TEST(CompanionVersion, RunOutcomesAreClassified) {
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  write_text(root / "brew/ondrel", "#!/bin/sh\n");
  using K = VersionCheck::Kind;
  // The exit code comes first: with code 1 the output is not used, even though it holds a version.
  auto c = classify_version_run(exited(1, "ondrel 3.12.17\n"), {});
  EXPECT_EQ(c.kind, K::Failed);
  EXPECT_EQ(c.text, "ondrel --version printed no version (exit 1)");
  // The line without a version is passed over; the next one is found whatever its letter case, and
  // is trimmed of spaces and the carriage return.
  c = classify_version_run(exited(0, "starting\r\n  Ondrel 3.12.17  \r\n"), {});
  EXPECT_EQ(c.kind, K::Found);
  EXPECT_EQ(c.text, "Ondrel 3.12.17");
  // A shell exits with 127 when it cannot find a command. The given folders are then searched, so
  // a tool that is merely off the PATH is named with its place.
  c = classify_version_run(exited(127, ""), {(root / "none").string(), (root / "brew").string()});
  EXPECT_EQ(c.text, (root / "brew/ondrel").string() + " is there, but not on the login PATH");
  c = classify_version_run(exited(127, ""), {(root / "none").string()});
  EXPECT_EQ(c.kind, K::NotFound);
  EXPECT_EQ(c.text, "ondrel not found on the login PATH");
  TimedRun killed;
  killed.status.signal = 9;
  EXPECT_EQ(classify_version_run(killed, {}).text, "ondrel --version was ended by a signal");
  EXPECT_EQ(classify_version_run(std::unexpected(std::string("timed out after 20 s")), {}).text,
            "ondrel --version: timed out after 20 s");
  // For the same exit code classify_version_run says that no version was printed; here the tool is
  // reported as not found.
  EXPECT_EQ(instance_version_line(exited(1, "ondrel 3\n")).error().sentence, "ondrel not found on the login PATH");
}

TEST(CompanionVersionStandin, ProbeAndLoginShellLine) {
  StandinWorld w;
  w.scenario({{"version_line", "ondrel 3.12.17 (official, https://example.org/ondrel)"}});
  auto probe = ondrel_cli_version_probe();
  EXPECT_EQ(probe["state"], "ok");
  EXPECT_EQ(probe["path"], (w.bin / "ondrel").string());
  EXPECT_EQ(instance_version_line(run_with_timeout(login_shell_command("ondrel --version"), 20s)),
            "ondrel 3.12.17 (official, https://example.org/ondrel)");
  w.scenario({{"version", "3.12.14"}});
  EXPECT_EQ(ondrel_cli_version_probe()["state"], "old");
  w.uninstall();
  // The probes above located the tool, so that location has to be dropped for the next probe to
  // search again.
  forget_ondrel_location();
  auto missing = ondrel_cli_version_probe();
  EXPECT_EQ(missing["state"], "missing");
  EXPECT_EQ(missing["reason"], "ondrel not found on the login PATH");
  EXPECT_TRUE(missing["path"].is_null());
}

}  // namespace
}  // namespace ondrel
