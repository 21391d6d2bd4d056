/*
 * Follows a brief from its raw text to the answer: the folder and text are checked, the arguments
 * are built, the call goes through the service or the command line, and the reply is read as a
 * failure or as text with a parsed pack. Scenarios set before each call decide which road is open
 * and what the tool says. The tests then compare what was sent as well as what came back.
 */
#include "features/bus_coord/briefs.hpp"

#include <gtest/gtest.h>

#include "support/companion_test_support.hpp"

namespace ondrel::bus_coord {
namespace {

using testing::StandinWorld;

// An empty task and one that is too long get this same sentence.
const char kSayWhat[] = "Say what the sub-agent is to do (up to 4000 characters).";

TEST(BusBriefs, FailureTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> failure;
  };
  // With a leading "ERROR:" the last line that is not blank is the reason, trimmed and without
  // control characters. Otherwise the first line that starts like a refusal is used, with a
  // capital letter for "refused". "ERROR" in the middle of a line is no failure.
  std::vector<Case> cases = {
      {"  ERROR: first\n\n last \x01line \n\n", "last line"},
      {"Unknown action: brief", "Unknown action: brief"},
      {"error: x", "error: x"},
      {"fine\n  refused: not now \x01 \nrefused: later", "Refused: not now"},
      {"{\"pack\": 1}", std::nullopt},
      {"an ERROR later", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_text_error(c.text), c.failure) << c.text;
  // The input has 306 characters; the reason is cut to 240.
  EXPECT_EQ(tool_text_error("ERROR " + std::string(300, 'e'))->size(), 240u);
}

TEST(BusBriefs, ArgumentsAndChecks) {
  EXPECT_EQ(brief_arguments("  do it \n", std::nullopt).dump(), R"({"action":"brief","message":"do it"})");
  // A budget from 200 to 20000, both included, is sent as decimal text under "priority"; one
  // outside is left out, not refused.
  for (auto [budget, sent] :
       std::vector<std::pair<uint64_t, bool>>{{199, false}, {200, true}, {20000, true}, {20001, false}}) {
    Json a = brief_arguments("t", budget);
    EXPECT_EQ(a.contains("priority"), sent) << budget;
    if (sent) {
      EXPECT_EQ(a["priority"], std::to_string(budget));
    }
  }

  StandinWorld w;
  // With no service, a brief that passed the checks would show up as a "call" run, so the empty
  // list further down proves the refusals came first.
  w.scenario({{"daemon_no_start", true}});
  const std::string root = w.root.string();
  EXPECT_EQ(bus_agent_brief_body("", "t", std::nullopt).error(), "No project folder for this agent.");
  EXPECT_EQ(bus_agent_brief_body(root + "/missing", "t", std::nullopt).error(), "No project folder for this agent.");
  EXPECT_EQ(bus_agent_brief_body(root, " \n\t ", std::nullopt).error(), kSayWhat);
  EXPECT_EQ(bus_agent_brief_body(root, std::string(4001, 'a'), std::nullopt).error(), kSayWhat);
  // The limit counts bytes: 1400 signs of three bytes each are over 4000.
  std::string wide;
  for (int i = 0; i < 1400; ++i) wide += "\u20ac";  // 4200 bytes
  EXPECT_EQ(bus_agent_brief_body(root, wide, std::nullopt).error(), kSayWhat);
  EXPECT_TRUE(w.runs({"call"}).empty());
  // Trimming comes before measuring, so 4004 bytes with four outer spaces pass as 4000.
  EXPECT_TRUE(bus_agent_brief_body(root, "  " + std::string(4000, 'a') + "  ", std::nullopt));
}

TEST(BusBriefs, ThroughTheService) {
  StandinWorld w;
  const std::string folder = w.mkdir("my project").string() + "/";
  auto with = [&](Json outcome) {
    w.scenario({{"tool_calls", {{"project_root", true}}}, {"tool_outcomes", {{"ctx_agent", outcome}}}});
  };
  with({{"text", "{\"files\": [\"a.md\"]}\n"}});
  ASSERT_TRUE(connect_service(true));
  auto a = bus_agent_brief_body(folder, " fix the docs ", 500);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["via"], "service");
  EXPECT_EQ((*a)["text"], "{\"files\": [\"a.md\"]}\n");
  EXPECT_EQ((*a)["pack"].dump(), R"({"files":["a.md"]})");
  // The loop keeps the last matching entry, which is the latest call.
  Json sent;
  for (const auto& e : w.log())
    if (e.value("path", "") == "/v1/tools/call") sent = e["body"];
  EXPECT_EQ(sent["name"], "ctx_agent");
  EXPECT_EQ(sent["arguments"].dump(), R"({"action":"brief","message":"fix the docs","priority":"500"})");
  EXPECT_EQ(sent["projectRoot"], folder);  // untrimmed, as given

  with({{"text", "Plain words."}});
  // Text that is no JSON is still a good answer; only its pack is null.
  EXPECT_TRUE((*bus_agent_brief_body(folder, "t", std::nullopt))["pack"].is_null());
  with({{"text", ""}});
  // Empty text is a success here, while a blank answer from the command line is a failure.
  EXPECT_EQ((*bus_agent_brief_body(folder, "t", std::nullopt))["text"], "");
  with({{"text", "ERROR\nno index for this project"}});
  EXPECT_EQ(bus_agent_brief_body(folder, "t", std::nullopt).error(), "no index for this project");
  // Nothing in these words marks a failure, so the flag decides, and just the first line is
  // quoted.
  with({{"text", "Not allowed here.\nmore"}, {"is_error", true}});
  EXPECT_EQ(bus_agent_brief_body(folder, "t", std::nullopt).error(), "Ondrel refused it: Not allowed here.");
  EXPECT_TRUE(w.runs({"call"}).empty());
}

TEST(BusBriefs, ThroughTheCommandLine) {
  StandinWorld w;
  // A folder name a shell would act on reaches the tool as it is.
  const std::string folder = w.mkdir("it's $(touch pwned) `x`").string();
  w.scenario({{"daemon_no_start", true}, {"cli_tool_outcomes", {{"ctx_agent", {{"out", "{\"k\": 2}\n"}}}}}});
  auto a = bus_agent_brief_body(folder, "what's `next`?", std::nullopt);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["via"], "cli");
  EXPECT_EQ((*a)["pack"].dump(), R"({"k":2})");
  auto runs = w.runs({"call", "ctx_agent"});
  ASSERT_EQ(runs.size(), 1u);
  const Json argv = {"call", "ctx_agent", "--project-root",
                     folder, "--json",    R"({"action":"brief","message":"what's `next`?"})"};
  EXPECT_EQ(runs[0]["argv"], argv);
  // Had a shell run the folder's name, "pwned" would appear in its working directory; both likely
  // places are looked at.
  EXPECT_FALSE(std::filesystem::exists(w.root / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/pwned"));

  // What the command line answers, each read the way every tool call reads it.
  w.scenario({{"daemon_no_start", true}, {"cli_tool_outcomes", {{"ctx_agent", {{"out", " \n"}}}}}});
  EXPECT_EQ(bus_agent_brief_body(folder, "t", std::nullopt).error(), "Ondrel answered nothing.");
  // Taking the tool away lets the shell's own message through; install() puts it back for the last
  // step.
  w.uninstall();
  auto missing = bus_agent_brief_body(folder, "t", std::nullopt);
  ASSERT_FALSE(missing);
  // The login shell's own words (bash and dash word it differently).
  EXPECT_TRUE(missing.error().ends_with("ondrel: not found") || missing.error().ends_with("ondrel: command not found"))
      << missing.error();
  w.install();

  // A service without project tool calls sends the call to the command line too.
  w.scenario({{"cli_tool_outcomes", {{"ctx_agent", {{"err", "error: no such project\n"}, {"exit", 1}}}}}});
  // Without this the client could go on with what it remembered while no service could start.
  testing::reset_client_caches();
  ASSERT_TRUE(connect_service(true));
  EXPECT_EQ(bus_agent_brief_body(folder, "t", std::nullopt).error(), "error: no such project");
}

}  // namespace
}  // namespace ondrel::bus_coord
