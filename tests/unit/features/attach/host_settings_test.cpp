// The settings of a Claude Code session on a host, made from the settings
// file written here: every hook command reads the host's run folder, nothing
// names this computer's channel, and the host's project folders are added.
#include "features/attach/host_settings.hpp"

#include <gtest/gtest.h>

#include "features/attach/hook_settings.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using testing::read_text;
using testing::Sandbox;

const std::string kToken(32, 'c');

struct Written {
  Sandbox sb;
  std::filesystem::path folder = sb.mkdir("da'ta");
  std::string text;
  explicit Written(bool for_queen) {
    sb.set_env("CLAUDE_CONFIG_DIR", sb.mkdir("claude").string());
    auto path = folder / (for_queen ? "queen-hooks.json" : "claude-hooks.json");
    EXPECT_TRUE(install_hook_settings(path, 4711, kToken, for_queen));
    text = read_text(path);
  }
  std::expected<std::string, std::string> remote(std::string_view run, std::string_view text_in = {}) const {
    return rewrite_settings_for_remote(
        {text_in.empty() ? std::string_view(text) : text_in, folder, 4711, kToken, run, "ondrel-orchestrator"});
  }
};

TEST(HostSettings, HookCommandsReadTheRunFolder) {
  for (bool queen : {false, true}) {
    Written w(queen);
    const std::string run = "/home/o'neil/.local/share/reror-oradod/run";
    auto out = w.remote(run);
    ASSERT_TRUE(out) << out.error();
    Json doc = Json::parse(*out);
    const std::string post = doc["hooks"]["Stop"][0]["hooks"][0]["command"];
    EXPECT_NE(post.find("-K '/home/o'\\''neil/.local/share/reror-oradod/run/hook.curl' >/dev/null"), std::string::npos)
        << post;
    const std::string second = doc["hooks"]["PreToolUse"][1]["hooks"][0]["command"];
    EXPECT_NE(second.find(std::string("/run/") + (queen ? "permit" : "overlap") + ".curl'"), std::string::npos)
        << second;
    for (auto route : {HookRoute::post, HookRoute::permit, HookRoute::overlap}) {
      const std::string local = hook_curl_config_path(w.folder, route).filename().string();
      EXPECT_EQ(out->find(local), std::string::npos) << local;
    }
    EXPECT_EQ(doc["permissions"]["additionalDirectories"],
              Json::array({"/home/o'neil/src", "/home/o'neil/ondrel-orchestrator"}));
    EXPECT_EQ(doc["permissions"]["defaultMode"], "auto");
    // Rewriting again adds nothing.
    EXPECT_EQ(w.remote(run, *out), out);
  }
}

TEST(HostSettings, RefusesWhatStillNamesThisComputer) {
  Written w(false);
  const std::string run = "/h/.local/share/reror-oradod/run";
  for (std::string left : {std::string("curl http://127.0.0.1:4711/x"), "token " + kToken,
                           "curl -K '" + (w.folder / "other.curl").string() + "'"}) {
    Json doc = Json::parse(w.text);
    doc["extra"] = left;
    EXPECT_EQ(w.remote(run, json::dump(doc)).error(), "the session's settings still name this computer's channel")
        << left;
  }
  // Another port is not this computer's channel; text that is not JSON
  // keeps only the replacements.
  EXPECT_TRUE(w.remote(run, R"({"u":"http://127.0.0.1:9/hook/x"})"));
  EXPECT_EQ(w.remote(run, "not json"), "not json");
  // A run folder outside a home adds no folders.
  EXPECT_EQ(Json::parse(*w.remote("/run"))["permissions"].contains("additionalDirectories"), false);
}

TEST(HostSettings, OtherKindsOfPermissionsAreLeftAlone) {
  Written w(false);
  for (const char* permissions :
       {R"(null)", R"("x")", R"({"additionalDirectories":null})", R"({"additionalDirectories":{}})"}) {
    Json doc = Json::parse(w.text);
    doc["permissions"] = Json::parse(permissions);
    auto out = w.remote("/h/.local/share/reror-oradod/run", json::dump(doc));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(Json::parse(*out)["permissions"], Json::parse(permissions));
  }
}

TEST(HostSettings, PluginsAreTurnedOff) {
  Json doc = {{"enabledPlugins", {{"a@m", true}}}};
  disable_plugins(doc, {"b-lsp@m", "a@m"});
  EXPECT_EQ(json::dump(doc), R"({"enabledPlugins":{"a@m":false,"b-lsp@m":false}})");
  Json none = Json::object();
  disable_plugins(none, {"x"});
  EXPECT_EQ(json::dump(none), R"({"enabledPlugins":{"x":false}})");
  Json null_plugins = {{"enabledPlugins", nullptr}};
  disable_plugins(null_plugins, {"x"});
  EXPECT_EQ(json::dump(null_plugins), R"({"enabledPlugins":null})");
}

}  // namespace
}  // namespace ondrel
