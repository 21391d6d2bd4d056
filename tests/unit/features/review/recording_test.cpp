#include "features/review/recording.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/hostfs/service.hpp"
#include "review_fixture.hpp"

namespace ondrel::review {
namespace {

namespace fs = std::filesystem;
using testing::ReviewSandbox;

// A clock on which every snapshot takes 1.9 s: each reading is 1.9 s on.
SteadyNow slow_snapshot() {
  return [t = SteadyClock::now()]() mutable { return t += std::chrono::milliseconds(1900); };
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ReviewRecording, ATurnKeepsTheAgentsOwnFilesApartFromOthers) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("b.txt", "one\ntwo\nthree\n");
  box.put("c.txt", "c\n");
  box.git("git add . && git commit -qm base");
  const fs::path git_index = box.repo / ".git/index";
  const std::string index_bytes = testing::read_text(git_index);
  struct stat before{};
  ASSERT_EQ(::stat(git_index.c_str(), &before), 0);

  Json started = box.mark("s1", "start");
  EXPECT_EQ(started["n"], 1);
  EXPECT_TRUE(started["end"].is_null());
  box.put("a.txt", "new\nfile\n");
  box.put("b.txt", "one\nTWO\nthree\n");
  box.put("c.txt", "someone else\n");
  box.touch("s1", {"a.txt", box.root + "/b.txt"});
  // The command's own start snapshot, not the mark's, so c.txt stays
  // someone else's.
  forget_last_snapshots_for_tests();
  box.tool("s1", "start");
  box.put("d.txt", "made by a command\n");
  box.tool("s1", "end");
  Json ended = box.mark("s1", "end");

  EXPECT_EQ(ended["n"], 1);
  EXPECT_EQ(ended["files"], 3);
  EXPECT_EQ(ended["add"], 4);
  EXPECT_EQ(ended["del"], 1);
  EXPECT_EQ(ended["outside"], 1);
  EXPECT_EQ(ended["touched"], (Json{"a.txt", "b.txt", "d.txt"}));
  EXPECT_FALSE(ended["end"].is_null());

  // The repository's index is only read, and no temporary index is left.
  EXPECT_EQ(testing::read_text(git_index), index_bytes);
  struct stat after{};
  ASSERT_EQ(::stat(git_index.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  for (const auto& name : names_in(box.review_folder)) EXPECT_FALSE(name.starts_with("idx-")) << name;

  auto files = review_turn_files(host_files, "s1", 1);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> order;
  for (const auto& f : *files) order.push_back(f["path"].get<std::string>() + (f["own"].get<bool>() ? "+" : "-"));
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt+", "b.txt+", "d.txt+", "c.txt-"}));
  EXPECT_EQ((*files)[1], (Json{{"path", "b.txt"},
                               {"status", "M"},
                               {"add", 1},
                               {"del", 1},
                               {"binary", false},
                               {"special", false},
                               {"own", true}}));

  // A turn in which nothing changed is dropped; its number is not reused.
  EXPECT_EQ(box.mark("s1", "start")["n"], 2);
  EXPECT_EQ(box.mark("s1", "start")["n"], 2);
  EXPECT_TRUE(box.mark("s1", "end").is_null());
  auto idx = box.index("s1");
  ASSERT_EQ(idx.turns.size(), 1u);
  EXPECT_EQ(idx.next, 3u);
  EXPECT_EQ(idx.base, ended["end"].get<std::string>());

  // What was recorded survives a restart: the books are on disk.
  testing::reset_review_tables();
  auto turns = session_turns(host_files, std::nullopt, "s1", box.root);
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_EQ((*turns)["turns"][0], ended);
  EXPECT_EQ((*turns)["git"], true);
  auto project = project_reviews(host_files, std::nullopt, box.root + "/");
  ASSERT_TRUE(project) << project.error();
  ASSERT_EQ(project->size(), 1u);
  EXPECT_FALSE((*project)[0].contains("git"));
}

TEST(ReviewRecording, TheNewestFortyTurnsAreKeptAndNumbersNeverRepeat) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("f.txt", "0\n");
  box.git("git add . && git commit -qm base");
  const std::string tree = box.git("git write-tree");
  // Forty counted turns on disk, as earlier runs would have left them.
  SessionIndex idx = fresh_index("s1");
  idx.root = box.root;
  for (uint32_t n = 1; n <= 40; ++n) {
    TurnRecord t;
    t.n = n;
    t.start = t.end.emplace(tree.substr(0, 40));
    t.files = t.add = 1;
    t.del = t.outside = 0;
    idx.turns.push_back(t);
  }
  idx.next = 41;
  ASSERT_TRUE(save_review_index(idx));

  box.mark("s1", "start");
  box.put("f.txt", "41\n");
  box.touch("s1", {"f.txt"});
  EXPECT_EQ(box.mark("s1", "end")["n"], 41);
  idx = box.index("s1");
  ASSERT_EQ(idx.turns.size(), 40u);
  EXPECT_EQ(idx.turns.front().n, 2u);
  EXPECT_EQ(review_turn_files(host_files, "s1", 1).error(), "This turn is no longer kept.");
  EXPECT_EQ(review_turn_files(host_files, "s1", 0).error(), "This turn is no longer kept.");
  EXPECT_EQ(review_turn_files(host_files, "nobody", 1).error(), "This turn is no longer kept.");

  // Another worktree starts a fresh index that goes on counting.
  auto other = box.mkdir("other");
  box.sh("git init -q && echo x > x.txt", "other");
  EXPECT_EQ(box.mark("s1", "start", other.string())["n"], 42);
  idx = box.index("s1");
  EXPECT_EQ(idx.turns.size(), 1u);
}

TEST(ReviewRecording, AStartMarkHandsItsTreeToTheTurnPointAndRunsUntilTheEnd) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("f.txt", "0\n");
  std::vector<std::string> told;
  set_turn_point_saver(
      [&](const Host& host, const std::string& id, const std::string& root, const std::string& tree, uint64_t at) {
        told.push_back(id + " " + host.value_or("-") + " " + root + " " + tree + (at > 0 ? "" : " no time"));
      });
  auto running = [] {
    auto& table = running_turns();
    std::lock_guard lock(table.mu);
    std::string out;
    for (const auto& [id, where] : table.turns) out += id + " " + where.folder.string() + "\n";
    return out;
  };
  Json started = box.mark("s1", "start", box.mkdir("repo/sub").string());
  EXPECT_EQ(told, (std::vector<std::string>{"s1 - " + box.root + " " + started["start"].get<std::string>()}));
  EXPECT_EQ(running(), "s1 " + box.root + "\n");
  box.mark("s1", "end");
  EXPECT_EQ(told.size(), 1u) << "an end keeps no point";
  EXPECT_EQ(running(), "");
  EXPECT_FALSE(mark_turn(host_files, std::nullopt, "a/b", box.root, "start"));
  EXPECT_EQ(running(), "") << "a refused mark runs no turn";
}

TEST(ReviewRecording, BadIdsAndDamagedBooks) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("f.txt", "0\n");
  for (const std::string& id : {std::string(129, 'a'), std::string("a/b"), std::string()}) {
    auto r = mark_turn(host_files, std::nullopt, id, box.root, "start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sentence, "bad session id");
  }
  EXPECT_EQ(names_in(box.review_folder).size(), 0u);
  EXPECT_TRUE(mark_turn(host_files, std::nullopt, "s1", (box.root + "/missing"), "start").value().is_null());
  EXPECT_TRUE(mark_turn(host_files, std::nullopt, "s1", box.mkdir("plain").string(), "start").value().is_null());

  // A damaged book reads as a fresh one and stays where it is (a stray file
  // in the folder too); the next save replaces it, and nothing is set aside.
  box.write("data/review/s2.json", "{\"id\":");
  box.write("data/review/notes.json", "{}");
  EXPECT_TRUE(load_review_index("s2").value().turns.empty());
  EXPECT_TRUE(stored_indexes().has_value());
  EXPECT_EQ(names_in(box.review_folder).size(), 2u);
  EXPECT_EQ(box.mark("s2", "start")["n"], 1);
  size_t aside = 0;
  for (const auto& name : names_in(box.review_folder)) aside += name.starts_with("s2.json.");
  EXPECT_EQ(aside, 0u);
  EXPECT_EQ(load_review_index("s2").value().turns.size(), 1u);
  // A book is written as the checkpoints' files are: 0666 less the umask,
  // through a hidden name of its own that is gone afterwards.
  const mode_t was = ::umask(022);
  ASSERT_TRUE(save_review_index(load_review_index("s2").value()));
  ::umask(was);
  EXPECT_EQ(fs::status(box.review_folder / "s2.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names_in(box.review_folder).size(), 2u);
  // A book without "next" still numbers its next turn above the newest.
  box.write("data/review/s3.json", R"({"id":"s3","root":")" + box.root +
                                       R"(","turns":[{"n":7,"start":"aa","end":"bb","started":1,"files":1}]})");
  auto idx = box.index("s3");
  EXPECT_EQ(idx.next, 0u);
  EXPECT_FALSE(idx.turns[0].uncertain);
  EXPECT_TRUE(idx.turns[0].touched.empty());
  EXPECT_EQ(box.mark("s3", "start")["n"], 8);
  // A finished turn whose files cannot be listed (its start tree is gone)
  // counts as one without files and goes.
  box.write("data/review/s4.json", R"({"id":"s4","root":")" + box.root + R"(","next":3,"turns":[{"n":2,"start":")" +
                                       std::string(40, 'a') + R"(","started":1,"touched":["f.txt"]}]})");
  EXPECT_TRUE(box.mark("s4", "end").is_null());
  EXPECT_TRUE(box.index("s4").turns.empty());
}

TEST(ReviewRecording, TouchedPathsAreMadeRelativeToTheWorktree) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("src/a.rs", "fn main() {}\n");
  box.mark("s1", "start");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> recorded;
  } cases[] = {
      {{"./src/a.rs", "src/a.rs", box.root + "/src/a.rs", ".//src/a.rs"}, {"src/a.rs"}},
      {{"new/deeper/x.txt"}, {"new/deeper/x.txt"}},
      {{box.root, box.root + "/../elsewhere.txt", "src/../../up.txt", ""}, {}},
  };
  for (const auto& c : cases) {
    box.touch("s1", c.paths);
    auto idx = box.index("s1");
    std::vector<std::string> got = idx.turns.back().touched;
    EXPECT_EQ(got, c.recorded) << c.paths.front();
    // Start over for the next case.
    idx.turns.back().touched.clear();
    ASSERT_TRUE(save_review_index(idx));
  }
  {
    testing::EnvGuard no_home("HOME", std::nullopt);
    EXPECT_FALSE(normalize_touched_path(host_files, std::nullopt, box.root, box.root, "~/x"));
  }
  {
    testing::EnvGuard home("HOME", box.root);
    EXPECT_EQ(normalize_touched_path(host_files, std::nullopt, "/", box.root, "~//src/a.rs"), "src/a.rs");
  }
  // Only 2000 distinct paths a turn.
  std::vector<std::string> many;
  for (int i = 0; i < 2001; ++i) many.push_back("p" + std::to_string(i));
  box.touch("s1", many);
  auto idx = box.index("s1");
  EXPECT_EQ(idx.turns.back().touched.size(), 2000u);
  EXPECT_EQ(idx.turns.back().touched.back(), "p1999");
}

TEST(ReviewRecording, ShellCommandsFromHookPosts) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("keep.txt", "k\n");
  box.git("git add . && git commit -qm base");
  box.mark("s1", "start");
  auto post = [&](const char* event, Json more) {
    Json p = {{"hook_event_name", event}, {"tool_name", "Bash"}, {"ws_session", "s1"}, {"cwd", box.root}};
    for (auto& [k, v] : more.items()) p[k] = v;
    handle_review_hook(host_files, p, false);
  };
  // A denied command records nothing, even when its failure post follows.
  post("PreToolUse", {{"tool_use_id", "t1"}});
  post("PermissionDenied", {{"tool_use_id", "t1"}});
  box.put("denied.txt", "x\n");
  post("PostToolUseFailure", {{"tool_use_id", "t1"}});
  EXPECT_TRUE(box.index("s1").turns.back().touched.empty());

  // A command that creates one file and removes another; no tool id means
  // "bash".
  forget_last_snapshots_for_tests();
  post("PreToolUse", {});
  box.put("made.txt", "m\n");
  fs::remove(box.repo / "keep.txt");
  post("PostToolUse", {});
  EXPECT_EQ(box.index("s1").turns.back().touched, (std::vector<std::string>{"keep.txt", "made.txt"}));
  // On the settings' route a post of a session not known here is not ours.
  forget_session_hosts_for_tests();
  post("PreToolUse", {{"tool_use_id", "t2"}});
  {
    auto& table = running_commands();
    std::lock_guard lock(table.mu);
    EXPECT_EQ(table.entries.size(), 1u);
  }
  handle_review_hook(host_files,
                     Json{{"hook_event_name", "PreToolUse"},
                          {"tool_name", "Bash"},
                          {"ws_session", "s1"},
                          {"cwd", box.root},
                          {"tool_use_id", "t3"}},
                     true);
  auto& table = running_commands();
  std::lock_guard lock(table.mu);
  EXPECT_EQ(table.entries.size(), 1u);
}

TEST(ReviewRecording, CommandsInTheTurnAndItsEnd) {
  ReviewSandbox box;
  box.put("f.txt", "0\n");
  box.git("git add . && git commit -qm base");
  box.mark("s1", "start");
  // A slow start snapshot marks the open turn uncertain.
  forget_last_snapshots_for_tests();
  box.tool("s1", "start", "slow", slow_snapshot());
  EXPECT_TRUE(box.index("s1").turns.back().uncertain);
  // The turn ends while the command still runs: what it changed so far is
  // the agent's, and its late end records nothing more.
  box.put("f.txt", "1\n");
  Json ended = box.mark("s1", "end");
  EXPECT_EQ(ended["touched"], Json{"f.txt"});
  EXPECT_EQ(ended["files"], 1);
  box.put("late.txt", "x\n");
  box.tool("s1", "end", "slow");
  EXPECT_TRUE(box.index("s1").loose.empty());
  // Between turns, changes land in `loose` and go to the next turn.
  forget_last_snapshots_for_tests();
  box.tool("s1", "start", "between");
  box.put("between.txt", "b\n");
  box.tool("s1", "end", "between");
  EXPECT_EQ(box.index("s1").loose, std::vector<std::string>{"between.txt"});
  EXPECT_EQ(box.mark("s1", "start")["touched"], Json{"between.txt"});
  EXPECT_TRUE(box.index("s1").loose.empty());
}

// The interface marks a turn's start when it hears of the prompt, which can
// be after the agent's first shell command began or even ended (hook posts
// reach the core directly). That command's files are still the turn's own.
TEST(ReviewRecording, ACommandBeforeItsTurnsStartMarkBelongsToTheTurn) {
  ReviewSandbox box;
  box.put("base.txt", "0\n");
  box.git("git add . && git commit -qm base");
  box.mark("s1", "start");
  box.put("a.txt", "a\n");
  box.touch("s1", {"a.txt"});
  ASSERT_EQ(box.mark("s1", "end")["files"], 1);

  // One command wrote five files and ended before the start mark; its start
  // snapshot was slow.
  forget_last_snapshots_for_tests();
  box.tool("s1", "start", "five", slow_snapshot());
  for (int i = 1; i <= 5; ++i) box.put("f" + std::to_string(i) + ".txt", "f\n");
  box.tool("s1", "end", "five");
  Json opened = box.mark("s1", "start");
  EXPECT_EQ(opened["uncertain"], true);
  Json ended = box.mark("s1", "end");
  EXPECT_EQ(ended["files"], 5) << ended.dump();
  EXPECT_EQ(ended["outside"], 0) << ended.dump();

  // The start mark comes while the command runs: it keeps running, and its
  // end records what it wrote before and after the mark.
  forget_last_snapshots_for_tests();
  box.tool("s1", "start", "split");
  box.put("g1.txt", "g\n");
  box.put("g2.txt", "g\n");
  EXPECT_EQ(box.mark("s1", "start")["uncertain"], false);
  box.put("g3.txt", "g\n");
  box.tool("s1", "end", "split");
  ended = box.mark("s1", "end");
  EXPECT_EQ(ended["files"], 3) << ended.dump();
  EXPECT_EQ(ended["touched"], (Json{"g1.txt", "g2.txt", "g3.txt"}));

  // A start mark on time, with the command inside the open turn, is as before.
  box.mark("s1", "start");
  forget_last_snapshots_for_tests();
  box.tool("s1", "start", "inside");
  box.put("h.txt", "h\n");
  box.tool("s1", "end", "inside");
  ended = box.mark("s1", "end");
  EXPECT_EQ(ended["files"], 1) << ended.dump();
  EXPECT_EQ(box.index("s1").turns.size(), 4u);
}

}  // namespace
}  // namespace ondrel::review

namespace ondrel::review {
namespace {

TEST(ReviewRecording, StartsShareAFreshSnapshotAndHourOldEntriesGo) {
  testing::ReviewSandbox box;
  box.put("f.txt", "0\n");
  box.git("git add . && git commit -qm base");
  box.mark("s1", "start");
  forget_last_snapshots_for_tests();
  const uint64_t before = snapshot_count();
  box.tool("s1", "start", "a");
  box.tool("s1", "start", "b");
  EXPECT_EQ(snapshot_count(), before + 1) << "two starts within a second share one snapshot";

  auto& table = running_commands();
  const std::string tree = table.entries.at({"s1", "a"}).start_tree;
  const auto place = worktree_key(std::nullopt, box.root);
  {
    std::lock_guard lock(table.mu);
    const uint64_t now = now_ms();
    table.entries[{"s1", "old"}] = RunningCommand{tree, place, now - kCommandLifetimeMs};
    table.entries[{"s1", "young"}] = RunningCommand{tree, place, now - kCommandLifetimeMs + 60'000};
  }
  box.tool("s1", "start", "c");
  {
    std::lock_guard lock(table.mu);
    EXPECT_FALSE(table.entries.contains({"s1", "old"}));
    EXPECT_TRUE(table.entries.contains({"s1", "young"}));
  }
  // The expired command's end finds nothing to record.
  box.put("late.txt", "x\n");
  box.tool("s1", "end", "old");
  EXPECT_TRUE(box.index("s1").turns.back().touched.empty());
}

}  // namespace
}  // namespace ondrel::review
