#include "features/orchestrator/handover.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/state.hpp"
#include "support/companion_test_support.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

using namespace ondrel;
using ondrel::testing::read_text;
using ondrel::testing::Sandbox;
using ondrel::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Identity, signing and the first branch's name are given on the command line, so commits work the
// same whatever the machine's git configuration says. A failed run is recorded but doesn't end the
// test, because a fatal assertion can't be used in a function that returns a value; the output is
// empty if git could not be started.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.name=t",          "-c", "user.email=t@example.com",
                                  "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = process::run(process::Command::argv("git", all).in(dir.string()));
  EXPECT_TRUE(run && run->success()) << args[0] << ": " << (run ? run->err : run.error());
  return run ? std::string(run->out) : std::string();
}

// `fields` is pasted in as raw JSON text, which lets callers pass an id of a wrong type.
std::string record_with(const std::string& fields) { return R"({"v":"cloud.handover/1",)" + fields + "}"; }

}  // namespace

TEST(Handover, RecordChecks) {
  EXPECT_EQ(check_handover_record(record_with(R"("id":"lz3k9a-1a2b3c4d")")).value(), "handover-lz3k9a-1a2b3c4d");
  // 4000 characters, some of them two bytes, pass; 4001 do not.
  std::string head = record_with(R"("id":"a","pad":")");
  // The 2 leaves room for the closing quote and brace, so head, pad and ending come to exactly
  // 4000 bytes.
  std::string pad(4000 - head.size() - 2, 'x');
  for (size_t i = 0; i < 100; ++i) pad[i] = 'y';
  std::string fits = head + pad + "\"}";
  // Each step swaps one y for a two-byte character, and the next y then lies two bytes further on.
  // After 50 steps the text has 4050 bytes but still 4000 characters, so a limit counted in bytes
  // would refuse it.
  for (size_t i = 0; i < 50; ++i) fits.replace(head.size() + i * 2, 1, "\u00e9");
  EXPECT_TRUE(check_handover_record(fits)) << fits.size();
  std::string over = head + pad + "x\"}";
  EXPECT_EQ(check_handover_record(over).error(), "The hand-over record is longer than 4000 characters.");
  EXPECT_EQ(check_handover_record("{").error(), "The hand-over record is not JSON.");
  // A newer version, a number, no version at all, and a value that is no object get the same
  // answer.
  for (const char* v : {R"({"v":"cloud.handover/2","id":"a"})", R"({"v":1,"id":"a"})", R"({"id":"a"})", "[]"})
    EXPECT_EQ(check_handover_record(v).error(), "Not a cloud.handover/1 record.") << v;
  // The refused ids are empty, one over 64 characters, hold an underscore, a dot or a non-ASCII
  // letter, or are a number.
  for (std::string id : {std::string(R"("")"), "\"" + std::string(65, 'a') + "\"", std::string(R"("a_b")"),
                         std::string(R"("a.b")"), std::string("\"\u00e9\""), std::string("5")})
    EXPECT_EQ(check_handover_record(record_with("\"id\":" + id)).error(), "The hand-over record has no usable id.")
        << id;
}

TEST(Handover, SaveKeepsTheRecordUnderItsKey) {
  Sandbox sb;
  // A folder that doesn't exist falls back to the home folder, so HOME is pointed at the sandbox
  // to make that answer predictable.
  ondrel::testing::EnvGuard home("HOME", sb.root.string());
  std::vector<Json> calls;
  // The fake notes each call and confirms it. It holds `calls` by reference, so it must not stay
  // installed after the test.
  set_knowledge_action(
      [&](const std::string& folder, const std::string& action, const Json& args) -> std::expected<Json, std::string> {
        calls.push_back(Json{{"folder", folder}, {"action", action}, {"args", args}});
        return Json{{"confirmed", true}, {"message", "Remembered [handover-x1]"}};
      });
  const std::string record = record_with(R"("id":"x1")");
  auto saved = handover_save((sb.root / "missing").string(), record);
  ASSERT_TRUE(saved) << saved.error();
  // Comparing the dumped text also fixes the order of the answer's members.
  EXPECT_EQ(saved->dump(), R"({"ok":true,"confirmed":true,"key":"handover-x1","project":")" + sb.root.string() +
                               R"(","message":"Remembered [handover-x1]"})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["action"], "remember");
  // The value is the record's text as a string, exactly as it was given, and not a parsed object.
  const Json expected{{"category", "handover"}, {"key", "handover-x1"}, {"value", record}};
  EXPECT_EQ(calls[0]["args"].dump(), expected.dump());
  const auto project = sb.mkdir("p");
  EXPECT_EQ((*handover_save(project.string(), record))["project"], project.string());
  // A name that holds a NUL names no folder, not the one before the NUL.
  EXPECT_EQ((*handover_save(project.string() + std::string("\0zz", 3), record))["project"], sb.root.string());
  // This one refuses, and its sentence has to come back unchanged.
  set_knowledge_action([](const std::string&, const std::string&, const Json&) -> std::expected<Json, std::string> {
    return std::unexpected("Ondrel refused: full");
  });
  EXPECT_EQ(handover_save("", record).error(), "Ondrel refused: full");
  set_knowledge_action(nullptr);
}

// Through the project's knowledge for real: the companion stand-in's daemon
// keeps the record under its key.
TEST(Handover, SaveKeepsTheRecordInTheCompanionsKnowledge) {
  ondrel::testing::StandinWorld w;
  w.scenario({{"routes", Json::parse(R"([{"kind":"knowledge.remembered","method":"POST",
      "path":"/v1/local/knowledge/remembered","params":["project_root"]}])")}});
  // The routes have to be in the scenario before connecting, and the save needs the connection.
  ASSERT_TRUE(connect_service(true));
  const auto project = w.mkdir("proj");
  const std::string record = record_with(R"("id":"lz3k9a-1a2b3c4d","goal":"finish the parser")");
  auto saved = handover_save(project.string(), record);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->dump(), R"({"ok":true,"confirmed":true,"key":"handover-lz3k9a-1a2b3c4d","project":")" +
                               project.string() + R"(","message":"Remembered handover/handover-lz3k9a-1a2b3c4d."})");
  auto store = json::parse(read_text(w.data / "standin-knowledge.json"));
  ASSERT_TRUE(store);
  const Json& facts = (*store)[project.string()]["facts"];
  ASSERT_EQ(facts.size(), 1u) << store->dump();
  EXPECT_EQ(facts[0]["category"], "handover");
  EXPECT_EQ(facts[0]["key"], "handover-lz3k9a-1a2b3c4d");
  EXPECT_EQ(facts[0]["value"], record);

  // A refusal of the knowledge service is the command's own sentence; a bad
  // record never reaches it.
  w.scenario({{"routes", Json::parse(R"([{"kind":"knowledge.remembered","method":"POST",
      "path":"/v1/local/knowledge/remembered","params":["project_root"]}])")},
              {"knowledge_forbidden", true}});
  auto refused = handover_save(project.string(), record);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Ondrel's policy did not allow it")) << refused.error();
  // The service is still set to forbid at this point, so getting the JSON sentence shows that the
  // record is checked first.
  EXPECT_EQ(handover_save(project.string(), "{").error(), "The hand-over record is not JSON.");
}

TEST(Handover, GitFactsOfARealRepository) {
  HostFileService host_files;
  Sandbox sb;
  const auto repo = sb.mkdir("repo");
  // The snapshot is the review store's: without its folder there is none.
  review::set_review_dir_for_tests(std::nullopt);
  // The folder is a real repository here, so the review store is the one thing lacking and the
  // error can't come from git.
  git(repo, {"init", "-q"});
  EXPECT_EQ(handover_git(host_files, std::nullopt, repo.string()).error(), "review store not ready");
  review::set_review_dir_for_tests(sb.mkdir("review"));
  fs::remove_all(repo / ".git");
  EXPECT_EQ(handover_git(host_files, std::nullopt, repo.string()).error(),
            "The session's folder is not a git worktree.");
  EXPECT_EQ(handover_git(host_files, std::nullopt, (sb.root / "nowhere").string()).error(),
            "The session's folder is not a git worktree.");
  git(repo, {"init", "-q"});
  // The explicit length keeps the NUL and the letters after it; built from the bare literal, the
  // string would be empty and the valid folder would be asked for.
  EXPECT_EQ(handover_git(host_files, std::nullopt, repo.string() + std::string("\0zz", 3)).error(),
            "The session's folder is not a git worktree.");
  write_text(repo / "a.txt", "one\n");
  // No commits yet: no head, base, branch facts beyond the tree.
  auto empty = handover_git(host_files, std::nullopt, (repo).string());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["head"], nullptr);
  EXPECT_EQ((*empty)["base"], nullptr);
  // The file a.txt exists but isn't listed, as there is no commit to compare with. The tree still
  // has an id, 40 hexadecimal digits long.
  EXPECT_EQ((*empty)["files"], Json::array());
  EXPECT_EQ((*empty)["patch"], "");
  EXPECT_EQ((*empty)["tree"].get<std::string>().size(), 40u);

  write_text(repo / "old name.txt", "moved content\nline two\nline three\n");
  // The length is needed because the content starts with a NUL byte, which also makes git treat
  // the file as binary.
  write_text(repo / "bin.dat", std::string("\0\1\2\3", 4));
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "first"});
  git(repo, {"checkout", "-q", "-b", "feature"});
  // The branch renames one file without changing it and edits the binary one, so both differences
  // lie between main and the feature branch's commit.
  git(repo, {"mv", "old name.txt", "new name.txt"});
  write_text(repo / "bin.dat", std::string("\0\1\2\4\5", 5));
  git(repo, {"commit", "-q", "-am", "second"});
  write_text(repo / "fresh.txt", "new\n");  // untracked
  sb.mkdir("repo/sub");
  // Asked from a subfolder, the facts still describe the whole worktree, and `root` is its top.
  auto facts = handover_git(host_files, std::nullopt, (repo / "sub").string());
  ASSERT_TRUE(facts) << facts.error();
  // The output of rev-parse ends in a line break, which the cut to 40 characters removes.
  const std::string main_head = git(repo, {"rev-parse", "main"}).substr(0, 40);
  EXPECT_EQ((*facts)["root"], repo.string());
  EXPECT_EQ((*facts)["branch"], "feature");
  EXPECT_EQ((*facts)["base"], main_head);
  EXPECT_EQ((*facts)["uncommitted"], 1);
  // Git gives no line counts for a binary file, hence the nulls. A pure rename is one entry under
  // its new name with zero lines changed, and `u` marks the untracked file, whose single line
  // counts as added.
  EXPECT_EQ((*facts)["files"].dump(), R"([{"p":"bin.dat","a":null,"d":null},{"p":"fresh.txt","a":1,"d":0,"u":true},)"
                                      R"({"p":"new name.txt","a":0,"d":0}])");
  EXPECT_EQ((*facts)["patch_cut"], false);
  EXPECT_NE((*facts)["patch"].get<std::string>().find("rename to new name.txt"), std::string::npos);
  // The worktree's own index is left as it was.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? fresh.txt\n");

  // Detached, and with only "master" as the main line.
  git(repo, {"branch", "-m", "main", "master"});
  git(repo, {"checkout", "-q", "--detach"});
  facts = handover_git(host_files, std::nullopt, repo.string());
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["branch"], nullptr);
  EXPECT_EQ((*facts)["base"], main_head);
  // With neither main nor master there is no base. The list then holds just what differs from the
  // current commit, so fresh.txt stays while the committed rename and bin.dat disappear.
  git(repo, {"branch", "-m", "master", "trunk"});
  facts = handover_git(host_files, std::nullopt, repo.string());
  EXPECT_EQ((*facts)["base"], nullptr);
  EXPECT_EQ((*facts)["files"].dump(), R"([{"p":"fresh.txt","a":1,"d":0,"u":true}])");
  review::set_review_dir_for_tests(std::nullopt);
}

TEST(Handover, PatchIsCutAtACharacterBoundary) {
  bool cut = false;
  std::string text = std::string(11999, 'a') + "\u00e9";  // 12001 bytes, byte 12000 inside the character
  EXPECT_EQ(cut_at_char(text, kHandoverPatchCap, cut), std::string(11999, 'a'));
  EXPECT_TRUE(cut);
  // `cut` is still true from the call before, so this also shows that the function clears it when
  // nothing is cut.
  EXPECT_EQ(cut_at_char("abc", kHandoverPatchCap, cut), "abc");
  EXPECT_FALSE(cut);
  // A rename record: the old and the new path follow the counts.
  const std::string numstat("3\t1\t\0old\0new\0-\t-\tbin\0\n", 22);
  // The dashes of a binary file become nulls, and the line break after the last NUL yields no
  // third entry.
  EXPECT_EQ(numstat_entries(numstat).dump(), R"([{"p":"new","a":3,"d":1},{"p":"bin","a":null,"d":null}])");
}

// A host's patch past what its file service keeps of a run: the service
// stops git, and the facts still come with the patch's first bytes, cut.
TEST(Handover, AHostsHugePatchIsCutNotRefused) {
  ondrel::testing::TempHome home;
  ondrel::testing::LocalTransport host(home.home());
  const fs::path dir = home.path("src/handover");
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  home.write("src/handover/a.txt", "a\n");
  git(dir, {"add", "."});
  git(dir, {"commit", "-qm", "one"});
  // Two new files of 17 MiB: each small enough for the snapshot, together
  // a diff larger than the service's default of 32 MiB.
  std::string lines;
  // 178262 lines of 100 bytes make 17826200 bytes, just over 17 MiB. Both files together are about
  // 34 MiB.
  for (int i = 0; i < 17 * 10486; ++i) lines += std::string(99, 'x') + "\n";
  home.write("src/handover/big1.txt", lines);
  home.write("src/handover/big2.txt", lines);
  Sandbox review_dir;
  review::set_review_dir_for_tests(review_dir.root);
  auto facts = handover_git(host.files(), ondrel::testing::kHost, dir.string());
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
  // setting would go on naming a sandbox folder.
  review::set_review_dir_for_tests(std::nullopt);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ((*facts)["patch_cut"], true);
  const std::string patch = (*facts)["patch"];
  EXPECT_LE(patch.size(), kHandoverPatchCap);
  // A cut at a character boundary loses few bytes, so a patch much shorter than the cap would mean
  // that output had been lost.
  EXPECT_GT(patch.size(), kHandoverPatchCap - 200);
  EXPECT_TRUE(patch.starts_with("diff --git a/big1.txt b/big1.txt")) << patch.substr(0, 80);
  EXPECT_EQ((*facts)["uncommitted"], 2);
}

// The same facts from a folder on a host, through its file service.
TEST(Handover, GitFactsOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostFileService host_files;
  const std::optional<std::string> host = std::string(ondrel::testing::SshRig::kAlias);
  const std::string dir = rig->home() + "/" + rig->scratch() + "/handover";
  const std::string g = "git -c user.name=t -c user.email=t@e.org -c init.defaultBranch=main";
  // Leftovers of an earlier run are removed first. Then main gets one commit, feature adds a line
  // to a.txt, and one file with a space in its name stays untracked.
  rig->host_bash("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir + " && " + g +
                 " init -q && echo a > a.txt && " + g + " add . && " + g + " commit -qm one && " + g +
                 " checkout -qb feature && echo b >> a.txt && " + g +
                 " commit -qam two && echo new > 'fresh file.txt'");
  auto facts = handover_git(host_files, host, dir);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ((*facts)["root"], dir);
  EXPECT_EQ((*facts)["branch"], "feature");
  EXPECT_EQ((*facts)["base"], rig->host_bash("cd " + dir + " && git rev-parse main").substr(0, 40));
  // The name comes back plain, without the quotes that git status puts round it.
  EXPECT_EQ((*facts)["files"].dump(), R"([{"p":"a.txt","a":1,"d":0},{"p":"fresh file.txt","a":1,"d":0,"u":true}])");
  EXPECT_EQ((*facts)["uncommitted"], 1);
  EXPECT_EQ((*facts)["tree"].get<std::string>().size(), 40u);
  // The host's own index is untouched and no temporary one is left.
  EXPECT_EQ(rig->host_bash("cd " + dir + " && git status --porcelain && ls -a .git | grep -c cloud- || true"),
            "?? \"fresh file.txt\"\n0\n");
  EXPECT_EQ(handover_git(host_files, host, dir + "/../nowhere").error(), "The session's folder is not a git worktree.");
  rig->host_bash("rm -rf " + dir);
}
