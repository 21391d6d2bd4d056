#include "features/cloud_runs/run_caps.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::cloud_runs {
namespace {

TEST(CloudRunCaps, RunIsOfferedOnlyWithEveryRunVerb) {
  EXPECT_FALSE(cli_offers_run_verb(std::nullopt));
  // A verb may be a plain string or an object with a "verb" key, and one list may mix both.
  EXPECT_TRUE(cli_offers_run_verb(
      Json::parse(R"({"commands":{"run":["list","status",{"verb":"events","via":["service"]},"stop","fetch"]}})")));
  EXPECT_FALSE(cli_offers_run_verb(Json::parse(R"({"commands":{"run":["list","status","events","stop"]}})")));
  // The right words in one string are not a list, so they do not count.
  EXPECT_FALSE(cli_offers_run_verb(Json::parse(R"({"commands":{"run":"list status events stop fetch"}})")));

  testing::StandinWorld w;
  w.scenario({{"cli_commands", Json::parse(R"({"run":["list","status","events","stop","fetch"]})")}});
  forget_ondrel_capabilities();
  EXPECT_EQ(record_text(cloud_run_caps_answer()), R"({"ok":true,"run":true})");
  w.scenario({{"capabilities_kind", "other"}});
  forget_ondrel_capabilities();
  EXPECT_EQ(record_text(cloud_run_caps_answer()), R"({"ok":true,"run":false})");
  w.uninstall();
  // The tool's location is remembered apart from its capabilities, so both are forgotten after the
  // uninstall.
  forget_ondrel_location();
  forget_ondrel_capabilities();
  EXPECT_EQ(record_text(cloud_run_caps_answer()), R"({"ok":true,"run":false})");
}

}  // namespace
}  // namespace ondrel::cloud_runs
