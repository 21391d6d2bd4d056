/*
 * Checks what a page can see of files a conversation touched: a preview by kind, a diff, and the
 * list of touched files read from a transcript. A path must first go through list_artifact, whose
 * list is kept outside the objects made here; the checked calls refuse any other path, while
 * read_file_for_view reads without that list. Diffs are made in real git repositories inside a
 * sandbox, and one test uses a changed host service to make a file differ between the look and the
 * read.
 */
#include "features/session_data/artifacts.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "features/hostfs/service.hpp"
#include "features/session_data/transcript.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::session_data {
namespace {

using testing::Sandbox;

// Runs one shell line in the repository with a made-up identity, so commits work without any git
// settings. The identity covers only the first git in the line; one after "&&" has to bring its
// own. A failure marks the test as failed but returns only from this helper.
void git(const std::filesystem::path& repo, const std::string& line) {
  auto r = process::run(process::Command::shell("git -c user.name=t -c user.email=t@t " + line).in(repo.string()));
  ASSERT_TRUE(r && r->success()) << line << (r ? r->err : r.error());
}

// The same existing file is refused by all three calls until it is listed, so being readable is
// not enough.
TEST(Artifacts, OnlyListedPathsAreServed) {
  HostFileService host_files;
  Sandbox box;
  auto path = box.write("secret.txt", "x").string();
  EXPECT_EQ(check_listed_artifact(host_files, std::nullopt, path).error(), kNotListed);
  EXPECT_EQ(open_listed_artifact(host_files, std::nullopt, path, false).error().sentence, kNotListed);
  EXPECT_EQ(artifact_diff_text(host_files, std::nullopt, path, std::nullopt).error(), kNotListed);
  list_artifact(path);
  auto r = check_listed_artifact(host_files, std::nullopt, path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "text");
}

// The kind comes from the name for images and from the bytes otherwise: bytes that are not UTF-8
// make a file binary. Text may have up to 1048576 bytes and an image up to 8388608; one byte more
// is too large. An image keeps its type even then, while text that is too large loses its own.
TEST(Artifacts, FilesAreClassifiedForThePreview) {
  HostFileService host_files;
  Sandbox box;
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind, mime;
  } cases[] = {
      {"README", "hello", "text", ""},
      {"Notes.MD", "# hi", "text", "md"},
      {"exact.txt", std::string(1048576, 'a'), "text", "txt"},
      {"over.txt", std::string(1048577, 'a'), "too_large", ""},
      {"photo.JPG", "\xff\xd8\xff", "image", "image/jpeg"},
      {"big.png", std::string(8388609, 'p'), "too_large", "image/png"},
      {"blob.bin", "\xff\xfe\x00", "binary", "bin"},
      {"almost.txt", "all text but \xff", "binary", "txt"},
      {"exact.png", std::string(8388608, 'p'), "image", "image/png"},
      // A whole name of ".png" has no extension.
      {".png", "plain", "text", ""},
  };
  for (const auto& c : cases) {
    auto r = read_file_for_view(host_files, std::nullopt, box.write(c.name, c.bytes).string());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->mime, c.mime) << c.name;
    // The true size is reported even when no content is sent.
    EXPECT_EQ(r->size, c.bytes.size()) << c.name;
    if (c.kind == "too_large" || c.kind == "binary") {
      EXPECT_EQ(r->content, "") << c.name;
    }
  }
  // Image bytes are sent as base64: the six bytes of "GIF89a" become eight characters.
  EXPECT_EQ(read_file_for_view(host_files, std::nullopt, box.write("i.gif", "GIF89a").string())->content, "R0lGODlh");
  auto gone = read_file_for_view(host_files, std::nullopt, box.path("gone.txt").string());
  // A file that is not there is a normal answer of the kind "missing", not an error.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->to_json().dump(), R"({"kind":"missing","mime":"","content":"","size":0})");
}

// A host whose look at a path ending in "/gone" or "/grew" tells of a
// 5-byte file whatever is there, as a look just before the file changed
// would.
HostfsTransport stale_looks(const std::string& home) {
  // Wraps the service's own stat, so that only the two chosen names are lied about. The size of 5
  // is below every limit, which makes the caller go on to the read.
  return testing::patched_service(
      home,
      "_stat = OPS['stat']\n"
      "def _stale(req, body):\n"
      "    head, out = _stat(req, body)\n"
      "    for item in head['items']:\n"
      "        if item['path'].endswith(('/gone', '/grew')):\n"
      "            item.update(exists=True, dir=False, file=True, size=5, real=item['path'])\n"
      "    return head, out\n"
      "OPS['stat'] = _stale\n");
}

// The read must apply its own checks. Here both cases are errors, unlike a file already found
// missing by the look, which is an answer.
TEST(Artifacts, AFileThatChangedBeforeItsReadFailsWithTheRead) {
  testing::TempHome h;
  // One byte over the text limit, so the read refuses what the look reported as 5 bytes.
  h.write("src/grew", std::string(1048577, 'g'));
  HostFileService files(stale_looks(h.home()));
  const struct {
    const char* name;
    const char* sentence;
  } cases[] = {{"src/gone", "missing"}, {"src/grew", "too large"}};
  for (const auto& c : cases) {
    auto r = read_file_for_view(files, testing::kHost, h.path(c.name));
    ASSERT_FALSE(r) << c.name << ": " << r->kind;
    EXPECT_EQ(r.error(), c.sentence) << c.name;
  }
}

// An empty file gives a hunk of no lines, and a carriage return before a line break is dropped.
TEST(Artifacts, NewFileDiffShapes) {
  EXPECT_EQ(new_file_diff("e", ""),
            "diff --git a/e b/e\nnew file mode 100644\n--- /dev/null\n+++ b/e\n@@ -0,0 +1,0 @@\n");
  EXPECT_EQ(new_file_diff("x", "a\r\nb"),
            "diff --git a/x b/x\nnew file mode 100644\n--- /dev/null\n+++ b/x\n@@ -0,0 +1,2 @@\n+a\n+b\n"
            "\\ No newline at end of file\n");
  // The length is given because a plain literal would end at the NUL byte, and that byte is what
  // makes the file binary.
  EXPECT_EQ(new_file_diff("z", std::string("a\0b", 3)),
            "diff --git a/z b/z\nnew file\nBinary files /dev/null and b/z differ\n");
}

// The file has one line from 2020, a second committed when the test runs and a third not
// committed. Which of "+one", "+two" and "+three" appear therefore tells which commit the diff
// started from.
TEST(Artifacts, DiffSinceTheConversationFirstTouchedTheFile) {
  HostFileService host_files;
  Sandbox box;
  auto repo = box.mkdir("repo");
  git(repo, "init -q");
  box.write("repo/old.txt", "one\n");
  git(repo,
      "add old.txt && GIT_COMMITTER_DATE=2020-01-01T00:00:00Z GIT_AUTHOR_DATE=2020-01-01T00:00:00Z "
      "git -c user.name=t -c user.email=t@t commit -q -m first");
  box.write("repo/old.txt", "one\ntwo\n");
  git(repo, "commit -qam second");
  box.write("repo/old.txt", "one\ntwo\nthree\n");
  box.write("repo/fresh.txt", "new\n");
  auto old_path = (repo / "old.txt").string();
  auto fresh = (repo / "fresh.txt").string();
  list_artifact(old_path);
  list_artifact(fresh);

  // No since: uncommitted changes against HEAD; an untracked file as new.
  auto head = artifact_diff_text(host_files, std::nullopt, old_path, std::nullopt);
  // The outer value says the call worked, the inner one that there is a diff; both are needed
  // before the text is read.
  ASSERT_TRUE(head && *head);
  EXPECT_NE((*head)->find("+three"), std::string::npos);
  EXPECT_EQ((*head)->find("+two"), std::string::npos);
  // An empty time counts as none given.
  auto untracked = artifact_diff_text(host_files, std::nullopt, fresh, "");
  ASSERT_TRUE(untracked && *untracked);
  EXPECT_NE((*untracked)->find("+new"), std::string::npos);
  // Since a time before the second commit: its changes are included.
  auto since = artifact_diff_text(host_files, std::nullopt, old_path, "2021-01-01T00:00:00.000Z");
  ASSERT_TRUE(since && *since);
  EXPECT_NE((*since)->find("+two"), std::string::npos);
  EXPECT_NE((*since)->find("+three"), std::string::npos);
  // A since with a blank, a NUL byte or a non-ASCII byte is not passed on
  // to git: the diff is against HEAD.
  for (const std::string& bad :
       {std::string("2021-01-01 00:00:00"), std::string("2021-01-01\0x", 12), std::string("2021-01-01T\xe9")}) {
    auto ignored = artifact_diff_text(host_files, std::nullopt, old_path, bad);
    ASSERT_TRUE(ignored && *ignored) << bad;
    // Had one of these been used as a time in 2021, "+two" would show as it does above.
    EXPECT_EQ((*ignored)->find("+two"), std::string::npos) << bad;
  }
  // Since before the first commit: the file is wholly new.
  auto all = artifact_diff_text(host_files, std::nullopt, old_path, "2019-01-01T00:00:00Z");
  ASSERT_TRUE(all && *all);
  EXPECT_NE((*all)->find("+one"), std::string::npos);

  // Lies beside the repository, not in it. The call works but has no diff to give, which is an
  // empty inner value and not an error.
  auto outside = box.write("plain/x.txt", "x").string();
  list_artifact(outside);
  auto none = artifact_diff_text(host_files, std::nullopt, outside, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The repository has no commit, so the whole file is shown as new. Its text is 41667 lines of 12
// bytes, 500004 in all, well past the 409600 allowed.
TEST(Artifacts, LongDiffsAreCutAtACharacterBoundary) {
  HostFileService host_files;
  Sandbox box;
  auto repo = box.mkdir("big");
  git(repo, "init -q");
  std::string text;
  while (text.size() < 500000) text += "\u00e9\u00e9\u00e9 line\n";
  auto path = box.write("big/b.txt", text).string();
  list_artifact(path);
  auto d = artifact_diff_text(host_files, std::nullopt, path, std::nullopt);
  ASSERT_TRUE(d && *d);
  const std::string note = "\n@@ \u2026 diff cut at 400 KB \u2014 open the file for the rest @@\n";
  ASSERT_TRUE((*d)->ends_with(note));
  EXPECT_LE((*d)->size(), 409600 + note.size());
  // Stepping back to the start of a character may cost at most 3 bytes, as a UTF-8 character has
  // no more than 4.
  EXPECT_GE((*d)->size(), 409600 - 3 + note.size());
}

// Edit and Write count, Read and Artifact do not, and neither does an entry marked as a side
// chain.
TEST(TouchedFiles, EditsAndWritesOfTheMainConversation) {
  Sandbox box;
  // Makes one line of a transcript, which holds one JSON document on each line.
  auto use = [](const char* ts, Json blocks, bool side = false) {
    Json j{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"content", blocks}}}};
    if (side) j["isSidechain"] = true;
    return j.dump() + "\n";
  };
  auto tool = [](const char* name, Json input) { return Json{{"type", "tool_use"}, {"name", name}, {"input", input}}; };
  auto path =
      box.write("t.jsonl",
                use("t1", Json::array({tool("Edit", {{"file_path", "src/a.rs"}})})) +
                    use("t2", Json::array({tool("Read", {{"file_path", "r"}}), tool("Artifact", {{"path", "p"}})})) +
                    use("t3", Json::array({tool(
                                  "Write", {{"file_path", "/p/b"},
                                            {"ops", Json::array({Json{{"path", "/p/b"}}, Json{{"path", "c"}}})}})})) +
                    use("t4", Json::array({tool("Edit", {{"file_path", "/p/src/a.rs"}})})) +
                    use("t5", Json::array({tool("Edit", {{"file_path", "side"}})}), true))
          .string();
  // The folder completes relative paths, and its closing slash is not doubled.
  auto files = transcript_tool_uses(path, "/p/");
  // Seven paths are named, but "r", "p" and "side" do not count, and "/p/b" stands twice in one
  // Write. "src/a.rs" and "/p/src/a.rs" are one file too, which leaves three.
  ASSERT_EQ(files.size(), 3u);
  // Edited at t1 and t4, the file carries the later time.
  EXPECT_EQ(files[0].to_json().dump(), R"({"path":"/p/src/a.rs","ts":"t4"})");
  EXPECT_EQ(files[1].path, "/p/b");
  // Comes from the "ops" list of the Write, where "c" is completed to "/p/c".
  EXPECT_EQ(files[2].path, "/p/c");
  // A transcript that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(transcript_tool_uses(box.path("none").string(), "/p").empty());
}

}  // namespace
}  // namespace ondrel::session_data
