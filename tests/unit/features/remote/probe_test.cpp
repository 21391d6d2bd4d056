// Probing a host: reading the script's answer, the cache and a real probe of
// the test sshd.
#include "features/remote/probe.hpp"

#include <gtest/gtest.h>

#include "support/command_call.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using testing::SshRig;

ProbeResult read_output(const std::string& output) {
  ProbeResult r;
  r.alias = "h";
  r.reachable = true;
  read_probe_output(r, parse_marker_lines(output));
  return r;
}

TEST(ProbeOutput, MembersFromSections) {
  auto r = read_output(
      "@@uname\nLinux x86_64\n@@os\n\n@@home\n/home/u\n@@claude\n2.1.0 (Claude Code)\n@@ondrel\nondrel 0.9.1\n"
      "@@tmux\ntmux 3.3a\n@@git\n@@auth\n{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}\n@@cpus\n+8\n"
      "@@load\n0.52\n@@mem\nMemTotal:       16384 kB\r\nMemAvailable: 8192 kB\n@@gov\n2\n@@daemon\nrunning\n"
      "@@persist\nyes\n@@agents\ncursor-agent\r\naider\n codex\n@@orch\nondrel-orchestrator\n");
  EXPECT_EQ(r.os, "Linux");  // no os-release: the kernel name
  EXPECT_EQ(r.arch, "x86_64");
  EXPECT_EQ(r.home, "/home/u");
  EXPECT_FALSE(r.git);
  EXPECT_EQ(r.cpus, 8u);
  EXPECT_EQ(r.load, 0.52);
  EXPECT_EQ(r.mem_total, 16384u * 1024);
  EXPECT_EQ(r.mem_available, 8192u * 1024);
  EXPECT_TRUE(r.governor);
  EXPECT_TRUE(r.daemon);
  EXPECT_TRUE(r.survives);
  EXPECT_EQ(r.signed_in, "signed_in");
  EXPECT_EQ(r.auth_method, "claude.ai");
  // A program's line counts only as the script writes it: not after a
  // carriage return, not after a blank.
  EXPECT_EQ(r.agents, (std::vector<std::string>{"aider"}));
  EXPECT_EQ(r.orch, "ondrel-orchestrator");
  EXPECT_TRUE(r.ready);  // git is not needed

  r = read_output(
      "@@uname\nLinux aarch64\n@@os\nDebian GNU/Linux 12 (bookworm)\n@@cpus\n8 cores\n@@gov\n0\n"
      "@@mem\nMemTotal: 99999999999999999999 kB\nMemTotal: x kB\n@@auth\n{\"loggedIn\": false}\n"
      "@@load\nfast\n@@daemon\nstopped\n@@orch\nrovu-zavoz/\n@@agents\n@@claude\nc\n@@ondrel\no\n"
      "@@tmux\nt\n");
  EXPECT_EQ(r.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.arch, "aarch64");
  EXPECT_FALSE(r.cpus);
  EXPECT_FALSE(r.governor);
  EXPECT_FALSE(r.mem_total);
  EXPECT_FALSE(r.load);
  EXPECT_FALSE(read_output("@@load\n0x1p1\n").load);  // decimal only
  EXPECT_EQ(read_output("@@load\n1.5e0\n").load, 1.5);
  EXPECT_FALSE(r.daemon);
  EXPECT_FALSE(r.orch);
  EXPECT_EQ(r.signed_in, "signed_out");
  EXPECT_FALSE(r.auth_method);
  EXPECT_EQ(r.agents, std::vector<std::string>{});
  EXPECT_FALSE(r.ready);

  EXPECT_EQ(read_output("@@auth\nnot json\n").signed_in, "unknown");
  EXPECT_EQ(read_output("@@auth\n{\"loggedIn\": \"yes\"}\n").signed_in, "unknown");
  EXPECT_EQ(read_output("@@orch\nrovu-zavoz\n").orch, "rovu-zavoz");
  EXPECT_EQ(probe_agent_names("codex\naider\nother\n"), (std::vector<std::string>{"codex", "aider"}));
  EXPECT_EQ(probe_agent_names("aider\n codex\n"), (std::vector<std::string>{"aider"}));
}

TEST(ProbeOutput, AnswerShape) {
  ProbeResult r;
  r.alias = "h";
  r.error = "h did not answer.";
  r.load = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"alias":"h","reachable":false,"error":"h did not answer.","os":null,"arch":null,"claude":null,)"
            R"("ondrel":null,"tmux":null,"git":null,"signed_in":"unknown","auth_method":null,"cpus":null,)"
            R"("load":null,"mem_total":null,"mem_available":null,"home":null,"ms":0,"ready":false,)"
            R"("governor":false,"survives":false,"daemon":false,"orch":null,"agents":null})");
  const std::string& script = probe_script();
  EXPECT_TRUE(script.starts_with("echo @@uname; uname -sm\necho @@os; "));
  EXPECT_NE(script.find("\necho @@agents; for b in codex cursor-agent aider; do command -v \"$b\" >/dev/null 2>&1 "
                        "&& echo \"$b\"; done; true\necho @@orch; if [ -d \"$HOME/ondrel-orchestrator\" ]"),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("then echo rovu-zavoz; fi\n"));
}

// A real probe of the rig, with small programs standing in for the agent
// tools in the host user's ~/.local/bin.
TEST(Probe, ProbesTheHostAndCaches) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->host_bash(R"SH(mkdir -p ~/.local/bin ~/ondrel-orchestrator ~/rovu-zavoz ~/.claude
cd ~/.local/bin
printf '#!/bin/sh\ncase "$1" in --version) echo "2.0.1 (Claude Code)";; auth) echo "{\\"loggedIn\\":true,\\"authMethod\\":\\"claude.ai\\"}";; esac\n' > claude
printf '#!/bin/sh\ncase "$1" in --version) echo "ondrel 1.2.3";; daemon) [ "$2" = status ] && echo "Status: running";; esac\n' > ondrel
printf '#!/bin/sh\n' > aider
chmod +x claude ondrel aider
echo '{"hooks": "ondrel hook governor"}' > ~/.claude/settings.json)SH");
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  auto answer = testing::call_command(d, "remote_probe", Json{{"alias", SshRig::kAlias}, {"force", true}});
  ASSERT_TRUE(answer.ok) << answer.text;
  Json r = answer.value();
  EXPECT_EQ(r["reachable"], true) << r.dump();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["home"], rig->home());
  EXPECT_EQ(r["arch"].get<std::string>() + "\n", process::run(process::Command::argv("uname", {"-m"}))->out);
  EXPECT_TRUE(r["tmux"].get<std::string>().starts_with("tmux ")) << r.dump();
  EXPECT_TRUE(r["git"].get<std::string>().starts_with("git version")) << r.dump();
  EXPECT_EQ(r["claude"], "2.0.1 (Claude Code)");
  EXPECT_EQ(r["ondrel"], "ondrel 1.2.3");
  EXPECT_EQ(r["signed_in"], "signed_in");
  EXPECT_EQ(r["daemon"], true);
  EXPECT_EQ(r["governor"], true);
  EXPECT_EQ(r["orch"], "ondrel-orchestrator");
  EXPECT_EQ(r["agents"], Json::array({"aider"}));
  EXPECT_GT(r["cpus"].get<uint32_t>(), 0u);
  EXPECT_GT(r["mem_total"].get<uint64_t>(), 0u);
  EXPECT_EQ(r["ready"], true);

  // Within 30 seconds the cached answer comes back, unless forced.
  rig->host_bash("rm ~/.local/bin/claude");
  auto cached = testing::call_command(d, "remote_probe", Json{{"alias", SshRig::kAlias}});
  EXPECT_EQ(cached.text, answer.text);
  auto forced = testing::call_command(d, "remote_probe", Json{{"alias", SshRig::kAlias}, {"force", true}});
  EXPECT_EQ(forced.value()["claude"], nullptr);
  EXPECT_EQ(forced.value()["ready"], false);
  EXPECT_EQ(probe_cache_get(SshRig::kAlias, std::chrono::seconds(30))->claude, std::nullopt);
  EXPECT_FALSE(probe_cache_get(SshRig::kAlias, std::chrono::nanoseconds(0)));
}

TEST(Probe, UnreachableHostsAndBadAliases) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  for (const char* bad : {"", "-v", "my host"}) {
    auto refused = testing::call_command(d, "remote_probe", Json{{"alias", bad}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "invalid host");
  }
  // ssh fails twice (with a pause between): the answer says why, and is cached.
  auto answer = testing::call_command(d, "remote_probe", Json{{"alias", SshRig::kWrongKey}, {"force", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.text;
  Json r = answer.value();
  EXPECT_EQ(r["reachable"], false);
  EXPECT_EQ(r["ready"], false);
  EXPECT_EQ(r["agents"], nullptr);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("rig-wrongkey refused the key.")) << r.dump();
  EXPECT_GE(r["ms"].get<uint64_t>(), 1500u);
  EXPECT_EQ(probe_cache_get(SshRig::kWrongKey, std::chrono::seconds(30))->error, r["error"].get<std::string>());
}

}  // namespace
}  // namespace ondrel
