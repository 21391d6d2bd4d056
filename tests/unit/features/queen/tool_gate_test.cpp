/*
 * Checks who may call which tool. tool_gate takes a caller's class and a tool's name and returns
 * nothing when the call may go on, or the sentence it is refused with. The label and class
 * functions describe the same rules in other forms, and the last test pins the catalogue that the
 * names come from.
 */
#include "features/queen/tool_gate.hpp"

#include <gtest/gtest.h>

#include "features/queen/catalogue.hpp"

using namespace ondrel;

TEST(ToolGate, RefusesEachClassWithTheSentenceThatSaysWhomToAsk) {
  const std::string rovur_tool =
      "cloud_message_session is a Rovur tool: only a Rovur conversation of this app may call it. This call was "
      "refused and logged. Ask the Rovur on the agent bus (ctx_agent post to_agent \"queen\").";
  EXPECT_EQ(tool_gate(CallerKind::worker, "cloud_message_session"), rovur_tool);
  auto lead = tool_gate(CallerKind::lead, "cloud_close_session");
  ASSERT_TRUE(lead);
  // The Lead has a sentence of its own; only its start and end are fixed here, so the list between
  // them can change freely.
  EXPECT_TRUE(lead->starts_with("cloud_close_session is not open to the Lead: the Lead token covers messages"));
  EXPECT_TRUE(lead->ends_with("This call was refused and logged."));
  EXPECT_TRUE(tool_gate(CallerKind::lead, "cloud_set_role"));
  EXPECT_FALSE(tool_gate(CallerKind::lead, "cloud_start_session"));
  // The same tool is open to the Lead just above: being refused depends on the class and the name
  // together.
  EXPECT_TRUE(tool_gate(CallerKind::external, "cloud_start_session")->find("is a Rovur tool") != std::string::npos);
  EXPECT_FALSE(tool_gate(CallerKind::external, "cloud_status"));
  // A name the catalogue lacks is refused too, but without calling it a tool of any kind. Case
  // counts, so "Cloud_status" below is as unknown as a misspelling.
  EXPECT_EQ(tool_gate(CallerKind::worker, "cloud_statuss"),
            "cloud_statuss is not open to this caller. This call was refused and logged.");
  EXPECT_EQ(tool_gate(CallerKind::external, "Cloud_status"),
            "Cloud_status is not open to this caller. This call was refused and logged.");
  EXPECT_TRUE(tool_gate(CallerKind::lead, "cloud_statuss")->find("not open to the Lead") != std::string::npos);
  // For the queen the name is not looked up at all, so a name that does not exist is not stopped
  // here.
  EXPECT_FALSE(tool_gate(CallerKind::queen, "anything at all"));
}

TEST(ToolGate, WordsWhoMayCallEachTool) {
  struct Case {
    const char* tool;
    const char* label;
  } cases[] = {{"cloud_docs", "every agent"},
               {"cloud_memory", "Orchestrator only"},
               {"cloud_request_secret", "Orchestrator and workers"},
               {"cloud_remind", "Orchestrator and Lead"},
               {"cloud_start_session", "Orchestrator, workers and Lead"}};
  for (const auto& c : cases) EXPECT_EQ(tool_audience_label(c.tool), c.label) << c.tool;

  std::vector<std::string> worker_extra;
  for (const auto& entry : queen_mcp_tools()) {
    std::string name = entry["name"];
    // cloud_docs is labelled for every agent above and yet is not in the expected list. So this
    // function does not answer whether a worker may call a tool: it is true for those opened to
    // workers beyond what everyone has.
    if (tool_open_to_class(CallerKind::worker, name)) worker_extra.push_back(name);
  }
  EXPECT_EQ(worker_extra, (std::vector<std::string>{"cloud_start_session", "cloud_set_role", "cloud_close_session",
                                                    "cloud_restart_session", "cloud_request_secret"}));
}

TEST(Catalogue, OffersFortyToolsInTheirOrderWithFourteenMarkedReadOnly) {
  Json tools = queen_mcp_tools();
  ASSERT_EQ(tools.size(), 40u);
  // The fixed positions catch a tool put in or moved before them, which the count alone would miss
  // if another were taken out.
  EXPECT_EQ(tools[0]["name"], "cloud_overview");
  EXPECT_EQ(tools[36]["name"], "cloud_move_everything");
  EXPECT_EQ(tools[37]["name"], "cloud_request_secret");
  EXPECT_EQ(tools[38]["name"], "cloud_open");
  EXPECT_EQ(tools[39]["name"], "cloud_propose_plan");
  int read_only = 0;
  for (const auto& t : tools) {
    std::vector<std::string> keys;
    // Keys are collected in the order they are stored, so the comparison below fixes their order
    // as well as their presence.
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    const bool marked = t.contains("annotations");
    if (marked) {
      ++read_only;
      EXPECT_EQ(t["annotations"], (Json{{"readOnlyHint", true}}));
      // Everything that only reads is open to every agent, save the
      // Orchestrator's own memory and reminders.
      if (t["name"] != "cloud_memory" && t["name"] != "cloud_reminders") {
        EXPECT_FALSE(tool_gate(CallerKind::external, t["name"].get<std::string>())) << t["name"];
      }
    }
    EXPECT_EQ(keys, (marked ? std::vector<std::string>{"name", "description", "inputSchema", "annotations"}
                            : std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["inputSchema"]["required"].is_array());
    // A required name without an entry in "properties" would demand an argument that the schema
    // never describes.
    for (const auto& r : t["inputSchema"]["required"])
      EXPECT_TRUE(t["inputSchema"]["properties"].contains(r.get<std::string>())) << t["name"] << " " << r;
  }
  EXPECT_EQ(read_only, 14);
  EXPECT_TRUE(catalogue_has_tool(tools, "cloud_status"));
  // Lookup is by the exact name: neither an empty one nor another case matches.
  EXPECT_FALSE(catalogue_has_tool(tools, ""));
  EXPECT_FALSE(catalogue_has_tool(tools, "cloud_Status"));
}
