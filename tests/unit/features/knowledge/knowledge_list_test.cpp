// A project's knowledge answer: the export read out of the tool's output,
// the filters, counts, order and cap, the query, and the reads against the
// companion stand-in (daemon first, the export without it, the cache, the
// account scope) here and on the ssh rig's host.
#include "features/knowledge/knowledge_list.hpp"

#include <gtest/gtest.h>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/host_files_state.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;
using testing::StandinWorld;

// Builds a record in the form the answer shows, not the form the export delivers. The defaults
// give a verified fact from a code file, so a case spells out only what it varies.
Json view(const std::string& text, const std::string& updated, const char* status = "verified",
          const char* kind = "code", const std::string& source = "a.c") {
  return Json{{"text", text},     {"category", "fact"},  {"key", nullptr},     {"status", status}, {"reason", nullptr},
              {"source", source}, {"source_kind", kind}, {"updated", updated}, {"auto", false}};
}

// Keeps the order of the facts, so one comparison against a list checks the selection and the
// sorting together. The answer must hold a facts list, since a const lookup adds no missing
// member.
std::vector<std::string> texts(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& f : answer["facts"]) out.push_back(f["text"]);
  return out;
}

// There are 250 facts against a cap of 200. The conflicting ones carry the oldest times on
// purpose: a plain newest-first cut would keep 190 verified and just 10 conflicting facts.
TEST(KnowledgeAnswer, ConflictingFactsAreCutLastAndShownNewestFirst) {
  std::vector<Json> facts;
  // The remainder of i by 9 gives days 10 to 18, two digits each time, so comparing the times as
  // text agrees with their order in time.
  for (int i = 0; i < 60; ++i)
    facts.push_back(view("c" + std::to_string(i), "2020-01-" + std::to_string(10 + i % 9), "conflicting"));
  // Adding 1000 keeps the number at four digits. Without it "2025-9" would sort after "2025-10"
  // and the positions checked below would not hold.
  for (int i = 0; i < 190; ++i) facts.push_back(view("n" + std::to_string(i), "2025-" + std::to_string(1000 + i)));
  Json a = write_record(build_knowledge_answer(facts, " /p ", 3));
  // Total and counts describe the facts before the cap, so they add up to 250 although 200 are
  // shown.
  EXPECT_EQ(a["total"], 250);
  EXPECT_EQ(a["counts"], Json::parse(R"({"verified":190,"provisional":0,"conflicting":60})"));
  ASSERT_EQ(a["facts"].size(), 200u);
  // Adds a bool per fact: the 60 conflicting facts must all have survived, which leaves 200 - 60 =
  // 140 places for verified ones.
  size_t conflicting = 0;
  for (const auto& f : a["facts"]) conflicting += f["status"] == "conflicting";
  EXPECT_EQ(conflicting, 60u);
  EXPECT_EQ(a["facts"][0]["text"], "n189");
  // Position 139 is the last of the 140 verified places: 189 - 139 = 50. The facts n49 to n0 are
  // the 50 that were cut.
  EXPECT_EQ(a["facts"][139]["text"], "n50");
  // The root was handed in as " /p ", so the surrounding blanks are trimmed off.
  EXPECT_EQ(a["project_root"], "/p");
  EXPECT_EQ(a["reason"], nullptr);
  EXPECT_EQ(a["auto_captured"], 3);
  // Facts without a time come last; vaults are named once, in shown order.
  Json b = write_record(build_knowledge_answer(
      {view("none", ""), view("v1", "2024", "verified", "cloud", "Cloud Cloud alpha"),
       view("v2", "2025", "verified", "cloud", "Cloud beta"), view("v3", "2023", "verified", "cloud", "Cloud beta")},
      Json(), 0));
  // Times 2025, 2024 and 2023 put v2 before v1 before v3, and the empty time goes last.
  EXPECT_EQ(texts(b), (std::vector<std::string>{"v2", "v1", "v3", "none"}));
  // The vault name is the source without its leading "Cloud", also when that word is doubled. The
  // name beta comes first because v2 is shown first, and v3 adds no second one.
  EXPECT_EQ(b["vaults"], Json({"beta", "alpha"}));
  EXPECT_EQ(write_record(build_knowledge_answer({}, "", 0))["reason"], kNothingYet);
}

TEST(KnowledgeAnswer, QueryAndLimit) {
  // The times 3, 2 and 1 fix the shown order to the order written here, so the expected lists
  // below can be read straight off it.
  const KnowledgeListed a = build_knowledge_answer({view("Port is 8080", "3"),
                                                    view("Build with ninja", "2", "verified", "code", "CMakeLists.txt"),
                                                    view("port for tests", "1")},
                                                   Json(), 0);
  // The field matched is the number of facts the query lets through before the limit cuts the
  // list, so it can be larger than the number shown.
  struct Case {
    std::optional<std::string> query;
    size_t limit;
    std::vector<std::string> shown;
    size_t matched;
  };
  // A blank query lets all three through. "PORT 8080" matches by separate words, as "Port is 8080"
  // has another word between them, and "port for tests" fails for lack of 8080. The word
  // "cmakelists" is found in the source, not in the text. A limit of 0 shows nothing but still
  // reports 2 matches.
  const std::vector<Case> cases = {
      {"  \t ", 200, {"Port is 8080", "Build with ninja", "port for tests"}, 3},
      {"PORT 8080", 200, {"Port is 8080"}, 1},
      {"cmakelists", 200, {"Build with ninja"}, 1},
      {"port", 0, {}, 2},
      {"port", 1, {"Port is 8080"}, 2},
  };
  // Every case starts from the same unfiltered answer, so no query sees what an earlier one has
  // narrowed.
  for (const auto& c : cases) {
    Json r = write_record(apply_knowledge_query(a, c.query, c.limit));
    EXPECT_EQ(texts(r), c.shown) << c.query.value_or("");
    EXPECT_EQ(r["matched"], c.matched) << c.query.value_or("");
  }
  // A refused call has no count to narrow.
  EXPECT_EQ(write_record(apply_knowledge_query(KnowledgeRefused{{}, "invalid host", {}}, "x", 1)),
            Json::parse(R"({"ok":false,"reason":"invalid host","facts":[]})"));
  // Every other form gets the count, the failed ones with nothing in it.
  EXPECT_EQ(write_record(apply_knowledge_query(KnowledgeAccountChanged{}, "x", 1)),
            Json::parse(R"({"ok":false,"available":false,"code":"account_changed","facts":[],"matched":0})"));
  // Without a query the count is still added, so a reader of the answer finds matched in the
  // failed form too.
  EXPECT_EQ(write_record(apply_knowledge_query(knowledge_failure_answer(Failure{ErrorCode::not_connected, "gone"}),
                                               std::nullopt, 5)),
            Json::parse(R"({"ok":false,"reason":"gone","facts":[],"total":0,)"
                        R"("counts":{"verified":0,"provisional":0,"conflicting":0},"vaults":[],)"
                        R"("matched":0})"));
}

// Query and facts meet under the full Unicode lower-case mapping.
TEST(KnowledgeAnswer, QueryOutsideAscii) {
  const KnowledgeListed a = build_knowledge_answer({view("Größe ÄNDERN", "2"), view("ΟΔΟΣ", "1")}, Json(), 0);
  // Lower-casing turns GRÖSSE into grösse, and ß stays ß. The two therefore differ; case folding,
  // which maps ß to ss, would have made them equal.
  EXPECT_EQ(texts(write_record(apply_knowledge_query(a, "ändern GRÖSSE", 200))), std::vector<std::string>{});
  // The words stand in the other order than in the fact, so they are looked up one by one.
  EXPECT_EQ(texts(write_record(apply_knowledge_query(a, "ändern GRÖßE", 200))),
            std::vector<std::string>{"Größe ÄNDERN"});
  // The capital Σ at the end of a word becomes ς, not σ. A mapping that looks at single letters
  // without their place would give σ and miss this query.
  EXPECT_EQ(texts(write_record(apply_knowledge_query(a, "οδος", 200))), std::vector<std::string>{"ΟΔΟΣ"});
}

// Of the eight facts two have expired, three are counted as captured automatically and three are
// shown. An expired fact is not in the automatic count.
TEST(KnowledgeExport, ReadFromTheToolsOutput) {
  const std::string now = now_text();
  // Twenty characters is the length of a time such as 2025-01-02T03:04:05Z, in whole seconds. The
  // first fact below relies on it: its end equals the current second or lies before it, and both
  // count as expired.
  ASSERT_EQ(now.size(), 20u);
  // The offset has to be worked in before comparing times, and a blank valid_until means no end.
  // "Read src/main.c" counts as automatic while the bare "Read" in the same category stays. The
  // category and the session marker are recognised with blanks around them.
  Json facts = Json::array({
      {{"value", "expired"}, {"valid_until", now}},
      {{"value", "expired earlier, other zone"}, {"valid_until", "2000-01-01T05:00:00+04:00"}},
      {{"value", "stays"}, {"valid_until", " "}, {"changed_at", "2025-01-02"}},
      {{"value", "later"}, {"valid_until", "2999-01-01T00:00:00+01:00"}, {"changed_at", "2025-01-03"}},
      {{"category", "finding"}, {"value", "Read src/main.c"}},
      {{"category", "finding"}, {"value", "Read"}, {"changed_at", "2025-01-01"}},
      {{"category", " auto:files"}, {"value", "x"}},
      {{"source_session", " auto-capture "}, {"value", "x"}},
  });
  // Log text and another object before the export, and a trailer after it.
  std::string out = "loading {not json} {\"kind\":\"progress\"}\n" +
                    Json{{"project_root", "/p"}, {"facts", facts}}.dump() + "\ntrailer }";
  // The reader must pass over braces that hold no JSON and an object without facts, then stop at
  // the end of the export although another brace follows.
  Json a = write_record(parse_knowledge_export(true, out, ""));
  EXPECT_EQ(texts(a), (std::vector<std::string>{"later", "stays", "Read"})) << a.dump();
  EXPECT_EQ(a["auto_captured"], 3);
  EXPECT_EQ(a["project_root"], "/p");

  struct Case {
    bool ok;
    std::string out, err, reason;
  };
  // Runs of white space in the error text shrink to one blank. The 300 letters are cut to 239 plus
  // the ellipsis, 240 characters in all. Blank output is a failure even when the tool reported
  // success.
  const std::vector<Case> failures = {
      {true, R"({"facts": {}})", "", "The knowledge export has no list of facts."},
      {false, "", "\n  error:   the   store\tis locked \n", "error: the store is locked"},
      {true, " \n", "", "ondrel printed no knowledge"},
      {false, "", "", "ondrel knowledge export failed"},
      {false, "", std::string(300, 'x'), std::string(239, 'x') + "…"},
  };
  for (const auto& c : failures) {
    Json f = write_record(parse_knowledge_export(c.ok, c.out, c.err));
    EXPECT_EQ(f["ok"], false);
    EXPECT_EQ(f["reason"], c.reason) << c.err;
  }
  // This sentence from the tool is a success with nothing in it, not a parse error. Comparing the
  // dumped text also fixes the order of the members.
  Json none = write_record(parse_knowledge_export(true, "No knowledge stored for this project.", ""));
  EXPECT_EQ(none.dump(), R"({"ok":true,"reason":"No knowledge for this project yet.","facts":[],"total":0,)"
                         R"("counts":{"verified":0,"provisional":0,"conflicting":0},"vaults":[]})");
}

TEST(KnowledgeExport, DaemonBodies) {
  // An empty optional says the body is no usable answer, which is different from a body that holds
  // an error: that one becomes a failed answer with a reason.
  auto daemon = [](std::string_view body) {
    return knowledge_from_daemon_body(body).transform(write_record<KnowledgeAnswer>);
  };
  EXPECT_FALSE(daemon("not json"));
  EXPECT_FALSE(daemon(R"({"kind":"other"})"));
  // A project the daemon doesn't know is reported as having no knowledge yet, with ok true.
  auto empty = daemon(R"({"kind":"error","error":{"code":"no_project"}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["ok"], true);
  EXPECT_EQ((*empty)["reason"], kNothingYet);
  EXPECT_EQ((*daemon(R"({"kind":"error","error":{"code":"x","message":"Locked."}})"))["reason"], "Locked.");
  EXPECT_EQ((*daemon(R"({"kind":"error"})"))["reason"], "Ondrel reported an error.");
  auto listed = daemon(
      R"({"kind":"knowledge.list","project_root":"/p","excluded_noise":4,"facts":[{"text":"a","updated":"1"},{"x":1}]})");
  // The second fact has no text and is dropped; the rest of the list is kept. The daemon's
  // excluded_noise is passed on as auto_captured.
  EXPECT_EQ(texts(*listed), std::vector<std::string>{"a"});
  EXPECT_EQ((*listed)["auto_captured"], 4);
}

// The stand-in's store seeded for one project, with the daemon's list route.
struct KnowledgeWorld : StandinWorld {
  // With daemon_route false no list route is offered, so the reads of such a test go through the
  // export.
  explicit KnowledgeWorld(bool daemon_route = true) {
    // The path is the key of the seed and is compared with the answer's project_root, so links in
    // the temporary folder's path are resolved first.
    project = fs::canonical(mkdir("proj")).string();
    // The cache and the account scope outlive a single test, so they are emptied here and again in
    // the destructor.
    clear_knowledge_cache();
    reset_account_scope_for_tests();
    Json routes = Json::array();
    if (daemon_route)
      routes.push_back({{"kind", "knowledge.list"},
                        {"method", "GET"},
                        {"path", "/v1/local/knowledge"},
                        {"params", {"project_root", "limit"}}});
    // Two facts are shown and "Read a.c" is counted as automatic. Tests copy this scenario, change
    // the copy and publish it, so the original can be put back.
    base = {
        {"routes", routes},
        {"knowledge_seed",
         {{project,
           {{{"value", "Build with ninja"}, {"category", "procedure"}, {"key", "build"}, {"changed_at", "2025-02-01"}},
            {{"value", "Port is 8080"}, {"category", "fact"}, {"key", "port"}, {"changed_at", "2025-03-01"}},
            {{"value", "Read a.c"}, {"category", "finding"}}}}}}};
    scenario(base);
  }
  ~KnowledgeWorld() {
    clear_knowledge_cache();
    reset_account_scope_for_tests();
  }
  size_t exports() const { return runs({"knowledge", "export"}).size(); }
  size_t daemon_reads() const { return requests("GET", "/v1/local/knowledge"); }
  std::string project;
  Json base;
};

TEST(KnowledgeRead, DaemonFirstThenCacheThenForce) {
  KnowledgeWorld w;
  // The time is handed to the reads, so the cache can age without the test waiting.
  testing::FakeClock clock;
  ASSERT_TRUE(connect_service(true));
  Json a = write_record(list_knowledge(w.project, false, clock.now()));
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(texts(a), (std::vector<std::string>{"Port is 8080", "Build with ninja"}));
  EXPECT_EQ(a["auto_captured"], 1);
  EXPECT_EQ(a["project_root"], w.project);
  EXPECT_EQ(w.daemon_reads(), 1u);
  EXPECT_EQ(w.exports(), 0u);
  // The daemon's list shape and the export give the same records.
  w.stop_daemon();
  // The daemon is gone, so the remembered connection to it must go too before the next read looks
  // for a source.
  forget_service_handle();
  // Force skips the answer just stored, and the new answer takes its place for the reads below.
  Json exported = write_record(list_knowledge(w.project, true, clock.now()));
  EXPECT_EQ(exported["facts"], a["facts"]);
  EXPECT_EQ(w.exports(), 1u);

  // Within 60 s the stored answer, even after the facts changed.
  fs::remove(w.data / "standin-knowledge.json");
  // The stored facts were removed above so that this changed seed takes effect at the next real
  // read.
  Json changed = w.base;
  changed["knowledge_seed"][w.project] = Json::array({{{"value", "New"}, {"changed_at", "2026"}}});
  w.scenario(changed);
  EXPECT_EQ(texts(write_record(list_knowledge(w.project, false, clock.now()))), texts(a));
  EXPECT_EQ(w.exports(), 1u);
  // One second short of the life the entry still serves. At exactly kKnowledgeLife it no longer
  // does, which also shows that reading an entry does not renew its age.
  clock.advance(kKnowledgeLife - std::chrono::seconds(1));
  EXPECT_EQ(texts(write_record(list_knowledge(w.project, false, clock.now()))), texts(a));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(texts(write_record(list_knowledge(w.project, false, clock.now()))), std::vector<std::string>{"New"});
  EXPECT_EQ(w.exports(), 2u);
  // The entry is brand new here, yet force runs the export again.
  EXPECT_EQ(texts(write_record(list_knowledge(w.project, true, clock.now()))), std::vector<std::string>{"New"});
  EXPECT_EQ(w.exports(), 3u);
}

TEST(KnowledgeRead, AnErrorStatusWithoutTheContractFallsBackToTheExport) {
  KnowledgeWorld w;
  ASSERT_TRUE(connect_service(true));
  // The second body would be taken as an answer under a good status, as DaemonBodies shows. With
  // status 404 and no contract member neither is believed, and the export supplies the facts.
  for (const char* body : {R"({"kind":"error","error":{"code":"not_found"}})",
                           R"({"kind":"error","error":{"code":"x","message":"Locked."}})"}) {
    Json sc = w.base;
    sc["route_bodies"] = {{"knowledge.list", {{"status", 404}, {"body", body}}}};
    w.scenario(sc);
    // Force is needed in the loop: otherwise the second round would be served from the first one's
    // cache entry and never reach its body.
    Json a = write_record(list_knowledge(w.project, true));
    EXPECT_EQ(texts(a), (std::vector<std::string>{"Port is 8080", "Build with ninja"})) << body << a.dump();
  }
  EXPECT_EQ(w.exports(), 2u);
}

TEST(KnowledgeRead, FailuresAreNotStoredAndAnAccountChangeDropsTheCache) {
  KnowledgeWorld w(false);
  Json failing = w.base;
  failing["knowledge_export_fail"] = "store locked";
  w.scenario(failing);
  EXPECT_EQ(write_record(list_knowledge(w.project, false))["reason"], "error: store locked");
  EXPECT_EQ(knowledge_cache_size(), 0u);
  w.scenario(w.base);
  // The same call without force reads again, because the failure before it left no entry.
  EXPECT_EQ(write_record(list_knowledge(w.project, false))["ok"], true);
  EXPECT_EQ(w.exports(), 2u);
  EXPECT_EQ(knowledge_cache_size(), 1u);

  // The scope starts empty, so ann is noted first to give bob something to differ from. The change
  // of account is what empties the cache.
  const Json first = {{"ok", true}, {"connected", true}, {"account", "ann"}};
  note_connected_account(first, account_generation());
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "bob"}}, account_generation());
  EXPECT_EQ(knowledge_cache_size(), 0u);
  list_knowledge(w.project, false);
  EXPECT_EQ(w.exports(), 3u);

  EXPECT_EQ(write_record(list_knowledge((w.root / "gone").string(), false))["reason"], "folder not found");
  w.uninstall();
  // The place where the tool was found is remembered, so it has to be forgotten for the removal to
  // count.
  forget_ondrel_location();
  // The export runs through the login shell, whose own line says why.
  const std::string why = write_record(list_knowledge(w.project, true))["reason"];
  EXPECT_NE(why, "ondrel was not found on this computer");
  // Shells word this differently, such as "ondrel: command not found" or "ondrel: not found", so
  // just the common parts are checked.
  EXPECT_TRUE(why.find("ondrel: ") != std::string::npos && why.find("not found") != std::string::npos) << why;
}

TEST(KnowledgeRead, TheCommandChecksItsArguments) {
  // Declared before the dispatcher, so it is destroyed after it.
  HostFileService host_files;
  KnowledgeWorld w(false);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "knowledge"));
  testing::hand_host_files(d, host_files);
  auto call = [&](Json body) { return testing::call_command(d, "project_knowledge", body).value(); };
  // A name with a leading dash would look like an option to ssh. The command itself succeeds and
  // the refusal lies in its answer.
  EXPECT_EQ(call({{"cwd", w.project}, {"host", "-bad"}}),
            Json::parse(R"({"ok":false,"reason":"invalid host","facts":[]})"));
  // A folder holding a NUL names no folder: not found, like any missing one.
  EXPECT_EQ(call({{"cwd", w.project + std::string("\0/x", 3)}})["reason"], "folder not found");
  // Both shown facts contain an "i", so matched is 2 while the limit lets one through.
  Json limited = call({{"cwd", w.project}, {"limit", 1}, {"query", "i"}});
  EXPECT_EQ(limited["facts"].size(), 1u);
  EXPECT_EQ(limited["matched"], 2);
  limited.erase("facts");
  EXPECT_EQ(limited.dump(), R"({"ok":true,"reason":null,"project_root":)" + Json(w.project).dump() +
                                R"(,"total":2,"counts":{"verified":0,"provisional":2,"conflicting":0},"vaults":[],)"
                                R"("auto_captured":1,"matched":2})");
  EXPECT_EQ(call({{"cwd", w.project}, {"limit", 500}})["facts"].size(), 2u);
  // One export for all the calls above: the query and the limit work on the stored answer, and the
  // two refused calls never got as far as the tool.
  EXPECT_EQ(w.exports(), 1u);
  EXPECT_EQ(testing::call_command(d, "project_knowledge", {{"force", true}}).ok, false);
}

TEST(KnowledgeRead, OnTheRigHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  ondrel::HostFileService host_files;
  // No KnowledgeWorld clears the cache here, and the size checked below must count this test's
  // entry alone.
  clear_knowledge_cache();
  // An absolute path, because the tilde would not expand inside the quotes below and the seed
  // needs the same text as its key.
  const std::string dir = rig->home() + "/" + rig->scratch() + "/know";
  const std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  rig->host_bash("mkdir -p ~/.local/bin '" + dir + "' && cp '" + standin +
                 "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
  Json seed = {{"knowledge_seed", {{dir, {{{"value", "On the host"}, {"changed_at", "2025"}}}}}}};
  // The quoted end mark keeps the shell from expanding anything in the JSON, and it must stand
  // alone on its line.
  rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" + seed.dump() + "\nEOF_S");
  Json a = write_record(knowledge_answer_for_place(host_files, std::string(SshRig::kAlias), dir, false));
  EXPECT_EQ(texts(a), std::vector<std::string>{"On the host"}) << a.dump();
  // Its own cache entry, apart from the same folder here.
  EXPECT_EQ(knowledge_cache_size(), 1u);
  EXPECT_EQ(write_record(
                knowledge_answer_for_place(host_files, std::string(SshRig::kAlias), dir + "/missing", false))["reason"],
            "folder not found on the host");
  // One ill-formed byte in the host's output costs that character only.
  rig->host_bash(
      "cat > ~/.local/bin/ondrel <<'EOF_S'\n#!/bin/sh\n"
      "printf '{\"facts\":[{\"value\":\"caf\\303\",\"changed_at\":\"2025\"}]}\\n'\nEOF_S\n"
      "chmod +x ~/.local/bin/ondrel");
  // Octal 303 is the byte 0xC3, which opens a two-byte character, but a quote follows. The byte
  // becomes U+FFFD and the quote still closes the string. Force is needed since this folder's
  // earlier answer is cached.
  Json odd = write_record(knowledge_answer_for_place(host_files, std::string(SshRig::kAlias), dir, true));
  EXPECT_EQ(texts(odd), std::vector<std::string>{"caf\xEF\xBF\xBD"}) << odd.dump();
  // Removes the tool and its data so that later tests on the rig do not find them; the final true
  // makes the line succeed regardless.
  rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
  clear_knowledge_cache();
}

}  // namespace
}  // namespace ondrel::knowledge
