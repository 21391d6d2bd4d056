// Picking the first working program, and this computer's Python 3.
#include "base/interpreter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

TEST(Interpreter, TheFirstCandidateThatPassesIsKept) {
  std::vector<ProgramCandidate> seen;
  auto check = [&](const ProgramCandidate& c) {
    seen.push_back(c);
    return c.program == "b";
  };
  const std::vector<ProgramCandidate> list{{"a", {}}, {"b", {"-x"}}, {"c", {}}};
  EXPECT_EQ(first_working_candidate(list, check), (ProgramCandidate{"b", {"-x"}}));
  EXPECT_EQ(seen.size(), 2u);  // "c" is never asked
  EXPECT_EQ(first_working_candidate({{"a", {}}}, check), std::nullopt);
  EXPECT_EQ(first_working_candidate({}, check), std::nullopt);
}

TEST(Interpreter, OnlyAProgramThatRunsAsPython3Passes) {
  testing::Sandbox box;
  auto fake = box.write("python2", "#!/bin/sh\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  EXPECT_FALSE(python3_version_check({fake.string(), {}}));
  EXPECT_FALSE(python3_version_check({(box.root / "missing").string(), {}}));
  if (::access("/usr/bin/python3", X_OK) == 0) {
    EXPECT_TRUE(python3_version_check({"/usr/bin/python3", {}}));
    // Its own arguments go before the check's.
    EXPECT_TRUE(python3_version_check({"/usr/bin/python3", {"-I"}}));
    EXPECT_EQ(python3_interpreter(), (ProgramCandidate{"python3", {}}));
    EXPECT_EQ(&python3_interpreter(), &python3_interpreter());
  }
}

}  // namespace
}  // namespace ondrel
