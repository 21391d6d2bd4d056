/*
 * Reads the session request records from object and array form and compares what is written back,
 * or the error. The tables mainly fix which fields may be left out, which accept null, and how
 * short or long an array may be.
 */
#include "records/session_requests.hpp"

#include <gtest/gtest.h>

#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

// The array form has to reach id, the sixth of seven fields, since id is required; host may be
// left off the end. So five elements are too few, six read with host as null, and eight are too
// many. When key and cwd are both missing, key is the one named.
TEST(SessionRequestRecords, SessionIn) {
  const RecordCase cases[] = {
      {R"({"key":"k","name":"n","role":null,"spawned_by":null,"cwd":"/p","id":"c","host":null})",
       R"({"key":"k","name":"n","role":null,"spawned_by":null,"cwd":"/p","id":"c","host":null})"},
      {R"({"key":"k","name":"n","role":"queen","cwd":"/p","id":"c","host":"box","x":{}})",
       R"({"key":"k","name":"n","role":"queen","spawned_by":null,"cwd":"/p","id":"c","host":"box"})"},
      {R"({"key":"k","name":"n","role":7,"cwd":"/p","id":"c"})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"n","id":"c"})", "missing field `key`"},
      {R"(["k","n",null,null,"/p","c"])",
       R"({"key":"k","name":"n","role":null,"spawned_by":null,"cwd":"/p","id":"c","host":null})"},
      {R"(["k","n",null,null,"/p"])", "invalid length 5, expected struct SessionIn with 7 elements"},
      {R"(["k","n",null,null,"/p","c",null,null])", "invalid length 8, expected fewer elements in array"},
  };
  testing::expect_reads<SessionIn>(cases);
}

TEST(SessionRequestRecords, TxAndCandidate) {
  const RecordCase tx[] = {
      {R"({"cwd":"/a","rcwd":"/b","claude_id":"c","name":"x"})", R"({"cwd":"/a","rcwd":"/b","claude_id":"c"})"},
      {R"({"cwd":"/a","rcwd":"/b"})", "missing field `claude_id`"},
      {R"(["/a","/b"])", "invalid length 2, expected struct Tx with 3 elements"},
  };
  testing::expect_reads<Tx>(tx);
  // The array form is stricter than the object: {"id":"s"} reads without a companion, but ["s"] is
  // refused, and the second element must be there even if it is null.
  const RecordCase candidate[] = {
      {R"({"id":"s"})", R"({"id":"s","companion":null})"},
      {R"(["s",null])", R"({"id":"s","companion":null})"},
      {R"(["s","c"])", R"({"id":"s","companion":"c"})"},
      {R"(["s"])", "invalid length 1, expected struct Candidate with 2 elements"},
  };
  testing::expect_reads<Candidate>(candidate);
}

// A null machine is an empty optional, but keep is a plain list, so it may be left out and not be
// null. The forms nest: in [null,[[null,"r"]]] the inner array is one keep entry with role "r" and
// no session.
TEST(SessionRequestRecords, MachinesAndTheirAgents) {
  const RecordCase cases[] = {
      {R"({})", R"({"machine":null,"keep":[]})"},
      {R"({"machine":"box","keep":[{},{"host":"box","role":"dev","session":"s"}]})",
       R"({"machine":"box","keep":[{"host":null,"role":null,"session":null},{"host":"box","role":"dev","session":"s"}]})"},
      {R"({"keep":null})", "invalid type: null, expected a sequence"},
      {R"({"keep":[{"role":1}]})", "invalid type: integer `1`, expected a string"},
      {R"([null,[[null,"r"]]])", R"({"machine":null,"keep":[{"host":null,"role":"r","session":null}]})"},
      {R"([null,[],1])", "invalid length 3, expected fewer elements in array"},
  };
  testing::expect_reads<MachineKeep>(cases);
}

// No field is required, so both {} and [] give the defaults. An unknown key such as held is
// dropped when written back.
TEST(SessionRequestRecords, Facts) {
  const RecordCase cases[] = {
      {R"({})", R"({"label":"","project":"","host":"","trusted":false,"gone":[]})"},
      {R"({"label":"Orchestrator","trusted":true,"gone":["a"],"held":[1]})",
       R"({"label":"Orchestrator","project":"","host":"","trusted":true,"gone":["a"]})"},
      {R"({"trusted":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"label":null})", "invalid type: null, expected a string"},
      {R"({"gone":null})", "invalid type: null, expected a sequence"},
      {R"([])", R"({"label":"","project":"","host":"","trusted":false,"gone":[]})"},
  };
  testing::expect_reads<Facts>(cases);
}

}  // namespace
}  // namespace ondrel
