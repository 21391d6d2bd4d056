/*
 * Checks schema_mismatch, which returns nothing when the arguments fit a tool's schema and
 * otherwise one sentence naming the place that does not. The schemas come from the real catalogue,
 * so a change to one of these tools there can fail this test too.
 */
#include "features/queen/schema_check.hpp"

#include <gtest/gtest.h>

#include "features/queen/catalogue.hpp"

using namespace ondrel;

namespace {

// Null for a name the catalogue lacks; the test's ASSERT_TRUE then stops at the misspelt or
// removed tool instead of checking against nothing.
Json schema_of(std::string_view tool) {
  for (const auto& t : queen_mcp_tools())
    if (t["name"] == tool) return t["inputSchema"];
  return nullptr;
}

}  // namespace

TEST(SchemaCheck, RefusesWhatDoesNotFitTheToolsSchemaAndNamesWhere) {
  struct Case {
    const char* tool;
    const char* args;
    std::optional<std::string> refusal;
  };
  // A number counts as an integer by its value, so 4.0 passes and 4.5 does not. List places count
  // from 0, and an entry of "answers" may be a string or a list of strings.
  const Case cases[] = {
      {"cloud_overview", R"({})", std::nullopt},
      {"cloud_overview", R"({"detail":true})", std::nullopt},
      {"cloud_overview", R"({"detail":"not-a-boolean"})", R"("detail" must be a boolean.)"},
      {"cloud_overview", R"([])", "The arguments must be an object."},
      {"cloud_session", R"({})", R"("session" is required.)"},
      {"cloud_session", R"({"session":7})", R"("session" must be a string.)"},
      {"cloud_folder", R"({"action":"explode","name":"x"})",
       R"("action" must be one of "create", "rename", "delete".)"},
      {"cloud_message_session", R"({"session":"s","text":"t","answers":["a",["b"]]})", std::nullopt},
      {"cloud_message_session", R"({"session":"s","text":"t","answers":[3]})", R"("answers[0]" must be a string.)"},
      {"cloud_task_decide", R"({"project":"p","number":4.0,"accept":true})", std::nullopt},
      {"cloud_task_decide", R"({"project":"p","number":4.5,"accept":true})", R"("number" must be an integer.)"},
  };
  for (const auto& c : cases) {
    Json schema = schema_of(c.tool);
    ASSERT_TRUE(schema.is_object()) << c.tool;
    EXPECT_EQ(schema_mismatch(schema, *json::parse(c.args)), c.refusal) << c.tool << " " << c.args;
  }
  // A type list names every type it takes.
  EXPECT_EQ(schema_mismatch(Json{{"type", Json::array({"integer", "string", "null"})}}, Json(true)),
            "The arguments must be an integer, a string or a null.");
}
