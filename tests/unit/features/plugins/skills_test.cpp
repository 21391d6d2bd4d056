/*
 * Writes skill folders under a home and checks what skills_list reports for them: names, scopes,
 * order, descriptions and the cap. The list draws on the user's folders, the installed plugins and
 * the open project, so the files have to be in place before the call. front_matter_value is tested
 * alone, on lines already split.
 */
#include "features/plugins/skills.hpp"

#include <gtest/gtest.h>

#include "plugins_home.hpp"
#include "support/hostile_files.hpp"

using namespace ondrel;
using namespace ondrel::plugins;
using ondrel::testing::PluginsHome;

TEST(PluginsSkills, FrontMatterValues) {
  struct Case {
    std::vector<std::string_view> lines;
    std::optional<std::string> value;
  };
  // Quotes around nothing count as no value, and an indented key is not found. The folded > value
  // skips the blank line, joins its parts with a space and ends at next: x.
  const Case cases[] = {
      {{"name: 'pdf-tools'"}, "pdf-tools"}, {{"name: \"\"''"}, std::nullopt},
      {{"  name: indented"}, std::nullopt}, {{"name : spaced"}, "spaced"},
      {{"name: a # note"}, "a # note"},     {{"name: >", "  one", "", "  two", "next: x"}, "one two"},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.lines, "name"), c.value) << c.lines[0];
}

TEST(PluginsSkills, ListsEachFolderInByteOrderWithGroupsPluginsAndLimits) {
  PluginsHome h;
  h.write("home/.claude/skills/beta/SKILL.md", "---\nname: b\ndescription: " + std::string(281, 'd') + "\n---\n");
  h.write("home/.claude/skills/Alpha/SKILL.md", "no front matter");
  h.write("home/.claude/skills/tools/a/SKILL.md", "---\nname: ta\n");
  h.write("home/.claude/skills/tools/c/d/SKILL.md", "deep");
  h.write("home/.claude/skills/bad/SKILL.md", "\xff\xfe");
  h.write("home/.claude/skills/bom/SKILL.md", "\xef\xbb\xbf---\nname: x\n---\n");
  h.write("home/proj/.agents/skills/p/SKILL.md", "---\ndescription: " + std::string(280, 'e') + "\n---\n");
  h.write("home/.claude/plugins/installed_plugins.json",
          R"({"plugins": {"pk@m": {"installPath": ")" + (h.home / "pk").string() + R"("}}})");
  h.write("home/pk/skills/s/SKILL.md", "x");
  Json list = skills_list(h.paths(), h.project, read_claude_plugins(h.paths().claude_dir));
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"].get<std::string>() + "/" + s["scope"].get<std::string>());
  // Order follows the folder names, not the reported ones: Alpha, beta, bom, tools, with A (0x41)
  // before b (0x62). bad is not UTF-8 and tools/c/d is too deep, so neither appears; the byte
  // order mark hides bom's front matter, leaving its folder name.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha/user", "b/user", "bom/user", "ta/user", "s/plugin", "p/project"}));
  // 281 characters are cut to 279 plus an ellipsis, 280 in all, while exactly 280 stay whole.
  EXPECT_EQ(list[1]["description"], std::string(279, 'd') + "\u2026");
  EXPECT_EQ(list[5]["description"], std::string(280, 'e'));
  EXPECT_EQ(list[4]["enabled"], false);
  EXPECT_EQ(list[4]["plugin"], "pk@m");
  EXPECT_EQ(list[0]["path"], "~/.claude/skills/Alpha");
}

TEST(PluginsSkills, StopsTakingFoldersAtTheCap) {
  PluginsHome h;
  for (int i = 0; i < 605; ++i) h.write("home/.codex/skills/s" + std::to_string(1000 + i) + "/SKILL.md", "x");
  EXPECT_EQ(skills_list(h.paths(), std::nullopt, {}).size(), kSkillCap);
}

TEST(PluginsSkills, HostileSkillFilesAddNoSkillAndReturnAtOnce) {
  using namespace ondrel::testing;
  for (Hostile kind : kHostileEntries) {
    PluginsHome h;
    h.write("home/.claude/skills/ok/SKILL.md", "x");
    plant_hostile(kind, h.home / ".claude/skills/bad/SKILL.md", kSkillFileLimit);
    auto run = run_bounded([&] { return skills_list(h.paths(), std::nullopt, {}).size() == 1; });
    EXPECT_EQ(run, BoundedRun::answered_true) << hostile_name(kind);
  }
}
