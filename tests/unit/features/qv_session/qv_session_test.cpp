// Saved sessions and hand-off packages: the readings of the tool's texts,
// the checks made before a call, and the calls the stand-in `ondrel` got.
#include "features/qv_session/qv_session.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/service.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;
namespace fs = std::filesystem;

// An action's answer as the page receives it.
template <class T>
Json wire(const std::expected<T, std::string>& answer) {
  return answer ? write_record(*answer) : Json();
}

TEST(SavedSessions, ListLines) {
  auto list = parse_saved_session_list(
      "Saved sessions:\n"
      "abc123 v4 | 12 calls | 3400 tok | fix login | retry\r\n"
      ".hidden v1 | 1 calls | 1 tok\n"
      "abc v2 | 3 calls\n"
      "abc 2 | 3 calls | 4 tok\n"
      "  abc vv | x | y  \n"
      "nbsp\u00a0v4 | 1 calls | 2 tok\n"
      "ff\fv5 | 1 calls | 2 tok\n"
      "... +3\n"
      "... +7\u00a0more\n");
  EXPECT_EQ(write_record(list.rows), Json::parse(R"([
    {"id":"abc123","version":4,"calls":12,"tokens":3400,"task":"fix login | retry"},
    {"id":"abc","version":null,"calls":null,"tokens":null,"task":""},
    {"id":"nbsp","version":4,"calls":1,"tokens":2,"task":""},
    {"id":"ff","version":5,"calls":1,"tokens":2,"task":""}])"));
  EXPECT_EQ(list.more, 7u);
  EXPECT_EQ(parse_saved_session_list("... +lots").more, 0u);
  EXPECT_TRUE(is_app_session_id("sess:01_a.b-c"));
  EXPECT_FALSE(is_app_session_id("a b"));
  EXPECT_FALSE(is_app_session_id(std::string(129, 'a')));
  EXPECT_FALSE(is_app_session_id(""));
}

TEST(HandoffPackages, ListFieldsAndChecks) {
  EXPECT_EQ(
      parse_handoff_list("Packages:\n 1. /p/a.json\n2. /p/b.json (old)\n10.x\n3. relative.json\n99999999999. /p/c"),
      (std::vector<std::string>{"/p/a.json", "/p/b.json (old)"}));
  EXPECT_EQ(write_record(parse_answer_fields(
                "path: /p/new.json\nsigned_by: team\npath: /p/other.json\nnote with space: x\n: y")),
            Json::parse(R"({"path":"/p/new.json","signed_by":"team"})"));
  const std::vector<std::string> listed = {"/p/a.json", "/p/b.json"};
  EXPECT_TRUE(all_listed_once(listed, {"/p/b.json", "/p/a.json"}));
  EXPECT_FALSE(all_listed_once(listed, {"/p/a.json", "/p/a.json"}));
  EXPECT_FALSE(all_listed_once(listed, {"/p/c.json"}));
  EXPECT_FALSE(all_listed_once(listed, {}));
  EXPECT_FALSE(all_listed_once({}, {"/p/a.json"}));
}

TEST(HandoffPackages, BundleMustBeAJsonFileInsideTheProject) {
  Sandbox sb;
  const fs::path project = sb.mkdir("proj");
  sb.write("proj/proofs/B.JSON", "{}");
  sb.write("proj/proofs/b.txt", "{}");
  sb.write("elsewhere/b.json", "{}");
  fs::create_symlink(sb.path("elsewhere/b.json"), project / "proofs/out.json");
  fs::create_symlink(project / "proofs/B.JSON", project / "in.json");
  const std::string root = project.string();
  EXPECT_TRUE(is_bundle_in_project(root, (project / "proofs/B.JSON").string()));
  // A link that stays inside the project is a bundle in it.
  EXPECT_TRUE(is_bundle_in_project(root, (project / "in.json").string()));
  for (const std::string& bad : {std::string("proofs/B.JSON"), sb.path("elsewhere/b.json").string(),
                                 (project / "proofs/b.txt").string(), (project / "proofs/out.json").string(),
                                 (project / "proofs/missing.json").string(), (project / "proofs").string()})
    EXPECT_FALSE(is_bundle_in_project(root, bad)) << bad;
  // A folder whose name begins like the project's is not inside it.
  sb.write("proj2/x.json", "{}");
  EXPECT_FALSE(is_bundle_in_project(root, sb.path("proj2/x.json").string()));
}

std::vector<Json> cli_calls(const StandinWorld& w, const std::string& tool) {
  std::vector<Json> out;
  for (const auto& e : w.log())
    if (e.value("tool_call", "") == tool) out.push_back(e);
  return out;
}
std::vector<Json> service_calls(const StandinWorld& w, const std::string& tool) {
  std::vector<Json> out;
  for (const auto& e : w.log())
    if (e.value("path", "") == "/v1/tools/call" && e["body"].value("name", "") == tool) out.push_back(e["body"]);
  return out;
}

class QvCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_data_folder(w.app);
    project = fs::canonical(w.mkdir("proj")).string();
  }
  void scenario(bool service, const Json& outcomes, const Json& cli = Json::object()) {
    Json s = {{"tool_outcomes", outcomes}, {"cli_tool_outcomes", cli}};
    if (service) s["tool_calls"] = {{"project_root", true}};
    w.scenario(s);
    forget_service_handle();
  }
  StandinWorld w;
  std::string project;
};

TEST_F(QvCommands, SavedSessionActions) {
  const Json list_text = {{"text", "abc123 v4 | 12 calls | 3400 tok | fix login\n... +2"}};
  scenario(true, {{"ctx_session:list", list_text}, {"ctx_session:save", {{"text", "Saved v5.\nmore"}}}},
           {{"ctx_session:load", {{"out", "Session loaded.  Task: x\n"}}},
            {"ctx_session:restore", {{"out", "  Compaction cleared; 3 turns back\n"}}}});
  for (const char* action : {"list", "nope"})
    EXPECT_EQ(qv_session_body("", action, std::nullopt, std::nullopt).error(), "No project folder for this session.");
  EXPECT_EQ(qv_session_body(project, "nope", std::nullopt, std::nullopt).error(), "unknown action nope");

  auto list = qv_session_body(project, "list", std::nullopt, std::nullopt);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(json::dump(wire(list)),
            R"({"via":"service","text":"abc123 v4 | 12 calls | 3400 tok | fix login\n... +2",)"
            R"("rows":[{"id":"abc123","version":4,"calls":12,"tokens":3400,"task":"fix login"}],"more":2})");

  EXPECT_EQ(qv_session_body(project, "show", "abc", std::nullopt).error(),
            "That session is not in this project's list.");
  EXPECT_TRUE(cli_calls(w, "ctx_session").empty());
  auto shown = qv_session_body(project, "show", "abc123", std::nullopt);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(wire(shown), Json::parse(R"({"via":"cli","text":"Task: x"})"));
  ASSERT_EQ(cli_calls(w, "ctx_session").size(), 1u);
  EXPECT_EQ(cli_calls(w, "ctx_session")[0]["arguments"], Json::parse(R"({"action":"load","session_id":"abc123"})"));

  auto saved = qv_session_body(project, "save", std::nullopt, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(wire(saved), Json::parse(R"({"via":"service","text":"Saved v5."})"));

  EXPECT_EQ(qv_session_body(project, "restore", std::nullopt, "a b").error(), "This session has no app session id.");
  auto restored = qv_session_body(project, "restore", std::nullopt, "sess:01_a'b");
  EXPECT_EQ(restored.error(), "This session has no app session id.");
  restored = qv_session_body(project, "restore", std::nullopt, "sess:01_a.b-c");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(wire(restored), Json::parse(R"({"via":"cli","text":"Compaction cleared; 3 turns back","cleared":true})"));
  auto calls = cli_calls(w, "ctx_session");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["session_id"], "sess:01_a.b-c");
  EXPECT_EQ(calls[1]["project_root"], project);
  // Each write went out once.
  size_t saves = 0;
  for (const auto& b : service_calls(w, "ctx_session")) saves += b["arguments"]["action"] == "save";
  EXPECT_EQ(saves, 1u);
}

TEST_F(QvCommands, RestoreIsCaseSensitiveAndStatusRefusalsShow) {
  scenario(false, {},
           {{"ctx_session:restore", {{"out", "compaction cleared\n"}}},
            {"ctx_session:status", {{"out", "Task: a\nrefused: no session here\n"}}}});
  auto restored = qv_session_body(project, "restore", std::nullopt, "s1");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(wire(restored)["cleared"], false);
  EXPECT_EQ(qv_session_body(project, "status", std::nullopt, std::nullopt).error(), "Refused: no session here");
}

TEST_F(QvCommands, HandoffActions) {
  const std::string a = project + "/.ondrel/handoff/a.json", b = project + "/.ondrel/handoff/b.json";
  scenario(true,
           {{"ctx_handoff:list", {{"text", "Packages:\n1. " + a + "\n2. " + b}}},
            {"ctx_handoff:merge", {{"text", "path: /p/new.json\nsigned_by: team"}}},
            {"ctx_handoff:create", {{"text", "Save failed: disk full"}}},
            {"ctx_handoff:import", {{"text", "imported_knowledge: 4"}}},
            {"ctx_handoff:export", {{"status", 404}, {"raw", "{}"}}}},
           {{"ctx_handoff:export", {{"out", "  \n"}}}});
  auto list = qv_handoff_body(project, "list", std::nullopt, std::nullopt);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(wire(list)["ledgers"], Json({a, b}));

  std::filesystem::remove(w.data / "standin.log");
  const std::string pick = "Pick two to eight packages to merge.";
  EXPECT_EQ(qv_handoff_body(project, "merge", std::nullopt, std::vector<std::string>{a}).error(), pick);
  EXPECT_EQ(qv_handoff_body(project, "merge", std::nullopt, std::vector<std::string>(9, a)).error(), pick);
  EXPECT_EQ(qv_handoff_body(project, "merge", std::nullopt, std::nullopt).error(), pick);
  EXPECT_TRUE(service_calls(w, "ctx_handoff").empty());
  EXPECT_EQ(qv_handoff_body(project, "merge", std::nullopt, std::vector<std::string>{a, a}).error(),
            "A package is not in Ondrel's list.");
  EXPECT_EQ(qv_handoff_body(project, "pull", "/p/zzz.json", std::nullopt).error(),
            "That package is not in Ondrel's list.");
  for (const auto& call : service_calls(w, "ctx_handoff")) EXPECT_EQ(call["arguments"]["action"], "list");

  auto merged = qv_handoff_body(project, "merge", std::nullopt, std::vector<std::string>{b, a});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(json::dump(wire(merged)), R"({"via":"service","text":"path: /p/new.json\nsigned_by: team",)"
                                      R"("fields":{"path":"/p/new.json","signed_by":"team"}})");
  EXPECT_EQ(service_calls(w, "ctx_handoff").back()["arguments"], Json({{"action", "merge"}, {"ledgers", {b, a}}}));

  EXPECT_EQ(qv_handoff_body(project, "create", std::nullopt, std::nullopt).error(), "Save failed: disk full");

  // Export: the service lacks the route, the command line prints nothing.
  auto exported = qv_handoff_body(project, "export", a, std::nullopt);
  EXPECT_EQ(
      exported.error(),
      "Not confirmed (ondrel printed nothing). The card's list shows whether it happened; nothing was sent again.");
  auto cli = cli_calls(w, "ctx_handoff");
  ASSERT_EQ(cli.size(), 1u);
  EXPECT_EQ(cli[0]["arguments"],
            Json::parse(R"({"action":"export","ledger":")" + a + R"(","write":true,"format":"summary"})"));

  // Import: the path is sent as the person gave it, a link inside the
  // project included; a link out of the project is refused without a call.
  w.write("proj/proofs/real.json", "{}");
  fs::create_symlink(project + "/proofs/real.json", project + "/link.json");
  w.write("outside.json", "{}");
  fs::create_symlink(w.path("outside.json"), project + "/escape.json");
  const size_t before = service_calls(w, "ctx_handoff").size();
  EXPECT_EQ(qv_handoff_body(project, "import", project + "/escape.json", std::nullopt).error(),
            "Pick a .json bundle inside this project.");
  EXPECT_EQ(service_calls(w, "ctx_handoff").size(), before);
  auto imported = qv_handoff_body(project, "import", project + "/link.json", std::nullopt);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(wire(imported)["fields"]["imported_knowledge"], "4");
  EXPECT_EQ(service_calls(w, "ctx_handoff").back()["arguments"],
            Json({{"action", "import"}, {"path", project + "/link.json"}}));
}

}  // namespace
}  // namespace ondrel
