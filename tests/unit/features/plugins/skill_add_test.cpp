/*
 * Runs add_skill on source folders built under src, then checks its answer and what it leaves in
 * the skills folder of the chosen agent. The tests set up the source first, make the call, and
 * read the target back from disk. Refusals are told apart by their message. After the refused link
 * and on both sides of the entry budget, no entry with .adding- in its name may remain.
 */
#include "features/plugins/skill_add.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins_home.hpp"

using namespace ondrel;
using namespace ondrel::plugins;
using ondrel::testing::mode_of;
using ondrel::testing::PluginsHome;

namespace {
bool no_temporary_left(const std::filesystem::path& skills) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable folder into an empty range instead of an
  // exception, so a skills folder that was never created counts as having no temporary entry.
  for (const auto& e : std::filesystem::directory_iterator(skills, ec))
    if (e.path().filename().string().find(".adding-") != std::string::npos) return false;
  return true;
}
}  // namespace

TEST(PluginsSkillAdd, CopiesPlainFilesWithoutExecutableBitsAndPassesPipesOver) {
  PluginsHome h;
  auto src = h.box.mkdir("src/my_skill-2.0");
  h.write("src/my_skill-2.0/SKILL.md", "---\nname: mine\n---\n");
  auto tool = h.write("src/my_skill-2.0/bin/tool.sh", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  ::mkfifo((src / "pipe").c_str(), 0600);
  auto r = add_skill(h.paths(), std::nullopt, "claude", "user", src.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json({{"name", "my_skill-2.0"}, {"path", "~/.claude/skills/my_skill-2.0"}}));
  auto copied = h.home / ".claude/skills/my_skill-2.0";
  EXPECT_EQ(h.read("home/.claude/skills/my_skill-2.0/bin/tool.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(copied / "bin/tool.sh") & 0111, 0u);
  EXPECT_FALSE(std::filesystem::exists(copied / "pipe"));
  EXPECT_EQ(add_skill(h.paths(), std::nullopt, "claude", "user", src.string()).error(),
            "~/.claude/skills already has a skill named my_skill-2.0.");
}

TEST(PluginsSkillAdd, RefusesLinksBadNamesAndPlacesAndLeavesNoTemporaryFolder) {
  PluginsHome h;
  auto src = h.box.mkdir("src/s");
  h.write("src/s/SKILL.md", "x");
  h.write("outside.txt", "secret");
  std::filesystem::create_symlink(h.box.path("outside.txt"), src / "leak");
  auto linked = add_skill(h.paths(), std::nullopt, "codex", "user", src.string());
  EXPECT_EQ(linked.error(), "leak is a link; a skill is copied only with plain files and folders.");
  EXPECT_TRUE(no_temporary_left(h.home / ".codex/skills"));
  EXPECT_FALSE(std::filesystem::exists(h.home / ".codex/skills/s"));

  auto linked_skill_file = h.box.mkdir("src/t");
  std::filesystem::create_symlink(h.box.path("outside.txt"), linked_skill_file / "SKILL.md");
  struct Case {
    std::string source, agent, scope, error;
  };
  // Building this table creates the .hidden and accented folders; their SKILL.md files are written
  // after it and before the loop. An empty error stands for the message about folder names.
  const Case cases[] = {
      {"relative/s", "claude", "user", "Pick a folder."},
      {linked_skill_file.string(), "claude", "user", "has no SKILL.md: a skill is a folder with a SKILL.md"},
      {h.box.mkdir("src/.hidden").string(), "claude", "user", ""},
      {src.string(), "cursor", "user", "Skills are added for Claude Code or Codex."},
      {src.string(), "claude", "local", "Skills are added for Claude Code or Codex."},
      {src.string(), "claude", "project", "Open a project to add a skill to it."},
      {h.box.mkdir("src/caf\u00e9").string(), "claude", "user", ""},
      // The skills folder's place holds a file: the system's own answer.
      {src.string(), "claude", "user", "~/.claude/skills: File exists (os error 17)"},
  };
  h.write("src/.hidden/SKILL.md", "x");
  h.write("src/caf\u00e9/SKILL.md", "x");
  // src/s still holds the leak link, yet the last case expects File exists: the skills folder is
  // prepared before the copy meets the link.
  h.write("home/.claude/skills", "not a folder");
  for (const auto& c : cases) {
    auto r = add_skill(h.paths(), std::nullopt, c.agent, c.scope, c.source);
    ASSERT_FALSE(r) << c.source;
    EXPECT_NE(r.error().find(c.error.empty() ? "a skill folder's name has letters" : c.error), std::string::npos)
        << r.error();
  }
}

TEST(PluginsSkillAdd, TheEntryBudgetHoldsAtItsEdge) {
  for (int extra : {0, 1}) {
    PluginsHome h;
    auto src = h.box.mkdir("src/big");
    h.write("src/big/SKILL.md", "x");
    // Counting from 1 leaves room for SKILL.md: with extra 0 the source has exactly
    // kSkillCopyEntries files and is accepted, with extra 1 it has one more and is refused.
    for (uint64_t i = 1; i < kSkillCopyEntries + extra; ++i) h.write("src/big/f" + std::to_string(i), "");
    auto r = add_skill(h.paths(), std::nullopt, "claude", "user", src.string());
    EXPECT_EQ(r.has_value(), extra == 0) << extra;
    EXPECT_TRUE(no_temporary_left(h.home / ".claude/skills"));
  }
}
