// The host registry: normalisation, the file, the reading rules and the
// two commands.
#include "features/remote/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app_api/app_state.hpp"
#include "base/places.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

Host host(std::string alias, std::string label = "", NoProxy np = NoProxy::mark) {
  return Host{std::move(alias), std::move(label), np};
}

TEST(HostRegistry, SaveCorrectsHostsLabelsAndDefault) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  HostRegistry r = default_host_registry();
  const std::string label = "  " + std::string(58, 'x') + "\xc3\xa9\xc3\xa9" + std::string(10, 'y') + "  ";
  r.hosts = {host("a", label), host("-x"), host("a", "second"), host("b c"), host("d@e.f_g", "", NoProxy::refuse)};
  r.default_host = "b c";
  auto saved = save_remote_hosts(dir, r);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->hosts.size(), 2u);
  EXPECT_EQ(saved->hosts[0].alias, "a");
  EXPECT_EQ(saved->hosts[0].label, std::string(58, 'x') + "\xc3\xa9\xc3\xa9");  // 60 characters
  EXPECT_EQ(saved->hosts[1].alias, "d@e.f_g");
  EXPECT_EQ(saved->default_host, "a");

  r.hosts = {};
  r.default_host = "gone";
  EXPECT_EQ(save_remote_hosts(dir, r)->default_host, "local");
  r.hosts = {host("h")};
  r.default_host = "local";
  EXPECT_EQ(save_remote_hosts(dir, r)->default_host, "local");
}

TEST(HostRegistry, PoolNormalisation) {
  for (auto [given, kept] : {std::pair{0, 1}, {1, 1}, {12, 12}, {13, 12}, {255, 12}}) {
    MacAgents p;
    p.slots = static_cast<uint8_t>(given);
    EXPECT_EQ(normalize_host_pool(p).slots, kept) << given;
  }
  MacAgents p;
  p.folders = {
      "  ~/w/ ", "~/w", "rel", "~", "/", "/x///", "~/", "/a\nb", std::string("/a\0b", 4), "/" + std::string(1024, 'l')};
  EXPECT_EQ(normalize_host_pool(p).folders, (std::vector<std::string>{"~/w", "/x"}));
  p.folders.clear();
  for (int i = 0; i < 20; ++i) p.folders.push_back("/f" + std::to_string(i));
  auto sixteen = normalize_host_pool(p).folders;
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(sixteen.back(), "/f15");
  p.folders.clear();
  EXPECT_TRUE(normalize_host_pool(p).folders.empty());
}

TEST(HostRegistry, FileLayoutAndOmissions) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  HostRegistry r = default_host_registry();
  r.hosts = {host("a"), host("b", "Build box", NoProxy::refuse)};
  r.default_host = "b";
  r.queen_remote = true;
  ASSERT_TRUE(save_remote_hosts(dir, r));
  EXPECT_EQ(testing::read_text(dir / "remote-hosts.json"),
            "{\n  \"hosts\": [\n    {\n      \"alias\": \"a\",\n      \"label\": \"\"\n    },\n    {\n"
            "      \"alias\": \"b\",\n      \"label\": \"Build box\",\n      \"no_proxy\": \"refuse\"\n    }\n  ],\n"
            "  \"default\": \"b\",\n  \"queen_remote\": true\n}");
  EXPECT_FALSE(fs::exists(dir / "remote-hosts.json.tmp"));

  r.mac_agents.slots = 5;
  ASSERT_TRUE(save_remote_hosts(dir, r));
  EXPECT_EQ(json::dump(registry_json(load_remote_hosts(dir))["mac_agents"]),
            R"({"on":false,"slots":5,"folders":["~/build/mac-lanes"]})");
}

TEST(HostRegistry, ReadingRules) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  auto load_text = [&](const std::string& text) {
    testing::write_text(dir / "remote-hosts.json", text);
    return registry_json(load_remote_hosts(dir));
  };
  const Json fallback = registry_json(default_host_registry());
  EXPECT_EQ(registry_json(load_remote_hosts(sb.mkdir("empty"))), fallback);
  EXPECT_EQ(fallback["queen_remote"], false);

  Json r = load_text(R"({"hosts":[{"alias":"a","x":1}],"default":"a","extra":true})");
  EXPECT_EQ(json::dump(r), R"({"hosts":[{"alias":"a","label":""}],"default":"a","queen_remote":true})");
  for (const char* damaged :
       {R"({"hosts":[]})", R"({"default":"local"})", R"({"hosts":[{"alias":"a","no_proxy":"never"}],"default":"a"})",
        R"({"hosts":[],"default":"local","mac_agents":{"slots":256}})", "{", "[]", ""})
    EXPECT_EQ(load_text(damaged), fallback) << damaged;

  r = load_text(R"({"hosts":[],"default":"local","mac_agents":{"on":true,"folders":[]}})");
  EXPECT_EQ(json::dump(r["mac_agents"]), R"({"on":true,"slots":4,"folders":[]})");
  r = load_text(R"({"hosts":[],"default":"local","mac_agents":{"slots":0,"folders":["~/a/","x"]}})");
  EXPECT_EQ(json::dump(r["mac_agents"]), R"({"on":false,"slots":1,"folders":["~/a"]})");
}

// A file that does not read stays where it is (reading never renames it);
// the next save replaces it.
TEST(HostRegistry, DamagedFileStaysUntilTheNextSave) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  const std::string damaged = R"({"hosts":[{"alias":"precious"}],"default":5})";
  testing::write_text(dir / "remote-hosts.json", damaged);
  EXPECT_TRUE(load_remote_hosts(dir).hosts.empty());
  EXPECT_EQ(testing::read_text(dir / "remote-hosts.json"), damaged);
  HostRegistry r = default_host_registry();
  r.hosts = {host("new")};
  ASSERT_TRUE(save_remote_hosts(dir, r));
  EXPECT_FALSE(fs::exists(dir / "remote-hosts.json.damaged"));
  EXPECT_EQ(load_remote_hosts(dir).hosts.at(0).alias, "new");
}

TEST(HostRegistry, ConcurrentSavesLeaveOneWholeFile) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        HostRegistry r = default_host_registry();
        for (int k = 0; k <= (t * 7 + i) % 30; ++k)
          r.hosts.push_back(host("h" + std::to_string(t) + "-" + std::to_string(k)));
        if (!save_remote_hosts(dir, r)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "remote-hosts.json.damaged"));
  EXPECT_FALSE(load_remote_hosts(dir).hosts.empty());
}

TEST(HostRegistry, SaveFailureIsTheSystemsText) {
  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  testing::write_text(dir / "file", "");
  auto r = save_remote_hosts(dir / "file" / "data", default_host_registry());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(HostRegistry, Commands) {
  testing::Sandbox sb;
  fs::path dir = sb.mkdir("data");
  fs::path home = sb.mkdir("home");
  sb.write("home/.ssh/config", "Host build box *.lan\nHost -bad ok@x\n");
  sb.set_env("HOME", home.string());

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "remote"));
  d.manage(std::make_shared<AppState>(AppState::create(dir, "h", "a", 1)));
  auto loaded = testing::call_command(d, "remote_hosts_load", Json::object());
  ASSERT_TRUE(loaded.ok) << loaded.text;
  EXPECT_EQ(loaded.text,
            R"({"registry":{"hosts":[],"default":"local","queen_remote":false},"aliases":["build","box","ok@x"]})");

  auto saved = testing::call_command(
      d, "remote_hosts_save",
      Json::parse(R"({"registry":{"hosts":[{"alias":"box","label":" Box "},{"alias":"-no"}],"default":"x"}})"));
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text, R"({"hosts":[{"alias":"box","label":"Box"}],"default":"box","queen_remote":true})");
  EXPECT_EQ(json::dump(testing::call_command(d, "remote_hosts_load", Json::object()).value()["registry"]), saved.text);

  // A bad field is refused with its place, and nothing is saved.
  struct {
    const char* registry;
    const char* cause;
  } refused[] = {
      {R"({"hosts":[{"alias":"a","no_proxy":"x"}],"default":"a"})",
       "unknown variant `x`, expected `mark` or `refuse` at `hosts[0].no_proxy`"},
      {R"({"hosts":[{"alias":"box","label":""},{"alias":"new","label":"","no_proxy":false}],"default":"local","queen_remote":false})",
       "invalid type: boolean `false`, expected string or map at `hosts[1].no_proxy`"},
      {R"({"hosts":[],"default":"local","queen_remote":"no"})",
       "invalid type: string \"no\", expected a boolean at `queen_remote`"},
      {R"({"hosts":[]})", "missing field `default`"},
  };
  for (const auto& c : refused) {
    auto bad = testing::call_command(d, "remote_hosts_save", Json{{"registry", Json::parse(c.registry)}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, std::string("invalid args `registry` for command `remote_hosts_save`: ") + c.cause);
  }
  EXPECT_EQ(json::dump(testing::call_command(d, "remote_hosts_load", Json::object()).value()["registry"]), saved.text);
}

TEST(RemoteHosts, AbsentOrDamagedFileGivesTheDefaultRegistry) {
  Sandbox d;
  EXPECT_EQ(json::dump(registry_json(load_remote_hosts(d.root))),
            R"({"hosts":[],"default":"local","queen_remote":false})");
  d.write("remote-hosts.json", R"({"hosts":[{"alias":"a","no_proxy":"maybe"}],"default":"a"})");
  EXPECT_EQ(load_remote_hosts(d.root).hosts.size(), 0u);
  EXPECT_FALSE(fs::exists(d.root / "remote-hosts.json.damaged"));
}

TEST(RemoteHosts, ReadsTheFileByItsRules) {
  Sandbox d;
  d.write("remote-hosts.json", R"({"hosts":[{"alias":"build","label":"Build box"},{"alias":"gpu","no_proxy":"refuse"}],
    "default":"gpu","extra":1,"mac_agents":{"slots":0,"folders":[" /srv/lanes/ ","rel","~","~/x","/srv/lanes"]}})");
  auto r = load_remote_hosts(d.root);
  EXPECT_TRUE(r.queen_remote);  // a file without the key reads true
  EXPECT_EQ(
      json::dump(registry_json(r)),
      R"({"hosts":[{"alias":"build","label":"Build box"},{"alias":"gpu","label":"","no_proxy":"refuse"}],)"
      R"("default":"gpu","queen_remote":true,"mac_agents":{"on":false,"slots":1,"folders":["/srv/lanes","~/x"]}})");
}

TEST(RemoteHosts, AliasesFromTheSshConfig) {
  Sandbox d;
  EXPECT_TRUE(ssh_config_aliases(d.root).empty());
  d.write(".ssh/config",
          "# hosts\nHost build gpu-1 *.corp !skip\n  HostName 10.0.0.2\nhost=lab\nHost -bad build\nMatch all\n");
  EXPECT_EQ(ssh_config_aliases(d.root), (std::vector<std::string>{"build", "gpu-1", "lab"}));
}

}  // namespace
}  // namespace ondrel
