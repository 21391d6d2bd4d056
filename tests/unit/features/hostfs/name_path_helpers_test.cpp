/*
 * Pins the edge cases of small filters and path builders. Most work on plain strings; the size and
 * time checks need real files and links in a sandbox.
 */
#include "features/hostfs/name_path_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

TEST(NamePathHelpers, FiltersMatchesAndCandidates) {
  // Repeats stay, as "box" shows, and 128 characters is the longest alias kept.
  EXPECT_EQ(keep_safe_aliases({"box", "a.b_c", "me@box", "local", "-oX", "", "a b", "h:22", "h\u00f6", "box",
                               std::string(128, 'a'), std::string(129, 'a')}),
            (std::vector<std::string>{"box", "a.b_c", "me@box", "local", "box", std::string(128, 'a')}));
  EXPECT_TRUE(path_matches_name("main.rs", "main.rs"));
  EXPECT_TRUE(path_matches_name("main.rs", "src/main.rs"));
  EXPECT_FALSE(path_matches_name("main.rs", "src/Main.rs"));
  EXPECT_FALSE(path_matches_name("main", "src/main.rs"));
  EXPECT_TRUE(path_matches_name("src/main.rs", "src/main.rs"));
  // A name holding a slash must equal the whole path; only a bare name is compared with the last
  // component.
  EXPECT_FALSE(path_matches_name("src/main.rs", "a/src/main.rs"));

  ondrel::testing::Sandbox sb;
  const fs::path& dir = sb.root;
  // The comma expression creates the file and then yields its path. resize_file grows it to
  // exactly the limit, which does not count as large yet.
  fs::resize_file((std::ofstream(dir / "exact") << "", dir / "exact"), kLargeFileBytes);
  std::ofstream(dir / "big").close();
  fs::resize_file(dir / "big", kLargeFileBytes + 1);
  fs::create_symlink(dir / "big", dir / "link");
  EXPECT_FALSE(is_large_file(dir.string(), "exact"));
  EXPECT_TRUE(is_large_file(dir.string(), "big"));
  EXPECT_TRUE(is_large_file("/ignored", (dir / "big").string()));
  // The link is not followed for size, though its target is over the limit; with_modified_time
  // below does follow it.
  EXPECT_FALSE(is_large_file(dir.string(), "link"));
  EXPECT_FALSE(is_large_file(dir.string(), "missing"));
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(with_modified_time((dir / "link").string()));
  EXPECT_FALSE(with_modified_time((dir / "dangling").string()));

  EXPECT_EQ(archive_folders({"/a", "rel", "", "/b/"}), (std::vector<std::string>{"/a/archives", "/b/archives"}));
  EXPECT_EQ(daemon_socket_candidates({"rel", "/d"}), (std::vector<std::string>{"rel/daemon.sock", "/d/daemon.sock"}));
  EXPECT_EQ(transcript_candidates("/h/", {{"p1", true}, {"f", false}, {"p2", true}}, "id"),
            (std::vector<std::string>{"/h//p1/id.jsonl", "/h//p2/id.jsonl"}));
  EXPECT_EQ(exclude_pathspecs({"a*b"}), (std::vector<std::string>{":(exclude,literal)a*b"}));
}
