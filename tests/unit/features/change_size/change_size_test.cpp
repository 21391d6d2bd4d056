/*
 * Checks how a change is sized, from raw diff text up to the advice given when it passes the
 * 400-line cap. The pure steps come first: counting diff lines, matching path patterns, taking
 * patterns from gitattributes text, and summing files into a size with split advice. The later
 * tests run the whole path with canned forge replies, where pages become files, files become a
 * size, and the size is cached for the next request. That cache outlives a single call, so tests
 * that count forge calls clear it before they start. The last test reads attributes from a real
 * temporary git repository.
 */
#include "features/change_size/change_size.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.hpp"
#include "features/hostfs/service.hpp"

namespace ondrel::change_size {
namespace {

namespace fs = std::filesystem;

// Builds one file's diff with known counts. The "---" and "+++" header lines, the context line and
// the closing backslash line are there as bait: hunk(3, 2) must count as 3 and 2, not 4 and 3.
std::string hunk(int plus, int minus) {
  std::string d = "--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n context\n";
  for (int i = 0; i < plus; ++i) d += "+a\n";
  for (int i = 0; i < minus; ++i) d += "-b\n";
  return d + "\\ No newline at end of file\n";
}

TEST(ChangeSize, CountsDiffLinesAfterTheHeader) {
  EXPECT_EQ(count_diff_lines(hunk(3, 2)), std::make_pair(uint64_t{3}, uint64_t{2}));
  // Without an "@@" line no hunk ever opens, so the file header lines count nothing even though
  // they start with plus and minus signs.
  EXPECT_EQ(count_diff_lines("+++ b/x\n--- a/x\nBinary files differ\n"), std::make_pair(uint64_t{0}, uint64_t{0}));
  // A second "@@" line must not end or reset the count: one added line from the first hunk and one
  // deleted line from the second give 1 and 1.
  EXPECT_EQ(count_diff_lines("@@ -1 +1 @@\n+x\n@@ -9 +9 @@\n-y\n"), std::make_pair(uint64_t{1}, uint64_t{1}));
}

TEST(ChangeSize, PatternsMatchPathsOrNames) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"dist/**", "dist/a/b.js", true},
      {"dist/**", "src/dist/a.js", false},
      {"*.min.js", "x/y/x.min.js", true},
      {"/schema.json", "deep/schema.json", true},
      {"a/*.js", "a/b.js", true},
      {"a/*.js", "a/c/b.js", false},
      {"a/**/b.js", "a/b.js", true},
      {"a/**/b.js", "a/x/y/b.js", true},
      {"a/**/b.js", "a/xb.js", false},
      {"**/gen/*.go", "gen/x.go", true},
      {"**/gen/*.go", "p/q/gen/x.go", true},
      {"f?o", "foo", true},
      {"f?o", "fo", false},
      {"src/?", "src//", false},
      // Stars pair up from the left: "***x" is "**" then "*x".
      {"***x", "abx", true},
      {"***.gen.ts", "src/foo.gen.ts", true},
      {"a/***x", "a/bx", true},
      {"a/***x", "a/b/cx", true},
      {"a/***x", "b/x", false},
      {"a/****x", "a/b/x", true},
      {"a/***", "a/b/c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  // A hostile pattern answers at once instead of backtracking.
  std::string hostile;
  // Makes 2000 "*a" pairs. With a final "b" that the text of 3000 "a"s lacks, the answer must be
  // no, and a matcher that retries every star position would take exponential time to find that
  // out.
  for (int i = 0; i < 2000; ++i) hostile += "*a";
  EXPECT_FALSE(pattern_matches(hostile + "b", std::string(3000, 'a')));
  EXPECT_FALSE(pattern_matches("**a**a**a**a**a**a**a**a**a**b", std::string(200, 'a') + "/" + std::string(200, 'a')));
}

TEST(ChangeSize, GeneratedPatternsOfGitattributes) {
  // The input mixes line endings and states. The comment line, the "=false" line, the
  // "-linguist-generated" line and the pattern without attributes give nothing. "*.min.js" is
  // marked twice but listed once, and the result keeps the order of first appearance.
  auto p = generated_patterns(
      "# comment\r\n*.min.js -diff\r\ndist/** linguist-generated=true\n*.lock merge=ondrel-lock\n"
      "keep.txt linguist-generated=false\nother.txt -linguist-generated text\n*.min.js binary\nlonely\n");
  EXPECT_EQ(p, (std::vector<std::string>{"*.min.js", "dist/**", "*.lock"}));

  // Past 256 KiB only whole lines count: a line the cut splits is not read as
  // "vendor/** linguist-generated".
  const std::string head = "keep/** binary\n", split = "vendor/** linguist-generated";
  const size_t filler = 256 * 1024 - split.size() - head.size();
  const std::string big = head + "#" + std::string(filler - 2, 'x') + "\n" + split + "=false\n";
  EXPECT_EQ(generated_patterns(big), std::vector<std::string>{"keep/**"});
}

TEST(ChangeSize, MeasuresAgainstTheCapAndAdvisesASplit) {
  auto f = [](std::string path, uint64_t a, uint64_t d = 0) { return ChangedFile{std::move(path), a, d}; };
  // The cap itself is allowed: 400 lines are not over, 401 are.
  EXPECT_FALSE(measure_files({f("a/x", 400)}, {}, {}).over);
  // Labels are compared exactly, so neither different case nor a trailing space counts as the
  // override.
  auto over = measure_files({f("a/x", 400), f("README.md", 1)}, {}, {"Large-Change", "large-change "});
  EXPECT_TRUE(over.over);
  EXPECT_FALSE(over.override_label);
  EXPECT_TRUE(measure_files({f("a/x", 401)}, {}, {"large-change"}).override_label);

  auto s = measure_files({f("src/core/a.cc", 300), f("src/core/b.cc", 200, 50), f("docs/x.md", 90), f("README.md", 20),
                          f("web/package-lock.json", 900), f("web/Package-lock.json", 1), f("dist/app.js", 7),
                          ChangedFile{"gen/big.pb", 5, 5, true}},
                         {"dist/**"}, {});
  EXPECT_EQ(to_json(s).dump(),
            R"({"lines":661,"added":611,"deleted":50,"cap":400,"files":5,"excluded_lines":917,)"
            R"("excluded":["web/package-lock.json","dist/app.js","gen/big.pb"],"over":true,"split":)" +
                Json(*s.split).dump() + "}");
  // Files are grouped by folder, largest group first. src/core has 550 lines and fills an MR
  // alone; docs, the top folder and web come to 90 + 20 + 1 = 111 and share the second.
  EXPECT_TRUE(s.split->starts_with(
      "Split it into 2 MRs of at most 400 changed lines, each reviewable on its own (tests with their code); "
      "1) src/core (550 lines, 2 files: over the cap on its own, split it by concern); 2) docs (90), . (20), web (1)"));
  EXPECT_TRUE(s.split->ends_with(
      "label it large-change and say why in its description; its merge is recorded as an override."));
  EXPECT_EQ(size_gate(s),
            "661 changed lines, over the cap of 400 (derived files and lockfiles not counted): split it, "
            "or label it large-change with a reason");

  // One unmeasured file counts 400 on its own; forge counts never wrap.
  auto u = measure_files({ChangedFile{"big/x", 0, 0, false, true}, f("y", 1)}, {}, {});
  EXPECT_EQ(u.lines, 401u);
  EXPECT_EQ(u.unmeasured, std::vector<std::string>{"big/x"});
  EXPECT_TRUE(
      u.split->starts_with("Split it into 2 MRs of at most 400 changed lines, each reviewable on its own "
                           "(tests with their code); 1) big (400); 2) . (1)."));
  // The sum stops at UINT64_MAX. Had it wrapped, the total would be 1 and the largest change would
  // pass as under the cap.
  auto wrap = measure_files({f("a", UINT64_MAX), f("b", 2)}, {}, {"large-change"});
  EXPECT_EQ(wrap.lines, UINT64_MAX);
  EXPECT_TRUE(wrap.over);
  // All 450 lines lie in one folder, which is not divided further, so the advice is a single MR
  // with the hint to split by concern.
  auto one = measure_files({f("src/a", 200), f("src/b", 200), f("src/c", 50)}, {}, {});
  EXPECT_TRUE(
      one.split->starts_with("Split it into 1 MRs of at most 400 changed lines, each reviewable on its own "
                             "(tests with their code); 1) src (450 lines, 3 files: over the cap on its own, "
                             "split it by concern)."));
  // The gate stays silent both when no size is known and when an oversized change carries the
  // label.
  EXPECT_FALSE(size_gate(std::nullopt));
  EXPECT_FALSE(size_gate(measure_files({f("a", 500)}, {}, {"large-change"})));
}

// Canned forge pages: page n of `pages`, or a failure.
struct CannedForge {
  std::vector<std::optional<std::string>> pages;
  std::vector<std::vector<std::string>> calls;
  // The returned function holds a pointer to this object, so the CannedForge must outlive each use
  // of its runner.
  ForgeRunner runner() {
    return [this](const std::vector<std::string>& args) -> std::expected<ToolRun, std::string> {
      // Recorded before the reply is chosen, so failed calls count too and the first call gets
      // page 0.
      calls.push_back(args);
      size_t n = calls.size() - 1;
      if (n >= pages.size() || !pages[n]) return ToolRun{"", "boom", 1};
      // The leading words stand for tool output printed ahead of the JSON, which the reader has to
      // skip.
      return ToolRun{"noise before " + *pages[n] + "\n", "", 0};
    };
  }
};

// Only f0 carries the given diff; the other files have an empty one and add to the file count but
// not to the lines.
std::string gitlab_page(size_t n, const std::string& extra = "") {
  Json a = Json::array();
  for (size_t i = 0; i < n; ++i)
    a.push_back(Json{{"new_path", "f" + std::to_string(i)}, {"diff", i == 0 ? extra : ""}});
  return a.dump();
}

TEST(ChangeSize, ReadsForgePagesAndCachesByHead) {
  clear_diff_cache_for_tests();
  ForgeContext lab{Forge::GitLab, "gitlab.example", "grp/sub/proj"};
  // Ten full pages: the tenth is the last one asked.
  CannedForge ten;
  for (int i = 0; i < 11; ++i) ten.pages.push_back(gitlab_page(100, hunk(1, 0)));
  // Only the first request may be measured. The second has its flag set and the third has no head
  // commit to cache under, so both must stay without a size and without an error.
  std::vector<Request> reqs{{7, false, "abc", "main"}, {8, true, "def", "main"}, {9, false, "", "main"}};
  int attribute_reads = 0;
  AttributesReader attrs = [&](const std::string&) {
    ++attribute_reads;
    return std::optional<std::string>("f1* binary\n");
  };
  measure_change_size(std::nullopt, "/p", lab, reqs, ten.runner(), attrs);
  ASSERT_EQ(ten.calls.size(), 10u);
  // The slashes inside the project path must be escaped, or the API would read them as further
  // path segments.
  EXPECT_EQ(ten.calls[1],
            (std::vector<std::string>{"glab", "api", "--hostname", "gitlab.example",
                                      "projects/grp%2Fsub%2Fproj/merge_requests/7/diffs?per_page=100&page=2"}));
  ASSERT_TRUE(reqs[0].size);
  // Each page's f0 carries one line; f1 and f10 to f19 are excluded.
  EXPECT_EQ(reqs[0].size->lines, 10u);
  // Each page holds 100 files, of which "f1*" removes 11, so ten pages leave 890. Equal names on
  // different pages are not merged.
  EXPECT_EQ(reqs[0].size->files, 890u);
  EXPECT_FALSE(reqs[1].size || reqs[1].size_unknown);
  EXPECT_FALSE(reqs[2].size || reqs[2].size_unknown);
  EXPECT_EQ(attribute_reads, 1);

  // The same head again is not fetched; a failure on page 2 gives no partial size.
  CannedForge broken{{gitlab_page(100), std::nullopt}};
  std::vector<Request> again{{7, false, "abc", "main"}, {10, false, "fff", "dev"}};
  measure_change_size(std::nullopt, "/p", lab, again, broken.runner(), attrs);
  EXPECT_TRUE(again[0].size);
  EXPECT_FALSE(again[1].size);
  EXPECT_EQ(again[1].size_unknown, "the forge did not give the diff");
  // Both calls belong to request 10, a full first page and the failed second one; request 7 came
  // from the cache.
  EXPECT_EQ(broken.calls.size(), 2u);

  // Gitea: six full pages at most; bad counts count 0; GitHub takes the listing's files.
  CannedForge tea;
  Json full = Json::array();
  for (int i = 0; i < 50; ++i) full.push_back(Json{{"filename", "d/f"}, {"additions", 1}, {"deletions", -3}});
  // An entry without a file name is skipped. If it counted, six pages would give 306 lines instead
  // of 300.
  full.push_back(Json{{"additions", 1}});
  for (int i = 0; i < 7; ++i) tea.pages.push_back(full.dump());
  std::vector<Request> tr{{3, false, "s", "main"}};
  measure_change_size("rig", "/p", {Forge::Gitea, "", "o/r"}, tr, tea.runner(), nullptr);
  EXPECT_EQ(tea.calls.size(), 6u);
  EXPECT_EQ(tea.calls[0], (std::vector<std::string>{"tea", "api", "-i", "repos/o/r/pulls/3/files?limit=50&page=1"}));
  EXPECT_EQ(tr[0].size->lines, 300u);
  std::vector<Request> gh{{4, false, "s", "main"}, {5, false, "t", "main"}};
  gh[0].github_files = std::vector<ChangedFile>{{"a.go", 2, 1}};
  // The runner is null because this path takes its files from the request itself; a request
  // without them is reported as unknown.
  measure_change_size(std::nullopt, "/p", {}, gh, nullptr, nullptr);
  EXPECT_EQ(gh[0].size->lines, 3u);
  EXPECT_EQ(gh[1].size_unknown, "the forge did not give the diff");
}

TEST(ChangeSize, ACacheHitIsStoredAgainAndEmptiesAFullCache) {
  clear_diff_cache_for_tests();
  ForgeContext lab{Forge::GitLab, "gitlab.example", "g/p"};
  int runs = 0;
  ForgeRunner run = [&](const std::vector<std::string>&) -> std::expected<ToolRun, std::string> {
    ++runs;
    // An empty page is not full, so each uncached request costs exactly one run and the counter
    // equals the number of misses.
    return ToolRun{"[]", "", 0};
  };
  auto measure = [&](uint64_t from, uint64_t to) {
    std::vector<Request> reqs;
    for (uint64_t n = from; n <= to; ++n) reqs.push_back({n, false, "s", "main"});
    measure_change_size(std::nullopt, "/p", lab, reqs, run, nullptr);
  };
  measure(1, 512);
  EXPECT_EQ(runs, 512);
  measure(1, 1);  // a hit on a full cache: emptied, then this entry alone
  EXPECT_EQ(runs, 512);
  measure(1, 1);
  EXPECT_EQ(runs, 512);
  // Request 2 was stored by the first round, so needing a new run shows that the hit on request 1
  // emptied the cache.
  measure(2, 2);
  EXPECT_EQ(runs, 513);
}

TEST(ChangeSize, ReadsGitattributesOfTheTargetBranchWithGit) {
  HostFileService host_files;
  fs::path dir = fs::temp_directory_path() / ("change_size_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto sh = [&](const std::string& s) {
    auto r = process::run(process::Command::argv("bash", {"-ec", s}).in(dir.string()));
    ASSERT_TRUE(r && r->success()) << s;
  };
  // The remote branches are made with update-ref, so no remote is needed. "rel" ends on the second
  // commit, the same as HEAD, and "old" on the first.
  sh("git init -q -b main . && git config user.email t@t && git config user.name t && "
     "printf 'head/** binary\\n' > .gitattributes && git add . && git commit -qm one && "
     "git update-ref refs/remotes/origin/rel HEAD && printf 'rel/** -diff\\n' > .gitattributes && "
     "git commit -qam two && git update-ref refs/remotes/origin/rel HEAD~0 && "
     "git update-ref refs/remotes/origin/old HEAD~1");
  auto read = git_attributes_reader(host_files, std::nullopt, dir.string());
  EXPECT_EQ(read("rel"), "rel/** -diff\n");
  // "old" differs from HEAD, so this answer can come only from the remote branch and not from the
  // fallback.
  EXPECT_EQ(read("old"), "head/** binary\n");
  EXPECT_EQ(read("missing"), "rel/** -diff\n");  // falls back to HEAD
  EXPECT_EQ(read("-p"), "rel/** -diff\n");       // never an option to git show
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ondrel::change_size
