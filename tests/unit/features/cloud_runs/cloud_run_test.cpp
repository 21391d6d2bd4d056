#include "features/cloud_runs/cloud_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::cloud_runs {
namespace {

// The five verbs under which the later test's start goes ahead. The same list without "fetch"
// gives "unsupported" there.
const Json kRunCaps = Json::parse(R"({"run":["list","status","events","stop","fetch"]})");

// A start that was accepted becomes a null Json, so a case that should be refused fails by
// comparison. Calling error() on an expected that holds a value would be undefined behaviour.
Json refusal_of(const std::expected<std::vector<std::string>, Json>& w) { return w ? Json() : w.error(); }

TEST(CloudRun, StartChecksComeFirstAndInOrder) {
  testing::Sandbox sb;
  std::string cwd = sb.mkdir("p").string();
  struct Case {
    std::string cwd, task, agent, access;
    std::optional<std::string> computer;
    std::string error;
  };
  // 64 KiB is 65536 bytes, so this is the shortest task that is too long. The accepted task
  // further down has exactly 65536.
  const std::string big(65537, 'x');
  // The first row has both a missing folder and an empty task, and the folder's sentence must win.
  // The NUL is added as its own string because a plain literal appended to cwd would end there and
  // name the real folder. Names quoted in an error are tidied: "a\nb" loses its line feed and
  // becomes 'ab', and 50 letters are cut to 40. Agent and access names are matched with their
  // case, so "Claude" and "Own" are unknown.
  std::vector<Case> cases = {
      {"/nowhere/at/all", "", "claude", "own", {}, "The project folder was not found."},
      {cwd + std::string(1, '\0') + "x", "t", "claude", "own", {}, "The project folder was not found."},
      {cwd, " \n\t ", "claude", "own", {}, "The task is empty."},
      {cwd, big, "claude", "own", {}, "The task is longer than 64 KiB."},
      {cwd, "t", "Claude", "own", {}, "Unknown agent 'Claude'."},
      {cwd, "t", "a\nb", "own", {}, "Unknown agent 'ab'."},
      {cwd, "t", std::string(50, 'g'), "own", {}, "Unknown agent '" + std::string(40, 'g') + "'."},
      {cwd, "t", "codex", "Own", {}, "Unknown model access 'Own'."},
      {cwd, "t", "codex", "own", "cmp_", "That is not a computer's name."},
      {cwd, "t", "codex", "own", "cmp_ab!", "That is not a computer's name."},
      {cwd, "t", "codex", "own", "My-Box", "That is not a computer's name."},
      {cwd, "t", "codex", "own", "-box", "That is not a computer's name."},
      {cwd, "t", "codex", "own", std::string(33, 'b'), "That is not a computer's name."},
  };
  for (const auto& c : cases) {
    Json r = refusal_of(start_words(c.cwd, c.task, c.agent, c.access, c.computer, false));
    EXPECT_EQ(r, Json({{"ok", false}, {"code", "invalid_argument"}, {"error", c.error}})) << c.error;
  }
  EXPECT_TRUE(start_words(cwd, std::string(65536, 'x'), "claude", "own", {}, false));
  EXPECT_TRUE(start_words(cwd, "t", "claude", "own", "cmp_Ab-9_x", false));
  // A computer name of nothing but spaces counts as none given, so no --computer appears, while
  // the same value with a wrong character would be refused. The task is absent from the words.
  EXPECT_EQ(*start_words(cwd, "t", "claude", "balance", "   ", false),
            (std::vector<std::string>{"run", "--cloud", "-", "--json", "--detach", "--model-access", "balance",
                                      "--agent", "claude"}));
  // The words are kept in a variable so that both iterators below belong to one vector. The name
  // is trimmed to "box-1", and the final argument true is what adds --yes.
  auto words = *start_words(cwd, "t", "codex", "own", " box-1 ", true);
  EXPECT_EQ(std::vector<std::string>(words.end() - 3, words.end()),
            (std::vector<std::string>{"--computer", "box-1", "--yes"}));
}

TEST(CloudRun, AnswersReadFromWhatTheToolPrinted) {
  auto out = [](std::string o, std::string e = "", bool out_cut = false, bool err_cut = false) {
    return std::expected<CliOutput, Failure>(CliOutput{o, e, false, out_cut, err_cut});
  };
  // The printed "ok":false is overwritten: a record of the expected kind counts as success
  // whatever it says about itself.
  EXPECT_EQ(read_run_output("run.ack", out(R"({"kind":"run.ack","ok":false,"run":{"id":"r"}})")),
            Json::parse(R"({"kind":"run.ack","ok":true,"run":{"id":"r"}})"));
  // Valid JSON of another kind is a failure, and the printed text itself becomes the error,
  // without its final line feed.
  Json wrong = read_run_output("run.status", out("{\"kind\":\"run.list\",\"runs\":[]}\n"));
  EXPECT_EQ(wrong["code"], "failed");
  EXPECT_EQ(wrong["error"], "{\"kind\":\"run.list\",\"runs\":[]}");
  EXPECT_EQ(read_run_output("run.ack", out("")),
            Json({{"ok", false}, {"code", "failed"}, {"error", "Ondrel did not answer."}}));
  // A run that did not happen is told apart by its words: a start that
  // failed with a missing file reads as a missing tool, whatever its code.
  for (const auto& [failure, code] : std::vector<std::pair<Failure, std::string>>{
           {{ErrorCode::not_installed, "ondrel was not found on this computer"}, "not_installed"},
           {{ErrorCode::timed_out, "ondrel did not answer in time"}, "failed"},
           {{ErrorCode::no_folder, "No such file or directory"}, "not_installed"},
           {{"ondrel did not start: Permission denied"}, "failed"}}) {
    Json a = read_run_output("run.ack", std::unexpected(failure));
    EXPECT_EQ(a["code"], code) << failure;
    EXPECT_EQ(a["error"], failure.sentence);
  }

  // What was kept of a stream cut at the cap is never read as the answer;
  // a cut standard error does not spoil a whole answer on standard output.
  const std::string ack = R"({"kind":"run.ack","run":{"id":"r"}})";
  const Json cut = Json({{"ok", false}, {"code", "failed"}, {"error", std::string(kCutAnswer)}});
  struct CutCase {
    std::string o, e;
    bool out_cut, err_cut;
    Json want;
  };
  // With standard output empty, a cut standard error gives the cut answer, even in the second row
  // where it holds a complete record. The last row has a whole record on standard output, so the
  // cut log beside it does not matter.
  for (const auto& c :
       std::vector<CutCase>{{ack, "", true, false, cut},
                            {"", ack, false, true, cut},
                            {"", "log line", false, true, cut},
                            {ack, "log", false, true, Json::parse(R"({"kind":"run.ack","run":{"id":"r"},"ok":true})")}})
    EXPECT_EQ(read_run_output("run.ack", out(c.o, c.e, c.out_cut, c.err_cut)), c.want) << c.o << "|" << c.e;

  // Details are cleaned field by field, and one bad value does not drop the others. The text given
  // for billing, the negative price and the number written as a string "1.5" become null, while a
  // balance of 0 is a real value and stays.
  Json confirm = read_run_output("run.ack",
                                 out(R"({"kind":"error","error":{"code":"confirmation_required","message":"Billed.",
                     "details":{"billing":"Billed","usd_per_hour":-1,"free_hours_left":"1.5","balance_usd":0}}})"));
  EXPECT_EQ(confirm, Json::parse(R"({"ok":false,"code":"confirmation_required","error":"Billed.",
      "details":{"billing":null,"usd_per_hour":null,"free_hours_left":null,"balance_usd":0.0}})"));
  // With no details printed, the four keys are still there as nulls, so a reader need not test for
  // a missing object.
  Json bare = read_run_output("run.ack", out(R"({"kind":"error","error":{"code":"confirmation_required"}})"));
  EXPECT_EQ(bare["details"],
            Json::parse(R"({"billing":null,"usd_per_hour":null,"free_hours_left":null,"balance_usd":null})"));
}

TEST(CloudRun, RunIdsAndEventWords) {
  EXPECT_TRUE(is_run_id("run_0123456789abcdef"));
  // An id is "run_" and 16 lowercase hex digits. The rows try capital digits, 15 digits, 17
  // digits, a capital prefix and a leading space, which is not trimmed away.
  for (const char* bad : {"run_0123456789ABCDEF", "run_0123456789abcde", "run_0123456789abcdef0",
                          "RUN_0123456789abcdef", " run_0123456789abcdef"})
    EXPECT_FALSE(is_run_id(bad)) << bad;
  EXPECT_EQ(cloud_run_body("stop", "run_bad", std::chrono::seconds(1)),
            Json({{"ok", false}, {"code", "invalid_argument"}, {"error", "That is not a run's id."}}));
  using W = std::vector<std::string>;
  // No starting point leaves --since out, while 0 is passed on as "0". Testing the optional's
  // number instead of its presence would mix the two up.
  EXPECT_EQ(events_words("run_0123456789abcdef", std::nullopt),
            (W{"run", "events", "run_0123456789abcdef", "--json", "--limit", "500"}));
  EXPECT_EQ(events_words("run_0123456789abcdef", 0),
            (W{"run", "events", "run_0123456789abcdef", "--json", "--since", "0", "--limit", "500"}));
}

TEST(CloudRun, StartFollowStopAgainstTheStandin) {
  testing::StandinWorld w;
  std::string cwd = w.mkdir("project").string();
  // Set so that enrol_var in the log can show that the variable reached the tool.
  w.set_env("ONDREL_CLOUD_ENROLLMENT_TOKEN", "enrol-secret");
  // "fetch" is left out, and one missing verb is enough to make the start unsupported.
  w.scenario({{"cli_commands", {{"run", Json::parse(R"(["list","status","events","stop"])")}}}});
  EXPECT_EQ(start_cloud_run(cwd, "Fix it", "claude", "own", {}, false),
            Json({{"ok", false}, {"code", "unsupported"}, {"error", "This Ondrel does not offer runs in the cloud."}}));

  w.scenario({{"cli_commands", {{"run", kRunCaps["run"]}}}, {"run_price", 2.5}});
  // Without this the start could still go by the remembered list of four verbs and be refused
  // again.
  forget_ondrel_capabilities();
  Json confirm = start_cloud_run(cwd, "  Task #4: Fix it\n", "claude", "own", {}, false);
  EXPECT_EQ(confirm["code"], "confirmation_required");
  EXPECT_EQ(confirm["details"]["usd_per_hour"], 2.5);
  // Each run of the tool counts in the companion call statistics.
  const auto start_calls = [] {
    auto t = call_stats_snapshot();
    auto it = t.labels.find("cli run");
    // The label may be absent from the snapshot, which counts as zero calls.
    return it == t.labels.end() ? uint64_t{0} : it->second.calls;
  };
  // The count is compared as a difference because earlier calls may already be in it.
  const uint64_t calls_before = start_calls();
  // The same request as before, now with the last argument true, which lets it past the price
  // question.
  Json started = start_cloud_run(cwd, "  Task #4: Fix it\n", "claude", "own", {}, true);
  // The test has to end here on failure, since the id read below is needed by the calls that
  // follow.
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(start_calls(), calls_before + 1);
  std::string id = started["run"]["id"];

  // The task came on standard input only, trimmed, and the person's
  // environment reached the tool as it is.
  auto log = w.log();
  Json last_start;
  // Later entries replace earlier ones, so what remains is the confirmed start and not the attempt
  // that asked for confirmation.
  for (const auto& e : log)
    if (e.contains("run_start")) last_start = e;
  EXPECT_EQ(last_start["stdin"], "Task #4: Fix it");
  EXPECT_EQ(last_start["enrol_var"], true);
  // No argument may carry the task's words, because a process's arguments can often be seen by
  // other programs on the computer.
  for (const auto& a : last_start["run_start"]) EXPECT_EQ(a.get<std::string>().find("Fix it"), std::string::npos);

  EXPECT_EQ(cloud_run_list_body()["runs"].size(), 1u);
  EXPECT_EQ(cloud_run_body("status", id, std::chrono::seconds(60))["run"]["tool_calls"], 3);
  // Asking from 1 gives one event and a next_since of 2, the value to pass in the next call.
  Json events = cloud_run_events_body(id, 1);
  ASSERT_EQ(events["ok"], true);
  EXPECT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["next_since"], 2);
  Json stopped = cloud_run_body("stop", id, std::chrono::seconds(60));
  EXPECT_EQ(stopped["run"]["state"], "stopped");
  // This id has the right form, so it passes the check that refused "run_bad" and gets "not_found"
  // instead.
  EXPECT_EQ(cloud_run_body("status", "run_00000000000000ff", std::chrono::seconds(60))["code"], "not_found");
}

}  // namespace
}  // namespace ondrel::cloud_runs
