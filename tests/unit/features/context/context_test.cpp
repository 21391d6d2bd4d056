// The context card's reads and actions against the stand-in `ondrel`:
// which way each read goes (daemon route or command line), the checks made
// before anything runs, receipts, and the order of a restore's calls.
#include <gtest/gtest.h>

#include "features/companion/client/local_read.hpp"
#include "features/context/actions.hpp"
#include "features/context/reads.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;
using namespace ondrel::context;

// Default for CliWorld: the tool lists each of these kinds, so a test that passes no list of its
// own can use any read in this file through the command line.
const Json kAllKinds = {"session.context",  "session.cost",     "session.value", "overlays.list",
                        "checkpoints.list", "overlays.removed", "task.trace"};

// A world whose daemon does not start: every read goes to the command line,
// which lists `kinds`.
struct CliWorld : StandinWorld {
  // update replaces whole top-level keys: an extra "context" is added beside the defaults, but an
  // extra "capabilities_cli" would drop the kinds given here. The kinds are forgotten last so that
  // the first read asks this world's tool, not a remembered list from an earlier one.
  explicit CliWorld(Json kinds = kAllKinds, Json extra = Json::object()) {
    Json s = {{"daemon_no_start", true}, {"capabilities_cli", {{"json", {{"kinds", kinds}}}}}};
    s.update(extra);
    scenario(s);
    forget_cli_kinds_for_tests();
  }
  // The remembered kinds outlive the world, so a later test in the same process would otherwise
  // choose its routes by this world's list.
  ~CliWorld() { forget_cli_kinds_for_tests(); }
  // Counts the logged runs that reached one of the context reads. Tests compare it with 0 to show
  // that a check refused the input before the tool was started.
  size_t context_calls() const {
    size_t n = 0;
    for (const auto& e : log())
      if (e.contains("context")) ++n;
    return n;
  }
};

TEST(ContextRoute, Choice) {
  // overlays.list has two routes and only the second takes project_root; checkpoints.list has one
  // that does not; session.cost has one without params, which is enough for a kind that is not
  // tied to a project.
  const Json caps = Json::parse(R"({"routes":[
      {"kind":"overlays.list","path":"/a"},
      {"kind":"overlays.list","path":"/b","params":["project_root"]},
      {"kind":"checkpoints.list","path":"/c"},
      {"kind":"session.cost","path":"/d"}]})");
  EXPECT_EQ(choose_read_route("overlays.list", caps, {}), ReadRoute::service);
  // A daemon route that cannot be told the project counts as no route. The next case adds the kind
  // to the command line's list, and the answer turns from neither to cli.
  EXPECT_EQ(choose_read_route("checkpoints.list", caps, {}), ReadRoute::neither);
  EXPECT_EQ(choose_read_route("checkpoints.list", caps, {"checkpoints.list"}), ReadRoute::cli);
  EXPECT_EQ(choose_read_route("session.cost", caps, {}), ReadRoute::service);
  // Kinds are compared with their case, so the capital S does not match. Absent capabilities and
  // an empty route list both leave the choice to the command line's kinds.
  EXPECT_EQ(choose_read_route("session.context", std::nullopt, {"Session.context"}), ReadRoute::neither);
  EXPECT_EQ(choose_read_route("session.context", Json::parse(R"({"routes":[]})"), {"session.context"}), ReadRoute::cli);
}

TEST(ContextRead, AnswerForms) {
  // No document at all gives the same sentence as a document of another kind; via still tells
  // which way was tried.
  EXPECT_EQ(json::dump(write_record(local_read_answer(std::nullopt, "session.cost", ReadVia::cli))),
            R"({"state":"error","via":"cli","why":"Ondrel answered with something else."})");
  EXPECT_EQ(write_record(local_read_answer(Json{{"kind", "error"}, {"error", {{"message", "No."}}}}, "k",
                                           ReadVia::service))["why"],
            "No.");
  // The message is passed on only when it is a string. The number 5 falls back to the general
  // sentence instead of making the read throw.
  EXPECT_EQ(
      write_record(local_read_answer(Json{{"kind", "error"}, {"error", {{"message", 5}}}}, "k", ReadVia::cli))["why"],
      "Ondrel refused it.");
  EXPECT_EQ(write_record(local_read_answer(Json{{"kind", "other"}}, "k", ReadVia::cli))["why"],
            "Ondrel answered with something else.");
  EXPECT_EQ(
      json::dump(write_record(unsupported_answer("task.trace"))),
      R"({"state":"unsupported","why":"This Ondrel version has no task.trace yet. It comes with a Ondrel update."})");
}

TEST(ContextRead, SessionIdsAreCheckedBeforeTheToolRuns) {
  CliWorld w;
  // One id for each rule: not empty, at most 128 characters, no slash, space or quote, and nothing
  // outside ASCII. via is null in these answers because no way was chosen yet.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a b"),
                                 std::string("a'b"), std::string("é")}) {
    Json a = write_record(session_context_read(bad));
    EXPECT_EQ(json::dump(a), R"({"state":"error","via":null,"why":"This session has no Ondrel session id."})");
    EXPECT_EQ(write_record(session_cost_read(bad))["via"], Json(nullptr));
  }
  // Not even the capabilities were asked for, so the id check comes before the choice of route,
  // not just before the read itself.
  EXPECT_EQ(w.context_calls(), 0u);
  EXPECT_TRUE(w.runs({"capabilities"}).empty());
  // 128 characters is the longest id accepted, one less than the refused one above. The document
  // must carry the full id back, which shows it was not shortened on the way.
  Json ok = write_record(session_context_read(std::string(128, 'a')));
  EXPECT_EQ(ok["state"], "ok");
  EXPECT_EQ(ok["via"], "cli");
  EXPECT_EQ(ok["doc"]["kind"], "session.context");
  EXPECT_EQ(ok["doc"]["session_id"], std::string(128, 'a'));
}

TEST(ContextRead, CapabilitiesRunOncePerTenMinutes) {
  // Three reads share one capabilities run. The refused session.context read uses the remembered
  // list too, so a kind that is missing does not cause the tool to be asked again.
  CliWorld w(Json::array({"session.cost"}));
  EXPECT_EQ(write_record(session_cost_read("s-1"))["state"], "ok");
  EXPECT_EQ(write_record(session_context_read("s-1"))["state"], "unsupported");
  EXPECT_EQ(write_record(session_cost_read("s-2"))["state"], "ok");
  EXPECT_EQ(w.runs({"capabilities"}).size(), 1u);
}

TEST(ContextRead, ToolAnswersTheReadCannotUse) {
  // A document without the contract, and one of another kind.
  CliWorld w(kAllKinds, {{"context",
                          {{"out", {{"session.context", R"({"kind":"session.context"})"}}},
                           {"docs", {{"session.cost", {{"kind", "session.value"}}}}},
                           {"unknown_sessions", {"gone"}}}}});
  EXPECT_EQ(write_record(session_context_read("s"))["why"], "Ondrel answered with something else.");
  EXPECT_EQ(write_record(session_cost_read("s"))["why"], "Ondrel answered with something else.");
  // Unlike the two answers above, this is a proper refusal by the tool, so its own sentence is
  // passed on with the session id in it.
  EXPECT_EQ(write_record(session_value_read("gone"))["why"], "Ondrel knows no session gone.");
}

TEST(ContextRead, ThroughTheDaemonWhenItOffersTheRoute) {
  StandinWorld w;
  // The daemon offers session.context and nothing else, with the id expected in a query parameter
  // called session. That name comes back in the request checked below.
  w.scenario({{"routes",
               {{{"kind", "session.context"},
                 {"method", "GET"},
                 {"path", "/v1/local/session/context"},
                 {"params", {"session"}}}}}});
  forget_cli_kinds_for_tests();
  Json a = write_record(session_context_read("s-1"));
  EXPECT_EQ(a["state"], "ok") << a;
  EXPECT_EQ(a["via"], "service");
  EXPECT_EQ(w.requests("GET", "/v1/local/session/context?session=s-1"), 1u);
  // Not offered either way: unsupported, and the daemon is not asked.
  EXPECT_EQ(write_record(session_cost_read("s-1"))["state"], "unsupported");
  // This test uses no CliWorld, whose destructor would forget the kinds, so it has to do so itself
  // before the next test.
  forget_cli_kinds_for_tests();
}

// A daemon that lists a route of each project-scoped kind that takes no
// project before one that does: reads and removals go through the latter,
// and a kind with no such route goes to the command line.
TEST(ContextRead, ProjectKindsUseOnlyARouteThatTakesTheProject) {
  StandinWorld w;
  // The order is part of the test: the unusable route of a kind stands first, so code that takes
  // the first route with a matching kind would call all-overlays. checkpoints.list has only an
  // unusable route, and the command line lists that kind.
  const Json routes = {{{"kind", "overlays.list"}, {"method", "GET"}, {"path", "/v1/local/all-overlays"}},
                       {{"kind", "overlays.list"},
                        {"method", "GET"},
                        {"path", "/v1/local/overlays"},
                        {"project", true},
                        {"params", {"project_root"}}},
                       {{"kind", "overlays.removed"}, {"method", "POST"}, {"path", "/v1/local/all-overlays/remove"}},
                       {{"kind", "overlays.removed"},
                        {"method", "POST"},
                        {"path", "/v1/local/overlays/remove"},
                        {"params", {"project_root"}}},
                       {{"kind", "checkpoints.list"}, {"method", "GET"}, {"path", "/v1/local/checkpoints"}}};
  w.scenario({{"routes", routes}, {"capabilities_cli", {{"json", {{"kinds", {"checkpoints.list"}}}}}}});
  forget_cli_kinds_for_tests();
  const std::string folder = w.app.string();
  Json overlays = write_record(overlay_list_read(folder));
  EXPECT_EQ(overlays["via"], "service") << overlays;
  // The folder follows the equals sign in the real request; the text given here is only its
  // beginning.
  EXPECT_EQ(w.requests("GET", "/v1/local/overlays?project_root="), 1u);
  Json checkpoints = write_record(checkpoint_list_read(folder));
  EXPECT_EQ(checkpoints["via"], "cli") << checkpoints;
  EXPECT_EQ(w.requests("GET", "/v1/local/checkpoints"), 0u);
  // Lifting a pin is a removal of kind overlays.removed, so it follows the same route rule as the
  // reads, with POST instead of GET.
  auto lifted = context_control(folder, "unpin", folder + "/src/a.rs", std::nullopt);
  ASSERT_TRUE(lifted) << lifted.error();
  EXPECT_EQ(write_record(*lifted)["via"], "service");
  EXPECT_EQ(w.requests("POST", "/v1/local/overlays/remove?project_root="), 1u);
  // Neither route without project_root may be touched: a removal sent there would not say which
  // project it is meant for.
  EXPECT_EQ(w.requests("GET", "/v1/local/all-overlays") + w.requests("POST", "/v1/local/all-overlays"), 0u);
  forget_cli_kinds_for_tests();
}

TEST(ContextReceipts, BatchingAndBrokenChains) {
  // Documents are keyed by kind and session. Either ledger or audit with intact set to the boolean
  // false marks the chain broken. For "t" the string "false" does not count, and the document's
  // own chain_broken of true does not decide the result either.
  CliWorld w(kAllKinds, {{"context",
                          {{"docs",
                            {{"session.value:l", {{"ledger", {{"intact", false}}}, {"audit", {{"intact", true}}}}},
                             {"session.value:a", {{"ledger", nullptr}, {"audit", {{"intact", false}}}}},
                             {"session.value:t", {{"ledger", {{"intact", "false"}}}, {"chain_broken", true}}},
                             {"session.value:e", {{"kind", "error"}, {"error", {{"message", ""}}}}}}},
                           {"unknown_sessions", {"gone"}}}}});
  // Receipts come back in the order asked, one for each id. The sessions that fail, "gone" and
  // "e", keep their place with an error in the receipt, so one failure does not cost the others
  // theirs.
  Json r = write_record(session_receipts({"l", "a", "t", "gone", "e"}));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["receipt"]["chain_broken"], true);
  EXPECT_EQ(r[1]["receipt"]["chain_broken"], true);
  EXPECT_EQ(r[2]["receipt"]["chain_broken"], false);
  EXPECT_EQ(json::dump(r[3]),
            R"({"via":"cli","receipt":{"session_id":"gone","error":"Ondrel knows no session gone."}})");
  // A refusal without a sentence still reads as one.
  EXPECT_EQ(json::dump(r[4]), R"({"via":"cli","receipt":{"session_id":"e","error":"Ondrel gave no answer."}})");

  EXPECT_EQ(write_record(session_receipts({})), Json::array());
  // Of these twelve, "x/1", "bad id" and the empty id are dropped before the limit of eight is
  // applied, leaving a1 to a9. The batch therefore ends at a8; had bad ids used up places, it
  // would have ended earlier.
  std::vector<std::string> ids = {"x/1", "a1", "bad id", "a2", "a3", "", "a4", "a5", "a6", "a7", "a8", "a9"};
  Json eight = write_record(session_receipts(ids));
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[7]["receipt"]["session_id"], "a8");
  size_t value_reads = 0;
  for (const auto& e : w.log())
    if (e.contains("context") && e["context"]["verb"] == "session.value") ++value_reads;
  // Five reads from the first batch, where the failing sessions also reached the tool, and eight
  // from the second. The empty batch, the malformed ids and a9 add none.
  EXPECT_EQ(value_reads, 5u + 8u);
}

TEST(ContextLists, FoldersAndTaskTrace) {
  CliWorld w(
      kAllKinds,
      {{"context",
        {{"out",
          {{"task.trace",
            R"({"contract":"local-read/1","kind":"error","error":{"code":"unavailable","message":"Still building."}})"}}}}}});
  // A space and a quote in the name would break a command line put together as shell text. The
  // link made next shows that a folder reached through a symlink is accepted too.
  const auto odd = w.mkdir("it's here");
  std::filesystem::create_directory_symlink(odd, w.path("link"));
  const auto file = w.write("file.txt", "x");
  // A NUL would leave the system a shorter path: one that exists here.
  for (const std::string& bad : {file.string(), w.path("gone").string(), std::string(), odd.string() + "\n",
                                 odd.string() + std::string("\0", 1) + "x"}) {
    EXPECT_EQ(json::dump(write_record(overlay_list_read(bad))),
              R"({"state":"error","via":null,"why":"No project folder for this session."})");
    EXPECT_EQ(write_record(checkpoint_list_read(bad))["why"], "No project folder for this session.");
    // Task number 3 is valid, so it must be the folder that is refused. The trace has its own
    // sentence because it speaks of a task, not a session.
    EXPECT_EQ(write_record(task_trace_read(bad, 3))["why"], "This task has no checkout on this computer.");
  }
  EXPECT_EQ(w.context_calls(), 0u);
  Json ov = write_record(overlay_list_read(odd.string()));
  ASSERT_EQ(ov["state"], "ok") << ov;
  // A control character in an existing folder's name is no reason to refuse.
  Json tab = write_record(overlay_list_read(w.mkdir("a\tb").string()));
  EXPECT_EQ(tab["state"], "ok") << tab;
  EXPECT_EQ(ov["doc"]["project_root"], odd.string());  // the quote reached the tool unchanged
  EXPECT_EQ(write_record(checkpoint_list_read(w.path("link").string()))["state"], "ok");

  // The folder is good here and the number is not: 0 names no task and is refused with the same
  // sentence as a missing checkout.
  EXPECT_EQ(write_record(task_trace_read(odd.string(), 0))["why"], "This task has no checkout on this computer.");
  // An error document from the tool keeps its code beside the message. Refusals made before the
  // tool runs, as above, have no code and a null via.
  EXPECT_EQ(json::dump(write_record(task_trace_read(odd.string(), 12))),
            R"({"state":"error","via":"cli","why":"Still building.","code":"unavailable"})");
  auto runs = w.runs({"task", "trace"});
  // Only task 12 got as far as the tool; the bad folders and task 0 left no run. The number is
  // passed as plain decimal text.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], Json({"task", "trace", "12", "--json"}));
}

TEST(ContextControl, TargetsValuesAndRefusals) {
  // A trailing slash on the folder makes no difference, but the match must end at a path
  // separator: /p/apple/x is not inside /p/app. The folder itself has no relative part, with or
  // without the slash.
  EXPECT_EQ(relative_target("/p/app/", "/p/app/src/a.rs"), "src/a.rs");
  EXPECT_EQ(relative_target("/p/app", "/p/app"), std::nullopt);
  EXPECT_EQ(relative_target("/p/app", "/p/app/"), std::nullopt);
  EXPECT_EQ(relative_target("/p/app", "/p/apple/x"), std::nullopt);
  // A ".." step is refused wherever it stands in the path, while "..hidden" is an ordinary name
  // that happens to start with two dots.
  EXPECT_EQ(relative_target("/p/app", "src/../secret"), std::nullopt);
  EXPECT_EQ(relative_target("/p/app", "..hidden"), "..hidden");
  // The length is given because a plain literal would end at the NUL. NUL and line feed are
  // refused; tab and carriage return pass unchanged.
  EXPECT_EQ(relative_target("/p/app", std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(relative_target("/p/app", "a\nb"), std::nullopt);
  EXPECT_EQ(relative_target("/p/app", "a\tb\r"), "a\tb\r");
  // Only the relative part is held to one line.
  EXPECT_EQ(relative_target("/p/a\nb", "/p/a\nb/src/x"), "src/x");
  // The text sent has two decimals whatever was typed: spaces, a plus sign and a bare dot are
  // accepted, 0.999 rounds up to 1.00, and -0 loses its sign.
  const std::pair<const char*, const char*> priorities[] = {
      {"0.9", "0.90"}, {" 1 ", "1.00"},   {"0", "0.00"},  {".5", "0.50"},
      {"1.", "1.00"},  {"+0.25", "0.25"}, {"-0", "0.00"}, {"0.999", "1.00"},
  };
  for (const auto& [in, want] : priorities) EXPECT_EQ(priority_text(in), want) << in;
  // Exponents, hex and inf are forms that C number parsing accepts, so they need a stricter check
  // of the characters. "." and "+" have no digit at all, and "0.5x" has text left over.
  for (auto bad : {"1.5", "high", "-0.1", "", "1e-1", "0.5x", ".", "+", "0x1", "1.0.0", "+-1", "inf"})
    EXPECT_EQ(priority_text(bad), std::nullopt) << bad;
  EXPECT_EQ(short_ref("0123456789abcdef0123456789abcdef01234567"), "0123456");
  EXPECT_EQ(short_ref("abc"), "abc");
  // The two-byte letter takes up bytes seven and eight, so a cut after seven bytes would split it
  // and leave invalid UTF-8. The text comes back whole.
  EXPECT_EQ(short_ref("abcdef\xc3\xa9z"), "abcdef\xc3\xa9z");

  CliWorld w;
  const std::string folder = w.app.string();
  struct Case {
    std::string action, target;
    std::optional<std::string> value;
    std::string error;
  };
  // The target, the value and the action name are each checked before any call. View names are
  // compared with their case, so "Full" is no view, and a view without a value is refused with the
  // same sentence.
  const Case refused[] = {
      {"pin", folder, std::nullopt, "No project folder for this session."},
      {"pin", "src/../x", std::nullopt, "No project folder for this session."},
      {"set_view", "a", "Full", "Pick one of Ondrel's views."},
      {"set_view", "a", std::nullopt, "Pick one of Ondrel's views."},
      {"set_priority", "a", "1.5", "A priority is a number from 0 to 1."},
      {"set_priority", "a", "word", "A priority is a number from 0 to 1."},
      {"explode", "a", std::nullopt, "unknown action explode"},
      // Lifting a pin or a keep-out needs the file's absolute path.
      {"include", "src/b.rs", std::nullopt, "No project folder for this session."},
      {"unpin", "a.rs", std::nullopt, "No project folder for this session."},
  };
  for (const auto& c : refused) EXPECT_EQ(context_control(folder, c.action, c.target, c.value).error(), c.error);
  EXPECT_EQ(context_control(folder + "/nope", "pin", "a", std::nullopt).error(), "No project folder for this session.");
  // Covers the whole table and the missing folder above: none of the refusals started a tool call.
  EXPECT_TRUE(w.runs({"call"}).empty());

  auto pr = context_control(folder, "set_priority", folder + "/src/a.rs", "0.9");
  ASSERT_TRUE(pr) << pr.error();
  EXPECT_EQ(json::dump(write_record(*pr)), R"({"via":"cli","text":"done ctx_control set_priority"})");
  // The relative target is taken as it stands and the spaces around the view are trimmed, as the
  // arguments checked below show.
  auto view = context_control(folder, "set_view", "a.rs", "  map ");
  ASSERT_TRUE(view);
  auto calls = w.runs({"call", "ctx_control"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(w.log().size() > 0, true);
  std::vector<Json> args;
  for (const auto& e : w.log())
    if (e.contains("tool_call")) args.push_back(e["arguments"]);
  // Entries stand in call order, so args[0] is the priority and args[1] the view. The absolute
  // target was cut to src/a.rs and 0.9 became 0.90.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(json::dump(args[0]), R"({"action":"set_priority","target":"src/a.rs","scope":"project","value":"0.90"})");
  EXPECT_EQ(json::dump(args[1]), R"({"action":"set_view","target":"a.rs","scope":"project","value":"map"})");
}

TEST(ContextControl, LiftingAPinOrKeepOut) {
  CliWorld w;
  const std::string folder = w.app.string();
  // With an absolute path the removal answers with a document, not with the text that other
  // ctx_control actions give, so the result can be checked for path and removed.
  auto un = context_control(folder, "unpin", folder + "/src/a.rs", std::nullopt);
  ASSERT_TRUE(un) << un.error();
  EXPECT_EQ(write_record(*un)["via"], "cli");
  EXPECT_EQ(write_record(*un)["doc"]["removed"], true);
  auto inc = context_control(folder, "include", folder + "/src/b.rs", std::nullopt);
  ASSERT_TRUE(inc) << inc.error();
  EXPECT_EQ(write_record(*inc)["doc"]["path"], folder + "/src/b.rs");

  CliWorld broken(kAllKinds,
                  {{"context", {{"out", {{"overlays.removed", R"({"kind":"overlays.removed","path":3})"}}}}}});
  // path is a number and removed is absent, so both are named. The tool did run and the pin may be
  // gone already, which is why the message says not confirmed rather than failed, and nothing is
  // repeated.
  EXPECT_EQ(context_control(broken.app.string(), "unpin", broken.app.string() + "/a", std::nullopt).error(),
            "Not confirmed (Ondrel's answer has no path, removed). The card's list shows whether it happened; nothing "
            "was sent again.");
  // An empty list of kinds stands for a tool without the removal. Constructing this world also
  // forgets the kinds learned from the ones before it.
  CliWorld old(Json::array());
  EXPECT_EQ(context_control(old.app.string(), "include", old.app.string() + "/a", std::nullopt).error(),
            "This Ondrel version has no overlays.removed yet. It comes with a Ondrel update.");
}

TEST(ContextCheckpoint, RestoreSavesFirstAndChecksTheRef) {
  const std::string ref = "0123456789abcdef0123456789abcdef01234567";
  CliWorld w;
  const std::string folder = w.app.string();
  // A ref has to appear in the project's checkpoint list before anything is sent. A diff without a
  // ref gets the same refusal, and an unknown action is refused even with a good ref.
  EXPECT_EQ(context_checkpoint(folder, "restore", std::string("feedbeef"), std::nullopt).error(),
            "That checkpoint is not in this project's list.");
  EXPECT_EQ(context_checkpoint(folder, "diff", std::nullopt, std::nullopt).error(),
            "That checkpoint is not in this project's list.");
  EXPECT_EQ(context_checkpoint(folder, "rewind", ref, std::nullopt).error(), "unknown action rewind");
  EXPECT_TRUE(w.runs({"call"}).empty());

  // A message of nothing but spaces counts as none, so the default "Snapshot from Ondrel" is sent,
  // as the list below shows.
  auto snap = context_checkpoint(folder, "snapshot", std::nullopt, std::string("   "));
  ASSERT_TRUE(snap);
  EXPECT_EQ(json::dump(write_record(*snap)), R"({"via":"cli","text":""})");
  auto restored = context_checkpoint(folder, "restore", ref, std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  auto diff = context_checkpoint(folder, "diff", ref, std::nullopt);
  ASSERT_TRUE(diff);
  EXPECT_EQ(write_record(*diff)["text"], "done ctx_checkpoint diff");
  std::vector<std::string> sent;
  for (const auto& e : w.log())
    if (e.contains("tool_call")) sent.push_back(json::dump(e["arguments"]));
  // Three actions make four calls, because restore first takes a snapshot named after the short
  // ref. Restore sends the ref as "ref", diff as "from". The second literal needs its x delimiter,
  // since the text itself contains a closing bracket followed by a quote.
  const std::vector<std::string> want = {R"({"action":"snapshot","message":"Snapshot from Ondrel"})",
                                         R"x({"action":"snapshot","message":"Before restoring 0123456 (Ondrel)"})x",
                                         R"({"action":"restore","ref":")" + ref + R"("})",
                                         R"({"action":"diff","from":")" + ref + R"("})"};
  EXPECT_EQ(sent, want);

  // The checkpoint is found by its id too; a snapshot that fails restores nothing.
  CliWorld failing(kAllKinds,
                   {{"cli_tool_outcomes", {{"ctx_checkpoint:snapshot", {{"err", "disk full\n"}, {"exit", 1}}}}},
                    {"context", {{"docs", {{"checkpoints.list", {{"checkpoints", {{{"id", "cp-1"}}}}}}}}}}});
  // "cp-1" matches the id of a listed checkpoint, so the refusal comes from the snapshot. Its
  // error output loses the line break before it is put in the brackets.
  auto refused = context_checkpoint(failing.app.string(), "restore", std::string("cp-1"), std::nullopt);
  EXPECT_EQ(refused.error(), "Nothing was restored: the current state could not be saved first (disk full).");
  size_t restores = 0;
  for (const auto& e : failing.log())
    if (e.contains("tool_call") && e["arguments"]["action"] == "restore") ++restores;
  EXPECT_EQ(restores, 0u);
}

TEST(ContextCheckpoint, ThroughTheDaemonsToolRoute) {
  const std::string ref = "0123456789abcdef0123456789abcdef01234567";
  StandinWorld w;
  const Json routes = {{{"kind", "checkpoints.list"},
                        {"method", "GET"},
                        {"path", "/v1/local/checkpoints"},
                        {"params", {"project_root"}}}};
  // The listed route takes project_root and so do the daemon's tool calls, so both the check of
  // the ref and the two calls can go through the daemon.
  w.scenario({{"routes", routes}, {"tool_calls", {{"project_root", true}}}});
  forget_cli_kinds_for_tests();
  auto restored = context_checkpoint(w.app.string(), "restore", ref, std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(write_record(*restored)["via"], "service");
  std::vector<std::string> actions;
  // Log entries of other kinds may have no path; value gives an empty string for those instead of
  // throwing.
  for (const auto& e : w.log())
    if (e.value("path", "") == "/v1/tools/call") actions.push_back(e["body"]["arguments"]["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"snapshot", "restore"}));

  w.scenario({{"routes", routes},
              {"tool_calls", {{"project_root", true}}},
              {"tool_outcomes", {{"ctx_checkpoint:snapshot", {{"text", "No room left."}, {"is_error", true}}}}}});
  // Here the tool call itself is answered, but flagged with is_error. That must stop the restore
  // just as a failed command does, and the text is quoted with its own full stop.
  EXPECT_EQ(context_checkpoint(w.app.string(), "restore", ref, std::nullopt).error(),
            "Nothing was restored: the current state could not be saved first (No room left.).");
  actions.clear();
  for (const auto& e : w.log())
    if (e.value("path", "") == "/v1/tools/call") actions.push_back(e["body"]["arguments"]["action"]);
  // Changing the scenario does not empty the log, so the first two entries are from the successful
  // restore. Only one snapshot was added, with no restore after it.
  EXPECT_EQ(actions, (std::vector<std::string>{"snapshot", "restore", "snapshot"}));
  forget_cli_kinds_for_tests();
}

}  // namespace
}  // namespace ondrel
