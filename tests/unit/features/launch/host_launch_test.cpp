// Sessions on an SSH host (the test server): the launch probe and its trust
// step, the session's files there, the start in the private tmux server and
// its reuse, the attached terminal, and a link that drops and comes back.
#include "features/launch/host_launch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "base/process.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/attach/hook_settings.hpp"
#include "features/attach/plan_store.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/launch/spawn.hpp"
#include "features/queen/endpoint.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/probe.hpp"
#include "features/remote/ssh.hpp"
#include "features/rights/host_probe.hpp"
#include "features/roles/roles.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "support/claude_rig.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::SshRig;

std::string unique_id(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

TEST(HostLaunchProbe, ReadsTheAnswerBlocks) {
  auto p = parse_host_launch_probe("rig", "~/src/p",
                                   "@@home\n/home/u\n@@cwd\n/home/u/src/p\n@@bin\n\n@@caps\n\n@@user\n{\"a\": 1}\n"
                                   "@@proj\nnot json\n@@state\n  \n@@trust\nkept\n@@lsp\ngo-lsp@m\nbad id!\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->home, "/home/u");
  EXPECT_EQ(p->cwd, "/home/u/src/p");
  EXPECT_FALSE(p->ondrel_bin);
  EXPECT_EQ(p->user_settings, Json({{"a", 1}}));
  EXPECT_FALSE(p->project_settings);
  EXPECT_FALSE(p->claude_state);
  EXPECT_EQ(p->lsp_plugins, std::vector<std::string>{"go-lsp@m"});
  EXPECT_EQ(p->proxy_why, "the host did not report its Ondrel proxy");

  EXPECT_EQ(parse_host_launch_probe("rig", "~/x", "@@jail\n/h/x\n").error(),
            "~/x is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
  EXPECT_EQ(parse_host_launch_probe("rig", "~/src/n", "@@nodir\n").error(), "~/src/n is not a folder on rig.");
  EXPECT_EQ(parse_host_launch_probe("rig", "~/src/n", "").error(), "the remote home is unknown");
  EXPECT_EQ(parse_host_launch_probe("rig", "~/src/n", "@@home\n/h\n").error(), "the remote folder is unknown");
}

TEST(HostLaunchLines, ByKind) {
  SpawnRequest r;
  r.id = "s1";
  r.kind = "shell";
  auto shell = host_session_lines(r, "/h", "");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->start, "exec bash -l");
  EXPECT_TRUE(shell->files.empty());

  r.tui = "codex";
  EXPECT_EQ(host_session_lines(r, "/h", "")->resume, "codex resume --last; exec bash -l");
  r.tui = "nano";
  EXPECT_EQ(host_session_lines(r, "/h", "").error(), "This agent does not run in a terminal on a host.");
  r.tui.reset();
  r.login = "aider";
  EXPECT_EQ(host_session_lines(r, "/h", "").error(), "Unknown agent.");

  SpawnRequest c;
  c.id = "s2";
  c.kind = "claude";
  EXPECT_EQ(host_session_lines(c, "/h", "").error(), "missing claude session id");
  c.claude_session_id = "abcg";
  EXPECT_EQ(host_session_lines(c, "/h", "").error(), "invalid claude session id");
  c.claude_session_id = "ab12";
  c.prompt = "  it's done  ";
  auto claude = host_session_lines(c, "/h", " '--model' 'm'");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->start,
            "claude --session-id ab12 --settings '/h/.local/share/reror-oradod/settings-s2.json' '--model' 'm' -- "
            "'it'\\''s done'; exec bash -l");
  EXPECT_EQ(
      claude->resume,
      "claude --resume ab12 --settings '/h/.local/share/reror-oradod/settings-s2.json' '--model' 'm'; exec bash -l");
  c.resume = true;
  c.prompt = "   ";
  EXPECT_TRUE(host_session_lines(c, "/h", "")->start.starts_with("claude --resume ab12 "));
}

TEST(HostLaunch, MakesTheAppsMcpServersStartTheHostsBridge) {
  const std::string run = "/h/.local/share/reror-oradod/run";
  auto out = rewrite_mcp_config_for_remote(
      R"({"mcpServers": {"cloud": {"type": "http", "url": "http://127.0.0.1:4100/agent/tok",
                                    "headers": {"X-WS-Session": "s1"}},
                          "own": {"type": "http", "url": "http://127.0.0.1:9999/x"},
                          "queen": {"url": "http://127.0.0.1:4100/mcp/tok"}}})",
      4100, run);
  ASSERT_TRUE(out) << out.error();
  auto doc = json::parse(*out);
  ASSERT_TRUE(doc);
  const Json servers = (*doc)["mcpServers"];
  EXPECT_EQ(servers["cloud"], Json::parse(R"({"type": "stdio", "command": "python3",
      "args": ["-I", "/h/.local/share/reror-oradod/run/bridge.py", "agent"], "env": {"ONDREL_CLOUD_SESSION": "s1"}})"));
  EXPECT_EQ(servers["queen"]["args"][2], "mcp");
  EXPECT_EQ(servers["queen"]["env"]["ONDREL_CLOUD_SESSION"], "");
  EXPECT_EQ(servers["own"]["url"], "http://127.0.0.1:9999/x");
  EXPECT_EQ(
      rewrite_mcp_config_for_remote(R"({"mcpServers": {"x": {"url": "http://127.0.0.1:4100/"}}})", 4100, run).error(),
      "unknown app endpoint /");
  EXPECT_EQ(rewrite_mcp_config_for_remote(R"({"note": "http://127.0.0.1:4100/agent/t"})", 4100, run).error(),
            "the MCP config still names this computer's channel");
  EXPECT_FALSE(rewrite_mcp_config_for_remote("{", 4100, run));
}

TEST(HostLaunch, ReadsTheHostsProxyCheckAndRefusesWhereTheHostSaysSo) {
  struct Case {
    std::optional<std::string> block;
    std::optional<uint16_t> port;
    std::string why;
    bool retry;
  };
  const std::string long_why(300, 'w');
  const Case cases[] = {
      {std::nullopt, std::nullopt, "the host did not report its Ondrel proxy", false},
      {"noise\n", std::nullopt, "the host did not report its Ondrel proxy", false},
      {R"(  {"port": 4444, "verified": true, "why": ""})", 4444, "", false},
      {R"({"port": 0, "verified": true})", std::nullopt, "the host's Ondrel proxy could not be verified", false},
      {R"({"port": 4444, "verified": false, "why": "no Ondrel proxy answers", "retry": true})", std::nullopt,
       "no Ondrel proxy answers", true},
      {R"({"verified": false, "why": ")" + long_why + R"("})", std::nullopt, std::string(200, 'w'), false},
      {R"({"verified": false, "why": "\u0001\u0007"})", std::nullopt, "the host's Ondrel proxy could not be verified",
       false},
  };
  for (const auto& c : cases) {
    HostLaunchProbe p;
    read_host_proxy_answer(c.block, p);
    EXPECT_EQ(p.proxy_port, c.port) << c.block.value_or("(none)");
    EXPECT_EQ(p.proxy_why, c.why) << c.block.value_or("(none)");
    EXPECT_EQ(p.proxy_retry, c.retry) << c.block.value_or("(none)");
  }
  EXPECT_FALSE(proxy_refusal(true, true, "x", "box"));
  EXPECT_FALSE(proxy_refusal(false, false, "x", "box"));
  EXPECT_EQ(*proxy_refusal(false, true,
                           "No verified Ondrel proxy on box: no Ondrel proxy answers on 127.0.0.1:4444. Claude goes "
                           "to its provider directly with its own sign-in.",
                           "box"),
            "Not started: No verified Ondrel proxy on box: no Ondrel proxy answers on 127.0.0.1:4444. box is set to "
            "refuse sessions without a verified Ondrel proxy (Settings \u203a Remote computers).");
}

// ---- on the test server

struct Commands {
  testing::Sandbox sandbox;
  Dispatcher d;
  testing::FakeApp app;
  std::shared_ptr<AppState> state;
  std::vector<std::string> ids;
  // The app's own loopback server, which sessions on the host reach through
  // the host's forwarded socket.
  std::shared_ptr<HookReceiver> receiver;
  static constexpr const char* kHookToken = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kAgentToken = "fedcba9876543210fedcba9876543210";

  // With `mcp`, the receiver serves the app's MCP endpoints, its callers
  // checked as the application checks them.
  explicit Commands(bool mcp = false) {
    EXPECT_TRUE(register_feature(d, "launch"));
    EXPECT_TRUE(register_feature(d, "terminals"));
    HookReceiver::Options options{.port = 0};
    if (mcp) {
      auto endpoint = std::make_shared<McpEndpointOptions>();
      endpoint->tool_wait = 2s;
      endpoint->probe.host_of_channel_process = [](uint32_t pid) { return host_for_master_pid(pid); };
      endpoint->probe.check_proof_on_host = [](std::string_view host, std::string_view session,
                                               std::string_view name) -> std::expected<HostProcess, std::string> {
        auto found = verify_host_proof(std::string(host), std::string(session), name);
        if (!found) return std::unexpected(found.error());
        return HostProcess{found->first, found->second};
      };
      options.mcp = [this, endpoint](std::unique_ptr<HttpExchange> e, bool agent) {
        queen_mcp_http(app, std::move(e), agent, *endpoint);
      };
    }
    auto r = HookReceiver::start(app, kAgentToken, kHookToken, std::move(options));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (r) receiver = *r;
    state = std::make_shared<AppState>(
        AppState::create(sandbox.root, kHookToken, kAgentToken, receiver ? receiver->port() : 1));
    sandbox.set_env("CLAUDE_CONFIG_DIR", sandbox.mkdir("claude").string());
    EXPECT_TRUE(install_hook_settings(state->settings_path, state->hook_port, kHookToken, false));
    d.manage(state);
  }
  ~Commands() {
    for (auto& id : ids) {
      auto host = kill_pty_session(state->terminals, id);
      if (host) end_host_session(*host, id);
    }
    std::this_thread::sleep_for(50ms);
    if (receiver) receiver->stop();
  }
  std::vector<Json> agent_events(const std::string& id) {
    std::lock_guard lk(app.mu);
    std::vector<Json> out;
    for (auto& [name, payload] : app.events)
      if (name == "agent-event" && payload.value("ws_session", "") == id) out.push_back(payload);
    return out;
  }
  testing::CommandAnswer spawn(const std::string& id, Json extra) {
    ids.push_back(id);
    Json j = {{"id", id}, {"kind", "shell"}, {"resume", false}, {"cols", 80}, {"rows", 24}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    auto r = testing::dispatch_and_wait(d, app, "spawn_session", std::move(j));
    EXPECT_TRUE(r);
    return r.value_or(testing::CommandAnswer{});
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
  size_t exits(const std::string& id) {
    std::lock_guard lk(app.mu);
    size_t n = 0;
    for (auto& [name, payload] : app.events) n += name == "pty-exit" && payload["id"] == id;
    return n;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
};

TEST(HostLaunchRig, ProbeRefusesFoldersAndTrustsTheProjectOnce) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string rel = "~/" + rig->scratch() + "/" + unique_id("trust");
  const std::string abs = rig->home() + rel.substr(1);
  rig->host_bash("mkdir -p " + process::shell_quote(abs) + " && rm -f ~/.claude.json");

  EXPECT_EQ(host_launch_probe(SshRig::kAlias, "~/work/app", false).error(),
            "~/work/app is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
  EXPECT_EQ(host_launch_probe(SshRig::kAlias, rel + "-missing", false).error(),
            rel + "-missing is not a folder on rig.");

  auto p = host_launch_probe(SshRig::kAlias, rel, true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->home, rig->home());
  EXPECT_EQ(p->cwd, abs);
  std::string state = rig->host_bash("cat ~/.claude.json; echo; stat -c %a ~/.claude.json");
  auto doc = json::parse(state.substr(0, state.rfind('\n', state.size() - 2)));
  ASSERT_TRUE(doc) << state;
  EXPECT_EQ((*doc)["projects"][abs]["hasTrustDialogAccepted"], true);
  EXPECT_EQ((*doc)["lspRecommendationDisabled"], true);
  EXPECT_TRUE(state.ends_with("600\n")) << state;
  // A second start finds nothing to change; an array is never replaced.
  std::string before = rig->host_bash("stat -c %Y%i ~/.claude.json");
  ASSERT_TRUE(host_launch_probe(SshRig::kAlias, rel, true));
  EXPECT_EQ(rig->host_bash("stat -c %Y%i ~/.claude.json"), before);
  rig->host_bash("echo '[1]' > ~/.claude.json");
  ASSERT_TRUE(host_launch_probe(SshRig::kAlias, rel, true));
  EXPECT_EQ(rig->host_bash("cat ~/.claude.json"), "[1]\n");
  rig->host_bash("rm -f ~/.claude.json; rm -rf " + process::shell_quote(abs));
}

TEST(HostLaunchRig, ARolesBriefNamesTheForgesOfTheRepositoryThere) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string dir = rig->home() + "/" + rig->scratch() + "/" + unique_id("forge");
  rig->host_bash("mkdir -p " + dir + "/plain " + dir + "/repo && cd " + dir +
                 "/repo && git init -q && git remote add origin git@github.com:o/r.git && "
                 "git remote add mirror https://gitlab.com/o/r.git");
  auto repo = host_brief_facts(SshRig::kAlias, dir + "/repo");
  EXPECT_TRUE(repo.git && repo.has_remote && repo.host_remote && repo.github && repo.gitlab);
  EXPECT_FALSE(repo.remote_answers);
  auto plain = host_brief_facts(SshRig::kAlias, dir + "/plain");
  EXPECT_FALSE(plain.git || plain.has_remote || plain.github || plain.gitlab);
  auto away = host_brief_facts(SshRig::kRefused, dir + "/repo");
  EXPECT_FALSE(away.git || away.has_remote);
  rig->host_bash("rm -rf " + dir);
}

TEST(HostLaunchRig, ShellSessionRunsThereAndIsReusedOnResume) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Commands c;
  const std::string id = unique_id("shell");
  const std::string folder = "~/" + rig->scratch();
  auto first = c.spawn(id, {{"host", SshRig::kAlias}, {"cwd", folder}});
  ASSERT_TRUE(first.ok) << first.text;
  auto run = host_run_for(remote_data_dir(), id);
  ASSERT_TRUE(run);

  std::string conf = rig->host_bash(
      "cat ~/.local/share/reror-oradod/tmux.conf; stat -c %a ~/.local/share/reror-oradod/tmux.conf");
  EXPECT_EQ(conf, std::string(kPrivateTmuxConf) + "600\n");

  ASSERT_TRUE(write_to_terminal(c.state->terminals, id, "echo \"on-host:$ONDREL_WS_SESSION\"\r"));
  EXPECT_TRUE(c.wait_for([&] { return c.output(id).find("on-host:" + id) != std::string::npos; })) << c.output(id);

  // The terminal here goes; the session there stays and is attached again.
  kill_pty_session(c.state->terminals, id);
  auto again = c.spawn(id, {{"host", SshRig::kAlias}, {"cwd", folder}, {"resume", true}, {"replay", true}});
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(host_run_for(remote_data_dir(), id)->tmux_id, run->tmux_id);
}

TEST(HostLaunchRig, ClaudeSessionsPostTheirHooksThroughTheHostsSocket) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Commands c;
  const std::string id = unique_id("hooks");
  auto started = c.spawn(id, {{"host", SshRig::kAlias},
                              {"cwd", "~/" + rig->scratch()},
                              {"kind", "claude"},
                              {"claudeSessionId", "4f1c2b7e-0d3a-4c55-9e61-2a7b8c9d0e1f"}});
  ASSERT_TRUE(started.ok) << started.text;
  const std::string text = rig->host_bash("cat ~/.local/share/reror-oradod/settings-" + id + ".json");
  EXPECT_EQ(text.find(Commands::kHookToken), std::string::npos) << "the token travels only in the run files";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  const std::string post = (*doc)["hooks"]["Stop"][0]["hooks"][0]["command"];
  EXPECT_NE(post.find(rig->home() + "/.local/share/reror-oradod/run/hook.curl"), std::string::npos) << post;
  const Json dirs = (*doc)["permissions"]["additionalDirectories"];
  ASSERT_EQ(dirs.size(), 2u) << dirs;
  EXPECT_EQ(dirs[0], rig->home() + "/src");
  EXPECT_TRUE(dirs[1] == rig->home() + "/ondrel-orchestrator" || dirs[1] == rig->home() + "/rovu-zavoz") << dirs;
  // A host whose Orchestrator folder has the older name, as its probe found.
  if (rig->host_bash("test -d ~/ondrel-orchestrator && echo there || true").empty()) {
    rig->host_bash("mkdir -p ~/rovu-zavoz");
    (void)probe_host(SshRig::kAlias);
    EXPECT_EQ(host_orchestrator_folder(SshRig::kAlias), "rovu-zavoz");
    rig->host_bash("rmdir ~/rovu-zavoz");
  }

  // The hook command as Claude Code runs it there reaches the app here.
  rig->host_bash(
      "printf '%s' '{\"hook_event_name\":\"Stop\",\"last_assistant_message\":\"from-host\"}' | "
      "ONDREL_WS_SESSION=" +
      id + " bash -c " + process::shell_quote(post));
  ASSERT_TRUE(c.wait_for([&] {
    for (const auto& e : c.agent_events(id))
      if (e["event"].value("summary", "") == "from-host") return true;
    return false;
  }));
}

// Talks MCP through the host's bridge as Claude Code would: one line at a
// time, each answer awaited; the answers go to the file of its first
// argument, the session is its second.
constexpr std::string_view kBridgeDriver =
    "import json, os, subprocess, sys\n"
    "env = dict(os.environ, ONDREL_CLOUD_SESSION=sys.argv[2])\n"
    "b = subprocess.Popen(['python3', '-I', os.path.expanduser('~/.local/share/reror-oradod/run/bridge.py'), "
    "'agent'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)\n"
    "lines = [{'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {}},\n"
    "         {'jsonrpc': '2.0', 'id': 2, 'method': 'tools/call', 'params': {'name': 'cloud_budget', "
    "'arguments': {}}}]\n"
    "with open(sys.argv[1] + '.tmp', 'w') as f:\n"
    "    for m in lines:\n"
    "        b.stdin.write(json.dumps(m) + '\\n'); b.stdin.flush()\n"
    "        f.write(b.stdout.readline())\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n";

TEST(HostLaunchRig, AWorkerOnAHostHoldsItsRightsAndReachesTheAppsToolsThroughTheBridge) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Commands c(true);
  const std::string repo = rig->home() + "/" + rig->scratch() + "/" + unique_id("worker");
  const std::string standin = (std::filesystem::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  rig->host_bash("mkdir -p ~/.local/bin " + repo + " && cd " + repo +
                 " && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one");
  // Without the companion tool there, rights cannot be held: no start.
  rig->host_bash("rm -f ~/.local/bin/ondrel ~/.local/share/reror-oradod/path.env");
  const std::string refused_id = unique_id("norights");
  auto refused = c.spawn(refused_id, {{"host", SshRig::kAlias},
                                      {"cwd", repo},
                                      {"kind", "claude"},
                                      {"role", "developer"},
                                      {"claudeSessionId", "5f1c2b7e-0d3a-4c55-9e61-2a7b8c9d0e1f"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("Role rights are on, but the Ondrel on rig has no ondrel hook rights"), std::string::npos)
      << refused.text;
  ASSERT_TRUE(rights::host_rights_status(SshRig::kAlias));
  EXPECT_FALSE(rights::host_rights_status(SshRig::kAlias)->ok);

  // Its model proxy there is off, so the launch starts none on this machine.
  rig->host_bash("cp " + process::shell_quote(standin) +
                 " ~/.local/bin/ondrel && mkdir -p -m 700 ~/.ondrel && "
                 "echo '{\"capabilities_extra\": {\"proxy\": {\"enabled\": false}}}' > "
                 "~/.ondrel/standin-scenario.json");
  // Worker ids are hexadecimal digits and "-", like the interface's.
  const std::string id = unique_id("c0ffee");
  auto started = c.spawn(id, {{"host", SshRig::kAlias},
                              {"cwd", repo},
                              {"kind", "claude"},
                              {"role", "developer"},
                              {"claudeSessionId", "6f1c2b7e-0d3a-4c55-9e61-2a7b8c9d0e1f"}});
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_TRUE(rights::host_rights_status(SshRig::kAlias)->ok);
  const std::string dir = rig->home() + "/.local/share/reror-oradod";

  // The rights document and the bridge's MCP file are the session's files
  // there; the start line names both.
  auto doc = json::parse(rig->host_bash("cat " + dir + "/rights-" + id + ".json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["profile"]["id"], "developer") << *doc;
  EXPECT_EQ(rig->host_bash("stat -c %a " + dir + "/rights-" + id + ".json"), "600\n");
  const std::string mcp_text = rig->host_bash("cat " + dir + "/cloud-mcp-" + id + "-0.json");
  EXPECT_EQ(mcp_text.find(Commands::kAgentToken), std::string::npos) << "the token stays in the run folder";
  auto mcp = json::parse(mcp_text);
  ASSERT_TRUE(mcp) << mcp_text;
  const Json server = (*mcp)["mcpServers"]["cloud"];
  EXPECT_EQ(server["command"], "python3");
  EXPECT_EQ(server["args"], Json::array({"-I", dir + "/run/bridge.py", "agent"}));
  EXPECT_EQ(server["env"]["ONDREL_CLOUD_SESSION"], id);
  const std::string script = rig->host_bash("cat " + dir + "/" + launch_script_name(id));
  EXPECT_NE(script.find("ONDREL_RIGHTS_FILE='" + dir + "/rights-" + id + ".json'"), std::string::npos);
  EXPECT_NE(script.find("--mcp-config '" + dir + "/ondrel-mcp.json' '" + dir + "/cloud-mcp-" + id + "-0.json'"),
            std::string::npos);
  const std::string settings = rig->host_bash("cat " + dir + "/settings-" + id + ".json");
  EXPECT_NE(settings.find("hook rights"), std::string::npos) << settings;
  // The attach plan read the host's proxy check.
  auto plan = attach_plan_of(id);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->proxy.on);
  EXPECT_EQ(plan->proxy.why,
            "No verified Ondrel proxy on rig: the Ondrel proxy is turned off there. Claude goes to "
            "its provider directly with its own sign-in.");

  // From the session's pane (Claude Code is not installed on the test
  // server, so a shell is left there) the bridge proves who calls: the app
  // takes the call as the worker's and its tool gate answers.
  const std::string out = dir + "/bridge-" + id + ".out";
  ASSERT_TRUE(c.wait_for([&] { return c.output(id).find("command not found") != std::string::npos; })) << c.output(id);
  const std::string driver = dir + "/driver-" + id + ".py";
  rig->host_bash("printf '%s' " + process::shell_quote(std::string(kBridgeDriver)) + " > " + driver);
  ASSERT_TRUE(write_to_terminal(c.state->terminals, id, "python3 " + driver + " " + out + " " + id + "\r"));
  ASSERT_TRUE(c.wait_for([&] { return !rig->host_bash("cat " + out + " 2>/dev/null || true").empty(); }))
      << c.output(id);
  const std::string answers = rig->host_bash("cat " + out);
  EXPECT_NE(answers.find("\"serverInfo\""), std::string::npos) << answers;
  EXPECT_NE(answers.find("cloud_budget is a Rovur tool"), std::string::npos) << answers;

  // The same bridge run outside the session's pane is refused at once.
  const std::string stray = dir + "/bridge-stray-" + id + ".out";
  rig->host_bash("python3 " + driver + " " + stray + " " + id);
  const std::string strays = rig->host_bash("cat " + stray);
  EXPECT_EQ(strays.find("\"serverInfo\""), std::string::npos) << strays;
  EXPECT_NE(strays.find("is not in the session's pane"), std::string::npos) << strays;
  rig->host_bash("rm -f " + out + " " + stray + " " + driver + " ~/.local/bin/ondrel; rm -rf " + repo + " ~/.ondrel");
}

// The real Claude Code on the host, against the scripted model here: the
// host user's profile points it at the model. A Developer whose rights let
// it write only its sandbox there tries a Write outside (the rights hook
// denies it), one inside (it goes through) and one of the app's tools (it
// reaches the app through the bridge).
TEST(HostLaunchRig, RealClaudeCodeWorkerIsHeldToItsRightsAndReachesTheApp) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Commands c(true);
  const std::string id = unique_id("c0ffee");
  const std::string dir = rig->home() + "/.local/share/reror-oradod";
  const std::string inside = dir + "/sandbox-" + id + "/allowed.txt";
  const std::string outside = rig->home() + "/outside-" + id + "/denied.txt";
  const Json script = Json::array(
      {Json{{"text", "Outside first."},
            {"tool_use", {{"name", "Write"}, {"input", {{"file_path", outside}, {"content", "no"}}}}}},
       Json{{"text", "Now inside."},
            {"tool_use", {{"name", "Write"}, {"input", {{"file_path", inside}, {"content", "yes"}}}}}},
       Json{{"text", "The app now."},
            {"tool_use", {{"name", "mcp__cloud__cloud_overview"}, {"input", Json::object()}}}},
       Json{{"text", "All tried."}}});
  ONDREL_START_CLAUDE_RIG(model, c.sandbox.mkdir("model"), script.dump());

  const std::string repo = rig->home() + "/" + rig->scratch() + "/" + unique_id("real");
  const std::string standin = (std::filesystem::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  const std::string claude = std::filesystem::canonical(model->claude()).string();
  rig->host_bash(
      "set -e; mkdir -p ~/.local/bin ~/.claude ~/.ondrel " + repo + " $(dirname " + outside + "); cd " + repo +
      "; git init -q -b main; cp " + process::shell_quote(standin) + " ~/.local/bin/ondrel; ln -sf " +
      process::shell_quote(claude) +
      " ~/.local/bin/claude; cp -p ~/.bash_profile ~/.bash_profile.kept 2>/dev/null "
      "|| true; echo '{\"capabilities_extra\": {\"proxy\": {\"enabled\": false}}}' > ~/.ondrel/standin-scenario.json; "
      "echo '{\"hasCompletedOnboarding\": true, \"customApiKeyResponses\": {\"approved\": "
      "[\"rig-0000000000000000\"], \"rejected\": []}, \"projects\": {}}' > ~/.claude.json; "
      "echo '{\"permissions\": {\"defaultMode\": \"default\", \"disableAutoMode\": \"disable\"}}' > "
      "~/.claude/settings.json; printf '%s\\n' 'export ANTHROPIC_BASE_URL=http://127.0.0.1:" +
      std::to_string(model->port()) +
      "' 'export ANTHROPIC_API_KEY=sk-ant-api03-ondrel-rig-0000000000000000' "
      "'export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1' 'export DISABLE_AUTOUPDATER=1' "
      "'export CLAUDE_CODE_MAX_RETRIES=1' > ~/.bash_profile");
  // The person's Developer writes only its sandbox and review folders and
  // may use Write and the app's overview without asking.
  RoleRegistry roles = load_roles_registry(c.state->data_dir);
  for (auto& role : roles.roles)
    if (role.id == "developer") {
      role.profile->write = {"sandbox", "review_records"};
      role.allow = {"Write", "mcp__cloud__cloud_overview"};
      role.permission = "acceptEdits";
    }
  ASSERT_TRUE(save_roles_registry(c.state->data_dir, roles));

  auto started = c.spawn(id, {{"host", SshRig::kAlias},
                              {"cwd", repo},
                              {"kind", "claude"},
                              {"role", "developer"},
                              {"prompt", "Try the writes."},
                              {"claudeSessionId", "7f1c2b7e-0d3a-4c55-9e61-2a7b8c9d0e1f"}});
  // The model's log: one JSON line per request.
  const auto turn_bodies = [&] {
    std::vector<std::string> out;
    std::istringstream in(testing::read_text(model->log()));
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line); j && (*j)["kind"] == "turn") out.push_back(json::dump((*j)["body"]));
    return out;
  };
  const auto turns = [&] { return turn_bodies().size(); };
  const bool all = started.ok && c.wait_for([&] { return turns() >= 4; }, 150s);
  const std::string written = rig->host_bash("cat " + inside + " 2>/dev/null || true");
  const std::string denied = rig->host_bash("test -e " + outside + " && echo there || true");
  rig->host_bash(
      "rm -f ~/.bash_profile ~/.local/bin/ondrel ~/.local/bin/claude ~/.claude.json; "
      "mv ~/.bash_profile.kept ~/.bash_profile 2>/dev/null || true; rm -rf ~/.ondrel " +
      repo + " $(dirname " + outside + ")");
  ASSERT_TRUE(started.ok) << started.text;
  ASSERT_TRUE(all) << c.output(id);
  EXPECT_EQ(written, "yes");
  EXPECT_EQ(denied, "");
  const auto bodies = turn_bodies();
  EXPECT_NE(bodies[1].find(outside + " lies outside the folders this role may write."), std::string::npos) << bodies[1];
  const std::string last = bodies.back();
  EXPECT_EQ(last.find("was refused"), std::string::npos) << last;
  EXPECT_NE(last.find("The app did not answer in time."), std::string::npos) << last;
}

// The alias "rig-drop" reaches the server; `down` points it at a port where
// nothing listens, as if the host had gone away.
void point_drop_alias(SshRig* rig, const std::filesystem::path& file, bool down) {
  std::ifstream in(rig->config_file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::smatch m;
  std::string block = text.substr(0, text.find("\n\n") + 2);
  std::regex refused("Host " + std::string(SshRig::kRefused) + "\\n  HostName [^\\n]*\\n  Port (\\d+)");
  ASSERT_TRUE(std::regex_search(text, m, refused));
  block = std::regex_replace(block, std::regex("^Host [^\\n]*"), "Host rig-drop");
  if (down) block = std::regex_replace(block, std::regex("Port \\d+"), "Port " + m[1].str());
  std::ofstream(file.string() + ".tmp") << text << block;
  std::filesystem::rename(file.string() + ".tmp", file);
  set_ssh_config_file(file.string());
}

TEST(HostLaunchRig, ADroppedLinkIsOfflineAndReattachesToTheSameAgent) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Commands c;
  const auto config = c.sandbox.root / "ssh_config";
  point_drop_alias(rig, config, false);
  const std::string id = unique_id("drop");
  auto started = c.spawn(id, {{"host", "rig-drop"}, {"cwd", "~/" + rig->scratch()}});
  ASSERT_TRUE(started.ok) << started.text;
  ASSERT_TRUE(write_to_terminal(c.state->terminals, id, "echo \"pid:$$\"\r"));
  ASSERT_TRUE(c.wait_for([&] { return c.output(id).find("pid:") != std::string::npos; })) << c.output(id);
  const auto pane = host_run_for(remote_data_dir(), id)->pane;

  point_drop_alias(rig, config, true);
  close_host_master("rig-drop");
  ASSERT_TRUE(c.wait_for([&] {
    return c.output(id).find("dropped; the agent keeps running there") != std::string::npos;
  })) << c.output(id);
  // Offline, not gone: the session stays and keeps what is typed.
  EXPECT_EQ(c.exits(id), 0u);
  ASSERT_TRUE(write_to_terminal(c.state->terminals, id, "echo \"back:$((40+2))\"\r"));

  point_drop_alias(rig, config, false);
  EXPECT_TRUE(c.wait_for([&] { return c.output(id).find("back:42") != std::string::npos; }, 120s)) << c.output(id);
  EXPECT_EQ(host_run_for(remote_data_dir(), id)->pane, pane);
  EXPECT_EQ(c.exits(id), 0u);
  kill_pty_session(c.state->terminals, id);
  end_host_session("rig-drop", id);
  rig->use();
}

}  // namespace
}  // namespace ondrel
