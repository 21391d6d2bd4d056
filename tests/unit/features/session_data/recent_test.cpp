// Recent and closed Claude Code conversations: the title rules, the head of
// a transcript, which files the list looks at and which sessions it leaves
// out.
#include "features/session_data/recent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::session_data {
namespace {

namespace fs = std::filesystem;

std::string user(const std::string& text, const std::string& cwd = "/work/p") {
  return Json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

// A transcript of at least 2,048 bytes (padded with a line that is not JSON).
std::string padded(std::string lines, size_t size = 2048) {
  if (lines.size() + 1 < size) lines += std::string(size - lines.size() - 1, '#') + "\n";
  return lines;
}

void set_time(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1000) + std::chrono::seconds(seconds));
}

TEST(RecentConversations, TitleRules) {
  std::string sentence =
      "Refactor the session loader so that each folder is read once, and the cache keeps "
      "entries until; the window closes and then more words";
  ASSERT_GT(sentence.size(), 120u);
  std::string t = truncate_at_word(sentence, 120);
  EXPECT_EQ(t,
            "Refactor the session loader so that each folder is read once, and the cache keeps entries "
            "until; the window closes and\u2026");
  EXPECT_EQ(truncate_at_word("short", 120), "short");
  EXPECT_EQ(truncate_at_word(std::string(130, 'x'), 120), std::string(119, 'x') + "\u2026");
  EXPECT_EQ(truncate_at_word("ab, cd.... " + std::string(5, 'e'), 10), "ab, cd\u2026");

  EXPECT_FALSE(title_from_text("Message from the Rovur: do this"));
  EXPECT_FALSE(title_from_text("\n  \nmessage FROM an agent x"));
  EXPECT_FALSE(title_from_text("Your plugin sent a message here"));
  EXPECT_FALSE(title_from_text("/compact"));
  EXPECT_FALSE(title_from_text("<command-name>x</command-name>"));
  EXPECT_EQ(title_from_text("\r\n  Fix the build \r\nmore"), "Fix the build");
  auto custom = clean_title_line(std::string(300, 'c'));
  ASSERT_TRUE(custom);
  EXPECT_EQ(*custom, std::string(119, 'c') + "\u2026");

  EXPECT_TRUE(recent_candidate_order({9, "a"}, {5, "b"}));
  EXPECT_FALSE(recent_candidate_order({9, "a"}, {9, "b"}));
  EXPECT_FALSE(recent_candidate_order({0, "a"}, {5, "b"}));
}

TEST(RecentConversations, HeadTakesTheMatchingFolderAndTheLastCustomTitle) {
  testing::Sandbox box;
  auto p = box.write("projects/-work-p/a.jsonl",
                     user("Message from the Rovur: relay", "/elsewhere") + "not json\n" +
                         Json{{"type", "summary"}, {"summary", "Summary title"}}.dump() + "\n" +
                         Json{{"type", "custom-title"}, {"customTitle", "Named by hand"}}.dump() + "\n" +
                         user("Second prompt"));
  auto head = read_conversation_head(p);
  EXPECT_EQ(head.cwd, "/work/p");
  EXPECT_EQ(head.title, "Named by hand");
  EXPECT_EQ(head.first_prompt, "Second prompt");
  // Once folder, title and prompt are known, later lines are not read.
  auto q = box.write("projects/-work-p/b.jsonl", Json{{"type", "summary"}, {"summary", "S"}}.dump() + "\n" + user("P") +
                                                     Json{{"type", "custom-title"}, {"customTitle", "Late"}}.dump());
  EXPECT_EQ(read_conversation_head(q).title, "S");
  auto r = box.write("projects/-work-p/c.jsonl", user("x", "/other"));
  EXPECT_EQ(read_conversation_head(r).cwd, "/other");
  EXPECT_FALSE(read_conversation_head(box.path("missing.jsonl")).cwd);
  // A pipe under a transcript's name is not waited on.
  ASSERT_EQ(::mkfifo(box.path("projects/-work-p/pipe.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(read_conversation_head(box.path("projects/-work-p/pipe.jsonl")).cwd);
  // A line of several MiB (a pasted picture) is read whole; the lines
  // after it still count.
  Json big{{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(3u << 20, 'x')}}}};
  auto s = box.write("projects/-work-p/d.jsonl", big.dump() + "\n" + user("After the picture"));
  auto after = read_conversation_head(s);
  EXPECT_EQ(after.cwd, "/work/p");
  EXPECT_TRUE(after.first_prompt.has_value());
}

TEST(RecentConversations, ListsTheNewestClosedOnes) {
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
  box.write("projects/-work-p/aaaa0001.jsonl", padded(user("Oldest")));
  box.write("projects/-work-p/aaaa0002.jsonl", padded(user("Small"), 2047));
  box.write("projects/-work-p/aaaa0003.jsonl", padded(user("Newest")));
  box.write("projects/-work-q/AAAA0004.jsonl", padded(user("Running", "/work/q")));
  box.write("projects/-work-q/aaaa0005.jsonl", padded("{\"type\":\"user\"}\n"));  // no folder
  box.write("projects/-work-q/notes.txt", padded(user("Not a transcript")));
  set_time(box.path("projects/-work-p/aaaa0001.jsonl"), 10);
  set_time(box.path("projects/-work-p/aaaa0003.jsonl"), 30);
  set_time(box.path("projects/-work-q/AAAA0004.jsonl"), 40);
  box.write("sessions/1.json", Json{{"pid", std::to_string(::getpid())}, {"sessionId", "aaaa0004"}}.dump());
  box.write("sessions/2.json", Json{{"pid", 0}, {"sessionId", "aaaa0003"}}.dump());
  box.write("sessions/3.json", "{broken");
  // A record written long before its pid's process started: the pid came
  // round again to another process, and its conversation is closed.
  box.write("sessions/4.json", Json{{"pid", ::getpid()}, {"sessionId", "aaaa0001"}}.dump());
  set_time(box.path("sessions/4.json"), 10);
  // A process that ended and was never waited for is still listed by ps.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (all.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  box.write("sessions/5.json", Json{{"pid", zombie}, {"sessionId", "aaaa0009"}}.dump());
  // Leading zeros, however many, and a leading "+"; pid 1 is alive too.
  box.write("sessions/6.json", Json{{"pid", "+000000" + std::to_string(::getpid())}, {"sessionId", "AAAA0007"}}.dump());
  box.write("sessions/7.json", Json{{"pid", 1}, {"sessionId", "aaaa0008"}}.dump());
  box.write("sessions/8.json", Json{{"pid", "4294967296"}, {"sessionId", "aaaa0010"}}.dump());
  EXPECT_EQ(running_session_ids(), (std::set<std::string>{"aaaa0004", "aaaa0007", "aaaa0008", "aaaa0009"}));
  ::waitpid(zombie, nullptr, 0);
  // Without ps every recorded pid counts as alive.
  const std::string path = std::getenv("PATH");
  box.set_env("PATH", box.path("no-programs").string());
  EXPECT_TRUE(running_session_ids().contains("aaaa0009"));
  box.set_env("PATH", path);

  auto list = recent_sessions_scan(kRecentLimit);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "aaaa0003");
  EXPECT_EQ(list[0].title, "Newest");
  EXPECT_EQ(list[0].cwd, "/work/p");
  EXPECT_EQ(list[1].session_id, "aaaa0001");
  EXPECT_GT(list[0].updated, list[1].updated);
  EXPECT_EQ(list[0].to_json().begin().key(), "session_id");

  // The finder: an id in any case, or a prefix of at least 6 characters.
  auto by_id = find_conversations_scan({"AAAA0002"}, std::nullopt);
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id[0].title, "Small");
  EXPECT_TRUE(find_conversations_scan({}, "aaaa0").empty());
  auto by_prefix = find_conversations_scan({}, " AAAA00 ");
  EXPECT_EQ(by_prefix.size(), 3u);  // not the running one, not the one without a folder
  box.write("projects/-work-p/aaaa0006.jsonl", user("/clear"));
  auto untitled = find_conversations_scan({"aaaa0006"}, std::nullopt);
  ASSERT_EQ(untitled.size(), 1u);
  EXPECT_EQ(untitled[0].title, "aaaa0006");
}

TEST(RecentConversations, OnlyTheEightyNewestFilesAreOpened) {
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", "");
  box.set_env("HOME", box.root.string());
  // Set but empty, it is taken as it is: the working folder.
  EXPECT_EQ(agent_config_dir(), fs::path());
  // A folder's name that is not UTF-8 is still the folder.
  box.set_env("CLAUDE_CONFIG_DIR", "/c/\xFF");
  EXPECT_EQ(agent_config_dir(), fs::path("/c/\xFF"));
  box.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  box.set_env("HOME", "/home/\xFF");
  EXPECT_EQ(agent_config_dir(), fs::path("/home/\xFF/.claude"));
  // No HOME counts as an empty one: the folder is "/.claude".
  box.set_env("HOME", std::nullopt);
  EXPECT_EQ(agent_config_dir(), fs::path("/.claude"));
  box.set_env("HOME", box.root.string());
  EXPECT_EQ(agent_config_dir(), box.root / ".claude");
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bbbb%04d.jsonl", i);
    // The 80 newest have no folder; the 20 oldest have one.
    auto p = box.write(std::string(".claude/projects/-f") + std::to_string(i % 5) + "/" + name,
                       padded(i >= 20 ? "{\"type\":\"user\"}\n" : user("Old " + std::to_string(i))));
    set_time(p, i);
  }
  // A folder with a transcript's name, newest of all, takes none of the places.
  fs::create_directories(box.path(".claude/projects/-f0/folder.jsonl"));
  EXPECT_TRUE(recent_sessions_scan(kRecentLimit).empty());
  EXPECT_EQ(transcripts_opened_by_last_scan(), 80u);
}

}  // namespace
}  // namespace ondrel::session_data
