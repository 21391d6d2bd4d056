/*
 * Fills a sandbox folder with sample file names, runs the sweep over it, then checks the returned
 * count and which files are left. It also pins the longest conversation id, 64 characters.
 */
#include "features/orchestrator/queen.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

TEST(QueenConfigs, SweepRemovesOnlyValidUnkeptConversationFiles) {
  ondrel::testing::Sandbox sb;
  const fs::path& dir = sb.root;
  struct Case {
    const char* name;
    bool stays;
  } cases[] = {
      {"queen-mcp.json", true},
      {"queen-mcp-abc-123.json", false},
      {".queen-mcp-abc-124.json.tmp", false},
      {"queen-mcp-abc-125.json.tmp", false},
      {"queen-mcp-keep-1.json", true},     // "k" is not a hexadecimal digit
      {"queen-mcp-dead-beef.json", true},  // kept
      {"queen-mcp-zz.json", true},
      {"queen-mcp-abc.txt", true},
      {"other.json", true},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "{}";
  // The three rows with stays false make the count. dead-beef is a valid id and survives only
  // through the keep list.
  EXPECT_EQ(sweep_queen_mcp_entries(dir, {"dead-beef"}), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
  // A missing folder counts as nothing to remove.
  EXPECT_EQ(sweep_queen_mcp_entries(dir / "missing", {}), 0u);
  EXPECT_FALSE(is_valid_conversation_id(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_conversation_id(std::string(64, 'A')));
}
