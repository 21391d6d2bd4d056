/*
 * Checks the pattern helpers and the marks that annotate_layers writes into a layers document. The
 * helpers reduce a match to the fixed text it starts with, and folders_overlap compares two such
 * folders. annotate_layers works in place, setting waits_for_cloud on local rules and any_depth on
 * Cloud rules, and its cases turn on the same kinds of pattern. The last test covers the answers
 * given without a usable folder.
 */
#include "features/policy_layers/layers.hpp"

#include <gtest/gtest.h>

namespace ondrel::policy_layers {
namespace {

using Opt = std::optional<std::string>;

TEST(PolicyLayers, PatternTerms) {
  EXPECT_EQ(pattern_reach("src/**"), Opt("src"));
  EXPECT_EQ(pattern_reach("src/*"), Opt("src/"));
  EXPECT_EQ(pattern_reach("src/**/x"), Opt("src/"));
  EXPECT_EQ(pattern_reach("a/**/b/**/c"), std::nullopt);
  EXPECT_EQ(pattern_reach("**/*"), std::nullopt);
  EXPECT_EQ(pattern_reach("**/x"), std::nullopt);
  EXPECT_EQ(pattern_reach("README.md"), std::nullopt);
  EXPECT_EQ(fixed_folder("*.pem"), std::nullopt);
  EXPECT_EQ(fixed_folder("certs/*.pem"), Opt("certs/"));
  EXPECT_EQ(fixed_folder("/certs/x"), std::nullopt);
  EXPECT_EQ(fixed_folder("secrets/"), std::nullopt);
  EXPECT_EQ(literal_prefix("abc"), Opt("abc"));
  EXPECT_EQ(literal_prefix("*x"), std::nullopt);
  EXPECT_TRUE(folders_overlap("Secrets/", "secrets/keys"));
  EXPECT_FALSE(folders_overlap("docs", "secrets/"));
}

Json layers(const std::string& state, bool covers, Json cloud_rules, Json project_rules) {
  return Json{{"kind", "policies.layers"},
              {"cloud", {{"state", state}, {"rules", std::move(cloud_rules)}, {"covers_everything", covers}}},
              {"project", {{"rules", std::move(project_rules)}, {"revision", "r1"}}},
              {"personal", {{"rules", Json::array({{{"match", "logs/**"}, {"waits_for_cloud", "old"}, {"x", 1}}})}}}};
}

Json rule(const std::string& action, const std::string& match) { return Json{{"action", action}, {"match", match}}; }

TEST(PolicyLayers, AnnotatesWaitsForCloudAndAnyDepth) {
  Json cloud = Json::array({rule("exclude", "secrets/**"), rule("never_send", "*.pem"),
                            rule("never_send", "certs/*.pem"), rule("never_send", "/x"), rule("include", "*.md")});
  Json project = Json::array(
      {rule("include", "secrets/keys/**"), rule("include", "docs/**"), rule("include", "README.md")});

  Json settled = layers("in_force", true, cloud, project);
  annotate_layers(settled);
  // covers_everything is true here, yet nothing waits, because the Cloud is in force.
  for (const auto& r : settled["project"]["rules"]) EXPECT_EQ(r["waits_for_cloud"], false);
  std::vector<bool> depth;
  for (const auto& r : settled["cloud"]["rules"]) depth.push_back(r["any_depth"].get<bool>());
  EXPECT_EQ(depth, (std::vector<bool>{false, true, false, true, false}));

  // Only the exclude of secrets/** can cover (the any-depth rules are left out here).
  Json invalid = layers("invalid", false, Json::array({rule("exclude", "secrets/**")}), project);
  annotate_layers(invalid);
  std::vector<bool> waits;
  for (const auto& r : invalid["project"]["rules"]) waits.push_back(r["waits_for_cloud"].get<bool>());
  EXPECT_EQ(waits, (std::vector<bool>{true, false, true}));
  // A key the rule has is replaced in place; a new one goes last.
  EXPECT_EQ(invalid["personal"]["rules"][0].dump(), R"({"match":"logs/**","waits_for_cloud":false,"x":1})");

  Json offline = layers("offline_last_known", true, Json::array(), project);
  annotate_layers(offline);
  // With no Cloud rules to compare, covers_everything alone makes them wait.
  for (const auto& r : offline["project"]["rules"]) EXPECT_EQ(r["waits_for_cloud"], true);

  // Parts of the wrong type are passed over without an error or a change.
  Json odd = Json{{"cloud", "x"}, {"project", {{"rules", "nope"}}}};
  annotate_layers(odd);
  EXPECT_EQ(odd.dump(), R"({"cloud":"x","project":{"rules":"nope"}})");
}

TEST(PolicyLayers, CapsAndMissingFolder) {
  EXPECT_EQ(write_record(policy_caps(std::nullopt)).dump(), R"({"layers":false,"change":false,"history":false})");
  // A text holding a NUL is no folder, though the part before it is one.
  for (const std::string& folder : {std::string("/nonexistent/folder"), std::string("/\0x", 3)})
    EXPECT_EQ(write_record(read_policy_layers(folder)).dump(),
              R"({"available":false,"why":"The project folder is missing."})");
}

}  // namespace
}  // namespace ondrel::policy_layers
