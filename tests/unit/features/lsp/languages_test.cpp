// The language table, file addresses and the admission probe's answer.
#include "features/lsp/languages.hpp"

#include <gtest/gtest.h>

namespace ondrel::lsp {
namespace {

// Checks the text rules that decide which server a file gets, how paths and file URIs map to each
// other, and what the admission probe's output means. The tests share no state and start no
// server: each passes literal strings to the functions and compares the answers, mostly from
// tables of cases.
TEST(LspLanguages, PicksTheServerByTheLastExtension) {
  struct Case {
    const char* path;
    const char* server;  // "" for none
    const char* lang_id;
    const char* display;
  };
  // Letter case is ignored and only the file name counts: `dir.rs/Main.TS` is TypeScript, and
  // `src.ts/Makefile` has no language. A bare `.ts` does count as an extension, unlike in
  // std::filesystem::path::extension.
  for (const Case& c : std::initializer_list<Case>{
           {"src/App.TSX", "typescript", "typescriptreact", "TypeScript"},
           {"lib.mjs", "typescript", "javascript", "JavaScript"},
           {"index.d.ts", "typescript", "typescript", "TypeScript"},
           {"dir.rs/Main.TS", "typescript", "typescript", "TypeScript"},
           {".ts", "typescript", "typescript", "TypeScript"},
           {"src/main.rs", "rust", "rust", "Rust"},
           {"README", "", "", ""},
           {"a.json", "", "", ""},
           {"x.tar.gz", "", "", ""},
           {"name.", "", "", ""},
           {"src.ts/Makefile", "", "", ""},
       }) {
    auto m = language_for_path(c.path);
    if (!*c.server) {
      EXPECT_FALSE(m) << c.path;
      continue;
    }
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->spec.id, c.server) << c.path;
    EXPECT_EQ(m->language_id, c.lang_id) << c.path;
    EXPECT_EQ(m->display, c.display) << c.path;
  }
}

TEST(LspLanguages, ProjectPathsStayInsideTheRoot) {
  // Outer blanks and repeated leading `./` are dropped, but a `./` further in is kept as written.
  EXPECT_EQ(project_file_path("/p", "./src/a.ts").value(), "/p/src/a.ts");
  EXPECT_EQ(project_file_path("/p", "././a.ts").value(), "/p/a.ts");
  EXPECT_EQ(project_file_path("/p", " src/a.ts ").value(), "/p/src/a.ts");
  EXPECT_EQ(project_file_path("/p", "src/./a.ts").value(), "/p/src/./a.ts");
  // `./` is refused because nothing is left after stripping, `src//a.ts` and `src/` because they
  // hold an empty segment.
  for (const char* bad : {"", "./", "/etc/passwd", "../x.ts", "src/../../x.ts", "src//a.ts", "src/"})
    EXPECT_EQ(project_file_path("/p", bad).error(), "This file is outside the project.") << "'" << bad << "'";

  EXPECT_EQ(project_relative_path("/home/me/proj", "/home/me/proj/src/a b.ts"), "src/a b.ts");
  // `/home/me/project2` begins with the root's text but is another folder, so a plain prefix match
  // would wrongly accept it.
  for (const char* bad : {"/home/me/proj", "/home/me/project2/x.ts", "/home/me/proj/", "/home/me/proj/a//b",
                          "/home/me/proj/./a", "/home/me/proj/../x"})
    EXPECT_FALSE(project_relative_path("/home/me/proj", bad)) << bad;
}

TEST(LspLanguages, FileUrisRoundTripAndRejectWhatIsNotALocalPath) {
  EXPECT_EQ(path_to_uri("/home/me/my app/\xc3\xbc.ts"), "file:///home/me/my%20app/%C3%BC.ts");
  // The percent sign itself must be escaped, or a name holding one would not survive the round
  // trip.
  EXPECT_EQ(path_to_uri("/a~b_c:d@e%"), "file:///a~b_c%3Ad%40e%25");
  EXPECT_EQ(uri_to_path("file:///home/me/proj/src/a%20b.ts"), "/home/me/proj/src/a b.ts");
  EXPECT_EQ(uri_to_path("file://localhost/home/me/proj/x.rs"), "/home/me/proj/x.rs");
  EXPECT_EQ(uri_to_path("file:///a+b%4"), "/a+b%4");  // a "%" among the last two bytes stays
  EXPECT_EQ(uri_to_path(path_to_uri("/x/\xc3\xbc %/y")), "/x/\xc3\xbc %/y");
  // `%ff` is a well-formed escape, but the byte it gives is not valid UTF-8.
  for (const char* bad :
       {"file:///a%zzb", "file:///a%ff", "file://server/share/x", "FILE:///x", "http://x/y", "file://"})
    EXPECT_FALSE(uri_to_path(bad)) << bad;
}

TEST(LspLanguages, AdmissionAnswerIsDecidedByTheFirstDecisiveLine) {
  using K = StartFailure::Kind;
  // An empty answer means admitted; a value is the reason for failure. Lines that are not JSON are
  // passed over.
  EXPECT_FALSE(admit_answer("starting...\n{\"kind\":\"client.exec\",\"exit_code\":0}\n"));
  EXPECT_FALSE(
      admit_answer("{\"kind\":\"client.exec.output\",\"data\":\"x\"}\r\n  {\"kind\":\"client.exec\",\"exit_code\":0}"));
  struct Case {
    const char* out;
    StartFailure want;
  };
  // In the first row the error comes before an exit code of 0 and wins. Only the code `forbidden`
  // is a refusal, and the exit code must be the integer 0: `0.0` and `"0"` do not admit.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"kind":"error","error":{"code":"forbidden","message":"no servers\nhere"}})"
            "\n{\"kind\":\"client.exec\",\"exit_code\":0}",
            {K::Refused, "no servers\nhere"}},
           {R"({"kind":"error","error":{"code":"forbidden"}})", {K::Refused, "refused"}},
           {R"({"kind":"error","error":{"code":"internal","message":"m"}})", {K::NotThere, ""}},
           {R"({"kind":"error"})", {K::NotThere, ""}},
           {R"({"kind":"client.exec","exit_code":127})", {K::NotThere, ""}},
           {R"({"kind":"client.exec","exit_code":0.0})", {K::NotThere, ""}},
           {R"({"kind":"client.exec","exit_code":"0"})", {K::NotThere, ""}},
           {R"({"kind":"client.exec"})", {K::NotThere, ""}},
           {"", {K::NotThere, ""}},
           {"{\"kind\":\"progress\"}\n[1]\nnot json", {K::NotThere, ""}},
       }) {
    auto got = admit_answer(c.out);
    ASSERT_TRUE(got) << c.out;
    EXPECT_EQ(*got, c.want) << c.out;
  }
}

}  // namespace
}  // namespace ondrel::lsp
