#include <gtest/gtest.h>

#include "features/caller/caller_registry.hpp"
#include "features/orchestrator/queen.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;

TEST(QueenForget, DeletesOnlyTheConversationsFileAndForgetsItAsACaller) {
  Sandbox box;
  const std::string conv = "0f4b2c1e-8a7d-4e2b-9c3a-5d6e7f801234";
  for (const std::string& n : {std::string("queen-mcp.json"), "queen-mcp-" + conv + ".json", std::string("queen-mcp-abc.json")})
    write_text(box.root / n, "{}");
  caller_registry().equip_session(conv, CallerKind::queen);
  caller_registry().equip_session("a/b", CallerKind::queen);

  remove_queen_mcp_config(box.root / "queen-mcp.json", conv);
  remove_queen_mcp_config(box.root / "queen-mcp.json", conv);
  EXPECT_FALSE(std::filesystem::exists(box.root / ("queen-mcp-" + conv + ".json")));
  EXPECT_TRUE(std::filesystem::exists(box.root / "queen-mcp.json"));
  EXPECT_TRUE(std::filesystem::exists(box.root / "queen-mcp-abc.json"));
  EXPECT_FALSE(caller_registry().equipped_kind(conv));

  // An id that could name another file deletes nothing, but the session is
  // still forgotten as a caller.
  remove_queen_mcp_config(box.root / "queen-mcp.json", "a/b");
  remove_queen_mcp_config(box.root / "queen-mcp.json", std::string(65, 'a'));
  EXPECT_FALSE(caller_registry().equipped_kind("a/b"));
  EXPECT_TRUE(std::filesystem::exists(box.root / "queen-mcp-abc.json"));
}
