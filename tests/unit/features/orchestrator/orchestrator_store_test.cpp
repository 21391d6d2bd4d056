// The orchestrator log the interface reads at start: its outline, and the
// empty answer when the file is absent or damaged.
#include "features/orchestrator/orchestrator_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace ondrel;
using ondrel::testing::Sandbox;

TEST(OrchestratorStore, ChecksTheLogOutline) {
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"events":[],"outbox":[],"receipts":{},"mine":5})", ""},
      {R"({"v":1.0,"events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
      {R"({"v":"1","events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
      {R"([1])", "Unknown orchestrator log version."},
      {R"({"v":1,"outbox":[],"receipts":{}})", "The orchestrator log has no event or outbox list."},
      {R"({"v":1,"events":[],"outbox":{},"receipts":{}})", "The orchestrator log has no event or outbox list."},
      {R"({"v":1,"events":[],"outbox":[],"receipts":[]})", "The orchestrator log has no receipts."},
  };
  for (const auto& c : cases) {
    auto r = check_orchestrator_log(c.text);
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.text;
    else EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_FALSE(check_orchestrator_log("{nope").has_value());
  std::string big(kOrchestratorLogMax + 1, ' ');
  EXPECT_EQ(check_orchestrator_log(big).error(), "The orchestrator log is too large.");
}

TEST(OrchestratorStore, LoadAnswersTheTextOrNothingAndSetsADamagedFileAside) {
  Sandbox d;
  EXPECT_EQ(load_orchestrator_log(d.root), "");
  const std::string good = "{\"v\":1, \"events\":[], \"outbox\":[], \"receipts\":{}}";
  d.write("orchestrator.json", good);
  EXPECT_EQ(load_orchestrator_log(d.root), good);  // the text exactly as stored
  d.write("orchestrator.json", "");
  EXPECT_EQ(load_orchestrator_log(d.root), "");
  EXPECT_TRUE(fs::exists(d.root / "orchestrator.json"));
  d.write("orchestrator.json", R"({"v":2})");
  EXPECT_EQ(load_orchestrator_log(d.root), "");
  EXPECT_FALSE(fs::exists(d.root / "orchestrator.json"));
  EXPECT_TRUE(fs::exists(d.root / "orchestrator.json.damaged"));
}
