#include "features/attach/hook_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/process.hpp"
#include "features/attach/hook_receiver.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

namespace {

const std::string kToken(32, 'e');

// The settings written for `for_queen` into a fresh data folder, with an
// empty Claude configuration folder.
Json written(Sandbox& sb, bool for_queen, uint16_t port = 47731) {
  sb.set_env("CLAUDE_CONFIG_DIR", sb.mkdir("claude").string());
  auto path = sb.path(for_queen ? "data/queen-hooks.json" : "data/claude-hooks.json");
  auto w = install_hook_settings(path, port, kToken, for_queen);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  return Json::parse(read_text(path));
}

// Runs a hook command line as Claude Code does: bash, the hook's input on
// standard input, the session's key in the environment.
process::RunResult run_hook(const std::string& line, const std::string& input, const std::string& session) {
  auto cmd = process::Command::argv("bash", {"-c", line});
  cmd.set_env.emplace_back("ONDREL_WS_SESSION", session);
  auto r = process::run(cmd, {.input = input, .time_limit = std::chrono::seconds(20)});
  EXPECT_TRUE(r);
  return *r;
}

}  // namespace

TEST(HookSettings, OrdinaryFileHasEveryEventAndTheOverlapCheck) {
  Sandbox sb;
  Json doc = written(sb, false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hooks", "enabledPlugins", "permissions"}));

  const std::string post_line =
      "curl -s -m 2 -o /dev/null -X POST -H 'Content-Type: application/json' -H "
      "\"X-WS-Session: $ONDREL_WS_SESSION\" --data-binary @- -K '" +
      hook_curl_config_path(sb.path("data"), HookRoute::post).string() + "' >/dev/null 2>&1; exit 0";
  const Json post_entry{{"type", "command"}, {"command", post_line}, {"timeout", 5}};
  std::vector<std::string> events;
  for (const auto& [event, groups] : doc["hooks"].items()) {
    events.push_back(event);
    ASSERT_GE(groups.size(), 1u);
    bool any_tool = event == "PreToolUse" || event == "PostToolUse" || event == "PostToolUseFailure" ||
                    event == "PermissionRequest" || event == "PermissionDenied";
    Json expected{{"hooks", Json::array({post_entry})}};
    if (any_tool) expected["matcher"] = "*";
    EXPECT_EQ(groups[0], expected) << event;
    EXPECT_EQ(groups.size(), event == "PreToolUse" ? 2u : 1u) << event;
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                      "PostToolUseFailure", "PermissionRequest", "PermissionDenied", "Notification",
                                      "Stop", "StopFailure", "SubagentStart", "SubagentStop", "SessionEnd"}));
  EXPECT_EQ(
      json::dump(doc["hooks"]["PreToolUse"][1]),
      json::dump(Json{{"matcher",
                       "Edit|Write|MultiEdit|NotebookEdit|mcp__ondrel__ctx_patch|mcp__ondrel__ctx_edit|"
                       "mcp__ondrel__ctx_write"},
                      {"hooks", Json::array({{{"type", "command"},
                                              {"command", hook_command_line(HookRoute::overlap,
                                                                            hook_curl_config_path(sb.path("data"),
                                                                                                  HookRoute::overlap))},
                                              {"timeout", 600}}})}}));
  EXPECT_NE(hook_command_line(HookRoute::overlap, "/f").find("curl -s -m 595 -X POST "), std::string::npos);
  EXPECT_EQ(json::dump(doc["permissions"]), R"({"defaultMode":"auto","deny":["EnterPlanMode"]})");
  EXPECT_EQ(json::dump(doc["enabledPlugins"]),
            R"({"rust-analyzer-lsp@claude-plugins-official":false,"typescript-lsp@claude-plugins-official":false,)"
            R"("gopls-lsp@claude-plugins-official":false,"pyright-lsp@claude-plugins-official":false})");
}

TEST(HookSettings, TheTokenStaysInPrivateFilesOffTheCommandLine) {
  Sandbox sb;
  Json doc = written(sb, true, 4242);
  auto second = doc["hooks"]["PreToolUse"][1];
  EXPECT_EQ(second["matcher"], "mcp__cloud__.*");
  EXPECT_EQ(second["hooks"][0]["timeout"], 8);
  EXPECT_EQ(second["hooks"][0]["command"],
            hook_command_line(HookRoute::permit, hook_curl_config_path(sb.path("data"), HookRoute::permit)));
  EXPECT_NE(hook_command_line(HookRoute::permit, "/f").find("curl -s -m 6 -X POST "), std::string::npos);

  EXPECT_EQ(sb.read("data/queen-hooks.json").find(kToken), std::string::npos);
  EXPECT_EQ(read_text(hook_curl_config_path(sb.path("data"), HookRoute::post)),
            "url = \"http://127.0.0.1:4242/hook/" + kToken + "\"\n");
  EXPECT_EQ(read_text(hook_curl_config_path(sb.path("data"), HookRoute::permit)),
            "url = \"http://127.0.0.1:4242/permit/" + kToken + "\"\n");
  for (const auto& f : {hook_curl_config_path(sb.path("data"), HookRoute::post),
                        hook_curl_config_path(sb.path("data"), HookRoute::permit)})
    EXPECT_EQ(mode_of(f), 0600u) << f;
  // The settings themselves hold no secret and take the file-creation mask.
  const mode_t mask = ::umask(027);
  written(sb, true, 4242);
  ::umask(mask);
  EXPECT_EQ(mode_of(sb.path("data/queen-hooks.json")), 0640u);
  EXPECT_EQ(mode_of(hook_curl_config_path(sb.path("data"), HookRoute::permit)), 0600u);
  // A folder path with a quote in it stays one word for the shell.
  EXPECT_NE(hook_command_line(HookRoute::post, "/it's/x").find("-K '/it'\\''s/x'"), std::string::npos);
}

// The curl files keep their names from run to run: a session kept across a
// restart reads the new run's port and token from them.
TEST(HookSettings, CurlFilesKeepTheirNamesAcrossRuns) {
  Sandbox sb;
  written(sb, false);
  EXPECT_EQ(hook_curl_config_path(sb.path("data"), HookRoute::post), sb.path("data/hook-post.curl"));
  EXPECT_EQ(hook_curl_config_path(sb.path("data"), HookRoute::permit), sb.path("data/hook-permit.curl"));
  EXPECT_EQ(hook_curl_config_path(sb.path("data"), HookRoute::overlap), sb.path("data/hook-overlap.curl"));
}

TEST(HookSettings, WriteFailuresAreTheSystemsTextWithItsNumber) {
  Sandbox sb;
  sb.set_env("CLAUDE_CONFIG_DIR", sb.mkdir("claude").string());
  sb.write("plain", "a file");
  sb.mkdir("data/claude-hooks.json");
  struct Case {
    std::filesystem::path path;
    Failure want;
  };
  std::vector<Case> cases = {
      {folder_never_there() / "claude-hooks.json", {ErrorCode::missing, "No such file or directory (os error 2)"}},
      {sb.path("plain/claude-hooks.json"), {ErrorCode::none, "Not a directory (os error 20)"}},
      {sb.path("data/claude-hooks.json"), {ErrorCode::none, "Is a directory (os error 21)"}},
  };
  if (auto shut = folder_not_writable(sb))
    cases.push_back({*shut / "claude-hooks.json", {ErrorCode::permission_denied, "Permission denied (os error 13)"}});
  for (const auto& c : cases) {
    auto w = install_hook_settings(c.path, 4242, kToken, false);
    ASSERT_FALSE(w) << c.path;
    EXPECT_EQ(w.error(), c.want) << c.path;
  }
}

TEST(HookSettings, LanguageServerPluginsOfThePersonAreTurnedOff) {
  Sandbox sb;
  auto c = sb.mkdir("claude");
  sb.write("claude/settings.json",
           R"({"enabledPlugins":{"my-lsp@corp":true,"rust-analyzer-lsp@claude-plugins-official":1,)"
           R"("off-lsp@corp":false,"plain@corp":true,"bare":true,"listed@market":"yes"}})");
  auto installed = sb.mkdir("plugins/installed");
  sb.mkdir("plugins/dotdir/.lsp.json");
  sb.write("plugins/manifest/.claude-plugin/plugin.json", R"({"lspServers":{}})");
  sb.write("plugins/nothing/readme", "");
  sb.write("claude/plugins/installed_plugins.json",
           R"({"plugins":{"rust-analyzer-lsp@claude-plugins-official":[],"off-lsp@corp":[],)"
           R"("file@corp":[{"installPath":")" +
               installed.string() +
               R"("}],)"
               R"("dir@corp":[{"installPath":")" +
               sb.path("plugins/dotdir").string() +
               R"("},{"installPath":5}],)"
               R"("manifest@corp":[{"installPath":")" +
               sb.path("plugins/nothing").string() + R"("},{"installPath":")" + sb.path("plugins/manifest").string() +
               R"("}]}})");
  sb.write("plugins/installed/.lsp.json", "{}");
  sb.write("claude/plugins/marketplaces/market/.claude-plugin/marketplace.json",
           R"({"plugins":[{"name":"other","lspServers":1},{"name":"listed","lspServers":{}}]})");
  EXPECT_EQ(json::dump(disabled_lsp_plugins(c)),
            R"({"rust-analyzer-lsp@claude-plugins-official":false,"typescript-lsp@claude-plugins-official":false,)"
            R"("gopls-lsp@claude-plugins-official":false,"pyright-lsp@claude-plugins-official":false,)"
            R"("my-lsp@corp":false,"listed@market":false,"off-lsp@corp":false,"file@corp":false,)"
            R"("manifest@corp":false})");
}

TEST(HookSettings, ConcurrentWritesOfOneFileAllSucceed) {
  Sandbox sb;
  sb.set_env("CLAUDE_CONFIG_DIR", sb.mkdir("claude").string());
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] {
      if (install_hook_settings(sb.path("d/claude-hooks.json"), 1, kToken, false)) ++ok;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_TRUE(Json::parse(sb.read("d/claude-hooks.json")).is_object());
  for (const auto& e : fs::directory_iterator(sb.path("d")))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(HookSettings, WrittenCommandsPostForRealAndEndWellWithoutTheApplication) {
  Sandbox sb;
  FakeApp app;
  auto receiver = HookReceiver::start(app, std::string(32, 'f'), kToken, {.port = 0});
  ASSERT_TRUE(receiver);
  Json doc = written(sb, false, (*receiver)->port());
  const std::string post = doc["hooks"]["Stop"][0]["hooks"][0]["command"];
  const std::string overlap = doc["hooks"]["PreToolUse"][1]["hooks"][0]["command"];

  auto r = run_hook(post, R"({"hook_event_name":"Stop","last_assistant_message":"ok"})", "sess-1");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");
  auto events = events_named(app, "agent-event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ws_session"], "sess-1");
  EXPECT_EQ(events[0]["event"]["summary"], "ok");
  EXPECT_TRUE(run_hook(overlap, "{}", "sess-1").success());

  (*receiver)->stop();
  for (const auto& line : {post, overlap}) {
    auto start = std::chrono::steady_clock::now();
    auto gone = run_hook(line, "{}", "sess-1");
    EXPECT_TRUE(gone.success()) << line;
    EXPECT_EQ(gone.out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(HookSettings, WrittenHookTokenIsReadBackFromTheHookPostsConfiguration) {
  struct Case {
    const char* curl;  // nullptr: no file
    std::string want;  // the token, or the error
    bool ok;
    bool data_is_a_file = false;  // the read fails: the system's words alone
  };
  const Case cases[] = {
      {"url = \"http://127.0.0.1:4242/hook/0aF9\"\n", "0aF9", true},
      {"url = \"http://127.0.0.1:4242/hook/abcxyz\"\n", "abc", true},
      {"url = \"http://127.0.0.1:4242/permit/abc\"\n", "the app's hook settings have no hook URL", false},
      {"url = \"http://127.0.0.1:4242/hook/\"\n", "the app's hook settings have no hook token", false},
      {nullptr, "No such file or directory", false},
      {nullptr, "Not a directory", false, true},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    if (c.data_is_a_file) sb.write("data", "");
    else sb.mkdir("data");
    if (c.curl) write_text(hook_curl_config_path(sb.path("data"), HookRoute::post), c.curl);
    auto got = written_hook_token(sb.path("data/claude-hooks.json"));
    ASSERT_EQ(got.has_value(), c.ok) << (c.curl ? c.curl : "none");
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
  // What the settings install writes is read back as it was written.
  Sandbox sb;
  written(sb, false);
  EXPECT_EQ(written_hook_token(sb.path("data/claude-hooks.json")).value_or(""), kToken);
}
