// Withholding files from the media views: secret names, the companion
// tool's answers and the 30-second memory of them.
#include "features/media/withhold.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "features/hostfs/service.hpp"
#include "support/companion_test_support.hpp"
#include "support/fake_clock.hpp"

namespace ondrel::media {
namespace {

class MediaWithhold : public ::testing::Test {
 protected:
  HostFileService host_files;
  // Answers are remembered beyond one test, and several tests ask about "/p/a.png" with the same
  // size and time; a leftover answer would keep the asker from being called.
  void SetUp() override { forget_withhold_answers_for_tests(); }
  void TearDown() override { forget_withhold_answers_for_tests(); }
  // The defaults describe one fixed file version, so asking twice for a path hits the remembered
  // answer unless the test changes the size, the modification time or the clock.
  std::optional<std::string> ask(const std::string& path, uint64_t size = 1, unsigned __int128 mtime = 1,
                                 const std::string& folder = "/proj") {
    return media_withhold_reason(host_files, std::nullopt, folder, path, size, mtime, clock.now(), asker);
  }
  // Stands in for the companion tool: it counts the question, keeps its arguments for the checks
  // and returns whatever verdict holds at that moment, so a test can change the answer between two
  // calls.
  CtxReadAsker asker = [this](const std::optional<std::string>& host, const std::string& root, const Json& args,
                              const std::string&) {
    ++asked;
    last_root = root;
    last_host = host;
    last_args = args;
    return verdict;
  };
  ondrel::testing::FakeClock clock;
  std::atomic<int> asked{0};
  WithholdVerdict verdict = WithholdVerdict::shown;
  std::string last_root;
  std::optional<std::string> last_host;
  Json last_args;
};

TEST_F(MediaWithhold, SecretNamesAreWithheldWithoutAQuestion) {
  // The rule looks at the start of the last path part and ignores case and a trailing slash, so
  // ".envrc" and ".env-shot.png" fall under it as well, while "prod.env" below does not.
  for (const char* p : {"/p/.env", "/p/.env/", "/p/.env.local", "/p/.ENV.production", "/p/.envrc", "/p/.env-shot.png"})
    EXPECT_EQ(ask(p), std::string(kSecretSentence)) << p;
  EXPECT_EQ(asked, 0);
  // Other names go to the companion tool, which decides.
  for (const char* p :
       {"/p/prod.env", "/p/env.txt", "/p/secrets.yml", "/p/chart.png", "/p/credentials.json", "/p/id_rsa-setup.png"})
    EXPECT_EQ(ask(p), std::nullopt) << p;
  // Six different paths, six questions: none is answered from memory or by name.
  EXPECT_EQ(asked, 6);
}

TEST_F(MediaWithhold, AnswersAreKeptThirtySecondsPerFileVersion) {
  EXPECT_EQ(ask("/p/a.png"), std::nullopt);
  EXPECT_EQ(last_args, (Json{{"path", "/p/a.png"}, {"mode", "reference"}}));
  // From here a new question would give another answer, so a result that stays the same must come
  // from memory.
  verdict = WithholdVerdict::withheld;
  EXPECT_EQ(ask("/p/a.png"), std::nullopt);   // remembered
  EXPECT_EQ(ask("/p//a.png"), std::nullopt);  // the same path
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ask("/p/a.png", 1, 2), std::string(kWithheldSentence));  // a new modification time
  EXPECT_EQ(asked, 2);
  verdict = WithholdVerdict::shown;
  // The withheld answer was stored at second 0. At 29 seconds it still holds although the asker
  // would now say "shown"; at exactly 30 it has expired and the third question is asked.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(ask("/p/a.png", 1, 2), std::string(kWithheldSentence));
  EXPECT_EQ(asked, 2);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(ask("/p/a.png", 1, 2), std::nullopt);
  EXPECT_EQ(asked, 3);
}

TEST_F(MediaWithhold, UnreachableIsNotRemembered) {
  verdict = WithholdVerdict::unreachable;
  EXPECT_EQ(ask("/p/a.png"), std::string(kUnreachableSentence));
  verdict = WithholdVerdict::shown;
  // Same path, size and time as before, with the clock unmoved: had the failure been stored, this
  // would still return the unreachable sentence.
  EXPECT_EQ(ask("/p/a.png"), std::nullopt);
  EXPECT_EQ(asked, 2);
}

TEST_F(MediaWithhold, ABlankSessionFolderAsksAtTheFilesFolder) {
  // A folder of blanks only counts as none, and the question is asked at the file's parent folder.
  ask("/p/q/a.png", 1, 1, "  ");
  EXPECT_EQ(last_root, "/p/q");
  ask("/p/q/b.png", 1, 1, " /proj ");
  // Blanks are looked at only to decide whether the folder is empty; any other text is passed on
  // untrimmed.
  EXPECT_EQ(last_root, " /proj ");
  media_withhold_reason(host_files, std::string("box"), "/r", "/r/c.png", 1, 1, clock.now(), asker);
  EXPECT_EQ(last_host, std::optional<std::string>("box"));
}

TEST(MediaWithholdAnswers, RefusalsWithholdUnlessTheFileIsBinary) {
  // The binary message lets a file through only at the start of the answer or right after an
  // "error:" or numeric code prefix. "x-1:" is no such code, so that answer withholds, and so does
  // an empty one.
  struct Case {
    const char* answer;
    bool withholds;
  } cases[] = {
      {"error: -32000: Binary file detected: /p/a.png", false},
      {"-32000: Binary file detected: /p/a.png", false},  // the service's error text
      {"32603:Binary file detected", false},
      {"-32000: [I/O BOUNDARY] /p/a.png is outside", true},
      {"Binary file detected (a.png)", false},
      {"error: [I/O BOUNDARY] /p/a.png is outside", true},
      {"ERROR: denied", true},
      {"", true},
      {"error: x-1: Binary file detected", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx_read_withholds(c.answer, "/p/a.png"), c.withholds) << c.answer;
}

TEST(MediaWithholdAnswers, TheFirstErrorLineDecides) {
  using V = WithholdVerdict;
  // The leading blanks and the carriage return are ignored, and the second line plays no part.
  EXPECT_EQ(verdict_of_error_output("  error: -32000: Binary file detected: /p/a.png\r\nmore", "", "/p/a.png"),
            V::shown);
  EXPECT_EQ(verdict_of_error_output("", "error: [I/O BOUNDARY] no", "/p/a.png"), V::withheld);
  // Without a line starting with "error:" there is no answer from the tool at all, so the file
  // counts as unreachable and not as withheld. The bare word "error" below lacks the colon and is
  // treated the same.
  EXPECT_EQ(verdict_of_error_output("sh: ondrel: command not found", "", "/p/a.png"), V::unreachable);
  EXPECT_EQ(verdict_of_error_output("error", "", "/p/a.png"), V::unreachable);
}

// With the service down, the question goes to the command line through the
// login shell: the program on the login PATH answers, a copy the shell does
// not find leaves the file unreachable.
TEST(MediaWithholdCli, TheLoginShellLineAnswersWhenTheServiceIsDown) {
  ondrel::testing::StandinWorld w;
  // The service cannot start, which leaves the command line as the way to an answer. There the
  // tool refuses masked.png with a boundary message and lets chart.png pass.
  w.scenario(
      {{"daemon_no_start", true}, {"code_tools", {{"refuse", {{"masked.png", "[I/O BOUNDARY] outside the policy"}}}}}});
  forget_withhold_answers_for_tests();
  HostFileService host_files;
  const std::string root = w.mkdir("it's here").string();
  const std::string chart = w.write("it's here/chart.png", "png").string();
  const std::string masked = w.write("it's here/masked.png", "png").string();
  // Passes neither a clock nor an asker, unlike ask() in the fixture, so the default asker with
  // its real route to the tool is under test.
  auto reason = [&](const std::string& path, unsigned __int128 mtime = 1) {
    return media_withhold_reason(host_files, std::nullopt, root, path, 3, mtime);
  };

  EXPECT_EQ(reason(chart), std::nullopt);
  EXPECT_EQ(reason(masked), std::string(kWithheldSentence));
  std::vector<Json> asked;
  // The log holds other calls too; only the ctx_read questions are kept, one for each file asked
  // about.
  for (const auto& e : w.log())
    if (e.value("code_tool", "") == "ctx_read") asked.push_back(e);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["via"], "cli");
  EXPECT_EQ(asked[0]["project_root"], root);  // the quote in the folder's name survives the shell
  EXPECT_EQ(asked[0]["arguments"], (Json{{"path", chart}, {"mode", "reference"}}));

  w.uninstall();
  // The program now exists in the home folder, but the login shell does not find it there. Its
  // mere presence must not produce an answer.
  std::filesystem::create_directories(w.home / ".local/bin");
  std::filesystem::create_symlink(ondrel::testing::StandinWorld::standin_binary(), w.home / ".local/bin/ondrel");
  ondrel::testing::reset_client_caches();
  // Modification time 2 makes this a new file version; with 1 the remembered "shown" from above
  // could answer without any question.
  EXPECT_EQ(reason(chart, 2), std::string(kUnreachableSentence));
  forget_withhold_answers_for_tests();
}

}  // namespace
}  // namespace ondrel::media
