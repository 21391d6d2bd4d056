/*
 * Feeds read_session_list small JSON files and checks the answer: the id texts in file order, an
 * empty list for an empty sessions array, and no value for a missing file, broken JSON, invalid
 * UTF-8 or another shape.
 */
#include "features/updates/session_list.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

using namespace ondrel;

TEST(SessionList, TakesTheIdTextsAndNothingFromOtherDocuments) {
  using List = std::optional<std::vector<std::string>>;
  // Entries without a text id are passed over: the first document yields just a and b.
  struct Case {
    const char* text;
    List expect;
  } cases[] = {
      {R"({"sessions": [{"id": "a"}, {"id": 5}, {}, {"id": "b"}, "c"]})", List({"a", "b"})},
      {R"({"sessions": []})", List(std::vector<std::string>{})},
      {R"({"other": []})", std::nullopt},
      {R"({"sessions": {"id": "a"}})", std::nullopt},
      {R"([{"id": "a"}])", std::nullopt},
      {"not json", std::nullopt},
      {"{\"sessions\": [{\"id\": \"\xff\"}]}", std::nullopt},
  };
  ondrel::testing::Sandbox sb;
  for (const auto& c : cases) {
    EXPECT_EQ(read_session_list(sb.write("workspace.json", c.text)), c.expect) << c.text;
  }
  EXPECT_EQ(read_session_list(sb.path("missing.json")), std::nullopt);
}
