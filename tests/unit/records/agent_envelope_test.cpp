/*
 * Checks how agent events and their envelope are read from JSON and written back, and how an
 * incoming event is checked before it is passed on. Most tests are tables that pair an input with
 * either the exact text written back or the exact error, so key order, defaults and wording are
 * all pinned. The event reader sits beneath the envelope reader: an error inside the event comes
 * out as the envelope's error. The event check builds on both and turns such an error into a
 * diagnostic. A crash report's reader is covered in the same way.
 */
#include "records/agent_envelope.hpp"

#include <gtest/gtest.h>

#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

TEST(AgentEnvelopeRecord, Reads) {
  // Keys are written in the record's own order whatever order they came in, unknown keys such as x
  // are dropped, and an absent agent_session_id or raw is written as null. The array form is
  // stricter: raw may be left out of an object, but an array of five elements is refused even
  // though the missing sixth could have been null.
  const RecordCase cases[] = {
      {R"({"ws_session":"w","agent":"codex","driver":"acp","event":{"type":"turn_start","prompt":"p"}})",
       R"({"ws_session":"w","agent_session_id":null,"agent":"codex","driver":"acp","event":{"type":"turn_start","prompt":"p"},"raw":null})"},
      {R"({"raw":{"z":1},"event":{"type":"exit"},"driver":"acp","agent":"a","agent_session_id":"s","ws_session":"w","x":1})",
       R"({"ws_session":"w","agent_session_id":"s","agent":"a","driver":"acp","event":{"type":"exit","reason":null},"raw":{"z":1}})"},
      {R"(["w",null,"a","acp",{"type":"plan","entries":[]},null])",
       R"({"ws_session":"w","agent_session_id":null,"agent":"a","driver":"acp","event":{"type":"plan","entries":[]},"raw":null})"},
      {R"(["w",null,"a","acp",{"type":"plan","entries":[]}])",
       "invalid length 5, expected struct AgentEnvelope with 6 elements"},
      {R"({"agent":"a","driver":"d","event":{"type":"exit"}})", "missing field `ws_session`"},
      {R"({"ws_session":"w","agent":"a","driver":"d"})", "missing field `event`"},
      {R"({"ws_session":"w","agent":"a","driver":"d","event":{"prompt":"p"}})", "missing field `type`"},
      {R"({"ws_session":"w","agent":"a","driver":"d","event":"exit"})",
       "invalid type: string \"exit\", expected internally tagged enum AgentEvent"},
      {R"({"ws_session":"w","agent":"a","driver":"d","event":{"type":"bogus"}})",
       "unknown variant `bogus`, expected one of `session_start`, `turn_start`, `message`, `tool_start`, "
       "`tool_end`, `needs_permission`, `question`, `plan`, `mode`, `turn_end`, `error`, `limit`, `access`, "
       "`notice`, `status`, `exit`"},
  };
  testing::expect_reads<AgentEnvelope>(cases);
}

// Only the agent-event name is held to the envelope's form. The acp-terminal row has a number for
// ws_session and no event, yet its payload comes out unchanged.
TEST(AgentEnvelopeRecord, AcpEventCheck) {
  struct {
    const char* name;
    const char* payload;
    const char* emitted;  // null: nothing emitted
  } cases[] = {
      {"agent-event", R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"exit"},"extra":[1]})",
       R"({"ws_session":"w","agent_session_id":null,"agent":"a","driver":"acp","event":{"type":"exit","reason":null},"raw":null})"},
      {"agent-event", R"({"ws_session":"w","agent":"a","event":{"type":"exit"}})", nullptr},
      {"agent-event", R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"nope"}})", nullptr},
      {"agent-event", R"([1,2])", nullptr},
      {"acp-terminal", R"({"ws_session":5,"broken":true})", R"({"ws_session":5,"broken":true})"},
  };
  // The payload labels a failing row, since the four agent-event rows share a name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = check_acp_event(c.name, Json::parse(c.payload));
    if (c.emitted) {
      // This has to be ASSERT: the next line dereferences the payload, which must not happen when
      // it is empty.
      ASSERT_TRUE(out.payload.has_value());
      EXPECT_EQ(json::dump(*out.payload), c.emitted);
      EXPECT_EQ(out.diagnostic, "");
    } else {
      // A refused event yields no payload at all, so a caller can tell refusal by that alone; the
      // diagnostic then says why.
      EXPECT_FALSE(out.payload.has_value());
      // Just the fixed opening is compared, because the reader's own error follows it and differs
      // from row to row.
      EXPECT_TRUE(out.diagnostic.starts_with("acp: event does not fit the adapter contract: ")) << out.diagnostic;
    }
  }
}

TEST(AgentEventRecord, ReadsAndWritesTheContractsForm) {
  // The type key picks the variant wherever it stands in the object; in the array form it is the
  // first element and the fields follow in order. A state may be given by its position counted
  // from 0 in working, waiting, done, error, so 2 is written as "done". Progress is an unsigned
  // byte: 255 passes, while 256 and -1 are refused. The two largest numbers are 2^63 and 2^64, one
  // past the signed and unsigned 64-bit ranges, and must still be reported digit for digit.
  struct {
    const char* in;
    const char* out;  // the written event, or the reader's error
  } cases[] = {
      {R"({"type":"tool_end","name":"Bash","ok":true})",
       R"({"type":"tool_end","id":null,"name":"Bash","ok":true,"output":null})"},
      {R"({"type":"session_start"})", R"({"type":"session_start","agent_session_id":null})"},
      {R"({"type":"status","msg":"m"})", R"({"type":"status","state":null,"msg":"m","progress":null})"},
      {R"({"type":"status","state":2,"progress":255})",
       R"({"type":"status","state":"done","msg":null,"progress":255})"},
      {R"({"type":"plan","entries":[{"content":"a","status":"s"},{"content":"b","status":"t","priority":"high"}]})",
       R"({"type":"plan","entries":[{"content":"a","status":"s"},{"content":"b","status":"t","priority":"high"}]})"},
      {R"({"mode":1,"type":"mode","id":"plan","other":true})", R"({"type":"mode","id":"plan"})"},
      {R"(["message","hi",false])", R"({"type":"message","text":"hi","thought":false})"},
      // The mark of a replayed message is kept only when true; a tool start
      // has no mark of an update.
      {R"({"type":"turn_start","prompt":"p","replay":true})", R"({"type":"turn_start","prompt":"p","replay":true})"},
      {R"({"type":"message","text":"hi","thought":false,"replay":true})",
       R"({"type":"message","text":"hi","thought":false,"replay":true})"},
      {R"(["message","hi",false,true])", R"({"type":"message","text":"hi","thought":false,"replay":true})"},
      {R"({"type":"turn_start","prompt":"p","replay":false})", R"({"type":"turn_start","prompt":"p"})"},
      {R"({"type":"tool_start","id":"t","name":"edit","title":"Write a.md","input":{},"update":true})",
       R"({"type":"tool_start","id":"t","name":"edit","title":"Write a.md","input":{}})"},
      {R"({"type":"tool_end","name":"edit","ok":true,"replay":true})",
       R"({"type":"tool_end","id":null,"name":"edit","ok":true,"output":null,"replay":true})"},
      {R"({"type":"turn_start","prompt":"p","replay":"yes"})",
       "invalid type: string \"yes\", expected struct variant AgentEvent::TurnStart"},
      {R"({"type":"message","text":"hi"})", "missing field `thought`"},
      {R"({"type":"message","text":5,"thought":true})",
       "invalid type: integer `5`, expected struct variant AgentEvent::Message"},
      {R"({"type":"status","progress":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"status","progress":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"status","progress":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected u8"},
      {R"({"type":"status","progress":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u8"},
      {R"({"type":"status","state":"idle"})",
       "unknown variant `idle`, expected one of `working`, `waiting`, `done`, `error`"},
      {R"({"type":"needs_permission","tool":"t","detail":"","input":{},"options":[{"id":"a","label":"A"}]})",
       "missing field `kind`"},
      // A wrong type names the record it was read for: the variant, or the
      // plan entry or option of its list.
      {R"({"type":"plan","entries":[{"content":"a","status":"s","priority":1}]})",
       "invalid type: integer `1`, expected struct PlanEntry"},
      {R"({"type":"plan","entries":[["a",2]]})", "invalid type: integer `2`, expected struct PlanEntry"},
      {R"({"type":"plan","entries":{}})", "invalid type: map, expected struct variant AgentEvent::Plan"},
      {R"({"type":"needs_permission","tool":"t","detail":"","input":{},"options":[{"id":"a","label":"A","kind":true}]})",
       "invalid type: boolean `true`, expected struct PermOption"},
      {R"({"type":"needs_permission","tool":"t","detail":"","input":{},"options":[7]})",
       "invalid type: integer `7`, expected struct PermOption"},
      {R"({"type":"needs_permission","tool":"t","detail":"","input":{},"options":"allow"})",
       "invalid type: string \"allow\", expected struct variant AgentEvent::NeedsPermission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The input is parsed to a JSON value first, so the errors compared below come from the event
    // reader and not from the JSON parser.
    auto read = AgentEventJson::read(Json::parse(c.in));
    // One column serves both outcomes without a flag: an unexpected error never equals the JSON
    // text expected, and an event read by mistake never equals the error text.
    if (read) EXPECT_EQ(json::dump(read->value), c.out);
    else EXPECT_EQ(read.error(), c.out);
  }
}

TEST(CrashInRecord, Reads) {
  // Only kind is required. An absent message or stack becomes an empty string, but an explicit
  // null is refused, so absent and null are not the same here. The array form may stop after any
  // element from the first on: ["error","m"] leaves stack empty, while [] fails for want of a
  // kind.
  const RecordCase cases[] = {
      {R"({"kind":"error"})", R"({"kind":"error","message":"","stack":""})"},
      {R"({"kind":"error","message":"m"})", R"({"kind":"error","message":"m","stack":""})"},
      {R"({"kind":"rejection","message":"m","stack":"s","extra":1})",
       R"({"kind":"rejection","message":"m","stack":"s"})"},
      {R"({"kind":"error","stack":null})", "invalid type: null, expected a string"},
      {R"({"message":"m"})", "missing field `kind`"},
      {R"(["error"])", R"({"kind":"error","message":"","stack":""})"},
      {R"(["error","m"])", R"({"kind":"error","message":"m","stack":""})"},
      {R"(["error","m","s"])", R"({"kind":"error","message":"m","stack":"s"})"},
      {R"([])", "invalid length 0, expected struct CrashIn with 3 elements"},
  };
  // CrashIn comes from the header included at the top, next to the envelope.
  testing::expect_reads<CrashIn>(cases);
}

}  // namespace
}  // namespace ondrel
