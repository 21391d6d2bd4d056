/*
 * Adds servers to the settings files of several coding agents in a scratch home, then reads the
 * files back or compares the refusal text. The two helpers build the request and add_server writes
 * it in the form the chosen agent expects. A refusal caused by a field starts with that field's
 * name and a colon, while one about the place or the agent has no such prefix, so the tests
 * compare the texts exactly. One test changes the process locale and has to put it back.
 */
#include "features/plugins/add.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "features/plugins/manage.hpp"
#include "plugins_home.hpp"

using namespace ondrel;
using namespace ondrel::plugins;
using ondrel::testing::PluginsHome;

namespace {
// `env` is a list of name and value pairs, not an object, so tests can also pass malformed pairs;
// `headers` in the next helper works the same way.
Json stdio(std::string command, Json args = Json::array(), Json env = Json::array()) {
  return Json{{"transport", "stdio"}, {"command", command}, {"args", args}, {"env", env}, {"headers", Json::array()}};
}
Json remote(std::string transport, std::string url, Json headers = Json::array()) {
  return Json{{"transport", transport}, {"url", url}, {"env", Json::array()}, {"headers", headers}};
}
}  // namespace

TEST(PluginsAdd, WritesEachAgentsOwnShape) {
  PluginsHome h;
  // Three things are tidied or kept here: the blanks around the name go, the number 5 among the
  // arguments is dropped, and `${T}` is written as it stands, not expanded.
  ASSERT_TRUE(add_server(h.paths(), std::nullopt, "copilot", "user", " gh ",
                         stdio("npx", {"-y", 5, "srv"}, Json::array({Json::array({"T", "${T}"})}))));
  EXPECT_EQ(Json::parse(h.read("home/.copilot/mcp-config.json")),
            Json::parse(R"({"mcpServers": {"gh": {"type": "local", "command": "npx", "args": ["-y", "srv"],
                            "env": {"T": "${T}"}, "tools": ["*"]}}})"));
  ASSERT_TRUE(add_server(h.paths(), std::nullopt, "gemini", "user", "web",
                         remote("http", "https://w.example/mcp",
                                Json::array({Json::array({"Authorization", "Bearer ${K}"})}))));
  // Compared as text, which also fixes the layout: two spaces per level, the key order and a line
  // break at the end.
  EXPECT_EQ(
      h.read("home/.gemini/settings.json"),
      "{\n  \"mcpServers\": {\n    \"web\": {\n      \"httpUrl\": \"https://w.example/mcp\",\n      \"headers\": {\n"
      "        \"Authorization\": \"Bearer ${K}\"\n      }\n    }\n  }\n}\n");
  ASSERT_TRUE(add_server(h.paths(), std::nullopt, "codex", "user", "c", remote("http", "https://c")));
  EXPECT_EQ(h.read("home/.codex/config.toml"), "[mcp_servers.c]\nurl = \"https://c\"\n");
  // The transport and the address differ from the first "web", so the name alone causes the
  // refusal.
  EXPECT_EQ(add_server(h.paths(), std::nullopt, "gemini", "user", "web", remote("sse", "https://x")).error(),
            "name: ~/.gemini/settings.json already has a server named web.");
}

// Only a name the file already holds is a refusal of the Name field: a
// file that cannot be read is the place's, whatever its path says.
TEST(PluginsAdd, OnlyATakenNameIsTheNamesFault) {
  PluginsHome h;
  // The folder name contains words of the message for a taken name. Code that searched the whole
  // text for them would blame the Name field for a path.
  const auto folder = h.box.mkdir("home/it already has");
  h.write("data/workspace.json", "{\"projects\": [{\"root\": \"" + folder.string() + "\"}]}");
  // A lone brace is not valid JSON, so the file exists but cannot be read.
  h.write("home/it already has/.mcp.json", "{");
  const auto refused = add_server(h.paths(), folder.string(), "claude", "project", "n", stdio("x"));
  ASSERT_FALSE(refused);
  // The text starts with the file's path and not with "name: ".
  EXPECT_TRUE(refused.error().starts_with("~/it already has/.mcp.json")) << refused.error();
}

TEST(PluginsAdd, LimitsHoldAtTheirEdges) {
  PluginsHome h;
  auto add = [&](std::string name, Json spec, std::string agent = "cursor") {
    return add_server(h.paths(), std::nullopt, agent, "user", name, spec);
  };
  Json args64 = Json::array(), args65 = Json::array();
  for (int i = 0; i < 64; ++i) args64.push_back("a");
  args65 = args64;
  args65.push_back("a");
  std::string url2048 = "https://h/" + std::string(2048 - 10, 'p');
  struct Case {
    std::string name;
    Json spec;
    std::string agent;
    std::string error;  // empty: added
  };
  // Limits come in pairs where possible: 64 and 65 for names and arguments, 2048 and 2049 for
  // addresses. The accepted cases all land in the same file, so their names must differ. "port"
  // has a port but no host, and "how" gives nothing but an unknown transport, which is what gets
  // reported.
  const Case cases[] = {
      {std::string(64, 'n'), stdio("x"), "cursor", ""},
      {std::string(65, 'n'), stdio("x"), "cursor", "name: Letters, digits, _ - and . only, up to 64."},
      {"a b", stdio("x"), "cursor", "name: Letters, digits, _ - and . only, up to 64."},
      {"args64", stdio("x", args64), "cursor", ""},
      {"args65", stdio("x", args65), "cursor", "args: One argument per line, each on its own line."},
      {"nl", stdio("x", {"a\nb"}), "cursor", "args: One argument per line, each on its own line."},
      {"cmd", stdio(std::string(1025, 'c')), "cursor", "command: The program is not a path or a name."},
      {"empty", stdio("  "), "cursor", "command: Say which program starts the server."},
      {"url2048", remote("http", url2048), "cursor", ""},
      {"url2049", remote("http", url2048 + "p"), "cursor", "url: An address that starts with https:// or http://."},
      {"port", remote("http", "https://:80"), "cursor", "url: An address that starts with https:// or http://."},
      {"env", stdio("x", Json::array(), Json::array({Json::array({"1A", "v"})})), "cursor",
       "env: 1A is not a variable name (letters, digits and _)."},
      {"hdr", remote("sse", "https://h", Json::array({Json::array({"X Y", "v"})})), "cursor",
       "headers: X Y is not a header name."},
      {"how", Json{{"transport", "ws"}}, "cursor", "transport: Pick how the agent talks to the server."},
      {"sse", remote("sse", "https://h"), "codex", "transport: Codex talks to stdio and HTTP servers only."},
  };
  for (const auto& c : cases) {
    auto r = add(c.name, c.spec, c.agent);
    // The message is built only when the check fails, so error() is not called on a result that
    // holds a value.
    if (c.error.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error();
    else EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  // Codex accepted a user server earlier; here the project scope is refused, without a field
  // prefix because no field is wrong.
  EXPECT_EQ(add_server(h.paths(), std::nullopt, "codex", "project", "n", stdio("x")).error(),
            "codex keeps no project servers the app can change.");
}

TEST(PluginsAdd, ATurnedOffServerKeepsItsName) {
  PluginsHome h;
  h.write("home/.claude.json", "{\"mcpServers\": {\"gh\": {\"command\": \"x\"}}}");
  // Turning the server off does not free its name: adding has to look at the turned-off servers
  // too, or turning "gh" on again would meet a second one.
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", false));
  EXPECT_EQ(add_server(h.paths(), std::nullopt, "claude", "user", "gh", stdio("y")).error(),
            "name: A turned-off server is named gh. Turn it on or remove it first.");
}

// The toolkit sets LC_CTYPE from the environment; under a single-byte locale
// both bytes of "ê" are letters to std::isalnum, but never to the name checks.
TEST(PluginsAdd, NamesAreAsciiInASingleByteLocale) {
  PluginsHome h;
  // Copied into a string at once, since a later setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  const std::string latin1 = "en_US.ISO-8859-1";
  if (!std::setlocale(LC_CTYPE, latin1.c_str())) {
    // If the system lacks the locale, it is built inside the scratch home; LOCPATH must point
    // there before the second attempt to select it.
    const std::string cmd = "localedef -i en_US -f ISO-8859-1 '" + h.box.path(latin1).string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      h.box.set_env("LOCPATH", h.box.root.string());
      std::setlocale(LC_CTYPE, latin1.c_str());
    }
  }
  // In UTF-8 "ê" is the bytes 0xc3 and 0xaa, and both must count as letters for the test to prove
  // anything. Otherwise the old locale is restored and the test skipped.
  if (!std::isalpha(0xc3) || !std::isalpha(0xaa)) {
    std::setlocale(LC_CTYPE, saved.c_str());
    GTEST_SKIP() << "no single-byte locale to run in";
  }
  struct Case {
    std::string name;
    Json spec;
    std::string error;
  };
  // Variable names are tried with the letter at the end and at the start, because the first
  // character has a rule of its own: 1A is refused above for its leading digit.
  const Case cases[] = {
      {"cafê", stdio("x"), "name: Letters, digits, _ - and . only, up to 64."},
      {"env", stdio("x", Json::array(), Json::array({Json::array({"Aê", "v"})})),
       "env: Aê is not a variable name (letters, digits and _)."},
      {"env1", stdio("x", Json::array(), Json::array({Json::array({"êA", "v"})})),
       "env: êA is not a variable name (letters, digits and _)."},
      {"hdr", remote("http", "https://h", Json::array({Json::array({"Xê", "v"})})),
       "headers: Xê is not a header name."},
  };
  for (const auto& c : cases) {
    auto r = add_server(h.paths(), std::nullopt, "cursor", "user", c.name, c.spec);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  // The locale belongs to the whole process and would otherwise carry over into later tests.
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_FALSE(std::filesystem::exists(h.box.path("home/.cursor/mcp.json")));
}

// A pair is exactly two strings; anything else is dropped without a word.
TEST(PluginsAdd, PairsThatAreNotTwoStringsAreDropped) {
  PluginsHome h;
  // In order: three strings, one string, an object, and a number as the value. None is a pair of
  // strings, so E alone is written, and the server is still added.
  Json env = Json::array({Json::array({"A", "v", "extra"}), Json::array({"B"}), Json{{"C", "v"}}, Json::array({"D", 1}),
                          Json::array({"E", "e"})});
  ASSERT_TRUE(add_server(h.paths(), std::nullopt, "cursor", "user", "p", stdio("x", Json::array(), env)));
  EXPECT_EQ(Json::parse(h.read("home/.cursor/mcp.json"))["mcpServers"]["p"]["env"], Json({{"E", "e"}}));
}
