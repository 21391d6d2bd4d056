#include "features/intel/provider_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/companion/client/service.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

TEST(CompanionProviderCheck, ChecksInputsCapabilitiesAndAnswers) {
  StandinWorld w;
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  testing::write_text(w.root / "file", "x");
  EXPECT_EQ(provider_check((w.root / "file").string(), "github").error(), "The project folder is missing.");
  // The 65-letter id holds only plain letters, so its length alone gets it refused.
  for (const std::string& bad : std::vector<std::string>{"a b", "a/b", "a'b", std::string(65, 'a'), "", "\xC3\xAA"})
    EXPECT_EQ(provider_check(project.string(), bad).error(), "Not a provider: " + bad);
  auto ok = provider_check(project.string(), "jira:cloud");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["connected"], true);
  EXPECT_EQ(w.runs({"provider", "check", "jira:cloud", "--json"}).size(), 1u);

  w.scenario({{"provider", {{"id", "x"}}}});
  EXPECT_EQ(provider_check(project.string(), "github").error(), "checking github");
  w.stop_daemon();
  reset_service_state_for_tests();
  // The check is listed through the service only, so the refusal must come without a new provider
  // run.
  w.scenario({{"commands", {{"provider", Json::array({{{"verb", "check"}, {"via", Json::array({"service"})}}})}}}});
  size_t before = w.runs({"provider"}).size();
  EXPECT_EQ(provider_check(project.string(), "github").error(), "Ondrel on this host cannot check providers yet.");
  EXPECT_EQ(w.runs({"provider"}).size(), before);
}

}  // namespace
}  // namespace ondrel
