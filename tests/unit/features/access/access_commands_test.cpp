#include <gtest/gtest.h>

#include "features/access/access_overview.hpp"
#include "features/access/model_access.hpp"
#include "features/access/provider_keys.hpp"
#include "features/keyring/secret_service.hpp"
#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

// An in-memory keyring that can be told to refuse.
class FakeKeys final : public ProviderKeyStore {
 public:
  std::map<std::string, std::string, std::less<>> items;
  bool up = true;
  std::optional<std::string> refuse;
  std::optional<std::string> get(std::string_view p) const override {
    auto it = items.find(p);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  std::expected<void, std::string> set(std::string_view p, std::string_view k) override {
    if (refuse) return std::unexpected(*refuse);
    items[std::string(p)] = std::string(k);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view p) override {
    if (refuse) return std::unexpected(*refuse);
    items.erase(std::string(p));
    return {};
  }
  bool available() const override { return up; }
};

OverviewSources quiet_sources(const std::filesystem::path& home) {
  return {[] { return std::optional<uint16_t>(); }, [] { return std::map<std::string, std::string>{}; }, home};
}

struct AccessWorld : ::testing::Test {
  Sandbox box;
  FakeKeys keys;
  std::filesystem::path data() const { return box.root / "data"; }
  std::filesystem::path file() const { return model_access_path(data()); }
  OverviewSources src = quiet_sources(box.root / "home");
  void SetUp() override { std::filesystem::create_directories(data()); }
};

TEST_F(AccessWorld, KeyFormIsTrimmedPrintableAsciiOfEightTo512Bytes) {
  struct Case {
    std::string pasted;
    std::optional<std::string> key;
  } cases[] = {
      {" sk-abc-123456\n", "sk-abc-123456"},
      {"sk-ab cd-1234", std::nullopt},
      {"1234567", std::nullopt},
      {"12345678", "12345678"},
      {std::string(512, 'k'), std::string(512, 'k')},
      {std::string(513, 'k'), std::nullopt},
      {"sk-\xC3\xA9-12345678", std::nullopt},
      {"sk-\x01-12345678", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of_form(c.pasted), c.key) << c.pasted;
}

TEST_F(AccessWorld, SettingAKeyKeepsTheIndexAndTheKeyringInStep) {
  auto o = access_set_key(data(), keys, src, "anthropic", "  sk-ant-secret-1\n");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(keys.items.at("anthropic"), "sk-ant-secret-1");
  EXPECT_EQ((*o)["providers"][0]["has_key"], true);
  EXPECT_EQ(read_model_access(file()).keys, std::vector<std::string>{"anthropic"});
  EXPECT_EQ(read_text(file()).find("sk-ant"), std::string::npos);
  EXPECT_EQ(o->dump().find("sk-ant"), std::string::npos);

  // Replacing the key leaves the file alone.
  auto before = std::filesystem::last_write_time(file());
  std::filesystem::last_write_time(file(), before - std::chrono::hours(1));
  ASSERT_TRUE(access_set_key(data(), keys, src, "anthropic", "sk-ant-secret-2"));
  EXPECT_EQ(keys.items.at("anthropic"), "sk-ant-secret-2");
  EXPECT_EQ(std::filesystem::last_write_time(file()), before - std::chrono::hours(1));

  // A refusing keyring: the index written for it is put back.
  keys.refuse = "Secret Service: locked";
  auto refused = access_set_key(data(), keys, src, "openai", "sk-openai-1234");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Secret Service: locked");
  EXPECT_EQ(read_model_access(file()).keys, std::vector<std::string>{"anthropic"});
}

TEST_F(AccessWorld, SetKeyRefusals) {
  struct Case {
    bool up;
    std::string provider, key, error;
  } cases[] = {
      {false, "anthropic", "sk-ant-secret-1", std::string(keyring::kNoKeyring)},
      {true, "Anthropic", "sk-ant-secret-1", "Unknown provider."},
      {true, "anthropic", "short", "That doesn't look like an API key."},
      {true, "custom", "sk-custom-1234", "Set the custom base URL first."},
  };
  for (const auto& c : cases) {
    keys.up = c.up;
    auto r = access_set_key(data(), keys, src, c.provider, c.key);
    ASSERT_FALSE(r) << c.provider;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(file())) << c.error;
    EXPECT_TRUE(keys.items.empty());
  }
  EXPECT_EQ(access_set_key({}, keys, src, "anthropic", "sk-ant-secret-1").error(), kDataFolderNotReady);
}

TEST_F(AccessWorld, RemovingAKeyDropsItsMappingsButNotTheHelpers) {
  ASSERT_TRUE(access_set_key(data(), keys, src, "anthropic", "sk-ant-secret-1"));
  ASSERT_TRUE(access_map(data(), keys, src, "claude", "anthropic"));
  ASSERT_TRUE(access_map(data(), keys, src, "opencode", "anthropic"));
  ASSERT_TRUE(access_helpers(data(), keys, src, "claude", true));

  // A keyring that refuses: the file is put back as it was.
  keys.refuse = "Secret Service: no";
  ASSERT_FALSE(access_remove_key(data(), keys, src, "anthropic"));
  EXPECT_EQ(read_model_access(file()).map.size(), 2u);
  keys.refuse.reset();

  auto o = access_remove_key(data(), keys, src, "anthropic");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ((*o)["map"], Json::object());
  EXPECT_EQ((*o)["providers"][0]["has_key"], false);
  EXPECT_EQ((*o)["helpers"], Json::array({"claude"}));
  EXPECT_FALSE(keys.items.contains("anthropic"));
  // A provider that never had a key: success, nothing changes.
  EXPECT_TRUE(access_remove_key(data(), keys, src, "xai"));
  EXPECT_EQ(access_remove_key(data(), keys, src, "nobody").error(), "Unknown provider.");
}

TEST_F(AccessWorld, MappingAndHelperChoices) {
  ASSERT_TRUE(access_set_key(data(), keys, src, "openai", "sk-openai-1234"));
  struct Case {
    std::string agent, provider, error;
  } refusals[] = {
      {"Claude", "anthropic", "Unknown agent: Claude"},
      {"claude", "openai", "This agent can't use that provider's key."},
      {"claude", "nobody", "This agent can't use that provider's key."},
      {"codex", "xai", "Add that provider's key first."},
  };
  for (const auto& c : refusals) EXPECT_EQ(access_map(data(), keys, src, c.agent, c.provider).error(), c.error);
  EXPECT_EQ(access_helpers(data(), keys, src, "codex", true).error(), "Choose a key for this agent first.");

  ASSERT_TRUE(access_map(data(), keys, src, "codex", "openai"));
  ASSERT_TRUE(access_helpers(data(), keys, src, "codex", true));
  ASSERT_TRUE(access_map(data(), keys, src, "opencode", "openai"));
  ASSERT_TRUE(access_helpers(data(), keys, src, "opencode", true));
  auto o = access_helpers(data(), keys, src, "codex", true);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["helpers"], Json::array({"opencode", "codex"})) << "switched on again: once, at the end";
  EXPECT_TRUE(access_helpers(data(), keys, src, "not-an-agent", false));

  // Choosing "Own login" also takes the helper sessions off, for good.
  o = access_map(data(), keys, src, "codex", "");
  ASSERT_TRUE(o);
  EXPECT_FALSE((*o)["map"].contains("codex"));
  EXPECT_EQ((*o)["helpers"], Json::array({"opencode"}));
  o = access_map(data(), keys, src, "codex", "openai");
  EXPECT_EQ((*o)["helpers"], Json::array({"opencode"}));

  // The custom provider: a base first, then a key, then a mapping; a blank
  // base clears the address but keeps the mapping.
  EXPECT_EQ(access_set_base(data(), keys, src, "http://example.test").error(), kBadBaseUrl);
  ASSERT_TRUE(access_set_base(data(), keys, src, "https://llm.example.test/v1/"));
  ASSERT_TRUE(access_set_key(data(), keys, src, "custom", "sk-custom-1234"));
  ASSERT_TRUE(access_map(data(), keys, src, "qwen", "custom"));
  o = access_set_base(data(), keys, src, "   ");
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["custom_base"], "");
  EXPECT_EQ((*o)["map"]["qwen"], "custom");
}

TEST_F(AccessWorld, OverviewShape) {
  write_text(box.root / "home" / ".claude" / "settings.json",
             R"({"env": {"ANTHROPIC_BASE_URL": "http://x", "ANTHROPIC_API_KEY": ""}, "apiKeyHelper": "get-key"})");
  src.proxy_port = [] { return std::optional<uint16_t>(4444); };
  src.shell_env = [] {
    return std::map<std::string, std::string>{{"OPENAI_API_KEY", "x"}, {"ANTHROPIC_API_KEY", ""}, {"PATH", "/bin"}};
  };
  keys.up = false;
  Json o = access_state({}, keys, src);
  std::vector<std::string> members;
  for (auto it = o.begin(); it != o.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"providers", "map", "helpers", "custom_base", "fits", "keychain", "vault",
                                      "vault_missing", "proxy_port", "sessions", "shell_vars", "claude_settings"}));
  EXPECT_EQ(o["providers"].size(), 6u);
  EXPECT_EQ(o["providers"][1], Json({{"id", "openai"}, {"name", "OpenAI"}, {"has_key", false}, {"via_proxy", true}}));
  EXPECT_EQ(o["providers"][3]["via_proxy"], false);
  EXPECT_EQ(o["fits"].size(), 12u);
  EXPECT_EQ(o["fits"]["opencode"], Json::array({"anthropic", "openai", "xai", "openrouter", "custom"}));
  EXPECT_EQ(o["fits"]["gemini"], Json::array({"google"}));
  EXPECT_EQ(o["fits"]["aider"], Json::array());
  EXPECT_EQ(o["keychain"], false);
  EXPECT_EQ(o["vault"], "keyring");
  EXPECT_EQ(o["proxy_port"], 4444);
  EXPECT_EQ(o["shell_vars"], Json::array({"OPENAI_API_KEY"}));
  EXPECT_EQ(o["claude_settings"], Json::array({"ANTHROPIC_BASE_URL", "apiKeyHelper"}));
}

// The same road with the real desktop keyring: the key is in the Secret
// Service under "Ondrel" and the provider, and nowhere else.
TEST_F(AccessWorld, RealKeyringHoldsTheTrimmedKeyAndNothingElseDoes) {
  if (!private_keyring()) GTEST_SKIP() << "gnome-keyring or dbus-run-session is not installed";
  SecretServiceKeyStore real;
  auto o = access_set_key(data(), real, src, "openai", "\tsk-real-openai-123 \n");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ((*o)["keychain"], true);
  EXPECT_EQ(secret_tool_lookup("Ondrel", "openai"), "sk-real-openai-123");
  EXPECT_EQ(keyring_provider_key("openai"), "sk-real-openai-123");
  EXPECT_EQ(read_text(file()).find("sk-real"), std::string::npos);
  EXPECT_EQ(o->dump().find("sk-real"), std::string::npos);

  ASSERT_TRUE(access_map(data(), real, src, "codex", "openai"));
  auto env = agent_access(data(), "codex", "s-real", 0, false, 0);
  EXPECT_EQ(env, (EnvPairs{{"OPENAI_API_KEY", "sk-real-openai-123"},
                           {"CODEX_API_KEY", "sk-real-openai-123"},
                           {"OPENAI_BASE_URL", "https://api.openai.com/v1"}}));

  ASSERT_TRUE(access_remove_key(data(), real, src, "openai"));
  EXPECT_FALSE(secret_tool_lookup("Ondrel", "openai"));
  EXPECT_TRUE(agent_access(data(), "codex", "s-real", 0, false, 0).empty());
}

}  // namespace
}  // namespace ondrel::testing
