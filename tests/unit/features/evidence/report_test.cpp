/*
 * Checks how evidence_report gathers several documents from a scripted tool into one report, and
 * how that report is cached. Each test sets a scenario with both caches emptied, builds a report
 * and compares its JSON form. Counting the tool's runs shows which documents were asked for and
 * whether a call was served from the cache.
 */
#include "features/evidence/report.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "features/companion/client/local_read.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::evidence {
namespace {

using testing::StandinWorld;

// Two caches outlive a scenario, the capabilities and the finished report. Both must be emptied,
// or a test could receive a report built from another test's documents.
void use_scenario(StandinWorld& w, Json scenario) {
  w.scenario(scenario);
  forget_ondrel_capabilities();
  reset_report_cache_for_tests();
}

// The two shapes of a capability entry are mixed on purpose: plain verb names under "gain", and an
// object with "verb" and "via" under "spend". Both must enable their reads.
const Json kAllCaps = Json::parse(R"({"gain":["daily","by-project"],"spend":[{"verb":"by-project","via":["cli"]}]})");

TEST(EvidenceReport, BuildsEveryPartFromTheToolsDocuments) {
  StandinWorld w;
  // The documents hold unusable values next to good ones. A negative or fractional token count
  // becomes null, a missing model name "?", and a request count of -1 becomes 0.
  use_scenario(w, {{"cli_commands", kAllCaps},
                   {"gain", Json::parse(R"({"kind":"gain.daily","days":[{"date":"2026-03-07","tokens_saved":5}]})")},
                   {"gain_summary", Json::parse(R"({"kind":"gain","summary":{"tokens_saved":-5,"input_tokens":2.5,
              "total_commands":4,"gain_rate_pct":12,"avoided_usd":0.5,"model":{"model_key":"m1"}}})")},
                   {"gain_projects", Json::parse(R"({"kind":"gain.projects","projects":[{"project_root":"/p"}]})")},
                   {"spend_projects", Json::parse(R"({"kind":"spend.projects","projects":[{"project":"p"}]})")},
                   {"spend_cli", {{"json", Json::parse(R"({"available":true,"total_usd":3,"per_model":[
              {"model":"a","cost_usd":0.5},{"model":"b","cost_usd":2,"requests":4,"pricing_estimated":true},
              {"cost_usd":2,"requests":-1},{"model":"d","cost_usd":1}]})")}}}});
  auto r = evidence_report(30, false);
  ASSERT_TRUE(r) << r.error();
  Json report = write_record(*r);
  // The build time differs on each run, so it is checked to be set and then removed before the
  // whole report is compared.
  EXPECT_GT(report["at"].get<uint64_t>(), 0u);
  report.erase("at");
  // Models are ordered by falling cost, and equal costs keep the tool's order: 0.5, 2, 2, 1 for a,
  // b, unnamed, d becomes b, "?", d, a.
  EXPECT_EQ(report, Json::parse(R"({"days":30,
      "totals":{"tokens_saved":null,"input_tokens":null,"commands":4,"rate_pct":12.0,"avoided_usd":0.5,"model":"m1"},
      "spend":{"available":true,"total_usd":3.0,"per_model":[
          {"model":"b","requests":4,"cost_usd":2.0,"estimated":true},
          {"model":"?","requests":0,"cost_usd":2.0,"estimated":false},
          {"model":"d","requests":0,"cost_usd":1.0,"estimated":false},
          {"model":"a","requests":0,"cost_usd":0.5,"estimated":false}]},
      "daily":[{"date":"2026-03-07","tokens_saved":5}],
      "projects":[{"project_root":"/p"}],
      "spend_projects":[{"project":"p"}],
      "agents":null,"capabilities":true})"));
  EXPECT_EQ(w.runs({"gain", "--daily", "--json", "--days", "30"}).size(), 1u);
}

TEST(EvidenceReport, WithoutCapabilitiesOnlyThePlainDocumentsAreRead) {
  StandinWorld w;
  // A capabilities document of another kind counts as none. The report is still built, with the
  // optional parts null, and is no error.
  use_scenario(w, {{"capabilities_kind", "other"}, {"spend_cli", {{"json", Json::parse(R"({"per_model":[]})")}}}});
  auto built = evidence_report(std::nullopt, false);
  ASSERT_TRUE(built);
  Json r = write_record(*built);
  EXPECT_EQ(r["days"], 14);
  EXPECT_EQ(r["capabilities"], false);
  EXPECT_TRUE(r["spend"].is_null());  // "available" is not a boolean
  // The scenario sets no gain document, so 1200 is the scripted tool's own default.
  EXPECT_EQ(r["totals"]["tokens_saved"], 1200);
  for (const char* k : {"daily", "projects", "spend_projects", "agents"}) EXPECT_TRUE(r[k].is_null()) << k;
  EXPECT_TRUE(w.runs({"gain", "--daily"}).empty());
  EXPECT_TRUE(w.runs({"gain", "--by-project"}).empty());
}

TEST(EvidenceReport, DaysAreClampedAndReportsAreShared) {
  // Day counts are held to 1 through 366, and 14 is used when none is given: 0 becomes 1 and 1000
  // becomes 366.
  EXPECT_EQ(report_days(0), 1u);
  EXPECT_EQ(report_days(1000), 366u);
  EXPECT_EQ(report_days(std::nullopt), 14u);
  EXPECT_EQ(report_days(366), 366u);

  StandinWorld w;
  use_scenario(w, {{"cli_commands", kAllCaps}});
  // Ten calls at once cost one set of runs.
  std::vector<std::future<std::expected<EvidenceReport, std::string>>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(std::async(std::launch::async, [] { return evidence_report(14, false); }));
  // One distinct stamp means the ten callers got the same report. Separate builds could share a
  // stamp by chance, so the run counts below are needed too.
  std::set<uint64_t> stamps;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r);
    stamps.insert(r->at);
  }
  EXPECT_EQ(stamps.size(), 1u);
  // Runs are matched by their leading arguments, so "gain --daily --json" is not counted here.
  EXPECT_EQ(w.runs({"gain", "--json"}).size(), 1u);
  EXPECT_EQ(w.runs({"spend", "--json"}).size(), 2u);  // the plain document and the by-project read

  // A forced call builds again; another day count replaces the cached report.
  auto forced = evidence_report(14, true);
  EXPECT_EQ(w.runs({"gain", "--json"}).size(), 2u);
  EXPECT_EQ(evidence_report(14, false)->at, forced->at);
  // The cache holds one report, not one for each day count: asking for 7 days is the third build
  // and drops the report for 14.
  EXPECT_EQ(evidence_report(7, false)->days, 7u);
  EXPECT_EQ(w.runs({"gain", "--json"}).size(), 3u);
  // The 14-day report has to be built again, which makes the fourth run.
  evidence_report(14, false);
  EXPECT_EQ(w.runs({"gain", "--json"}).size(), 4u);
}

}  // namespace
}  // namespace ondrel::evidence
