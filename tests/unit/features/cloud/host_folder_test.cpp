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
