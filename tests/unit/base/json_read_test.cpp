/*
 * Checks the JSON reading helpers: taking text from a value, finding a tool result by its id, and
 * parsing with a nesting limit and a note of repeated keys. Parse results carry either a value or
 * an error sentence, and the tests compare those sentences word for word. Accepted documents are
 * printed again and compared with the expected text, which also covers key order.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include "support/deep_json.hpp"

namespace ondrel {
namespace {

TEST(JsonValues, ValueTextAndToolResults) {
  EXPECT_EQ(json::json_value_text(Json("  x  ")).value(), "  x  ");
  EXPECT_EQ(json::json_value_text(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(json::json_value_text(Json(nullptr)).has_value());

  // The first five entries each miss in one way: not an object, no id, a numeric id, a type that
  // is an array, another type. None may match or throw. Two entries then fit "t1", and the first,
  // with n 1, must win.
  const Json blocks = Json::parse(R"([
    "text",
    {"type":"tool_result"},
    {"type":"tool_result","tool_use_id":7},
    {"type":["tool_result"],"tool_use_id":"t1"},
    {"type":"text","tool_use_id":"t1"},
    {"type":"tool_result","tool_use_id":"t1","n":1},
    {"type":"tool_result","tool_use_id":"t1","n":2}
  ])");
  // A reference into blocks, not a copy: hit points at an element of it, so blocks has to stay
  // alive.
  const auto& list = blocks.get_ref<const Json::array_t&>();
  const Json* hit = json::find_tool_result(list, "t1");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ((*hit)["n"], 1);
  EXPECT_EQ(json::find_tool_result(list, "t2"), nullptr);
  EXPECT_EQ(json::find_tool_result({}, "t1"), nullptr);
}

// Every reader of outside text parses here: a document nested deeper than
// the limit is refused while it is read, so no deep value is ever built for
// a later copy or print to recurse through.
TEST(JsonParse, NestingPastTheLimitIsRefusedWhileReading) {
  using testing::kHostileDepth, testing::nested_arrays, testing::nested_objects;
  // Never closed, so a parser that read to the end would report a syntax error. Getting kTooDeep
  // shows that the depth is checked on the way in.
  const std::string unclosed(kHostileDepth, '[');
  // The last text wraps kMaxDepth arrays in an object and an array, which makes it two levels too
  // deep; mixed kinds of nesting count together.
  for (const std::string& text :
       {nested_arrays(kHostileDepth), nested_objects(kHostileDepth), unclosed, nested_arrays(json::kMaxDepth + 1),
        nested_objects(json::kMaxDepth + 1), "{\"k\":[1," + nested_arrays(json::kMaxDepth) + "]}"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 40);
    EXPECT_EQ(r.error(), json::kTooDeep);
  }
  // In the last text two siblings each reach exactly kMaxDepth. It passes only if closing a
  // bracket lowers the depth again; a running total of openings would refuse the second sibling.
  for (const std::string& text :
       {nested_arrays(json::kMaxDepth), nested_objects(json::kMaxDepth),
        "[" + nested_arrays(json::kMaxDepth - 1) + "," + nested_objects(json::kMaxDepth - 1) + "]"}) {
    auto r = json::parse(text);
    ASSERT_TRUE(r.has_value()) << r.error();
    const Json copy = *r;
    EXPECT_EQ(json::dump(copy), text);
  }
}

TEST(JsonParse, SyntaxErrorsKeepTheirSentenceAndRepeatedKeysAreNoted) {
  // The input has three characters, so column 4 is the position just after its end.
  EXPECT_EQ(json::parse("[1,").error(),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal");
  EXPECT_EQ(json::parse("{} x").error(),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "invalid literal; last read: '{} x'; expected end of input");

  // The later value of a repeated key wins, in the place of the first.
  bool repeated = false;
  EXPECT_EQ(json::dump(json::parse(R"({"a":1,"b":{"c":2},"a":3})", &repeated).value()), R"({"a":3,"b":{"c":2}})");
  EXPECT_TRUE(repeated);
  EXPECT_EQ(json::dump(json::parse(R"({"a":{"b":1,"b":2}})", &repeated).value()), R"({"a":{"b":2}})");
  EXPECT_TRUE(repeated);
  // The same key in two separate objects is no repeat. The flag is still true from the call
  // before, so reading false below also shows that each parse sets it afresh.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])", &repeated).has_value());
  EXPECT_FALSE(repeated);
}

}  // namespace
}  // namespace ondrel
