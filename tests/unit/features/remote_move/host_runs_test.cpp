/*
 * Checks which saved ends are kept and what shell line ends a session on a host, first as text and
 * then by running it through bash against a real tmux server. The first two tests run under a
 * single-byte locale, where a check that asked the locale would take some bytes above 127 for
 * letters. The last one runs the line with a wrong creation time before the right one, because the
 * right one ends the session both depend on.
 */
#include "features/remote_move/host_runs.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/sandbox.hpp"
#include "support/single_byte_locale.hpp"

namespace ondrel {
namespace {

using move::SavedEnd;

// The defaults pass the checks, so a case can spoil a single field and be dropped for that alone.
HostRun run_on(std::string alias, std::string tmux_id = "$3", uint32_t pane = 100) {
  return HostRun{std::move(alias), std::move(tmux_id), 1700000000, pane, "/usr/bin/tmux", "/tmp/s"};
}

// Run under a single-byte locale where one can be had: the checks are ASCII
// whatever the locale says of the bytes above 127.
TEST(SavedEnds, OnlyWellFormedRecordsStayInTheirOrder) {
  testing::Sandbox box;
  testing::SingleByteLocale latin1(box);
  // The second byte of "\xc3\xa9" is a sign in Latin-1, so even a locale-bound check refuses it.
  // Both bytes of "\xc3\xaa" are letters there, and only an ASCII check does.
  std::vector<SavedEnd> ends = {
      {"box", "s-1", 9, std::nullopt},            // stays
      {"box", "s-2", 10, std::nullopt},           // too many tries
      {"-box", "s-3", 0, std::nullopt},           // host begins with "-"
      {"box", "s_4", 0, std::nullopt},            // "_" in the id
      {"box", "-s5", 0, run_on("box")},           // an id may begin with "-"
      {"box", "s-6", 0, run_on("Box")},           // the run names another host
      {"box", "s-7", 0, run_on("box", "$")},      // no digits
      {"box", "s-8", 0, run_on("box", "$1", 1)},  // pane 1
      {std::string(129, 'h'), "s-9", 0, std::nullopt},
      {"box", "s.10", 0, std::nullopt},
      {"b\xc3\xa9", "s-11", 0, std::nullopt},
      {"b\xc3\xaa", "s-13", 0, std::nullopt},  // "ê": letters to a Latin-1 isalnum
      {"box", "s\xc3\xaa", 0, std::nullopt},
      {"box", "s-12", 0, run_on("box", "$7", 2)},  // stays
  };
  std::vector<std::string> kept;
  for (const auto& e : move::keep_valid_saved_ends(ends)) kept.push_back(e.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"s-1", "-s5", "s-12"}));
}

TEST(EndHostSession, RemovesFilesOnlyForIdsOfAsciiLettersDigitsAndDashes) {
  testing::Sandbox box;
  testing::SingleByteLocale latin1(box);
  const HostRun run = run_on("box");
  // The id becomes part of file names given to rm, so it is limited to 64 characters. For a
  // refused id the line is still made, only without its "rm -f" part.
  for (auto [id, removes] : {std::pair<std::string, bool>{"s-1", true},
                             {std::string(64, 's'), true},
                             {std::string(65, 's'), false},
                             {"s.1", false},
                             {"s\xc3\xaa", false}}) {
    const std::string line = move::end_host_session_if_same("tmux -L cloud", id, run);
    EXPECT_EQ(line.find("rm -f") != std::string::npos, removes) << id;
    EXPECT_TRUE(line.ends_with("true; }; true\n")) << id;
  }
}

TEST(EndHostSession, EndsOnlyTheRecordedSessionAndThenRemovesItsFiles) {
  testing::Sandbox box;
  const std::string sock = box.path("t.sock").string();
  const std::string tmux = "tmux -S " + process::shell_quote(sock);
  auto sh = [&](const std::string& s) {
    auto r = process::run(process::Command::argv("/bin/bash", {"-c", s}).env("HOME", box.root.string()));
    EXPECT_TRUE(r) << s;
    return r ? r->out : std::string();
  };
  if (sh("command -v tmux").empty()) GTEST_SKIP() << "no tmux";
  sh(tmux + " -f /dev/null new-session -d -s cloud-s1 'sleep 600'");
  const std::string info = sh(tmux + " display-message -p -t cloud-s1 '#{session_id} #{session_created} #{pane_pid}'");
  HostRun run;
  run.alias = "box";
  char id[32] = {};
  unsigned long long created = 0;
  unsigned pane = 0;
  ASSERT_EQ(std::sscanf(info.c_str(), "%31s %llu %u", id, &created, &pane), 3) << info;
  run.tmux_id = id;
  run.created = created;
  run.pane = pane;
  const auto dir = box.mkdir(".local/share/reror-oradod");
  // Three files belong to s1 and one to s2, which shows that the removal goes by id and does not
  // clear the folder.
  for (const char* f : {"settings-s1.json", "cloud-mcp-s1-a.json", "launch-s1.sh", "settings-s2.json"})
    box.write(std::string(".local/share/reror-oradod/") + f, "x");

  // Another creation time: a newer session under the same name stays.
  HostRun other = run;
  // The tmux id and the pane still match; a different creation time is enough to spare the session
  // and its files.
  other.created += 1;
  sh(move::end_host_session_if_same(tmux, "s1", other));
  EXPECT_NE(sh(tmux + " has-session -t =cloud-s1 && echo alive"), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "settings-s1.json"));

  const std::string line = move::end_host_session_if_same(tmux, "s1", run);
  EXPECT_TRUE(line.ends_with("true\n"));
  sh(line);
  EXPECT_EQ(sh(tmux + " has-session -t =cloud-s1 2>/dev/null && echo alive"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings-s1.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cloud-mcp-s1-a.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "launch-s1.sh"));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings-s2.json"));
  // The server may have left with its last session, so an error here is expected and hidden.
  sh(tmux + " kill-server 2>/dev/null");

  // The run is the right one here, so the id alone keeps the removal out.
  EXPECT_EQ(move::end_host_session_if_same(tmux, "s.1", run).find("rm -f"), std::string::npos);
}

}  // namespace
}  // namespace ondrel
