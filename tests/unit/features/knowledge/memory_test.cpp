// The Orchestrator's memory: the tool's answers read, the partial re-reads
// after a withheld answer, and the reads and removals against the companion
// stand-in (daemon route, command line, the ssh rig's host).
#include "features/knowledge/memory.hpp"

#include <gtest/gtest.h>

#include "app/registration.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/host_files_state.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;
using testing::StandinWorld;

// Puts the contract member in front of the given members, because an answer is accepted by its
// contract and not by its kind alone.
std::string doc(const Json& body) {
  Json d = {{"contract", "local-read/1"}};
  for (const auto& [k, v] : body.items()) d[k] = v;
  return d.dump();
}

TEST(MemoryAnswer, ReadFromTheToolsOutput) {
  // Kept as text so that the same characters go into the input and into the expected dump.
  const std::string facts = R"([{"category":"decision","key":"k","text":"t"}])";
  struct Case {
    std::string out, err, expected;
  };
  // The first case holds two objects of the same kind, and the one with the other contract is
  // passed over. Without a total the facts are counted, giving 1, while a given total of 9 stands
  // even with no facts. The withheld reason takes its code out of the message. Usage text on the
  // error stream means the tool is too old. Other plain text gives its first line, trimmed, as the
  // reason.
  const std::vector<Case> cases = {
      {"log {\"contract\":\"other/1\",\"kind\":\"knowledge.list\"} " +
           doc({{"kind", "knowledge.list"}, {"facts", Json::parse(facts)}}) + " }",
       "", R"({"ok":true,"facts":)" + facts + R"(,"total":1,"truncated":false})"},
      {doc({{"kind", "knowledge.list"}, {"total", 9}, {"truncated", true}}), "",
       R"({"ok":true,"facts":[],"total":9,"truncated":true})"},
      {doc({{"kind", "error"}, {"error", {{"code", "withheld"}, {"message", "blocked: release.unadmitted_content"}}}}),
       "",
       R"({"ok":false,"needs_update":false,"withheld":true,"reason":"Ondrel withheld the records (release.unadmitted_content): a record trips the gateway's redaction floor.","facts":[],"total":0})"},
      {doc({{"kind", "error"}, {"error", {{"code", "no_project"}}}}), "", R"({"ok":true,"facts":[],"total":0})"},
      {doc({{"kind", "error"}, {"error", {{"code", "busy"}}}}), "",
       R"({"ok":false,"needs_update":false,"reason":"Ondrel reported an error.","facts":[],"total":0})"},
      {doc({{"kind", "docs.list"}}), "",
       R"({"ok":false,"needs_update":false,"reason":"Unexpected answer from Ondrel (docs.list).","facts":[],"total":0})"},
      {doc({}), "",
       R"({"ok":false,"needs_update":false,"reason":"Unexpected answer from Ondrel.","facts":[],"total":0})"},
      {"", "Usage: ondrel knowledge <export>",
       R"({"ok":false,"needs_update":true,"reason":"Needs a newer Ondrel (Local Read v1: ondrel knowledge list --json).","facts":[],"total":0})"},
      {"No knowledge stored.", "", R"({"ok":true,"facts":[],"total":0})"},
      {"\n  first line  \nsecond", "",
       R"({"ok":false,"needs_update":false,"reason":"first line","facts":[],"total":0})"},
      {" ", "", R"({"ok":false,"needs_update":false,"reason":"Ondrel did not answer.","facts":[],"total":0})"},
  };
  // Comparing dumps rather than values also pins the order of the members and shows that withheld
  // is absent from the other failures.
  for (const auto& c : cases) EXPECT_EQ(parse_memory_answer(c.out, c.err).dump(), c.expected) << c.out << c.err;
}

// What the reader was asked for, in call order, so the test can check the sequence of the smaller
// reads and not just their result.
struct Read {
  uint32_t limit;
  std::optional<std::string> category, query;
};

TEST(MemoryAnswer, WithheldIsReadAgainInParts) {
  const Json withheld = memory_withheld_answer("no");
  // The second note is there to show that a note is picked by its key and not by its position.
  const Json handoff = {{"ok", true},
                        {"facts",
                         {{{"category", "handoff"}, {"key", "handoff-c1"}, {"text", "h"}},
                          {{"category", "handoff"}, {"key", "handoff-c0"}, {"text", "old"}}}}};
  // Repeats handoff-c1 with another text, so the test can tell which of two copies is kept.
  const Json all = {{"ok", true},
                    {"facts",
                     {{{"category", "decision"}, {"key", "d"}, {"text", "d"}},
                      {{"category", "handoff"}, {"key", "handoff-c1"}, {"text", "again"}}}}};
  std::vector<Read> reads;
  bool handoff_category_fails = false;
  // Acts as a tool that withholds any list above 50 records but gives the hand-off notes when
  // asked by category. With the flag set, the category alone fails and the category with a query
  // works.
  MemoryReader reader = [&](uint32_t limit, const auto& category, const auto& query) {
    reads.push_back({limit, category, query});
    if (category) return handoff_category_fails && !query ? memory_error_answer("x", false) : handoff;
    return limit > 50 ? withheld : all;
  };
  // Three reads follow: the hand-off category, then 200 records, which are withheld, then 50,
  // which come through.
  Json partial = reread_withheld_memory(withheld, reader, "handoff-c1");
  std::vector<std::string> keys;
  for (const auto& f : partial["facts"]) keys.push_back(f["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"handoff-c1", "handoff-c0", "d"}));
  // The text is "h", not "again": the copy read first wins, and the duplicate is not counted, so 2
  // notes and 1 decision make a total of 3.
  EXPECT_EQ(partial["facts"][0]["text"], "h");
  EXPECT_EQ(partial["total"], 3);
  // The answer is ok but still marked withheld, since a record may be missing from it.
  EXPECT_EQ(partial["withheld"], true);
  EXPECT_EQ(partial["reason"], withheld["reason"].get<std::string>() +
                                   " The other records were read one part at a time; only the part with that record "
                                   "is missing.");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[1].limit, 200u);
  EXPECT_EQ(reads[2].limit, 50u);

  // The category read failing, the hand-off key picks its own note.
  handoff_category_fails = true;
  reads.clear();
  // The answer to the query holds both notes, handoff-c1 first. The one whose key equals the
  // hand-off key must be chosen, or another conversation's note would lead the list.
  Json own = reread_withheld_memory(withheld, reader, "handoff-c0");
  EXPECT_EQ(own["facts"][0]["text"], "old");
  EXPECT_EQ(reads[1].query, "handoff-c0");
  EXPECT_EQ(reads[1].limit, 50u);
  // Not withheld: unchanged, nothing read.
  reads.clear();
  EXPECT_EQ(reread_withheld_memory(all, reader, std::nullopt), all);
  EXPECT_TRUE(reads.empty());
  // Unusable hand-off keys are ignored.
  for (std::string key : {std::string(201, 'k'), std::string("a\tb"), std::string("  ")})
    EXPECT_FALSE(usable_entry_text(key)) << key;
  // Blanks are trimmed before the length is measured, so these 202 characters pass as 200. The
  // hand-off key below differs, as it is never trimmed.
  EXPECT_EQ(usable_entry_text(" " + std::string(200, 'k') + " "), std::string(200, 'k'));
  // The hand-off key: a control character anywhere, even at either end, makes
  // it unusable; a usable one is taken as given.
  for (auto [key, want] : {std::pair{std::string("handoff-x\t"), std::optional<std::string>()},
                           {std::string("\thandoff-x"), std::nullopt},
                           {std::string("handoff-x\n"), std::nullopt},
                           {std::string(201, 'k'), std::nullopt},
                           {std::string("  "), std::nullopt},
                           {std::string(" handoff-x "), std::string(" handoff-x ")}})
    EXPECT_EQ(usable_handoff_key(key), want) << key;
}

// The list route takes neither a category nor a query. The second route is the one that removes an
// entry.
constexpr const char* kRoutes = R"([
  {"kind":"knowledge.list","method":"GET","path":"/v1/local/knowledge","params":["project_root","limit"]},
  {"kind":"knowledge.removed","method":"POST","path":"/v1/local/knowledge/removed","params":["project_root"]}])";

// An application state whose Orchestrator folder lies in a folder with a
// quote in its name, and her memory in the stand-in's store.
struct MemoryWorld : StandinWorld {
  // With routes false the daemon offers none, and both reading and removing go through the command
  // line.
  explicit MemoryWorld(bool routes) {
    // The apostrophe in the folder name ends up in the project root, so every command line built
    // from it is a test of the quoting.
    state = std::make_shared<AppState>(AppState::create(mkdir("it's data"), "h", "a", 1));
    // The folder must exist, because a missing one is answered with a reason before the tool is
    // asked.
    fs::create_directories(state->queen_dir);
    queen = state->queen_dir.string();
    d.manage(state);
    testing::hand_host_files(d, host_files);
    // An ASSERT would not compile here, as it returns from the function and a constructor cannot
    // return a value.
    EXPECT_TRUE(register_feature(d, "knowledge"));
    clear_memory_cache();
    // The times put the hand-off note first, the release rule second and the preference last. The
    // key "it's" carries an apostrophe through the removal as well.
    base = {{"routes", routes ? Json::parse(kRoutes) : Json::array()},
            {"knowledge_seed",
             {{queen,
               {{{"category", "decision"},
                 {"key", "release-rule"},
                 {"value", "Releases only with my go"},
                 {"changed_at", "2025-02"}},
                {{"category", "preference"}, {"key", "it's"}, {"value", "Short answers"}, {"changed_at", "2025-01"}},
                {{"category", "handoff"},
                 {"key", "handoff-c1"},
                 {"value", "Working on the parser"},
                 {"changed_at", "2025-03"}}}}}}};
    scenario(base);
  }
  ~MemoryWorld() { clear_memory_cache(); }
  // For calls that are expected to succeed. Tests of a refused call use call_command directly and
  // look at the text.
  Json memory(Json body = Json::object()) { return testing::call_command(d, "queen_memory", body).value(); }
  // Returns the whole answer because its text has two forms: a JSON string on success and plain
  // text on failure.
  testing::CommandAnswer forget(const std::string& category, const std::string& key) {
    return testing::call_command(d, "queen_memory_forget", {{"category", category}, {"key", key}});
  }
  std::vector<std::string> keys(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& f : answer["facts"]) out.push_back(f["key"]);
    return out;
  }
  // Counts runs on this computer. Reads answered by the daemon, the cache or the rig's host do not
  // raise it.
  size_t cli_lists() const { return runs({"knowledge", "list"}).size(); }
  // Stands before the dispatcher it is handed to, since members are destroyed in reverse order and
  // it has to go last.
  HostFileService host_files;
  Dispatcher d;
  std::shared_ptr<AppState> state;
  // The Orchestrator's folder as text, used as the key of the seed and as the expected project
  // root.
  std::string queen;
  Json base;
};

TEST(MemoryRead, ThroughTheDaemonThenForgotten) {
  MemoryWorld w(true);
  ASSERT_TRUE(connect_service(true));
  Json m = w.memory();
  ASSERT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(w.keys(m), (std::vector<std::string>{"handoff-c1", "release-rule", "it's"}));
  // The id joins category and key with a slash, the same form the removal's messages use.
  EXPECT_EQ(m["facts"][1]["id"], "decision/release-rule");
  EXPECT_EQ(w.requests("GET", "/v1/local/knowledge"), 1u);
  // The second read comes from the cache, so the count of requests stays at 1.
  w.memory();
  EXPECT_EQ(w.requests("GET", "/v1/local/knowledge"), 1u);

  // The blanks around the category are trimmed before the entry is looked up, as the reply shows.
  auto said = w.forget("  decision ", "release-rule");
  ASSERT_TRUE(said.ok) << said.text;
  EXPECT_EQ(Json::parse(said.text), "Removed decision/release-rule.");
  // No force is given: a removal must show in the next read, although an answer was stored just
  // before.
  EXPECT_EQ(w.keys(w.memory()), (std::vector<std::string>{"handoff-c1", "it's"}));
  // Removing an entry twice is not an error. The second call succeeds and says that nothing was
  // there.
  EXPECT_EQ(Json::parse(w.forget("decision", "release-rule").text), "decision/release-rule was not there.");
  EXPECT_EQ(w.cli_lists(), 0u);

  // One character over the limit of 200. A refused entry gives plain text, so nothing is parsed
  // here.
  EXPECT_EQ(w.forget("decision", std::string(201, 'k')).text, "Unknown entry.");
  EXPECT_EQ(w.forget("deci\x01sion", "k").text, "Unknown entry.");
  Json odd = w.base;
  // The value is the string "true", not the boolean, and it doesn't count as a confirmation. The
  // reply then claims neither success nor failure.
  odd["route_bodies"] = {{"knowledge.removed", {{"body", doc({{"kind", "knowledge.removed"}, {"removed", "true"}})}}}};
  w.scenario(odd);
  EXPECT_EQ(w.forget("decision", "x").text, "Ondrel did not confirm it; the list shows whether it is gone.");
  // This error carries the contract, so its message is handed on as it stands even though the
  // status is 403.
  odd["route_bodies"] = {
      {"knowledge.removed",
       {{"status", 403},
        {"body", doc({{"kind", "error"}, {"error", {{"code", "forbidden"}, {"message", "Not yours."}}}})}}}};
  w.scenario(odd);
  EXPECT_EQ(w.forget("decision", "x").text, "Not yours.");
}

TEST(MemoryRead, CommandLineWithQuotesIntact) {
  MemoryWorld w(false);
  Json m = w.memory();
  ASSERT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["total"], 3);
  auto runs = w.runs({"knowledge", "list"});
  ASSERT_EQ(runs.size(), 1u);
  // The folder arrives as one argument with its apostrophe, which shows that the quoting held up
  // through the shell.
  EXPECT_EQ(runs[0]["argv"], Json({"knowledge", "list", "--json", "--project-root", w.queen, "--limit", "1000"}));
  // The tool also gets the folder in its environment, and it must be the same one as in the
  // arguments.
  EXPECT_EQ(runs[0]["env"]["ONDREL_PROJECT_ROOT"], w.queen);
  w.memory({{"force", true}});
  EXPECT_EQ(w.cli_lists(), 2u);

  auto said = w.forget("preference", "it's");
  ASSERT_TRUE(said.ok) << said.text;
  EXPECT_EQ(Json::parse(said.text), "Removed preference/it's.");
  // The removal names the entry by category and key and has no folder argument, unlike the list.
  EXPECT_EQ(w.runs({"knowledge", "remove"}).back()["argv"],
            Json({"knowledge", "remove", "--category", "preference", "--key", "it's"}));
  EXPECT_EQ(w.keys(w.memory()), (std::vector<std::string>{"handoff-c1", "release-rule"}));
  // The third list is the read after the removal; the forced read before it was the second.
  EXPECT_EQ(w.cli_lists(), 3u);

  Json old = w.base;
  old["knowledge_old"] = true;
  w.scenario(old);
  Json too_old = w.memory({{"force", true}});
  EXPECT_EQ(too_old["needs_update"], true);
  EXPECT_EQ(too_old["reason"], "Needs a newer Ondrel (Local Read v1: ondrel knowledge list --json).");
  EXPECT_EQ(w.forget("decision", "release-rule").text, "Usage: ondrel knowledge <export|remember> [options]");
}

TEST(MemoryRead, WithheldReadsComeBackInParts) {
  MemoryWorld w(false);
  Json withheld = w.base;
  // Lists above 50 records are withheld, so the usual read of 1000 fails and the smaller reads
  // have to supply the answer.
  withheld["knowledge_withheld"] = {{"message", "release.unadmitted_content in one record"}, {"max_limit", 50}};
  w.scenario(withheld);
  Json m = w.memory({{"handoff", "handoff-c1"}});
  ASSERT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["withheld"], true);
  // The hand-off note is read twice, by its category and within the 50 records, and still appears
  // once.
  EXPECT_EQ(w.keys(m), (std::vector<std::string>{"handoff-c1", "release-rule", "it's"}));
  EXPECT_TRUE(m["reason"].get<std::string>().starts_with("Ondrel withheld the records (release.unadmitted_content)"));
  // The partial answer is kept like any other.
  w.memory();
  EXPECT_EQ(w.cli_lists(), 4u);  // the first read, hand-off notes, 200, then 50
}

TEST(MemoryRead, CommandArgumentsAndMissingFolder) {
  MemoryWorld w(false);
  // A folder of blanks counts as none. Here the folder is known from the application state, but on
  // a host it has to be given.
  EXPECT_EQ(testing::call_command(w.d, "queen_memory", {{"host", SshRig::kAlias}, {"cwd", "  "}}).text,
            "a host needs the Orchestrator's folder there");
  // The host has a blank in it and no folder is given either; the complaint about the host's name
  // comes first.
  EXPECT_EQ(testing::call_command(w.d, "queen_memory", {{"host", "a b"}}).text, "invalid host");
  fs::remove_all(w.queen);
  EXPECT_EQ(w.memory()["reason"], "The Orchestrator's folder is missing.");
  EXPECT_EQ(w.forget("decision", "k").text, "The Orchestrator's folder is missing.");
  // Neither the refused arguments nor the missing folder led to a run of the tool.
  EXPECT_EQ(w.cli_lists(), 0u);
}

// Here the folder is named as project root; on a host the tool runs in it,
// and a query goes only with its category.
TEST(MemoryRead, TheArgumentsHereAndOnAHost) {
  using Args = std::vector<std::string>;
  // This form is one line for a shell, so the path is quoted even when it holds nothing special.
  EXPECT_EQ(memory_list_line("/q", 1000, std::nullopt, std::nullopt),
            "ondrel knowledge list --json --project-root '/q' --limit 1000");
  // An apostrophe cannot stand inside single quotes: the quoting closes, adds an escaped
  // apostrophe and opens again, so q w's becomes 'q w'\''s'.
  EXPECT_EQ(memory_list_line("/q w's", 50, std::string("handoff"), std::string("handoff-c-1")),
            "ondrel knowledge list --json --project-root '/q w'\\''s' --limit 50 --category 'handoff' --query "
            "'handoff-c-1'");
  EXPECT_EQ(memory_list_line("/q", 12, std::nullopt, std::string("x")),
            "ondrel knowledge list --json --project-root '/q' --limit 12 --query 'x'");
  // This form is a list of arguments without quotes, and it names no folder.
  EXPECT_EQ(host_memory_list_args(1000, std::nullopt, std::nullopt),
            (Args{"knowledge", "list", "--json", "--limit", "1000"}));
  EXPECT_EQ(host_memory_list_args(50, std::string("handoff"), std::string("handoff-c-1")),
            (Args{"knowledge", "list", "--json", "--limit", "50", "--category", "handoff", "--query", "handoff-c-1"}));
  // The query x is left out because no category came with it; the same request here, above, keeps
  // it.
  EXPECT_EQ(host_memory_list_args(12, std::nullopt, std::string("x")),
            (Args{"knowledge", "list", "--json", "--limit", "12"}));
}

TEST(MemoryRead, OnTheRigHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  ondrel::HostFileService host_files;
  clear_memory_cache();
  MemoryWorld w(false);
  // Built from the rig's home folder because the seed and the command's cwd must hold the same
  // full path.
  const std::string dir = rig->home() + "/" + rig->scratch() + "/queen";
  const std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  // Old data of the tool is deleted first, so the memory on the host starts from the seed alone.
  rig->host_bash("mkdir -p ~/.local/bin '" + dir + "' && cp '" + standin +
                 "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
  Json seed = {{"knowledge_seed", {{dir, {{{"category", "agent"}, {"key", "a1"}, {"value", "Fast"}}}}}}};
  rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" + seed.dump() + "\nEOF_S");
  Json m = w.memory({{"host", SshRig::kAlias}, {"cwd", dir}});
  EXPECT_EQ(w.keys(m), std::vector<std::string>{"a1"}) << m.dump();
  // One entry: the read here replaces the host's.
  w.memory();
  // The local read ran the tool once, so the host's answer was not mistaken for the one here.
  EXPECT_EQ(w.cli_lists(), 1u);
  // One ill-formed byte in the host's output costs that character only.
  rig->host_bash(
      "cat > ~/.local/bin/ondrel <<'EOF_S'\n#!/bin/sh\n"
      "printf "
      "'{\"contract\":\"local-read/"
      "1\",\"kind\":\"knowledge.list\",\"facts\":[{\"key\":\"a1\",\"text\":\"caf\\303\"}]}\\n'"
      "\nEOF_S\nchmod +x ~/.local/bin/ondrel");
  // Calls the host read directly, past the command and its stored answer, so the replaced tool is
  // sure to be run.
  Json odd = read_memory_on_host(host_files, std::string(SshRig::kAlias), dir, 1000, std::nullopt, std::nullopt);
  // Stops the test here if the list is empty, since the next line takes its first element.
  ASSERT_EQ(odd["facts"].size(), 1u) << odd.dump();
  EXPECT_EQ(odd["facts"][0]["text"], "caf\xEF\xBF\xBD");
  // The world's destructor clears the cache but not the host, so the tool and its data are removed
  // here.
  rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
}

}  // namespace
}  // namespace ondrel::knowledge
