/*
 * Checks the record that describes an installed agent, the reader for a companion's list of such
 * agents, and the answer built from them. The record table fixes which keys may be missing and
 * what is written in their place. The list reader works on raw text that may not be JSON at all,
 * and gives either the whole list or none. The last test feeds a record that was read back into
 * the answer, so it relies on the same defaults as the table.
 */
#include "records/agent_records.hpp"

#include <gtest/gtest.h>

#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

// These macros hold the text written for absent groups. They are string literals, so they join
// with the raw strings beside them at compile time. The empty state is what an absent sign_in
// gets; a sign_in that is present must bring its own state, or reading fails.
#define BARE_SIGN_IN R"("sign_in":{"state":"","evidence":null,"api_key_env":[]})"
#define BARE_ONDREL R"("ondrel":{"mcp":null,"hooks":null,"proxy":null,"mode":null,"coverage":null})"
// This piece ends with the brace that closes the whole agent object, so it has to come last in any
// expected text.
#define BARE_ACP \
  R"("acp":null,"setup_key":null,"acp_ready":null,"acp_missing":null,"acp_setup":null,"acp_setup_note":null})"

// The full written form of an agent that was read from its three required keys.
constexpr const char* kBare =
    R"({"id":"claude","name":"Claude","installed":true,"binary":null,"version":null,)" BARE_SIGN_IN "," BARE_ONDREL
    "," BARE_ACP;

TEST(AgentRecords, ReadAndWriteAgentInfo) {
  // Absent and null count the same for optional keys such as acp_ready, and the free-form acp
  // value keeps its own key order, b before a. A repeated id is an error here, whereas
  // read_agents_answer further down lets the later value win.
  const RecordCase cases[] = {
      // Only the required keys: every other key is written, none as null.
      {R"({"id":"claude","name":"Claude","installed":true})", kBare},
      {R"({"id":"claude","name":"Claude","installed":true,"later":{"nested":{"x":[1]}}})", kBare},
      {R"({"id":"claude","name":"Claude","installed":true,"acp_ready":null})", kBare},
      {R"({"id":"codex","name":"Codex","installed":false,"binary":"/usr/bin/codex","version":"1.2",
           "sign_in":{"state":"signed_in","evidence":"api_key_env","api_key_env":["OPENAI_API_KEY"]},
           "ondrel":{"mcp":"configured","hooks":"installed","proxy":"wired","mode":"m","coverage":"full_cover"},
           "acp":{"b":1,"a":[null]},"setup_key":"k","acp_ready":false,"acp_missing":"Needs npm",
           "acp_setup":"needs_node","acp_setup_note":"Set up installs it."})",
       R"({"id":"codex","name":"Codex","installed":false,"binary":"/usr/bin/codex","version":"1.2",)"
       R"("sign_in":{"state":"signed_in","evidence":"api_key_env","api_key_env":["OPENAI_API_KEY"]},)"
       R"("ondrel":{"mcp":"configured","hooks":"installed","proxy":"wired","mode":"m","coverage":"full_cover"},)"
       R"("acp":{"b":1,"a":[null]},"setup_key":"k","acp_ready":false,"acp_missing":"Needs npm",)"
       R"("acp_setup":"needs_node","acp_setup_note":"Set up installs it."})"},
      {R"({"id":"a","name":"A","installed":true,"sign_in":{"state":"signed_out"}})",
       R"({"id":"a","name":"A","installed":true,"binary":null,"version":null,)"
       R"("sign_in":{"state":"signed_out","evidence":null,"api_key_env":[]},)" BARE_ONDREL "," BARE_ACP},
      {R"({"id":"a","name":"A"})", "missing field `installed`"},
      {R"({"name":"A","installed":true})", "missing field `id`"},
      {R"({"id":"a","name":"A","installed":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"a","name":"A","installed":true,"sign_in":{}})", "missing field `state`"},
      {R"({"id":"a","name":"A","installed":true,"sign_in":{"state":"x","api_key_env":"K"}})",
       "invalid type: string \"K\", expected a sequence"},
      {R"({"id":"a","name":"A","installed":true,"ondrel":{"mcp":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","name":"A","installed":true,"id":"b"})", "duplicate field `id`"},
      // Array forms: AgentInfo 5 to 13, SignIn 2 or 3, Coverage exactly 5.
      {R"(["claude","Claude",true,null,null])", kBare},
      {R"(["claude","Claude",true,null])", "invalid length 4, expected struct AgentInfo with 13 elements"},
      {R"(["claude","Claude",true,null,null,["signed_in",null],[null,null,"wired",null,null]])",
       R"({"id":"claude","name":"Claude","installed":true,"binary":null,"version":null,)"
       R"("sign_in":{"state":"signed_in","evidence":null,"api_key_env":[]},)"
       R"("ondrel":{"mcp":null,"hooks":null,"proxy":"wired","mode":null,"coverage":null},)" BARE_ACP},
      {R"(["a","A",true,null,null,["signed_in"]])", "invalid length 1, expected struct SignIn with 3 elements"},
      {R"(["a","A",true,null,null,{"state":""},[null,null,null,null]])",
       "invalid length 4, expected struct Coverage with 5 elements"},
  };
  testing::expect_reads<AgentInfo>(cases);
}

TEST(AgentRecords, CompanionAgentListIsAllOrNothing) {
  // The smallest entry that reads. Leaving out installed, as the row with agent x does, makes the
  // entry invalid and costs the whole list, including the good entry before it.
  const std::string one = R"({"id":"claude","name":"Claude","installed":true})";
  struct {
    std::string text;
    // An empty list is a valid answer and counts as 0, which must stay distinct from -1 for text
    // that gives no list.
    int agents;  // -1: no list
  } cases[] = {
      {R"({"kind":"agents.list","agents":[)" + one + "," + one + "]}", 2},
      {R"({"kind":"agents.list","agents":[]})", 0},
      {R"(  {"agents":[)" + one + R"(],"kind":"agents.list","extra":1}  )", 1},
      {R"({"kind":"agents.list","agents":[)" + one + R"(,{"id":"x","name":"X"}]})", -1},
      // A repeated key is read as one member, its later value winning.
      {R"({"kind":"agents.list","agents":[{"id":"a","name":"A","installed":true,"name":"A"}]})", 1},
      {R"({"kind":"x","kind":"agents.list","agents":[]})", 0},
      {R"({"kind":"agents.list","kind":"x","agents":[]})", -1},
      {R"({"kind":"agents.list","agents":[{"id":"a","name":"A","installed":"yes","installed":true}]})", 1},
      {R"({"kind":"agents.other","agents":[]})", -1},
      {R"({"kind":"agents.list"})", -1},
      {R"({"kind":"agents.list","agents":{}})", -1},
      {R"([{"kind":"agents.list"}])", -1},
      {"ondrel: command not found", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    // The text goes in unparsed, so surrounding spaces, a shell's error message and an empty
    // string are the reader's to handle.
    auto list = read_agents_answer(c.text);
    // The size is cast to int so that it can share a type with -1.
    EXPECT_EQ(list ? static_cast<int>(list->size()) : -1, c.agents) << c.text;
  }
}

TEST(AgentRecords, AccessAgentsAnswer) {
  auto agent = read_record<AgentInfo>(Json::parse(R"({"id":"claude","name":"Claude","installed":true})"));
  // The record is dereferenced below, so the test has to stop here if reading failed.
  ASSERT_TRUE(agent.has_value());
  // The std::string wrapper is needed: two plain character pointers cannot be joined with +.
  EXPECT_EQ(json::dump(access_agents_answer({*agent}, true)),
            std::string(R"({"agents":[)") + kBare + R"(],"provisional":true})");
  // With no agents the key is still written, as an empty array.
  EXPECT_EQ(json::dump(access_agents_answer({}, false)), R"({"agents":[],"provisional":false})");
}

}  // namespace
}  // namespace ondrel
