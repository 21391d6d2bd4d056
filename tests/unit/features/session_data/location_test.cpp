#include <gtest/gtest.h>

#include "base/places.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

TEST(TranscriptLocation, FolderNameAndRoot) {
  EXPECT_EQ(project_folder_name("/home/ann/my_app.web"), "-home-ann-my-app-web");
  EXPECT_EQ(project_folder_name("/x/\u00e9t\u00e9"), "-x--t-");
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", "/x");
  EXPECT_EQ(claude_projects_dir(), "/x/projects");
  box.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  box.set_env("HOME", "/h");
  EXPECT_EQ(claude_projects_dir(), "/h/.claude/projects");
}

TEST(TranscriptLocation, FindsTheFileAlsoAfterAMove) {
  testing::Sandbox box;
  box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
  box.write("projects/-work-a/abc-123.jsonl", "{}\n");
  box.write("projects/-work-other/def.jsonl", "{}\n");
  EXPECT_EQ(local_transcript_path("/work/a", "abc-123"), box.path("projects/-work-a/abc-123.jsonl").string());
  // Moved to another project folder: found by the search.
  EXPECT_EQ(local_transcript_path("/work/a", "def"), box.path("projects/-work-other/def.jsonl").string());
  EXPECT_FALSE(local_transcript_path("/work/a", "abc-12g"));
  EXPECT_FALSE(local_transcript_path("/work/a", "../-work-a/abc-123"));
  EXPECT_FALSE(local_transcript_path("/work/a", ""));
  EXPECT_FALSE(local_transcript_path("/work/a", "ffff"));
}

}  // namespace
}  // namespace ondrel
