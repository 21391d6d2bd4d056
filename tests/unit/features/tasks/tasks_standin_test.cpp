// The task commands against the stand-in companion tool on a temporary
// login PATH: its task store per folder, acknowledgements and scripted
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "features/cloud/cloud_tasks.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/hostfs/service.hpp"
#include "features/tasks/action_queue.hpp"
#include "features/tasks/bring.hpp"
#include "features/tasks/priority.hpp"
#include "features/tasks/propose.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/worker.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::StandinWorld;

struct TasksWorld : StandinWorld {
  TasksWorld() {
    project = (root / "proj").string();
    fs::create_directories(project);
    reset_task_support_for_tests();
    reset_task_queue_for_tests();
    reset_cloud_reads();
  }
  // Empties the queue before the base class is torn down. The tests declare their HostFileService
  // ahead of the world, so it also still exists while this runs.
  ~TasksWorld() { reset_task_queue_for_tests(); }
  std::string project;
};

TEST(TasksStandin, ProposeListAndActWithThePersonsWordsIntact) {
  HostFileService host_files;
  TasksWorld w;
  // Each piece would change if a shell read it: the lone quote, both forms of command substitution
  // and the history mark. The substitutions name relative files, so a leak would show up as a new
  // file where the command ran.
  const std::string title = "it's $(touch pwned) `touch pwned2` !!";
  auto created = propose_task(host_files, std::nullopt, w.project, false, title, "", "done when 'quoted' $HOME");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "Created task #1 (proposed)");
  EXPECT_FALSE(fs::exists(fs::path(w.project) / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(w.project) / "pwned2"));
  auto runs = w.runs({"tasks", "propose"});
  ASSERT_EQ(runs.size(), 1u);
  // The empty goal leaves no trace in the words, neither a flag nor an empty value, and the title
  // and acceptance are each one whole word.
  EXPECT_EQ(runs[0]["argv"], Json({"tasks", "propose", "--title", title, "--acceptance", "done when 'quoted' $HOME"}));
  // A four-character title runs nothing.
  EXPECT_FALSE(propose_task(host_files, std::nullopt, w.project, false, " abcd ", "", "ok"));
  // The count is still the 1 of the first proposal, so the short title was refused before the tool
  // was started. The spaces around it do not count towards its length.
  EXPECT_EQ(w.runs({"tasks", "propose"}).size(), 1u);

  Json list = list_project_tasks(host_files, std::nullopt, w.project, false);
  ASSERT_EQ(list["ok"], true) << list.dump();
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0]["title"], title);
  EXPECT_EQ(list["tasks"][0]["state"], "proposed");
  // 1 means the tool is known to have local tasks. The world's constructor cleared the record, so
  // the list just read is what set it.
  EXPECT_EQ(local_tasks_support(), 1);

  // No host means this computer. The three parts of the action are the verb, the accept choice and
  // the person's text; accept set to true becomes the word --accept.
  Json accepted = task_action_queue(host_files, w.project, std::nullopt, 1, {"decide", true, ""});
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();
  EXPECT_EQ(accepted["state"], "open");
  EXPECT_EQ(w.runs({"tasks", "decide"}).back()["argv"], Json({"tasks", "decide", "1", "--accept", "--json"}));
  EXPECT_EQ(list_project_tasks(host_files, std::nullopt, w.project, false)["tasks"][0]["state"], "open");

  // A reason the shell would read goes to the tool as it was written.
  Json stopped = task_action_queue(host_files, w.project, std::nullopt, 1,
                                   {"stop", std::nullopt, "no `more` $(x) ! it's"});
  EXPECT_EQ(stopped["state"], "cancelled");
  // Index 4 is the fifth word. The whole reason has to sit in that one word, with its spaces,
  // backticks and quote.
  EXPECT_EQ(w.runs({"tasks", "stop"}).back()["argv"][4], "no `more` $(x) ! it's");

  // A clean exit without a tasks.ack is not a success.
  w.scenario({{"task_script", Json::array({{{"when", "tasks decide"}, {"out", "Decided.\n"}}})}});
  // The scripted answer is plain text with no JSON, so there is nothing to confirm the change. The
  // error repeats the output with its line end removed, which gives the person something to go on.
  Json unconfirmed = task_action_queue(host_files, w.project, std::nullopt, 1, {"decide", false, ""});
  EXPECT_EQ(unconfirmed["code"], "unconfirmed");
  EXPECT_EQ(unconfirmed["error"], "Ondrel gave no tasks.ack: Decided.");
}

// The last argument of list_project_tasks says whether the caller already knows the project is
// linked. The steps go through a known link, a link found on the way, a tool that ignores --local
// and a tool without the tasks command.
TEST(TasksStandin, LinkedProjectsAndOldTools) {
  HostFileService host_files;
  TasksWorld w;
  ASSERT_TRUE(propose_task(host_files, std::nullopt, w.project, false, "first task", "", "ok"));
  w.scenario({{"tasks_vault", "team/app"}});
  size_t before = w.runs({"tasks", "list"}).size();
  // With the link already known, the plain list is skipped: exactly one more run, and it carries
  // --local.
  Json direct = list_project_tasks(host_files, std::nullopt, w.project, true);
  EXPECT_EQ(direct["in_linked"], true) << direct.dump();
  auto runs = w.runs({"tasks", "list"});
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs.back()["argv"], Json({"tasks", "list", "--json", "--local"}));

  // Here the caller claims no link, yet in_linked comes back true, so the link was learned from
  // the tool. The vault stays null although the scenario names one.
  Json found = list_project_tasks(host_files, std::nullopt, w.project, false);
  EXPECT_EQ(found["in_linked"], true);
  EXPECT_EQ(found["vault"], nullptr);

  w.scenario({{"tasks_vault", "team/app"}, {"tasks_ignore_local", true}});
  EXPECT_EQ(list_project_tasks(host_files, std::nullopt, w.project, true),
            (Json{{"ok", false},
                  {"code", "no_local"},
                  {"error", "Local tasks of a shared project need a newer Ondrel."},
                  {"tasks", Json::array()}}));

  w.scenario(
      {{"task_script",
        Json::array({{{"when", "tasks list"}, {"err", "error: unrecognized subcommand 'tasks'\n"}, {"exit", 2}}})}});
  Json old = list_project_tasks(host_files, std::nullopt, w.project, false);
  // Comparing the text and not the object also fixes the order of the keys and rules out extra
  // ones.
  EXPECT_EQ(old.dump(), R"({"ok":false,"code":"unsupported","error":"Local tasks need a newer Ondrel.","tasks":[]})");
  EXPECT_EQ(local_tasks_support(), 0);

  // A missing folder is answered without a code, unlike the old tool's answer above.
  EXPECT_EQ(list_project_tasks(host_files, std::nullopt, (w.root / "gone").string(), false),
            (Json{{"ok", false}, {"error", "folder not found"}, {"tasks", Json::array()}}));
}

// The plain list here records whether the tool knows local tasks: not
// known only after the old tool's own words, known after any answer it gave
// in the contract, and nothing when it gave none.
TEST(TasksStandin, ThePlainListRecordsLocalTasksSupport) {
  // This refusal uses the code "unsupported" but arrives as an answer in the contract. Only a tool
  // that knows local tasks can give that, so it must not be mistaken for the old tool's error
  // text.
  const Json refusal = {{"contract", "local-read/1"},
                        {"error", {{"code", "unsupported"}, {"message", "Not offered for this project."}}}};
  const Json not_linked = {{"contract", "local-read/1"},
                           {"error", {{"code", "no_vault"}, {"message", "The project is not linked."}}}};
  struct Case {
    const char* name;
    Json answer;
    int support;  // 0 not known, 1 known, 2 never recorded
  } cases[] = {
      {"marker", {{"err", "error: unrecognized subcommand 'tasks'\n"}, {"exit", 2}}, 0},
      {"listed", {{"json", {{"contract", "local-read/1"}, {"tasks", Json::array()}}}}, 1},
      {"not linked", {{"json", not_linked}, {"exit", 1}}, 1},
      {"refusal coded unsupported", {{"json", refusal}, {"exit", 1}}, 1},
      {"no answer object", {{"out", "Something went wrong.\n"}, {"exit", 1}}, 2},
  };
  for (const auto& c : cases) {
    HostFileService host_files;
    // A fresh world for each row clears the recorded support. Otherwise the last row, which
    // expects 2 for never recorded, would see the value left by the row before it.
    TasksWorld w;
    Json entry = c.answer;
    entry["when"] = "tasks list";
    w.scenario({{"task_script", Json::array({entry})}});
    (void)list_local_tasks_on_host(host_files, w.project);
    EXPECT_EQ(local_tasks_support(), c.support) << c.name;
  }
}

// A failed local-of-linked read says so in in_linked; when the plain list
// and the local one both fail, the plain list's own answer is shown.
TEST(TasksStandin, FailedListsOfLinkedProjects) {
  HostFileService host_files;
  TasksWorld w;
  const Json boom = {{"when", "tasks list"}, {"err", "boom\n"}, {"exit", 1}};
  // A scripted entry answers one run, so three are needed: the first call reads only the local
  // list, and the second reads the plain list and then the local one.
  w.scenario({{"task_script", Json::array({boom, boom, boom})}});
  EXPECT_EQ(list_project_tasks(host_files, std::nullopt, w.project, true),
            (Json{{"ok", false}, {"error", "boom"}, {"tasks", Json::array()}, {"in_linked", false}}));
  // The answer carries neither "boom" nor in_linked, which is how it can be told apart from the
  // local read's failure above.
  EXPECT_EQ(list_project_tasks(host_files, std::nullopt, w.project, false),
            (Json{{"ok", false}, {"error", "Ondrel gave no answer."}, {"tasks", Json::array()}}));
}

TEST(TasksStandin, RateLimitedActionIsQueuedRetriedAndReported) {
  HostFileService host_files;
  TasksWorld w;
  ASSERT_TRUE(propose_task(host_files, std::nullopt, w.project, false, "first task", "", "ok"));
  const Json limited = {{"contract", "local-read/1"},
                        {"error", {{"code", "rate_limited"}, {"message", "Too many changes; retry in 1 s"}}}};
  w.scenario({{"task_script", Json::array({{{"when", "tasks decide"}, {"json", limited}, {"exit", 1}}})}});
  // Static, so the application outlives the test body, which does not take the context back when
  // it ends.
  static testing::FakeApp app;
  set_tasks_context(app);
  ::testing::internal::CaptureStderr();
  Json queued = task_action_queue(host_files, w.project, std::nullopt, 1, {"decide", true, ""});
  EXPECT_EQ(queued["code"], "rate_limited") << queued.dump();
  EXPECT_EQ(queued["queued"], true);
  // The delay is taken from the message text "retry in 1 s"; the scripted answer has no other
  // field that holds it.
  EXPECT_EQ(queued["retry_in"], 1);
  // The same action again runs nothing; an empty host names the same task as none.
  Json again = task_action_queue(host_files, w.project, std::string(""), 1, {"decide", true, ""});
  EXPECT_EQ(again["error"], "This action is already queued while your team's Ondrel rate-limits this computer.");
  EXPECT_EQ(w.runs({"tasks", "decide"}).size(), 1u);

  ASSERT_TRUE(eventually([&] { return !testing::events_named(app, "cloud-task-retry").empty(); }));
  // Read only after the event has arrived, because the retry comes about a second after the first
  // call and its log line is not there before that.
  std::string err = ::testing::internal::GetCapturedStderr();
  Json payload = testing::events_named(app, "cloud-task-retry").front();
  EXPECT_EQ(payload["ok"], true) << payload.dump();
  EXPECT_EQ(payload["state"], "open");
  EXPECT_EQ(payload["host"], nullptr);
  EXPECT_EQ(payload["verb"], "decide");
  EXPECT_NE(err.find("ondrelapp: shared task #1 decide: queued action ended: {\"host\":null"), std::string::npos)
      << err;
  // Two runs in all: the limited one and its retry. The repeated request in between added none.
  EXPECT_EQ(w.runs({"tasks", "decide"}).size(), 2u);
  EXPECT_EQ(queued_action_count(), 0u);
}

TEST(TasksQueue, ReplacingGivingUpAndEarlierReports) {
  HostFileService host_files;
  using namespace std::chrono_literals;
  std::atomic<int> runs{0};
  // Takes the place of the tool. Only an explicit decline is rate-limited: an action with no
  // accept value, such as a stop, does not equal false and succeeds. The counter is atomic because
  // retries call this from other threads.
  auto limited = [&](const std::string&, const std::optional<std::string>&, uint64_t, const TaskAction& a) {
    ++runs;
    if (a.accept == std::optional<bool>(false))
      return Json{{"ok", false}, {"code", "rate_limited"}, {"error", "retry in 1 s"}};
    return Json{{"ok", true}, {"state", "open"}};
  };
  reset_task_queue_for_tests();
  testing::FakeClock clock;
  // The queue takes its time and its sleeps from the fake clock, so no retry falls due until the
  // test moves that clock.
  set_queue_test_hooks({limited, 3s, 1s, std::nullopt, clock.now(), clock.sleep()});

  // A queued decline replaced by an accept: the accept runs at once and
  // carries the cancelled action; without an application to tell, the
  // decline's end comes back with it as the earlier report.
  Json first = task_action_queue(host_files, "/p", std::string(""), 9, {"decide", false, ""});
  EXPECT_EQ(first["queued"], true);
  Json second = task_action_queue(host_files, "/p", std::nullopt, 9, {"decide", true, ""});
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["cancelled"], (Json{{"verb", "decide"}, {"accept", false}}));
  ASSERT_TRUE(second.contains("earlier")) << second.dump();
  EXPECT_EQ(second["earlier"]["code"], "cancelled");
  EXPECT_EQ(second["earlier"]["accept"], false);
  // One run for the decline and one for the accept. The clock has not moved, so the decline was
  // never retried.
  EXPECT_EQ(runs.load(), 2);

  // Rate-limited on every retry: given up once the budget would pass.
  Json kept = task_action_queue(host_files, "/p", std::nullopt, 10, {"decide", false, ""});
  EXPECT_EQ(kept["queued"], true);
  // The give-up leaves the queue, then keeps its end: wait for both while
  // the clock moves on a second at a time.
  ASSERT_TRUE(eventually([&] {
    // The waiting retry sleeps on this clock, so each poll has to move it or the wait would never
    // end.
    clock.advance(1s);
    // One kept end and not two, because the end of task 9 was already handed over with its accept.
    return queued_action_count() == 0 && kept_action_ends() == 1;
  }));
  // A different verb on the same task still collects the kept end, so a report waits for the next
  // action of any kind on that task.
  Json later = task_action_queue(host_files, "/p", std::nullopt, 10, {"stop", std::nullopt, "x"});
  ASSERT_TRUE(later.contains("earlier")) << later.dump();
  EXPECT_EQ(later["earlier"]["given_up"], true);
  EXPECT_EQ(later["earlier"]["code"], "rate_limited");
  // The runner holds the counter by reference and the queue uses the clock, so the queue is
  // emptied while both still exist.
  reset_task_queue_for_tests();
}

// The queue knows a task by host and folder exactly as the call gave them:
// no host and an empty one are alike, any other text is another task.
TEST(TasksQueue, TheKeyTakesHostAndFolderAsGiven) {
  HostFileService host_files;
  using namespace std::chrono_literals;
  std::atomic<int> runs{0};
  reset_task_queue_for_tests();
  testing::FakeClock clock;
  // Limits everything, so an action the queue does not recognise always shows up as one more run.
  auto limited = [&](const std::string&, const std::optional<std::string>&, uint64_t, const TaskAction&) {
    ++runs;
    return Json{{"ok", false}, {"code", "rate_limited"}, {"error", "retry in 5 s"}};
  };
  set_queue_test_hooks({limited, std::nullopt, std::nullopt, 1ms, clock.now(), clock.sleep()});
  const TaskAction stop{"stop", std::nullopt, "x"};
  ASSERT_EQ(task_action_queue(host_files, "/p", std::nullopt, 7, stop)["queued"], true);
  // "local" is not read as no host, a space is not trimmed away and "/p/" is not shortened to
  // "/p". Each such row is queued under a key of its own and does not disturb the others.
  struct Case {
    std::optional<std::string> host;
    const char* folder;
    bool already;  // answered as the queued action, nothing run
  } cases[] = {
      {std::nullopt, "/p", true},   {"", "/p", true}, {"local", "/p", false}, {" ", "/p", false},
      {std::nullopt, "/p/", false},
  };
  for (const auto& c : cases) {
    // Counted per row, since the total grows: it is 1 after the first stop, then 1, 1, 2, 3 and 4
    // after the five rows.
    const int before = runs.load();
    Json a = task_action_queue(host_files, c.folder, c.host, 7, stop);
    EXPECT_EQ(runs.load() - before, c.already ? 0 : 1) << c.host.value_or("null") << " " << c.folder;
    EXPECT_EQ(a["error"] == "This action is already queued while your team's Ondrel rate-limits this computer.",
              c.already)
        << a.dump();
  }
  // Emptied before the clock moves. An entry still queued would fall due within the hour and run
  // again.
  reset_task_queue_for_tests();
  clock.advance(1h);  // the retry threads find their entries gone and end
}

TEST(TasksStandin, PriorityCapsAndPickup) {
  HostFileService host_files;
  TasksWorld w;
  ASSERT_TRUE(propose_task(host_files, std::nullopt, w.project, false, "first task", "", "ok"));
  w.scenario({{"commands", {{"tasks", Json::array({{{"verb", "priority"}, {"via", {"cli"}}}})}}}});
  // The priority is trimmed and put in lower case, so " High " becomes "high". The labels are put
  // in lower case too, then lose repeats and empty ones: "UI", "ui", "" and "db-2" become
  // "ui,db-2".
  Json set = task_priority_set(host_files, w.project, std::nullopt, true, 1, " High ",
                               std::vector<std::string>{"UI", "ui", "", "db-2"});
  EXPECT_EQ(set["ok"], true) << set.dump();
  EXPECT_EQ(set["confirmed"], true);
  EXPECT_EQ(set["priority"], "high");
  EXPECT_EQ(w.runs({"tasks", "priority"}).back()["argv"],
            Json({"tasks", "priority", "1", "--priority", "high", "--labels", "ui,db-2", "--json"}));
  // An empty label list is a request to remove the labels, so --clear-labels stands where --labels
  // stood.
  Json cleared = task_priority_set(host_files, w.project, std::nullopt, true, 1, "normal", std::vector<std::string>{});
  EXPECT_EQ(cleared["confirmed"], true);
  EXPECT_EQ(w.runs({"tasks", "priority"}).back()["argv"][5], "--clear-labels");

  // Capabilities: support is checked once, and again after the program changes.
  reset_task_support_for_tests();
  size_t lists = w.runs({"tasks", "list"}).size();
  Json caps = task_caps(host_files, false);
  EXPECT_EQ(caps["local"].size(), 10u);
  EXPECT_EQ(caps["priority"], (Json{{"cloud", nullptr}, {"local", "cli"}}));
  EXPECT_EQ(caps["priority_why"], "version");
  task_caps(host_files, false);
  // Two calls, one list run: the second call used the support recorded by the first.
  EXPECT_EQ(w.runs({"tasks", "list"}).size(), lists + 1);
  w.uninstall();
  fs::copy_file(StandinWorld::standin_binary(), w.bin / "ondrel");
  // The extra line makes the reinstalled program's content differ from the bare copy. The next
  // call has to notice the change and ask again, which takes the count from lists + 1 to lists +
  // 2.
  testing::write_text(w.bin / "ondrel", testing::read_text(w.bin / "ondrel") + "\n#STANDIN {}\n");
  fs::permissions(w.bin / "ondrel", fs::perms::owner_all);
  task_caps(host_files, false);
  EXPECT_EQ(w.runs({"tasks", "list"}).size(), lists + 2);

  // Task pickup: paused, resumed, then the plan.
  Json paused = write_record(worker_status(w.project));
  EXPECT_EQ(paused["state"], "paused") << paused.dump();
  // The key is absent while paused, not false; it appears once the worker is on.
  EXPECT_FALSE(paused.contains("can_turn_on"));
  Json resumed = write_record(resume_worker_mode());
  EXPECT_EQ(resumed["on"], true) << resumed.dump();
  EXPECT_EQ(resumed["can_turn_on"], true);
  EXPECT_EQ(resumed["tasks_used"], 1);
  Json plan = plan_worker_turn_on(w.project);
  EXPECT_EQ(plan["ids"], Json({"v-1"}));
  EXPECT_EQ(plan["vaults"][0]["name"], "team/app");
  w.scenario({{"worker_resume_refusal", "error: not signed in"}});
  // The tool's refusal is passed on word for word, with its "error: " prefix.
  EXPECT_EQ(write_record(resume_worker_mode())["error"], "error: not signed in");
}

// A folder holding a NUL names no folder, even when the part before it is
// the project: a change answers it as not found and runs nothing, and the
// pickup status is read at home.
TEST(TasksStandin, AFolderHoldingANulIsNoFolder) {
  HostFileService host_files;
  TasksWorld w;
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and be
  // empty, and cut would then be the real project folder.
  const std::string cut = w.project + std::string("\0/x", 3);
  const Json not_found = {{"ok", false}, {"code", "failed"}, {"error", "folder not found"}};
  EXPECT_EQ(task_action_queue(host_files, cut, std::nullopt, 1, {"decide", true, ""}), not_found);
  EXPECT_EQ(task_priority_set(host_files, cut, std::nullopt, true, 1, "high", std::nullopt), not_found);
  auto proposed = propose_task(host_files, std::nullopt, cut, true, "Fix the login", "", "It works");
  ASSERT_FALSE(proposed.has_value());
  EXPECT_EQ(proposed.error(), "folder not found");
  // A read reports the same missing folder without the code that the changes carry.
  EXPECT_EQ(cloud_task_show_body(host_files, std::nullopt, cut, 1),
            (Json{{"ok", false}, {"error", "folder not found"}}));
  // Both command families are checked, since shared tasks go through "cloud tasks" and local ones
  // through "tasks".
  EXPECT_TRUE(w.runs({"tasks"}).empty());
  EXPECT_TRUE(w.runs({"cloud", "tasks"}).empty());
  (void)worker_status(cut);
  auto status = w.runs({"cloud", "worker", "status"});
  ASSERT_FALSE(status.empty());
  // Both sides are made canonical, because a temporary folder may be reached through a symbolic
  // link and the two spellings could differ.
  EXPECT_EQ(fs::canonical(status.front()["cwd"].get<std::string>()), fs::canonical(w.home));
}

TEST(TasksStandin, BringingLocalTasksIntoTheVault) {
  HostFileService host_files;
  TasksWorld w;
  ASSERT_TRUE(propose_task(host_files, std::nullopt, w.project, false, "first task", "", "ok"));
  ASSERT_TRUE(propose_task(host_files, std::nullopt, w.project, false, "second task", "", "ok"));
  // Only task 1 is opened. Task 2 stays proposed, which is why it is later skipped as "not open".
  ASSERT_EQ(task_action_queue(host_files, w.project, std::nullopt, 1, {"decide", true, ""})["ok"], true);
  EXPECT_EQ(write_record(bring_local_tasks_to_vault(host_files, std::nullopt, w.project, "novault"))["error"],
            "The project is not linked to a vault.");
  // The unlinked project is refused before any link command is run, so nothing is changed.
  EXPECT_TRUE(w.runs({"cloud", "link"}).empty());
  Json brought = write_record(bring_local_tasks_to_vault(host_files, std::nullopt, w.project, "team/app"));
  EXPECT_EQ(brought["ok"], true) << brought.dump();
  EXPECT_EQ(brought["brought"], Json({1}));
  EXPECT_EQ(brought["skipped"], Json::parse(R"([{"number":2,"why":"not open"}])"));
  EXPECT_EQ(w.runs({"cloud", "link"}).back()["argv"],
            Json({"cloud", "link", "--vault", "team/app", "--bring-local", "--leave-unsettled-local", "--json",
                  "--project-root", w.project}));
  // A tool that cannot be run: the runner's sentence alone.
  w.uninstall();
  // The exact text shows that a failed start gives no brought or skipped lists, not even empty
  // ones.
  EXPECT_EQ(write_record(bring_local_tasks_to_vault(host_files, std::nullopt, w.project, "team/app")).dump(),
            R"({"ok":false,"error":"ondrel was not found on this computer"})");
}

}  // namespace
}  // namespace ondrel
