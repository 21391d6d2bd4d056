// Enrolment with the organisation's token: the token reaches the tool only on
// its standard input and never shows in the text given back.
#include "features/signin/enrolment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.hpp"

namespace ondrel::signin {
namespace {

using testing::Sandbox;

// Long enough and without spaces, so it passes the token check. Tests search for this exact text
// to show where the token does not go.
const std::string kToken = "org-token-0123456789abcdef";

// A tool that records its arguments, environment and standard input, then
// echoes the token and exits with `code`.
std::string fake_tool(const Sandbox& box, int code) {
  // The output paths are written into the script itself, so they do not depend on the environment
  // under test. The token is echoed on both standard output and standard error, because both end
  // up in the text given back and both must be masked.
  auto p = box.write("bin/ondrel",
                     "#!/bin/sh\n"
                     "read token\n"
                     "printf '%s\\n' \"$*\" > \"" +
                         box.path("args").string() +
                         "\"\n"
                         "env > \"" +
                         box.path("env").string() +
                         "\"\n"
                         "pwd > \"" +
                         box.path("cwd").string() +
                         "\"\n"
                         "echo \"using $token\"\n"
                         "echo \"warning about $token\" >&2\n"
                         "exit " +
                         std::to_string(code) + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

EnrolSetup setup_for(const Sandbox& box, std::optional<std::string> tool) {
  EnrolSetup s;
  s.enrollment = box.path("enrollment.toml");
  // No value stands for a device where the tool is not installed.
  s.tool = std::move(tool);
  // The first variable must be removed before the tool starts, and the second must get through.
  s.env = {{"ONDREL_CLOUD_ENROLLMENT_TOKEN", "leak"}, {"LOGIN_ONLY", "1"}};
  s.limit = std::chrono::seconds(10);
  return s;
}

TEST(Enrolment, TheTokenGoesOnStandardInputOnly) {
  Sandbox box;
  // The spaces inside the quotes must be trimmed, or the masking would not match what the tool
  // echoes.
  box.write("enrollment.toml", "token = \"  " + kToken + "  \"\n");
  std::vector<std::string> notices;
  auto text = enroll_device_with(box.root.string(), setup_for(box, fake_tool(box, 0)),
                                 [&](std::string_view n) { notices.emplace_back(n); });
  ASSERT_TRUE(text);
  // Standard output comes before standard error with a blank line between them, and the token is
  // masked in both.
  EXPECT_EQ(
      *text,
      "Enrolled this device in your organization's Ondrel team.\r\nusing [token]\r\n\r\nwarning about [token]\r\n\r\n");
  EXPECT_EQ(notices, (std::vector<std::string>{std::string(kEnrolNotice)}));
  // The script joins its arguments with spaces, so this equality also shows that the token is not
  // among them.
  EXPECT_EQ(box.read("args"), "cloud connect --enrollment-token-stdin\n");
  std::string env = box.read("env");
  EXPECT_EQ(env.find(kToken), std::string::npos);
  EXPECT_EQ(env.find("ONDREL_CLOUD_ENROLLMENT_TOKEN"), std::string::npos);
  EXPECT_NE(env.find("NO_COLOR=1"), std::string::npos);
  EXPECT_NE(env.find("LOGIN_ONLY=1"), std::string::npos);
  // The folder passed as the first argument becomes the tool's working directory.
  EXPECT_EQ(box.read("cwd"), box.root.string() + "\n");
}

TEST(Enrolment, RefusalsAndUnusableTokens) {
  Sandbox box;
  box.write("enrollment.toml", "token = \"" + kToken + "\"\n");
  // A tool that exits with 3 still yields text, so the caller can show the reason and go on to the
  // browser.
  auto refused = enroll_device_with(box.root.string(), setup_for(box, fake_tool(box, 3)), {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(
      refused->starts_with("The enrollment token was not accepted; this device signs in through the browser "
                           "instead.\r\nusing [token]"));
  std::vector<std::string> notices;
  auto missing = enroll_device_with(box.root.string(), setup_for(box, std::nullopt),
                                    [&](std::string_view n) { notices.emplace_back(n); });
  EXPECT_EQ(missing, "Ondrel is not installed yet, so this device signs in through the browser.\r\n\r\n");
  // The notice belongs to a run of the tool, so none is given when there is no tool.
  EXPECT_TRUE(notices.empty());
  auto gone = enroll_device_with(box.root.string(), setup_for(box, box.path("nope").string()), {});
  ASSERT_TRUE(gone);
  // Only the start is compared, because the rest is the reason the start failed.
  EXPECT_TRUE(gone->starts_with("The enrollment did not finish (ondrel did not start: ")) << *gone;

  // In turn: 15 characters, a token with spaces, a number instead of a string, and text that is
  // not TOML. The tool would exit with 0, so an empty result comes from the token check.
  for (const char* bad :
       {"token = \"fifteen-chars-x\"\n", "token = \"has a space inside it\"\n", "token = 12\n", "x"}) {
    box.write("enrollment.toml", bad);
    EXPECT_FALSE(enroll_device_with(box.root.string(), setup_for(box, fake_tool(box, 0)), {})) << bad;
  }
}

TEST(Enrolment, ATimeLimitKillsTheTool) {
  Sandbox box;
  auto p = box.write("bin/slow", "#!/bin/sh\nsleep 30\n");
  ::chmod(p.c_str(), 0755);
  // The tool sleeps for 30 s against a limit of 200 ms. The string alternative of the result
  // carries the reason the run did not finish.
  auto run = enroll_managed_device(process::Command::argv(p.string()), kToken, std::chrono::milliseconds(200));
  ASSERT_TRUE(std::holds_alternative<std::string>(run));
  EXPECT_EQ(std::get<std::string>(run), "it took too long");
}

TEST(Enrolment, TerminalLineEnds) {
  // Bare line feeds become CR LF, existing pairs are not doubled, and the text ends with one blank
  // line. Empty text still gives two line ends.
  EXPECT_EQ(terminal_text("a\nb"), "a\r\nb\r\n\r\n");
  EXPECT_EQ(terminal_text("a\r\n"), "a\r\n\r\n");
  EXPECT_EQ(terminal_text(""), "\r\n\r\n");
}

}  // namespace
}  // namespace ondrel::signin
