// Tool calls of the companion tool: the answer readings, the refusal test,
// and the service-or-command-line road against the stand-in `ondrel`.
#include "features/qv_session/tool_calls.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/service.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;

TEST(ToolCalls, FirstLineOrNoAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {"  \n\t ", "Ondrel did not answer"},
      {"", "Ondrel did not answer"},
      {"\n  first line\r\nsecond", "first line"},
      {"a\x01"
       "b\x7f"
       "c\xc2\x85"
       "d",
       "abcd"},
      {" \x02 \n", ""},
      {std::string(300, 'x'), std::string(240, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(first_line_or_no_answer(in), want) << in;
}

TEST(ToolCalls, ReadsServiceAnswers) {
  using K = ServiceToolRead::Kind;
  struct Case {
    uint16_t status;
    std::string body;
    K kind;
    std::string error;
  };
  const Case cases[] = {
      {200, "not json", K::Nothing, ""},
      {200, R"({"result":null})", K::Error, "Ondrel answered without a result."},
      {200, R"({})", K::Error, "Ondrel answered without a result."},
      {200, R"({"result":{"isError":true,"content":[{"image":"x"}]}})", K::Error, "Ondrel refused the call."},
      {200, R"({"result":{"isError":true,"content":[{"text":" no\nway "}]}})", K::Error, " no\nway "},
      {200, R"({"result":{"content":[{"text":"fine"}]}})", K::Result, ""},
      {409, R"({"error":{"code":7}})", K::Error, R"({"code":7})"},
      {400, R"({"error":"bad call"})", K::Error, "bad call"},
      {500, R"({"detail":"x"})", K::Nothing, ""},
  };
  for (const auto& c : cases) {
    auto r = read_service_tool_answer(c.status, c.body);
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
  EXPECT_EQ(tool_result_text(Json::parse(R"({"content":[{"text":"a"},{"image":"x"},{"text":"b"}]})")), "a\nb");
  EXPECT_EQ(tool_result_text(Json::parse(R"({"content":"a"})")), "");
}

TEST(ToolCalls, RefusalTest) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Saved.\nrefused: not allowed here", "Refused: not allowed here"},
      {"Saved.\r\n  refused:   no  \r\nrefused: later", "Refused: no"},
      {"REFUSED: x", std::nullopt},
      {"  Save failed: disk full\nmore", "Save failed: disk full"},
      {"Unknown action x", "Unknown action x"},
      {"error: boom", "error: boom"},
      {"An error: inside", std::nullopt},
      {"Saved.", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_refused_answer(in), want) << in;
  EXPECT_EQ(tool_text_or_refusal(std::unexpected(std::string("kept"))).error(), "kept");
  EXPECT_EQ(tool_text_or_refusal(std::string("IMPORT BLOCKED: signature")).error(), "IMPORT BLOCKED: signature");
}

TEST(ToolCalls, ReadsCommandLineRuns) {
  using Run = std::expected<CliOutput, std::string>;
  const std::string tail = ". The card's list shows whether it happened; nothing was sent again.";
  struct Case {
    bool write;
    Run run;
    ToolText want;
  };
  const Case cases[] = {
      {true, std::unexpected(std::string("ondrel did not answer in time")),
       std::unexpected("Not confirmed (ondrel did not answer in time)" + tail)},
      {false, std::unexpected(std::string("ondrel did not answer in time")),
       std::unexpected(std::string("ondrel did not answer in time"))},
      {false, CliOutput{"  hello \n", "", true}, std::string("hello")},
      {false, CliOutput{" \n\t", "", true}, std::unexpected(std::string("Ondrel answered nothing."))},
      {true, CliOutput{" \n", "", true}, std::unexpected("Not confirmed (ondrel printed nothing)" + tail)},
      {true, CliOutput{"out line", "err line\nmore", false}, std::unexpected(std::string("err line"))},
      {true, CliOutput{"out line\nmore", "  ", false}, std::unexpected(std::string("out line"))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_cli_tool_answer(c.write, c.run), c.want);
}

TEST(ToolCalls, CapabilityTest) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"tool_calls":{"project_root":true}})", true},
      {R"({"tool_calls":{"project_root":"yes"}})", false},
      {R"({"routes":[{"path":"/v1/tools/call","params":["projectRoot"]}]})", true},
      {R"({"routes":[{"path":"/v1/tools/call","params":["project_root"]}]})", true},
      {R"({"routes":[{"path":"/v1/tools/call","params":["root"]}]})", false},
      {R"({"routes":[{"path":"/v1/other","params":["projectRoot"]}]})", false},
      {R"({})", false},
  };
  for (const auto& [caps, want] : cases)
    EXPECT_EQ(capabilities_take_project_tool_calls(Json::parse(caps)), want) << caps;
}

// The tool calls that reached the service and the command line.
size_t service_calls(const StandinWorld& w, const std::string& tool, const std::string& action) {
  size_t n = 0;
  for (const auto& e : w.log())
    if (e.value("path", "") == "/v1/tools/call" && e["body"].value("name", "") == tool &&
        e["body"]["arguments"].value("action", "") == action)
      ++n;
  return n;
}
std::vector<Json> standin_cli_calls(const StandinWorld& w, const std::string& tool) {
  std::vector<Json> out;
  for (const auto& e : w.log())
    if (e.value("tool_call", "") == tool) out.push_back(e);
  return out;
}

class ToolCallRoad : public ::testing::Test {
 protected:
  void SetUp() override { set_service_data_folder(w.app); }
  // The service takes project tool calls; the outcome of one action scripted.
  void script(const Json& outcomes, const Json& cli = Json::object()) {
    w.scenario({{"tool_calls", {{"project_root", true}}}, {"tool_outcomes", outcomes}, {"cli_tool_outcomes", cli}});
    forget_service_handle();
  }
  StandinWorld w;
};

TEST_F(ToolCallRoad, WritesAreSentOnceAndTellWhatIsUnknown) {
  const std::string folder = w.mkdir("proj").string();
  const std::string unconfirmed = "); it may have been done. Look at the card before trying again.";
  struct Case {
    Json outcome;
    ToolText want;
    bool to_cli;
  };
  const Case cases[] = {
      {{{"body", {{"result", nullptr}}}},
       std::unexpected("Ondrel's service did not confirm it (Ondrel answered without a result, so the write is "
                       "unconfirmed" +
                       unconfirmed),
       false},
      {{{"status", 500}, {"body", {{"detail", "x"}}}},
       std::unexpected("Ondrel's service did not confirm it (the Ondrel service answered 500" + unconfirmed),
       false},
      {{{"status", 409}, {"body", {{"error", {{"code", 7}}}}}}, std::unexpected(std::string(R"({"code":7})")), false},
      {{{"status", 409}, {"body", {{"error", nullptr}}}}, std::unexpected(std::string("null")), false},
      {{{"is_error", true}, {"text", ""}}, std::unexpected(std::string("Ondrel did not answer")), false},
      {{{"text", "  "}},
       std::unexpected(std::string("Not confirmed (Ondrel's answer was empty). The card's list shows whether it "
                                   "happened; nothing was sent again.")),
       false},
      {{{"text", "Saved v5."}}, std::string("Saved v5."), false},
      {{{"status", 404}, {"raw", "{}"}}, std::string("done ctx_session save"), true},
      {{{"status", 405}, {"raw", "{}"}}, std::string("done ctx_session save"), true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(w.data / "standin.log");
    script({{"ctx_session:save", c.outcome}});
    bool skip = false;
    EXPECT_EQ(call_ondrel_session_tool(skip, true, "ctx_session", {{"action", "save"}}, folder), c.want)
        << c.outcome.dump();
    EXPECT_EQ(skip, c.to_cli);
    EXPECT_EQ(service_calls(w, "ctx_session", "save"), 1u) << c.outcome.dump();
    EXPECT_EQ(standin_cli_calls(w, "ctx_session").size(), c.to_cli ? 1u : 0u) << c.outcome.dump();
  }
  // Once the service was found missing, later calls go straight to the
  // command line.
  bool skip = true;
  std::filesystem::remove(w.data / "standin.log");
  EXPECT_EQ(call_ondrel_session_tool(skip, true, "ctx_session", {{"action", "save"}}, folder),
            std::string("done ctx_session save"));
  EXPECT_EQ(service_calls(w, "ctx_session", "save"), 0u);
}

TEST_F(ToolCallRoad, ReadsFallBackToTheCommandLine) {
  const std::string folder = w.mkdir("it's here").string();
  script({{"ctx_session:status", {{"status", 500}, {"body", {{"detail", "x"}}}}},
          {"ctx_session:list", {{"status", 400}, {"body", {{"error", "no list\nfor you"}}}}},
          {"ctx_handoff:list", {{"is_error", true}, {"text", ""}}}},
         {{"ctx_session:status", {{"out", "Task: from the command line\n"}}}});
  bool skip = false;
  EXPECT_EQ(call_ondrel_session_tool(skip, false, "ctx_session", {{"action", "status"}}, folder),
            std::string("Task: from the command line"));
  EXPECT_TRUE(skip);
  // The folder with its quote reaches the command line intact.
  auto calls = standin_cli_calls(w, "ctx_session");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["project_root"], folder);
  EXPECT_EQ(calls[0]["arguments"], Json({{"action", "status"}}));

  skip = false;
  EXPECT_EQ(call_ondrel_session_tool(skip, false, "ctx_session", {{"action", "list"}}, folder),
            ToolText(std::unexpected(std::string("Ondrel refused it: no list"))));
  EXPECT_EQ(call_ondrel_session_tool(skip, false, "ctx_handoff", {{"action", "list"}}, folder),
            ToolText(std::unexpected(std::string("Ondrel refused it: Ondrel refused the call."))));
  EXPECT_FALSE(skip);
}

TEST(ToolCalls, CommandLineQuotesItsValues) {
  EXPECT_EQ(tool_call_line("ctx_session", {{"action", "it's"}}, "/tmp/it's"),
            R"(ondrel call ctx_session --project-root '/tmp/it'\''s' --json '{"action":"it'\''s"}')");
}

}  // namespace
}  // namespace ondrel
