#include "features/cloud/host_folder.hpp"

#include <gtest/gtest.h>

#include "features/hostfs/service.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;

// A missing folder is told from a failed check by its code; the callers that
// answer the sentence alone get it without one, as before.
TEST(CliFolder, AMissingFolderIsCodedForTheCheckAndNotForTheFailure) {
  HostFileService host_files;
  ondrel::testing::Sandbox sb;
  std::string here = sb.mkdir("project").string();
  EXPECT_FALSE(cli_folder_check(host_files, std::nullopt, here));
  EXPECT_FALSE(cli_folder_failure(host_files, std::nullopt, here));

  std::string gone = sb.path("gone").string();
  auto checked = cli_folder_check(host_files, std::nullopt, gone);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, Failure(ErrorCode::no_folder, "folder not found"));
  auto failed = cli_folder_failure(host_files, std::nullopt, gone);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, Failure("folder not found"));
}

// A path holding a NUL names no folder, even when the part before the NUL is
// one; it is answered as not found without asking the host.
TEST(CliFolder, APathHoldingANulIsNotFound) {
  HostFileService host_files;
  ondrel::testing::Sandbox sb;
  const std::string cut = sb.mkdir("project").string() + std::string("\0/x", 3);
  struct Case {
    std::optional<std::string> host;
    const char* text;
  } cases[] = {{std::nullopt, "folder not found"}, {"somewhere", "folder not found on the host"}};
  for (const auto& c : cases)
    EXPECT_EQ(cli_folder_check(host_files, c.host, cut), Failure(ErrorCode::no_folder, c.text)) << c.text;
}
