/*
 * Checks that a dropped URI list yields decoded local paths in order, skipping comments, blank
 * lines, other hosts and other schemes.
 */
#include "shell/file_drops.hpp"

#include <gtest/gtest.h>

using namespace ondrel::shell;

TEST(FileDrops, LocalPathsOfAUriList) {
  const char* list =
      "# dragged from the file manager\r\n"
      "file:///home/ann/notes%20old.txt\r\n"
      "file://localhost/tmp/a\r\n"
      "file://otherbox/srv/x\r\n"
      "https://example.com/page\r\n"
      "\r\n"
      "file:///tmp/it's";
  // An empty host and localhost both count as local.
  EXPECT_EQ(paths_of_uri_list(list), (std::vector<std::string>{"/home/ann/notes old.txt", "/tmp/a", "/tmp/it's"}));
  EXPECT_TRUE(paths_of_uri_list("").empty());
}
