// The start-up removal of ended workers' MCP configs.
#include "features/worker_configs/sweep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

void aged(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(WorkerMcpSweep, NamesOfConfigs) {
  EXPECT_EQ(worker_mcp_config_id("worker-mcp-0f3c-77.json"), "0f3c-77");
  EXPECT_EQ(worker_mcp_config_id(".worker-mcp-ABC.json.tmp"), "ABC");
  for (const char* other :
       {"worker-mcp-XYZ.json", "worker-mcp-.json", "worker-mcp-a.json.tmp", "queen-mcp-a.json", ".worker-mcp-a.json"})
    EXPECT_EQ(worker_mcp_config_id(other), std::nullopt) << other;
  EXPECT_EQ(worker_mcp_config_id("worker-mcp-" + std::string(65, 'a') + ".json"), std::nullopt);
}

TEST(WorkerMcpSweep, RemovesOnlyOldFilesOfEndedSessions) {
  testing::Sandbox s;
  const auto hour = std::chrono::seconds(3600), two_hours = std::chrono::seconds(7200);
  for (const char* name : {"worker-mcp-0f3c-77.json", ".worker-mcp-0f3c-78.json.tmp", "worker-mcp-aaaa.json",
                           "worker-mcp-XYZ.json", "worker-mcp-.json"})
    aged(s.write(name, "{}"), two_hours);
  aged(s.write("worker-mcp-bbbb.json", "{}"), std::chrono::seconds(600));
  fs::create_directory(s.root / "worker-mcp-cccc.json");
  aged(s.write("target", "{}"), two_hours);
  fs::create_symlink(s.root / "target", s.root / "worker-mcp-dddd.json");
  s.write("workspace.json", R"({"sessions":[{"id":"aaaa"},{"id":5},{"nope":1}]})");

  ::testing::internal::CaptureStderr();
  sweep_worker_mcp_configs(*workspace_session_ids(s.root), s.root);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "removed 2 MCP configs of ended worker sessions\n");
  for (const char* gone : {"worker-mcp-0f3c-77.json", ".worker-mcp-0f3c-78.json.tmp"})
    EXPECT_FALSE(fs::exists(s.root / gone)) << gone;
  for (const char* kept : {"worker-mcp-aaaa.json", "worker-mcp-bbbb.json", "worker-mcp-XYZ.json", "worker-mcp-.json",
                           "worker-mcp-cccc.json", "worker-mcp-dddd.json", "target"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(s.root / kept))) << kept;

  // Nothing removed: nothing said.
  ::testing::internal::CaptureStderr();
  sweep_worker_mcp_configs({"aaaa"}, s.root);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(remove_stale_worker_mcp_configs(s.root / "missing", [](const std::string&) { return false; }, hour), 0u);
}

TEST(WorkerMcpSweep, RunsOnlyWithAReadableWorkspace) {
  testing::Sandbox s;
  EXPECT_EQ(workspace_session_ids(s.root), std::nullopt);
  s.write("workspace.json", "{not json");
  EXPECT_EQ(workspace_session_ids(s.root), std::nullopt);
  s.write("workspace.json", R"({"sessions":{}})");
  EXPECT_EQ(workspace_session_ids(s.root), std::nullopt);
  s.write("workspace.json", R"({"sessions":[]})");
  EXPECT_EQ(workspace_session_ids(s.root), std::vector<std::string>{});
}

}  // namespace
}  // namespace ondrel
