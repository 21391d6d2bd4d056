#include "features/bus_coord/diaries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "support/sandbox.hpp"

namespace ondrel::bus_coord {
namespace {

namespace fs = std::filesystem;

// A diary folder whose files get modification times in the order they are
// written (one second apart), so "newest" never depends on the clock.
struct Diaries : testing::Sandbox {
  fs::path dir = mkdir("data/agents/diaries");
  time_t clock = 1'700'000'000;

  fs::path file(const std::string& rel, const Json& doc) { return raw(rel, doc.dump()); }
  fs::path raw(const std::string& rel, const std::string& text) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    testing::write_text(p, text);
    stamp(p);
    return p;
  }
  // The next time for the entry itself (a link's own, not its target's).
  void stamp(const fs::path& p) {
    timespec times[2] = {{clock, 0}, {clock, 0}};
    ++clock;
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  Json read() const { return bus_diaries_in(root / "data"); }
};

Json diary(const std::string& agent, const std::string& root, Json updated, int entries = 1) {
  Json list = Json::array();
  for (int i = 1; i <= entries; ++i)
    list.push_back({{"entry_type", "progress"}, {"content", "n" + std::to_string(i)}, {"timestamp", "t"}});
  Json d = {{"agent_id", agent}, {"project_root", root}, {"entries", list}};
  if (!updated.is_null()) d["updated_at"] = updated;
  return d;
}

TEST(BusDiaries, EntryView) {
  EXPECT_EQ(
      diary_entry_view(Json{{"entry_type", "Decision"}, {"content", " a\nb "}, {"timestamp", " 1 "}, {"x", 1}})->dump(),
      R"({"type":"decision","content":"ab","context":null,"at":" 1 "})");
  EXPECT_EQ((*diary_entry_view(Json{{"entry_type", "x"},
                                    {"content", std::string(5000, 'c')},
                                    {"context", std::string(600, 'k')},
                                    {"timestamp", "t"}}))["content"]
                .get<std::string>()
                .size(),
            4000u);
  EXPECT_EQ(
      (*diary_entry_view(Json{
          {"entry_type", "x"}, {"content", ""}, {"context", std::string(600, 'k')}, {"timestamp", "t"}}))["context"]
          .get<std::string>()
          .size(),
      512u);
  EXPECT_FALSE(diary_entry_view(Json{{"entry_type", "x"}, {"content", "c"}}));
  EXPECT_FALSE(diary_entry_view(Json{{"entry_type", 1}, {"content", "c"}, {"timestamp", "t"}}));
  EXPECT_FALSE(diary_entry_view(Json("text")));
}

TEST(BusDiaries, WhichFilesAreRead) {
  Diaries d;
  EXPECT_EQ(d.read().dump(), R"({"ok":true,"diaries":[]})");
  EXPECT_EQ(bus_diaries_in(d.root / "nowhere").dump(), R"({"ok":true,"diaries":[]})");

  d.file("top.json", diary("top", "/p", "1"));
  d.file("CAPS.JSON", diary("caps", "/p", "1"));
  d.file("sub/one.json", diary("one-level", "/p", "1"));
  d.file("sub/deeper/two.json", diary("two-levels", "/p", "1"));
  d.file("folder.json/inside.json", diary("in-json-folder", "/p", "1"));
  d.file("no-entries.json", {{"agent_id", "no-entries"}, {"project_root", "/p"}});
  d.file("blank-agent.json", diary("   ", "/p", "1"));
  d.file("empty-root.json", diary("empty-root", "", "1"));
  d.raw("broken.json", "{\"agent_id\": ");
  d.raw("latin1.json", "{\"agent_id\":\"\xe9\",\"project_root\":\"/p\",\"entries\":[]}");
  fs::create_symlink(d.dir / "top.json", d.dir / "link.json");
  ::mkfifo((d.dir / "pipe.json").c_str(), 0600);
  // Larger than a diary may be: skipped like a damaged one.
  Json big = diary("big", "/p", "1");
  big["pad"] = std::string(kDiaryFileMax, 'x');
  d.file("big.json", big);

  std::set<std::string> agents;
  const Json all = d.read();
  for (const auto& x : all["diaries"]) agents.insert(x["agent_id"].get<std::string>());
  EXPECT_EQ(agents, (std::set<std::string>{"top", "one-level", "in-json-folder", "empty-root"}));
}

TEST(BusDiaries, EntriesNewestFirstAndCapped) {
  Diaries d;
  Json doc = diary("a", "/p", "1", 150);
  doc["entries"][149]["timestamp"] = 5;  // dropped, but counted
  doc["agent_type"] = "  claude\n";
  d.file("a.json", doc);
  Json got = d.read()["diaries"][0];
  EXPECT_EQ(got["agent_type"], "claude");
  ASSERT_EQ(got["entries"].size(), 99u);
  EXPECT_EQ(got["entries"][0]["content"], "n149");
  EXPECT_EQ(got["entries"][98]["content"], "n51");
}

TEST(BusDiaries, OneDiaryPerAgentAndProject) {
  Diaries d;
  // The later day wins whichever file is newer on disk.
  d.file("x/late.json", diary("a", "/p", "2025-03-02T10:00:00Z", 2));
  d.file("y/early.json", diary("a", "/p", "2025-03-01T10:00:00Z", 3));
  // Without dates, the more recently modified file wins.
  d.file("old.json", diary("b", "/p", nullptr, 1));
  d.file("new.json", diary("b", "/p", nullptr, 4));
  // Another project is another diary.
  d.file("other.json", diary("a", "/q", "2025-03-03T00:00:00Z"));
  Json list = d.read()["diaries"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["project_root"], "/q");
  EXPECT_EQ(list[1]["entries"].size(), 2u);
  EXPECT_EQ(list[1]["updated_at"], "2025-03-02T10:00:00Z");
  EXPECT_TRUE(list[2]["updated_at"].is_null());  // undated ones come last
  EXPECT_EQ(list[2]["entries"].size(), 4u);
}

TEST(BusDiaries, OnlyTheNewestFilesAreOpened) {
  Diaries d;
  d.file("oldest.json", diary("oldest", "/p", "9999"));
  for (int i = 0; i < 400; ++i)
    d.file("f" + std::to_string(i) + ".json", diary("agent-" + std::to_string(i), "/p", "1"));
  Json list = d.read()["diaries"];
  EXPECT_EQ(list.size(), 400u);
  for (const auto& x : list) EXPECT_NE(x["agent_id"], "oldest");
}

// What a script prints when bash runs it with only these variables.
std::string run_script(const std::string& script, const fs::path& dir, const std::string& vars) {
  const fs::path file = dir / "script.sh";
  testing::write_text(file, script);
  const std::string cmd = "cd / && env -i PATH=/usr/bin:/bin HOME='" + dir.string() + "' " + vars + " bash '" +
                          file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

// The host's diaries come from the companion tool's data folder as its own
// rule finds it there; the script runs here under bash with only the
// variables a case gives.
TEST(BusDiaries, OnAHostTheDataFolderRuleFindsTheDiaries) {
  struct Case {
    const char* what;
    std::vector<std::string> in_use;  // folders under HOME with a stats.json
    std::string layout;               // ~/.config/ondrel/layout.toml
    std::string vars;                 // more variables, "NAME=value ..."
    std::string found;                // the folder whose diary comes back
  };
  const Case cases[] = {
      {"the variable wins", {".ondrel"}, "mode = \"xdg\"\n", "ONDREL_DATA_DIR=' /tmp/D/elsewhere '", "elsewhere"},
      {"layout in xdg mode", {".ondrel"}, "# x\r\nmodes = \"no\"\nmode = \"xdg\"\r\n", "", ".local/share/ondrel"},
      {"single quotes do not count", {".ondrel"}, "mode = 'xdg'\n", "", ".ondrel"},
      {"~/.ondrel in use", {".ondrel", ".config/ondrel"}, "", "", ".ondrel"},
      {"the configuration folder alone in use", {".config/ondrel"}, "", "", ".config/ondrel"},
      {"both XDG folders in use", {".config/ondrel", ".local/share/ondrel"}, "", "", ".local/share/ondrel"},
      {"nothing in use", {}, "", "", ".local/share/ondrel"},
      {"XDG_DATA_HOME", {}, "", "XDG_DATA_HOME=/tmp/D/data", "data/ondrel"},
  };
  for (const auto& c : cases) {
    testing::Sandbox box;
    const std::string home = box.root.string();
    std::string vars = c.vars;
    for (std::string::size_type at; (at = vars.find("/tmp/D")) != std::string::npos;) vars.replace(at, 6, home);
    for (const char* folder : {".ondrel", ".config/ondrel", ".local/share/ondrel", "elsewhere", "data/ondrel"}) {
      box.write(std::string(folder) + "/agents/diaries/d.json", diary(folder, "/p", nullptr).dump());
      box.mkdir(std::string(folder) + "/sessions");  // empty: not in use
    }
    for (const auto& used : c.in_use) box.write(used + "/stats.json", "{}");
    if (!c.layout.empty()) box.write(".config/ondrel/layout.toml", c.layout);
    const std::string out = run_script(host_diaries_script(), box.root, vars);
    Json got = diaries_from_host_answer(out);
    ASSERT_EQ(got["diaries"].size(), 1u) << c.what << "\n" << out;
    EXPECT_EQ(got["diaries"][0]["agent_id"], c.found) << c.what;
  }
  // Sizes frame the files: a cut answer gives what came whole.
  const std::string one = diary("a", "/p", nullptr).dump(2);
  const std::string two = diary("b", "/p", nullptr).dump();
  const std::string answer = "@@f " + std::to_string(one.size()) + "\n" + one + "@@f " + std::to_string(two.size()) +
                             "\n" + two;
  EXPECT_EQ(diaries_from_host_answer(answer)["diaries"].size(), 2u);
  EXPECT_EQ(diaries_from_host_answer(answer.substr(0, answer.size() - 2))["diaries"].size(), 1u);
  // A profile's own lines come first; the script's home line is the last
  // one before the files.
  const Json homed = diaries_from_host_answer("@@home /etc\nhello\n@@home /home/u\n" + answer);
  EXPECT_EQ(homed["home"], "/home/u");
  EXPECT_EQ(homed["diaries"].size(), 2u);
  EXPECT_FALSE(diaries_from_host_answer(answer).contains("home"));
}

// A host's files are picked, ranked and read as this computer's are: a
// link ranked by its own time, equal times in the order collected (the
// folder's own files before those of its folders), no file named only
// ".json".
TEST(BusDiaries, AHostReadsItsFolderAsThisComputerDoes) {
  Diaries d;
  // The link is the newest entry though its target is the oldest file.
  d.file("t/c-target.json", diary("c", "/p", nullptr, 3));
  d.file("c-mid.json", diary("c", "/p", nullptr, 2));
  fs::create_symlink(d.dir / "t/c-target.json", d.dir / "c-link.json");
  d.stamp(d.dir / "c-link.json");
  // Equal times: the folder's own file was collected first.
  d.file("a.json", diary("b", "/p", nullptr, 1));
  d.file("sub/z.json", diary("b", "/p", nullptr, 4));
  const timespec same[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  for (const char* f : {"a.json", "sub/z.json"}) ::utimensat(AT_FDCWD, (d.dir / f).c_str(), same, 0);
  d.file(".json", diary("dot", "/p", "1"));
  d.file("sub/deeper/x.json", diary("deep", "/p", "1"));
  fs::create_directories(d.root / "elsewhere");
  testing::write_text(d.root / "elsewhere/e.json", diary("linked-folder", "/p", "2").dump());
  fs::create_directory_symlink(d.root / "elsewhere", d.dir / "linked");

  const Json here = d.read();
  std::map<std::string, size_t> entries;
  for (const auto& x : here["diaries"]) entries[x["agent_id"].get<std::string>()] = x["entries"].size();
  EXPECT_EQ(entries, (std::map<std::string, size_t>{{"b", 1}, {"c", 3}, {"linked-folder", 1}}));

  const std::string out = run_script(host_diaries_script(), d.root,
                                     "ONDREL_DATA_DIR='" + (d.root / "data").string() + "'");
  Json there = diaries_from_host_answer(out);
  // The answer names the host's home, which project folders there are
  // written from.
  EXPECT_EQ(there["home"], d.root.string());
  there.erase("home");
  EXPECT_EQ(there.dump(), here.dump());
}

}  // namespace
}  // namespace ondrel::bus_coord
