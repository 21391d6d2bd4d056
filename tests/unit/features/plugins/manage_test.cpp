/*
 * Follows servers through being turned off, turned on and removed, and checks the agents' files
 * and the record lists under data/plugins along the way. Turning off a Claude user server moves
 * its entry from the file to disabled.json, while a project server is named in a list inside
 * Claude's own file. Removal has two parts: scheduling writes a record to pending.json that can be
 * undone, and settling later edits the file for records that are due. The remaining tests cover
 * the lists themselves: damaged contents, file modes, error codes, links and the approvals in
 * trust.json.
 */
#include "features/plugins/manage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "features/plugins/edit.hpp"
#include "features/plugins/records.hpp"
#include "features/plugins/trust.hpp"
#include "features/plugins/view.hpp"
#include "plugins_home.hpp"
#include "support/refused_places.hpp"

using namespace ondrel;
using namespace ondrel::plugins;
using ondrel::testing::mode_of;
using ondrel::testing::PluginsHome;
namespace fs = std::filesystem;

namespace {
// Four-space indentation and no final newline, so that a rewrite which fell back to default
// formatting would show up in the byte comparisons.
const std::string kUserFile =
    "{\n    \"mcpServers\": {\n        \"gh\": {\n            \"command\": \"npx\",\n"
    "            \"n\": 10\n        },\n        \"b\": {}\n    }\n}";
}

TEST(PluginsSwitch, ClaudeUserServerMovesToAPrivateRecordAndBack) {
  PluginsHome h;
  h.write("home/.claude.json", kUserFile);
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", false));
  EXPECT_EQ(h.read("home/.claude.json"), "{\n    \"mcpServers\": {\n        \"b\": {}\n    }\n}");
  auto records = read_record_list(h.data / "plugins/disabled.json");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["entry"], Json({{"command", "npx"}, {"n", 10}}));
  EXPECT_EQ(records[0]["cwd"], "");
  EXPECT_EQ(mode_of(h.data / "plugins/disabled.json"), 0600u);
  // The mask can be read through umask only by setting it, so it is cleared for a moment and put
  // back on the next line. The folder gets the ordinary mode this mask allows; the list inside it
  // is private by its own mode, 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(h.data / "plugins"), 0777u & ~mask);
  // Off twice: nothing more to do.
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", false));
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", true));
  // The entry comes back at the end of mcpServers: gh stood before b and now follows it, so off
  // and on restores the value and the formatting but not the order.
  EXPECT_EQ(h.read("home/.claude.json"),
            "{\n    \"mcpServers\": {\n        \"b\": {},\n        \"gh\": {\n"
            "            \"command\": \"npx\",\n            \"n\": 10\n        }\n    }\n}");
  EXPECT_TRUE(read_record_list(h.data / "plugins/disabled.json").empty());
  // Turning on needs a record to take back, so a second call is an error, whereas turning off
  // twice succeeds.
  EXPECT_EQ(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", true).error().sentence,
            "gh is not turned off.");
}

// Off already: the record keeps the entry it took, and a server of the same
// name written into the file since then is left alone.
TEST(PluginsSwitch, TurningOffAgainKeepsTheRecordAndTheFileAsTheyAre) {
  PluginsHome h;
  h.write("home/.claude.json", kUserFile);
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", false));
  const std::string record = h.read("data/plugins/disabled.json");
  // The same name with another command: taking it into the record would overwrite the entry saved
  // when gh was turned off.
  const std::string by_hand = "{\"mcpServers\": {\"gh\": {\"command\": \"new\"}}}";
  h.write("home/.claude.json", by_hand);
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", false));
  EXPECT_EQ(h.read("home/.claude.json"), by_hand);
  EXPECT_EQ(h.read("data/plugins/disabled.json"), record);
}

TEST(PluginsSwitch, ProjectServersUseClaudesOffListAndOtherAgentsRefuse) {
  PluginsHome h;
  h.add_project();
  h.write("home/proj/.mcp.json", "{\"mcpServers\": {\"p\": {\"command\": \"x\"}}}");
  // The off list lives in the project's entry of ~/.claude.json. There is no such entry until
  // claude_opened_project puts one there, so the switch has nowhere to write.
  EXPECT_EQ(set_server_enabled(h.paths(), h.project, "claude", "project", "p", false).error().sentence,
            std::string(kNotOpenedYet));
  // A duplicate and an item that is no string are put in on purpose. Turning off drops both p and
  // adds one at the end, giving 3 and p; turning on drops it again and leaves 3, which is not the
  // switch's to remove.
  h.claude_opened_project("\"disabledMcpjsonServers\": [\"p\", 3, \"p\"]");
  ASSERT_TRUE(set_server_enabled(h.paths(), h.project, "claude", "project", "p", false));
  Json doc = Json::parse(h.read("home/.claude.json"));
  EXPECT_EQ(doc["projects"][h.project.string()]["disabledMcpjsonServers"], Json::array({3, "p"}));
  ASSERT_TRUE(set_server_enabled(h.paths(), h.project, "claude", "project", "p", true));
  doc = Json::parse(h.read("home/.claude.json"));
  EXPECT_EQ(doc["projects"][h.project.string()]["disabledMcpjsonServers"], Json::array({3}));
  auto cursor = set_server_enabled(h.paths(), h.project, "cursor", "project", "p", false);
  EXPECT_EQ(cursor.error().sentence,
            "Cursor has no switch for one person: turning it off here would change the project's file for everyone. "
            "Turn it off in Cursor, or remove it.");
  // The local scope needs a folder just as project does. One has to be given, and it has to be
  // among the known projects; these two calls miss one condition each.
  EXPECT_EQ(set_server_enabled(h.paths(), std::nullopt, "claude", "local", "p", false).error().sentence,
            "Pick a project for a project server.");
  EXPECT_EQ(set_server_enabled(h.paths(), h.home / "other", "claude", "local", "p", false).error().sentence,
            "~/other is not one of your projects; add it as a project first.");
}

TEST(PluginsRemove, UndoLeavesTheFileByteIdenticalAndSettlingRemovesWhenDue) {
  PluginsHome h;
  h.write("home/.cursor/mcp.json", kUserFile);
  // Due the grace time after it was asked, however long the call took.
  const int64_t asked = now_ms();
  auto due = schedule_removal(h.paths(), std::nullopt, "cursor", "user", "gh");
  ASSERT_TRUE(due) << due.error();
  EXPECT_GE((*due)["due"].get<int64_t>(), asked + kRemoveGraceMs);
  // The file still holds gh at this point. The view leaves out what is pending, so b comes first
  // in the list.
  EXPECT_EQ(plugins_view(h.paths(), std::nullopt)["servers"][0]["name"], "b");
  // The answer says whether there was a record to drop, which is why the second undo gives false
  // without being an error.
  EXPECT_EQ(undo_removal(h.paths(), std::nullopt, "cursor", "user", "gh"), true);
  EXPECT_EQ(undo_removal(h.paths(), std::nullopt, "cursor", "user", "gh"), false);
  EXPECT_TRUE(settle_pending(h.paths(), false).empty());
  EXPECT_EQ(h.read("home/.cursor/mcp.json"), kUserFile);

  ASSERT_TRUE(schedule_removal(h.paths(), std::nullopt, "cursor", "user", "gh"));
  // Nothing due and a removal that worked both give an empty list of failures, so the file itself
  // is read to tell that gh was left alone.
  EXPECT_TRUE(settle_pending(h.paths(), false).empty());
  EXPECT_NE(h.read("home/.cursor/mcp.json").find("\"gh\""), std::string::npos);
  // A removal the last run's quit cut short is carried out at the next start.
  EXPECT_TRUE(settle_pending(h.paths(), true).empty());
  EXPECT_EQ(h.read("home/.cursor/mcp.json").find("\"gh\""), std::string::npos);
  EXPECT_TRUE(read_record_list(h.data / "plugins/pending.json").empty());
  EXPECT_EQ(schedule_removal(h.paths(), std::nullopt, "cursor", "user", "gh").error().sentence,
            "gh is not configured any more.");
  // A project server only in one of the projects: another folder is refused
  // before anything is scheduled.
  h.write("home/other/.mcp.json", "{\"mcpServers\": {\"p\": {\"command\": \"x\"}}}");
  EXPECT_EQ(schedule_removal(h.paths(), h.home / "other", "claude", "project", "p").error().sentence,
            "~/other is not one of your projects; add it as a project first.");
  EXPECT_TRUE(read_record_list(h.data / "plugins/pending.json").empty());
}

TEST(PluginsRemove, DueTimesAndDamagedRecordsSettleOnce) {
  int64_t now = 1000;
  // A whole number written with a fraction or an exponent is still whole.
  std::vector<Json> records = {Json{{"due", 1000}},   Json{{"due", 1001}},
                               Json{{"due", "x"}},    Json{{"due", -5}},
                               Json{{"due", 1.5}},    Json::object(),
                               Json{{"due", 1000.0}}, Json::parse(R"({"due": 9e12})")};
  // At 1000 the records 1000 and 1000.0 are due, and so are those with no usable time: "x", -5,
  // 1.5 and the one with no due at all. That makes six. Were a damaged time kept instead, its
  // record could stay in the list for good. 1001 and 9e12 are whole and still ahead, so they are
  // kept.
  auto [due, kept] = split_due(records, false, now);
  EXPECT_EQ(due.size(), 6u);
  EXPECT_EQ(kept, (std::vector<Json>{Json{{"due", 1001}}, Json::parse(R"({"due": 9e12})")}));
  // With the flag set the times no longer matter, so all eight are due.
  EXPECT_EQ(split_due(records, true, now).first.size(), 8u);

  PluginsHome h;
  // The four records take four ways: the one with no name is dropped without a message, the
  // project record has an empty cwd and fails, gone is missing from its file and fails, and c is
  // removed. Records leave the list whether their removal worked or not, so a failure is told once
  // and not retried.
  h.write("data/plugins/pending.json", R"([{"agent": "cursor", "scope": "user", "cwd": "", "due": 0},
    {"agent": "claude", "scope": "project", "cwd": "", "name": "p", "due": 0},
    {"agent": "gemini", "scope": "user", "cwd": "", "name": "gone", "due": 0},
    {"agent": "codex", "scope": "user", "cwd": "", "name": "c", "due": 0}])");
  h.write("home/.codex/config.toml", "model = \"o3\"\n\n[mcp_servers.c]\nurl = \"https://c\"\n");
  auto failures = settle_pending(h.paths(), false);
  EXPECT_EQ(failures, (std::vector<std::string>{"Pick a project for a project server.",
                                                "~/.gemini/settings.json has no server named gone any more."}));
  EXPECT_TRUE(read_record_list(h.data / "plugins/pending.json").empty());
  // Codex's server goes from its own file, line by line.
  EXPECT_EQ(h.read("home/.codex/config.toml"), "model = \"o3\"\n");
}

TEST(PluginsRemove, SettlingATurnedOffServerDropsOnlyItsRecord) {
  PluginsHome h;
  h.write("home/.claude.json", kUserFile);
  ASSERT_TRUE(set_server_enabled(h.paths(), std::nullopt, "claude", "user", "gh", false));
  std::string file_after_off = h.read("home/.claude.json");
  // The key joins agent, scope, folder and name with the 0x1F character; the folder is empty for a
  // user server, hence two in a row. Settling has to drop the record with this key and keep the
  // other.
  h.write("data/plugins/tests.json", R"([{"key": "claude\u001fuser\u001f\u001fgh"}, {"key": "other"}])");
  ASSERT_TRUE(schedule_removal(h.paths(), std::nullopt, "claude", "user", "gh"));
  EXPECT_TRUE(settle_pending(h.paths(), true).empty());
  EXPECT_TRUE(read_record_list(h.data / "plugins/disabled.json").empty());
  EXPECT_EQ(read_record_list(h.data / "plugins/tests.json"), (std::vector<Json>{Json{{"key", "other"}}}));
  EXPECT_EQ(h.read("home/.claude.json"), file_after_off);
}

// Reading a list writes nothing: one that does not read stays where it is.
TEST(PluginsRecords, AnObjectReadsAsEmptyAndIsReplacedByAPrivateArray) {
  PluginsHome h;
  for (const char* text : {"not json", "{\"not\": \"a list\"}"}) {
    auto file = h.write("data/plugins/disabled.json", text);
    EXPECT_TRUE(read_record_list(file).empty()) << text;
    EXPECT_TRUE(plugins_view(h.paths(), std::nullopt)["servers"].is_array()) << text;
    EXPECT_EQ(h.read("data/plugins/disabled.json"), text);
    EXPECT_FALSE(fs::exists(h.data / "plugins/disabled.json.damaged")) << text;
  }
  auto file = h.write("data/plugins/pending.json", "{\"not\": \"a list\"}");
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(read_record_list(file).empty());
  ASSERT_TRUE(write_record_list(file, {Json{{"key", "k"}}}));
  EXPECT_EQ(h.read("data/plugins/pending.json"), "[\n  {\n    \"key\": \"k\"\n  }\n]\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // Folders count as spelled: /p and /p/ give different keys, so callers have to pass a folder in
  // the same form each time.
  EXPECT_NE(server_record_key("claude", "local", std::filesystem::path("/p"), "n"),
            server_record_key("claude", "local", std::filesystem::path("/p/"), "n"));
}

// Approvals: a damaged file asks again and is replaced by the next approval;
// a pair is trusted per folder; only the newest 400 are kept, and records of
// another shape ride along.
TEST(PluginsTrust, ApprovalsArePerFolderAndTheNewest400AreKept) {
  PluginsHome h;
  const fs::path dir = h.data / "plugins";
  h.write("data/plugins/trust.json", "{\"not\": \"a list\"}");
  // Without a fourth argument the call just asks and leaves the file alone. Given the approved
  // hash, as below, it stores the approval and answers true.
  EXPECT_EQ(check_trust(dir, "/p", "h", std::nullopt), false);
  EXPECT_EQ(h.read("data/plugins/trust.json"), "{\"not\": \"a list\"}");
  EXPECT_EQ(check_trust(dir, "/p", "h", std::string("h")), true);
  auto list = read_record_list(dir / "trust.json");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["cwd"], "/p");
  EXPECT_EQ(list[0]["hash"], "h");
  EXPECT_TRUE(list[0]["at"].is_number_integer());
  EXPECT_EQ(list[0].begin().key(), "cwd");
  EXPECT_EQ(check_trust(dir, "/p", "h", std::nullopt), true);
  EXPECT_EQ(check_trust(dir, "/q", "h", std::nullopt), false);

  std::vector<Json> full;
  for (int i = 0; i < 399; ++i) full.push_back(Json{{"cwd", "/p"}, {"hash", "h" + std::to_string(i)}, {"at", i}});
  // 399 approvals and one odd item make 400 entries, with odd at index 100. The new approval makes
  // 401, so the oldest, h0, is dropped: h1 moves to the front, odd to index 99 and new to the end.
  // The odd item counts toward the limit but is kept.
  full.insert(full.begin() + 100, Json("odd"));
  ASSERT_TRUE(write_record_list(dir / "trust.json", full));
  EXPECT_EQ(check_trust(dir, "/p", "new", std::string("new")), true);
  list = read_record_list(dir / "trust.json");
  ASSERT_EQ(list.size(), 400u);
  EXPECT_EQ(list.front()["hash"], "h1");
  EXPECT_EQ(list[99], Json("odd"));
  EXPECT_EQ(list.back()["hash"], "new");
  EXPECT_EQ(check_trust(dir, "/p", "h0", std::nullopt), false);
}

// A record file the system will not write keeps the system's sentence, with
// its code, through the requests that write one.
TEST(PluginsRecords, AFileTheSystemWillNotWriteCarriesItsCode) {
  PluginsHome h;
  using Write = std::function<std::expected<void, Failure>(const fs::path&)>;
  // Both calls are brought to one signature; the yes or no of check_trust is dropped, since the
  // failure is what matters here.
  const std::pair<const char*, Write> writes[] = {
      {"write_record_list",
       [](const fs::path& dir) { return write_record_list(dir / "r.json", {Json{{"key", "k"}}}); }},
      {"check_trust",
       [](const fs::path& dir) -> std::expected<void, Failure> {
         TRY(check_trust(dir, "/p", "hash", std::string("hash")));
         return {};
       }},
  };
  struct Case {
    fs::path folder;
    Failure failure;
  };
  std::vector<Case> cases = {
      {ondrel::testing::folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  if (auto shut = ondrel::testing::folder_not_writable(h.box))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& [name, write] : writes)
    for (const auto& c : cases) {
      auto written = write(c.folder);
      ASSERT_FALSE(written) << name << " in " << c.folder;
      EXPECT_EQ(written.error().code, c.failure.code) << name << " in " << c.folder;
      // The temporary file that could not be made is named before the error.
      const std::string& said = written.error().sentence;
      // Accepts the bare system sentence or one with a prefix. The prefix is matched by a fixed
      // part of the temporary name and the ending in full, because the path varies with the
      // folder.
      EXPECT_TRUE(said == c.failure.sentence ||
                  (said.find(".json.ondrelapp-") != std::string::npos && said.ends_with(": " + c.failure.sentence)))
          << name << " in " << c.folder << ": " << written.error();
    }
}

// The records and the agents' own files are replaced the same way: a link
// is written at its target and stays a link, and another account's file is
// refused before anything is made.
TEST(PluginsRecords, RecordsAreReplacedLikeTheAgentsFiles) {
  using Write = std::function<std::expected<void, Failure>(const PluginsHome&)>;
  struct Case {
    const char* name;
    std::string rel, before;
    Write write;
  };
  const Case cases[] = {
      {"record list", "data/plugins/disabled.json", "[]\n",
       [](const PluginsHome& h) { return write_record_list(h.data / "plugins/disabled.json", {Json{{"key", "k"}}}); }},
      {"agent's file", "home/.claude.json", "{}\n",
       [](const PluginsHome& h) {
         return add_server_to_file(*server_location(h.paths(), "claude", "user", std::nullopt), "k", Json::object());
       }},
  };
  for (const auto& c : cases) {
    PluginsHome h;
    auto real = h.write("dotfiles/real.json", c.before);
    h.box.mkdir("data/plugins");
    fs::create_symlink(real, h.box.root / c.rel);
    ASSERT_TRUE(c.write(h)) << c.name;
    EXPECT_TRUE(fs::is_symlink(h.box.root / c.rel)) << c.name;
    EXPECT_NE(h.read("dotfiles/real.json").find("\"k\""), std::string::npos) << c.name;
    if (::geteuid() != 0) continue;
    // Only root can hand a file to another account.
    PluginsHome other;
    auto file = other.write(c.rel, c.before);
    // Root could write this file regardless of its owner, so the refusal must come from a check of
    // the owner and not from the system.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    auto refused = c.write(other);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().sentence, tilde_display(file) + " belongs to another account; it was not changed.");
    EXPECT_EQ(other.read(c.rel), c.before) << c.name;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".ondrelapp-"), std::string::npos) << e.path();
  }
}
