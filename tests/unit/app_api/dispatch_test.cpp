#include "app_api/dispatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "app_api/app_state.hpp"
#include "features/desktop/open_links.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/launch_parts.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using ondrel::testing::CommandAnswer;
using ondrel::testing::FakeApp;

namespace {

std::optional<CommandAnswer> call(Dispatcher& d, FakeApp& app, const std::string& name, std::optional<Json> body) {
  return ondrel::testing::dispatch_and_wait(d, app, name, std::move(body));
}

}  // namespace

TEST(Dispatcher, UnknownNamesAreNotTaken) {
  TerminalService terminals;
  Dispatcher d;
  FakeApp app;
  ondrel::testing::register_every_command(d, terminals);
  EXPECT_FALSE(call(d, app, "Window_ground", Json::object()));
  EXPECT_FALSE(call(d, app, "window_ground ", Json::object()));
  EXPECT_FALSE(call(d, app, "no_such_command", Json::object()));
  // The refusal the caller gives for them: the page reads its code.
  EXPECT_EQ(unknown_command("no_such_command"),
            Failure(ErrorCode::unknown_command, "Command no_such_command not found"));
  auto answered = ondrel::testing::call_command(d, "no_such_command", Json::object());
  EXPECT_FALSE(answered.ok);
  EXPECT_EQ(answered.code, ErrorCode::unknown_command);
}

TEST(Dispatcher, ArgumentErrorsUseTheReaderSentences) {
  Dispatcher d;
  FakeApp app;
  d.sync("dock_badge", {"count"}, [](WindowHandle&, uint32_t) -> Answer { return nullptr; });
  d.async("project_root", {"cwd", "vouched"}, [](std::string cwd, std::optional<bool> v) -> Answer {
    return Json{{"cwd", cwd}, {"v", v.value_or(false)}};
  });
  struct Case {
    const char* name;
    Json body;
    bool ok;
    std::string text;
  } cases[] = {
      {"dock_badge", Json{{"count", "5"}}, false,
       "invalid args `count` for command `dock_badge`: invalid type: string \"5\", expected u32"},
      {"dock_badge", Json{{"count", -1}}, false,
       "invalid args `count` for command `dock_badge`: invalid value: integer `-1`, expected u32"},
      {"dock_badge", Json{{"count", 1.5}}, false,
       "invalid args `count` for command `dock_badge`: invalid type: floating point `1.5`, expected u32"},
      {"dock_badge", Json{{"count", 4294967296ull}}, false,
       "invalid args `count` for command `dock_badge`: invalid value: integer `4294967296`, expected u32"},
      {"dock_badge", Json::parse(R"({"count":18446744073709551616})"), false,
       "invalid args `count` for command `dock_badge`: invalid value: integer `18446744073709551616`, expected u32"},
      {"dock_badge", Json{{"count", nullptr}}, false,
       "invalid args `count` for command `dock_badge`: invalid type: null, expected u32"},
      {"dock_badge", Json{{"count", 3}, {"extra", Json::object()}}, false,
       "invalid args `extra` for command `dock_badge`: unknown field `extra`, expected `count`"},
      {"project_root", Json::object(), false,
       "invalid args `cwd` for command `project_root`: command project_root missing required key cwd"},
      {"project_root", Json{{"cwd", "/x"}, {"vouched", nullptr}}, true, R"({"cwd":"/x","v":false})"},
      {"project_root", Json{{"cwd", "/x"}, {"vouched", "yes"}}, false,
       "invalid args `vouched` for command `project_root`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = call(d, app, c.name, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->ok, c.ok) << c.body.dump();
    EXPECT_EQ(r->text, c.text) << c.body.dump();
    EXPECT_EQ(r->code, c.ok ? ErrorCode::none : ErrorCode::invalid_argument) << c.body.dump();
  }
  // A handler's own code goes with its sentence.
  d.sync("coded", {}, []() -> Answer { return std::unexpected(Failure(ErrorCode::cancelled, "start cancelled")); });
  auto coded = call(d, app, "coded", Json::object());
  EXPECT_EQ(coded->code, ErrorCode::cancelled);
  EXPECT_EQ(coded->text, "start cancelled");
  auto bytes = call(d, app, "project_root", std::nullopt);
  EXPECT_EQ(bytes->text,
            "invalid args `cwd` for command `project_root`: command project_root expected a value for key cwd but "
            "the IPC call used a bytes payload");
}

TEST(Dispatcher, StateMustBeManagedBeforeUse) {
  Dispatcher d;
  FakeApp app;
  d.sync("load_workspace", {}, [](AppState& s) -> Answer { return Json(s.data_dir.string()); });
  auto r = call(d, app, "load_workspace", Json::object());
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->text.find("load_workspace"), std::string::npos);
  d.manage(std::make_shared<AppState>(AppState::create("/data", "h", "a", 1)));
  r = call(d, app, "load_workspace", Json::object());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->text, "\"/data\"");
}

TEST(Dispatcher, AsyncCallsRunInParallelAndAnswerOnce) {
  Dispatcher d;
  FakeApp app;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // Each call waits until both are inside: only parallel runs can finish.
  d.async("computer_name", {}, [&]() -> Answer {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return inside >= 2; });
    return Json("done");
  });
  auto a = std::async(std::launch::async, [&] { return call(d, app, "computer_name", Json::object()); });
  auto b = std::async(std::launch::async, [&] { return call(d, app, "computer_name", Json::object()); });
  EXPECT_EQ(a.get()->text, "\"done\"");
  EXPECT_EQ(b.get()->text, "\"done\"");
}

TEST(Dispatcher, ADroppedOrThrowingHandlerStillAnswers) {
  Dispatcher d;
  FakeApp app;
  d.async("platform_info", {}, []() -> Answer { throw std::runtime_error("boom"); });
  auto r = call(d, app, "platform_info", Json::object());
  EXPECT_FALSE(r->ok);
  std::vector<std::pair<bool, std::string>> seen;
  {
    auto reply = std::make_shared<Reply>([&](bool ok, std::string t) { seen.emplace_back(ok, t); });
    EXPECT_TRUE(reply->settle(Json(1)));
    EXPECT_FALSE(reply->settle(Json(2)));
  }
  {
    auto dropped = std::make_shared<Reply>([&](bool ok, std::string t) { seen.emplace_back(ok, t); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(true, std::string("1")));
  EXPECT_FALSE(seen[1].first);
}

// A handler that writes its own JSON text: sent as it is, on either kind of
// command; its errors and throws are answered like any other.
TEST(Dispatcher, TextAnswersAreSentAsWritten) {
  Dispatcher d;
  FakeApp app;
  for (auto kind : {CommandKind::Sync, CommandKind::Async}) {
    std::string name = kind == CommandKind::Sync ? "dock_badge" : "platform_info";
    d.add_text(name, kind, [](const CallArgs& a) -> TextAnswer {
      const Json* n = a.member("n");
      if (!n) return std::unexpected("no n");
      if (*n == 0) throw std::runtime_error("boom");
      return JsonText{"[" + json::dump(*n) + ",{\"a\":1}]"};
    });
    auto ok = call(d, app, name, Json{{"n", 7}});
    ASSERT_TRUE(ok && ok->ok);
    EXPECT_EQ(ok->text, R"([7,{"a":1}])");
    EXPECT_EQ(call(d, app, name, Json::object())->text, "no n");
    auto thrown = call(d, app, name, Json{{"n", 0}});
    EXPECT_FALSE(thrown->ok);
    EXPECT_EQ(thrown->text, "The command " + name + " failed inside the application.");
    EXPECT_EQ(d.registered_by(name), "");
  }
}

namespace {

// Every command the application registers, with its state in a sandbox and
// a desktop launcher that starts nothing.
struct EveryCommand {
  EveryCommand() {
    ondrel::testing::register_every_command(d, terminals);
    // Keep the person's own data folder, desktop and ~/.ssh (keys the set-up
    // commands make) out of it.
    sb.set_env("HOME", sb.mkdir("home").string());
    sb.set_env("XDG_DATA_HOME", sb.path("home/data").string());
    set_desktop_launcher({[](const process::Command&) -> std::expected<void, std::string> { return {}; },
                          [](const process::Command&) { return true; }});
    auto state = std::make_shared<AppState>(AppState::create(sb.mkdir("app"), "h", "a", 1));
    state->terminal_service = &terminals;
    state->host_files = std::make_shared<HostFileService>();
    state->launch_parts = ondrel::testing::app_launch_parts();
    d.manage(std::move(state));
  }
  ~EveryCommand() { reset_desktop_launcher(); }

  ondrel::testing::Sandbox sb;
  TerminalService terminals;
  Dispatcher d;
  FakeApp app;
};

}  // namespace

// Every registered command survives arguments of the wrong kind: each call is
// answered, never crashes the process.
TEST(Dispatcher, EveryCommandAnswersBadArguments) {
  EveryCommand all;
  auto& [sb, terminals, d, app] = all;
  const Json bodies[] = {Json::object(), Json{{"x", 1}}, Json::array(), Json(nullptr), Json("text")};
  const Json junk[] = {nullptr, 1, -1, 1.5, "s", Json::array(), Json::object(), true};
  for (const auto& [name, kind] : d.registered()) {
    if (name == "restart_app") continue;  // would start a second copy
    // These two start the process's Landing poller, which would keep this
    // test's app after it is gone.
    if (name == "landing_status" || name == "landing_hotspots") continue;
    for (const auto& body : bodies) ASSERT_TRUE(call(d, app, name, body)) << name;
    for (const auto& v : junk) {
      Json body = Json::object();
      for (const char* k : {"cwd", "host", "id", "json", "count", "light", "path", "url", "target", "root", "name",
                            "data", "sessions", "reveal", "vouched", "run"})
        body[k] = v;
      ASSERT_TRUE(call(d, app, name, body)) << name;
    }
  }
}

// The system reads a path only up to its first NUL byte: a path argument
// holding one is refused before its command runs, never acted on cut short;
// the opening commands say so in their own words, and the task list, the
// task changes, the turn-on plan, the project facts, the docs and the search
// answer it as a folder that is not there.
TEST(Dispatcher, PathArgumentsWithANulByteAreRefused) {
  EveryCommand all;
  auto& [sb, terminals, d, app] = all;
  // Before the NUL an existing folder, so a path cut there would be used.
  const std::string cut = sb.mkdir("real").string() + std::string("\0/missing", 9);
  const std::string folder = sb.root.string();
  struct Case {
    const char* command;
    const char* key;
    Json body;
    std::string text;       // empty: the argument error
    bool resolves = false;  // the text is the answer of a resolved call
  } cases[] = {
      {"open_link", "target", {{"target", cut}, {"cwd", folder}, {"reveal", true}}, "Not found: " + cut},
      {"open_link", "cwd", {{"target", "x.txt"}, {"cwd", cut}, {"reveal", true}}, "Not found: x.txt"},
      {"open_link",
       "target",
       {{"target", std::string("https://example.com/a\0b", 23)}, {"cwd", folder}, {"reveal", false}},
       "not a valid link"},
      {"reveal", "path", {{"path", cut}}, "folder not found"},
      {"intel_provider_check", "cwd", {{"cwd", cut}, {"id", "claude"}}, "The project folder is missing."},
      {"list_dir", "path", {{"path", cut}}},
      {"project_root", "cwd", {{"cwd", cut}}},
      {"project_info",
       "root",
       {{"root", cut}},
       R"({"exists":false,"repo":false,"branch":null,"worktrees":0,"worktree_paths":[]})",
       true},
      // Its folder only names files (every odd character becomes "-"): the
      // NUL passes, and the handler's own check answers.
      {"ondrel_usage", "cwd", {{"cwd", cut}, {"id", "g"}, {"key", "k"}, {"known", Json::array()}}, "bad session id"},
      {"spawn_session", "cwd", {{"id", "s1"}, {"kind", "shell"}, {"cwd", cut}}},
      {"local_tasks", "cwd", {{"cwd", cut}}, R"({"ok":false,"error":"folder not found","tasks":[]})", true},
      {"task_act",
       "cwd",
       {{"cwd", cut}, {"verb", "decide"}, {"number", 1}, {"accept", true}},
       R"({"ok":false,"code":"failed","error":"folder not found"})",
       true},
      {"task_priority",
       "cwd",
       {{"cwd", cut}, {"local", true}, {"number", 1}, {"priority", "high"}},
       R"({"ok":false,"code":"failed","error":"folder not found"})",
       true},
      {"project_docs",
       "cwd",
       {{"cwd", cut}},
       R"({"ok":false,"needs_update":false,"reason":"folder not found","pages":[],"matched":0})",
       true},
      {"project_doc",
       "cwd",
       {{"cwd", cut}, {"id", "intro"}},
       R"({"ok":false,"needs_update":false,"reason":"folder not found","pages":[]})",
       true},
      {"doc_file", "cwd", {{"cwd", cut}, {"path", "x"}}, "folder not found"},
      {"search_run", "cwd", {{"cwd", cut}, {"mode", "text"}, {"query", "x"}}, "The project folder is missing."},
      {"worker_turn_on_plan",
       "cwd",
       {{"cwd", cut}},
       R"({"ok":false,"code":"failed","error":"Task pickup stayed off: Ondrel did not say which vaults this project )"
       R"(picks up tasks from. Check again in a moment."})",
       true},
  };
  for (const auto& c : cases) {
    auto r = call(d, app, c.command, c.body);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->ok, c.resolves) << c.command;
    EXPECT_EQ(r->text, !c.text.empty() ? c.text
                                       : "invalid args `" + std::string(c.key) + "` for command `" + c.command +
                                             "`: a path cannot contain a NUL byte")
        << c.command;
  }
}

// A handler that answers later settles the call itself, once, with its own
// value; only its failure is answered by the dispatcher. The window commands
// answer so outside the shell that they are not available there.
TEST(Dispatcher, AHandlerThatAnswersLaterSettlesTheCallItself) {
  Dispatcher d;
  FakeApp app;
  std::shared_ptr<Reply> kept;
  d.sync("pick", {"fail"},
         [&kept](bool fail, const std::shared_ptr<Reply>& reply) -> std::expected<Later<std::string>, Failure> {
           if (fail) return std::unexpected(Failure(ErrorCode::cancelled, "no pick"));
           kept = reply;
           return Later<std::string>{};
         });
  auto c = d.contract("pick");
  ASSERT_TRUE(c && c->answer);
  EXPECT_EQ(c->answer(), "string");

  auto p = std::make_shared<std::promise<CommandAnswer>>();
  auto fut = p->get_future();
  Call call_one{"pick", Json{{"fail", false}}, &app, &app.main,
                std::make_shared<Reply>(
                    [p](bool ok, std::string text, ErrorCode code) { p->set_value({ok, std::move(text), code}); })};
  ASSERT_TRUE(d.dispatch(std::move(call_one)));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->settled());
  EXPECT_TRUE(kept->settle(Json("chosen")));
  EXPECT_EQ(fut.get().text, "\"chosen\"");

  auto failed = call(d, app, "pick", Json{{"fail", true}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->code, ErrorCode::cancelled);

  TerminalService terminals;
  Dispatcher every;
  ondrel::testing::register_every_command(every, terminals);
  for (const char* name : {"plugin:dialog|open", "plugin:updater|check", "plugin:window|title"}) {
    auto a = call(every, app, name, Json::object());
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->text, "The shell command " + std::string(name) + " is not available on this system.");
  }
}
