#include "features/launch/spawn.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <variant>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/process.hpp"
#include "features/access/ondrel_capabilities.hpp"
#include "features/attach/plan_store.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/launch/claude_launch.hpp"
#include "features/launch/profiles.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/sessions.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/launch_parts.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace std::chrono_literals;

namespace {

using Outcome = ondrel::testing::CommandAnswer;

struct SpawnCommands {
  ondrel::testing::Sandbox sandbox;
  TerminalService terminals;
  Dispatcher d;
  ondrel::testing::FakeApp app;
  std::shared_ptr<AppState> state;

  SpawnCommands() {
    EXPECT_TRUE(register_feature(d, "launch", &terminals));
    EXPECT_TRUE(register_feature(d, "terminals"));
    state = std::make_shared<AppState>(AppState::create(sandbox.root, "h", "a", 1));
    state->terminal_service = &terminals;
    state->launch_parts = ondrel::testing::app_launch_parts();
    std::filesystem::create_directories(state->queen_dir);
    d.manage(state);
  }
  ~SpawnCommands() {
    std::vector<std::string> ids;
    {
      std::lock_guard lk(state->terminals.sessions->mu);
      for (auto& [id, s] : state->terminals.sessions->map) ids.push_back(id);
    }
    for (auto& id : ids) kill_pty_session(terminals, state->terminals, id);
    // Readers hold the app until they have seen the end of their terminal.
    EXPECT_TRUE(ondrel::testing::eventually([&] { return running_terminal_readers(terminals) == 0; }, 30s, 2ms));
  }

  // A shell session in the sandbox, with `extra` added.
  Json request(std::string id, Json extra = Json::object()) const {
    Json j = {{"id", std::move(id)}, {"kind", "shell"}, {"cwd", sandbox.root.string()},
              {"resume", false},     {"cols", 80},      {"rows", 24}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }

  Outcome call(const std::string& name, Json body) {
    auto r = ondrel::testing::dispatch_and_wait(d, app, name, std::move(body));
    EXPECT_TRUE(r) << name;
    return r.value_or(Outcome{});
  }

  std::string output(const std::string& id) {
    std::lock_guard lk(app.mu);
    std::string all;
    for (auto& [name, payload] : app.events) {
      if (name != "pty-output" || payload["id"] != id) continue;
      auto b64 = payload["data"].get<std::string>();
      std::string bytes(b64.size(), '\0');
      size_t len = 0;
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
      all.append(bytes, 0, len);
    }
    return all;
  }

  // The session's output once it holds `marker`, or after 10 s.
  std::string output_with(const std::string& id, std::string_view marker) {
    ondrel::testing::eventually([&] { return output(id).find(marker) != std::string::npos; }, 10s, 20ms);
    return output(id);
  }
};

}  // namespace

TEST(SpawnSession, RefusesBeforeStartingAnything) {
  SpawnCommands c;
  struct Case {
    Json extra;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"host", "box"}},
       c.sandbox.root.string() + " is outside ~/src and ~/ondrel-orchestrator on box; the app only works there."},
      {{{"host", "bad host"}}, "invalid host"},
      // Her folder there is named like any other.
      {{{"host", "box"}, {"cwd", ""}, {"kind", "claude"}, {"claudeSessionId", "ab"}, {"queen", true}},
       " is outside ~/src and ~/ondrel-orchestrator on box; the app only works there."},
      // Her model from Ondrel does not reach a host, whatever she runs there.
      {{{"host", "box"}, {"cwd", "~/ondrel-orchestrator"}, {"queen", true}, {"modelSource", "ondrel"}},
       "The Orchestrator runs on a model from Ondrel, and Ondrel cannot serve it for this conversation (the model "
       "gateway does not reach a session on another computer), so it did not start. Choose another model for it "
       "under Settings › Agents & models, or start it again when models from Ondrel are available."},
      {{{"kind", "claude"}}, "missing claude session id"},
      {{{"kind", "claude"}, {"claudeSessionId", std::string(65, 'a')}}, "invalid claude session id"},
      {{{"kind", "claude"}, {"claudeSessionId", "abcg"}}, "invalid claude session id"},
      {{{"kind", "claude"}, {"claudeSessionId", "ab"}, {"role", "developer"}},
       "Role rights are on, but the Ondrel on this computer has no ondrel hook rights, so this role's rights cannot "
       "be enforced. The session was not started. Install a Ondrel with session rights, or turn off \u201cEnforce "
       "role rights\u201d in Settings \u203a Roles."},
      // A model Ondrel cannot serve refuses the Orchestrator.
      {{{"kind", "claude"}, {"claudeSessionId", "ab"}, {"queen", true}, {"modelSource", "ondrel"}},
       "The Orchestrator runs on a model from Ondrel, and Ondrel cannot serve it for this conversation, so it did not "
       "start. Choose another model for it under Settings › Agents & models, or start it again when models from Ondrel "
       "are available."},
      // Wanting the balance that cannot be had refuses her with the reason.
      {{{"kind", "claude"},
        {"claudeSessionId", "ab"},
        {"queen", true},
        {"modelSource", "ondrel"},
        {"balance", true},
        {"model", "ondrel-large"}},
       "The Orchestrator runs on a model from Ondrel, and Ondrel cannot serve it for this conversation (Ondrel models "
       "are not available for Claude Code yet), so it did not start. Choose another model for it under Settings › "
       "Agents & models, or start it again when models from Ondrel are available."},
      {{{"tui", "aider"}}, "aider runs in a terminal only on an SSH host. The session was not started."},
      {{{"shell", "/bin/nosuchshell"}},
       "The shell /bin/nosuchshell isn't on this computer (any more). Pick another one."},
      // Rights need a folder to bind; a worker without rights goes home.
      {{{"kind", "claude"}, {"claudeSessionId", "ab"}, {"role", "developer"}, {"cwd", "/nonexistent-folder"}},
       "/nonexistent-folder is not a folder here, so the role's rights have no worktree. The session was not "
       "started."},
      {{{"login", "aider"}}, "Unknown agent."},
      {{{"instanceAction", "service-stop"}}, "Unknown Ondrel action."},
      {{{"shareConsent", "cns_abcdefghijklmn27"}}, "Not a sharing request Ondrel made. Nothing was started."},
      {{{"cloudConnect", true}, {"queenVault", "Team"}}, "Not a team id. Nothing changed."},
  };
  for (auto& k : cases) {
    auto out = c.call("spawn_session", c.request("refused", k.extra));
    EXPECT_FALSE(out.ok) << k.extra.dump();
    EXPECT_EQ(out.text, k.error) << k.extra.dump();
  }
  // A refused start shows no own-subscription note first.
  EXPECT_EQ(c.output("refused").find("your own subscription"), std::string::npos) << c.output("refused");
  // Argument errors come first.
  Json no_resume = c.request("x");
  no_resume.erase("resume");
  EXPECT_NE(c.call("spawn_session", no_resume).text.find("missing required key resume"), std::string::npos);
  EXPECT_NE(c.call("spawn_session", c.request("x", {{"task", -1}})).text.find("`task`"), std::string::npos);

  // The model gateway stays on this computer: a role on Ondrel's models is
  // refused on a host before the host is asked anything.
  c.sandbox.write("roles.json", R"({"roles":[{"id":"gate","name":"Gate","model":"m1","source":"ondrel"},)"
                                R"({"id":"mine","name":"Mine","model":"m1","source":"own"}]})");
  auto on_host = c.call("spawn_session",
                        c.request("refused", {{"host", "box"}, {"cwd", "~/src/app"}, {"role", "gate"}}));
  EXPECT_EQ(on_host.text,
            "The role \u201cGate\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session (the "
            "model gateway does not reach a session on another computer), so it did not start. Choose \u201cYour "
            "subscription\u201d for it under Settings \u203a Roles, or start it again when models from Ondrel are "
            "available.");
  // Here, model access puts it on the person's own subscription: refused
  // right after, with the reason of the note that came with it, if any.
  const Json here = {{"kind", "claude"}, {"claudeSessionId", "ab"}, {"role", "gate"}};
  EXPECT_EQ(c.call("spawn_session", c.request("refused", here)).text,
            "The role \u201cGate\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session, so it "
            "did not start. Choose \u201cYour subscription\u201d for it under Settings \u203a Roles, or start it "
            "again when models from Ondrel are available.");
  // Model access is settled before any folder is looked at.
  Json gone = here;
  gone["cwd"] = "/nonexistent-folder";
  EXPECT_EQ(c.call("spawn_session", c.request("refused", gone)).text,
            c.call("spawn_session", c.request("refused", here)).text);
  Json wanted = here;
  wanted["balance"] = true;
  EXPECT_EQ(c.call("spawn_session", c.request("refused", wanted)).text,
            "The role \u201cGate\u201d runs on a model from Ondrel, and Ondrel cannot serve it for this session "
            "(Ondrel models are not available for Claude Code yet), so it did not start. Choose \u201cYour "
            "subscription\u201d for it under Settings \u203a Roles, or start it again when models from Ondrel are "
            "available.");
  EXPECT_EQ(c.output("refused").find("your own subscription"), std::string::npos) << c.output("refused");
  std::lock_guard lk(c.state->terminals.sessions->mu);
  EXPECT_TRUE(c.state->terminals.sessions->map.empty());
}

// The one flat request is read as one kind of start: a host first (any
// program there), then the refusal of an agent program off a host, then
// Claude Code (hers or a worker's), then the shells by what they run.
TEST(SpawnSession, TheRequestIsReadAsOneKindOfStart) {
  auto kind = [](const SpawnRequest& r) -> std::string {
    auto start = start_of(r);
    if (!start) return "refused: " + start.error().sentence;
    return std::visit(
        [](const auto& k) -> std::string {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ShellStart>) return k.fix ? "fix" : "shell";
          else if constexpr (std::is_same_v<K, SignInStart>) return "sign-in " + k.agent;
          else if constexpr (std::is_same_v<K, ConnectStart>) return "connect";
          else if constexpr (std::is_same_v<K, ClaudeStart>) return "claude";
          else if constexpr (std::is_same_v<K, OrchestratorStart>) return "orchestrator";
          else {
            const char* names[] = {"shell", "sign-in", "agent", "claude", "orchestrator"};
            return "on " + k.host + ": " + names[k.program.index()];
          }
        },
        *start);
  };
  struct Case {
    const char* what;
    std::function<void(SpawnRequest&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", [](SpawnRequest&) {}, "shell"},
      {"an unknown kind", [](SpawnRequest& r) { r.kind = "codex"; }, "shell"},
      {"a sign-in", [](SpawnRequest& r) { r.login = "claude"; }, "sign-in claude"},
      {"a fix before a sign-in",
       [](SpawnRequest& r) {
         r.login = "claude";
         r.instance_action = "setup-fix";
       },
       "fix"},
      {"a connect before a fix",
       [](SpawnRequest& r) {
         r.instance_action = "setup-fix";
         r.cloud_connect = true;
       },
       "connect"},
      {"a consent key alone", [](SpawnRequest& r) { r.share_consent = "k"; }, "connect"},
      {"Claude Code", [](SpawnRequest& r) { r.kind = "claude"; }, "claude"},
      {"her Claude Code",
       [](SpawnRequest& r) {
         r.kind = "claude";
         r.queen = true;
       },
       "orchestrator"},
      {"\"local\" is this computer",
       [](SpawnRequest& r) {
         r.kind = "claude";
         r.host = " local ";
       },
       "claude"},
      {"an agent program here", [](SpawnRequest& r) { r.tui = "codex"; },
       "refused: codex runs in a terminal only on an SSH host. The session was not started."},
      {"an agent program there",
       [](SpawnRequest& r) {
         r.tui = "codex";
         r.host = "box";
       },
       "on box: agent"},
      {"an empty agent program there is still one",
       [](SpawnRequest& r) {
         r.tui = "";
         r.host = "box";
       },
       "on box: agent"},
      {"a sign-in there before an agent program",
       [](SpawnRequest& r) {
         r.tui = "codex";
         r.login = "claude";
         r.host = "box";
       },
       "on box: sign-in"},
      {"her Claude Code there",
       [](SpawnRequest& r) {
         r.kind = "claude";
         r.queen = true;
         r.host = " box";
       },
       "on box: orchestrator"},
      {"a host that is no host", [](SpawnRequest& r) { r.host = "-oProxyCommand=x"; }, "refused: invalid host"},
  };
  for (const auto& c : cases) {
    SpawnRequest r;
    r.id = "s";
    r.kind = "shell";
    c.set(r);
    EXPECT_EQ(kind(r), c.want) << c.what;
  }
  // Her start there carries no worker's role, so no role's model is checked.
  SpawnRequest her;
  her.kind = "claude";
  her.queen = true;
  her.role = "developer";
  her.host = "box";
  EXPECT_FALSE(std::get<HostStart>(start_of(her).value()).worker.role);
}

TEST(SpawnSession, ShellCommandsFollowTheFlags) {
  SpawnRequest r;
  auto cmd = [&] { return shell_session_command(start_of(r).value(), std::filesystem::path("/d")); };
  EXPECT_EQ(cmd().value(), std::nullopt);
  r.login = "claude";
  EXPECT_EQ(cmd().value(), "'claude' 'auth' 'login'");
  r.instance_action = "setup-fix";
  EXPECT_EQ(cmd().value(), "ondrel setup --fix");
  r.cloud_connect = true;
  EXPECT_EQ(cmd().value(), "ondrel cloud connect --yes");
  r.queen_vault = "team-1";
  EXPECT_EQ(cmd().value(), "ondrel cloud link team-1/queen && ondrel cloud connect --yes");
  EXPECT_EQ(shell_session_command(start_of(r).value(), std::nullopt, true).value(),
            "ondrel cloud link team-1/queen; if ($?) { ondrel cloud connect --yes }");
  r.queen_vault = "Team-1";
  EXPECT_EQ(cmd().error(), "Not a team id. Nothing changed.");
  r.queen_vault = "team-1";
  r.share_consent = "cns_abcdefghijklmn27";
  EXPECT_EQ(cmd().value(), "ondrel cloud consent --web cns_abcdefghijklmn27");
  EXPECT_EQ(agent_login_command("Claude"), std::nullopt);

  EXPECT_TRUE(is_valid_claude_session_id("0A1B2C3D-4E5F-6789-ABCD-EF0123456789"));
  EXPECT_FALSE(is_valid_claude_session_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_claude_session_id("abcg"));

  TerminalService terminals;
  const uint64_t t = bump_start_ticket(terminals, "ticket-id");
  EXPECT_TRUE(start_ticket_current(terminals, "ticket-id", t));
  bump_start_ticket(terminals, "ticket-id");
  EXPECT_FALSE(start_ticket_current(terminals, "ticket-id", t));
  // Another service's tickets are its own.
  TerminalService other;
  EXPECT_EQ(bump_start_ticket(other, "ticket-id"), 1u);
}

TEST(SpawnSession, StartsALoginShellWithTheSessionEnvironment) {
  SpawnCommands c;
  c.sandbox.set_env("SHELL", "/bin/bash");
  auto dir = c.sandbox.mkdir("spawn-folder");
  auto out = c.call("spawn_session",
                    c.request("sess-1", {{"kind", "codex"}, {"cwd", dir.string()}, {"role", "uxlead"}}));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_GT(std::stoul(out.text), 0u);
  ASSERT_TRUE(c.call("write_pty", {{"id", "sess-1"},
                                   {"data",
                                    "pwd; env | sort | grep -E "
                                    "'^(TERM|COLORTERM|TERM_PROGRAM|ONDREL_[A-Z_]*)='\r"}})
                  .ok);
  std::string o = c.output_with("sess-1", "TERM_PROGRAM=");
  for (const char* want :
       {"COLORTERM=truecolor", "TERM=xterm-256color", "TERM_PROGRAM=Ondrel-Workspace", "ONDREL_WS_SESSION=sess-1",
        "ONDREL_SESSION_ID=sess-1", "ONDREL_AGENT_ROLE=uxlead", "ONDREL_ROLE=coder"})
    EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
  EXPECT_NE(o.find(dir.filename().string()), std::string::npos) << o;

  EXPECT_TRUE(c.call("resize_pty", {{"id", "sess-1"}, {"cols", 100}, {"rows", 40}}).ok);
  EXPECT_EQ(c.call("resize_pty", {{"id", "gone"}, {"cols", 100}, {"rows", 40}}).text, "no such session");
  EXPECT_EQ(c.call("write_pty", {{"id", "gone"}, {"data", "x"}}).text, "no such session");
  EXPECT_EQ(c.call("kept_sessions", {{"ids", {"sess-1", "gone"}}}).text, "[]");
  EXPECT_TRUE(c.call("kill_pty", {{"id", "sess-1"}}).ok);
  EXPECT_TRUE(c.call("detach_pty", {{"id", "gone"}}).ok);
  std::lock_guard lk(c.state->terminals.sessions->mu);
  EXPECT_TRUE(c.state->terminals.sessions->map.empty());
}

// The home copy counts when any of its execute bits is set.
TEST(SpawnSession, ClaudeCodesHomeCopyIsTakenWhenExecutable) {
  SpawnCommands c;
  c.sandbox.set_env("HOME", c.sandbox.root.string());
  const auto local = c.sandbox.write(".claude/local/claude", "#!/bin/sh\n");
  for (auto [mode, taken] : {std::pair{0010, true}, {0001, true}, {0644, false}}) {
    std::filesystem::permissions(local, static_cast<std::filesystem::perms>(mode));
    EXPECT_EQ(claude_program_path() == local.string(), taken) << std::oct << mode;
  }
}

// A stream start that finds no Claude Code keeps no attach plan for the
// session.
TEST(SpawnSession, AStreamStartWithoutClaudeCodeKeepsNoPlan) {
  SpawnCommands c;
  c.sandbox.set_env("SHELL", "/bin/bash");
  if (find_claude_program()) GTEST_SKIP() << "Claude Code is installed here";
  auto out = c.call("spawn_session",
                    c.request("no-claude", {{"kind", "claude"}, {"claudeSessionId", "ab"}, {"stream", true}}));
  ASSERT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Claude Code was not found on this computer.")) << out.text;
  EXPECT_FALSE(attach_plan_of("no-claude"));
}

// A folder that is not one here starts the session in the home folder; a
// "~" in it is the page's to read, not a folder here. The Orchestrator's
// folder is not replaced.
TEST(SpawnSession, AMissingFolderStartsAtHome) {
  SpawnCommands c;
  c.sandbox.set_env("SHELL", "/bin/bash");
  auto home = c.sandbox.mkdir("home-of-person");
  c.sandbox.mkdir("home-of-person/proj");
  c.sandbox.set_env("HOME", home.string());
  for (const char* cwd : {"/nonexistent-folder", "~/proj"}) {
    const std::string id = std::string("gone-") + (cwd[0] == '~' ? "tilde" : "abs");
    auto out = c.call("spawn_session", c.request(id, {{"kind", "codex"}, {"cwd", cwd}}));
    ASSERT_TRUE(out.ok) << out.text;
    ASSERT_TRUE(c.call("write_pty", {{"id", id}, {"data", "echo \"at=$(pwd):\"\r"}}).ok);
    EXPECT_NE(c.output_with(id, "at=/").find("at=" + home.string() + ":"), std::string::npos) << cwd;
  }
  // The Orchestrator's folder is never swapped for the home folder, which
  // would then pass for her project.
  std::filesystem::remove_all(c.state->queen_dir);
  auto hers = c.call("spawn_session", c.request("gone-hers", {{"queen", true}}));
  EXPECT_FALSE(hers.ok);
}

// Ending a session ends what its shell left running in the background, in
// process groups of their own; a job that ignores the hangup, as nohup
// makes one, is left running.
TEST(SpawnSession, EndingASessionEndsItsBackgroundJobs) {
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  for (const char* end : {"kill_pty", "detach_pty"}) {
    SpawnCommands c;
    c.sandbox.set_env("SHELL", "/bin/bash");
    ASSERT_TRUE(c.call("spawn_session", c.request("bg")).ok) << end;
    // The second job says its number only once it ignores the hangup.
    ASSERT_TRUE(c.call("write_pty", {{"id", "bg"},
                                     {"data",
                                      "sleep 1000 & echo job=$!; "
                                      "sh -c 'trap \"\" HUP; echo deaf=$$; exec sleep 1001' &\r"}})
                    .ok);
    // The jobs print "name=<pid>"; the echoed command line holds "name=$", and
    // the shell may draw its prompt before a job's line.
    auto pid_after = [](const std::string& text, std::string_view name) -> pid_t {
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        auto digit = at + name.size();
        if (digit < text.size() && std::isdigit(static_cast<unsigned char>(text[digit])))
          return static_cast<pid_t>(std::stol(text.substr(digit)));
      }
      return 0;
    };
    std::string o;
    ondrel::testing::eventually(
        [&] {
          o = c.output("bg");
          return pid_after(o, "deaf=") != 0;
        },
        10s, 20ms);
    std::vector<pid_t> jobs;
    for (std::string_view name : {"job=", "deaf="}) {
      pid_t pid = pid_after(o, name);
      ASSERT_NE(pid, 0) << end << "\n" << o;
      jobs.push_back(pid);
    }
    for (pid_t job : jobs) ASSERT_FALSE(gone(job)) << end;

    EXPECT_TRUE(c.call(end, {{"id", "bg"}}).ok) << end;
    EXPECT_TRUE(ondrel::testing::eventually([&] { return gone(jobs[0]); }, 5s)) << end << " left " << jobs[0];
    // Past the stop's wait for what outlasts the hangup.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(gone(jobs[1])) << end << " ended the job that ignores the hangup";
    for (pid_t job : jobs)
      if (!gone(job)) ::kill(job, SIGKILL);
  }
}

// A shell learns its project (the main checkout for a linked worktree, none
// in the home folder), the companion tool gets a project marker where none
// is, and a name set with session_name reaches the next start.
TEST(SpawnSession, ShellsLearnTheirProjectAndName) {
  SpawnCommands c;
  EXPECT_TRUE(register_feature(c.d, "attach"));
  c.sandbox.set_env("SHELL", "/bin/bash");
  auto home = c.sandbox.mkdir("home");
  c.sandbox.set_env("HOME", home.string());
  auto bin = c.sandbox.write("bin/ondrel", "#!/bin/sh\n");
  ::chmod(bin.c_str(), 0755);
  c.sandbox.set_env("PATH", bin.parent_path().string() + ":/usr/bin:/bin");
  auto app = c.sandbox.mkdir("src/app");
  auto git = [&](const std::string& args) {
    auto r = process::run(process::Command::shell("git -c user.name=t -c user.email=t@t " + args));
    ASSERT_TRUE(r && r->success()) << args << (r ? r->err : r.error());
  };
  git("init -q " + process::shell_quote(app.string()));
  git("-C " + process::shell_quote(app.string()) + " commit -q --allow-empty -m first");
  auto wt = c.sandbox.path("src/app-wt/task-12");
  git("-C " + process::shell_quote(app.string()) + " worktree add -q " + process::shell_quote(wt.string()));
  auto plain = c.sandbox.mkdir("home/plain");

  // An agent program's terminal (a kind other than "shell") learns its
  // project; a plain shell does not.
  auto project_line = [&](const std::string& id, const std::filesystem::path& cwd, const char* kind = "codex") {
    auto out = c.call("spawn_session", c.request(id, {{"cwd", cwd.string()}, {"kind", kind}}));
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(c.call("write_pty",
                       {{"id", id}, {"data", "echo \"ro\"\"ot=[$ONDREL_PROJECT_ROOT] name=[$ONDREL_SESSION_NAME]\"\r"}})
                    .ok);
    // The typed line reads "ro""ot=", so only the answer holds "root=".
    std::string o = c.output_with(id, "root=[");
    auto at = o.rfind("root=[");
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  };
  auto bare = c.sandbox.mkdir("home/bare");
  EXPECT_NE(project_line("bare", bare, "shell").find("root=[]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bare / ".ondrel.toml"));
  EXPECT_NE(project_line("wt", wt).find("root=[" + app.string() + "]"), std::string::npos);
  EXPECT_NE(project_line("home", home).find("root=[]"), std::string::npos);
  EXPECT_EQ(project_line("plain", plain).find("root=[" + plain.string() + "]"), 0u);
  EXPECT_TRUE(std::filesystem::exists(plain / ".ondrel.toml"));
  EXPECT_FALSE(std::filesystem::exists(wt / ".ondrel.toml"));

  EXPECT_EQ(c.call("session_name", {{"id", "named"}, {"name", "Fix the build"}}).text, "null");
  EXPECT_NE(project_line("named", plain, "shell").find("name=[Fix the build]"), std::string::npos);
}

// Claude Code started through the command, with a stand-in `claude` on the
// login PATH that records what it was started with.
namespace {

struct FakeClaude {
  ondrel::testing::Sandbox home;
  ondrel::testing::EnvGuard env{"HOME", home.root.string()};
  FakeClaude() {
    env.set("SHELL", "/bin/bash");
    auto bin = home.mkdir("bin");
    home.write(".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
    // The application's run that asks which tools the program knows (on a
    // thread of its own, beside the session's start) leaves no trace.
    auto claude = home.write("bin/claude",
                             "#!/bin/sh\n[ \"$1\" = -p ] && [ \"$2\" = --debug-file ] && exit 0\nprintf '%s\\0' "
                             "\"$ONDREL_WS_SESSION\" \"$ONDREL_SESSION_ID\" \"$PWD\" > \"$HOME/claude.env\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$HOME/args.tmp\"\n"
                             "mv \"$HOME/args.tmp\" \"$HOME/claude.args\"\n"
                             "echo CLAUDE-RAN\n");
    ::chmod(claude.c_str(), 0755);
  }
  std::vector<std::string> read(const char* name) const {
    std::vector<std::string> out;
    std::string s = ondrel::testing::read_text(home.root / name), cur;
    for (char ch : s) {
      if (ch) cur += ch;
      else out.push_back(std::exchange(cur, ""));
    }
    return out;
  }
};

}  // namespace

// Counts the probes of the companion's capabilities while it lives; the
// record starts empty, so the first refresh probes at once.
struct CountedCapabilityProbes {
  std::atomic<int> probes{0};
  CountedCapabilityProbes() {
    set_capabilities_prober([this] { return ++probes, OndrelCapabilities{}; }, 120s);
    reset_capabilities_cache();
  }
  ~CountedCapabilityProbes() {
    set_capabilities_prober({}, 120s);
    reset_capabilities_cache();
  }
};

TEST(SpawnSession, ClaudeStartsWithItsSettingsAndTheVerbatimGoal) {
  FakeClaude fake;
  SpawnCommands c;
  CountedCapabilityProbes caps;
  auto project = c.sandbox.mkdir("my project");
  const std::string goal = "  it's $(touch pwned) `id` !! \\x  ";
  auto out = c.call("spawn_session", c.request("c-1", {{"kind", "claude"},
                                                       {"cwd", project.string()},
                                                       {"claudeSessionId", "0A1B-2c3d"},
                                                       {"prompt", goal},
                                                       {"model", "opus"},
                                                       {"person", true}}));
  ASSERT_TRUE(out.ok) << out.text;
  // The start read what the installed companion offers.
  EXPECT_EQ(caps.probes, 1);
  ASSERT_NE(c.output_with("c-1", "CLAUDE-RAN").find("CLAUDE-RAN"), std::string::npos) << c.output("c-1");
  auto args = fake.read("claude.args");
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"--session-id", "0A1B-2c3d", "--settings"}));
  EXPECT_TRUE(std::filesystem::exists(args[3])) << args[3];
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--model", "opus", "--", "it's $(touch pwned) `id` !! \\x"}));
  EXPECT_FALSE(std::filesystem::exists(project / "pwned"));
  EXPECT_EQ(fake.read("claude.env"),
            (std::vector<std::string>{"c-1", "c-1", std::filesystem::canonical(project).string()}));
  // The folder was marked trusted for Claude Code.
  EXPECT_NE(ondrel::testing::read_text(fake.home.root / ".claude.json").find("my project"), std::string::npos);

  // Resuming names the conversation and sends no goal; a role without
  // rights gives its brief; the balance, which this build cannot hand over,
  // leaves a note before the program's output.
  ASSERT_TRUE(c.call("kill_pty", {{"id", "c-1"}}).ok);
  std::filesystem::remove(fake.home.root / "claude.args");
  out = c.call("spawn_session", c.request("c-1", {{"kind", "claude"},
                                                  {"cwd", project.string()},
                                                  {"claudeSessionId", "0A1B-2c3d"},
                                                  {"prompt", goal},
                                                  {"resume", true},
                                                  {"role", "researcher"},
                                                  {"balance", true}}));
  ASSERT_TRUE(out.ok) << out.text;
  ondrel::testing::eventually([&] { return std::filesystem::exists(fake.home.root / "claude.args"); }, 20s, 20ms);
  args = fake.read("claude.args");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2),
            (std::vector<std::string>{"--resume", "0A1B-2c3d"}));
  EXPECT_EQ(std::find(args.begin(), args.end(), "--"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--append-system-prompt"), args.end());
  // No model catalog offers the Claude gateway path here: the balance is not used.
  EXPECT_NE(c.output("c-1").find("Ondrel models are not available for Claude Code yet, so this session uses "
                                 "your own subscription.\r\n"),
            std::string::npos)
      << c.output("c-1");

  // With a team's vault named it runs in the Orchestrator's folder.
  ASSERT_TRUE(c.call("kill_pty", {{"id", "c-1"}}).ok);
  std::filesystem::remove(fake.home.root / "claude.env");
  out = c.call("spawn_session", c.request("c-2", {{"kind", "claude"},
                                                  {"cwd", "/nonexistent-folder"},
                                                  {"claudeSessionId", "0A1B-2c3e"},
                                                  {"queenVault", "team-1"},
                                                  {"person", true}}));
  ASSERT_TRUE(out.ok) << out.text;
  ondrel::testing::eventually([&] { return fake.read("claude.env").size() == 3; }, 20s, 20ms);
  EXPECT_EQ(fake.read("claude.env"),
            (std::vector<std::string>{"c-2", "c-2", std::filesystem::canonical(c.state->queen_dir).string()}));
  // Without that folder it does not run in the home folder instead.
  ASSERT_TRUE(c.call("kill_pty", {{"id", "c-2"}}).ok);
  std::filesystem::remove_all(c.state->queen_dir);
  out = c.call("spawn_session", c.request("c-2", {{"kind", "claude"},
                                                  {"cwd", project.string()},
                                                  {"claudeSessionId", "0A1B-2c3e"},
                                                  {"queenVault", "team-1"},
                                                  {"person", true}}));
  EXPECT_FALSE(out.ok) << out.text;
}

namespace {

// The text PowerShell runs for -EncodedCommand: Base64 of UTF-16LE (the
// launch texts here are ASCII).
std::string encoded_command_text(const std::string& b64) {
  std::string bytes(b64.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::string out;
  for (size_t i = 0; i + 1 < len; i += 2) out += bytes[i];
  return out;
}

}  // namespace

// Under PowerShell Claude Code's arguments reach it through a file that the
// launcher reads and deletes, in a terminal and in the stream alike; a
// temporary folder that is not there refuses the start in the launch's words.
TEST(SpawnSession, PowerShellStartsClaudeFromAnArgumentsFile) {
  FakeClaude fake;
  SpawnCommands c;
  ondrel::testing::Sandbox temp;
  const auto project = c.sandbox.mkdir("proj");
  // The stream start first makes sure Claude Code is here.
  const auto local = fake.home.write(".claude/local/claude", "#!/bin/sh\n");
  ::chmod(local.c_str(), 0755);
  struct Case {
    bool stream;
    std::string temp_folder;
    std::string args_begin;  // empty: refused
  };
  const std::string not_there = (temp.root / "gone").string();
  const std::vector<Case> cases = {
      {false, temp.root.string(), "--session-id 0A1B-2c3d --settings "},
      {true, temp.root.string(), "-p --input-format stream-json --output-format stream-json --verbose "},
      {false, not_there, ""},
      {true, not_there, ""},
  };
  for (const auto& t : cases) {
    ClaudeStart s;
    s.claude.id = "ps-1";
    s.claude.cwd = project.string();
    s.claude.claude_session_id = "0A1B-2c3d";
    s.claude.prompt = "say \"$HOME\"";
    s.claude.stream = t.stream;
    s.worker.person = true;
    ondrel::testing::EnvGuard tmpdir("TMPDIR", t.temp_folder);
    auto built = build_claude_launch(*c.state, c.app, s, "/usr/bin/pwsh", [] { return true; });
    const std::string what = std::string(t.stream ? "stream" : "terminal") + " in " + t.temp_folder;
    if (t.args_begin.empty()) {
      ASSERT_FALSE(built) << what;
      EXPECT_EQ(built.error().sentence,
                "The session's start arguments could not be written (No such file or directory). The session was "
                "not started.")
          << what;
      continue;
    }
    ASSERT_TRUE(built) << what << ": " << built.error().sentence;
    ASSERT_EQ(built->argv.size(), 5u) << what;
    const std::string script = t.stream ? encoded_command_text(built->argv[4]) : built->argv[4];
    EXPECT_EQ(built->argv[0], "/usr/bin/pwsh");
    EXPECT_EQ(built->argv[3], t.stream ? "-EncodedCommand" : "-c") << what;
    const std::string read = "[IO.File]::ReadAllText('";
    const auto at = script.find(read);
    ASSERT_NE(at, std::string::npos) << what << ": " << script;
    const std::string file = script.substr(at + read.size(), script.find("')", at) - at - read.size());
    EXPECT_EQ(std::filesystem::path(file).parent_path(), temp.root) << what;
    const std::string args = ondrel::testing::read_text(file);
    // No program word: the launcher finds Claude Code itself.
    EXPECT_TRUE(args.starts_with(t.args_begin)) << what << ": " << args;
    std::filesystem::remove(file);
  }
}

// Closing a session lets go of everything this run holds for it: its
// standing as a caller and its pinned run on a host, also when no terminal
// of it runs here.
TEST(SpawnSession, KillPtyLetsGoOfTheSessionsRecords) {
  SpawnCommands c;
  const std::string before = remote_data_dir();
  set_remote_data_dir(c.sandbox.root);
  caller_registry().equip_session("c0ffee-77", CallerKind::worker);
  ASSERT_TRUE(caller_registry().issue_session_token("c0ffee-77", CallerKind::worker, HostOrigin{"box", 7}));
  remember_host_run(c.sandbox.root, "c0ffee-77", HostRun{"box", "$1", 1700000000, 42, "/usr/bin/tmux", "/tmp/s"});
  EXPECT_EQ(c.call("kill_pty", {{"id", "c0ffee-77"}, {"host", "local"}}).text, "null");
  EXPECT_FALSE(caller_registry().equipped_kind("c0ffee-77"));
  // The Orchestrator's close says so (an id too short to be registered).
  EXPECT_EQ(c.call("kill_pty", {{"id", "q-1"}, {"host", nullptr}, {"queen", true}}).text, "null");
  EXPECT_FALSE(host_run_for(c.sandbox.root, "c0ffee-77"));
  reset_host_run_table();
  set_remote_data_dir(before);
}
