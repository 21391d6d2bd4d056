#include "features/host_hygiene/janitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/remote/ssh.hpp"
#include "support/companion_test_support.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::host_hygiene {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Sandbox;
using testing::SshRig;
using testing::StandinWorld;
using testing::write_text;

struct Pass : Sandbox {
  fs::path data = mkdir("data");
  std::string before = remote_data_dir();
  Pass() {
    set_remote_data_dir(data);
    reset_host_ends_for_tests();
    reset_janitor_for_tests();
    reset_worker_state_for_tests();
    reset_process_table();
  }
  ~Pass() {
    reset_host_ends_for_tests();
    reset_worker_state_for_tests();
    reset_process_table();
    set_remote_data_dir(before);
  }
  JanitorInput input() const {
    JanitorInput in;
    in.data_dir = data;
    in.now_ms = 10 * kIdleLimitMs;
    return in;
  }
};

TEST(JanitorPass, NothingToDoAndTheArguments) {
  Pass p;
  JanitorResult r = run_janitor_pass(p.input());
  EXPECT_EQ(r.to_json().dump(), Json({{"retired", 0},
                                      {"failed", 0},
                                      {"ended", 0},
                                      {"hung", 0},
                                      {"orphans", 0},
                                      {"skipped", Json::array()},
                                      {"ms", r.ms}})
                                    .dump());
}

TEST(JanitorPass, EightMachinesAtMostAndTheTimeLimit) {
  Pass p;
  JanitorInput in = p.input();
  for (int i = 1; i <= 9; ++i) in.machines.push_back({"-h" + std::to_string(i), {}});
  JanitorResult r = run_janitor_pass(in);
  ASSERT_EQ(r.skipped.size(), 8u);
  EXPECT_EQ(r.skipped[0], "-h1: invalid host");
  EXPECT_EQ(r.skipped[7], "-h8: invalid host");

  in.machines = {{std::nullopt, {}}, {"h", {}}};
  in.elapsed = [] { return std::chrono::milliseconds(90'000); };
  r = run_janitor_pass(in);
  EXPECT_EQ(r.skipped,
            (std::vector<std::string>{"this machine: time limit", "h: time limit", "tmux ends: time limit"}));
}

// Idle workers nobody keeps: the four oldest this pass, equal times by id.
TEST(JanitorPass, RetiresTheFourOldestIdleWorkers) {
  StandinWorld w;
  Pass p;
  const std::string open_tag = *session_agent_tag("open-1");
  Json list = Json::array();
  auto add = [&](const std::string& id, uint64_t t, const std::string& role) {
    list.push_back(Json{{"worker_id", id}, {"host_app", "claude-code"}, {"role", role}, {"last_attached", t}});
  };
  add("wkr_e", 50, "coder");
  add("wkr_d", 10, "coder");
  add("wkr_c", 10, "coder");
  add("wkr_b", 30, "coder");
  add("wkr_a", 40, "coder");
  add("wkr_open", 1, "coder-s" + open_tag);  // its session is open
  add("wkr_kept", 1, "tester");              // an agent alive here uses it
  add("wkr_fresh", 10 * kIdleLimitMs, "coder");
  write_text(w.data / "cloud/workers.json", json::dump(Json{{"workers", list}}));
  JanitorInput in = p.input();
  in.sessions = {"open-1"};
  in.machines = {{"local", {Keep{std::nullopt, "tester", std::nullopt}}}};
  JanitorResult r = run_janitor_pass(in);
  EXPECT_EQ(r.retired, 4u);
  EXPECT_EQ(r.failed, 0u);
  std::vector<std::string> left;
  for (const auto& wk : parse_worker_book(read_text(w.data / "cloud/workers.json"))) left.push_back(wk.worker_id);
  EXPECT_EQ(left, (std::vector<std::string>{"wkr_e", "wkr_open", "wkr_kept", "wkr_fresh"}));
}

TEST(JanitorPass, HangsUpOnlyOnTheFirstPassAndRecordsThisRun) {
  Pass p;
  auto child = process::spawn(process::Command::argv("sleep", {"300"}), process::Stdio::Null, process::Stdio::Null,
                              process::Stdio::Null);
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  auto start = process_start_time(child->pid());
  ASSERT_TRUE(start);
  const std::string earlier = pid_file_text({"1-1", {{pid, *start, "old"}}});
  write_text(p.data / kPidFileName, earlier);

  JanitorInput in = p.input();
  in.live = {{"mine", static_cast<uint32_t>(::getpid())}};
  JanitorResult first = run_janitor_pass(in);
  EXPECT_EQ(first.hung, 1u);
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(60)));
  auto file = parse_pid_file(read_text(p.data / kPidFileName));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->run, run_id());
  ASSERT_EQ(file->pids.size(), 1u);
  EXPECT_EQ(file->pids[0].session, "mine");

  // A second pass of the same run never hangs up, even after the file changed.
  auto other = process::spawn(process::Command::argv("sleep", {"300"}), process::Stdio::Null, process::Stdio::Null,
                              process::Stdio::Null);
  ASSERT_TRUE(other);
  write_text(p.data / kPidFileName,
             pid_file_text({"1-1", {{static_cast<uint32_t>(other->pid()), *process_start_time(other->pid()), "x"}}}));
  EXPECT_EQ(run_janitor_pass(in).hung, 0u);
  EXPECT_FALSE(other->wait_for(std::chrono::milliseconds(0)));
  other->kill_group(SIGKILL);
  other->wait();
}

// A host whose worker listing fails still counts as visited: its owed ends
// are retried in the same pass.
TEST(JanitorPass, RetriesOwedEndsOfVisitedHosts) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Pass p;
  rig->host_bash("tmux -L cloud new-session -d -s cloud-owed1 sleep 600");
  add_pending_end(SshRig::kAlias, "owed1", std::nullopt);
  add_pending_end(SshRig::kAlias, "live1", std::nullopt);
  JanitorInput in = p.input();
  in.live = {{"live1", static_cast<uint32_t>(::getpid())}};
  EXPECT_EQ(run_janitor_pass(in).ended, 0u);  // no machine visited: nothing tried
  EXPECT_EQ(pending_host_ends().size(), 1u);  // the live session's end is dropped

  in.machines = {{std::string(SshRig::kAlias), {}}};
  JanitorResult r = run_janitor_pass(in);
  EXPECT_EQ(r.ended, 1u);
  EXPECT_TRUE(pending_host_ends().empty());
  EXPECT_EQ(rig->host_bash("tmux -L cloud has-session -t =cloud-owed1 2>/dev/null && echo still || echo gone"),
            "gone\n");
  EXPECT_EQ(live_session_set(), std::set<std::string>{"live1"});
  rig->use();
}

}  // namespace
}  // namespace ondrel::host_hygiene
