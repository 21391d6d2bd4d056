/*
 * Checks how the command line tool's output becomes a capability record, how a probe command runs
 * under a time limit, and how the stored record is refreshed. Parsing works on literal text and
 * the capture on real shell commands, while the cache gets a counting prober and a fake clock, so
 * a record's age is set and not waited for. The prober and the record are process-wide, so the
 * cache test puts both back at its end.
 */
#include "features/access/ondrel_capabilities.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_clock.hpp"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(OndrelCapabilities, ReadsTheFirstCapabilitiesLine) {
  auto caps = parse_ondrel_capabilities(
      "checking the service...\r\n"
      R"({"kind":"capabilities","version":"   ","server":{"hooks":{"profiles":{"standard":{},"governor":{}},"profile_env":" ONDREL_HOOK_PROFILE "},"proxy":{"session_header":"X-Ondrel-Session"}}})"
      "\n{\"kind\":\"capabilities\",\"version\":\"9\"}\n");
  EXPECT_TRUE(caps.answered);
  // The first matching line is used even though its version is blank; the later line with version
  // 9 does not fill the gap.
  EXPECT_FALSE(caps.version);
  EXPECT_EQ(caps.profiles, (std::vector<std::string>{"standard", "governor"}));
  EXPECT_EQ(caps.profile_env, "ONDREL_HOOK_PROFILE");
  EXPECT_EQ(caps.session_header, "X-Ondrel-Session");

  auto list = parse_ondrel_capabilities(
      R"({"kind":"capabilities","version":" 3.4.1 ","hooks":{"profiles":["a",2,"b"]},"proxy":"on","server":{"proxy":{"session_header":"H"}}})");
  EXPECT_EQ(list.version, "3.4.1");
  EXPECT_EQ(list.profiles, (std::vector<std::string>{"a", "b"}));
  // The top-level `proxy` is taken before the one under `server`, and as it is a string it gives
  // no header.
  EXPECT_FALSE(list.session_header);

  EXPECT_FALSE(parse_ondrel_capabilities(R"({"kind":"capability"})").answered);
  EXPECT_FALSE(parse_ondrel_capabilities("").answered);
}

TEST(OndrelCapabilities, VersionLines) {
  EXPECT_EQ(parse_ondrel_version_lines("banner\nondrel 3.4.1\n"), "3.4.1");
  EXPECT_EQ(parse_ondrel_version_lines("  ondrel\t3.4.1 (abc)"), "3.4.1");
  EXPECT_FALSE(parse_ondrel_version_lines("ondrel\n"));
  EXPECT_FALSE(parse_ondrel_version_lines("version 3.4.1\nondrelx 1.0"));
  // The version output stands in when the capabilities give none.
  auto caps = probe_ondrel_cli("{\"kind\":\"capabilities\",\"version\":\"\"}\nondrel 2.0.0\n");
  EXPECT_TRUE(caps.answered);
  EXPECT_EQ(caps.version, "2.0.0");
}

TEST(OndrelCapabilities, RunLineCaptureKeepsOutputOfAFailureAndKillsAtTheLimit) {
  EXPECT_EQ(run_line_capture("echo hi; exit 3", 10s), "hi\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_line_capture("sleep 30", 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A helper that left the group and keeps the output open does not hold
  // the answer past the limit.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_line_capture("setsid sleep 6 & sleep 30", 1s));
  // The helper holds the output open for 6 s and the limit is 1 s, so an end within 4 s shows that
  // the capture did not wait for the output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Output longer than what is kept is no answer, not its first part.
  EXPECT_FALSE(run_line_capture("echo '{\"kind\":\"capabilities\"}'; head -c 2000000 /dev/zero", 10s));
}

TEST(OndrelCapabilities, CacheRefreshesInTheBackgroundOnceWhenStale) {
  std::atomic<int> probes{0};
  std::atomic<bool> release{false};
  FakeClock clock;
  set_capabilities_prober(
      [&] {
        const int n = ++probes;
        // The second probe waits here until `release` is set, which gives the test time to see the
        // stale record being served.
        if (n > 1) ondrel::testing::eventually([&] { return release.load(); }, 30s, 1ms);
        OndrelCapabilities c;
        c.answered = true;
        c.version = std::to_string(n);
        return c;
      },
      200ms, clock.now());
  reset_capabilities_cache();
  refresh_ondrel_capabilities();  // empty: probes here
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(capability_record_of(stored_ondrel_capabilities()).version, "1");
  clock.advance(199ms);
  refresh_ondrel_capabilities();  // fresh: nothing runs
  EXPECT_EQ(probes, 1);

  // The record is now 199 + 1 = 200 ms old, exactly the limit, and that already counts as stale.
  clock.advance(1ms);
  for (int i = 0; i < 5; ++i) refresh_ondrel_capabilities();  // stale: returns at once, one refresh
  ondrel::testing::eventually([&] { return probes >= 2; }, 30s, 1ms);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(stored_ondrel_capabilities()->version, "1");  // the stale record serves meanwhile
  release = true;
  ondrel::testing::eventually([&] { return stored_ondrel_capabilities()->version == "2"; }, 30s, 1ms);
  EXPECT_EQ(stored_ondrel_capabilities()->version, "2");
  EXPECT_EQ(probes, 2);

  // The test's prober refers to `probes` and `release` on this stack frame, so it must be replaced
  // before the test returns.
  set_capabilities_prober({}, 120s);
  reset_capabilities_cache();
  EXPECT_FALSE(capability_record_of(stored_ondrel_capabilities()).capabilities);
}

}  // namespace
}  // namespace ondrel::testing
