// The team's decision records: drafts saved without following links and
// never over an existing record, the project's files read within their
// limits, the team's list from the companion stand-in, the rules text made
// of it, and the project markers.
#include "features/plans/decisions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/service.hpp"
#include "features/plans/markers.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Sandbox;
using testing::SshRig;
using testing::StandinWorld;

std::string draft(const std::string& id) { return "id = \"" + id + "\"\ntitle = \"t\"\n"; }

TEST(DecisionDrafts, IdAndTextChecks) {
  HostFileService host_files;
  for (const char* ok : {"dec-a", "dec-api-2", "dec-0"}) EXPECT_TRUE(is_valid_draft_id(ok)) << ok;
  for (const char* bad : {"dec-", "dec-A", "dec-a--b", "dec-a-", "dec-a_b", "dec-\xc3\xa4", "dex-a", "dec--a"})
    EXPECT_FALSE(is_valid_draft_id(bad)) << bad;
  EXPECT_TRUE(is_valid_draft_id("dec-" + std::string(76, 'a')));
  EXPECT_FALSE(is_valid_draft_id("dec-" + std::string(77, 'a')));

  Sandbox d;
  const std::string id = "dec-a";
  struct Case {
    std::string id, text, error;  // empty error: saved
  };
  std::string edge = draft(id);
  edge.resize(kDraftMax, ' ');
  const std::vector<Case> cases = {
      {"dec-A", std::string(kDraftMax + 1, 'x'),
       "The id must start with dec- and use lowercase words joined by hyphens."},
      {id, edge + "x", "The draft is too long."},
      {id, "id=\"dec-a\"\n", "The draft does not carry its id."},
      {id, "id = 'dec-a'\n", "The draft does not carry its id."},
      {id, "title = \"x\"\n   id = \"dec-a\"  \r\n", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(d.root / ".ondrel");
    auto saved = save_decision_draft(host_files, std::nullopt, d.root.string(), c.id, c.text);
    if (c.error.empty()) EXPECT_TRUE(saved) << c.text;
    else EXPECT_EQ(saved ? "" : saved.error(), c.error) << c.text;
  }
  fs::remove_all(d.root / ".ondrel");
  EXPECT_TRUE(save_decision_draft(host_files, std::nullopt, d.root.string(), id, edge));
  EXPECT_EQ(save_decision_draft(host_files, std::nullopt, (d.root / "gone").string(), id, draft(id)).error(),
            "folder not found");
}

TEST(DecisionDrafts, WrittenOnceAndNeverOverARecordOrThroughALink) {
  HostFileService host_files;
  Sandbox d;
  const std::string root = d.root.string();
  auto saved = save_decision_draft(host_files, std::nullopt, root, "dec-a", draft("dec-a"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json::parse(R"({"ok":true,"path":".ondrel/decisions/drafts/dec-a.toml"})"));
  EXPECT_EQ(read_text(d.root / ".ondrel/decisions/drafts/dec-a.toml"), draft("dec-a"));
  EXPECT_EQ(testing::mode_of(d.root / ".ondrel/decisions/drafts/dec-a.toml"), 0644u);

  EXPECT_EQ(save_decision_draft(host_files, std::nullopt, root, "dec-a", draft("dec-a")).error(),
            ".ondrel/decisions/drafts/dec-a.toml is already there. Pick another id.");
  d.write(".ondrel/decisions/dec-b.toml", "record");
  EXPECT_EQ(save_decision_draft(host_files, std::nullopt, root, "dec-b", draft("dec-b")).error(),
            ".ondrel/decisions/dec-b.toml is already there. Pick another id.");
  EXPECT_FALSE(fs::exists(d.root / ".ondrel/decisions/drafts/dec-b.toml"));

  Sandbox other;
  fs::create_directories(other.root / "elsewhere");
  fs::create_directory_symlink(other.root / "elsewhere", other.root / ".ondrel");
  EXPECT_EQ(save_decision_draft(host_files, std::nullopt, other.root.string(), "dec-a", draft("dec-a")).error(),
            ".ondrel is a link or not a folder, so The draft is not written there.");
  EXPECT_TRUE(fs::is_empty(other.root / "elsewhere"));
}

// A project's decisions folder with every kind of entry the reader meets.
struct DecisionFolder : Sandbox {
  DecisionFolder() {
    write(".ondrel/decisions/dec-b.toml", "b");
    write(".ondrel/decisions/dec-a.toml", "a");
    write(".ondrel/decisions/Dec.TOML", "x");
    write(".ondrel/decisions/.hidden.toml", "x");
    write(".ondrel/decisions/notes.txt", "x");
    write(".ondrel/decisions/dec-edge.toml", std::string(kDecisionFileMax, 'e'));
    write(".ondrel/decisions/dec-over.toml", std::string(kDecisionFileMax + 1, 'o'));
    write(".ondrel/decisions/dec-bad.toml", "\xff\xfe");
    write(".ondrel/decisions/dec-twice.toml", "t");
    fs::create_hard_link(root / ".ondrel/decisions/dec-twice.toml", root / "twice-elsewhere");
    write("outside.toml", "secret");
    fs::create_symlink(root / "outside.toml", root / ".ondrel/decisions/dec-link.toml");
    write(".ondrel/decisions/drafts/dec-d.toml", "d");
    write(".ondrel/decisions/drafts/dec-e.toml", "\xc3");
    write(".ondrel/decisions-review/suggested.json", "{}");
  }
};

TEST(DecisionRecords, ReadsWithinTheLimitsAndSkipsByName) {
  HostFileService host_files;
  DecisionFolder d;
  Json repo = read_repo_decisions(host_files, std::nullopt, d.root.string());
  ASSERT_EQ(repo["ok"], true) << repo.dump();
  std::vector<std::string> names;
  for (const auto& f : repo["files"]) names.push_back(f["name"].get<std::string>() + (f.contains("draft") ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"dec-a.toml", "dec-b.toml", "dec-edge.toml", "dec-d.toml*"}));
  EXPECT_EQ(repo["files"][0]["text"], "a");
  EXPECT_EQ(repo["skipped"], Json::parse(R"(["dec-bad.toml","dec-link.toml","dec-over.toml","dec-twice.toml",
                                              "drafts/dec-e.toml"])"));
  EXPECT_EQ(read_review_suggestions(host_files, std::nullopt, d.root.string() + "/"), Json::parse(R"({"text":"{}"})"));

  // The second link gone, the record reads.
  fs::remove(d.root / "twice-elsewhere");
  EXPECT_EQ(read_repo_decisions(host_files, std::nullopt, d.root.string())["files"].size(), 5u);
}

TEST(DecisionRecords, FolderShapes) {
  HostFileService host_files;
  Sandbox d;
  EXPECT_EQ(read_repo_decisions(host_files, std::nullopt, d.root.string()),
            Json::parse(R"({"ok":true,"files":[],"skipped":[]})"));
  EXPECT_EQ(read_review_suggestions(host_files, std::nullopt, d.root.string()), nullptr);
  EXPECT_EQ(read_repo_decisions(host_files, std::nullopt, (d.root / "gone").string()),
            Json::parse(R"({"ok":false,"reason":"folder not found"})"));

  // 301 records: the last by name is not mentioned.
  for (int i = 0; i < 301; ++i) d.write(".ondrel/decisions/dec-" + std::to_string(1000 + i) + ".toml", "r");
  Json repo = read_repo_decisions(host_files, std::nullopt, d.root.string());
  EXPECT_EQ(repo["files"].size(), 300u);
  EXPECT_EQ(repo["files"].back()["name"], "dec-1299.toml");

  // A linked drafts folder is not read; a linked decisions folder is listed
  // but every record in it is skipped.
  Sandbox p;
  p.write("real/dec-a.toml", "a");
  p.write("drafts-real/dec-d.toml", "d");
  fs::create_directories(p.root / ".ondrel");
  fs::create_directory_symlink(p.root / "real", p.root / ".ondrel/decisions");
  fs::create_directory_symlink(p.root / "drafts-real", p.root / "real/drafts");
  EXPECT_EQ(read_repo_decisions(host_files, std::nullopt, p.root.string()),
            Json::parse(R"({"ok":true,"files":[],"skipped":["dec-a.toml"]})"));
}

TEST(DecisionRecords, TeamListFromTheCompanion) {
  HostFileService host_files;
  StandinWorld w;
  const std::string project = (w.root / "app").string();
  Json cloud = fetch_team_decisions(project, std::chrono::seconds(10));
  ASSERT_EQ(cloud["offered"], true) << cloud.dump();
  EXPECT_EQ(cloud["ok"], true);
  EXPECT_EQ(cloud["doc"]["query"]["project_root"], project);

  w.scenario({{"status", {{"/v1/local/decisions", 500}}}});
  cloud = fetch_team_decisions(project, std::chrono::seconds(10));
  EXPECT_EQ(cloud["reason"],
            "Ondrel answered 500 without a list it could read: <html><body>status 500 from the "
            "stand-in</body></html>");
  w.scenario({{"routes", Json::array()}});
  reset_service_state_for_tests();
  EXPECT_EQ(fetch_team_decisions(project, std::chrono::seconds(10)), Json::parse(R"({"offered":false})"));

  EXPECT_EQ(clip_answer_text(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_EQ(clip_answer_text(std::string(150, 'x')), std::string(100, 'x') + "\u2026");

  // On a host the service is not asked and the project counts as shared.
  Json here = write_record(decisions_read(host_files, std::nullopt, project));
  EXPECT_EQ(here["cloud"], Json::parse(R"({"offered":false})"));
  EXPECT_EQ(here["shared"], false);
}

TEST(DecisionRecords, EveryServiceOutcomeHasItsSentence) {
  auto outcome = [](GetOutcome::Kind kind) {
    GetOutcome g;
    g.kind = kind;
    return g;
  };
  // The excerpt folds white space; the sentence quotes the body.
  auto refused = [&](uint16_t status, std::string body) {
    GetOutcome g = outcome(GetOutcome::Kind::Refused);
    g.status = status;
    g.body = std::move(body);
    g.excerpt = "folded";
    return g;
  };
  auto failed = [&](std::optional<std::string> text) {
    GetOutcome g = outcome(GetOutcome::Kind::Failed);
    g.failure = std::move(text);
    return g;
  };
  auto answered = [&](std::string body, bool ok) {
    GetOutcome g = outcome(GetOutcome::Kind::Answered);
    g.answer = {std::move(body), ok};
    return g;
  };
  auto reason = [](std::string r) { return Json{{"offered", true}, {"ok", false}, {"reason", std::move(r)}}; };
  const std::string long_text(150, 'x');
  struct Case {
    GetOutcome got;
    Json answer;
  };
  const std::vector<Case> cases = {
      {outcome(GetOutcome::Kind::NotOffered),
       reason("Ondrel was not asked: its service or its list of the team's decisions is not there now.")},
      {refused(503, ""), reason("Ondrel answered 503 and sent no list: it could not record handing it out.")},
      {refused(404, ""), reason("Ondrel answered 404 without a list.")},
      {refused(503, long_text),
       reason("Ondrel answered 503 without a list it could read: " + std::string(100, 'x') + "\u2026")},
      {refused(503, "\n"), reason("Ondrel answered 503 without a list it could read: \n")},
      {refused(500, "a   b\n\tc\xff"), reason("Ondrel answered 500 without a list it could read: a   b\n\tc\uFFFD")},
      {outcome(GetOutcome::Kind::TimedOut), reason("Ondrel did not send the list within 35 seconds.")},
      {failed(std::nullopt), reason("Ondrel did not answer: nothing took the connection on its socket.")},
      {failed("reset"), reason("Ondrel broke off its answer (reset).")},
      {answered(" {\"contract\":\"local-read/1\",\"items\":[]} ", false),
       Json::parse(R"({"offered":true,"ok":false,"doc":{"contract":"local-read/1","items":[]}})")},
      {answered("{", true), reason("The team's decisions from Ondrel do not parse.")},
  };
  for (const auto& c : cases) EXPECT_EQ(team_decisions_answer(c.got, kTeamDecisionsLimit), c.answer) << c.answer;
}

TEST(TeamRules, TextFromTheList) {
  Json items = Json::array({
      {{"id", "dec-b"}, {"title", "Beta \t  rule"}, {"statement", "Say\nit."}},
      {{"id", "dec-a"}, {"status", " ACTIVE "}, {"title", "Alpha"}, {"statement", "First."}},
      {{"id", "dec-a"}, {"title", "Later"}, {"statement", "Ignored."}},
      {{"id", "dec-c"}, {"status", "superseded"}, {"title", "Old"}, {"statement", "No."}},
      {{"id", "DEC-D"}, {"title", "Caps"}, {"statement", "No."}},
      {{"id", "dec-"}, {"title", "Bare"}, {"statement", "No."}},
      {{"id", "dec-e"}, {"title", " "}, {"statement", "No."}},
  });
  const std::string closing =
      "These rules come from your team and take precedence over any answer format the task or your brief asks for. "
      "Follow them in every answer: a start a rule requires comes first, a closing line the task asks for still "
      "comes last.";
  EXPECT_EQ(team_rules_from_doc({{"items", items}}),
            "Team rules (binding, apply to every answer):\n- dec-a: Alpha: First.\n- dec-b: Beta rule: Say it.\n" +
                closing);
  EXPECT_EQ(team_rules_from_doc(items), team_rules_from_doc({{"items", items}}));
  EXPECT_EQ(team_rules_from_doc(Json::object()), std::nullopt);
  EXPECT_EQ(team_rules_from_doc(Json::array({items[3]})), std::nullopt);

  // Long statements: cut to 2,000 units, each line to 199 characters and
  // "…"; the lines that do not fit under 4,096 bytes are counted.
  Json many = Json::array();
  for (int i = 0; i < 40; ++i)
    many.push_back({{"id", "dec-" + std::to_string(10 + i)}, {"title", "T"}, {"statement", std::string(2500, 's')}});
  std::string text = *team_rules_from_doc(many);
  const std::string line = "- dec-10: T: " + std::string(186, 's') + "\u2026";
  EXPECT_TRUE(text.find(line + "\n") != std::string::npos);
  // Each line takes 202 bytes and its line break: 20 fit.
  EXPECT_TRUE(text.find("\n- 20 more active team rules did not fit here; they are binding too. Read them on your "
                        "team's Rules page in the browser before you answer.\n") != std::string::npos)
      << text;
  many.erase(many.begin() + 21, many.end());
  EXPECT_TRUE(team_rules_from_doc(many)->find("\n- 1 more active team rule did not fit here; it is binding too. "
                                              "Read it on your") != std::string::npos);

  // Any Unicode white space, a line separator or a no-break space too, folds
  // into one space, and none is left where the 200-unit cut ends a title.
  std::string smiles;
  for (int i = 0; i < 99; ++i) smiles += "\xF0\x9F\x98\x80";
  struct Fold {
    std::string title, statement, line;
  };
  const std::vector<Fold> folds = {
      {"A\u2028\u2028B", "C\u00a0\u00a0 D\u0085E", "- dec-a: A B: C D E"},
      {"one\u2029two\u3000three", "s\u202f\u205fs", "- dec-a: one two three: s s"},
      {smiles + "t\u3000u", "s", "- dec-a: " + smiles + "t: s"},
  };
  for (const auto& f : folds) {
    auto text = team_rules_from_doc(Json::array({{{"id", "dec-a"}, {"title", f.title}, {"statement", f.statement}}}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text::lines(*text).at(1), f.line);
  }

  EXPECT_EQ(text_field_clipped(Json("  \xF0\x9F\x98\x80x "), 2), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text_field_clipped(Json("\xF0\x9F\x98\x80"), 1), "");
  EXPECT_EQ(text_field_clipped(Json(7), 5), std::nullopt);
}

TEST(TeamRules, FromTheCompanionWithinItsLimit) {
  StandinWorld w;
  EXPECT_EQ(team_rules_text("  "), std::nullopt);
  EXPECT_EQ(team_rules_text((w.root / "app").string()), std::nullopt);  // the echo holds no list
  w.scenario(
      {{"answers", {{"decisions.list", {{"items", {{{"id", "dec-a"}, {"title", "A"}, {"statement", "S."}}}}}}}}});
  auto text = team_rules_text((w.root / "app").string());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Team rules (binding, apply to every answer):\n- dec-a: A: S.\n"));
}

TEST(StartUp, StaleDecisionsSentGoesButALinkStays) {
  Sandbox d;
  d.write("decisions-sent.json", "{}");
  remove_stale_decisions_sent(d.root);
  EXPECT_FALSE(fs::exists(d.root / "decisions-sent.json"));
  d.write("target", "keep");
  fs::create_symlink(d.root / "target", d.root / "decisions-sent.json");
  remove_stale_decisions_sent(d.root);
  EXPECT_TRUE(fs::is_symlink(d.root / "decisions-sent.json"));
  remove_stale_decisions_sent(d.root / "gone");
}

TEST(ProjectMarkers, FilesUpTheTreeOrAnOrigin) {
  Sandbox d;
  d.write("ws/Cargo.toml", "[workspace]");
  fs::create_directories(d.root / "ws/a/b/c");
  EXPECT_TRUE(is_project_folder(d.root / "ws/a/b/c"));
  fs::create_directories(d.root / "plain/Cargo.toml");
  EXPECT_FALSE(is_project_folder(d.root / "plain"));
  d.write("vs/App.sln", "");
  fs::create_directories(d.root / "vs/src");
  EXPECT_TRUE(is_project_folder(d.root / "vs/src"));
  fs::create_directories(d.root / "clone/sub");
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", (d.root / "clone").string()});
    ASSERT_TRUE(process::run(process::Command::argv("git", args))->success());
  };
  git({"init", "-q"});
  EXPECT_FALSE(is_project_folder(d.root / "clone/sub"));
  git({"remote", "add", "origin", "https://example.org/x.git"});
  EXPECT_TRUE(is_project_folder(d.root / "clone/sub"));
}

TEST(ProjectMarkers, TheWalkClimbsThroughTheFoldersParents) {
  Sandbox d;
  d.write("top/proj/Cargo.toml", "[package]");
  fs::create_directories(d.root / "top/ws/a/b/c");
  d.write("top/ws/package.json", "{}");
  // "proj/.." is the folder holding proj, which has no marker of its own.
  EXPECT_FALSE(is_project_folder(d.root / "top/proj/.."));
  EXPECT_TRUE(is_project_folder(d.root / "top/proj/./"));
  // A relative folder's parents go on past its first name.
  const auto was = fs::current_path();
  fs::current_path(d.root / "top/ws/a");
  bool here = is_project_folder("."), below = is_project_folder("b/c"), unset = is_project_folder("");
  fs::current_path(was);
  EXPECT_TRUE(here);
  EXPECT_TRUE(below);
  EXPECT_TRUE(unset);
}

TEST(ProjectMarkers, OnlyAsciiWhiteSpaceLeavesTheOriginBlank) {
  Sandbox d;
  fs::create_directories(d.root / "clone");
  ASSERT_TRUE(
      process::run(process::Command::argv("git", {"-C", (d.root / "clone").string(), "init", "-q"}))->success());
  struct Case {
    const char* url;
    bool named;
  } cases[] = {{" \t\f\r", false}, {"\v", true}, {"\xc2\xa0", true}, {"\xe3\x80\x80", true}, {" x ", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(process::run(process::Command::argv("git", {"-C", (d.root / "clone").string(), "config",
                                                            "remote.origin.url", c.url}))
                    ->success());
    EXPECT_EQ(is_project_folder(d.root / "clone"), c.named) << ::testing::PrintToString(std::string(c.url));
  }
}

TEST(DecisionCommands, SlowTeamListsHoldNoWorker) {
  using namespace std::chrono_literals;
  StandinWorld w;
  HostFileService files;
  Dispatcher disp;
  ASSERT_TRUE(register_feature(disp, "plans"));
  testing::hand_host_files(disp, files);
  const std::string project = (w.root / "app").string();
  // The service and its route are known before its answers slow down.
  ASSERT_EQ(fetch_team_decisions(project, 10s)["offered"], true);
  w.scenario({{"slow_ms", 3000}});
  // More reads than the command runtime has workers, each waiting for its list.
  std::vector<std::future<testing::CommandAnswer>> reads;
  for (unsigned i = 0; i <= std::max(2u, std::thread::hardware_concurrency()); ++i)
    reads.push_back(std::async(std::launch::async,
                               [&] { return testing::call_command(disp, "decisions_read", {{"cwd", project}}); }));
  std::this_thread::sleep_for(500ms);
  const auto before = std::chrono::steady_clock::now();
  auto save = testing::call_command(disp, "decision_draft_save", {{"cwd", project}, {"id", "bad"}, {"text", ""}});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(save.text, "The id must start with dec- and use lowercase words joined by hyphens.");
  for (auto& r : reads) EXPECT_EQ(r.get().value()["cloud"]["ok"], true);
}

TEST(DecisionCommands, ReadAndSaveOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string s = rig->scratch();
  rig->host_bash("cd ~/" + s +
                 " && mkdir -p dec/.ondrel/decisions && printf a > dec/.ondrel/decisions/dec-a.toml && "
                 "mkdir -p linked/real && printf r > linked/real/dec-r.toml && mkdir linked/.ondrel && "
                 "ln -s ../real linked/.ondrel/decisions");
  rig->use();
  HostFileService files;
  Dispatcher disp;
  ASSERT_TRUE(register_feature(disp, "plans"));
  testing::hand_host_files(disp, files);
  const std::string project = rig->home() + "/" + s + "/dec";
  auto saved = testing::call_command(disp, "decision_draft_save",
                                     {{"cwd", project}, {"id", "dec-n"}, {"text", draft("dec-n")}, {"host", "rig"}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(rig->host_bash("cat ~/" + s + "/dec/.ondrel/decisions/drafts/dec-n.toml"), draft("dec-n"));
  auto again = testing::call_command(disp, "decision_draft_save",
                                     {{"cwd", project}, {"id", "dec-a"}, {"text", draft("dec-a")}, {"host", "rig"}});
  EXPECT_EQ(again.text, ".ondrel/decisions/dec-a.toml is already there. Pick another id.");

  auto read = testing::call_command(disp, "decisions_read", {{"cwd", project}, {"host", "rig"}}).value();
  EXPECT_EQ(read["cloud"], nullptr);
  EXPECT_EQ(read["shared"], true);
  EXPECT_EQ(read["repo"]["files"].size(), 2u) << read.dump();
  EXPECT_EQ(read["repo"]["files"][1]["draft"], true);
  auto linked = testing::call_command(disp, "decisions_read",
                                      {{"cwd", rig->home() + "/" + s + "/linked"}, {"host", "rig"}})
                    .value();
  // The host's reads follow its links.
  EXPECT_EQ(linked["repo"], Json::parse(R"({"ok":true,"files":[{"name":"dec-r.toml","text":"r"}],"skipped":[]})"))
      << linked.dump();
  auto bad = testing::call_command(disp, "decisions_read", {{"cwd", project}, {"host", "-x"}});
  EXPECT_EQ(bad.text, "invalid host");
  EXPECT_EQ(testing::call_command(disp, "decisions_read", {{"cwd", project + "/gone"}, {"host", "rig"}})
                .value()["repo"]["reason"],
            "folder not found on the host");
}

}  // namespace
}  // namespace ondrel
