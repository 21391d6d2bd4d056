/*
 * Pins down how a record, a struct with a record_name, an array_min and a fields list, is read
 * from JSON and written back. The small records declared here go in through read_record_text,
 * read_record or json::read_as and come out through record_text. The readers share their messages
 * but place a fault differently: read_record_text adds line and column, json::read_as adds a path
 * into the argument, and read_record gives the message alone.
 */
#include "records/record.hpp"

#include <gtest/gtest.h>

#include "support/deep_json.hpp"
#include "support/records_test_support.hpp"

namespace ondrel {

enum class Tone { own, ondrel };
template <>
struct CaseTexts<Tone> {
  // Texts pair with the Tone cases by position, so a case added to the enum needs its text at the
  // same place here and a larger array size.
  static constexpr std::array<std::string_view, 2> texts{"own", "ondrel"};
};

namespace {

// Has a field for each way a value can be absent: name must be given, count falls back to 7, an
// empty note or data is written as null, and tone and flag drop out of the text when empty or
// false.
struct Sample {
  std::string name;
  uint32_t count = 7;
  std::optional<std::string> note;
  std::optional<Tone> tone;
  bool flag = false;
  std::optional<Json> data;

  static constexpr std::string_view record_name = "Sample";
  // The array form may stop after this many elements: ["a"] reads with the other five fields at
  // their defaults, while [] is refused with length 0.
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("name", &Sample::name),
                      field("count", &Sample::count),
                      field("note", &Sample::note),
                      field("tone", &Sample::tone, Omit::when_none),
                      field("flag", &Sample::flag, Omit::when_false),
                      field("data", &Sample::data)};
  }
};

struct Strict {
  std::string a;
  std::optional<std::string> b;

  static constexpr std::string_view record_name = "Strict";
  static constexpr std::size_t array_min = 1;
  // Without this flag an unknown key is skipped, as Sample shows; with it the key is an error that
  // lists the known fields.
  static constexpr bool refuses_unknown_keys = true;
  static constexpr auto fields() { return std::tuple{required("a", &Strict::a), field("b", &Strict::b)}; }
};

using testing::RecordCase;

constexpr const char* kPlain = R"({"name":"a","count":7,"note":null,"data":null})";

// Each row pairs an input with either the record written back or the expected error. Spelling
// decides the kind of a number: 6.0 and 1e19 are floating point although whole, and 4294967296 is
// an integer one past the u32 range. A repeated key is refused in the record itself, even with
// equal values, but inside data the last value takes the first place, so {"b":1,"a":2,"b":3}
// becomes {"b":3,"a":2}.
TEST(RecordReader, FollowsTheReadingRules) {
  const RecordCase cases[] = {
      {R"({"name":"a"})", kPlain},
      // Unknown keys are skipped whatever they hold.
      {R"({"name":"a","extra":{"deep":[1,{"x":null}]},"more":[]})", kPlain},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"count":1,"count":2,"name":"a"})", "duplicate field `count`"},
      {R"({})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":" a "})", R"({"name":" a ","count":7,"note":null,"data":null})"},
      {R"({"name":"a","note":null})", kPlain},
      {R"({"name":"a","note":"n"})", R"({"name":"a","count":7,"note":"n","data":null})"},
      {R"({"name":"a","note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","count":4294967295})", R"({"name":"a","count":4294967295,"note":null,"data":null})"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      // Past 64 bits a whole number is still told as one.
      {R"({"name":"a","count":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u32"},
      {R"({"name":"a","count":-9223372036854775809})", "invalid value: integer `-9223372036854775808`, expected u32"},
      {R"({"name":"a","count":1e19})", "invalid type: floating point `1e+19`, expected u32"},
      {R"({"name":"a","count":6.0})", "invalid type: floating point `6.0`, expected u32"},
      {R"({"name":"a","count":"6"})", "invalid type: string \"6\", expected u32"},
      {R"({"name":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"a","flag":true})", R"({"name":"a","count":7,"note":null,"flag":true,"data":null})"},
      {R"({"name":"a","flag":false})", kPlain},
      // Case lists: the text, or a map with the case as its only key and null.
      {R"({"name":"a","tone":"own"})", R"({"name":"a","count":7,"note":null,"tone":"own","data":null})"},
      {R"({"name":"a","tone":{"ondrel":null}})", R"({"name":"a","count":7,"note":null,"tone":"ondrel","data":null})"},
      {R"({"name":"a","tone":"Own"})", "unknown variant `Own`, expected `own` or `ondrel`"},
      {R"({"name":"a","tone":{"Own":null}})", "unknown variant `Own`, expected `own` or `ondrel`"},
      {R"({"name":"a","tone":{"own":null,"ondrel":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","tone":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","tone":{"own":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","tone":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"name":"a","tone":null})", kPlain},
      // Any JSON is kept in its own order; a repeated key inside it folds.
      {R"({"data":{"z":1,"a":[true]},"name":"a"})", R"({"name":"a","count":7,"note":null,"data":{"z":1,"a":[true]}})"},
      {R"({"name":"a","data":{"b":1,"a":2,"b":3}})", R"({"name":"a","count":7,"note":null,"data":{"b":3,"a":2}})"},
      // The array form.
      {R"(["a"])", kPlain},
      {R"(["a",1,null,"own",true,{"k":1}])",
       R"({"name":"a","count":1,"note":null,"tone":"own","flag":true,"data":{"k":1}})"},
      {R"([])", "invalid length 0, expected struct Sample with 6 elements"},
      {R"(["a",1,null,null,false,null,7])", "invalid length 7, expected fewer elements in array"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(12.5)", "invalid type: floating point `12.5`, expected struct Sample"},
  };
  testing::expect_reads<Sample>(cases);
}

// The first unknown key in the text is the one reported, so z is named and y is not. It also comes
// before a missing field: {"z":{}} lacks the required a, yet the error is about z.
TEST(RecordReader, RefusesUnknownKeysWhereTheRecordSaysSo) {
  const RecordCase cases[] = {
      {R"({"a":"x","b":null})", R"({"a":"x","b":null})"},
      {R"({"a":"x","z":1,"y":2})", "unknown field `z`, expected `a` or `b`"},
      {R"({"z":{}})", "unknown field `z`, expected `a` or `b`"},
  };
  testing::expect_reads<Strict>(cases);
}

TEST(RecordReader, ListsAndOptionalsOfRecords) {
  auto list = read_record_text<std::vector<Sample>>(R"([{"name":"a"},["b",2]])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].count, 2u);
  // A parsed Json has no lines or columns left, so the message does not tell that the second
  // element is at fault.
  auto bad = read_record<std::vector<Sample>>(Json::parse(R"([{"name":"a"},{}])"));
  EXPECT_EQ(bad.error(), "missing field `name`");
  EXPECT_FALSE(read_record<std::optional<Sample>>(Json(nullptr)).value().has_value());
  // The command dispatcher reads arguments through json::read_as.
  auto arg = json::read_as<std::vector<Sample>>(Json::parse(R"([{"name":"c"}])"));
  ASSERT_TRUE(arg.has_value());
  EXPECT_EQ(arg->front().name, "c");
  EXPECT_EQ(json::read_as<Tone>(Json("ondrel")).value(), Tone::ondrel);
  EXPECT_EQ(json::read_as<Sample>(Json(3)).error(), "invalid type: integer `3`, expected struct Sample");
}

struct Outer {
  std::vector<Sample> items;
  std::optional<Strict> strict;

  static constexpr std::string_view record_name = "Outer";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("items", &Outer::items), field("strict", &Outer::strict)};
  }
};

// A path step is an index for a list or the array form and a name for an object key. In
// [[{"name":"a","count":-1}]] the first [0] is the position of items in Outer and the second is
// the Sample in that list, giving [0][0].count. A missing field points at the record that lacks
// it, and a key that is not a plain name is quoted in brackets.
TEST(RecordReader, ArgumentErrorsNameTheField) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"items":[{"name":"a"},{"name":"b","tone":false}]})",
       "invalid type: boolean `false`, expected string or map at `items[1].tone`"},
      {R"({"items":[{"name":"a","tone":{"x":null}}]})",
       "unknown variant `x`, expected `own` or `ondrel` at `items[0].tone.x`"},
      {R"({"items":[{}]})", "missing field `name` at `items[0]`"},
      {R"({"items":5})", "invalid type: integer `5`, expected a sequence at `items`"},
      {R"({"items":[],"strict":{"a":"x","z":1}})", "unknown field `z`, expected `a` or `b` at `strict.z`"},
      {R"({"items":[],"strict":{"a":"x","odd key":1}})",
       R"(unknown field `odd key`, expected `a` or `b` at `strict["odd key"]`)"},
      {R"([[{"name":"a","count":-1}]])", "invalid value: integer `-1`, expected u32 at `[0][0].count`"},
      // An error about the argument as a whole needs no place.
      {R"({})", "missing field `items`"},
      {R"(7)", "invalid type: integer `7`, expected struct Outer"},
  };
  for (const auto& c : cases) {
    auto r = json::read_as<Outer>(Json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(RecordReader, TextErrorsSayWhere) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{\"name\":\"a\",\n \"name\":\"b\"}", "duplicate field `name` at line 2 column 7"},
      {"{\n\"count\": 1.5, \"name\":\"a\"}", "invalid type: floating point `1.5`, expected u32 at line 2 column 12"},
      {"{\"name\":\"a\",\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"{\n}", "missing field `name` at line 2 column 1"},
      {"[\"a\", 1, null, null, false, null, 7]",
       "invalid length 7, expected fewer elements in array at line 1 column 36"},
      {"{\"name\":\"a\",\"tone\":\"x\"}", "unknown variant `x`, expected `own` or `ondrel` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto r = read_record_text<Sample>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.want);
  }
  auto unknown = read_record_text<Strict>("{\"a\":\"x\",\n\n   \"q\":1}");
  EXPECT_EQ(unknown.error(), "unknown field `q`, expected `a` or `b` at line 3 column 6");
}

// The wording is left open, as is the column. What must hold is that a place is given and that the
// prefix of the JSON library's own exception messages does not reach the caller.
TEST(RecordReader, TextThatIsNotJsonFailsWithAPlace) {
  for (const char* text : {"{\"name\":", "{\"name\":\"a\"} x", "", "{\"name\":\"\xff\"}", "[[[[[[[[[["}) {
    auto r = read_record_text<Sample>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
}

// Records are held to the one reading limit of every JSON reader, and say
// where the nesting went past it.
TEST(RecordReader, NestingPastTheLimitIsRefusedWithAPlace) {
  // The first text never closes its brackets, yet the error is about depth, because the limit is
  // met before the end of the text.
  for (const std::string& deep : {std::string(1000, '['), testing::nested_arrays(testing::kHostileDepth),
                                  testing::nested_objects(testing::kHostileDepth)}) {
    auto r = read_record_text<Json>(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column ")) << r.error();
  }
  EXPECT_EQ(read_record_text<Json>(testing::nested_arrays(json::kMaxDepth + 1)).error(),
            "recursion limit exceeded at line 1 column 257");
  // The object around data takes one level itself, so kMaxDepth - 1 arrays inside it come out
  // exactly at the limit, which must still read.
  const std::string at_limit = testing::nested_arrays(json::kMaxDepth - 1);
  auto r = read_record_text<Sample>(R"({"name":"a","data":)" + at_limit + "}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::dump(*r->data), at_limit);
}

TEST(RecordWriter, WritesDeclaredOrderAndReplacesBadUtf8) {
  Sample s;
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  s.name =
      "a\xff"
      "b";
  s.note = std::string("\xc3");
  s.data = Json::parse(R"({"z":1,"a":2})");
  // Set by hand, since parsing refuses such a byte. Strings nested inside a Json field need the
  // replacement too.
  s.data->operator[]("t") = std::string("\xfe");
  EXPECT_EQ(record_text(s),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\",\"count\":7,\"note\":\"\xEF\xBF\xBD\",\"data\":{\"z\":1,\"a\":2,\"t\":\"\xEF\xBF\xBD\"}}");
  Strict t{"x", std::nullopt};
  EXPECT_EQ(record_text(t, Layout::pretty), "{\n  \"a\": \"x\",\n  \"b\": null\n}");
}

TEST(RecordWriter, OrderedNamesKeepTheOrderAddedAndAnAddedAgainNameItsFirstPlace) {
  OrderedNames<int> names;
  names.emplace_back("z", 1);
  names.emplace_back("a", 2);
  // In the text the 3 replaces the 1 in the first slot, so z appears once and still stands before
  // a.
  names.emplace_back("z", 3);
  EXPECT_EQ(record_text(names), R"({"z":3,"a":2})");
}

}  // namespace
}  // namespace ondrel
