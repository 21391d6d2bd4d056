/*
 * Drives edits of the agents' configuration files in a home folder and compares the resulting
 * bytes. An edit starts from a file or its location and runs a step that maps the current text to
 * a new text or an error; the file is replaced when the step succeeds. JSON files have their own
 * add and remove calls, while Codex's TOML file takes steps built for it. The expectations cover
 * formatting, file mode, refusals, files that change during an edit, and links. The later tests
 * run the lenient TOML scan over a table of texts and then edit a loosely written file.
 */
#include "features/plugins/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "features/plugins/codex.hpp"
#include "plugins_home.hpp"

using namespace ondrel;
using namespace ondrel::plugins;
using ondrel::testing::mode_of;
using ondrel::testing::PluginsHome;

namespace {
// Dereferences the lookup unchecked, so the agent and scope passed in must name a known place.
ConfigLocation loc_of(const PluginsHome& h, const char* agent, const char* scope) {
  return *server_location(h.paths(), agent, scope, h.project);
}
}  // namespace

TEST(PluginsEdit, JsonKeepsIndentationFinalNewlineModeAndOtherMembers) {
  struct Case {
    std::string before, after;
  };
  // Each pair shows the indentation unit being taken from the file: a tab in the first case, four
  // spaces in the second. The final newline is kept or left out as found, and a text of blanks
  // alone becomes a whole document with two-space indentation and no final newline. The array in
  // the second case is spread over lines, since the whole document is written anew.
  const Case cases[] = {
      {"{\n\t\"a\": 1,\n\t\"mcpServers\": {}\n}",
       "{\n\t\"a\": 1,\n\t\"mcpServers\": {\n\t\t\"n\": {\n\t\t\t\"command\": \"x\"\n\t\t}\n\t}\n}"},
      {"{\n    \"z\": [1, 2]\n}\n",
       "{\n    \"z\": [\n        1,\n        2\n    ],\n    \"mcpServers\": {\n        \"n\": {\n            "
       "\"command\": \"x\"\n        }\n    }\n}\n"},
      {"  ", "{\n  \"mcpServers\": {\n    \"n\": {\n      \"command\": \"x\"\n    }\n  }\n}"},
      // A run that begins with a space is the unit as it is, tab and all.
      {"{\n \t\"a\": 1\n}\n",
       "{\n \t\"a\": 1,\n \t\"mcpServers\": {\n \t \t\"n\": {\n \t \t \t\"command\": \"x\"\n \t \t}\n \t}\n}\n"},
      // Numbers are spelled as the writer spells them (a fraction longer
      // than a double keeps too), and a key written twice keeps its later
      // value in its first place.
      {"{\n  \"t\": 1.50,\n  \"u\": 0.0000123,\n  \"a\": 1,\n  \"v\": 1E2,\n  \"a\": 2,\n"
       "  \"p\": 3.14159265358979323846,\n  \"w\": 0.10000000000000000001\n}\n",
       "{\n  \"t\": 1.5,\n  \"u\": 1.23e-05,\n  \"a\": 2,\n  \"v\": 100.0,\n  \"p\": 3.141592653589793,\n"
       "  \"w\": 0.1,\n  \"mcpServers\": {\n    \"n\": {\n      \"command\": \"x\"\n    }\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    PluginsHome h;
    auto file = h.write("home/.cursor/mcp.json", c.before);
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(add_server_to_file(loc_of(h, "cursor", "user"), "n", Json{{"command", "x"}}));
    EXPECT_EQ(h.read("home/.cursor/mcp.json"), c.after);
    EXPECT_EQ(mode_of(file), 0640u);
  }
  // With no file there yet, defaults apply: two spaces, a final newline and a mode that shuts out
  // other accounts, unlike the 0640 kept above.
  PluginsHome fresh;
  ASSERT_TRUE(add_server_to_file(loc_of(fresh, "gemini", "user"), "n", Json::object()));
  EXPECT_EQ(fresh.read("home/.gemini/settings.json"), "{\n  \"mcpServers\": {\n    \"n\": {}\n  }\n}\n");
  EXPECT_EQ(mode_of(fresh.home / ".gemini/settings.json"), 0600u);
}

TEST(PluginsEdit, RefusalsLeaveTheFileAsItWas) {
  PluginsHome h;
  struct Case {
    std::string text, error_part;
  };
  // The two number rows put the value outside mcpServers, once inside an array, so the check
  // covers the whole document and not just the member being edited. -18446744073709551616 is minus
  // 2 to the 64th, below what a signed 64-bit integer holds.
  const Case cases[] = {
      {"{\"mcpServers\": {\"n\": {}}}", "already has a server named n."},
      {"{\"mcpServers\": []}", "is not laid out as expected; it was not changed."},
      // A whole number past 64 bits would lose its value as a double.
      {"{\"mcpServers\": {}, \"t\": 12345678901234567890123}",
       "~/.copilot/mcp-config.json holds a number that writing it again would change; it was not changed."},
      {"{\"t\": [-18446744073709551616]}", "holds a number that writing it again would change"},
      {"{// comment\n}", "does not read as JSON ("},
  };
  for (const auto& c : cases) {
    h.write("home/.copilot/mcp-config.json", c.text);
    auto r = add_server_to_file(loc_of(h, "copilot", "user"), "n", Json::object());
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().sentence.find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(h.read("home/.copilot/mcp-config.json"), c.text);
  }
  // Codex's file nested deeper than its reader goes.
  const std::string deep = "[mcp_servers.a]\nargs = [" + std::string(60000, '[') + std::string(60000, ']') + "]\n";
  // The arrays open 60001 deep here, counting the one after args. The refusal has to come as an
  // ordinary error, since a reader that recursed without a limit could run out of stack.
  h.write("home/.codex/config.toml", deep);
  const auto codex_loc = loc_of(h, "codex", "user");
  auto codex = edit_server_file(codex_loc, codex_add_step(codex_loc.file, render_codex_table("n", ServerSpec{}), "n"));
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().sentence, "~/.codex/config.toml does not read as TOML; it was not changed.");
  EXPECT_EQ(h.read("home/.codex/config.toml"), deep);
  auto gone = remove_server_from_file(loc_of(h, "qwen", "user"), "n");
  EXPECT_EQ(gone.error(), "~/.qwen/settings.json has no server named n any more.");
}

TEST(PluginsEdit, AFileRewrittenDuringTheEditIsReadAgainAndThreeTimesKeptChanging) {
  PluginsHome h;
  auto file = h.write("home/x.json", "{}");
  // Traced: the first call sees {} and writes v 1 while the edit is under way, the second sees
  // that and writes v 2, and the third leaves the file alone. Its answer, the text it was given
  // plus one space, is the one that lands.
  int calls = 0;
  auto r = edit_config_file(file,
                            [&](const std::optional<std::string>& text) -> std::expected<std::string, std::string> {
                              if (++calls < 3)
                                ondrel::testing::write_text(file, "{\"v\": " + std::to_string(calls) + "}");
                              return *text + " ";
                            });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(h.read("home/x.json"), "{\"v\": 2} ");
  calls = 0;
  auto always = edit_config_file(file,
                                 [&](const std::optional<std::string>&) -> std::expected<std::string, std::string> {
                                   // Every call changes the file again, so no answer can be
                                   // placed. The third failed round ends the edit with an error,
                                   // and the text "new" is dropped.
                                   ondrel::testing::write_text(file, std::to_string(++calls));
                                   return std::string("new");
                                 });
  EXPECT_EQ(always.error().sentence, file.string() + " kept changing; try again.");
  EXPECT_EQ(calls, 3);
  for (const auto& e : std::filesystem::directory_iterator(h.home))
    EXPECT_EQ(e.path().filename().string().find(".ondrelapp-"), std::string::npos);
}

TEST(PluginsEdit, HomeLinksAreEditedAtTheirTargetButProjectLinksOutsideAreNot) {
  PluginsHome h;
  auto real = h.write("dotfiles/claude.json", "{}\n");
  std::filesystem::create_symlink(real, h.home / ".claude.json");
  ASSERT_TRUE(add_server_to_file(loc_of(h, "claude", "user"), "n", Json::object()));
  // Replacing the link itself by a plain file would cut the dotfiles off from later edits, so both
  // the link and the changed target are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(h.home / ".claude.json"));
  EXPECT_NE(h.read("dotfiles/claude.json").find("\"n\""), std::string::npos);

  auto outside = h.write("elsewhere/mcp.json", "{}\n");
  std::filesystem::create_symlink(outside, h.project / ".mcp.json");
  auto r = add_server_to_file(loc_of(h, "claude", "project"), "n", Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().sentence.find("it was not changed."), std::string::npos);
  EXPECT_EQ(h.read("elsewhere/mcp.json"), "{}\n");
}

TEST(PluginsCodex, EditsChangeOnlyTheServersLines) {
  PluginsHome h;
  const std::string original =
      "model = \"o3\" # keep\n\n# the docs server\n[mcp_servers.docs]\ncommand = \"docs\"\nargs = [\n  \"a\",\n]\n\n"
      "[mcp_servers.docs.env]\nK = \"v\"\n\n# web\n[mcp_servers.web]\nurl = \"https://w\"\n";
  auto file = h.write("home/.codex/config.toml", original);
  auto loc = loc_of(h, "codex", "user");
  // Off is one line added right under the server's header, before its other keys; placed after the
  // env header it would belong to docs.env instead.
  ASSERT_TRUE(edit_config_file(file, codex_set_enabled_step(file, "docs", false)));
  EXPECT_EQ(
      h.read("home/.codex/config.toml"),
      "model = \"o3\" # keep\n\n# the docs server\n[mcp_servers.docs]\nenabled = false\ncommand = \"docs\"\nargs = [\n"
      "  \"a\",\n]\n\n[mcp_servers.docs.env]\nK = \"v\"\n\n# web\n[mcp_servers.web]\nurl = \"https://w\"\n");
  // On is the absence of that line, not enabled = true, which is why the file comes back to its
  // original bytes.
  ASSERT_TRUE(edit_config_file(file, codex_set_enabled_step(file, "docs", true)));
  EXPECT_EQ(h.read("home/.codex/config.toml"), original);
  // Removal takes the comment directly above the header, the docs.env subtable and the blank line
  // after it, and leaves the comment that belongs to web.
  ASSERT_TRUE(edit_server_file(loc, codex_remove_step(file, "docs")));
  EXPECT_EQ(h.read("home/.codex/config.toml"),
            "model = \"o3\" # keep\n\n# web\n[mcp_servers.web]\nurl = \"https://w\"\n");
  // A name with a dot must be quoted in the header, or my.tool would read as a table tool inside
  // my; the quotes within the value of K come out escaped.
  ServerSpec spec{"stdio", "npx", {"-y", "a b"}, "", {{"K", "\"q\""}}, {}};
  ASSERT_TRUE(edit_server_file(loc, codex_add_step(file, render_codex_table("my.tool", spec), "my.tool")));
  EXPECT_EQ(h.read("home/.codex/config.toml"),
            "model = \"o3\" # keep\n\n# web\n[mcp_servers.web]\nurl = \"https://w\"\n\n[mcp_servers.\"my.tool\"]\n"
            "command = \"npx\"\nargs = [\"-y\", \"a b\"]\nenv = { K = \"\\\"q\\\"\" }\n");
  auto servers = read_codex_servers(h.read("home/.codex/config.toml"));
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->back().name, "my.tool");
  EXPECT_TRUE(servers->back().editable);
}

TEST(PluginsCodex, InlineServersAreReadButNotChanged) {
  PluginsHome h;
  const std::string text = "mcp_servers = { a = { command = \"x\" } }\n";
  auto file = h.write("home/.codex/config.toml", text);
  auto servers = read_codex_servers(text);
  ASSERT_TRUE(servers && servers->size() == 1);
  // Without a header of its own the server has no lines that could be cut or extended, so it is
  // listed but marked.
  EXPECT_FALSE((*servers)[0].editable);
  auto loc = loc_of(h, "codex", "user");
  EXPECT_EQ(edit_server_file(loc, codex_remove_step(file, "a")).error().sentence,
            "a is written inline in ~/.codex/config.toml; change it there.");
  // Adding a different server is refused as well: a [mcp_servers.b] header would extend a table
  // that was already defined inline, which TOML forbids.
  auto add = edit_server_file(
      loc, codex_add_step(file, render_codex_table("b", ServerSpec{"http", "", {}, "https://b", {}, {}}), "b"));
  EXPECT_NE(add.error().sentence.find("is written inline"), std::string::npos);
  // The JSON edits leave Codex's file to its own steps.
  EXPECT_EQ(add_server_to_file(loc, "b", Json::object()).error().sentence,
            "~/.codex/config.toml is not a JSON file; it was not changed.");
  EXPECT_EQ(h.read("home/.codex/config.toml"), text);
  // Text that fails the scan gives no list at all, unlike a file with no servers, which gives an
  // empty one.
  EXPECT_EQ(read_codex_servers("x = \"a\" b\n"), std::nullopt);
}

TEST(PluginsCodex, RawValuesKeepTheirWrittenText) {
  // A multi-byte key before the values on their lines.
  const std::string text =
      "[mcp_servers.a]\ncommand = \"srv\"\nargs = [1_000, 0x1F,\t1979-05-27T07:32:00Z, \"t\"]\n"
      "env = { RATIO = 1.50, \"\xC3\xA9\" = +inf }\nenabled = false\n";
  auto servers = read_codex_servers(text);
  ASSERT_TRUE(servers && servers->size() == 1);
  const auto& a = (*servers)[0];
  // Numbers and dates come out as written, not as values: 1_000 keeps its underscore and 0x1F its
  // base. A quoted string loses its quotes, so t is plain.
  EXPECT_EQ(a.spec.args, (std::vector<std::string>{"1_000", "0x1F", "1979-05-27T07:32:00Z", "t"}));
  EXPECT_EQ(a.spec.env, (std::vector<std::pair<std::string, std::string>>{{"RATIO", "1.50"}, {"\xC3\xA9", "+inf"}}));
  EXPECT_FALSE(a.enabled);
}

namespace {
// name[~ when not editable] command|args|env pairs[|off]
std::string summary(const std::optional<std::vector<CodexServer>>& servers) {
  if (!servers) return "fails";
  std::string out;
  for (const auto& s : *servers) {
    out += (out.empty() ? "" : "; ") + s.name + (s.editable ? "" : "~") + " " + s.spec.command + "|";
    // Each argument ends in a comma, so one empty argument shows as a lone comma. The row nested
    // 255 deep reads "a |,|" because inner arrays are flattened down to their one empty string.
    for (const auto& a : s.spec.args) out += a + ",";
    out += "|";
    for (const auto& [k, v] : s.spec.env) out += k + "=" + v + ",";
    if (!s.enabled) out += "|off";
  }
  return out;
}

// `depth` openings around an empty string, then as many closings.
std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string out;
  for (size_t k = 0; k < depth; ++k) out += open;
  out += "\"\"";
  for (size_t k = 0; k < depth; ++k) out += close;
  return out;
}
}  // namespace

TEST(PluginsCodex, TheScanIsLenientWhereHandWrittenFilesAreLoose) {
  struct Case {
    std::string text, want;
  };
  // Some rows at work: [1 2,,"x" , ] yields 1, 2 and x, since blanks separate items too and empty
  // places are skipped. False with a capital is not taken for off, while the string "false" is.
  // When the header of one server comes twice, the later command wins. A [[mcp_servers.c]] list is
  // passed over, and an env table alone makes a server that cannot be edited. nested(255) inside
  // the outer array makes 256 levels and passes; nested(256) makes 257 and fails.
  const Case cases[] = {
      {"", ""},
      {"timeout = 30 s\n[mcp_servers.a]\ncommand = c d # note\nargs = [1 2,,\"x\"\n, ]\n", "a c d|1,2,x,|"},
      {"[mcp_servers.a]\ncommand = \"a\\qb\\\\\\\"\\U0001F600\"\nenabled = False\n", "a aqb\\\"\xF0\x9F\x98\x80||"},
      {"[mcp_servers.a]\ncommand = 'c:\\x'\nenv = {\n  K = \"v\", # kept\n  L = 1,\n}\nenabled = \"false\"\n",
       "a c:\\x||K=v,L=1,|off"},
      // The last header of a server is its own; a "#" line in a string is text.
      {"[mcp_servers.a]\ncommand = \"x\"\n[mcp_servers.a]\ncommand = \"\"\"\n# in\\\n   c\"\"\"\"\n", "a # inc\"||"},
      {"[mcp_servers.a.env]\nT = \"1\"\n[[mcp_servers.c]]\ncommand = \"z\"\n", "a~ ||T=1,"},
      {"mcp_servers.b.command = \"x\"\n[mcp_servers]\nd = { command = \"y\" }\n[mcp_servers.'my.tool']\n",
       "b~ x||; d~ y||; my.tool ||"},
      {"[mcp_servers.a]\nenv = { a.b = \"1\" }\n", "fails"},
      {"x =\n", "fails"},
      {"x = \"a\nb\"\n", "fails"},
      {"x = \"\\uD800\"\n", "fails"},
      {"x = \"\xC3\"\n", "fails"},
      {"[mcp_servers.a] x\n", "fails"},
      {"x = [1, 2\n", "fails"},
      // A byte order mark is text no item starts with; bare keys are ASCII.
      {"\xEF\xBB\xBF[mcp_servers.a]\ncommand = \"x\"\n", "fails"},
      {"[mcp_servers.f\xC3\xAAte]\n", "fails"},
      // A single-line string closes on its line; in a multi-line one a
      // backslash before LF or CRLF trims, before a lone CR it does not.
      {"[mcp_servers.a]\ncommand = \"ab\\\ncd\"\n", "fails"},
      {"[mcp_servers.a]\ncommand = \"ab\\\r\ncd\"\n", "fails"},
      {"[mcp_servers.a]\ncommand = \"\"\"ab\\\r\n  \r\n cd\"\"\"\n", "a abcd||"},
      {"[mcp_servers.a]\ncommand = \"\"\"ab\\\rcd\"\"\"\n", "a ab\rcd||"},
      {"[mcp_servers.a]\ncommand = \"\"\"ab\\ \rcd\"\"\"\n", "a ab\rcd||"},
      // Arrays and inline tables nest 256 deep at most.
      {"[mcp_servers.a]\nargs = [" + nested(255, "[", "]") + "]\n", "a |,|"},
      {"[mcp_servers.a]\nargs = [" + nested(256, "[", "]") + "]\n", "fails"},
      {"[mcp_servers.a]\nargs = [" + nested(60000, "[", "]") + "]\n", "fails"},
      {"[mcp_servers.a]\nenv = " + nested(60000, "{ a = ", " }") + "\n", "fails"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(read_codex_servers(c.text)), c.want) << c.text.substr(0, 80);
}

TEST(PluginsCodex, LooseFilesAreEditedLineByLine) {
  PluginsHome h;
  // Text such as 30 s or 1 2 is not valid TOML, yet the edits have to keep what they do not touch
  // exactly as it stands.
  const std::string original =
      "timeout = 30 s\n\n[mcp_servers.a]\ncommand = x\nenabled = [\n  1 2\n]\n\n# b\n[mcp_servers.b]\ncommand = y\n";
  auto file = h.write("home/.codex/config.toml", original);
  // The old value of enabled spans three lines, and all three give way to one; swapping the first
  // alone would leave 1 2 and a bracket behind.
  ASSERT_TRUE(edit_config_file(file, codex_set_enabled_step(file, "a", false)));
  EXPECT_EQ(h.read("home/.codex/config.toml"),
            "timeout = 30 s\n\n[mcp_servers.a]\ncommand = x\nenabled = false\n\n# b\n[mcp_servers.b]\ncommand = y\n");
  // Turning on drops the line, and the array it replaced does not come back: the earlier value is
  // not remembered.
  ASSERT_TRUE(edit_config_file(file, codex_set_enabled_step(file, "a", true)));
  EXPECT_EQ(h.read("home/.codex/config.toml"),
            "timeout = 30 s\n\n[mcp_servers.a]\ncommand = x\n\n# b\n[mcp_servers.b]\ncommand = y\n");
  // The last server goes with its comment and the blank line before it, so the file ends in a
  // single newline.
  ASSERT_TRUE(edit_server_file(loc_of(h, "codex", "user"), codex_remove_step(file, "b")));
  EXPECT_EQ(h.read("home/.codex/config.toml"), "timeout = 30 s\n\n[mcp_servers.a]\ncommand = x\n");
  auto add = edit_server_file(loc_of(h, "codex", "user"),
                              codex_add_step(file, render_codex_table("a", ServerSpec{}), "a"));
  EXPECT_NE(add.error().sentence.find("already has a server named a."), std::string::npos);
}
