#include "base/json_read.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(JsonValues, ValueTextAndToolResults) {
  EXPECT_EQ(json::json_value_text(Json("  x  ")).value(), "  x  ");
  EXPECT_EQ(json::json_value_text(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(json::json_value_text(Json(nullptr)).has_value());

  const Json blocks = Json::parse(R"([
    "text",
    {"type":"tool_result"},
    {"type":"tool_result","tool_use_id":7},
    {"type":["tool_result"],"tool_use_id":"t1"},
    {"type":"text","tool_use_id":"t1"},
    {"type":"tool_result","tool_use_id":"t1","n":1},
    {"type":"tool_result","tool_use_id":"t1","n":2}
  ])");
  const auto& list = blocks.get_ref<const Json::array_t&>();
  const Json* hit = json::find_tool_result(list, "t1");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ((*hit)["n"], 1);
  EXPECT_EQ(json::find_tool_result(list, "t2"), nullptr);
  EXPECT_EQ(json::find_tool_result({}, "t1"), nullptr);
}

}  // namespace
}  // namespace ondrel
