#include "features/rights/worker_mcp.hpp"

#include <gtest/gtest.h>

#include "features/caller/caller_registry.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;

TEST(WorkerMcp, WritesThePrivateConfigAndRegistersTheWorker) {
  Sandbox sb;
  const std::string id = "ABCDEF-0123";
  auto path = write_worker_mcp_config(sb.root, "tok", 47731, id, std::string("beef-1"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, sb.path("worker-mcp-ABCDEF-0123.json"));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(read_text(*path), R"({
  "mcpServers": {
    "cloud": {
      "type": "http",
      "url": "http://127.0.0.1:47731/agent/tok",
      "headers": {
        "X-WS-Session": "ABCDEF-0123"
      }
    }
  }
})");
  EXPECT_EQ(caller_registry().equipped_kind(id), CallerKind::worker);
  EXPECT_EQ(caller_registry().starter_of(id), "beef-1");

  // The same id as second id is no link.
  ASSERT_TRUE(write_worker_mcp_config(sb.root, "tok", 1, "aa-2", std::string("aa-2")));
  EXPECT_EQ(caller_registry().starter_of("aa-2"), std::nullopt);

  remove_worker_mcp_config(sb.root, id);
  EXPECT_FALSE(std::filesystem::exists(*path));
  remove_worker_mcp_config(sb.root, id);  // nothing there: silent
  caller_registry().unregister_session_caller(id);
  caller_registry().unregister_session_caller("aa-2");
}

TEST(WorkerMcp, InvalidIdsWriteAndRemoveNothing) {
  Sandbox sb;
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("g1"), std::string("a_b")}) {
    auto w = write_worker_mcp_config(sb.root, "tok", 1, bad, std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().sentence, "invalid session id");
    EXPECT_FALSE(caller_registry().equipped_kind(bad));
  }
  EXPECT_TRUE(std::filesystem::is_empty(sb.root));
  ASSERT_TRUE(write_worker_mcp_config(sb.root, "tok", 1, std::string(64, 'f'), std::nullopt));
  sb.write("worker-mcp-x_y.json", "{}");
  remove_worker_mcp_config(sb.root, "x_y");
  EXPECT_TRUE(std::filesystem::exists(sb.path("worker-mcp-x_y.json")));
  caller_registry().unregister_session_caller(std::string(64, 'f'));
}

}  // namespace
}  // namespace ondrel::testing
