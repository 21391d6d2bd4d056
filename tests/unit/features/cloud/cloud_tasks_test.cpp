// The shared-task list and single-task reads: the readers of the tool's
// answers (contract, human list, human task), and the commands against the
// stand-in through its daemon routes and through the command line of a tool
// too old for the contract.
#include "features/cloud/cloud_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/registration.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/host_files_state.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

TEST(CloudTaskText, TaskLines) {
  struct Case {
    const char* line;
    Json want;  // null: no record
  };
  const Case cases[] = {
      {"#7 open (cloud): Ship it",
       {{"number", 7},
        {"state", "open"},
        {"running", false},
        {"origin", "cloud"},
        {"role", nullptr},
        {"mine", false},
        {"title", "Ship it"}}},
      {"  #7 open (cloud) mine:",
       {{"number", 7},
        {"state", "open"},
        {"running", false},
        {"origin", "cloud"},
        {"role", nullptr},
        {"mine", true},
        {"title", ""}}},
      {"#+7 done running (local) role=lead role=qa: x",
       {{"number", 7},
        {"state", "done"},
        {"running", true},
        {"origin", "local"},
        {"role", "qa"},
        {"mine", false},
        {"title", "x"}}},
      {"#12 in review (person) role=: Fix: the login ",
       {{"number", 12},
        {"state", "in review"},
        {"running", false},
        {"origin", "person"},
        {"role", ""},
        {"mine", false},
        {"title", "Fix: the login"}}},
      {"#5 open (cloud)\xC2\xA0mine\u3000role=qa: t",
       {{"number", 5},
        {"state", "open"},
        {"running", false},
        {"origin", "cloud"},
        {"role", "qa"},
        {"mine", true},
        {"title", "t"}}},
      {"#x open (cloud)", nullptr},
      {"#7 open", nullptr},
      {"7 open (cloud)", nullptr},
      {"#-7 open (cloud)", nullptr},
      {"#+ open (cloud)", nullptr},
      {"#7 open (cloud", nullptr},
      {"#99999999999999999999 open (cloud)", nullptr},
  };
  for (const auto& c : cases) {
    auto got = read_task_line(c.line);
    if (c.want.is_null()) EXPECT_FALSE(got) << c.line;
    else EXPECT_EQ(got.value_or(Json()), c.want) << c.line;
  }
}

TEST(CloudTaskText, HumanLists) {
  // Tasks and "more" from a good list; a failing exit with one task still lists.
  Json listed = human_tasks_answer(false, "Tasks:\n#3 open (cloud): A\r\nnoise\n\xE2\x80\xA6 +12 more\n#4 x (y): B\n",
                                   "");
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["tasks"].size(), 2u);
  EXPECT_EQ(listed["more"], 12);
  EXPECT_EQ(listed["contract"], nullptr);
  struct Case {
    bool success;
    const char* human;
    const char* errors;
    Json want;
  };
  const Case cases[] = {
      {false, "", "Project is not linked to a vault", {{"ok", true}, {"linked", false}, {"tasks", Json::array()}}},
      {false,
       "",
       "",
       {{"ok", false}, {"linked", nullptr}, {"error", "ondrel cloud tasks failed"}, {"tasks", Json::array()}}},
      {false,
       "\n  You are NOT LOGGED IN.  \n",
       "",
       {{"ok", false},
        {"linked", nullptr},
        {"error", "You are NOT LOGGED IN."},
        {"tasks", Json::array()},
        {"code", "not_connected"}}},
      {true,
       "No tasks.\n",
       "",
       {{"ok", true}, {"linked", true}, {"tasks", Json::array()}, {"more", nullptr}, {"contract", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(human_tasks_answer(c.success, c.human, c.errors), c.want) << c.human << c.errors;
  // The count of a "more" line ends at any white space.
  const std::pair<const char*, Json> more_lines[] = {
      {"\xE2\x80\xA6 12 more", 12},
      {"  \xE2\x80\xA6 12\tmore", 12},
      {"\xE2\x80\xA6 12\xC2\xA0more in the vault", 12},
      {"\xE2\x80\xA6 12\vmore", 12},
      {"\xE2\x80\xA6 12\xE2\x80\x89more", 12},
      {"\xE2\x80\xA6 12", 12},
      {"\xE2\x80\xA6 -12 more", nullptr},
      {"\xE2\x80\xA6 12x more", nullptr},
      {"\xE2\x80\xA6"
       "12 more",
       nullptr},
  };
  for (const auto& [line, want] : more_lines) EXPECT_EQ(human_tasks_answer(true, line, "")["more"], want) << line;
}

TEST(CloudTaskText, ContractAnswers) {
  struct Case {
    const char* text;
    Json want;  // null: not a contract answer
  };
  const Case cases[] = {
      {R"({"contract":"local-read/1","kind":"error","error":{"code":"no_project","message":"x"}})",
       {{"ok", true}, {"linked", false}, {"tasks", Json::array()}, {"contract", "local-read/1"}}},
      {R"({"contract":"local-read/1","error":{"code":"e","message":"Project is not linked yet"}})",
       {{"ok", true}, {"linked", false}, {"tasks", Json::array()}, {"contract", "local-read/1"}}},
      {R"({"contract":"local-read/1","error":{"code":"forbidden","message":"no"}})",
       {{"ok", false},
        {"linked", nullptr},
        {"error", "no"},
        {"code", "forbidden"},
        {"tasks", Json::array()},
        {"contract", "local-read/1"}}},
      {R"(warning: old config
{"contract":"local-read/1","vault":"team/app","tasks":[{"number":2},{"title":"no number"}],"more":-1,"stale":"x",
 "local_not_shared":[{"local_number":4,"state":"open"},{"local_number":-1},{"local_number":5.0},{"local_number":2.5}]})",
       nullptr},  // members checked below
      {R"({"vault":"team/app","tasks":[]})", nullptr},
      {"no json", nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = read_cloud_tasks_answer(cases[i].text);
    if (i == 3) {
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)["vault"], "team/app");
      EXPECT_EQ((*got)["tasks"].size(), 1u);
      EXPECT_EQ((*got)["more"], nullptr);
      EXPECT_EQ((*got)["stale"], nullptr);
      EXPECT_EQ((*got)["local_not_shared"],
                Json::parse(R"([{"local_number":4,"state":"open"},{"local_number":5,"state":null}])"));
    } else if (cases[i].want.is_null()) {
      EXPECT_FALSE(got) << cases[i].text;
    } else {
      EXPECT_EQ(got.value_or(Json()), cases[i].want) << cases[i].text;
    }
  }
  // Counts are read by their value, as task numbers are.
  EXPECT_EQ(read_cloud_tasks_answer(R"({"contract":"local-read/1","tasks":[],"more":12.0})").value_or(Json())["more"],
            12);
  // One task: no "task" gives null; a "stale" object is copied, a text is not.
  EXPECT_EQ(cloud_task_answer(Json{{"contract", "local-read/1"}}),
            (Json{{"ok", true}, {"contract", "local-read/1"}, {"task", nullptr}}));
  EXPECT_FALSE(cloud_task_answer(Json{{"task", {{"number", 1}}}, {"stale", "old"}}).contains("stale"));
  EXPECT_EQ(cloud_task_answer(Json{{"task", {{"number", 1}}}, {"stale", {{"age_s", 3}}}})["stale"],
            (Json{{"age_s", 3}}));
}

TEST(CloudTaskText, HumanTaskAndFirstLine) {
  Json t = parse_cloud_task_text(
      5, "Cloud task #5 open running running (cloud)\nGoal: first\n  Goal: second\nDone when: tests pass\n");
  EXPECT_EQ(t, (Json{{"number", 5},
                     {"title", ""},
                     {"goal", "first"},
                     {"acceptance", "tests pass"},
                     {"created_by", nullptr},
                     {"state", "open"}}));
  EXPECT_EQ(parse_cloud_task_text(5, "Cloud task #5\nTitle: Ship\nCreated by: ada")["state"], "");
  EXPECT_EQ(parse_cloud_task_text(5, "Cloud task #51 open\nCloud task #5 claimed (agent)")["state"], "claimed");
  EXPECT_EQ(parse_cloud_task_text(6, "Cloud task #5 open")["state"], nullptr);
  EXPECT_EQ(first_line_without_marker("\n \n@@ONDREL-CLOUD-HUMAN@@\n", "@@ONDREL-CLOUD-HUMAN@@\n  no such task \n"),
            "no such task");
  EXPECT_FALSE(first_line_without_marker("\n", "@@ONDREL-CLOUD-HUMAN@@\n"));
}

struct CloudTasksWorld : StandinWorld {
  CloudTasksWorld() {
    project = (root / "app").string();
    fs::create_directories(project);
    reset_cloud_reads();
    testing::write_text(data / "standin-tasks.json",
                        json::dump(Json{{project, Json::array({Json{{"number", 4},
                                                                    {"state", "open"},
                                                                    {"title", "Fix login"},
                                                                    {"goal", "Sign-in works"},
                                                                    {"acceptance", "A test covers it"},
                                                                    {"origin", "person"}}})}}));
    EXPECT_TRUE(register_feature(d, "tasks"));
    testing::hand_host_files(d, host_files);
  }
  ~CloudTasksWorld() { reset_cloud_reads(); }
  Json call(const std::string& name, Json body) { return testing::call_command(d, name, std::move(body)).value(); }
  Json list(bool force) { return call("cloud_tasks", {{"cwd", project}, {"force", force}}); }
  Json show(uint64_t n) { return call("cloud_task_show", {{"cwd", project}, {"number", n}}); }
  size_t cli_reads(const std::string& verb) { return runs({"cloud", "tasks", verb}).size(); }
  size_t route_reads(const std::string& kind) {
    size_t n = 0;
    for (const auto& e : log())
      if (e.value("route", "") == kind) ++n;
    return n;
  }
  HostFileService host_files;
  Dispatcher d;
  std::string project;
};

const Json kShared = {{"shared", true}, {"vault", "team/app"}};

TEST(CloudTasksCommands, DaemonRoutesFirstWithOneReadPerWindow) {
  CloudTasksWorld w;
  w.scenario({{"cloud_projects", {{w.project, kShared}}}});
  Json list = w.list(false);
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["vault"], "team/app");
  EXPECT_EQ(list["contract"], "local-read/1");
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0]["title"], "Fix login");
  EXPECT_EQ(w.list(true), list);  // forced, within 15 s
  EXPECT_EQ(w.route_reads("tasks.list"), 1u);
  EXPECT_EQ(w.cli_reads("list"), 0u);

  Json one = w.show(4);
  ASSERT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(one["contract"], "local-read/1");
  EXPECT_EQ(one["task"]["acceptance"], "A test covers it");
  EXPECT_FALSE(one.contains("stale"));
  EXPECT_EQ(w.show(4), one);
  EXPECT_EQ(w.route_reads("tasks.task"), 1u);
  // An unknown task is the companion's refusal, read without the command line.
  EXPECT_EQ(w.show(9), (Json{{"ok", false}, {"error", "No such task."}, {"code", "not_found"}}));
  EXPECT_EQ(w.cli_reads("show"), 0u);

  // A proposal marks the place: the next list reads again and holds it.
  ASSERT_TRUE(testing::call_command(w.d, "cloud_task_propose",
                                    {{"cwd", w.project},
                                     {"title", "Add it's logout"},
                                     {"goal", nullptr},
                                     {"acceptance", "$(touch pwned) `id` !!"}})
                  .ok);
  Json after = w.list(false);
  ASSERT_EQ(after["tasks"].size(), 2u);
  EXPECT_EQ(after["tasks"][1]["title"], "Add it's logout");
  EXPECT_EQ(after["tasks"][1]["acceptance"], "$(touch pwned) `id` !!");
  EXPECT_FALSE(fs::exists(fs::path(w.project) / "pwned"));
  EXPECT_EQ(w.route_reads("tasks.list"), 2u);

  EXPECT_EQ(w.call("cloud_tasks", {{"cwd", (w.root / "gone").string()}}),
            (Json{{"ok", false}, {"error", "folder not found"}, {"tasks", Json::array()}}));
  EXPECT_EQ(w.call("cloud_task_show", {{"cwd", (w.root / "gone").string()}, {"number", 1}}),
            (Json{{"ok", false}, {"error", "folder not found"}}));
  EXPECT_EQ(w.call("cloud_tasks", {{"cwd", w.project}, {"host", "-x"}})["ok"], false);
}

// A bring that cannot run answers why in its own form; only a missing or
// mistyped argument rejects the call.
TEST(CloudTasksCommands, ABringThatCannotRunAnswersWhy) {
  CloudTasksWorld w;
  const std::string nul = w.project + std::string("\0/x", 3);
  for (auto [cwd, host, vault, want] :
       {std::tuple{w.project, Json("-oProxyCommand=x"), "team/app", R"({"ok":false,"error":"invalid host"})"},
        {nul, Json(nullptr), "team/app", R"({"ok":false,"error":"folder not found"})"},
        {w.project, Json(nullptr), "novault", R"({"ok":false,"error":"The project is not linked to a vault."})"},
        {w.project, Json(nullptr), "-a/b", R"({"ok":false,"error":"The project is not linked to a vault."})"}})
    EXPECT_EQ(w.call("task_bring", {{"cwd", cwd}, {"host", host}, {"vault", vault}}).dump(), want) << vault;
  EXPECT_TRUE(w.runs({"cloud", "link"}).empty());
}

// A list that cannot be read answers why in the tasks answer's form; the
// host is checked first, and a folder holding a NUL is not found.
TEST(CloudTasksCommands, AListThatCannotRunAnswersWhy) {
  CloudTasksWorld w;
  const std::string nul = w.project + std::string("\0/x", 3);
  for (auto [cwd, host, want] :
       {std::tuple{nul, Json(nullptr), R"({"ok":false,"error":"folder not found","tasks":[]})"},
        {nul, Json("-oProxyCommand=x"), R"({"ok":false,"error":"invalid host","tasks":[]})"},
        {(w.root / "gone").string(), Json(nullptr), R"({"ok":false,"error":"folder not found","tasks":[]})"}})
    EXPECT_EQ(w.call("cloud_tasks", {{"cwd", cwd}, {"host", host}}).dump(), want) << host.dump();
  EXPECT_EQ(w.cli_reads("list"), 0u);
}

// An older tool's human list or task past the output cap is no answer at
// all, even with task lines before the cut.
TEST(CloudTasksCommands, AHumanListCutAtTheCapFails) {
  CloudTasksWorld w;
  w.uninstall();
  w.write("bin/ondrel",
          "#!/bin/sh\n"
          "case \"$*\" in *--json*) echo 'no contract here';;\n"
          "*show*) echo 'Cloud task #5 open'; head -c 17000000 /dev/zero | tr '\\0' x; echo;;\n"
          "*) echo '#1 open (cloud): A'; head -c 17000000 /dev/zero | tr '\\0' x; echo;; esac\n");
  fs::permissions(w.bin / "ondrel", fs::perms::owner_all);
  EXPECT_EQ(w.list(true).dump(), R"({"ok":false,"error":"ondrel wrote more than 16 MiB of tasks","tasks":[]})");
  EXPECT_EQ(w.show(5).dump(), R"({"ok":false,"error":"ondrel wrote more than 16 MiB"})");
}

TEST(CloudTasksCommands, AnOlderToolIsReadFromItsHumanOutput) {
  CloudTasksWorld w;
  // No daemon routes and JSON without the contract: the shell line prints
  // the marker and the human output.
  w.scenario({{"routes", Json::array()}, {"tasks_no_contract", true}, {"tasks_more", 3}});
  Json list = w.list(false);
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["contract"], nullptr);
  EXPECT_EQ(list["more"], 3);
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0], (Json{{"number", 4},
                                    {"state", "open"},
                                    {"running", false},
                                    {"origin", "person"},
                                    {"role", nullptr},
                                    {"mine", false},
                                    {"title", "Fix login"}}));
  EXPECT_EQ(w.cli_reads("list"), 2u);  // the JSON try and the human list, one shell line

  Json one = w.show(4);
  EXPECT_EQ(one, (Json{{"ok", true},
                       {"contract", nullptr},
                       {"task",
                        {{"number", 4},
                         {"title", "Fix login"},
                         {"goal", "Sign-in works"},
                         {"acceptance", "A test covers it"},
                         {"created_by", nullptr},
                         {"state", "open"}}}}));
  EXPECT_EQ(w.show(9), (Json{{"ok", false}, {"error", "error: no cloud task #9"}}));
}

TEST(CloudTasksCommands, ARateLimitedReadAnswersTheLastListStale) {
  HostFileService host_files;
  CloudTasksWorld w;
  w.scenario({{"routes", Json::array()}, {"cloud_projects", {{w.project, kShared}}}});
  testing::FakeClock clock;
  ASSERT_EQ(cloud_tasks_body(host_files, std::nullopt, w.project, false, clock.now())["ok"], true);
  Json limited{{"contract", "local-read/1"},
               {"kind", "error"},
               {"error", {{"code", "rate_limited"}, {"message", "Too many requests; retry in 30s"}}}};
  w.scenario({{"routes", Json::array()},
              {"cloud_projects", {{w.project, kShared}}},
              {"task_script", Json::array({{{"when", "cloud tasks list"}, {"json", limited}, {"exit", 1}}})}});
  clock.advance(std::chrono::seconds(20));
  Json stale = cloud_tasks_body(host_files, std::nullopt, w.project, true, clock.now());
  ASSERT_EQ(stale["ok"], true) << stale.dump();
  EXPECT_EQ(stale["tasks"].size(), 1u);
  EXPECT_EQ(stale["stale"]["code"], "rate_limited");
  EXPECT_EQ(stale["stale"]["error"], "Too many requests; retry in 30s");
  EXPECT_EQ(stale["stale"]["age_s"], 20);
}

}  // namespace
}  // namespace ondrel
