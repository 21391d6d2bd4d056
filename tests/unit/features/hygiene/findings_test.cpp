/*
 * Pins how a doctor check in JSON form is judged and turned into a finding. One test covers
 * whether a check needs attention, another how its name splits into a head and a detail, and the
 * other two the advice and actions attached to it. Findings are compared after write_record, so
 * the tests fix the written shape as well as the parsed values.
 */
#include "features/hygiene/findings.hpp"

#include <gtest/gtest.h>

namespace ondrel::hygiene {
namespace {

// A check's finding as the report holds it.
std::optional<Json> finding(const Json& check) {
  auto f = finding_from_check(check);
  if (!f) return std::nullopt;
  return write_record(*f);
}

// An explicit needs_attention settles the answer before ok is read, in both directions. Without
// it, an unscored or optional check is let off, and otherwise ok must be the boolean false: the
// string "false" does not count.
TEST(HealthFindings, AttentionFollowsTheFlagsInOrder) {
  struct Case {
    const char* check;
    bool attend;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"needs_attention":true,"ok":true})", true},
           {R"({"needs_attention":false,"ok":false})", false},
           {R"({"scored":false,"ok":false})", false},
           {R"({"optional":true,"ok":false})", false},
           {R"({"scored":true,"optional":false,"ok":false})", true},
           {R"({"ok":"false"})", false},
           {R"({"ok":true})", false},
           {R"("a bare string")", false},
       })
    EXPECT_EQ(needs_attention(Json::parse(c.check)), c.attend) << c.check;
}

TEST(HealthFindings, NameSplitsAtTheFirstDoubleSpaceOfTheFirstNonBlankLine) {
  struct Case {
    std::string name, head, detail;
  };
  // The split looks for two plain spaces before whitespace is collapsed. A no-break space followed
  // by one space therefore stays inside the head, giving "Proxy port", and the later double space
  // in "in  use" shrinks to one.
  for (const Case& c : std::initializer_list<Case>{
           {"\r\n   \nDisk  low on space\nlater  line", "Disk", "low on space"},
           {"Disk   low", "Disk", "low"},
           {"Disk\tlow", "Disk low", ""},
           {"  Proxy\u00a0 port  in  use ", "Proxy port", "in use"},
           {"\n\n", "", ""},
       }) {
    auto f = finding(Json{{"name", c.name}});
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ((*f)["name"], c.head) << c.name;
    EXPECT_EQ((*f)["detail"], c.detail) << c.name;
    EXPECT_FALSE(f->contains("advice"));
  }
  // A blank name still gives a finding with empty texts, as the last row shows. A name that is not
  // a string, or a check that is not an object, gives none.
  EXPECT_FALSE(finding(Json{{"name", 3}}));
  EXPECT_FALSE(finding(Json("name")));
}

Json action(Json commands, std::string label = "Repair") {
  Json a = {{"label", label}, {"changes", "Rewires the setup."}};
  if (!commands.is_null()) a["commands"] = std::move(commands);
  return a;
}

TEST(HealthFindings, AdviceIsCleanedAndBoundedOrDroppedWhole) {
  Json check = {{"name", "Proxy  off"},
                {"advice",
                 {{"id", std::string(81, 'i')},
                  {"title", "  Proxy\n\tautostart   off "},
                  {"severity", "Error"},
                  {"detail", "It does not start at login."},
                  {"actions", Json::array({action(Json::array({"x", "y", "z", "a", "b", "c", "d"})),
                                           action(Json::array({"ondrel doctor --fix  "})), action(Json()),
                                           action(Json::array({"a"}), "Third"), action(Json::array({"fifth"}))})}}}};
  auto f = finding(check);
  ASSERT_TRUE(f);
  const Json& a = (*f)["advice"];
  // The 81-character id is blanked while the advice survives, and "Error" becomes "warning"
  // because the severity match is case-sensitive.
  EXPECT_EQ(a["id"], "");
  EXPECT_EQ(a["title"], "Proxy autostart off");
  EXPECT_EQ(a["severity"], "warning");
  // The seven-command action is dropped and the fifth is never looked at.
  ASSERT_EQ(a["actions"].size(), 3u);
  EXPECT_EQ(a["actions"][0]["commands"], Json::array({"ondrel doctor --fix"}));
  EXPECT_EQ(a["actions"][1]["commands"], Json::array());
  EXPECT_EQ(a["actions"][2]["label"], "Third");
  EXPECT_EQ(json::dump(a["actions"][0]),
            R"({"label":"Repair","changes":"Rewires the setup.","commands":["ondrel doctor --fix"]})");

  check["advice"]["severity"] = "error";
  EXPECT_EQ((*finding(check))["advice"]["severity"], "error");
  // A title one character over 120 discards the advice but keeps the finding.
  check["advice"]["title"] = std::string(121, 't');
  EXPECT_FALSE(finding(check)->contains("advice"));
  check["advice"]["title"] = std::string(120, 't');
  EXPECT_TRUE(finding(check)->contains("advice"));
}

TEST(HealthFindings, AnActionFailsOnAnyBadCommandOrText) {
  EXPECT_FALSE(advice_action(action(Json::array({"ok", "   "}))));
  EXPECT_FALSE(advice_action(action(Json::array({std::string(301, 'c')}))));
  EXPECT_TRUE(advice_action(action(Json::array({std::string(300, 'c')}))));
  EXPECT_FALSE(advice_action(action(Json::array({"ok", 5}))));
  EXPECT_FALSE(advice_action(action(Json::array({"ok"}), std::string(61, 'l'))));
  // Limits count characters, not bytes.
  std::string accented;
  // Sixty two-byte characters make 120 bytes and still pass, where 61 one-byte letters fail.
  for (int i = 0; i < 60; ++i) accented += "\u00e9";
  EXPECT_TRUE(advice_action(action(Json::array({"ok"}), accented)));
}

}  // namespace
}  // namespace ondrel::hygiene
