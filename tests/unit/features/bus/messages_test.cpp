/*
 * Checks how raw bus data becomes the message records the app lists. Messages arrive in two
 * shapes, the tool's listing and stored scratchpad entries, and each has its own converter; both
 * use the agent-to-session map handed in. The rule for task buttons and the timestamp parser are
 * tested on their own, the latter under several time zones because its result must not depend on
 * the local one.
 */
#include "features/bus/messages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "features/companion/client/message_view.hpp"

namespace ondrel::bus {
namespace {

TEST(BusMessages, ListedShape) {
  // An empty input still yields all 16 keys in a fixed order: from is empty text, remote is false
  // and the rest are null, so readers need not test whether a key exists.
  Json empty = bus_message_fields(Json::object(), {});
  ASSERT_EQ(empty.size(), 16u);
  EXPECT_EQ(empty.dump(),
            R"({"id":null,"from":"","to":null,"category":null,"priority":null,"message":null,"timestamp":null,)"
            R"("project_root":null,"from_session":null,"to_session":null,"read_by":null,"task_id":null,)"
            R"("thread":null,"remote":false,"remote_address":null,"task_action":null})");
  AgentSessions sessions = {{"a1", "s-1"}, {"a2", "s-2"}};
  // A recipient given as a list is not taken as a name, so to and to_session are both null
  // although a2 has a session. An empty remote address means the message is local, and the numeric
  // thread passes through unchanged.
  Json m = bus_message_fields(Json::parse(R"({"id":"m1","from":"a1","to":["a2"],"remote_address":"",
      "read_by":["a2"],"thread":7})"),
                              sessions);
  EXPECT_EQ(m["from_session"], "s-1");
  EXPECT_EQ(m["to"], nullptr);
  EXPECT_EQ(m["to_session"], nullptr);
  EXPECT_EQ(m["remote"], false);
  EXPECT_EQ(m["thread"], 7);
  // The sender a9 is in no session, so its session is null while a2's is still filled in.
  Json r = bus_message_fields(Json::parse(R"({"from":"a9","to":"a2","remote_address":"#t/v"})"), sessions);
  EXPECT_EQ(r["remote"], true);
  EXPECT_EQ(r["remote_address"], "#t/v");
  EXPECT_EQ(r["from_session"], nullptr);
  EXPECT_EQ(r["to_session"], "s-2");
}

TEST(BusMessages, StoredShapeRequestIds) {
  struct Case {
    Json request;
    bool remote;
    Json address;
  };
  // The address is what stands between "cloud:" and the next colon, so cloud:#team/vault:42 gives
  // #team/vault. The prefix alone already marks the message as remote, with an empty address,
  // whereas in the listed shape an empty address means local.
  std::vector<Case> cases = {{"cloud:#team/vault:42", true, "#team/vault"},
                             {"cloud:", true, ""},
                             {"cloud:#a/b", true, "#a/b"},
                             {"clou", false, nullptr},
                             {"local:1", false, nullptr},
                             {7, false, nullptr}};
  for (const auto& c : cases) {
    Json m = bus_message_from_scratchpad(
        Json{{"from_agent", "x"}, {"metadata", {{"ondrel.request_id", c.request}, {"cloud.thread", "t"}}}}, {});
    EXPECT_EQ(m["remote"], c.remote) << c.request;
    EXPECT_EQ(m["remote_address"], c.address) << c.request;
    EXPECT_EQ(m["thread"], "t");
    EXPECT_EQ(m["from"], "x");
  }
  // Without metadata the thread is null and the message is local, and a recipient that is not text
  // is dropped.
  Json bare = bus_message_from_scratchpad(Json{{"from_agent", "local-tasks"}, {"to_agent", 3}}, {});
  EXPECT_EQ(bare["thread"], nullptr);
  EXPECT_EQ(bare["remote"], false);
  EXPECT_EQ(bare["task_action"], nullptr);
  EXPECT_EQ(bare["to"], nullptr);
}

TEST(BusMessages, TaskActionRule) {
  // Unknown and repeated actions and the number 3 are dropped. The rest come out in a fixed order,
  // show before decline, not in the order given.
  Json value = Json::parse(R"({"task":7,"actions":["decline","show","dance","show",3]})");
  Json want = Json::parse(R"({"task":7,"actions":["show","decline"]})");
  EXPECT_EQ(bus_task_action("cloud", value), want);
  // The same value is accepted as JSON text as well as an object.
  EXPECT_EQ(bus_task_action("local-tasks", Json(value.dump())), want);
  // The sender name has to match in full; a name that merely starts with cloud gets no buttons.
  EXPECT_EQ(bus_task_action("cloud-person", value), nullptr);
  // The task must be a positive number written as an integer: 7.0 and 7e0 parse as floating point
  // and are refused although they equal 7.
  for (const char* task : {"0", "7.0", "-7", "\"7\"", "7e0"}) {
    Json v = Json::parse(std::string(R"({"task":)") + task + R"(,"actions":["show"]})");
    EXPECT_EQ(bus_task_action("cloud", v), nullptr) << task;
  }
  EXPECT_EQ(bus_task_action("cloud", Json("not json")), nullptr);
  EXPECT_EQ(bus_task_action("cloud", Json::parse(R"({"task":7,"actions":[]})")), nullptr);
  Json through = bus_message_fields(Json{{"from", "local-tasks"}, {"task_action", value}}, {});
  EXPECT_EQ(through["task_action"], want);
}

TEST(BusTimes, ParserCases) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // Values are microseconds since 1970. Digits past the sixth are cut, not rounded: .1234567 gives
  // 123456. Second 60 rolls over, so 23:59:60.5+01:00 on 29 February is 23:00:00.5 UTC that day,
  // and day 31 of February runs on into 2 March. Months, hours and offsets out of range are
  // refused, as is a time without a zone.
  std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", 1714557600000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000000},
      {"2024-05-01 10:00:00.1234567z", 1714557600123456},
      {"2024-02-29T23:59:60.5+01:00", 1709247600500000},
      {"2024-02-31T00:00:00Z", 1709337600000000},
      {"2024-05-01T10:00:00+23:59", 1714557600000000 - (23 * 3600 + 59 * 60) * 1000000LL},
      {"2024-05-01T10:00:00+24:00", std::nullopt},
      {"2024-05-01T10:00:00-12:60", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00+0100", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"2024-00-01T10:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00Zx", std::nullopt},
      {"+024-05-01T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"0000-03-01T00:00:00Z", -62162035200000000},
      {"9999-12-31T23:59:59Z", 253402300799000000},
  };
  // The local zone has no say, not even one that counts leap seconds.
  const char* had = std::getenv("TZ");
  // The text is copied because the pointer from getenv may not survive the setenv calls below.
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  for (const char* zone : {"UTC", "right/UTC", "right/Europe/Berlin"}) {
    // The right/ zones count leap seconds, so a conversion through the C library's local time
    // could be off by those seconds. tzset makes the library take up the new zone.
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_micros(c.text), c.value) << zone << " " << c.text;
    EXPECT_EQ(parse_rfc3339_micros("2024-03-02T00:00:00Z"), parse_rfc3339_micros("2024-02-31T00:00:00Z"));
  }
  // TZ belongs to the whole process, so it is put back, or removed if it was unset, before later
  // tests run.
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ondrel::bus
