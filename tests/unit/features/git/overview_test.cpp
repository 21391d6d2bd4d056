/*
 * Checks how git's machine-readable output becomes the JSON overview of a repository. The parser
 * tests feed hand-written status records, log lines and worktree blocks, some of them malformed,
 * and need no repository. The overview tests let a script bring real repositories into awkward
 * states and read them back through repository_overview. Many results are compared as dumped text,
 * so the order of the keys counts as well as the values.
 */
#include "features/git/overview.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace ondrel::git {
namespace {

using testing::GitSandbox;
using namespace std::string_literals;

TEST(PorcelainStatus, HeadersAndRecords) {
  // A NUL ends each record, and the source of a rename follows as a piece of its own. The s suffix
  // is needed because a plain C string would end at the first NUL.
  const std::string out =
      "# branch.oid abc\0# branch.head feat\0# branch.upstream origin/feat\0# branch.ab +3 -0\0"s
      "2 R. N... 100644 100644 100644 h1 h1 R100 new name.txt\0old name.txt\0"s
      "u DU N... 100644 100644 000000 100644 h1 h2 h3 both.txt\0"s
      "1 .M S.M. 160000 160000 160000 h1 h1 sub\0"s
      "? dir/\0? a\nb\0! ignored\0xy weird\0"s
      "1 M. too few\0"s;
  auto [b, files] = parse_porcelain_status(out);
  EXPECT_EQ(to_json(b).dump(), R"({"head":"feat","oid":"abc","upstream":"origin/feat","ahead":3,"behind":0})");
  // Eight records go in and five files come out: the ignored one, the one of unknown kind and the
  // one with too few fields are dropped without spoiling the rest.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(to_json(files[0]).dump(),
            R"({"path":"new name.txt","orig":"old name.txt","x":"R","y":".","staged":true,"unstaged":false,)"
            R"("untracked":false,"conflict":false,"submodule":false,"nested":false})");
  // The record says DU, but the conflict is given as U on both sides and counts as unstaged only.
  EXPECT_EQ(to_json(files[1]).dump(),
            R"({"path":"both.txt","orig":null,"x":"U","y":"U","staged":false,"unstaged":true,)"
            R"("untracked":false,"conflict":true,"submodule":false,"nested":false})");
  EXPECT_TRUE(files[2].submodule);
  EXPECT_EQ(files[2].x, ".");
  // The slash at the end of an untracked name marks a folder, which is reported as nested.
  EXPECT_TRUE(files[3].nested && files[3].untracked);
  // Only the NUL separates records, so a line feed inside a name survives.
  EXPECT_EQ(files[4].path, "a\nb");
  EXPECT_FALSE(files[4].nested);

  // +x holds no number and counts as 0, while the -2 beside it is still read.
  auto [b2, none] = parse_porcelain_status("# branch.ab +x -2\0"s);
  EXPECT_EQ(b2.ahead, 0u);
  EXPECT_EQ(b2.behind, 2u);
  EXPECT_TRUE(none.empty());
  // A rename as the last piece has no source.
  auto [b3, last] = parse_porcelain_status("2 R. N... 1 1 1 h h R100 n"s);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(last[0].orig);
}

TEST(PorcelainStatus, LogLinesAndWorktreeBlocks) {
  // The fields are separated by 0x1f, and 0x1e in the subject is plain content. The literals are
  // split after the separator because a hex escape takes in any hex digits that follow it, such as
  // the A of Ann.
  auto e = parse_log_line(
      "abc\x1fsubject with \x1e\x1f"
      "Ann\x1f"
      "1700000000");
  ASSERT_TRUE(e);
  // Seconds become milliseconds: 1700000000 turns into 1700000000000.
  EXPECT_EQ(to_json(*e).dump(), R"({"sha":"abc","subject":"subject with \u001e","author":"Ann","at":1700000000000})");
  // A time that is no number gives 0 and keeps the entry; a wrong number of fields, three or five
  // instead of four in the next two checks, gives no entry.
  EXPECT_EQ(parse_log_line("a\x1f"
                           "b\x1f"
                           "c\x1f"
                           "soon")
                ->at,
            0u);
  EXPECT_FALSE(
      parse_log_line("a\x1f"
                     "b\x1f"
                     "c"));
  EXPECT_FALSE(
      parse_log_line("a\x1f"
                     "b\x1f"
                     "c\x1f"
                     "1\x1f"
                     "x"));

  // A blank line ends a block. The block with HEAD 99 names no worktree and is dropped, so three
  // of the four remain.
  auto w = parse_worktree_list(
      "worktree /r\nHEAD 0123456789abcdef\nbranch refs/heads/feat/x\n\n"
      "worktree /w\nHEAD 0123456789\ndetached\nlocked on a stick\nprunable gone\n\n"
      "HEAD 99\n\nworktree /bare\nbare\n\n");
  ASSERT_EQ(w.size(), 3u);
  // refs/heads/ is cut off but the slash inside feat/x stays, and the commit id is shortened to
  // seven characters.
  EXPECT_EQ(
      to_json(w[0]).dump(),
      R"({"path":"/r","branch":"feat/x","head":"0123456","detached":false,"locked":false,"prunable":false,"bare":false})");
  // The reasons after locked and prunable do not matter; the words alone set the flags.
  EXPECT_TRUE(w[1].detached && w[1].locked && w[1].prunable);
  EXPECT_FALSE(w[1].branch);
  EXPECT_TRUE(w[2].bare);
}

TEST(GitOverview, NotARepository) {
  GitSandbox s;
  s.write("file", "x");
  s.sh("git init -q r");
  // A text with a NUL names no folder, even where the text before it does.
  for (const std::string& cwd : std::vector<std::string>{""s, s.path("missing").string(), s.path("file").string(),
                                                         s.root.string(), s.path("r").string() + "\0x"s})
    EXPECT_EQ(repository_overview(cwd).dump(), R"({"repo":false})") << cwd;
}

TEST(GitOverview, ScriptedRepositoryReadsAsGitSeesIt) {
  GitSandbox s;
  // Both branches change conflict.txt, so the merge stops halfway and stays open. The || true is
  // needed because the script runs under bash -e and would end at the failed merge.
  s.sh(R"SH(
git init -q r && cd r
printf 'one\n' > old.txt; printf 'base\n' > conflict.txt
git add . && git commit -qm base
git checkout -qb other && echo theirs > conflict.txt && git commit -qam theirs
git checkout -q main && echo mine > conflict.txt && git commit -qam mine
git merge -q other >/dev/null 2>&1 || true
git mv old.txt new.txt
git init -q nested && touch nested/inner
touch 'with space.txt' "$(printf 'line\nbreak.txt')"
git worktree add -q --detach ../wt-detached HEAD
git worktree add -q -b side ../wt-locked
git worktree lock --reason 'on a stick' ../wt-locked
)SH");
  // The path leads through nested, a repository of its own, and back out, so the root must be r.
  Json o = repository_overview(s.path("r/nested/..").string());
  ASSERT_EQ(o["repo"], true) << o.dump();
  EXPECT_EQ(o["root"], s.path("r").string());
  EXPECT_EQ(o["branch"]["head"], "main");
  EXPECT_EQ(o["branch"]["upstream"], nullptr);
  EXPECT_EQ(o["merging"], true);
  std::map<std::string, Json> files;
  for (const auto& f : o["files"]) files[f["path"].get<std::string>()] = f;
  // new.txt, conflict.txt, nested/ and the two names with a blank and a line feed. The file inside
  // nested is not listed by itself.
  ASSERT_EQ(files.size(), 5u) << o["files"].dump();
  EXPECT_EQ(files["new.txt"]["orig"], "old.txt");
  EXPECT_EQ(files["new.txt"]["x"], "R");
  EXPECT_EQ(files["conflict.txt"]["conflict"], true);
  EXPECT_EQ(files["nested/"]["nested"], true);
  EXPECT_TRUE(files.contains("with space.txt"));
  EXPECT_TRUE(files.contains("line\nbreak.txt"));
  EXPECT_FALSE(files.contains("old.txt"));
  ASSERT_EQ(o["worktrees"].size(), 3u);
  EXPECT_EQ(o["worktrees"][1]["detached"], true);
  EXPECT_EQ(o["worktrees"][1]["branch"], nullptr);
  EXPECT_EQ(o["worktrees"][2]["locked"], true);
  EXPECT_EQ(o["worktrees"][2]["branch"], "side");
  EXPECT_EQ(o["remotes"], Json::array());
  EXPECT_EQ(o["defaultBranch"], nullptr);
  // The commit theirs is only on other, and the open merge has made no commit yet.
  ASSERT_EQ(o["log"].size(), 2u);  // mine, base
  EXPECT_EQ(o["log"][0]["subject"], "mine");
  // The bound is in milliseconds; a time left in seconds would be about a thousand times too small
  // and fail.
  EXPECT_GT(o["log"][0]["at"].get<uint64_t>(), 1'600'000'000'000u);
  // Compared as an ordered list, so an added, lost or moved key fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "root", "branch", "merging", "files", "worktrees", "remotes",
                                            "defaultBranch", "log", "tools"}));

  // An open merge belongs to one worktree: r is merging, the detached worktree of the same
  // repository is not.
  Json d = repository_overview(s.path("wt-detached").string());
  EXPECT_EQ(d["branch"]["head"], "(detached)");
  EXPECT_EQ(d["merging"], false);
}

TEST(GitOverview, GoneUpstreamAndUnbornBranch) {
  GitSandbox s;
  s.sh(R"(
git init -q --bare origin.git
git init -q g && cd g && git commit -q --allow-empty -m one
git remote add origin ../origin.git && git push -q -u origin main 2>/dev/null
git update-ref -d refs/remotes/origin/main
cd .. && git init -q u && touch u/a && git -C u add a
)");
  // The configuration still names origin/main although its tracking ref was deleted. The name is
  // kept, and with nothing to count against, both counts are 0.
  Json g = repository_overview(s.path("g").string());
  EXPECT_EQ(g["branch"]["upstream"], "origin/main");
  EXPECT_EQ(g["branch"]["ahead"], 0);
  EXPECT_EQ(g["branch"]["behind"], 0);
  EXPECT_EQ(g["remotes"][0]["kind"], "other");

  // A branch without commits still has a name, and its log is an empty list, not a failure.
  Json u = repository_overview(s.path("u").string());
  EXPECT_EQ(u["branch"]["head"], "main");
  EXPECT_EQ(u["branch"]["oid"], "(initial)");
  EXPECT_EQ(u["log"], Json::array());
  EXPECT_EQ(u["merging"], false);
  EXPECT_EQ(u["files"][0]["x"], "A");
}

}  // namespace
}  // namespace ondrel::git
