// Set-up jobs: the line interpreter, and jobs here and on the rig's host with
// their events, cancel, firm point, time limit and hostile output.
#include "features/remote_setup/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// Collects the events of one job and lets a test wait for a line.
class Events {
 public:
  SetupEmitter emitter() {
    return [this](const SetupProgress& p) {
      std::lock_guard lk(mu_);
      list_.push_back(p);
      cv_.notify_all();
    };
  }
  std::vector<SetupProgress> all() {
    std::lock_guard lk(mu_);
    return list_;
  }
  std::vector<std::string> of(std::string_view kind) {
    std::vector<std::string> texts;
    for (auto& e : all())
      if (e.kind == kind) texts.push_back(e.text);
    return texts;
  }
  // The text of the first event of that kind starting with `prefix`.
  std::string wait_for(std::string_view kind, std::string_view prefix, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, limit, [&] {
      for (auto& e : list_)
        if (e.kind == kind && e.text.starts_with(prefix)) {
          found = e.text;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SetupProgress> list_;
};

std::expected<SetupJobOutput, Failure> local_job(Events& ev, const std::string& job, const std::string& script,
                                                 std::chrono::seconds limit = 60s) {
  return setup_run_with_progress(ev.emitter(), std::nullopt, job, process::Command::argv("bash", {"-s"}), script,
                                 limit);
}

struct Interpreted {
  Events ev;
  SetupEmitter emit = ev.emitter();
  std::string job = "j";
  SetupLineState state;
  Interpreted() { state.last_progress = std::chrono::steady_clock::now() - 1s; }
  void line(std::string_view raw, bool local = true) {
    interpret_setup_line(SetupLineContext{emit, job, local, "", nullptr}, raw, state);
  }
};

TEST(SetupLineInterpreter, CleansLinesAndReadsMarkers) {
  Interpreted in;
  in.line("\x1b[1;32m@@step Installing\x1b[0m");
  in.line("  plain \x1b]0;title\x07text\x01 ");
  in.line("\x1b(Bx");
  in.line("   ");
  in.line("@@fail The archive could not be unpacked.");
  in.line("@@version");
  in.line("@@bad-tag value");
  in.line("@@ untagged");
  in.line("@@progress 5");
  in.line("\xff");
  EXPECT_EQ(in.ev.of("step"), std::vector<std::string>{"Installing"});
  EXPECT_EQ(in.ev.of("line"), (std::vector<std::string>{"plain text", "Bx", "\xEF\xBF\xBD"}));
  EXPECT_EQ(in.state.marks, (std::map<std::string, std::string>{
                                {"", "untagged"}, {"fail", "The archive could not be unpacked."}, {"version", ""}}));
  EXPECT_EQ(in.state.lines, (std::vector<std::string>{"Installing", "plain text", "Bx", "\xEF\xBF\xBD"}));
  auto all = in.ev.all();
  auto progress = std::find_if(all.begin(), all.end(), [](auto& e) { return e.kind == "progress"; });
  ASSERT_NE(progress, all.end());
  EXPECT_EQ(progress->done, 5u);
  EXPECT_EQ(progress->total, 0u);
}

// Any white space separates the two numbers of a progress marker.
TEST(SetupLineInterpreter, ProgressWordsSplitAtAnyWhiteSpace) {
  for (const char* raw : {"@@progress 5 10", "@@progress 5\t10", "@@progress 5\u00A010", "@@progress 5\u300010 x"}) {
    Interpreted in;
    in.line(raw);
    auto all = in.ev.all();
    ASSERT_EQ(all.size(), 1u) << raw;
    EXPECT_EQ(all[0].done, 5u) << raw;
    EXPECT_EQ(all[0].total, 10u) << raw;
  }
}

TEST(SetupLineInterpreter, GitProgressBecomesOnePercentage) {
  const struct {
    const char* line;
    uint64_t done;
    bool kept;
  } cases[] = {
      {"Receiving objects:  45% (450/1000), 1.2 MiB | 3 MiB/s", 46, false},
      {"Resolving deltas: 100% (12/12), done.", 100, true},
      {"remote: Counting objects: 7% (7/100)", 0, false},
      {"remote: Compressing objects: 100% (5/5), done.", 10, true},
      {"Updating files: 50% (1/2)", 95, false},
  };
  for (const auto& c : cases) {
    Interpreted in;
    in.line(c.line);
    auto all = in.ev.all();
    ASSERT_FALSE(all.empty()) << c.line;
    EXPECT_EQ(all[0].kind, "progress") << c.line;
    EXPECT_EQ(all[0].done, c.done) << c.line;
    EXPECT_EQ(all[0].total, 100u);
    EXPECT_EQ(in.state.lines.size(), c.kept ? 1u : 0u) << c.line;
  }
  Interpreted summary;
  summary.line("Total 12 (delta 3), reused 0 (delta 0), pack-reused 9");
  EXPECT_EQ(summary.ev.of("line").size(), 1u);
  EXPECT_TRUE(summary.ev.of("progress").empty());
}

TEST(SetupLineInterpreter, KeepsAtMost400LinesAndBoundsMarks) {
  Interpreted in;
  for (int i = 1; i <= 401; ++i) in.line("line " + std::to_string(i));
  ASSERT_EQ(in.state.lines.size(), 301u);
  EXPECT_EQ(in.state.lines.front(), "line 101");
  for (int i = 0; i < 1000; ++i) in.line("@@m" + std::to_string(i) + " v");
  EXPECT_EQ(in.state.marks.size(), kSetupMarks);
  // Past the cap, the scripts' own marks still arrive.
  for (const char* tag : {"path", "version", "fail", "existed"}) in.line(std::string("@@") + tag + " /x");
  for (const char* tag : {"path", "version", "fail", "existed"}) EXPECT_EQ(in.state.marks[tag], "/x") << tag;
  EXPECT_FALSE(in.state.marks.contains("m999"));
  // A tag past the cap is not dropped unseen: it stays in the output.
  EXPECT_EQ(in.state.lines.back(), "@@m999 v");
  EXPECT_EQ(in.ev.of("line").back(), "@@m999 v");
}

TEST(SetupTimeLimitSentence, WordsTheDuration) {
  const std::pair<int, const char*> cases[] = {{1, "1 second"},  {45, "45 seconds"}, {59, "59 seconds"},
                                               {60, "1 minute"}, {90, "1 minute"},   {1800, "30 minutes"}};
  for (auto [secs, words] : cases)
    EXPECT_EQ(setup_time_limit_sentence(std::chrono::seconds(secs)),
              std::string("This took longer than ") + words + " and was stopped.");
}

TEST(SetupJob, EventsInOrderThenOneEnd) {
  Events ev;
  auto out = local_job(ev, "order",
                       "echo '@@step Fetching'\nprintf 'Receiving objects:  50%% (1/2)\\r'; sleep 0.3\n"
                       "printf 'Receiving objects: 100%% (2/2), done.\\n'\necho '@@progress 3 10'\necho '@@answer "
                       "42'\nprintf 'last without end'");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->marks.at("answer"), "42");
  EXPECT_EQ(out->lines,
            (std::vector<std::string>{"Fetching", "Receiving objects: 100% (2/2), done.", "last without end"}));
  auto all = ev.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().kind, "end");
  EXPECT_EQ(all.back().to_json().dump(), R"({"job":"order","kind":"end","text":"","done":0,"total":0})");
  EXPECT_EQ(ev.of("end").size(), 1u);
  std::vector<uint64_t> percents;
  for (auto& e : all)
    if (e.kind == "progress" && e.total == 100) percents.push_back(e.done);
  EXPECT_EQ(percents, (std::vector<uint64_t>{50, 90}));

  Events failed;
  auto bad = local_job(failed, "fails", "echo no; exit 3");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
}

TEST(SetupJob, EventsReachTheInterfaceAsRemoteSetup) {
  testing::FakeApp app;
  auto out = setup_run_with_progress(emit_setup_progress(app), std::nullopt, "to-page",
                                     process::Command::argv("bash", {"-s"}), "echo '@@step One'", 60s);
  ASSERT_TRUE(out) << out.error();
  auto events = testing::events_named(app, "remote-setup");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"job":"to-page","kind":"step","text":"One","done":0,"total":0})");
  EXPECT_EQ(events[1]["kind"], "end");
}

TEST(SetupJob, LongLinesAreSplit) {
  Events ev;
  auto out = local_job(ev, "long", "head -c 200000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(out) << out.error();
  size_t total = 0;
  for (auto& l : out->lines) {
    EXPECT_LE(l.size(), kSetupLineBytes);
    total += l.size();
  }
  EXPECT_EQ(total, 200000u);
}

TEST(SetupJob, CancelBeforeFirmStopsAfterFirmChangesNothing) {
  Events ev;
  auto job = std::async(std::launch::async, [&] { return local_job(ev, "soft", "echo '@@step wait'; sleep 60"); });
  ASSERT_FALSE(ev.wait_for("step", "wait").empty());
  cancel_setup_job("soft");
  auto out = job.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Failure(ErrorCode::cancelled, "Cancelled. Nothing half-done was left in place."));

  Events firm_ev;
  auto firm = std::async(std::launch::async, [&] {
    return local_job(firm_ev, "firm", "echo '@@firm yes'; echo '@@step past'; sleep 1; echo done");
  });
  ASSERT_FALSE(firm_ev.wait_for("step", "past").empty());
  cancel_setup_job("firm");
  auto firm_out = firm.get();
  ASSERT_TRUE(firm_out) << firm_out.error();
  EXPECT_EQ(firm_out->lines.back(), "done");
  EXPECT_EQ(firm_ev.of("firm").size(), 1u);
  cancel_setup_job("never-started");  // nothing to do, nothing fails
}

TEST(SetupJob, ProgramsCannotForgeMarkers) {
  testing::Sandbox sb;
  auto outside = sb.root / "firm.ok";
  Events ev;
  // A second "@@pid" and a firm file outside the job's own folder are not taken.
  auto out = local_job(
      ev, "forged",
      "echo '@@pid 1'\necho '@@pid 2'\necho '@@firm " + outside.string() +
          "'\necho \"@@firm $ONDREL_SETUP_DIR/../firm.ok\"\necho \"@@firm $ONDREL_SETUP_DIR/firm.ok\"\n"
          // The application writes the file as it reads the line: wait for it.
          "for i in $(seq 100); do [ -s \"$ONDREL_SETUP_DIR/firm.ok\" ] && break; sleep 0.05; done\n"
          "cat \"$ONDREL_SETUP_DIR/firm.ok\"");
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(ev.of("firm").size(), 1u);  // only the file in the job's own folder
  EXPECT_EQ(out->lines, std::vector<std::string>{"go"});
}

TEST(SetupJob, NoPrivateFolderMeansTheJobDoesNotStart) {
  testing::Sandbox sb;
  auto ran = sb.root / "ran";
  testing::EnvGuard tmp("TMPDIR", (sb.root / "missing").string());
  Events ev;
  auto out = local_job(ev, "no-folder", "touch '" + ran.string() + "'");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().sentence, "No private temporary folder could be made; nothing was changed.");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(SetupJob, TimeLimitStopsAChildThatIgnoresTerm) {
  Events ev;
  auto start = std::chrono::steady_clock::now();
  auto out = local_job(ev, "slow", "trap '' TERM; echo '@@step begun'; sleep 30", 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().sentence, "This took longer than 1 second and was stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(ev.all().back().kind, "end");
}

TEST(SetupJob, CancelIsHeardUnderAFlood) {
  Events ev;
  std::atomic<size_t> seen{0};
  SetupEmitter counting = [&](const SetupProgress& p) {
    if (++seen == 1000) ev.emitter()(p);
  };
  auto job = std::async(std::launch::async, [&] {
    return setup_run_with_progress(counting, std::nullopt, "flood", process::Command::argv("bash", {"-s"}), "yes", 60s);
  });
  ASSERT_FALSE(ev.wait_for("line", "y").empty());
  auto asked = std::chrono::steady_clock::now();
  cancel_setup_job("flood");
  auto out = job.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().sentence, "Cancelled. Nothing half-done was left in place.");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

TEST(SetupJob, AnEndingJobRemovesTheSharedEntryOfItsId) {
  Events first_ev, second_ev;
  auto first = std::async(std::launch::async, [&] { return local_job(first_ev, "same", "echo '@@step a'; sleep 1"); });
  ASSERT_FALSE(first_ev.wait_for("step", "a").empty());
  auto second = std::async(std::launch::async,
                           [&] { return local_job(second_ev, "same", "echo '@@step b'; sleep 2; echo done"); });
  ASSERT_FALSE(second_ev.wait_for("step", "b").empty());
  ASSERT_TRUE(first.get());
  // The first job took the shared entry with it: the cancel finds nothing.
  EXPECT_FALSE(setup_cancel("same"));
  auto out = second.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->lines.back(), "done");
}

// The pid of a process on the host, or 0 once it is gone.
bool host_pid_alive(testing::SshRig* rig, const std::string& pid) {
  return rig->host_bash("ps -o pid= -p " + pid + " || true").find(pid) != std::string::npos;
}

TEST(HostSetupJob, CancelEndsTheScriptsWholeSessionOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Events ev;
  auto job = std::async(std::launch::async, [&] {
    return remote_host_script_job(ev.emitter(), testing::SshRig::kAlias, "host-cancel",
                                  "sleep 300 &\necho \"child $!\"\nwait", 120s);
  });
  std::string line = ev.wait_for("line", "child ");
  ASSERT_FALSE(line.empty());
  std::string pid = line.substr(6);
  ASSERT_TRUE(host_pid_alive(rig, pid));
  cancel_setup_job("host-cancel");
  auto out = job.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Failure(ErrorCode::cancelled, "Cancelled. Nothing half-done was left in place."));
  EXPECT_TRUE(ondrel::testing::eventually([&] { return !host_pid_alive(rig, pid); }, 10s, 100ms));
  EXPECT_EQ(ev.of("end").size(), 1u);
}

TEST(HostSetupJob, TheTimeLimitEndsOnlyTheLocalSsh) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Events ev;
  // The limit counts from the job's start, the SSH connection included: it
  // leaves room for a slow start on a busy computer, so the script has
  // printed its child before the limit ends it.
  auto job = std::async(std::launch::async, [&] {
    return remote_host_script_job(ev.emitter(), testing::SshRig::kAlias, "host-limit",
                                  "sleep 300 &\necho \"child $!\"\nwait", 12s);
  });
  std::string line = ev.wait_for("line", "child ", 12s);
  auto out = job.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().sentence, "This took longer than 12 seconds and was stopped.");
  ASSERT_FALSE(line.empty());
  // Nothing is done on the host: its child runs on until it is ended there.
  EXPECT_TRUE(host_pid_alive(rig, line.substr(6)));
  rig->host_bash("kill " + line.substr(6) + " || true");
}

TEST(HostSetupJob, OutputMarksAndSshFailures) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Events ev;
  auto out = remote_host_script_job(ev.emitter(), testing::SshRig::kAlias, "host-ok",
                                    "echo '@@step Checking'\necho '@@where '\"$HOME\"\necho oops >&2\nexit 0", 60s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->marks.at("where"), rig->home());
  EXPECT_EQ(out->lines, (std::vector<std::string>{"Checking", "oops"}));  // errors join the output

  Events refused;
  auto failed = remote_host_script_job(refused.emitter(), testing::SshRig::kRefused, "host-refused", "true", 60s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().sentence.find(testing::SshRig::kRefused), std::string::npos) << failed.error();
  EXPECT_EQ(refused.of("end").size(), 1u);
  EXPECT_EQ(remote_host_script_job(refused.emitter(), "-oProxyCommand=x", "bad", "true", 60s).error().sentence,
            "invalid host");
}

}  // namespace
}  // namespace ondrel
