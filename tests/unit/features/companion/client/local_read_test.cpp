// One local read against the stand-in `ondrel`: the way it takes (daemon
// route, command line or neither), the kind its document must have, and the
// command line taking over from a daemon that fails.
#include "features/companion/client/local_read.hpp"

#include <gtest/gtest.h>

#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using testing::StandinWorld;

TEST(LocalRead, WayKindAndFallback) {
  const Json listed = {{"capabilities_cli", {{"json", {{"kinds", {"security.status"}}}}}}};
  const Json failing = {{"status", {{"/v1/local/security/status", 500}}}};
  Json failing_listed = failing;
  failing_listed.update(listed);
  struct Case {
    const char* name;
    Json scenario;
    const char* answer;  // the answer without its document
    size_t cli_runs;
  };
  const Case cases[] = {
      {"the daemon's route", Json::object(), R"({"state":"ok","via":"service"})", 0},
      {"a document of another kind",
       {{"security_doc", {{"kind", "telemetry.status"}}}},
       R"({"state":"error","via":"service","why":"Ondrel answered with something else."})",
       0},
      {"a failing daemon, the command line listing the kind", failing_listed, R"({"state":"ok","via":"cli"})", 1},
      {"a failing daemon alone", failing,
       R"({"state":"error","via":"service","why":"Ondrel's service did not answer."})", 0},
      {"offered neither way",
       {{"no_status", {"security.status"}}},
       R"({"state":"unsupported","why":"This Ondrel version has no security.status yet. It comes with a Ondrel update."})",
       0},
  };
  for (const auto& c : cases) {
    StandinWorld w;
    w.scenario(c.scenario);
    Json a = write_record(query_ondrel_local_read("security.status", {}, "security status --json", w.home.string()));
    if (a["state"] == "ok") {
      EXPECT_EQ(a["doc"]["kind"], "security.status") << c.name;
      a.erase("doc");
    }
    EXPECT_EQ(json::dump(a), c.answer) << c.name;
    EXPECT_EQ(w.runs({"security", "status"}).size(), c.cli_runs) << c.name;
  }
}

}  // namespace
}  // namespace ondrel
