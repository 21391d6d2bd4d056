// The readers of the companion tool's task answers, as tables of outputs.
#include <gtest/gtest.h>

#include "features/cloud/task_view.hpp"
#include "features/hostfs/service.hpp"
#include "features/tasks/action_queue.hpp"
#include "features/tasks/bring.hpp"
#include "features/tasks/priority.hpp"
#include "features/tasks/propose.hpp"
#include "features/tasks/task_ack.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/task_text.hpp"
#include "features/tasks/worker.hpp"

namespace ondrel {
namespace {

// The outer brace is left open on purpose: a case closes it with "}" or first adds a "task" member
// and then closes it.
const std::string kAck = R"({"contract":"local-read/1","kind":"tasks.ack","change":{"state":"open"})";

// Plain words stay bare and the others go in single quotes, where a shell expands nothing, so
// $(...) and backticks stay literal. A quote inside a word closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
TEST(TaskText, QuotingAndClipping) {
  EXPECT_EQ(quote_cli_words({"normal", "12", "--json", "a b", "it's", ""}),
            (std::vector<std::string>{"normal", "12", "--json", "'a b'", "'it'\\''s'", "''"}));
  EXPECT_EQ(ondrel_command_line({"tasks", "decide", "12", "--decline", "--reason", "$(rm -rf ~) `x` !!"}),
            "ondrel tasks decide 12 --decline --reason '$(rm -rf ~) `x` !!'");
  // The line break is dropped and not turned into a space; the space in the result is the one that
  // stood before "second".
  EXPECT_EQ(clip_one_line("  first\n second  ", 100), "first second");
  // The limit applies after trimming, so the leading spaces do not use up any of the four
  // characters.
  EXPECT_EQ(clip_one_line("  first\n second  ", 4), "firs");
  EXPECT_EQ(clip_one_line("\xC3\xA9t\xC3\xA9s", 2), "\xC3\xA9t");  // accents are one character each
  // A value that is not a string and a blank string both give no value, so callers need not tell
  // them apart.
  EXPECT_FALSE(clip_one_line_fixed(Json(3)).has_value());
  EXPECT_FALSE(clip_one_line_fixed(Json(" \t ")).has_value());
}

// A zero exit is not enough for success: the output must be a tasks.ack under the known contract,
// or the action is "unconfirmed". A message about an unknown subcommand on the error stream wins
// even over a good acknowledgement. For a failed exit, the tool's own error code or known phrases
// in its text choose the code.
TEST(TaskAck, Table) {
  struct Case {
    bool exited_ok;
    std::string out, err;
    Json expect;  // members that must match
  };
  // The first two cases show where the state comes from: the task's own state wins ("claimed"),
  // and without a task the change's state is used ("open").
  const std::vector<Case> cases = {
      {true, kAck + "}", "", {{"ok", true}, {"state", "open"}, {"task", nullptr}}},
      {true, kAck + R"(,"task":{"number":3,"state":"claimed"}})", "", {{"ok", true}, {"state", "claimed"}}},
      {true,
       kAck + "}",
       "error: unrecognized subcommand 'decide'",
       {{"ok", false}, {"code", "unsupported"}, {"error", "Needs a newer Ondrel."}}},
      {true,
       R"({"contract":"local-read/1","kind":"tasks.list"})",
       "",
       {{"code", "unconfirmed"},
        {"error", "Ondrel answered `tasks.list`, not a tasks.ack: the action is not confirmed."}}},
      {true,
       R"({"contract":"local-read/1"})",
       "",
       {{"code", "unconfirmed"}, {"error", "Ondrel answered `none`, not a tasks.ack: the action is not confirmed."}}},
      {true,
       R"({"contract":"other","kind":"tasks.ack"})",
       "",
       {{"code", "unconfirmed"},
        {"error", "Ondrel gave no tasks.ack: {\"contract\":\"other\",\"kind\":\"tasks.ack\"}"}}},
      {true,
       "WORKER MODE IS PAUSED\n",
       "",
       {{"code", "unconfirmed"}, {"error", "Ondrel gave no tasks.ack: WORKER MODE IS PAUSED"}}},
      {false, "\n  WORKER MODE IS PAUSED  \n", "", {{"code", "worker_paused"}, {"said", "WORKER MODE IS PAUSED"}}},
      {false, "", "", {{"code", "failed"}, {"error", "Ondrel refused the action."}}},
      // The phrases are found in the Unicode lower case: the Kelvin sign is a "k".
      {false, "WOR\u212AER MODE IS PAUSED\n", "", {{"code", "worker_paused"}, {"said", "WOR\u212AER MODE IS PAUSED"}}},
      {false,
       R"({"contract":"local-read/1","error":{"code":"x","message":"Tas\u212A budget is used up"}})",
       "",
       {{"code", "worker_budget"}, {"said", "Tas\u212A budget is used up"}}},
      {false,
       "worker budget is used up; task budget is used up",
       "",
       {{"code", "worker_budget"},
        {"fix", "Raise the daily budget on the Task pickup page of your team's Ondrel, or wait until it resets."}}},
      {false,
       R"({"contract":"local-read/1","error":{"code":"rate_limited","message":"slow down, retry in 45 s"}})",
       "",
       {{"code", "rate_limited"}, {"error", "slow down, retry in 45 s"}}},
      // A status alone gives no code of its own: the error is "internal".
      {false,
       R"({"contract":"local-read/1","error":{"status":429,"message":"slow down"}})",
       "",
       {{"code", "internal"}, {"error", "slow down"}}},
      {false,
       R"({"contract":"local-read/1","error":{"status":"429","message":"slow down"}})",
       "",
       {{"code", "internal"}, {"error", "slow down"}}},
      {false,
       R"({"contract":"local-read/1","error":{"code":"conflict","status":429,"message":"m"}})",
       "",
       {{"code", "conflict"}, {"error", "m"}}},
      {false,
       R"({"contract":"local-read/1","error":{"status":500,"message":"too many requests"}})",
       "",
       {{"code", "internal"}, {"error", "too many requests"}}},
  };
  for (const auto& c : cases) {
    Json a = read_task_ack(c.exited_ok, c.out, c.err);
    // Indexing a Json object by a missing key adds it as null, so an expected null matches a
    // missing member as well as a null one.
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(a[k], v) << c.out << " / " << k << ": " << a.dump();
  }
  Json confirmed = read_task_ack(true, kAck + R"(,"task":{"number":3,"state":"claimed"}})", "");
  // The order of members is part of the answer, with "ok" written first.
  EXPECT_EQ(confirmed.begin().key(), "ok");
  EXPECT_EQ(confirmed["task"]["number"], 3);
}

// The action is confirmed when the returned task shows what was asked for. Priorities and labels
// compare without regard to case, and labels also without regard to order, but an extra label such
// as "db" breaks the match.
TEST(TaskAck, PriorityConfirmation) {
  // Adds the task and the outer brace that kAck leaves open.
  auto ack_with = [](const std::string& task) { return kAck + R"(,"task":)" + task + "}"; };
  using L = std::optional<std::vector<std::string>>;
  EXPECT_EQ(read_priority_ack(true, ack_with(R"({"number":1,"priority":"HIGH","labels":["UI"]})"), "", "high",
                              L{{"ui"}})["confirmed"],
            true);
  EXPECT_EQ(read_priority_ack(true, ack_with(R"({"number":1,"priority":"high","labels":["ui","db"]})"), "", "high",
                              L{{"ui"}})["confirmed"],
            false);
  EXPECT_EQ(read_priority_ack(true, ack_with(R"({"number":1,"priority":"high","labels":["DOCS","ui"]})"), "", "high",
                              L{{"ui", "docs"}})["confirmed"],
            true);
  // With nullopt no labels were asked for, so whatever labels the task has do not matter.
  EXPECT_EQ(read_priority_ack(true, ack_with(R"({"number":1,"priority":"high","labels":["x"]})"), "", "high",
                              std::nullopt)["confirmed"],
            true);
  // A task that does not state its priority cannot confirm one.
  EXPECT_EQ(read_priority_ack(true, ack_with(R"({"number":1})"), "", "high", std::nullopt)["confirmed"], false);
  // This is a present but empty list, which asks for no labels; it differs from nullopt, which
  // does not ask about labels.
  EXPECT_EQ(read_priority_ack(true, ack_with(R"({"number":1,"priority":"high","labels":[]})"), "", "high",
                              L{std::vector<std::string>{}})["confirmed"],
            true);
}

// The optional flag carries accept or decline, and the text is the reason. Each argument is a
// separate word without quoting, so "not now" stays one element.
TEST(TaskActions, ArgumentsAndRefusals) {
  HostFileService host_files;
  using A = std::vector<std::string>;
  EXPECT_EQ(*task_action_args({"decide", false, "not now"}, 12),
            (A{"tasks", "decide", "12", "--decline", "--reason", "not now", "--json"}));
  EXPECT_EQ(*task_action_args({"decide", true, ""}, 3), (A{"tasks", "decide", "3", "--accept", "--json"}));
  EXPECT_EQ(*task_action_args({"verify", false, "fails"}, 4),
            (A{"tasks", "verify", "4", "--verdict", "reject", "--findings", "fails", "--json"}));
  EXPECT_EQ(task_action_args({"decide", std::nullopt, ""}, 1).error(), "Say whether to accept.");
  // A reason made of white space counts as missing.
  EXPECT_EQ(task_action_args({"stop", true, " \n "}, 1).error(), "Stopping a task needs a short reason.");
  EXPECT_EQ(task_action_args({"verify", false, ""}, 1).error(), "A rejection needs a short reason.");
  // Action names are matched by exact case, so "Stop" is unknown although "stop" is valid.
  EXPECT_EQ(task_action_args({"Stop", true, "x"}, 1).error(), "Unknown task action Stop.");
  // Element 4 is the reason, after the words tasks, stop, 1 and the flag; 600 characters are cut
  // to 500.
  EXPECT_EQ((*task_action_args({"stop", true, std::string(600, 'r')}, 1))[4].size(), 500u);
  // The whole answer is compared, so a refused host must give these three members and no others.
  Json bad_host = task_action_run(host_files, "/tmp", std::string("-x"), 1, {"decide", true, ""});
  EXPECT_EQ(bad_host, (Json{{"ok", false}, {"code", "invalid"}, {"error", "invalid host"}}));
}

// The result is the wait in seconds, or nullopt when the answer is not a rate limit. A stated wait
// is held between 1 and 900, so 0 becomes 1 and 5000 becomes 900; without one the wait is 10. The
// text is consulted when the code is "failed" or missing, but a code such as "quota" rules it out.
// A 429 counts after "http" or "status", and not when another digit or letter follows it.
TEST(TaskQueue, RateLimitRecognition) {
  struct Case {
    Json answer;
    std::optional<uint64_t> wait;
  };
  const std::vector<Case> cases = {
      {{{"ok", false}, {"code", "rate_limited"}, {"error", "retry in 45 s"}}, 45},
      {{{"ok", false}, {"code", "failed"}, {"error", "Server said HTTP 429"}}, 10},
      {{{"ok", false}, {"code", "failed"}, {"error", "status: 429"}}, 10},
      {{{"ok", false}, {"code", "failed"}, {"error", "(http/1.1 429)"}}, 10},
      {{{"ok", false}, {"code", "failed"}, {"error", "status=429"}}, 10},
      {{{"ok", false}, {"code", "failed"}, {"error", "x429"}}, std::nullopt},
      {{{"ok", false}, {"code", "failed"}, {"error", "429 at start"}}, std::nullopt},
      {{{"ok", false}, {"code", "failed"}, {"error", "http 4290"}}, std::nullopt},
      {{{"ok", false}, {"code", "failed"}, {"error", "HTTP 429\u212A"}}, std::nullopt},  // Kelvin: a "k"
      {{{"ok", false}, {"code", "failed"}, {"error", "RETRY IN 7 s"}}, 7},
      {{{"ok", false}, {"code", "failed"}, {"said", "Retry in ~30"}}, 30},
      {{{"ok", false}, {"code", "failed"}, {"error", "retry in 0 s"}}, 1},
      {{{"ok", false}, {"code", "failed"}, {"error", "retry in 5000 s"}}, 900},
      {{{"ok", false}, {"error", "Too Many Requests"}}, 10},
      {{{"ok", false}, {"code", "quota"}, {"error", "rate limit hit"}}, std::nullopt},
      {{{"ok", false}, {"code", "worker_paused"}, {"error", "paused"}}, std::nullopt},
      {{{"ok", true}, {"error", "rate limit"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_delay(c.answer), c.wait) << c.answer.dump();
  using namespace std::chrono_literals;
  // The expected base is the larger of the server's 45 s and a floor that doubles with each
  // attempt, and the result may differ from it by a fifth either way. Attempt 0 has no floor, so
  // it gives 36 to 54 s; attempt 3 has a floor of 80 s and gives 64 to 96 s.
  for (unsigned i = 0; i < 9; ++i) {
    auto w = retry_backoff(45, i);
    // The exponent stops at 6, so from attempt 6 on the floor stays at 10 s * 64 = 640 s.
    auto floor = i == 0 ? 0s : 10s * (1 << std::min(i, 6u));
    // The explicit nanoseconds type gives both arguments of max one type and keeps the fifths
    // below exact in integer arithmetic.
    auto base = std::max<std::chrono::nanoseconds>(45s, floor);
    EXPECT_GE(w, base * 8 / 10) << i;
    EXPECT_LE(w, base * 12 / 10) << i;
  }
  // Even a stated wait of zero must not lead to an immediate retry.
  EXPECT_GE(retry_backoff(0, 0), 1s);
}

// Values are trimmed and lowered before they are checked, and the error text shows the lowered
// form.
TEST(TaskPriority, Normalising) {
  EXPECT_EQ(*normalize_priority(" High "), "high");
  for (auto bad : {"", "urgent", "HIGHEST"})
    EXPECT_EQ(normalize_priority(bad).error(), "Priority is one of high, normal.");
  // " UI " and "ui" become the same label and the first keeps its place; the empty one is dropped
  // without an error.
  EXPECT_EQ(*normalize_labels({" UI ", "ui", "", "db-2"}), (std::vector<std::string>{"ui", "db-2"}));
  EXPECT_TRUE(normalize_labels({std::string(32, 'a')}).has_value());
  // The escapes are en dashes, which have to match the message byte for byte.
  const std::string prefix = "A label is 1\u201332 of a\u2013z, 0\u20139 and -, starting with a letter or digit: ";
  // One character over the limit of 32 is refused, and the label is quoted in full because it is
  // under the 40 characters that the message shows.
  EXPECT_EQ(normalize_labels({std::string(33, 'A')}).error(), prefix + std::string(33, 'a'));
  // The label has 51 characters, so the message cuts it at 40 and the offending "_" does not
  // appear.
  EXPECT_EQ(normalize_labels({std::string(50, 'b') + "_"}).error(), prefix + std::string(40, 'b'));
  EXPECT_EQ(normalize_labels({"-x"}).error(), prefix + "-x");
  EXPECT_EQ(normalize_labels({"\xC3\xA9t\xC3\xA9"}).error(), prefix + "\xC3\xA9t\xC3\xA9");
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("l" + std::to_string(i));
  EXPECT_EQ(normalize_labels(seventeen).error(), "At most 16 labels.");
  // "L0" is lowered to a repeat of "l0", which leaves 16 labels. The list passes, so the limit is
  // counted after repeats are removed.
  seventeen[16] = "L0";
  EXPECT_TRUE(normalize_labels(seventeen).has_value());
  using A = std::vector<std::string>;
  // Here true gives the plain "tasks" command and false the "cloud tasks" one, the reverse of the
  // flag in the propose functions below.
  EXPECT_EQ(priority_cli_args(true, 7, "high", A{"ui", "db-2"}),
            (A{"tasks", "priority", "7", "--priority", "high", "--labels", "ui,db-2", "--json"}));
  // An empty list asks for the labels to be cleared, while nullopt further down leaves the label
  // option out and so leaves them alone.
  EXPECT_EQ(priority_cli_args(false, 7, "normal", A{}),
            (A{"cloud", "tasks", "priority", "7", "--priority", "normal", "--clear-labels", "--json"}));
  EXPECT_EQ(priority_cli_args(true, 7, "normal", std::nullopt),
            (A{"tasks", "priority", "7", "--priority", "normal", "--json"}));
}

TEST(TaskPropose, Cleaning) {
  // Trimming comes before counting: "  abcd  " has 4 characters left and is refused.
  EXPECT_EQ(clean_proposal("  abcd  ", "", "done").error(),
            "A task needs a title (5 characters or more) and acceptance criteria.");
  // The accent takes two bytes but counts as one character, which makes exactly the 5 that are
  // needed.
  EXPECT_TRUE(clean_proposal("abcd\xC3\xA9", "", "done").has_value());
  EXPECT_FALSE(clean_proposal("a title", "", " \n ").has_value());
  // A long title is cut to 180 characters and not refused.
  auto p = *clean_proposal(std::string(200, 't'), "line one\nline two", "ok");
  EXPECT_EQ(p.title.size(), 180u);
  // The line break is removed without a space in its place, as in clip_one_line.
  EXPECT_EQ(p.goal, "line oneline two");
  auto q = *clean_proposal("it's done", "", "ok");
  // The line to paste puts each value in quotes, even a plain "ok", while the argument list below
  // carries the raw text. An empty goal leaves its option out of both.
  EXPECT_EQ(propose_shell_line(true, q), "ondrel cloud tasks propose --title 'it'\\''s done' --acceptance 'ok'");
  EXPECT_EQ(propose_cli_args(false, q),
            (std::vector<std::string>{"tasks", "propose", "--title", "it's done", "--acceptance", "ok"}));
}

// An answer can be a list, a refusal by the tool, or text that is not an answer at all. The two
// flags, on the host and local, affect the wording of the errors and whether plain output is
// shown.
TEST(TaskList, ReadingListAnswers) {
  auto read = [](std::string_view out, std::string_view err = "", bool on_host = false, bool local = true) {
    return read_list_output(out, err, on_host, local);
  };
  // Of the four tasks just number 1 stays: a negative, a fractional and a missing number each drop
  // their record and not the list. The warning on the error stream does not turn a readable list
  // into a failure.
  Json l = read(
      R"({"contract":"local-read/1","vault":"","tasks":[{"number":1,"state":"open"},{"number":-1},{"number":1.5},{"title":"x"}],
 "local_not_shared":[{"local_number":2,"state":"open"},{"local_number":-3}],"more":4})",
      "warning: slow");
  EXPECT_EQ(l["ok"], true);
  EXPECT_EQ(l["tasks"].size(), 1u);
  EXPECT_EQ(l["local_not_shared"], Json::parse(R"([{"local_number":2,"state":"open"}])"));
  EXPECT_EQ(l["more"], 4);
  // The code "no_vault" is a normal state for a project that is not linked, so it is ok with
  // linked false, unlike other refusals.
  Json not_linked = read(R"({"contract":"local-read/1","error":{"code":"no_vault","message":"x"}})");
  EXPECT_EQ(not_linked["ok"], true);
  EXPECT_EQ(not_linked["linked"], false);
  Json refused = read(R"({"contract":"local-read/1","error":{"code":"denied","message":" no\n"}})");
  // The keys are gathered in the order they were written, so this fixes their order as well as
  // their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : refused.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "linked", "error", "code", "tasks", "contract"}));
  EXPECT_EQ(refused["error"], "no");
  EXPECT_EQ(read("", "error: unknown command 'tasks'", true)["error"], "Local tasks need a newer Ondrel on the host.");
  // Output that is not JSON becomes the error text itself, trimmed. The whole object is compared,
  // so there is no "linked" or "code" member here.
  EXPECT_EQ(read("\n  boom  \n"), (Json{{"ok", false}, {"error", "boom"}, {"tasks", Json::array()}}));
  EXPECT_EQ(read("")["error"], "Ondrel gave no answer.");
  // For a read that is not local, the same output is not shown and the general sentence is used.
  EXPECT_EQ(read("boom", "", false, false)["error"], "Ondrel gave no answer.");
  EXPECT_EQ(read("", "", true)["error"], "Ondrel on the host gave no answer.");
}

// The record has the same 23 members even when the tool's answer gives few of them.
TEST(TaskView, RecordShape) {
  auto v = cloud_task_view(
      Json::parse(R"({"number":5,"lifecycle":"running","claim":{"holder":{"name":"bot","mine":true,"agent":"a1"}},
    "labels":["UI","",3,"x"],"priority":2,"updates":[{"kind":"verification","verdict":"reject","summary":"no"}],
    "result":{"evidence":[{"kind":"branch","ref":"b"},{"kind":"pr","reference":"9"},{"kind":"x","ref":1}]}})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 23u);
  // The input has a lifecycle but no state, so the state is "unknown" while running is still taken
  // from the lifecycle.
  EXPECT_EQ((*v)["state"], "unknown");
  EXPECT_EQ((*v)["running"], true);
  EXPECT_EQ((*v)["claimed_by"], "bot");
  EXPECT_EQ((*v)["mine"], true);
  EXPECT_EQ((*v)["holder_agent"], "a1");
  // The empty label and the number are dropped. The case of "UI" is kept, unlike in
  // normalize_labels.
  EXPECT_EQ((*v)["labels"], Json::parse(R"(["UI","x"])"));
  EXPECT_EQ((*v)["priority"], 2);
  // The reason comes from the summary of the verification update.
  EXPECT_EQ((*v)["verification"]["reason"], "no");
  // All three pieces of evidence are counted, but the one whose ref is a number gives no
  // reference. Both "ref" and "reference" are accepted as the name.
  EXPECT_EQ((*v)["result"]["evidence"], 3);
  EXPECT_EQ((*v)["result"]["refs"].size(), 2u);
  EXPECT_FALSE(cloud_task_view(Json::parse(R"({"number":"5"})")));
}

// A task's number is its value, however the tool wrote it.
TEST(TaskView, NumberByValue) {
  // 18446744073709551615 is the largest 64-bit unsigned value and must come through exactly, which
  // a detour through a double would not allow. Whole values written as 7.0 or 1e1 are accepted;
  // negative, fractional, too large and quoted ones are not.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"7", 7},
      {"7.0", 7},
      {"1e1", 10},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {"-3.0", std::nullopt},
      {"1e30", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [number, want] : cases) {
    // The number is spliced in as raw JSON text so that the parser sees the form under test, such
    // as 7.0 and not 7.
    auto v = cloud_task_view(Json::parse(R"({"number":)" + number + "}"));
    // This has to stop the test on a mismatch, because the view is dereferenced below when a
    // number is wanted.
    ASSERT_EQ(v.has_value(), want.has_value()) << number;
    if (want) {
      EXPECT_EQ((*v)["number"], Json(*want)) << number;
      // Json compares 7.0 and 7 as equal, so the type is checked separately to show that the
      // number is stored as an integer.
      EXPECT_TRUE((*v)["number"].is_number_integer()) << number;
    }
  }
  // Over a list, a record without a number is left out and the rest keep their order.
  EXPECT_EQ(cloud_task_views(Json::parse(R"([{"number":3.0},{"number":2.5},{"number":1}])"))[1]["number"], 1);
}

// Each line of the tool's text is read on its own, so one that cannot be read costs its own member
// and not the whole status.
TEST(TaskPickup, StatusLines) {
  struct Case {
    std::string text;
    bool exited_ok;
    Json expect;
    std::vector<std::string> absent;
  };
  // The mode word must match exactly, so "Active" is "unknown", while "Automatically" is read in
  // either case. "many of 10" gives a cap without a used count, and a bare "4" the reverse. An
  // unknown subcommand wins over a mode line that says active.
  const std::vector<Case> cases = {
      {"Worker mode: active (3 vaults)\nOpted in: 3 vaults\nTasks today: 4 of 10\nTurned on: Automatically\n",
       true,
       {{"state", "active"}, {"on", true}, {"vaults", 3}, {"tasks_used", 4}, {"tasks_cap", 10}, {"auto", true}},
       {"code"}},
      {"Worker mode: not opted in\nOpted in: none\nTasks today: many of 10\nTurned on: not yet\n",
       true,
       {{"state", "off"},
        {"code", "worker_off"},
        {"title", "Task pickup is off on this computer, so agents cannot claim tasks."},
        {"vaults", nullptr},
        {"tasks_cap", 10},
        {"auto", false}},
       {"tasks_used"}},
      {"Worker mode: paused\nTasks today: 4\nTurned on: by hand\n",
       true,
       {{"state", "paused"}, {"code", "worker_paused"}, {"tasks_used", 4}, {"auto", false}},
       {"tasks_cap"}},
      {"Worker mode: Active\nTurned on: after backfill\n",
       true,
       {{"state", "unknown"}, {"ok", true}, {"auto", true}},
       {"code"}},
      {"Worker mode: on\n", true, {{"state", "unknown"}}, {"code"}},
      {"Worker mode: active\nerror: unrecognized subcommand\n", true, {{"code", "unsupported"}}, {}},
      {"", false, {{"ok", false}, {"code", "failed"}, {"error", "Ondrel gave no answer."}}, {}},
      {"\n something odd \n", true, {{"ok", false}, {"code", "unknown"}, {"error", "something odd"}}, {}},
  };
  for (const auto& c : cases) {
    Json a = write_record(worker_status_from_text(c.text, c.exited_ok));
    // These lookups add missing keys as null, so a key listed under absent must not be among the
    // expected ones, or the check below would find it.
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(a[k], v) << c.text << " / " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(a.contains(k)) << c.text << " / " << k;
    // The list of refusals is complete in every case, whatever the state and even after a failed
    // run.
    EXPECT_EQ(a["refusals"].size(), 11u);
  }
}

// The page and agents' claims read the status by its keys, in the order
// the tool's lines gave them before the state's code and texts.
TEST(TaskPickup, AFullStatusKeepsItsKeysInOrder) {
  Json a = write_record(worker_status_from_text(
      "Worker mode: not opted in\nOpted in: 2 vaults\nTasks today: 1 of 5\nTurned on: automatically\n", true));
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "state", "on", "vaults", "refusals", "tasks_used", "tasks_cap",
                                            "auto", "code", "title", "fix"}))
      << a.dump();
  EXPECT_EQ(a["vaults"], 2);
  EXPECT_EQ(a["code"], "worker_off");
}

// A plan needs a zero exit, the worker_on capability and a list of vaults that is not empty and
// holds only strings. If one of these is missing, the whole plan is replaced by the fixed failed
// answer.
TEST(TaskPickup, TurnOnPlan) {
  auto plan = [](const std::string& s) { return worker_plan_from_status(true, s); };
  // The vault with a blank name is shown by its id, "v1". The budget is a string and is kept,
  // while the previous id is a number here and becomes null.
  Json p = plan(
      R"({"capabilities":{"worker_on":true},"turn_on":{"body":{"vaults":["v1","v2"],"daily_budget":"5","prev_optin_id":7},
                  "vaults":[{"vault_id":"v1","name":"  "},{"vault_id":"v2","name":"Team"}]}})");
  EXPECT_EQ(p, Json::parse(R"({"ok":true,"vaults":[{"id":"v1","name":"v1"},{"id":"v2","name":"Team"}],"ids":["v1","v2"],
                               "daily_budget":"5","prev_optin_id":null})"));
  // One wrong entry refuses the list: in ["v", 3] the good "v" is not kept on its own.
  for (auto bad : {R"({"capabilities":{"worker_on":false},"turn_on":{"body":{"vaults":["v"]}}})",
                   R"({"turn_on":{"body":{"vaults":["v"]}}})",
                   R"({"capabilities":{"worker_on":true},"turn_on":{"body":{"vaults":["v",3]}}})",
                   R"({"capabilities":{"worker_on":true},"turn_on":{"body":{"vaults":[]}}})", "no json"})
    EXPECT_EQ(plan(bad), worker_plan_failed()) << bad;
  // The text alone would make a valid plan, so the failed exit is what refuses it.
  EXPECT_EQ(worker_plan_from_status(false,
                                    R"({"capabilities":{"worker_on":true},"turn_on":{"body":{"vaults":["v"]}}})"),
            worker_plan_failed());
  EXPECT_EQ(plan_worker_turn_on("   "), worker_plan_failed());
}

// "brought" lists the local numbers of proposed tasks, so the first gives 4 and not its new number
// 12. The proposal with an error is in neither list, and the skip without a number is left out.
TEST(TaskBring, ReadingTheReport) {
  HostFileService host_files;
  auto r = read_bring_answer(R"({"contract":"local-read/1","bring_local":{"tasks":[
    {"action":"propose","local_number":4,"number":12},{"action":"propose","number":5,"error":"x"},
    {"action":"skip","number":6,"reason":"claimed"},{"action":"skip"}]}})");
  ASSERT_TRUE(r);
  // Comparing the written text also fixes the order of the members and shows that message and
  // error are written as null, not left out.
  EXPECT_EQ(record_text(*r),
            R"({"ok":true,"brought":[4],"skipped":[{"number":6,"why":"claimed"}],"message":null,"error":null})");
  // Without a message from the tool, a report that the tasks were not applied gets a fixed
  // sentence as its error.
  auto not_applied = read_bring_answer(R"({"contract":"local-read/1","bring_local":{"tasks_applied":false}})");
  EXPECT_EQ(write_record(*not_applied)["error"], "The tasks did not go this time; try again.");
  // A given message fills both message and error, with its line break removed.
  auto msg = read_bring_answer(R"({"contract":"local-read/1","bring_local":{"tasks_applied":false,"message":"a\nb"}})");
  EXPECT_EQ(write_record(*msg)["message"], "ab");
  EXPECT_EQ(write_record(*msg)["error"], "ab");
  EXPECT_FALSE(read_bring_answer(R"({"contract":"other","bring_local":{}})"));
  // The tool's error keeps its own code, an empty one too; without one it
  // is "internal", a status included.
  for (auto [out, want] : {std::pair{R"({"contract":"local-read/1","error":{"status":429,"message":"slow down"}})",
                                     R"({"ok":false,"code":"internal","error":"slow down"})"},
                           {R"({"contract":"local-read/1","error":{"code":"","message":"no"}})",
                            R"({"ok":false,"code":"","error":"no"})"}})
    EXPECT_EQ(record_text(*read_bring_answer(out)), want) << out;
  // The checks before the run answer their sentence alone.
  for (auto [folder, vault, want] :
       {std::tuple{"/", "novault", R"({"ok":false,"error":"The project is not linked to a vault."})"},
        {"/", "-a/b", R"({"ok":false,"error":"The project is not linked to a vault."})"},
        {"/no/such/folder", "team/app", R"({"ok":false,"error":"folder not found"})"}})
    EXPECT_EQ(record_text(bring_local_tasks_to_vault(host_files, std::nullopt, folder, vault)), want) << folder;
}

}  // namespace
}  // namespace ondrel
