/*
 * Checks how a bus agent is tied to a terminal session: directly by its app session id, or by
 * walking from its process id up through parent processes to one that runs a session. The pure
 * walk is tested first on invented process tables, then AgentMatcher, which turns presence and
 * registry records into one listed shape. Each match is also written to the AgentSessions map the
 * caller passes in, so later assertions depend on the calls before them. The last test runs a real
 * shell with a child to exercise the default process reader.
 */
#include "features/bus/agents.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/process.hpp"

namespace ondrel::bus {
namespace {

// chain(102, 100) yields 102 -> 101, 101 -> 100 and 100 -> 1. Pass from >= to; when they are equal
// the loop adds nothing and a single entry remains.
ProcessTable chain(uint32_t from, uint32_t to) {
  // from -> from-1 -> ... -> to -> 1
  ProcessTable t;
  for (uint32_t p = from; p > to; --p) t[p] = p - 1;
  t[to] = 1;
  return t;
}

TEST(BusAgents, MatchThroughTheProcessTree) {
  LiveSessions live = {{100, "s-1"}};
  EXPECT_EQ(match_session_by_pid(102, chain(102, 100), live), "s-1");
  EXPECT_EQ(match_session_by_pid(115, chain(115, 100), live), "s-1");         // 15 generations up
  EXPECT_EQ(match_session_by_pid(116, chain(116, 100), live), std::nullopt);  // 16 up
  // With an empty table the pid itself can still match, so the walk tests the starting process
  // before it needs a parent.
  EXPECT_EQ(match_session_by_pid(100, {}, live), "s-1");
  EXPECT_EQ(match_session_by_pid(101, {}, live), std::nullopt);
  // Process 1 is an ancestor of nearly everything, so it must not match even when the live map
  // lists it.
  EXPECT_EQ(match_session_by_pid(5, ProcessTable{{5, 1}}, {{1, "init"}}), std::nullopt);
  // A process listed as its own parent must end the walk with no match.
  EXPECT_EQ(match_session_by_pid(5, ProcessTable{{5, 5}}, live), std::nullopt);
}

TEST(BusAgents, PresenceRecords) {
  // s-0 and s-1 both claim pid 100; the later one holds the entry.
  LiveSessions live = live_session_pid_map({{"s-0", 100}, {"s-1", 100}, {"s-2", 200}});
  ASSERT_EQ(live.at(100), "s-1");
  // The reader lambda captures nothing, so the table and the counter pointer it uses need static
  // storage.
  static ProcessTable table;
  table = chain(102, 100);
  int reads = 0;
  static int* counter = nullptr;
  counter = &reads;
  AgentMatcher m(live, [] {
    ++*counter;
    return table;
  });
  AgentSessions sessions;
  Json by_app = m.from_presence(Json::parse(R"({"agent_id":"a","app_session_id":"s-2","pid":0,"alive":false})"),
                                sessions);
  // The app session id decides before the pid or the alive flag is looked at, which is why the
  // process table has not been read yet.
  EXPECT_EQ(by_app["session"], "s-2");
  EXPECT_EQ(reads, 0);
  // Pid 102 does lead to session process 100, but a record marked not alive gets no session.
  Json dead = m.from_presence(Json::parse(R"({"agent_id":"b","pid":102,"alive":false})"), sessions);
  EXPECT_EQ(dead["session"], nullptr);
  // A blank app_session_id counts as absent, so the match falls back to the pid: 102 -> 101 ->
  // 100. The control character in the name is dropped and the outer spaces are trimmed.
  Json child = m.from_presence(Json::parse(R"({"agent_id":"c","pid":102,"alive":true,
      "transport":{"host":"h"},"display_name":"  Ann\u0007 Lee  ","kind":"   ","instance":{"name":"i"},
      "project":{"vault":"v"},"app_session_id":"   "})"),
                               sessions);
  EXPECT_EQ(child["session"], "s-1");
  EXPECT_EQ(child["host"], "h");
  EXPECT_EQ(child["display_name"], "Ann Lee");
  EXPECT_EQ(child["kind"], "");
  EXPECT_EQ(child["instance"], "i");
  EXPECT_EQ(child["vault"], "v");
  EXPECT_EQ(child["app_session"], nullptr);
  m.from_presence(Json::parse(R"({"agent_id":"d","pid":101,"alive":true})"), sessions);
  // One read serves both live lookups, c and d: the matcher keeps its table for its lifetime.
  EXPECT_EQ(reads, 1);
  // Agent b is missing because unmatched agents leave no entry.
  EXPECT_EQ(sessions, (AgentSessions{{"a", "s-2"}, {"c", "s-1"}, {"d", "s-1"}}));

  // An overlong name is cut to 128 characters, whereas an overlong session id becomes null, since
  // a shortened id could name something else.
  Json long_name = agent_record_from_presence(
      Json{{"display_name", std::string(200, 'n')}, {"app_session_id", std::string(257, 'x')}}, std::nullopt);
  EXPECT_EQ(long_name["display_name"], std::string(128, 'n'));
  EXPECT_EQ(long_name["app_session"], nullptr);
  EXPECT_EQ(long_name["host"], nullptr);
  EXPECT_EQ(long_name.size(), 15u);
}

TEST(BusAgents, PidIsShownAsListedAndMatchesOnlyAProcessIdOfThisComputer) {
  // 2^32 + 100 must not be cut down to process 100, which runs a session.
  static const ProcessTable table = {{100, 1}};
  LiveSessions live = {{100, "s-1"}};
  struct Case {
    Json pid;
    Json shown;
    Json session;
  };
  // The second pid is 2^32 + 100: it is shown in full but matches nothing. Negative,
  // fractional-typed and text pids are shown as 0, so 100.0 does not match either.
  for (const auto& c : std::vector<Case>{{100, 100, "s-1"},
                                         {4294967396ULL, 4294967396ULL, nullptr},
                                         {-100, 0, nullptr},
                                         {100.0, 0, nullptr},
                                         {"100", 0, nullptr}}) {
    AgentMatcher m(live, [] { return table; });
    AgentSessions sessions;
    for (const Json& rec : {m.from_presence(Json{{"agent_id", "a"}, {"pid", c.pid}, {"alive", true}}, sessions),
                            m.from_registry(Json{{"agent_id", "a"}, {"pid", c.pid}}, sessions)}) {
      EXPECT_EQ(rec["pid"], c.shown) << c.pid.dump();
      EXPECT_EQ(rec["session"], c.session) << c.pid.dump();
    }
  }
}

// The shell starts sleep in the background and then waits, which keeps it alive as the parent the
// walk has to find.
TEST(BusAgents, RegistryEntriesAgainstRealProcesses) {
  // A real shell session with a child: the child's record carries the
  // session; a process that is not running is not alive.
  auto child = process::spawn(process::Command::argv("/bin/sh", {"-c", "sleep 30 & wait"}), process::Stdio::Null,
                              process::Stdio::Null, process::Stdio::Null);
  ASSERT_TRUE(child) << child.error();
  uint32_t shell = static_cast<uint32_t>(child->pid());
  std::optional<uint32_t> sleeper;
  // The child appears only once the shell has forked, so the table is polled, with at most 500
  // pauses of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !sleeper; ++i) {
    for (const auto& [pid, parent] : lifecycle::read_process_parents())
      if (parent == shell) sleeper = pid;
    if (!sleeper) usleep(10000);
  }
  ASSERT_TRUE(sleeper);
  LiveSessions live = live_session_pid_map({{"term-1", shell}});
  // No reader is passed here, so the matcher uses its own view of the running processes.
  AgentMatcher m(live);
  AgentSessions sessions;
  Json rec = m.from_registry(Json{{"agent_id", "sleepy"}, {"pid", *sleeper}}, sessions);
  EXPECT_EQ(rec["alive"], true);
  EXPECT_EQ(rec["session"], "term-1");
  // 4194304 is the highest pid limit Linux allows, so this pid cannot belong to a running process
  // there. The numeric agent id is read as empty text.
  Json gone = m.from_registry(Json{{"agent_id", 5}, {"pid", 4194304 + 7}}, sessions);
  EXPECT_EQ(gone["alive"], false);
  EXPECT_EQ(gone["session"], nullptr);
  EXPECT_EQ(gone["agent_id"], "");
  EXPECT_EQ(sessions, (AgentSessions{{"sleepy", "term-1"}}));
  // Killing the group ends the sleep along with the shell; killing the shell alone could leave the
  // sleep running.
  child->kill_group(SIGKILL);
}

}  // namespace
}  // namespace ondrel::bus
