#include "features/rights/hook_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "base/text.hpp"
#include "features/rights/host_probe.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;

TEST(RightsHookProbe, DenialLines) {
  const std::string deny = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})";
  EXPECT_TRUE(hook_answer_denies(deny));
  EXPECT_TRUE(hook_answer_denies("plain text\n{not json\r\n  " + deny + "  \r\n"));
  EXPECT_FALSE(hook_answer_denies(""));
  EXPECT_FALSE(hook_answer_denies(Json::parse(deny).dump(2)));  // spread over lines: no line parses
  for (const char* other : {R"({"hookSpecificOutput":{"permissionDecision":"Deny"}})",
                            R"({"hookSpecificOutput":{"permissionDecision":"ask"}})",
                            R"({"hookSpecificOutput":{"permissionDecision":"allow"}})",
                            R"({"permissionDecision":"deny"})", R"({"hookSpecificOutput":"deny"})", "[1]", "7"})
    EXPECT_FALSE(hook_answer_denies(other)) << other;
}

// rights_status on this computer in each case: a hook that denies, one that
// does not, an older tool without the verb, a hook that hangs, no tool.
TEST(RightsHookProbe, StatusOfThisComputer) {
  StandinWorld w;
  w.set_env("PATH", w.bin.string() + ":" + text::env_text("PATH").value_or("/usr/bin:/bin"));
  forget_rights_probe();
  const Json ok = {{"known", true}, {"ok", true}, {"why", ""}};
  const Json no_hook = {{"known", true}, {"ok", false}, {"why", "This computer's Ondrel has no `ondrel hook rights`."}};
  EXPECT_EQ(rights_status_local(), ok);
  auto runs = w.runs({"hook", "rights"});
  ASSERT_EQ(runs.size(), 1u);
  auto probe = w.log();
  bool fed = false;
  for (const auto& e : probe)
    if (e.contains("hook_rights"))
      fed = e["hook_rights"].dump() == kProbeEvent && e["rights_file"] == std::string(kProbeRightsFile);
  EXPECT_TRUE(fed) << runs[0].dump();

  // The same tool file answers from the kept result.
  w.scenario({{"rights_hook", "silent"}});
  EXPECT_EQ(rights_status_local(), ok);
  EXPECT_EQ(w.runs({"hook", "rights"}).size(), 1u);

  // The tool file replaced (a new modification time) is probed again.
  auto swap_tool = [&] {
    forget_ondrel_location();
    w.uninstall();
    fs::copy_file(StandinWorld::standin_binary(), w.bin / "ondrel");
  };
  swap_tool();
  EXPECT_EQ(rights_status_local(), no_hook);
  w.scenario({{"rights_hook", "missing"}});
  forget_rights_probe();
  EXPECT_EQ(rights_status_local(), no_hook);

  w.scenario({{"rights_hook", "sleep"}});
  forget_rights_probe();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rights_status_local(), no_hook);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(rights_status_local(), no_hook);  // kept: answered without a second wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  w.uninstall();
  forget_ondrel_location();
  EXPECT_EQ(rights_status_local(),
            (Json{{"known", true}, {"ok", false}, {"why", "Ondrel wasn't found on this computer."}}));
  forget_rights_probe();
}

// A hook that goes on printing after its deny line: the output past the
// cap is dropped, and the deny line read before it still counts.
TEST(RightsHookProbe, DenyLineBeforeAFloodCounts) {
  Sandbox sb;
  const fs::path tool = sb.path("ondrel");
  write_text(tool,
             "#!/bin/sh\ncat >/dev/null\necho '{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\"}}'\n"
             "head -c 1600000 /dev/zero | tr '\\000' x\necho\n");
  fs::permissions(tool, fs::perms::owner_all);
  forget_rights_probe();
  EXPECT_TRUE(rights_hook_probe(tool));
  forget_rights_probe();
}

// A tool file replaced by another that keeps the old modification time (an
// installer that keeps times, say), by a rename or in place, is probed
// again; calls at the same time share one probe.
TEST(RightsHookProbe, ReplacedToolFileIsProbedAgain) {
  const std::string silent =
      "#!/bin/sh\ncat >/dev/null\necho '{\"hookSpecificOutput\":{\"permissionDecision\":\"nope\"}}'\n";
  const std::string denies =
      "#!/bin/sh\ncat >/dev/null\necho '{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\"}}'\n";
  ASSERT_EQ(silent.size(), denies.size());
  for (const bool in_place : {false, true}) {
    Sandbox sb;
    const fs::path tool = sb.path("ondrel"), runs = sb.path("runs");
    auto put = [&](const fs::path& at, const std::string& body) {
      // Each start leaves a line, so the test can count the probes.
      std::string script = body;
      script.insert(script.find('\n') + 1, "echo x >>'" + runs.string() + "'\n");
      write_text(at, script);
      fs::permissions(at, fs::perms::owner_all);
    };
    put(tool, silent);
    const auto mtime = fs::last_write_time(tool);
    forget_rights_probe();
    std::vector<std::thread> callers;
    std::atomic<int> denied = 0;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { denied += rights_hook_probe(tool) ? 1 : 0; });
    for (auto& t : callers) t.join();
    EXPECT_EQ(denied, 0);
    EXPECT_EQ(read_text(runs), "x\n") << "one probe for callers at the same time";

    if (in_place) {
      put(tool, denies);  // the same file, the same size
    } else {
      put(sb.path("new"), denies);
      fs::rename(sb.path("new"), tool);
    }
    fs::last_write_time(tool, mtime);
    EXPECT_TRUE(rights_hook_probe(tool)) << (in_place ? "in place" : "renamed over");
    EXPECT_TRUE(rights_hook_probe(tool));
    EXPECT_EQ(read_text(runs), "x\nx\n");
  }
  forget_rights_probe();
}

TEST(RightsHookProbe, MissingToolFileIsKeptAsFalse) {
  forget_rights_probe();
  EXPECT_FALSE(rights_hook_probe("/nonexistent/ondrel"));
  EXPECT_FALSE(rights_hook_probe("/nonexistent/ondrel"));
  forget_rights_probe();
}

// A host's hook is learnt by the launch's probe there, never by the status:
// it answers "not known" at once.
TEST(RightsHookProbe, AHostsStatusIsNotKnown) {
  TerminalService terminals;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "rights", &terminals));
  const std::string host = "probed-" + std::to_string(::getpid());
  EXPECT_EQ(call_command(d, "rights_status", {{"host", host}}).value(), Json::parse(R"({"known": false})"));
}

}  // namespace
}  // namespace ondrel::testing
