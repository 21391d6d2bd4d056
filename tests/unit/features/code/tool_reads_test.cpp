// The readers of the companion tool's answers for the editor.
#include "features/code/tool_reads.hpp"

#include <gtest/gtest.h>

namespace ondrel::code {
namespace {

TEST(ToolReads, RefusalSentence) {
  // Prefixes are peeled off one after another: "error:", a numeric code, "path:" and a second
  // "ERROR:" all go before "denied by policy". A lone minus counts as a code, but "-12a" holds a
  // letter and stays. Only the first line is used, so "  error:  " followed by "more" leaves
  // nothing and gets the default sentence. Long text is cut to 240 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"error: -32602: path: ERROR: denied by policy", "denied by policy"},
      {"-12a: kept", "-12a: kept"},
      {"-: bare code", "bare code"},
      {"", "Ondrel refused this file."},
      {"  error:  \nmore", "Ondrel refused this file."},
      {" first\r\nsecond", "first"},
      {std::string(500, 'x'), std::string(240, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(refusal_sentence(in), want) << in;
}

TEST(ToolReads, PolicyWordsAndStaleBanner) {
  EXPECT_TRUE(is_policy_refusal("ACCESS DENIED"));
  EXPECT_TRUE(is_policy_refusal("outside the jail"));
  EXPECT_FALSE(is_policy_refusal("no such file: a.txt"));
  EXPECT_EQ(strip_stale_banner("[CONTEXT STALE] x\n\nsrc/\n"), "src/\n");
  // The banner goes only together with the blank line that ends it. With a single line break the
  // text stays whole, so no listing line is lost.
  EXPECT_EQ(strip_stale_banner("[CONTEXT STALE] x\nsrc/\n"), "[CONTEXT STALE] x\nsrc/\n");
  EXPECT_EQ(strip_stale_banner("a\n\nb"), "a\n\nb");
}

TEST(ToolReads, TreeTextGivesDirectEntries) {
  // Only unindented names of the folder itself count: the note in brackets, the line behind a tab
  // and the nested a/b.txt are dropped. A trailing slash marks a folder, and its count is cut off.
  auto e = parse_ctx_tree("src/ (12)\r\nREADME.md\n[3 hidden]\n\tindented\na/b.txt\n");
  EXPECT_EQ(e, (std::vector<TreeEntry>{{"src", true}, {"README.md", false}}));
  // Only the exact name .git is left out, not names that begin with it. An empty count is
  // accepted, while one with a letter in it drops the line.
  e = parse_ctx_tree(
      "--- src ---\n.git/ (3)\n.github/\n.gitignore\n\u2500\u2500 x\n\u2026 more\n... more\n  x\nlib/ ()\nodd/ (1a)\n");
  EXPECT_EQ(e, (std::vector<TreeEntry>{{".github", true}, {".gitignore", false}, {"lib", true}}));
  EXPECT_TRUE(ctx_tree_unlisted("x\n  [cross-agent cache] hit\n"));
  EXPECT_TRUE(ctx_tree_unlisted(" ERROR: no folder"));
  EXPECT_FALSE(ctx_tree_unlisted("src/\nERRORS.md\n"));
}

TEST(ToolReads, ShellAnswerReaders) {
  struct Case {
    std::string text, via;
    bool failed_note;
    std::optional<std::string> output;
  };
  // A cli answer loses its last line break, a service answer is kept byte for byte. A failed exit
  // gives no output at all, and exit 0 or a malformed number leaves the text as it is.
  const Case cases[] = {
      {"body\n", "cli", false, "body"},
      {"body\n", "service", false, "body\n"},
      {"fatal: bad\n[exit:128]\n", "cli", true, std::nullopt},
      {"out\n[exit:0]", "cli", false, "out\n[exit:0]"},
      {"out [exit: 1]", "cli", false, "out [exit: 1]"},
      {"out [exit:1x]", "cli", false, "out [exit:1x]"},
      {"out [exit:-2]]", "cli", false, std::nullopt},
      {"out [exit:+1]", "cli", true, std::nullopt},
      // One sign at most.
      {"out [exit:+-1]", "cli", false, "out [exit:+-1]"},
      {"out [exit:-+1]", "cli", false, "out [exit:-+1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_failed_exit_note(c.text), c.failed_note) << c.text;
    EXPECT_EQ(output_unless_failed(c.text, c.via), c.output) << c.text;
  }
  auto g = split_gateway_note("[ondrel gateway: secrets masked]\r\nline1\nline2");
  EXPECT_EQ(g.body, "line1\nline2");
  EXPECT_EQ(g.note, "Ondrel withheld parts of this version (secrets masked).");
  // Without the closing bracket the first line is taken as content, so nothing is removed and no
  // note is made.
  g = split_gateway_note("[ondrel gateway: open\nline1");
  EXPECT_EQ(g.body, "[ondrel gateway: open\nline1");
  EXPECT_FALSE(g.note);
}

}  // namespace
}  // namespace ondrel::code
