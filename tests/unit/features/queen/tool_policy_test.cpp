// Each tool's policy in the catalogue: every entry has one that reads, its
// parts do not contradict each other, and the page's table is the one the
// catalogue gives. ONDREL_WRITE_TOOL_POLICY_GEN=1 writes the table again
// (`cmake --build build --target tool_policy_gen`).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "features/queen/catalogue.hpp"
#include "support/test_dirs.hpp"

using namespace ondrel;

namespace tool_policy_test {

const std::string kTablePath = std::string(ONDREL_TEST_SOURCE_DIR) +
                               "/web/src/features/orchestrator/tool_policy.gen.ts";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The page's table, in the catalogue's order.
std::string table_text() {
  std::string out =
      "// Each Orchestrator tool's policy: who may call it, whether her agent asks\n"
      "// the person first, whether the permit hook may let it through, and the\n"
      "// folder authority that lets it go unasked. Written from the tool catalogue\n"
      "// (src/features/queen/catalogue.json), which the core's gates read too, by the\n"
      "// unit test ToolPolicy.ThePagesTableIsCurrent (`cmake --build build --target\n"
      "// tool_policy_gen` writes it again). Do not edit.\n"
      "export type ToolCaller = \"queen\" | \"worker\" | \"lead\" | \"external\";\n"
      "export type ToolLevel = \"observe\" | \"organise\" | \"execute\";\n"
      "\n"
      "export interface ToolPolicy {\n"
      "  callers: readonly ToolCaller[];\n"
      "  asksFirst: boolean;\n"
      "  permit: boolean;\n"
      "  level: ToolLevel | null;\n"
      "}\n"
      "\n"
      "export const TOOL_POLICY: Readonly<Record<string, ToolPolicy>> = {\n";
  for (const auto& p : queen_tool_policies()) {
    std::string callers;
    for (CallerKind k : p.callers) callers += (callers.empty() ? "" : ", ") + quoted(caller_kind_text(k));
    out += "  " + p.name + ": { callers: [" + callers + "], asksFirst: " + (p.asks_first ? "true" : "false") +
           ", permit: " + (p.permit ? "true" : "false") +
           ", level: " + (p.level ? quoted(authority_level_text(*p.level)) : std::string("null")) + " },\n";
  }
  out += "};\n";
  return out;
}

}  // namespace tool_policy_test

TEST(ToolPolicy, EveryToolHasOneThatHoldsTogether) {
  EXPECT_EQ(tool_policy_errors(), std::vector<std::string>{});
  const auto& policies = queen_tool_policies();
  ASSERT_EQ(policies.size(), queen_mcp_tools().size());
  for (const auto& p : policies) {
    SCOPED_TRACE(p.name);
    // The gate lets the Orchestrator call every tool.
    EXPECT_TRUE(p.open_to(CallerKind::queen));
    // The page never asks for her acting calls: her agent must, and the
    // permit is what an Execute folder lets through.
    const bool execute = p.level == AuthorityLevel::execute;
    EXPECT_EQ(p.permit, execute) << "the permit goes with the Execute level";
    if (execute) {
      EXPECT_TRUE(p.asks_first) << "an acting tool her agent does not ask for acts unasked everywhere";
    } else if (p.level) {
      EXPECT_FALSE(p.asks_first) << "her agent asks for a call the folder lets go unasked";
    }
    // What every agent may call, every class may.
    if (p.open_to(CallerKind::external)) {
      EXPECT_TRUE(p.open_to(CallerKind::worker));
      EXPECT_TRUE(p.open_to(CallerKind::lead));
    }
  }
  EXPECT_EQ(queen_tool_policy("cloud_Status"), nullptr);
  EXPECT_EQ(queen_tool_policy(""), nullptr);
}

TEST(ToolPolicy, OneThatDoesNotReadOpensNothing) {
  const Json good = json::parse(R"({"name": "cloud_a", "policy": {"callers": ["queen", "lead"], "asksFirst": false,
                                    "permit": true, "level": "execute", "unaskedOrder": 1}})")
                        .value();
  struct Case {
    const char* why;
    const char* policy;
    const char* error;
  } cases[] = {
      {"none", "null", "cloud_b has no policy"},
      {"a misspelt caller", R"({"callers": ["queen", "Lead"], "asksFirst": false, "permit": true, "level": null})",
       "cloud_b's policy names an unknown caller \"Lead\""},
      {"a caller twice", R"({"callers": ["lead", "lead"], "asksFirst": false, "permit": true, "level": null})",
       "cloud_b's policy names a caller twice"},
      {"asksFirst in words", R"({"callers": ["lead"], "asksFirst": "no", "permit": true, "level": null})",
       "cloud_b's policy has no true or false asksFirst"},
      {"no permit", R"({"callers": ["lead"], "asksFirst": false, "level": null})",
       "cloud_b's policy has no true or false permit"},
      {"a misspelt level", R"({"callers": ["lead"], "asksFirst": false, "permit": true, "level": "exec"})",
       "cloud_b's policy names an unknown level \"exec\""},
      {"no level", R"({"callers": ["lead"], "asksFirst": false, "permit": true})", "cloud_b's policy has no level"},
      {"a misspelt key", R"({"caller": ["lead"], "asksFirst": false, "permit": true, "level": null})",
       "cloud_b's policy has the unknown key \"caller\""},
      // A tool that goes unasked has a place of its own in the list of them.
      {"no place", R"({"callers": ["lead"], "asksFirst": false, "permit": true, "level": null})",
       "cloud_b's policy has no unaskedOrder (a whole number from 1)"},
      {"place 0", R"({"callers": ["lead"], "asksFirst": false, "permit": true, "level": null, "unaskedOrder": 0})",
       "cloud_b's policy has no unaskedOrder (a whole number from 1)"},
      {"another tool's place",
       R"({"callers": ["lead"], "asksFirst": false, "permit": true, "level": null, "unaskedOrder": 1})",
       "cloud_b's policy has the unaskedOrder of cloud_a"},
      {"a place for a tool asked for",
       R"({"callers": ["lead"], "asksFirst": true, "permit": true, "level": null, "unaskedOrder": 2})",
       "cloud_b's policy places a tool asked for first among the unasked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json broken = Json{{"name", "cloud_b"}, {"policy", json::parse(c.policy).value()}};
    const ToolPolicies read = read_tool_policies(Json::array({good, broken}));
    EXPECT_EQ(read.errors, std::vector<std::string>{c.error});
    ASSERT_EQ(read.list.size(), 2u);
    EXPECT_EQ(read.list[0].callers, (std::vector<CallerKind>{CallerKind::queen, CallerKind::lead}));
    EXPECT_TRUE(read.list[0].permit);
    const ToolPolicy& b = read.list[1];
    EXPECT_EQ(b.name, "cloud_b");
    EXPECT_EQ(b.callers, std::vector<CallerKind>{CallerKind::queen});
    EXPECT_TRUE(b.asks_first);
    EXPECT_FALSE(b.permit);
    EXPECT_FALSE(b.level);
  }
}

TEST(ToolPolicy, ThePagesTableIsCurrent) {
  const std::string want = tool_policy_test::table_text();
  if (const char* w = std::getenv("ONDREL_WRITE_TOOL_POLICY_GEN"); w && std::string(w) == "1") {
    auto written = write_file_atomic(tool_policy_test::kTablePath, want);
    ASSERT_TRUE(written) << written.error();
  }
  auto have = read_file_text(tool_policy_test::kTablePath);
  ASSERT_TRUE(have) << tool_policy_test::kTablePath << " is missing; build the target tool_policy_gen";
  EXPECT_EQ(*have, want) << tool_policy_test::kTablePath
                         << " is out of date with the catalogue's policies; build the target tool_policy_gen";
}
