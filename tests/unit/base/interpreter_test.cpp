// Picking the first working program, and this computer's Python 3.
#include "base/interpreter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

TEST(Interpreter, TheFirstCandidateThatPassesIsKept) {
  // Records the candidates in the order they are asked. The count is compared before the later
  // calls, which add to the same list.
  std::vector<ProgramCandidate> seen;
  auto check = [&](const ProgramCandidate& c) {
    seen.push_back(c);
    return c.program == "b";
  };
  const std::vector<ProgramCandidate> list{{"a", {}}, {"b", {"-x"}}, {"c", {}}};
  // The whole candidate comes back, arguments included, not just the program name.
  EXPECT_EQ(first_working_candidate(list, check), (ProgramCandidate{"b", {"-x"}}));
  EXPECT_EQ(seen.size(), 2u);  // "c" is never asked
  EXPECT_EQ(first_working_candidate({{"a", {}}}, check), std::nullopt);
  EXPECT_EQ(first_working_candidate({}, check), std::nullopt);
}

TEST(Interpreter, OnlyAProgramThatRunsAsPython3Passes) {
  testing::Sandbox box;
  // A script that starts but exits with 1 and a path that does not exist get the same answer:
  // failed, not timed_out.
  auto fake = box.write("python2", "#!/bin/sh\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  EXPECT_EQ(python3_version_check({fake.string(), {}}), CandidateCheck::failed);
  EXPECT_EQ(python3_version_check({(box.root / "missing").string(), {}}), CandidateCheck::failed);
  if (::access("/usr/bin/python3", X_OK) == 0) {
    EXPECT_EQ(python3_version_check({"/usr/bin/python3", {}}), CandidateCheck::passed);
    // Its own arguments go before the check's.
    EXPECT_EQ(python3_version_check({"/usr/bin/python3", {"-I"}}), CandidateCheck::passed);
    // The answer keeps the bare name and no arguments, not the absolute path probed above.
    EXPECT_EQ(python3_interpreter(), (ProgramCandidate{"python3", {}}));
  }
}

// What the finder answers and whether the next call looks again, for the
// checks of its candidates "a" and then "b -x".
TEST(Interpreter, TheFinderKeepsAnAnswerButNotACheckPastItsLimit) {
  using C = CandidateCheck;
  // A timeout matters only when no candidate passes. In the second row "a" times out but "b"
  // passes, so the answer is kept. In the last two rows the timeout may hide a working program, so
  // its sentence replaces "none here" and the next call checks again.
  const struct {
    C a, b;
    std::expected<ProgramCandidate, std::string> answer;
    bool asks_again;
  } cases[] = {
      {C::failed, C::passed, ProgramCandidate{"b", {"-x"}}, false},
      {C::timed_out, C::passed, ProgramCandidate{"b", {"-x"}}, false},
      {C::failed, C::failed, std::unexpected(std::string("none here")), false},
      {C::failed, C::timed_out, std::unexpected(std::string("b -x did not finish its version check within 30 s")),
       true},
      {C::timed_out, C::failed, std::unexpected(std::string("a did not finish its version check within 30 s")), true},
  };
  for (const auto& c : cases) {
    int checks = 0;
    ProgramFinder finder(
        {{"a", {}}, {"b", {"-x"}}},
        [&](const ProgramCandidate& p) {
          ++checks;
          return p.program == "a" ? c.a : c.b;
        },
        "none here");
    EXPECT_EQ(finder.get(), c.answer);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(finder.get(), c.answer);
    // One search asks both candidates, so a repeated search brings the count to 4, while a kept
    // answer leaves it at 2.
    EXPECT_EQ(checks, c.asks_again ? 4 : 2);
  }
}

}  // namespace
}  // namespace ondrel
