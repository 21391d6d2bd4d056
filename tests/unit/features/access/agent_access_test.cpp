#include "features/access/agent_access.hpp"

#include <gtest/gtest.h>

#include "features/access/gateway_access.hpp"
#include "features/access/proxy_status.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

ProviderKeyReader key_for(std::string provider) {
  return [provider](std::string_view p) -> std::optional<std::string> {
    if (p == provider) return "K";
    return std::nullopt;
  };
}

ModelAccessStore store(std::map<std::string, std::string> map, std::vector<std::string> helpers = {},
                       std::string custom = "") {
  ModelAccessStore s;
  s.map = std::move(map);
  s.helpers = std::move(helpers);
  s.custom_base = std::move(custom);
  return s;
}

TEST(AgentAccess, ResolvesKeyAndBaseAddress) {
  auto claude = resolve_agent_access(store({{"claude", "anthropic"}}), "claude", 0, true, 4444, key_for("anthropic"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->env, (EnvPairs{{"ANTHROPIC_API_KEY", "K"},
                                   {"ANTHROPIC_BASE_URL", "http://127.0.0.1:4444"},
                                   {"ANTHROPIC_AUTH_TOKEN", ""}}));
  EXPECT_TRUE(claude->via_proxy);

  auto codex = resolve_agent_access(store({{"codex", "openai"}}), "codex", 0, false, 0, key_for("openai"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(
      codex->env,
      (EnvPairs{{"OPENAI_API_KEY", "K"}, {"CODEX_API_KEY", "K"}, {"OPENAI_BASE_URL", "https://api.openai.com/v1"}}));
  auto xai = resolve_agent_access(store({{"codex", "xai"}}), "codex", 0, true, 4444, key_for("xai"));
  ASSERT_TRUE(xai);
  EXPECT_FALSE(xai->via_proxy) << "the proxy has no route for xai";

  const auto mapped = store({{"claude", "anthropic"}});
  EXPECT_FALSE(resolve_agent_access(mapped, "claude", 1, true, 1, key_for("anthropic"))) << "not a helper";
  EXPECT_TRUE(
      resolve_agent_access(store({{"claude", "anthropic"}}, {"claude"}), "claude", 1, true, 1, key_for("anthropic")));
  EXPECT_FALSE(resolve_agent_access(mapped, "claude", 2, true, 1, key_for("anthropic")));
  EXPECT_FALSE(resolve_agent_access(mapped, "claude", 7, true, 1, key_for("anthropic")));
  EXPECT_FALSE(resolve_agent_access(mapped, "claude", 0, true, 1, key_for("openai"))) << "no key in the keyring";
  EXPECT_FALSE(resolve_agent_access(store({{"codex", "custom"}}), "codex", 0, false, 0, key_for("custom")));
  EXPECT_FALSE(resolve_agent_access(store({{"claude", "openai"}}), "claude", 0, false, 0, key_for("openai")));
}

TEST(AgentAccess, SessionCacheAndClaudeSettingsNote) {
  Sandbox box;
  EnvGuard home("HOME", box.root.string());
  box.write(".claude/settings.json",
            R"({"env": {"ANTHROPIC_BASE_URL": "http://x", "ANTHROPIC_API_KEY": ""}, "apiKeyHelper": "h"})");
  box.write("data/model-access.json", R"({"keys": ["anthropic"], "map": {"claude": "anthropic"}})");
  auto env = agent_access(box.root / "data", "claude", "s-1", 0, false, 0, key_for("anthropic"));
  EXPECT_EQ(env.size(), 3u);
  auto cached = cached_agent_access("s-1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->notes,
            (std::vector<std::string>{
                "~/.claude/settings.json sets ANTHROPIC_BASE_URL, apiKeyHelper, which Claude applies over Ondrel's."}));
  {
    // A home folder whose name is not valid text is still the home folder.
    const std::string odd = (box.root / "h\xff").string();
    box.write("h\xff/.claude/settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t"}})");
    EnvGuard odd_home("HOME", odd);
    agent_access(box.root / "data", "claude", "s-2", 0, false, 0, key_for("anthropic"));
    ASSERT_TRUE(cached_agent_access("s-2"));
    EXPECT_EQ(cached_agent_access("s-2")->notes,
              (std::vector<std::string>{
                  "~/.claude/settings.json sets ANTHROPIC_AUTH_TOKEN, which Claude applies over Ondrel's."}));
  }
  // The same session without access loses its entry.
  EXPECT_TRUE(agent_access(box.root / "data", "claude", "s-1", 0, false, 0, key_for("none")).empty());
  EXPECT_FALSE(cached_agent_access("s-1"));

  for (const char* bad :
       {R"({"env": ["ANTHROPIC_API_KEY"]})", "\xEF\xBB\xBF{\"env\": {\"ANTHROPIC_BASE_URL\": \"x\"}}"}) {
    box.write("bad.json", bad);
    EXPECT_TRUE(claude_settings_overrides(box.root / "bad.json").empty()) << bad;
  }
  box.write("data2/model-access.json", R"({"map": {"claude": "anthropic"}, "map": {}})");
  EXPECT_TRUE(load_model_access(box.root / "data2").map.empty()) << "a repeated member makes the file unreadable";
}

TEST(AgentAccess, HelperRunGetsThePairsWithoutASessionEntry) {
  Sandbox box;
  EnvGuard path("PATH", (box.root / "bin").string());  // no companion tool: the proxy is not ready
  box.write("data/model-access.json",
            R"({"keys": ["anthropic"], "map": {"claude": "anthropic"}, "helpers": ["claude"]})");
  const auto helper = static_cast<uint8_t>(AccessMode::HelperOnly);
  EXPECT_EQ(agent_access_env(box.root / "data", "claude", helper, key_for("anthropic")),
            (EnvPairs{{"ANTHROPIC_API_KEY", "K"},
                      {"ANTHROPIC_BASE_URL", "https://api.anthropic.com"},
                      {"ANTHROPIC_AUTH_TOKEN", ""}}));
  box.write("data/model-access.json", R"({"keys": ["anthropic"], "map": {"claude": "anthropic"}})");
  EXPECT_TRUE(agent_access_env(box.root / "data", "claude", helper, key_for("anthropic")).empty())
      << "helper runs keep the login unless the person chose otherwise";
  clear_proxy_start_backoff();
}

TEST(ProxyStatus, PortHealthAndPid) {
  EXPECT_EQ(parse_proxy_port("Running\nPort:   +8080\r\n"), 8080);
  for (const char* out : {"", "Port: 70000\n", "port: 5000\n", "Port:\n"})
    EXPECT_EQ(parse_proxy_port(out), 4444) << out;
  // The status line's words are whatever white space separates.
  for (const char* answer : {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n{}", " HTTP/1.1 200 OK\r\n\r\n{}",
                             "HTTP/1.1\v200\fOK\r\n\r\n{}", "HTTP/1.1\xC2\xA0 200\r\n\r\n{}"})
    EXPECT_EQ(health_body_of(answer), "{}") << answer;
  for (const char* answer : {"HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0 200 OK\r\n", "HTTP/1.0 2000\r\n\r\n",
                             "HTTP/1.0\r\n\r\n", "200\r\n\r\n", "HTTP/1.0 x200\r\n\r\n"})
    EXPECT_FALSE(health_body_of(answer)) << answer;
  EXPECT_EQ(health_body_of("HTTP/1.0 200 OK\r\n\r\n"), "");
  EXPECT_EQ(listener_pids_of("4242\n  17 \r\nx\n+5\n4294967296\n"), (std::vector<uint32_t>{4242, 17, 5}));
  EXPECT_EQ(proxy_pid_of(R"({"service": "ondrel-proxy", "pid": 4242})"), 4242u);
  for (const char* body : {R"({"service": "ondrel-proxy", "pid": 1.5})", R"({"service": "ondrel-proxy", "pid": "1"})",
                           R"({"service": "other", "pid": 1})", R"({"service": "ondrel-proxy", "pid": 4294967296})"})
    EXPECT_FALSE(proxy_pid_of(body)) << body;
}

TEST(ProxyStatus, BoundedRunnerGivesOnlyCleanOutput) {
  EXPECT_EQ(run_bounded(process::Command::argv("/bin/sh", {"-c", "echo hi"}), std::chrono::seconds(10)), "hi\n");
  EXPECT_FALSE(run_bounded(process::Command::argv("/bin/sh", {"-c", "echo hi; exit 1"}), std::chrono::seconds(10)));
  EXPECT_FALSE(run_bounded(process::Command::argv("/bin/sleep", {"30"}), std::chrono::seconds(1)));
}

TEST(GatewayAccess, KeyHelperLifetime) {
  const int64_t now = 1'000'000'000'000;
  auto ttl = [&](std::optional<int64_t> expires) { return gateway_env({"https://g", expires}, now)[3].second; };
  EXPECT_EQ(ttl(std::nullopt), "3480000");
  EXPECT_EQ(ttl(now + 30 * 60'000'000LL), "1680000");
  EXPECT_EQ(ttl(now + 150'000'000LL), "60000");
  EXPECT_EQ(ttl(now + 5 * 3600'000'000LL), "3600000");
  auto env = gateway_env({"https://g", std::nullopt}, now);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"ANTHROPIC_BASE_URL", "https://g"}));
  EXPECT_EQ(env[1].second + env[2].second, "");
}

}  // namespace
}  // namespace ondrel::testing
